/*
 * Scales and converts pictures through one swscale context that Create builds for a fixed source
 * and destination size and pixel format, and saves packed YUV 4:2:0 pictures as JPEG files. Create
 * must succeed before any Zoom call, and each Zoom variant checks the created flag and compares
 * the sizes or frame format with the values stored at creation. Zoom wraps tightly packed buffers
 * in the two reusable AVFrames and copies byte for byte when nothing would change. Otherwise Zoom,
 * like ZoomStrided, goes through ScaleWithPaddedTail, which scales all but the last rows in place
 * and the rest from a padded copy kept in m_tail. ZoomFrame and ZoomFrameStrided pass decoded
 * frames straight to swscale.
 */
#include "QvBmpZoom.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "log4z.h"

namespace {

// The full-range ("J") YUV formats have the plane layout of their plain twins.
int PlainLayout(int fmt) {
    // Maps each full-range format to its limited-range twin and returns any other format
    // unchanged, so FrameFits accepts, say, a YUVJ420P frame for a context created as YUV420P.
    switch (fmt) {
        case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
        default: return fmt;
    }
}

}  // namespace

// Starts uncreated with null handles; m_bCreated stays 0 until Create succeeds, and every Zoom
// call tests it first.
CQvBmpZoom::CQvBmpZoom()
    : m_ptImgConvertCtx(nullptr),
      m_ptAVFrameSrc(nullptr),
      m_nSrcFormat(AV_PIX_FMT_NONE),
      m_ptAVFrameDes(nullptr),
      m_nDstFormat(AV_PIX_FMT_NONE),
      m_bCreated(0),
      m_nSrcWidth(0),
      m_nSrcHeight(0),
      m_nDstWidth(0),
      m_nDstHeight(0) {}

CQvBmpZoom::~CQvBmpZoom() { Destroy(); }

bool CQvBmpZoom::Create(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight,
                        int dstFormat, bool highQuality) {
    Destroy();  // a second create must not leak the first context
    // Destroy has cleared m_bCreated, so if any step below fails the object stays uncreated and
    // every Zoom call refuses.
    m_ptAVFrameSrc = av_frame_alloc();
    if (!m_ptAVFrameSrc) {
        LOGE("m_ptAVFrameSrc av_frame_alloc failed!");
        return false;
    }
    m_nSrcFormat = srcFormat;
    m_ptAVFrameDes = av_frame_alloc();
    if (!m_ptAVFrameDes) {
        LOGE("m_ptAVFrameDes av_frame_alloc failed!");
        av_frame_free(&m_ptAVFrameSrc);
        return false;
    }
    m_nDstFormat = dstFormat;
    // The sizes and formats given here are stored below, and every later call is checked against
    // them.
    m_ptImgConvertCtx = sws_getContext(srcWidth, srcHeight, static_cast<AVPixelFormat>(srcFormat), dstWidth,
                                       dstHeight, static_cast<AVPixelFormat>(dstFormat),
                                       highQuality ? SWS_LANCZOS : SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_ptImgConvertCtx) {
        LOGE("img_convert_ctx create failed!");
        av_frame_free(&m_ptAVFrameSrc);
        av_frame_free(&m_ptAVFrameDes);
        return false;
    }
    // Sizes are stored only once the context exists; Zoom and FrameFits compare against them.
    m_nSrcWidth = srcWidth;
    m_nSrcHeight = srcHeight;
    m_nDstWidth = dstWidth;
    m_nDstHeight = dstHeight;
    m_bCreated = 1;
    return true;
}

// av_frame_free and the explicit reset both null their pointers, so a repeat call, as from Create
// and then the destructor, releases nothing twice.
void CQvBmpZoom::Destroy() {
    m_bCreated = 0;
    if (m_ptImgConvertCtx) {
        sws_freeContext(m_ptImgConvertCtx);
        m_ptImgConvertCtx = nullptr;
    }
    av_frame_free(&m_ptAVFrameSrc);
    av_frame_free(&m_ptAVFrameDes);
}

