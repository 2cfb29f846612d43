// The complete video frames a test receiver took, decoded.
#pragma once

#include <vector>

#include "H264Decode.h"
#include "TestReceiver.h"

inline std::vector<DecodedPicture> DecodeReceivedVideo(testrx::Receiver& rx) {
    std::vector<std::vector<uint8_t>> units;
    for (const auto& f : rx.VideoFrames())
        if (f.complete) units.push_back(f.data);
    return DecodeH264(units);
}
