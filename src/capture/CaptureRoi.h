// The capture region handed in with a screen picture, and how the grabber hands it over.
#pragma once

#include <cstdint>

// The region's top-left pixel in the screen picture and its size.
struct CaptureRoi {
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
};

// The grabber's record: the region, then fields of its own that the pipeline does not read.
struct CaptureRoiRecord {
    CaptureRoi roi;
    uint8_t frameRate;   // low 8 bits of the grab rate
    uint8_t sourceFlag;  // always 1
    int32_t firstFrame;  // 1 for the first grab after the timer started, else 0
};

// Receives every grabbed screen picture on the UI thread: the region (whose first four
// fields are a CaptureRoi), the picture's width and height (multiples of 8), its length
// and its bytes (B, G, R per pixel, rows top-down without padding). The picture belongs
// to the grabber and is valid only during the call.
typedef void (*ScreenFrameSink)(void* user, const CaptureRoi* roi, uint32_t width, uint32_t height, uint32_t len,
                                const uint8_t* image);
