// Parameter records shared by the media pipeline and the codec wrappers.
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

// Also declared by the transport; one definition whichever comes first.
#ifndef QV_FEC_METHODS_DEFINED
#define QV_FEC_METHODS_DEFINED
enum {
    FEC_METHOD_AUTO = 0,   // redundancy follows the loss the receiver reports
    FEC_METHOD_FIX = 1,    // fixed redundancy
};
#endif

// The transport settings handed on unchanged to the terminal front.
struct TransParams {
    int32_t nFecMethod;    // FEC_METHOD_AUTO or FEC_METHOD_FIX
    int32_t nFecRatio;     // percent; with FEC_METHOD_FIX, 0 switches FEC off
    int32_t nFecGroup;     // source packets per FEC group
    uint8_t bNack;         // 0 or 1
};

enum {
    H264_PROFILE_BASELINE = 0,
    H264_PROFILE_HIGH = 1,
};

// What the pipeline hands each H.264 encoder when it opens it; every encoder keeps a copy.
struct ExternParams {
    int32_t nLevel;        // level_idc, always 40
    int32_t nProfile;      // H264_PROFILE_HIGH or H264_PROFILE_BASELINE
    int32_t nVbv;          // 1 = rate control with a VBV buffer
    char szPreset[64];     // zero-terminated preset name
};

constexpr int QV_QUALITY_LEVELS = 10;

// x264 preset of a quality level (also the quality's name in log lines); levels outside
// the table are clamped to it.
const char* QvX264PresetName(int quality);
// Preset of a quality level for the hardware encoders.
const char* QvHwPresetName(int quality);
// Profile of a quality level: high from level 5 up, else baseline.
inline int32_t QvProfileForQuality(int quality) {
    return quality >= 5 ? H264_PROFILE_HIGH : H264_PROFILE_BASELINE;
}
// Fills the record the pipeline builds for an encoder: level 40, the quality's profile,
// VBV on, and the preset of the given column (x264 or hardware).
void QvMakeExternParams(ExternParams* params, int quality, bool hardwareColumn);

// What every H.264 encoder holds before its first open: level 40, high, VBV, "slow".
void QvDefaultExternParams(ExternParams* params);
// GOP length of a frame rate and key-frame interval, kept within 4..200 pictures.
int QvClampGop(int frameRate, int keyIntervalSec);
// The refusals every encoder's open shares: already open, or no parameter record. Logs
// and returns false when refused.
bool QvCheckEncoderOpen(bool closed, const ExternParams* params);
