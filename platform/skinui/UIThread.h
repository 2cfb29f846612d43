// The layer's windows and controls belong to the user interface thread (the thread of the
// Qt application). A call made on another thread is handed to that thread and the caller
// waits for it to finish; a call made on the user interface thread runs at once, so a
// control used from inside a notification never waits for itself. Exceptions raised on the
// user interface thread reach the caller.
//
// The waiting caller needs the user interface thread to come back to its event loop: that
// thread must never wait for a thread that is inside one of these calls.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace DuiLib {

// True on the application's thread, and everywhere while no Qt application exists.
bool IsUiThread();

// Runs fn on the user interface thread and returns when it has finished.
void RunOnUiThread(const std::function<void()>& fn);

// Same, with fn's result.
template <class F>
auto CallOnUiThread(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        RunOnUiThread(std::function<void()>(std::forward<F>(fn)));
    } else {
        if (IsUiThread()) return fn();
        std::optional<R> result;
        RunOnUiThread([&] { result.emplace(fn()); });
        return std::move(*result);
    }
}

}  // namespace DuiLib