bool CQvBmpZoom::Zoom(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth,
                      int dstHeight) {
    if (!m_bCreated) return false;
    if (!src || !dst) {
        LOGE("BmpZoom with null buffer src:%p dst:%p!", static_cast<const void*>(src), static_cast<void*>(dst));
        return false;
    }
    // The context was made for one pair of sizes; other sizes would read or write past the
    // buffers the caller sized for them.
    if (srcWidth != m_nSrcWidth || srcHeight != m_nSrcHeight || dstWidth != m_nDstWidth ||
        dstHeight != m_nDstHeight) {
        LOGE("BmpZoom size %dx%d->%dx%d differs from created %dx%d->%dx%d!", srcWidth, srcHeight, dstWidth,
             dstHeight, m_nSrcWidth, m_nSrcHeight, m_nDstWidth, m_nDstHeight);
        return false;
    }
    // With equal sizes and the same packed RGB24, BGR24 or YUV420P on both sides, scaling would
    // move pixels unchanged, so a plain copy is made: 3 bytes per pixel, or 1.5 for 4:2:0, e.g.
    // 640x480 gives 921600 or 460800 bytes.
    if (srcWidth == dstWidth && srcHeight == dstHeight) {
        const size_t pixels = static_cast<size_t>(srcWidth) * static_cast<size_t>(srcHeight);
        if ((m_nSrcFormat == AV_PIX_FMT_RGB24 && m_nDstFormat == AV_PIX_FMT_RGB24) ||
            (m_nSrcFormat == AV_PIX_FMT_BGR24 && m_nDstFormat == AV_PIX_FMT_BGR24)) {
            std::memcpy(dst, src, pixels * 3);
            return true;
        }
        if (m_nSrcFormat == AV_PIX_FMT_YUV420P && m_nDstFormat == AV_PIX_FMT_YUV420P) {
            std::memcpy(dst, src, pixels * 3 / 2);
            return true;
        }
    }
    // Points the reusable frames' plane pointers and strides at the caller's buffers with
    // alignment 1, rows back to back; nothing is allocated or copied.
    if (av_image_fill_arrays(m_ptAVFrameSrc->data, m_ptAVFrameSrc->linesize, src,
                             static_cast<AVPixelFormat>(m_nSrcFormat), srcWidth, srcHeight, 1) < 0 ||
        av_image_fill_arrays(m_ptAVFrameDes->data, m_ptAVFrameDes->linesize, dst,
                             static_cast<AVPixelFormat>(m_nDstFormat), dstWidth, dstHeight, 1) < 0) {
        LOGE("sws_scale failed!");
        return false;
    }
    return ScaleWithPaddedTail(m_ptAVFrameSrc->data, m_ptAVFrameSrc->linesize, m_ptAVFrameDes->data,
                               m_ptAVFrameDes->linesize);
}

bool CQvBmpZoom::ScaleWithPaddedTail(const uint8_t* const src[4], const int srcStride[4], uint8_t* const dst[4],
                                     const int dstStride[4]) {
    constexpr int kPad = 64;
    // The descriptor gives the vertical chroma subsampling and tells whether planes 1 and 2 are
    // chroma or RGB.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(m_nSrcFormat));
    const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(m_nSrcFormat));
    if (!desc || planes <= 0) return false;
    // The tail is one row, or a whole chroma row's worth for vertically subsampled formats.
    int tail = 1 << desc->log2_chroma_h;
    // Worked case, YUV420P 1280x720: log2_chroma_h is 1, so tail is 2 and head is 718; RGB24 has
    // no subsampling, so tail is 1. A picture no taller than tail goes through the copy alone.
    if (tail > m_nSrcHeight) tail = m_nSrcHeight;
    const int head = m_nSrcHeight - tail;
    // Head rows are read straight from the caller's planes; a read past the end of one of these
    // rows lands in the following row of the same buffer.
    if (head > 0 && sws_scale(m_ptImgConvertCtx, src, srcStride, 0, head, dst, dstStride) < 0) {
        LOGE("sws_scale failed!");
        return false;
    }
    const uint8_t* tailPlanes[4] = {nullptr, nullptr, nullptr, nullptr};
    int tailStrides[4] = {0, 0, 0, 0};
    size_t offsets[4] = {0, 0, 0, 0}, total = 0;
    int rowsOf[4] = {0, 0, 0, 0};
    // Only a row's own pixels are copied: the stride may be that of a larger picture whose
    // last row ends before this row's stride does (a region that starts at x > 0).
    size_t lineBytes[4] = {0, 0, 0, 0}, copyStride[4] = {0, 0, 0, 0};
    // First pass sizes the copy: each plane gets rowsOf rows at a stride rounded up to 64, plus 64
    // spare bytes. For YUV420P 1280 wide that is 2624 for luma and 704 for each chroma plane, 4032
    // in all; a 3000-byte RGB24 row gets a stride of 3008.
    for (int p = 0; p < planes && p < 4; ++p) {
        const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        rowsOf[p] = chroma ? (tail >> desc->log2_chroma_h) : tail;
        // A picture one row tall still takes one chroma row, although 1 >> 1 is 0.
        if (rowsOf[p] < 1) rowsOf[p] = 1;
        // Bytes per row for the created width, without padding; a non-positive result abandons the
        // scale.
        const int line = av_image_get_linesize(static_cast<AVPixelFormat>(m_nSrcFormat), m_nSrcWidth, p);
        if (line <= 0) return false;
        lineBytes[p] = static_cast<size_t>(line);
        copyStride[p] = (lineBytes[p] + kPad - 1) / kPad * kPad;
        offsets[p] = total;
        total += copyStride[p] * rowsOf[p] + kPad;
    }
    // m_tail only grows, so repeated calls at one size allocate nothing after the first.
    if (m_tail.size() < total) m_tail.resize(total);
    for (int p = 0; p < planes && p < 4; ++p) {
        const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        // Chroma rows start at head shifted by the subsampling, e.g. row 359 for head 718 in
        // 4:2:0.
        const int firstRow = chroma ? (head >> desc->log2_chroma_h) : head;
        for (int r = 0; r < rowsOf[p]; ++r)
            memcpy(&m_tail[offsets[p] + r * copyStride[p]],
                   src[p] + static_cast<ptrdiff_t>(firstRow + r) * srcStride[p], lineBytes[p]);
        tailPlanes[p] = &m_tail[offsets[p]];
        tailStrides[p] = static_cast<int>(copyStride[p]);
    }
    // The slice starts at row head, so the context sees the picture top to bottom in two slices;
    // the destination is the whole picture, and swscale writes the tail's output rows into place.
    if (sws_scale(m_ptImgConvertCtx, tailPlanes, tailStrides, head, tail, dst, dstStride) <= 0) {
        LOGE("sws_scale failed!");
        return false;
    }
    return true;
}

