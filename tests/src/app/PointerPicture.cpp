/*
 * Reads the current cursor image over a private X connection and reduces it to
 * "WIDTHxHEIGHT:digest", a 64-bit FNV-1a hash of its pixels, plus the cursor's name when set;
 * empty when the display or image is unavailable.
 */
#include "PointerPicture.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>

std::string PointerPicture() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return "";
    std::string picture;
    if (XFixesCursorImage* image = XFixesGetCursorImage(dpy)) {
        uint64_t digest = 1469598103934665603ull;  // FNV-1a over the pixels
        for (int i = 0; i < image->width * image->height; ++i) {
            // Each pixel is narrowed to 32 bits, its ARGB value, so the digest ignores the wider
            // storage type.
            digest ^= static_cast<uint32_t>(image->pixels[i]);
            digest *= 1099511628211ull;
        }
        picture = std::to_string(image->width) + "x" + std::to_string(image->height) + ":" + std::to_string(digest);
        if (image->name && *image->name) picture += std::string(" ") + image->name;
        XFree(image);
    }
    XCloseDisplay(dpy);
    return picture;
}
