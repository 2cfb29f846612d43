// Resampling and the byte ring, without a sound server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "AudioCaptureFormat.h"
#include "ConversionStreamFFmpeg.h"
#include "CoreAudioCapture.h"
#include "LogCapture.h"
#include "QueueBuffer.h"
#include "WSAPICaptureRender.h"

#include <pulse/sample.h>

namespace {

std::vector<int16_t> Tone(int frames, int channels, int rate, double hz, int startFrame = 0) {
    std::vector<int16_t> s((size_t)frames * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[(size_t)i * channels + c] = (int16_t)(8000 * std::sin(2 * M_PI * hz * (i + startFrame) / rate));
    return s;
}

}  // namespace

TEST(ConversionStreamFFmpeg, ConvertsOneBlockAndRefusesAnOutputThatFillsTheRoom) {
    LogCapture log;
    CConversionStreamFFmpeg conv;
    ASSERT_TRUE(conv.OpenStream(2, 48000, 2, 44100));
    std::vector<uint8_t> out(4096);

    // 10 ms at 48 kHz: about 441 frames come out (less the resampler's delay).
    auto in = Tone(480, 2, 48000, 1000);
    unsigned int n = 4096;
    ASSERT_TRUE(conv.ReSample(1920, reinterpret_cast<uint8_t*>(in.data()), out.data(), n));
    EXPECT_GT(n, 1500u);
    EXPECT_LE(n, 1768u);
    EXPECT_EQ(n % 4, 0u);

    // Output bound of exactly the room (1024 frames at the same rate) is refused and the
    // count is left alone.
    CConversionStreamFFmpeg same;
    ASSERT_TRUE(same.OpenStream(2, 44100, 2, 44100));
    auto big = Tone(1024, 2, 44100, 1000);
    n = 4096;
    EXPECT_FALSE(same.ReSample(4096, reinterpret_cast<uint8_t*>(big.data()), out.data(), n));
    EXPECT_EQ(n, 4096u);
    EXPECT_TRUE(WaitForLog(log, "Audio ReSample failed, Out buff size:4096 is not enough:4096!!"));
}

TEST(ConversionStreamFFmpeg, StateAndArgumentEdges) {
    LogCapture log;
    CConversionStreamFFmpeg conv;
    std::vector<uint8_t> out(4096);
    int16_t pcm[64] = {};
    unsigned int n = 4096;
    // Closed: false without a message.
    EXPECT_FALSE(conv.ReSample(sizeof(pcm), reinterpret_cast<uint8_t*>(pcm), out.data(), n));
    EXPECT_EQ(n, 4096u);
    EXPECT_EQ(conv.MaxInputFrames(4096), 0);

    ASSERT_TRUE(conv.OpenStream(2, 48000, 2, 44100));
    // Re-opening an open converter logs and works.
    EXPECT_TRUE(conv.OpenStream(6, 48000, 2, 44100));
    EXPECT_TRUE(WaitForLog(log, "OpenStream failed, please close module first! m_bInit:1"));
    // Six channels down to two.
    auto six = Tone(480, 6, 48000, 1000);
    n = 4096;
    EXPECT_TRUE(conv.ReSample((int)(six.size() * 2), reinterpret_cast<uint8_t*>(six.data()), out.data(), n));
    EXPECT_GT(n, 0u);

    // Invalid parameters fail the initialisation.
    EXPECT_FALSE(conv.OpenStream(0, 48000, 2, 44100));
    EXPECT_TRUE(WaitForLog(log, "OpenStream failed, swr_init failed!!"));
    n = 4096;
    EXPECT_FALSE(conv.ReSample(sizeof(pcm), reinterpret_cast<uint8_t*>(pcm), out.data(), n));

    // A byte count that is not whole frames is cut down to whole frames.
    ASSERT_TRUE(conv.OpenStream(2, 44100, 2, 44100));
    auto t = Tone(400, 2, 44100, 1000);
    unsigned int whole = 4096, ragged = 4096;
    CConversionStreamFFmpeg conv2;
    ASSERT_TRUE(conv2.OpenStream(2, 44100, 2, 44100));
    ASSERT_TRUE(conv.ReSample(1600, reinterpret_cast<uint8_t*>(t.data()), out.data(), whole));
    ASSERT_TRUE(conv2.ReSample(1603, reinterpret_cast<uint8_t*>(t.data()), out.data(), ragged));
    EXPECT_EQ(whole, ragged);
    // A null block is refused.
    n = 4096;
    EXPECT_FALSE(conv.ReSample(16, nullptr, out.data(), n));
}

TEST(ConversionStreamFFmpeg, OpenTestFollowsOpenAndClose) {
    CConversionStreamFFmpeg conv;
    EXPECT_FALSE(conv.IsOpened());
    struct Step {
        const char* what;
        int inChannels, inRate;  // 0 channels: Close instead of an open
        bool open;
    } steps[] = {
        {"open", 2, 48000, true},
        {"re-open", 6, 44100, true},
        {"failed open", 0, 48000, false},
        {"open after a failure", 2, 44100, true},
        {"close", 0, 0, false},
        {"open after close", 1, 8000, true},
    };
    for (const Step& s : steps) {
        if (s.inRate == 0)
            conv.Close();
        else
            conv.OpenStream(s.inChannels, s.inRate, 2, 44100);
        EXPECT_EQ(conv.IsOpened(), s.open) << s.what;
    }
}

// A long packet is converted in pieces whose output each stays below the room, and
// together they carry the whole packet.
TEST(ConversionStreamFFmpeg, LongPacketConvertsInPieces) {
    CConversionStreamFFmpeg conv;
    ASSERT_TRUE(conv.OpenStream(2, 48000, 2, 44100));
    const int frames = 4800;  // 100 ms, far more than one 4096-byte output
    auto in = Tone(frames, 2, 48000, 1000);
    std::vector<uint8_t> out(4096);
    size_t done = 0, produced = 0;
    int pieces = 0;
    while (done < (size_t)frames) {
        int piece = conv.MaxInputFrames(4096);
        ASSERT_GT(piece, 0);
        if ((size_t)piece > frames - done) piece = (int)(frames - done);
        unsigned int n = 4096;
        ASSERT_TRUE(conv.ReSample(piece * 4, reinterpret_cast<uint8_t*>(in.data() + done * 2), out.data(), n));
        EXPECT_LT(n, 4096u);
        produced += n / 4;
        done += (size_t)piece;
        ++pieces;
    }
    EXPECT_GE(pieces, 5);
    EXPECT_NEAR((double)produced, 4410.0, 64.0);  // less the resampler's delay
}

TEST(QueueBuffer, WrapsReadsOldestFirstAndKeepsTheNewestOnOverflow) {
    CQueueBuffer ring(20000);
    EXPECT_EQ(ring.StoredBytes(), 0u);
    EXPECT_EQ(ring.FreeBytes(), 20000u);
    std::vector<uint8_t> src(30000);
    for (size_t i = 0; i < src.size(); ++i) src[i] = (uint8_t)(i * 7 + i / 251);
    std::vector<uint8_t> dst(20000);
    EXPECT_EQ(ring.Read(100, dst.data()), 0u);

    // Packets of 1764 bytes, more than the ring holds, without a read.
    size_t written = 0;
    while (written + 1764 <= src.size()) {
        ring.Write(1764, src.data() + written);
        written += 1764;
    }
    EXPECT_EQ(ring.StoredBytes(), 20000u);
    EXPECT_EQ(ring.FreeBytes(), 0u);
    ASSERT_EQ(ring.Read(20000, dst.data()), 20000u);
    EXPECT_EQ(0, memcmp(dst.data(), src.data() + written - 20000, 20000));
    EXPECT_EQ(ring.StoredBytes(), 0u);

    // Chunks of 4096 in and out across the wrap point: the stream comes out unchanged.
    auto streamByte = [](size_t k) { return (uint8_t)(k * 13 + k / 509); };
    std::vector<uint8_t> piece(3000);
    size_t in = 0, out = 0;
    for (int round = 0; round < 40; ++round) {
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = streamByte(in + i);
        ring.Write(3000, piece.data());
        in += 3000;
        while (ring.StoredBytes() >= 4096) {
            ASSERT_EQ(ring.Read(4096, dst.data()), 4096u);
            for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(dst[i], streamByte(out + i)) << out + i;
            out += 4096;
        }
    }
    EXPECT_EQ(ring.StoredBytes(), in - out);
    // A write larger than the ring keeps its newest bytes.
    CQueueBuffer small(16);
    small.Write(20, src.data());
    ASSERT_EQ(small.Read(16, dst.data()), 16u);
    EXPECT_EQ(0, memcmp(dst.data(), src.data() + 4, 16));
}

TEST(WSAPICaptureRender, AdjustFormatTo16Bits) {
    LogCapture log;
    struct Case {
        int format;
        uint32_t rate, channels;
        int result;
    } cases[] = {
        {PA_SAMPLE_FLOAT32LE, 48000, 2, 1}, {PA_SAMPLE_S16LE, 44100, 2, 1}, {PA_SAMPLE_S32LE, 96000, 6, 1},
        {PA_SAMPLE_INVALID, 48000, 2, 0},   {PA_SAMPLE_FLOAT32LE, 0, 2, 0}, {PA_SAMPLE_S16LE, 44100, 0, 0},
    };
    for (const auto& c : cases) {
        QvPulseSampleSpec s;
        s.format = c.format;
        s.rate = c.rate;
        s.channels = c.channels;
        EXPECT_EQ(CWSAPICaptureRender::AdjustFormatTo16Bits(&s), c.result) << c.format;
        if (c.result) {
            EXPECT_EQ(s.format, PA_SAMPLE_S16NE);
            EXPECT_EQ(s.rate, c.rate);
            EXPECT_EQ(s.channels, c.channels);
        }
    }
    EXPECT_TRUE(WaitForLog(log, "AdjustFormatTo16Bits failed! unsupport format:-1"));
}

TEST(CoreAudioCapture, CreateChecksFormatAndState) {
    LogCapture log;
    struct Case {
        AudioCaptureFormat f;
        int result;
    } cases[] = {
        {{44100, 8, 2, 4096}, 0}, {{44100, 16, 1, 4096}, 0}, {{44100, 16, 2, 4096}, 1},
        {{8000, 16, 2, 0}, 1},    {{96000, 16, 2, 50000}, 1},
    };
    for (const auto& c : cases) {
        CCoreAudioCapture cap;
        EXPECT_EQ(cap.Create(c.f, nullptr, nullptr), c.result);
        EXPECT_EQ(cap.IsClosed(), c.result == 0);
    }
    EXPECT_TRUE(WaitForLog(log, "CCoreAudioCapture create failed, bit per sample:8 channels:2 not support now!"));
    EXPECT_TRUE(WaitForLog(log, "CCoreAudioCapture create failed, bit per sample:16 channels:1 not support now!"));

    CCoreAudioCapture cap;
    AudioCaptureFormat f{44100, 16, 2, 4096};
    ASSERT_EQ(cap.Create(f, nullptr, nullptr), 1);
    EXPECT_EQ(cap.Create(f, nullptr, nullptr), 0);
    EXPECT_TRUE(WaitForLog(log, "CCoreAudioCapture create failed, close first!"));
    // Stop before start is refused; close of a created capture works, and twice is harmless.
    cap.StopAudio();
    EXPECT_TRUE(WaitForLog(log, "CCoreAudioCapture StopAudio failed, m_bClosed:0  m_bStarted:0!"));
    cap.Close();
    cap.Close();
    EXPECT_TRUE(cap.IsClosed());
    cap.StartAudio();
    EXPECT_TRUE(WaitForLog(log, "CCoreAudioCapture StartAudio failed, m_bClosed:1  m_bStarted:0!"));
}
