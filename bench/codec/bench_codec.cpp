// Codec figures, each next to the ffmpeg command line doing the same work in the same run:
//  1. the scaler, BGR24 1920x1080 desktop picture to I420 at 1920x1080 and 1280x720 (Lanczos);
//  2. the x264 encoder at every quality level, at 1920x1080 and 1280x720, 4000 kbit/s, 25 fps;
//  3. the AAC encoder, one 1024-sample stereo frame at 44100 Hz, 56 kbit/s.
// ffmpeg's figure is its own -benchmark real time divided by the frames it processed, so it
// carries its start-up and input reading as well. Usage: bench_codec [x264 frames] [max quality]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "QvAudioFdkAac.h"
#include "QvBmpZoom.h"
#include "QvMediaParams.h"
#include "QvX264_Encoder.h"

namespace {

double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string g_dir;

std::string Path(const char* name) { return g_dir + "/" + name; }

void WriteFile(const std::string& path, const uint8_t* data, size_t n, bool append = false) {
    FILE* f = fopen(path.c_str(), append ? "ab" : "wb");
    if (!f) return;
    fwrite(data, 1, n, f);
    fclose(f);
}

// Runs ffmpeg with -benchmark; its real time in ms divided by frames, or -1.
double FfmpegPerFrame(const std::string& args, int frames) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel info -benchmark " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[512];
    double rtime = -1;
    while (fgets(line, sizeof(line), p)) {
        const char* r = strstr(line, "rtime=");
        if (r) rtime = atof(r + 6) * 1000.0;
    }
    pclose(p);
    return rtime < 0 ? -1 : rtime / frames;
}

// A desktop-like BGR24 picture: gradients, blocks and text-like lines, moving per frame.
void MakeBgr(std::vector<uint8_t>& img, int w, int h, int frame) {
    img.resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &img[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<uint8_t>((x + frame * 4) * 255 / (w + 400));
            p[1] = static_cast<uint8_t>(y * 255 / h);
            p[2] = static_cast<uint8_t>((((x + frame * 4) / 48 + y / 48) & 1) ? 210 : 35);
            if (y % 18 < 2 && (x + frame * 4) % 90 < 60) p[0] = p[1] = p[2] = 0;
        }
}

void BenchScaler() {
    printf("\n== Scaler: BGR24 1920x1080 -> I420 (Lanczos), ms per frame\n");
    const int sw = 1920, sh = 1080, frames = 60;
    std::vector<uint8_t> src;
    MakeBgr(src, sw, sh, 0);
    WriteFile(Path("src.bgr"), src.data(), src.size());
    const int sizes[2][2] = {{1920, 1080}, {1280, 720}};
    for (const auto& s : sizes) {
        CQvBmpZoom zoom;
        if (!zoom.Create(sw, sh, AV_PIX_FMT_BGR24, s[0], s[1], AV_PIX_FMT_YUV420P, true)) return;
        std::vector<uint8_t> dst(static_cast<size_t>(s[0]) * s[1] * 3 / 2);
        zoom.Zoom(src.data(), dst.data(), sw, sh, s[0], s[1]);  // warm-up
        const double t0 = NowMs();
        for (int i = 0; i < frames; ++i) zoom.Zoom(src.data(), dst.data(), sw, sh, s[0], s[1]);
        const double ours = (NowMs() - t0) / frames;
        const double ff = FfmpegPerFrame(
            "-f rawvideo -pix_fmt bgr24 -s 1920x1080 -stream_loop " + std::to_string(frames - 1) + " -i " +
                Path("src.bgr") + " -filter_threads 1 -sws_flags lanczos -s " + std::to_string(s[0]) + "x" +
                std::to_string(s[1]) + " -pix_fmt yuv420p -f null -",
            frames);
        printf("  to %4dx%-4d   CQvBmpZoom %7.2f   ffmpeg %7.2f\n", s[0], s[1], ours, ff);
    }
}

