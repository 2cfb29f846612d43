// Shared pieces of the media connection tests: a receiver on free loopback ports and
// synthetic media.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LoopbackPorts.h"
#include "QvTerminal.h"
#include "TestReceiver.h"
#include "WaitFor.h"

// Starts a receiver on a base port whose +2 and +3 neighbours are free too.
inline std::unique_ptr<testrx::Receiver> StartReceiver(testrx::Config cfg, uint32_t seed) {
    std::mt19937 rng(seed ^ uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        cfg.basePort = uint16_t(20000 + rng() % 40000);
        auto rx = std::make_unique<testrx::Receiver>(cfg);
        if (rx->Start()) return rx;
    }
    return nullptr;
}

// Access units: a start code, an IDR or non-IDR slice header byte, then seeded bytes.
inline std::vector<std::vector<uint8_t>> MakeFrames(int n, uint32_t seed, size_t minLen, size_t maxLen) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < n; ++i) {
        size_t len = minLen + rng() % (maxLen - minLen + 1);
        std::vector<uint8_t> f(len);
        for (auto& b : f) b = uint8_t(rng());
        f[0] = 0;
        f[1] = 0;
        f[2] = 0;
        f[3] = 1;
        f[4] = (i % 30 == 0) ? 0x65 : 0x41;
        out.push_back(std::move(f));
    }
    return out;
}

// ADTS-looking audio frames (the transport does not look inside).
inline std::vector<std::vector<uint8_t>> MakeAudio(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < n; ++i) {
        std::vector<uint8_t> f(150 + rng() % 250);
        for (auto& b : f) b = uint8_t(rng());
        f[0] = 0xff;
        f[1] = 0xf1;
        out.push_back(std::move(f));
    }
    return out;
}

class RecordingOwner : public CQvTermCmdIFace {
public:
    void OnRecvVideo(int, uint8_t*, int, int64_t, QvVideoFrameInfo) override {}
    void OnRecvAudio(int, uint8_t*, int, int64_t, QvAudioFrameInfo) override {}
    int SetFrameSkip(int interval) override {
        lastSkip = interval;
        return acceptSkip;
    }
    void ForceKeyFrame() override { ++keyFrames; }
    std::atomic<int> keyFrames{0};
    std::atomic<int> lastSkip{-1};
    int acceptSkip = 1;
};

// One datagram as the receiver sends it: RTP (with the one-word FEC extension, all zero)
// around a net block of `data`.
inline std::vector<uint8_t> MakeDatagram(uint8_t pt, uint16_t seq, uint32_t magic, const uint8_t* data, uint32_t len,
                                         uint32_t nonce) {
    std::vector<uint8_t> d(20 + 16 + len);
    d[0] = 0x90;
    d[1] = pt;
    d[2] = uint8_t(seq >> 8);
    d[3] = uint8_t(seq);
    d[13] = 0x12;
    d[15] = 1;
    QvBuildNetBlock(d.data() + 20, magic, data, len, nonce);
    return d;
}

// The seven words of a receiver's report, with the loss it reports in percent.
inline std::vector<uint8_t> ReportWords(uint32_t loss) {
    std::vector<uint8_t> w(28, 0);
    w[0] = uint8_t(loss);
    return w;
}

inline std::vector<uint8_t> MakeRequestRecord(uint32_t counter, uint32_t type, uint16_t first, uint16_t last,
                                              uint32_t live = 1) {
    std::vector<uint8_t> r(20);
    QvNackRequest q{FEC_REQUEST_MAGIC, counter, type, live, first, last};
    QvNackRequest_Write(&q, r.data());
    return r;
}

// Sets the transport settings and pacing of a front and connects it to the receiver on
// loopback (groups of 22); the result of IFace_OnlineUser.
inline int GoOnline(CQvTerminal& term, testrx::Receiver& rx, int fecMethod, int fecRatio, int nack, uint32_t fps) {
    term.IFace_SetTransParams(fecMethod, fecRatio, 22, nack);
    term.SetVideoFrameRateForSmoother(fps);
    return term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", rx.Port(0));
}
