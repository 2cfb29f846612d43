/*
 * Works out letterbox geometry. A canvas rounds up to multiples of 16 in width and of 8 or 16 in
 * height, and a picture's place on that canvas is mapped to even offsets and sizes in the
 * transmission picture.
 */
#include "Letterbox.h"

#include <algorithm>

namespace {
inline uint32_t Ceil16(uint32_t v) { return (v + 15u) & ~15u; }
inline uint32_t Ceil8(uint32_t v) { return (v + 7u) & ~7u; }
}  // namespace

void QvRoiCanvasSize(uint32_t w, uint32_t h, uint32_t W, uint32_t H, uint32_t* cw, uint32_t* ch) {
    if (W == 0 || H == 0) {
        *cw = Ceil16(w);
        *ch = Ceil8(h);
        return;
    }
    // Example: 1000 x 800 into 1280 x 720. 800 * 1280 / 720 = 1422, rounded up to 1424, which is
    // at least 1000, so the canvas is 1424 x 800. LetterboxPlace then gives (190, 0, 898, 720).
    uint64_t wc = Ceil16(static_cast<uint32_t>(static_cast<uint64_t>(h) * W / H));
    if (wc >= w) {
        *cw = static_cast<uint32_t>(wc);
        *ch = Ceil8(h);
    } else {
        *cw = Ceil16(w);
        *ch = Ceil16(static_cast<uint32_t>(static_cast<uint64_t>(w) * H / W));
    }
}

bool LetterboxPlace(uint32_t w, uint32_t h, uint32_t cw, uint32_t ch, uint32_t W, uint32_t H, PicturePlace* place) {
    if (cw == 0 || ch == 0 || cw < w || ch < h) return false;
    place->x = static_cast<uint32_t>(static_cast<uint64_t>((cw - w) / 2) * W / cw) & ~1u;
    place->y = static_cast<uint32_t>(static_cast<uint64_t>((ch - h) / 2) * H / ch) & ~1u;
    place->w = std::min(W - place->x, (static_cast<uint32_t>(static_cast<uint64_t>(w) * W / cw) + 1) & ~1u);
    place->h = std::min(H - place->y, (static_cast<uint32_t>(static_cast<uint64_t>(h) * H / ch) + 1) & ~1u);
    return place->w >= 2 && place->h >= 2;
}
