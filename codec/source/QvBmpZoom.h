// Picture scaling and pixel-format conversion over swscale, for one pair of source and
// destination formats and sizes.
#pragma once

#include <cstdint>
#include <vector>

struct SwsContext;
struct AVFrame;

class CQvBmpZoom {
public:
    CQvBmpZoom();
    virtual ~CQvBmpZoom();
    CQvBmpZoom(const CQvBmpZoom&) = delete;
    CQvBmpZoom& operator=(const CQvBmpZoom&) = delete;

    // Formats are FFmpeg pixel format numbers. High quality picks Lanczos (desktop text),
    // otherwise fast bilinear. A previous context is released first.
    bool Create(int srcWidth, int srcHeight, int srcFormat, int dstWidth, int dstHeight,
                int dstFormat, bool highQuality);
    void Destroy();
    // Both buffers are tightly packed (alignment 1) in the created formats; the sizes must
    // be the created ones.
    bool Zoom(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth,
              int dstHeight);
    // Scales a picture of the created source size and format, one packed plane whose rows are
    // srcStride bytes apart (a region inside a larger picture), into the given destination
    // planes of the created destination size (a rectangle inside a larger picture).
    bool ZoomStrided(const uint8_t* src, int srcStride, uint8_t* const dst[4], const int dstStride[4]);
    // Scales a frame of the created source size and format into a tightly packed buffer.
    bool ZoomFrame(const AVFrame* pAVFrameSrc, int dstWidth, int dstHeight, uint8_t* dst);
    // Scales a frame of the created source size and format into the given destination planes
    // of the created destination size (a rectangle inside a larger picture).
    bool ZoomFrameStrided(const AVFrame* src, uint8_t* const dst[4], const int dstStride[4]);
    bool IsCreated() const { return m_bCreated != 0; }

    // Writes a tightly packed YUV420P picture as a JPEG file.
    static bool SaveJpegFile(const char* path, const uint8_t* yuv420p, int width, int height);

private:
    bool FrameFits(const AVFrame* src) const;
    // Runs the conversion with the picture's last rows taken from a padded copy: swscale's
    // vector readers may read a few bytes past the end of a row, which past the last row of
    // a caller's buffer is past its end.
    bool ScaleWithPaddedTail(const uint8_t* const src[4], const int srcStride[4], uint8_t* const dst[4],
                             const int dstStride[4]);

    SwsContext* m_ptImgConvertCtx;
    std::vector<uint8_t> m_tail;
    AVFrame* m_ptAVFrameSrc;
    int m_nSrcFormat;
    AVFrame* m_ptAVFrameDes;
    int m_nDstFormat;
    uint8_t m_bCreated;
    int m_nSrcWidth;
    int m_nSrcHeight;
    int m_nDstWidth;
    int m_nDstHeight;
};