void BenchX264(int frames, int maxQuality) {
    printf("\n== x264: %d frames, 4000 kbit/s, 25 fps, one thread, ms per frame\n", frames);
    const int sizes[2][2] = {{1920, 1080}, {1280, 720}};
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        // I420 pictures of a moving desktop, made once through the scaler.
        CQvBmpZoom zoom;
        zoom.Create(w, h, AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUV420P, false);
        std::vector<std::vector<uint8_t>> pics(static_cast<size_t>(frames));
        std::vector<uint8_t> bgr;
        const std::string raw = Path("pics.yuv");
        unlink(raw.c_str());
        for (int i = 0; i < frames; ++i) {
            MakeBgr(bgr, w, h, i);
            pics[i].resize(static_cast<size_t>(w) * h * 3 / 2);
            zoom.Zoom(bgr.data(), pics[i].data(), w, h, w, h);
            WriteFile(raw, pics[i].data(), pics[i].size(), true);
        }
        printf("  %dx%d\n", w, h);
        for (int q = 0; q <= maxQuality; ++q) {
            ExternParams ext;
            QvMakeExternParams(&ext, q, false);
            CX264_Encoder enc;
            if (!enc.Open(w, h, 25, 4000, 5, &ext)) continue;
            std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
            std::vector<int> nals(CX264_Encoder::MAX_NAL_COUNT);
            size_t bytes = 0;
            const double t0 = NowMs();
            for (int i = 0; i < frames; ++i) {
                const int n = enc.Encode(pics[i].data(), out.data(), static_cast<int>(out.size()), nals.data());
                if (n > 0) bytes += static_cast<size_t>(n);
            }
            const double ours = (NowMs() - t0) / frames;
            enc.Close();
            const bool high = ext.nProfile == H264_PROFILE_HIGH;
            const int vbv = static_cast<int>(4000 * 0.95f);
            const std::string x264params =
                std::string("slice-max-size=900:keyint=125:min-keyint=4:scenecut=0:qpmin=15:qpmax=45:") +
                "ratetol=0.1:vbv-init=0.5:ipratio=1.0:weightp=0:rc-lookahead=0:sliced-threads=0:bframes=0:ref=" +
                (high ? "2:cabac=1:8x8dct=1" : "1");
            const double ff = FfmpegPerFrame(
                "-f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" + std::to_string(h) +
                    " -r 25 -i " + raw + " -c:v libx264 -threads 1 -preset " + ext.szPreset +
                    " -tune zerolatency -profile:v " + (high ? "high" : "baseline") + " -level 40 -b:v 4000k" +
                    " -maxrate " + std::to_string(vbv) + "k -bufsize " + std::to_string(vbv) + "k -x264-params " +
                    x264params + " -f null -",
                frames);
            printf("    quality %d %-10s CX264_Encoder %8.2f   ffmpeg %8.2f   (%.0f kbit/s)\n", q, ext.szPreset, ours, ff,
                   bytes * 8.0 / (frames / 25.0) / 1000.0);
        }
    }
}

void BenchAac() {
    printf("\n== AAC-LC 44100 Hz stereo 56 kbit/s, ms per 1024-sample frame\n");
    const int frames = 2000;
    std::vector<uint8_t> pcm(static_cast<size_t>(frames) * 4096);
    for (int i = 0; i < frames * 1024; ++i) {
        const auto v = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 1000 * i / 44100.0) +
                                            3000 * std::sin(2 * M_PI * 3100 * i / 44100.0));
        for (int c = 0; c < 2; ++c) {
            pcm[static_cast<size_t>(i) * 4 + c * 2] = static_cast<uint8_t>(v & 0xFF);
            pcm[static_cast<size_t>(i) * 4 + c * 2 + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
        }
    }
    WriteFile(Path("pcm.raw"), pcm.data(), pcm.size());
    CQvAudioFdkAac aac;
    if (!aac.Open()) return;
    std::vector<uint8_t> out(2048);
    int outLen = 0;
    const double t0 = NowMs();
    for (int i = 0; i < frames; ++i) aac.Encode(pcm.data() + static_cast<size_t>(i) * 4096, 4096, out.data(), 2048, &outLen);
    const double ours = (NowMs() - t0) / frames;
    aac.Close();
    // Debian's ffmpeg has no FDK encoder: its native AAC encoder at the same rate stands in.
    const double ff = FfmpegPerFrame("-f s16le -ar 44100 -ac 2 -i " + Path("pcm.raw") +
                                         " -c:a aac -b:a 56k -f adts -y /dev/null",
                                     frames);
    printf("  CQvAudioFdkAac (FDK) %7.3f   ffmpeg native aac %7.3f\n", ours, ff);
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? atoi(argv[1]) : 50;
    const int maxQuality = argc > 2 ? atoi(argv[2]) : QV_QUALITY_LEVELS - 1;
    char tmpl[] = "/tmp/bench-codec.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    BenchScaler();
    BenchX264(frames, maxQuality);
    BenchAac();
    const std::string rm = "rm -rf '" + g_dir + "'";
    if (system(rm.c_str()) != 0) return 1;
    return 0;
}
