// H.264 encoder on Intel Quick Sync (FFmpeg's h264_qsv), set up for lowest latency.
#pragma once

#include "QvHwH264EncoderT.h"

const FFmpegH264EncoderTraits* QvQsvEncoderTraits();
// The largest frame Quick Sync may make: six average frames, in bytes.
int QvQsvMaxFrameSize(int bitRateKbps, int frameRate);

class CQsv264_Encoder : public CQvHwH264EncoderT<QvQsvEncoderTraits> {
public:
    using CQvHwH264EncoderT::CQvHwH264EncoderT;
};
