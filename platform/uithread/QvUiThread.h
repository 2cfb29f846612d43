// Windows and controls belong to the user interface thread (the thread of the Qt
// application). A call made on another thread is handed to that thread and the caller
// waits for it to finish; a call made on the user interface thread runs at once, so a
// window used from inside its own notification never waits for itself. Exceptions raised
// on the user interface thread reach the caller.
//
// The waiting caller needs the user interface thread to come back to its event loop: that
// thread must never wait for a thread that is inside one of these calls.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

// Whether a Qt application object exists (and with it a user interface thread).
bool QvHasUiThread();
// True on the application's thread; false on any other thread and without an application.
bool QvIsUiThread();

// Runs fn on the user interface thread and returns when it has finished. Without an
// application object it runs fn at once on the calling thread.
void QvRunOnUiThread(const std::function<void()>& fn);

// Same, with fn's result.
template <class F>
auto QvCallOnUiThread(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        QvRunOnUiThread(std::function<void()>(std::forward<F>(fn)));
    } else {
        if (!QvHasUiThread() || QvIsUiThread()) return fn();
        std::optional<R> result;
        QvRunOnUiThread([&] { result.emplace(fn()); });
        return std::move(*result);
    }
}
