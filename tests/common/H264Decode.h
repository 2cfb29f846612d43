// Decodes H.264 access units with libavcodec, as an independent judge of what was sent.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

// Planes are stored without row padding, and chroma is half width and half height, so U and V
// halve both coordinates: U(5, 3) reads u[1 * (width / 2) + 2].
struct DecodedPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;  // tightly packed planes (4:2:0)
    int Y(int x, int yy) const { return y[static_cast<size_t>(yy) * width + x]; }
    int U(int x, int yy) const { return u[static_cast<size_t>(yy / 2) * (width / 2) + x / 2]; }
    int V(int x, int yy) const { return v[static_cast<size_t>(yy / 2) * (width / 2) + x / 2]; }
};

// Each element is one whole access unit in Annex-B form.
inline std::vector<DecodedPicture> DecodeH264(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<DecodedPicture> out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // A decoder that cannot be found or opened gives an empty result rather than an error.
    if (!ctx || avcodec_open2(ctx, codec, nullptr) != 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    // Copies w bytes from each of h rows, dropping the linesize padding libavcodec may add.
    auto plane = [](const AVFrame* fr, int i, int w, int h) {
        std::vector<uint8_t> p(static_cast<size_t>(w) * h);
        for (int r = 0; r < h; ++r) memcpy(&p[static_cast<size_t>(r) * w], fr->data[i] + r * fr->linesize[i], w);
        return p;
    };
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, f) == 0) {
            // Frames in other pixel formats are skipped, so fewer pictures than units may come
            // back.
            if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) continue;
            DecodedPicture d;
            d.width = f->width;
            d.height = f->height;
            d.y = plane(f, 0, f->width, f->height);
            d.u = plane(f, 1, f->width / 2, f->height / 2);
            d.v = plane(f, 2, f->width / 2, f->height / 2);
            out.push_back(std::move(d));
        }
    };
    for (const auto& au : units) {
        // Empty units, and units whose packet cannot be allocated, are skipped silently.
        if (au.empty() || av_new_packet(pkt, static_cast<int>(au.size())) != 0) continue;
        memcpy(pkt->data, au.data(), au.size());
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        drain();
    }
    // A null packet starts draining, so pictures the decoder still holds for reordering come out
    // too.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}
