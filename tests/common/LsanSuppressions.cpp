// Libraries the widget toolkit loads keep a few buffers for the life of the process (the
// session bus library, the font configuration library's caches); the leak checker of the
// sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }
