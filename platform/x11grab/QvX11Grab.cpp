/*
 * Captures a rectangle of the X root window and prepares it for encoding. Open notes which of the
 * shared-memory, XFixes and RandR extensions exist; PrimaryScreen picks the rectangle, Grab fills
 * an image of it (one reused shared-memory image while the size holds, otherwise a fresh XGetImage
 * each call), and DrawCursor paints the pointer into that writable picture. QvStretchBgrxToBgr24
 * then packs it into three-byte pixels, resized if asked. A failed shared-memory setup switches
 * the object to plain reads for the rest of its life.
 */
#include "QvX11Grab.h"

#include <immintrin.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "log4z.h"

// Segment bookkeeping for the reused image; attached records whether the server has mapped the
// segment, and only then is it detached.
struct CQvX11ScreenGrab::Shm {
    XShmSegmentInfo info;
    bool attached = false;
};

namespace {

Display* Dpy(void* p) { return static_cast<Display*>(p); }

// X errors during the shared-memory attach mean "not available here" (a remote display);
// they must not end the process.
bool g_bAttachFailed = false;
int OnAttachError(Display*, XErrorEvent*) {
    g_bAttachFailed = true;
    return 0;
}

// With these masks and least-significant-byte-first order, each 32-bit pixel lies in memory as B,
// G, R, then the unused byte.
bool IsBgrx(const XImage* img) {
    return img && img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
           img->blue_mask == 0xff && img->byte_order == LSBFirst;
}

}  // namespace

CQvX11ScreenGrab::CQvX11ScreenGrab()
    : m_pDisplay(nullptr), m_pImage(nullptr), m_pShm(nullptr), m_bUseShm(false), m_bHasFixes(false),
      m_bHasRandr(false), m_nImageWidth(0), m_nImageHeight(0) {}

CQvX11ScreenGrab::~CQvX11ScreenGrab() { Close(); }

bool CQvX11ScreenGrab::Open(const char* display) {
    if (m_pDisplay) return true;
    Display* d = XOpenDisplay(display);
    if (!d) return false;
    m_pDisplay = d;
    int a, b;
    m_bUseShm = XShmQueryExtension(d);
    m_bHasFixes = XFixesQueryExtension(d, &a, &b);
    m_bHasRandr = XRRQueryExtension(d, &a, &b);
    return true;
}

void CQvX11ScreenGrab::Close() {
    FreeImage();
    if (m_pDisplay) XCloseDisplay(Dpy(m_pDisplay));
    m_pDisplay = nullptr;
}

unsigned long CQvX11ScreenGrab::RootWindowId() const {
    return m_pDisplay ? DefaultRootWindow(Dpy(m_pDisplay)) : 0;
}

QvScreenRect CQvX11ScreenGrab::PrimaryScreen() {
    QvScreenRect r;
    if (!m_pDisplay) return r;
    Display* d = Dpy(m_pDisplay);
    Window root = DefaultRootWindow(d);
    // The default screen's size is the answer whenever RandR is absent or finds no active output.
    r.width = DisplayWidth(d, DefaultScreen(d));
    r.height = DisplayHeight(d, DefaultScreen(d));
    if (!m_bHasRandr) return r;

    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    if (!res) return r;
    RROutput primary = XRRGetOutputPrimary(d, root);
    bool found = false;
    // The primary output first, then any output that shows a picture.
    for (int pass = 0; pass < 2 && !found; ++pass) {
        for (int i = 0; i < res->noutput && !found; ++i) {
            // Pass 0 looks only at the primary output; if it is off or none is set, pass 1 takes
            // the first connected output whose CRTC has a non-empty size.
            if (pass == 0 && res->outputs[i] != primary) continue;
            XRROutputInfo* out = XRRGetOutputInfo(d, res, res->outputs[i]);
            if (!out) continue;
            if (out->connection == RR_Connected && out->crtc) {
                XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, out->crtc);
                if (crtc && crtc->width > 0 && crtc->height > 0) {
                    r.x = crtc->x;
                    r.y = crtc->y;
                    r.width = (int)crtc->width;
                    r.height = (int)crtc->height;
                    found = true;
                }
                if (crtc) XRRFreeCrtcInfo(crtc);
            }
            XRRFreeOutputInfo(out);
        }
    }
    XRRFreeScreenResources(res);
    return r;
}

void CQvX11ScreenGrab::FreeImage() {
    if (!m_pImage) return;
    Display* d = Dpy(m_pDisplay);
    XImage* img = static_cast<XImage*>(m_pImage);
    if (m_pShm) {
        if (m_pShm->attached) XShmDetach(d, &m_pShm->info);
        // The sync lets the server finish detaching before the segment is unmapped here.
        XSync(d, False);
        if (m_pShm->info.shmaddr && m_pShm->info.shmaddr != (char*)-1) shmdt(m_pShm->info.shmaddr);
        // The pixels belong to the segment, so the pointer is cleared to keep XDestroyImage from
        // freeing them as ordinary memory.
        img->data = nullptr;
        m_pShm.reset();
    }
    XDestroyImage(img);
    m_pImage = nullptr;
    m_nImageWidth = m_nImageHeight = 0;
}

bool CQvX11ScreenGrab::EnsureImage(int width, int height) {
    if (m_pImage && m_nImageWidth == width && m_nImageHeight == height) return true;
    FreeImage();
    if (!m_bUseShm) return true;  // plain XGetImage makes its own image per grab

    Display* d = Dpy(m_pDisplay);
    int screen = DefaultScreen(d);
    auto shm = std::make_unique<Shm>();
    memset(&shm->info, 0, sizeof(shm->info));
    shm->info.shmid = -1;
    XImage* img = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                                  &shm->info, (unsigned)width, (unsigned)height);
    bool ok = img != nullptr;
    if (ok) {
        shm->info.shmid = shmget(IPC_PRIVATE, (size_t)img->bytes_per_line * img->height, IPC_CREAT | 0600);
        ok = shm->info.shmid >= 0;
    }
    if (ok) {
        shm->info.shmaddr = img->data = static_cast<char*>(shmat(shm->info.shmid, nullptr, 0));
        shm->info.readOnly = False;
        ok = shm->info.shmaddr != (char*)-1;
    }
    if (ok) {
        // Earlier errors are flushed under the old handler, so only the attach's own error sets
        // the flag; the XSync inside the next line waits for that reply.
        XSync(d, False);
        g_bAttachFailed = false;
        XErrorHandler old = XSetErrorHandler(OnAttachError);
        shm->attached = XShmAttach(d, &shm->info) && (XSync(d, False), !g_bAttachFailed);
        XSetErrorHandler(old);
        ok = shm->attached;
    }
    if (shm->info.shmid >= 0) shmctl(shm->info.shmid, IPC_RMID, nullptr);  // freed once both detach
    // A failed setup is not reported as failure: shared memory is switched off and true is
    // returned, so Grab falls back to XGetImage.
    if (!ok) {
        LOGW("Shared-memory screen grab unavailable; using plain image reads");
        if (img) {
            if (shm->info.shmaddr && shm->info.shmaddr != (char*)-1) shmdt(shm->info.shmaddr);
            img->data = nullptr;
            XDestroyImage(img);
        }
        m_bUseShm = false;
        return true;
    }
    m_pImage = img;
    m_pShm = std::move(shm);
    m_nImageWidth = width;
    m_nImageHeight = height;
    return true;
}

bool CQvX11ScreenGrab::Grab(const QvScreenRect& rect, uint8_t** data, int* stride) {
    *data = nullptr;
    *stride = 0;
    if (!m_pDisplay || rect.width <= 0 || rect.height <= 0) return false;
    Display* d = Dpy(m_pDisplay);
    Window root = DefaultRootWindow(d);
    EnsureImage(rect.width, rect.height);
    if (m_bUseShm && m_pImage) {
        if (!XShmGetImage(d, root, static_cast<XImage*>(m_pImage), rect.x, rect.y, AllPlanes)) return false;
    } else {
        if (m_pImage) XDestroyImage(static_cast<XImage*>(m_pImage));
        m_pImage = XGetImage(d, root, rect.x, rect.y, (unsigned)rect.width, (unsigned)rect.height, AllPlanes, ZPixmap);
        if (!m_pImage) return false;
    }
    XImage* img = static_cast<XImage*>(m_pImage);
    // Other pixel layouts are refused rather than converted, since the packers read bytes 0 to 2
    // of each pixel as B, G, R.
    if (!IsBgrx(img)) {
        LOGW("Screen grab: unsupported pixel layout (%d bits per pixel)", img->bits_per_pixel);
        return false;
    }
    *data = reinterpret_cast<uint8_t*>(img->data);
    *stride = img->bytes_per_line;
    return true;
}