bool CQvBmpZoom::ZoomStrided(const uint8_t* src, int srcStride, uint8_t* const dst[4], const int dstStride[4]) {
    if (!m_bCreated) return false;
    if (!src || !dst || !dst[0]) {
        LOGE("BmpZoom with null buffer src:%p dst:%p!", static_cast<const void*>(src),
             static_cast<const void*>(dst ? dst[0] : nullptr));
        return false;
    }
    // Only plane 0 is set: the source is one packed plane at the caller's stride, and the other
    // planes stay null with stride 0.
    const uint8_t* srcPlanes[4] = {src, nullptr, nullptr, nullptr};
    const int srcStrides[4] = {srcStride, 0, 0, 0};
    return ScaleWithPaddedTail(srcPlanes, srcStrides, dst, dstStride);
}

// Whether a frame can go through the created context.
bool CQvBmpZoom::FrameFits(const AVFrame* src) const {
    // Shared by both frame variants: refuses a null frame, an uncreated object and a frame whose
    // size or plane layout differs from the created source.
    if (!src) {
        LOGE("pAVFrameSrc is null!");
        return false;
    }
    if (!m_ptAVFrameDes || !m_ptImgConvertCtx || !m_bCreated) {
        LOGE("m_ptAVFrameDes:%d m_ptImgConvertCtx:%d m_bCreated:%d is invalid!", m_ptAVFrameDes ? 1 : 0,
             m_ptImgConvertCtx ? 1 : 0, m_bCreated);
        return false;
    }
    // PlainLayout makes full-range and limited-range twins compare equal.
    if (src->width != m_nSrcWidth || src->height != m_nSrcHeight || PlainLayout(src->format) != PlainLayout(m_nSrcFormat)) {
        LOGE("BmpZoom frame %dx%d-%d differs from created %dx%d-%d!", src->width, src->height, src->format,
             m_nSrcWidth, m_nSrcHeight, m_nSrcFormat);
        return false;
    }
    return true;
}

bool CQvBmpZoom::ZoomFrame(const AVFrame* pAVFrameSrc, int dstWidth, int dstHeight, uint8_t* dst) {
    if (!FrameFits(pAVFrameSrc)) return false;
    if (!dst || dstWidth != m_nDstWidth || dstHeight != m_nDstHeight) {
        LOGE("BmpZoom frame output %dx%d differs from created %dx%d!", dstWidth, dstHeight, m_nDstWidth, m_nDstHeight);
        return false;
    }
    // av_image_fill_arrays returns the packed picture's byte size, so an error or an empty
    // picture, anything below 1, is refused.
    const int ret = av_image_fill_arrays(m_ptAVFrameDes->data, m_ptAVFrameDes->linesize, dst,
                                         static_cast<AVPixelFormat>(m_nDstFormat), dstWidth, dstHeight, 1);
    if (ret < 1) {
        LOGE("sws_scale av_image_fill_arrays failed:%d!", ret);
        return false;
    }
    // ZoomFrameStrided reads only data and linesize; width, height and format just describe the
    // wrapped buffer.
    m_ptAVFrameDes->width = dstWidth;
    m_ptAVFrameDes->height = dstHeight;
    m_ptAVFrameDes->format = m_nDstFormat;
    return ZoomFrameStrided(pAVFrameSrc, m_ptAVFrameDes->data, m_ptAVFrameDes->linesize);
}

