/*
 * Decodes H.264 Annex-B data with FFmpeg. Decode copies the caller's bytes into a zero-padded
 * buffer, checks the start code, and runs FFmpeg's parser over them to cut out whole packets.
 * DecodePacket hands each packet to the decoder and drains every picture that is ready.
 * ConvertFrame writes each picture into the caller's buffer in the layout chosen by SetOutputMode.
 * Open must succeed before Decode does anything, and Close frees what Open allocated.
 */
#include "QvX264_Decoder.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "log4z.h"

CX264_Decoder::CX264_Decoder()
    : m_ptCodec(nullptr),
      m_ptCtx(nullptr),
      m_ptFrame(nullptr),
      m_ptParser(nullptr),
      m_ptPacket(nullptr),
      m_nMode(MODE_I420),
      // The parser may read past the data it is given, so the copy carries FFmpeg's padding.
      m_pInBuf(QvCallocPtr<uint8_t>(INPUT_BUF_SIZE + AV_INPUT_BUFFER_PADDING_SIZE)) {}

CX264_Decoder::~CX264_Decoder() {
    Close();
}

// Close runs first, so opening again releases the previous context, parser, frame and packet. The
// width, height and pixel format set below are only starting values. Decode reports whatever the
// context holds after decoding.
bool CX264_Decoder::Open() {
    Close();
    m_ptCodec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!m_ptCodec) {
        LOGE("avcodec_find_decoder find h264 failed!!");
        return false;
    }
    m_ptCtx = avcodec_alloc_context3(m_ptCodec);
    m_ptFrame = av_frame_alloc();
    m_ptPacket = av_packet_alloc();
    bool ok = m_ptCtx && m_ptFrame && m_ptPacket && m_pInBuf;
    if (ok) {
        m_ptCtx->width = 1920;
        m_ptCtx->height = 1080;
        m_ptCtx->pix_fmt = AV_PIX_FMT_YUV420P;
        m_ptCtx->max_pixels = MAX_PICTURE_PIXELS;
        m_nMode = MODE_I420;
        if (avcodec_open2(m_ptCtx, m_ptCodec, nullptr) < 0) {
            LOGE("avcodec_open2 failed!!");
            ok = false;
        }
    }
    if (ok) {
        m_ptParser = av_parser_init(AV_CODEC_ID_H264);
        if (!m_ptParser) {
            LOGE("av_parser_init failed!!");
            ok = false;
        }
    }
    // If any step fails, Close frees whatever was already allocated. The decoder then stays
    // closed, so Decode refuses to run.
    if (!ok) Close();
    return ok;
}

void CX264_Decoder::Close() {
    avcodec_free_context(&m_ptCtx);
    av_frame_free(&m_ptFrame);
    av_packet_free(&m_ptPacket);
    m_ptCodec = nullptr;
    // av_parser_close takes the pointer itself rather than its address, so the member has to be
    // nulled here. The *_free calls above null theirs through the address.
    if (m_ptParser) {
        av_parser_close(m_ptParser);
        m_ptParser = nullptr;
    }
}

void CX264_Decoder::SetOutputMode(int mode) {
    // Out-of-range values are ignored and the previous mode is kept. The range matters because
    // ConvertFrame indexes kModeFormat with m_nMode.
    if (mode >= MODE_RGBA && mode <= MODE_I420) m_nMode = mode;
}

int CX264_Decoder::ConvertFrame(const AVFrame* f, uint8_t* out, int outCapacity) {
    const int w = f->width, h = f->height;
    if (w <= 0 || h <= 0) return 0;
    // The entries are in MODE_ order, from 0 (RGBA) to 4 (I420).
    static const AVPixelFormat kModeFormat[] = {AV_PIX_FMT_RGBA, AV_PIX_FMT_BGRA, AV_PIX_FMT_RGB24, AV_PIX_FMT_BGR24,
                                                AV_PIX_FMT_YUV420P};
    const AVPixelFormat dstFmt = kModeFormat[m_nMode];
    // Alignment 1 gives the tightly packed size. For example, 1920x1080 needs 8294400 bytes in
    // RGBA and 3110400 in I420.
    const int need = av_image_get_buffer_size(dstFmt, w, h, 1);
    if (need <= 0 || need > outCapacity || !out) {
        LOGE("Decoded picture %dx%d needs %d bytes, output buffer holds %d!", w, h, need, outCapacity);
        return 0;
    }
    const bool planar420 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
    if (m_nMode == MODE_I420 && planar420) {
        // Copy the planes row by row, dropping the decoder's line padding.
        uint8_t* dst = out;
        // Chroma sizes round up, so a 1921x1081 picture gets 961x541 chroma planes.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (int r = 0; r < h; ++r, dst += w) std::memcpy(dst, f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0], w);
        for (int p = 1; p <= 2; ++p)
            for (int r = 0; r < ch; ++r, dst += cw)
                std::memcpy(dst, f->data[p] + static_cast<ptrdiff_t>(r) * f->linesize[p], cw);
        return static_cast<int>(dst - out);
    }
    // Every other combination of source format and output mode goes through swscale. The
    // conversion context is created and freed for each picture.
    SwsContext* sws = sws_getContext(w, h, static_cast<AVPixelFormat>(f->format), w, h, dstFmt, SWS_BICUBIC,
                                     nullptr, nullptr, nullptr);
    if (!sws) {
        LOGE("Decoded picture conversion from format %d failed!", f->format);
        return 0;
    }
    uint8_t* dstData[4];
    int dstLines[4];
    av_image_fill_arrays(dstData, dstLines, out, dstFmt, w, h, 1);
    const int rows = sws_scale(sws, f->data, f->linesize, 0, h, dstData, dstLines);
    sws_freeContext(sws);
    return rows > 0 ? need : 0;
}

