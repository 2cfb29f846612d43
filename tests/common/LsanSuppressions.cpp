// The session bus library that the widget toolkit loads keeps a buffer for the life of
// the process; the leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