bool CQvBmpZoom::ZoomFrameStrided(const AVFrame* src, uint8_t* const dst[4], const int dstStride[4]) {
    if (!FrameFits(src)) return false;
    if (!dst || !dst[0]) {
        LOGE("BmpZoom with null destination!");
        return false;
    }
    // A decoded frame is scaled in one slice from its own planes and strides, without the padded
    // tail copy used for caller buffers.
    const int rows = sws_scale(m_ptImgConvertCtx, src->data, src->linesize, 0, src->height, dst, dstStride);
    if (rows <= 0) {
        LOGE("sws_scale failed:%d!", rows);
        return false;
    }
    return true;
}

namespace {

// Fills buf with FFmpeg's text for err and returns buf, so the call can sit inside a log argument
// list.
const char* ErrText(int err, char* buf, size_t size) {
    av_strerror(err, buf, size);
    return buf;
}

}  // namespace

bool CQvBmpZoom::SaveJpegFile(const char* path, const uint8_t* yuv420p, int width, int height) {
    if (!path || !yuv420p || width <= 0 || height <= 0) {
        LOGE("av_frame_alloc for jpeg file: %s failed!", path ? path : "(null)");
        return false;
    }
    char err[128];
    bool ok = false;
    AVFrame* frame = av_frame_alloc();
    AVFormatContext* oc = nullptr;
    AVCodecContext* cc = nullptr;
    AVPacket* pkt = nullptr;
    bool ioOpen = false;
    int ret = 0;
    // A do/while(false) gives one exit: each failure breaks out to the cleanup below, which frees
    // whatever exists so far; the free calls leave a null pointer alone.
    do {
        if (!frame) {
            LOGE("av_frame_alloc for jpeg file: %s failed!", path);
            break;
        }
        // The caller's packed 4:2:0 planes are wrapped, not copied; YUVJ420P has the YUV420P
        // layout and is the full-range format handed to the MJPEG encoder.
        ret = av_image_fill_arrays(frame->data, frame->linesize, yuv420p, AV_PIX_FMT_YUVJ420P, width, height, 1);
        if (ret < 0) {
            LOGE("av_image_fill_arrays for jpeg file: %s failed:%s!", path, ErrText(ret, err, sizeof(err)));
            break;
        }
        frame->width = width;
        frame->height = height;
        frame->format = AV_PIX_FMT_YUVJ420P;
        frame->pts = 0;
        oc = avformat_alloc_context();
        if (!oc) {
            LOGE("avformat_alloc_context for jpeg file: %s failed!", path);
            break;
        }
        oc->oformat = av_guess_format("mjpeg", nullptr, nullptr);
        ret = avio_open(&oc->pb, path, AVIO_FLAG_READ_WRITE);
        if (ret < 0) {
            LOGE("Couldn't open output jpeg file: %s because:%s!", path, ErrText(ret, err, sizeof(err)));
            break;
        }
        ioOpen = true;
        AVStream* st = avformat_new_stream(oc, nullptr);
        if (!st) {
            LOGE("avformat_new_stream for jpeg file: %s failed!", path);
            break;
        }
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        cc = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!cc) {
            LOGE("avcodec_find_encoder for jpeg file: %s failed!", path);
            break;
        }
        cc->codec_type = AVMEDIA_TYPE_VIDEO;
        cc->pix_fmt = AV_PIX_FMT_YUVJ420P;
        cc->width = width;
        cc->height = height;
        // A time base is required to open the encoder; one frame at pts 0 is all that is written.
        cc->time_base = AVRational{1, 25};
        ret = avcodec_open2(cc, codec, nullptr);
        if (ret < 0) {
            LOGE("avcodec_open2 for jpeg file: %s failed:%s!", path, ErrText(ret, err, sizeof(err)));
            break;
        }
        avcodec_parameters_from_context(st->codecpar, cc);
        st->time_base = cc->time_base;
        ret = avformat_write_header(oc, nullptr);
        if (ret < 0) {
            LOGE("avformat_write_header for jpeg file: %s failed:%s!", path, ErrText(ret, err, sizeof(err)));
            break;
        }
        pkt = av_packet_alloc();
        // One send and one receive: the single frame's packet is expected at once, and EAGAIN from
        // receive counts as failure.
        ret = pkt ? avcodec_send_frame(cc, frame) : AVERROR(ENOMEM);
        if (ret >= 0) ret = avcodec_receive_packet(cc, pkt);
        if (ret < 0) {
            LOGE("avcodec_encode_video2 for jpeg file: %s failed:%s!", path, ErrText(ret, err, sizeof(err)));
            break;
        }
        pkt->stream_index = st->index;
        av_write_frame(oc, pkt);
        av_write_trailer(oc);
        ok = true;
    } while (false);
    av_packet_free(&pkt);
    avcodec_free_context(&cc);
    if (oc) {
        // The file handle is closed only if avio_open succeeded; the context is freed either way.
        if (ioOpen) avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
    av_frame_free(&frame);
    return ok;
}
