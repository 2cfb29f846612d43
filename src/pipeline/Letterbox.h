// Letterbox geometry: the canvas that holds a picture at the transmission aspect ratio, and
// the place the picture takes in the transmission picture, black bands around it.
#pragma once

#include <cstdint>

// Canvas that holds a capture region at the transmission aspect ratio (rounded up).
void QvRoiCanvasSize(uint32_t roiWidth, uint32_t roiHeight, uint32_t transWidth, uint32_t transHeight,
                     uint32_t* canvasWidth, uint32_t* canvasHeight);

// The place (even offsets and sizes, for the chroma planes) that a w x h picture takes in the
// transmission picture W x H when it is letterboxed onto its canvas cw x ch (QvRoiCanvasSize).
struct PicturePlace {
    uint32_t x, y, w, h;
};
bool LetterboxPlace(uint32_t w, uint32_t h, uint32_t cw, uint32_t ch, uint32_t W, uint32_t H, PicturePlace* place);
