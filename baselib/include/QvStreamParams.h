// Parameter records that travel from the settings through the pipeline to the transport:
// the video settings the pipeline is built with, and the transport settings it hands on
// unchanged to the terminal front.
#pragma once

#include <cstdint>

// The six video settings the pipeline is built with (all signed 32-bit).
struct VideoEncodeParams {
    int32_t nWidth;        // transmission width, 176..1920
    int32_t nHeight;       // transmission height, 144..1080
    int32_t nFrameRate;    // frames per second
    int32_t nBitRate;      // kbit/s
    int32_t nQuality;      // index into the preset table, 0..9
    int32_t nHardware;     // 1 allows a hardware encoder, 0 forces x264
};

// How the video redundancy is chosen.
enum {
    FEC_METHOD_AUTO = 0,   // redundancy follows the loss the receiver reports
    FEC_METHOD_FIX = 1,    // fixed redundancy
};

struct TransParams {
    int32_t nFecMethod;    // FEC_METHOD_AUTO or FEC_METHOD_FIX
    int32_t nFecRatio;     // percent; with FEC_METHOD_FIX, 0 switches FEC off
    int32_t nFecGroup;     // source packets per FEC group
    uint8_t bNack;         // 0 or 1
};
