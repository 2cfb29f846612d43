/*
 * Maps a quality level to x264 or hardware preset names and a profile, fills encoder parameter
 * records, clamps GOP length and checks the refusals shared by encoder opens.
 */
#include "QvMediaParams.h"

#include <cstdio>
#include <cstring>

#include "log4z.h"

namespace {

const char* const kX264Presets[QV_QUALITY_LEVELS] = {
    "ultrafast", "superfast", "veryfast", "faster", "fast",
    "medium", "slow", "slower", "veryslow", "placebo",
};

// The hardware encoders have no presets faster than "veryfast" and nothing beyond "veryslow".
const char* const kHwPresets[QV_QUALITY_LEVELS] = {
    "veryfast", "veryfast", "veryfast", "faster", "fast",
    "medium", "slow", "slower", "veryslow", "veryslow",
};

int ClampQuality(int quality) {
    // Out-of-range levels clamp to the ends: -3 reads as 0 (ultrafast), and 12 reads as 9 (placebo
    // in the x264 column, veryslow in the hardware one).
    if (quality < 0) return 0;
    if (quality >= QV_QUALITY_LEVELS) return QV_QUALITY_LEVELS - 1;
    return quality;
}

}  // namespace

const char* QvX264PresetName(int quality) { return kX264Presets[ClampQuality(quality)]; }

const char* QvHwPresetName(int quality) { return kHwPresets[ClampQuality(quality)]; }

void QvMakeExternParams(ExternParams* params, int quality, bool hardwareColumn) {
    // Zeroing first leaves every byte not set below at 0.
    std::memset(params, 0, sizeof(*params));
    params->nLevel = 40;
    params->nProfile = QvProfileForQuality(quality);
    params->nVbv = 1;
    // snprintf cuts a name longer than szPreset and always terminates it.
    std::snprintf(params->szPreset, sizeof(params->szPreset), "%s",
                  hardwareColumn ? QvHwPresetName(quality) : QvX264PresetName(quality));
}

void QvDefaultExternParams(ExternParams* params) {
    std::memset(params, 0, sizeof(*params));
    params->nLevel = 40;
    params->nProfile = H264_PROFILE_HIGH;
    params->nVbv = 1;
    std::snprintf(params->szPreset, sizeof(params->szPreset), "slow");
}

int QvClampGop(int frameRate, int keyIntervalSec) {
    // Never shorter than x264's minimum key-frame distance, never so long that a lost
    // picture stalls the receiver for many seconds.
    int gop = frameRate * keyIntervalSec;
    // For example, 30 fps and 3 s give 90; 60 fps and 5 s give 300, cut to 200; a zero frame rate
    // gives 4.
    if (gop < 4) gop = 4;
    if (gop > 200) gop = 200;
    return gop;
}

bool QvCheckEncoderOpen(bool closed, const ExternParams* params) {
    // closed being false means the encoder is still open.
    if (!closed) {
        LOGE("Already opened then call open, should closed first!");
        return false;
    }
    if (!params) {
        LOGE("pExternParams is invalid NULL!");
        return false;
    }
    return true;
}
