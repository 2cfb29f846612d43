// Helpers of the codec tests: a temporary directory, running the real FFmpeg tools on
// files written there, synthetic pictures, an injected clock and NAL unit splitting.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "QvCommon.h"
#include "RunCommand.h"
#include "SimClock.h"

namespace codectest {

// A directory under /tmp that is removed with its files when the object goes.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qvcodec-test.XXXXXX";
        const char* d = mkdtemp(tmpl);
        m_path = d ? d : "/tmp";
    }
    ~TempDir() {
        const std::string cmd = "rm -rf '" + m_path + "'";
        if (m_path != "/tmp") (void)std::system(cmd.c_str());
    }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

using ::RunCommand;

inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const size_t n = fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return n == data.size();
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

// "key=value" lines of ffprobe's default writer without section wrappers.
inline std::string ProbeValue(const std::string& out, const std::string& key) {
    const std::string k = key + "=";
    size_t p = 0;
    while ((p = out.find(k, p)) != std::string::npos) {
        if (p == 0 || out[p - 1] == '\n') {
            const size_t e = out.find('\n', p);
            return out.substr(p + k.size(), e == std::string::npos ? std::string::npos : e - p - k.size());
        }
        p += k.size();
    }
    return std::string();
}

// A tightly packed I420 picture with moving gradients and seeded noise, so that the
// encoder has real work (and large pictures split into many slices).
inline void MakeI420(std::vector<uint8_t>& pic, int w, int h, int frame, int noise = 24,
                     uint32_t seed = 1) {
    pic.resize(static_cast<size_t>(w) * h * 3 / 2);
    uint32_t s = seed * 2654435761u + static_cast<uint32_t>(frame);
    uint8_t* y = pic.data();
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            s = s * 1664525u + 1013904223u;
            const int v = ((r + frame * 3) * 2 + c) % 200 + 16 + static_cast<int>((s >> 24) % (noise + 1));
            y[r * w + c] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
    uint8_t* u = y + w * h;
    uint8_t* v = u + (w / 2) * (h / 2);
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w / 2; ++c) {
            u[r * (w / 2) + c] = static_cast<uint8_t>(64 + (c + frame) % 128);
            v[r * (w / 2) + c] = static_cast<uint8_t>(192 - (r + frame) % 128);
        }
}

// One NAL unit of an Annex-B buffer: its type and its size with its start code.
struct Nal {
    int type;
    size_t offset;  // of the start code
    size_t size;    // start code included
};

inline std::vector<Nal> SplitNals(const uint8_t* d, size_t n) {
    std::vector<size_t> starts;  // offsets of the first zero of each start code
    std::vector<size_t> scLens;
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            const bool four = i > 0 && d[i - 1] == 0;
            starts.push_back(four ? i - 1 : i);
            scLens.push_back(four ? 4 : 3);
            i += 2;
        }
    }
    std::vector<Nal> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
        const size_t hdr = starts[k] + scLens[k];
        nals.push_back(Nal{hdr < n ? (d[hdr] & 0x1F) : -1, starts[k], end - starts[k]});
    }
    return nals;
}

inline bool HasNalType(const std::vector<Nal>& nals, int type) {
    for (const auto& n : nals)
        if (n.type == type) return true;
    return false;
}

// Peak signal-to-noise ratio of two 8-bit buffers of equal length.
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0) return 99.0;
    const double mse = se / static_cast<double>(n);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace codectest
