// Libraries the widget toolkit loads keep a few buffers for the life of the process (the
// session bus library, the font configuration library's caches); and the sound library's
// device watch thread (the program's silence output) drops the sound server requests it makes
// when a device comes or changes. The sound server library is built without frame pointers,
// so such a leak's stack ends in its allocator (pa_xmalloc) and is named by that. The capture's
// own use of the sound server is leak-checked by its tests, which do not take this list.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:pa_xmalloc\n";
}
