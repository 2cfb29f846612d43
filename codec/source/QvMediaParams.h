// Parameter records of the codec wrappers: what the pipeline hands an H.264 encoder.
#pragma once

#include <cstdint>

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
