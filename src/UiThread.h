// Work that only the user interface thread may do (anything that touches a window),
// asked for from any thread.
#pragma once

#include <functional>

// Runs job on the user interface thread and returns when it has run. Called on that
// thread it runs at once; from another thread it waits until the user interface thread's
// event loop has run it (so that thread must not be waiting for the caller). False, and
// the job not run, when there is no application object.
bool QvCallOnUiThread(const std::function<void()>& job);

// Whether the calling thread is the user interface thread (false without an application).
bool QvIsUiThread();