int CX264_Decoder::DecodePacket(const uint8_t* data, int size, uint8_t* out, int outCapacity) {
    int written = 0;
    // The packet only borrows the parser's buffer. av_packet_unref right after sending clears the
    // fields, so no pointer to that buffer is kept.
    m_ptPacket->data = const_cast<uint8_t*>(data);
    m_ptPacket->size = size;
    int ret = avcodec_send_packet(m_ptCtx, m_ptPacket);
    av_packet_unref(m_ptPacket);
    if (ret < 0 && ret != AVERROR(EAGAIN)) return 0;  // a damaged packet: wait for the next
    // The loop drains pictures until avcodec_receive_frame reports none, for example EAGAIN. Every
    // picture is written to the start of out, so written ends up holding the size of the last
    // successful conversion.
    while (true) {
        ret = avcodec_receive_frame(m_ptCtx, m_ptFrame);
        if (ret < 0) break;
        const int n = ConvertFrame(m_ptFrame, out, outCapacity);
        if (n > 0) written = n;
        av_frame_unref(m_ptFrame);
    }
    return written;
}

int CX264_Decoder::Decode(const uint8_t* data, int size, uint8_t* out, int outCapacity, int* width, int* height) {
    try {
        if (!m_ptCtx || !m_ptParser || !m_pInBuf) {
            LOGE("Decoder is not open when call Decode!");
            return 0;
        }
        // This limit keeps the copy plus FFmpeg's padding inside m_pInBuf.
        if (size > INPUT_BUF_SIZE) {
            LOGE("Invalid NALU with too large size:%d!", size);
            return 0;
        }
        if (!data || size <= 5) {
            LOGE("Invalid NALU with too short Head!!!");
            return 0;
        }
        uint8_t* const in = m_pInBuf.get();
        std::memcpy(in, data, static_cast<size_t>(size));
        // The padding bytes must be zero because the parser may read into them.
        std::memset(in + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        // Both a four-byte (00 00 00 01) and a three-byte (00 00 01) start code are accepted.
        if (!(in[0] == 0 && in[1] == 0 && in[2] == 0 && in[3] == 1) && !(in[0] == 0 && in[1] == 0 && in[2] == 1)) {
            LOGE("Invalid NALU Head!!!");
            return 0;
        }
        int written = 0;
        const uint8_t* p = in;
        int left = size;
        int stalls = 0;
        while (left > 0) {
            uint8_t* pkt = nullptr;
            int pktSize = 0;
            // The parser can hold bytes back until the next start code arrives. A call may
            // therefore consume all its input and still yield no packet, with the picture
            // completed by the following call.
            const int used = av_parser_parse2(m_ptParser, m_ptCtx, &pkt, &pktSize, p, left, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            if (used < 0) break;
            p += used;
            left -= used;
            if (pktSize > 0) {
                const int n = DecodePacket(pkt, pktSize, out, outCapacity);
                if (n > 0) written = n;
            }
            // A step that neither consumes input nor yields a packet would repeat forever.
            if (used == 0 && pktSize == 0) break;
            // This counts consecutive steps that consumed nothing but still produced a packet.
            // More than 16 in a row ends the loop.
            stalls = used == 0 ? stalls + 1 : 0;
            if (stalls > 16) break;
        }
        // The size is reported even when no picture came out, so it can be 0 before the first SPS
        // has been decoded.
        if (width && height) {
            *width = m_ptCtx->width;
            *height = m_ptCtx->height;
        }
        return written;
    } catch (...) {
        LOGF("decode1 Exception");
        return -1;
    }
}
