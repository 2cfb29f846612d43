/*
 * Offers FFmpeg's x11grab device as the screen source, registering FFmpeg's devices on first use,
 * and builds the address and size of the X display's primary screen from DISPLAY and the screen's
 * geometry.
 */
#include "QvScreenInput.h"

#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

#include "QvX11Grab.h"

void QvRegisterInputDevices() {
    static std::once_flag once;
    std::call_once(once, [] { avdevice_register_all(); });
}

const char* QvScreenInputName() { return "x11grab"; }

const AVInputFormat* QvFindInputFormat(const char* name) {
    QvRegisterInputDevices();
    return name ? av_find_input_format(name) : nullptr;
}

bool QvScreenInputAvailable() { return QvFindInputFormat(QvScreenInputName()) != nullptr; }

void QvPrimaryScreenSource(std::string* url, int* width, int* height) {
    const char* display = getenv("DISPLAY");
    *url = display ? display : "";
    *width = *height = 0;
    CQvX11ScreenGrab x;
    // Without a reachable display the address stays the bare DISPLAY text and the size stays 0 x
    // 0.
    if (!x.Open(display)) return;
    QvScreenRect r = x.PrimaryScreen();
    *width = r.width;
    *height = r.height;
    // Only an offset primary screen gets a suffix: DISPLAY ":0" with the primary screen at x 1920,
    // y 0 gives ":0+1920,0".
    if (r.x != 0 || r.y != 0) *url += "+" + std::to_string(r.x) + "," + std::to_string(r.y);
}