bool CQvX11ScreenGrab::DrawCursor(uint8_t* bgrx, int stride, int width, int height, int originX, int originY) {
    if (!m_pDisplay || !m_bHasFixes || !bgrx) return false;
    XFixesCursorImage* cur = XFixesGetCursorImage(Dpy(m_pDisplay));
    if (!cur) return false;
    // Top-left corner of the cursor image in picture coordinates: a pointer at (500, 300) with hot
    // spot (4, 4) and origin (100, 0) gives (396, 296). Cursor pixels that fall outside the
    // picture are skipped one by one.
    const int left = cur->x - cur->xhot - originX;
    const int top = cur->y - cur->yhot - originY;
    for (int cy = 0; cy < cur->height; ++cy) {
        int y = top + cy;
        if (y < 0 || y >= height) continue;
        uint8_t* row = bgrx + (size_t)y * stride;
        for (int cx = 0; cx < cur->width; ++cx) {
            int x = left + cx;
            if (x < 0 || x >= width) continue;
            // Premultiplied A, R, G, B in the low 32 bits.
            uint32_t p = (uint32_t)cur->pixels[(size_t)cy * cur->width + cx];
            uint32_t a = p >> 24;
            if (a == 0) continue;
            uint8_t* px = row + (size_t)x * 4;
            uint32_t inv = 255 - a;
            // Source-over with premultiplied colour: out = colour + old × (255 − a) / 255,
            // rounded. With a = 128 and an old value of 200, the kept part is (200 × 127 + 127) /
            // 255 = 100. Since each colour part is at most a, the sum fits in a byte. The fourth
            // byte is left as it is.
            px[0] = (uint8_t)((p & 0xff) + (px[0] * inv + 127) / 255);
            px[1] = (uint8_t)(((p >> 8) & 0xff) + (px[1] * inv + 127) / 255);
            px[2] = (uint8_t)(((p >> 16) & 0xff) + (px[2] * inv + 127) / 255);
        }
    }
    XFree(cur);
    return true;
}

namespace {

// One row of 32-bit B, G, R, X pixels to packed B, G, R: four pixels at a time as three
// 32-bit words.
void PackRowScalar(const uint8_t* s, uint8_t* o, int w) {
    int x = 0;
    for (; x + 4 <= w; x += 4, s += 16, o += 12) {
        uint32_t p0, p1, p2, p3;
        memcpy(&p0, s, 4);
        memcpy(&p1, s + 4, 4);
        memcpy(&p2, s + 8, 4);
        memcpy(&p3, s + 12, 4);
        // In little-endian words p0 holds B0 G0 R0 X0 from its low byte up, so w0 is those three
        // bytes plus B1 on top, w1 is G1 R1 B2 G2, and w2 is R2 B3 G3 R3.
        const uint32_t w0 = (p0 & 0xFFFFFFu) | (p1 << 24);
        const uint32_t w1 = ((p1 >> 8) & 0xFFFFu) | (p2 << 16);
        const uint32_t w2 = ((p2 >> 16) & 0xFFu) | (p3 << 8);
        memcpy(o, &w0, 4);
        memcpy(o + 4, &w1, 4);
        memcpy(o + 8, &w2, 4);
    }
    for (; x < w; ++x, s += 4, o += 3) {
        o[0] = s[0];
        o[1] = s[1];
        o[2] = s[2];
    }
}

// The same with one byte shuffle per four pixels. Each store writes 16 bytes of which 12
// are kept, so the vector loop stops while a store still ends inside the row.
__attribute__((target("ssse3"))) void PackRowSsse3(const uint8_t* s, uint8_t* o, int w) {
    // Takes bytes 0–2, 4–6, 8–10 and 12–14 into the first 12 output bytes; the -1 entries give
    // zeros, which the next store or the scalar tail overwrites.
    const __m128i shuffle = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int x = 0;
    // A store at pixel x reaches into output pixel x + 5 (16 bytes cover 5⅓ pixels), hence six
    // must remain. For w = 8 the loop runs only at x = 0, and the scalar code packs pixels 4 to 7.
    for (; x + 6 <= w; x += 4, s += 16, o += 12) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(px, shuffle));
    }
    PackRowScalar(s, o, w - x);
}

}  // namespace

void QvStretchBgrxToBgr24(const uint8_t* src, int sw, int sh, int sstride, uint8_t* dst, int dw, int dh) {
    if (!src || !dst || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    if (sw == dw && sh == dh) {
        static const bool ssse3 = __builtin_cpu_supports("ssse3");
        for (int y = 0; y < dh; ++y) {
            const uint8_t* s = src + (size_t)y * sstride;
            // Output rows are exactly dw × 3 bytes with no padding, while source rows step by
            // sstride.
            uint8_t* o = dst + (size_t)y * dw * 3;
            if (ssse3)
                PackRowSsse3(s, o, dw);
            else
                PackRowScalar(s, o, dw);
        }
        return;
    }
    std::vector<int> cols((size_t)dw);
    // Byte offsets of the nearest lower source pixel, computed once for all rows; x × sw / dw is
    // done in 64 bits. Going from 1920 to 1280 wide, columns 1 and 2 map to source pixels 1 and 3
    // (offsets 4 and 12).
    for (int x = 0; x < dw; ++x) cols[(size_t)x] = (int)((int64_t)x * sw / dw) * 4;
    for (int y = 0; y < dh; ++y) {
        const uint8_t* s = src + (size_t)((int64_t)y * sh / dh) * sstride;
        uint8_t* o = dst + (size_t)y * dw * 3;
        for (int x = 0; x < dw; ++x, o += 3) {
            const uint8_t* p = s + cols[(size_t)x];
            o[0] = p[0];
            o[1] = p[1];
            o[2] = p[2];
        }
    }
}
