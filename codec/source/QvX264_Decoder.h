// H.264 decoder over FFmpeg's decoder and parser, converting each picture into one of five
// output layouts.
#pragma once

#include <cstdint>

#include "QvOwner.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVCodecParserContext;

class CX264_Decoder {
public:
    enum {
        MODE_RGBA = 0,   // width x height x 4
        MODE_BGRA = 1,   // width x height x 4
        MODE_RGB24 = 2,  // width x height x 3
        MODE_BGR24 = 3,  // width x height x 3
        MODE_I420 = 4,   // planes as decoded, tightly packed
        INPUT_BUF_SIZE = 2097152,
        // The largest picture taken (4096 x 2304, the codec context's pixel limit): a 4K
        // receiver's pictures fit, as do the pipeline's (at most 1920 x 1080). The decoder
        // allocates no picture for an SPS that declares more; such a stream yields nothing.
        MAX_PICTURE_PIXELS = 4096 * 2304,
    };

    CX264_Decoder();
    virtual ~CX264_Decoder();
    CX264_Decoder(const CX264_Decoder&) = delete;
    CX264_Decoder& operator=(const CX264_Decoder&) = delete;

    bool Open();
    // Feeds Annex-B data through the parser and decoder. Bytes written to `out` by the last
    // picture converted in this call (0 when none), or -1 when decoding failed unexpectedly.
    // A picture that does not fit outCapacity is refused, not written. width/height receive
    // the stream's size when both are given.
    int Decode(const uint8_t* data, int size, uint8_t* out, int outCapacity, int* width, int* height);
    void Close();
    void SetOutputMode(int mode);
    int OutputMode() const { return m_nMode; }

private:
    int ConvertFrame(const AVFrame* frame, uint8_t* out, int outCapacity);
    int DecodePacket(const uint8_t* data, int size, uint8_t* out, int outCapacity);

    const AVCodec* m_ptCodec;
    AVCodecContext* m_ptCtx;
    AVFrame* m_ptFrame;
    AVCodecParserContext* m_ptParser;
    AVPacket* m_ptPacket;
    int m_nMode;
    QvMallocPtr<uint8_t> m_pInBuf;
};
