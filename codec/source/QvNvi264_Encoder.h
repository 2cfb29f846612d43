// H.264 encoder on NVIDIA NVENC (FFmpeg's h264_nvenc), set up for lowest latency.
#pragma once

#include "QvHwH264EncoderT.h"

const FFmpegH264EncoderTraits* QvNviEncoderTraits();

class CNvi264_Encoder : public CQvHwH264EncoderT<QvNviEncoderTraits> {
public:
    using CQvHwH264EncoderT::CQvHwH264EncoderT;
};
