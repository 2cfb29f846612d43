// The AAC wrapper, judged by ffprobe/ffmpeg and by its own decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CodecTestUtil.h"
#include "LogCapture.h"
#include "QvAudioFdkAac.h"

using namespace codectest;

namespace {

// Interleaved stereo 16-bit PCM of a sine tone, `frames` sample frames from `start`.
std::vector<uint8_t> Tone(double hz, int start, int frames, double amp = 12000) {
    // Four bytes per sample frame, two channels of 16-bit samples, so 1024 frames make one
    // 4096-byte chunk.
    std::vector<uint8_t> pcm(static_cast<size_t>(frames) * 4);
    for (int i = 0; i < frames; ++i) {
        // The phase runs from start + i, so consecutive chunks continue one unbroken tone. An
        // amplitude of 12000 stays inside the int16 range.
        const auto s = static_cast<int16_t>(amp * std::sin(2 * M_PI * hz * (start + i) / 44100.0));
        for (int c = 0; c < 2; ++c) {
            // Little-endian, low byte first. The same sample goes to both channels.
            pcm[i * 4 + c * 2] = static_cast<uint8_t>(s & 0xFF);
            pcm[i * 4 + c * 2 + 1] = static_cast<uint8_t>((s >> 8) & 0xFF);
        }
    }
    return pcm;
}

// Strength of one frequency in the left channel (Goertzel), relative to the signal power.
double ToneShare(const std::vector<int16_t>& left, double hz) {
    // Goertzel coefficient k = 2cos(2π·hz/44100) for the one frequency probed.
    const double k = 2 * std::cos(2 * M_PI * hz / 44100.0);
    double s1 = 0, s2 = 0, power = 0;
    for (int16_t x : left) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
        power += static_cast<double>(x) * x;
    }
    // Squared magnitude of the probed frequency after all samples have run through the recurrence.
    const double mag = s1 * s1 + s2 * s2 - k * s1 * s2;
    // For a pure sine of amplitude A over N samples, mag ≈ (A·N/2)² and power ≈ A²·N/2, so the
    // ratio is about 1. Silence or an empty input gives 0 instead of a division by zero.
    return power > 0 ? mag / (power * left.size() / 2.0) : 0;
}

std::vector<int16_t> LeftChannel(const std::vector<uint8_t>& pcm, size_t skipFrames) {
    std::vector<int16_t> left;
    // Skips skipFrames whole frames and stops once fewer than four bytes remain. The left sample
    // is the first two bytes of each frame.
    for (size_t i = skipFrames * 4; i + 3 < pcm.size(); i += 4)
        left.push_back(static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8)));
    return left;
}

// offset points past the two-byte length prefix, at the record's payload. len is the payload size.
struct Record {
    size_t offset;
    int len;
};

// Encode's output is a run of records, each a little-endian two-byte length followed by that many
// bytes. Lengths 300 and 310 give outLen 614, with offsets 2 and 304.
std::vector<Record> Records(const std::vector<uint8_t>& out, int outLen) {
    std::vector<Record> r;
    int pos = 0;
    while (pos + 2 <= outLen) {
        const int l = out[pos] | (out[pos + 1] << 8);
        r.push_back(Record{static_cast<size_t>(pos + 2), l});
        pos += 2 + l;
    }
    // The records must tile outLen exactly. A length reaching past the end leaves pos beyond
    // outLen and fails here.
    EXPECT_EQ(pos, outLen);
    return r;
}

}  // namespace

TEST(AudioFdkAac, RecordsAndRefusals) {
    LogCapture log;
    CQvAudioFdkAac aac;
    ASSERT_EQ(aac.Open(), 1);
    // 4096 bytes is 1024 stereo 16-bit frames.
    EXPECT_EQ(aac.FrameBytes(), 4096u);
    std::vector<uint8_t> out(8192, 0);
    int outLen = -1;

    const auto pcm = Tone(1000, 0, 2048);  // 8192 bytes
    // A 4095-byte input is refused with 0, and outLen keeps its -1.
    EXPECT_EQ(aac.Encode(pcm.data(), 4095, out.data(), 8192, &outLen), 0);
    EXPECT_EQ(outLen, -1);
    EXPECT_TRUE(log.Contains("aacEncEncode sample size:4095 not support!"));
    // Zero bytes also return 0, but outLen is written as 0.
    EXPECT_EQ(aac.Encode(pcm.data(), 0, out.data(), 8192, &outLen), 0);
    EXPECT_EQ(outLen, 0);

    // Prime the encoder past its start-up delay, then one chunk gives one record, two give two.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(aac.Encode(pcm.data(), 4096, out.data(), 8192, &outLen), 1);
    // The return value counts the records written.
    ASSERT_EQ(aac.Encode(pcm.data(), 4096, out.data(), 8192, &outLen), 1);
    ASSERT_EQ(Records(out, outLen).size(), 1u);
    ASSERT_EQ(aac.Encode(pcm.data(), 8192, out.data(), 8192, &outLen), 2);
    const auto recs = Records(out, outLen);
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& r : recs) {
        // An ADTS header takes at least 7 bytes.
        ASSERT_GE(r.len, 7);
        const uint8_t* f = out.data() + r.offset;
        // The 12-bit syncword 0xFFF.
        EXPECT_EQ(f[0], 0xFF);
        EXPECT_EQ(f[1] & 0xF0, 0xF0);
        EXPECT_EQ((f[2] >> 6) & 3, 1);     // profile: AAC LC (object type 2 - 1)
        EXPECT_EQ((f[2] >> 2) & 0xF, 4);   // 44100 Hz
        int ch = 0, rate = 0, bits = 0;
        // The parser also reports 16 bits per sample.
        EXPECT_EQ(CQvAudioFdkAac::ParseAdtsHeader(f, r.len, &ch, &rate, &bits), 1);
        EXPECT_EQ(ch, 2);
        EXPECT_EQ(rate, 44100);
        EXPECT_EQ(bits, 16);
        EXPECT_EQ(((f[3] & 3) << 11) | (f[4] << 3) | (f[5] >> 5), r.len);  // ADTS frame length
    }

    // An output area too small for the records is refused and not written past.
    std::vector<uint8_t> small(64, 0xAB);
    // Reset to -1 so that a refusal which leaves it untouched shows.
    outLen = -1;
    // 32 bytes is too little for the record. Bytes 32 to 63 still holding 0xAB show nothing was
    // written past the stated capacity.
    EXPECT_EQ(aac.Encode(pcm.data(), 4096, small.data(), 32, &outLen), 0);
    EXPECT_EQ(outLen, -1);
    for (size_t i = 32; i < small.size(); ++i) EXPECT_EQ(small[i], 0xAB);

    // The AudioSpecificConfig: refused below 64 bytes, LC 44100 stereo = 12 10.
    uint8_t asc[64];
    EXPECT_EQ(aac.GetAudioSpecificConfig(asc, 63), 0);
    EXPECT_TRUE(log.Contains("GetAudioSpecificConfig failed, bufsize:63 is invalid!"));
    ASSERT_EQ(aac.GetAudioSpecificConfig(asc, 64), 2);
    // 0x12 0x10 is 00010 0100 0010 000: object type 2 (LC), rate index 4 (44100 Hz), channel
    // configuration 2.
    EXPECT_EQ(asc[0], 0x12);
    EXPECT_EQ(asc[1], 0x10);
    aac.Close();
    // After Close, both the config and Encode are refused until the next Open.
    EXPECT_EQ(aac.GetAudioSpecificConfig(asc, 64), 0);
    EXPECT_TRUE(log.Contains("AAC enc is not invalid when call GetAudioSpecificConfig!"));
    EXPECT_EQ(aac.Encode(pcm.data(), 4096, out.data(), 8192, &outLen), 0);
    // Open again after a close.
    ASSERT_EQ(aac.Open(), 1);
    EXPECT_EQ(aac.Encode(pcm.data(), 4096, out.data(), 8192, &outLen), 1);
}

TEST(AudioFdkAac, ParseAdtsHeaderCases) {
    LogCapture log;
    // ok, ch and rate are the expected return and outputs. msg is the log line expected, or null.
    struct Case {
        std::vector<uint8_t> hdr;
        int ok, ch, rate;
        const char* msg;
    } cases[] = {
        {{0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC, 0x00}, 1, 2, 44100, nullptr},
        {{0xFF, 0xF1, 0x4C, 0x40, 0x2E, 0x7F, 0xFC, 0x00}, 1, 1, 48000, nullptr},
        {{0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, 0, -1, -1, "Invalid audio adts packet found, len:7!"},
        {{0xFE, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC, 0x00}, 0, -1, -1, "Invalid audio adts packet found!"},
        {{0xFF, 0xF1, 0x74, 0x80, 0x2E, 0x7F, 0xFC, 0x00}, 0, 2, 0, "Unsupport audio sample rate with index:13!"},
        {{0xFF, 0xF1, 0x50, 0xC0, 0x2E, 0x7F, 0xFC, 0x00}, 0, 0, 44100, "Unsupport audio channel num:3!"},
    };
    // Byte 2 holds the rate index in bits 5..2: 0x50 gives 4 (44100 Hz), 0x4C gives 3 (48000 Hz),
    // 0x74 gives 13 (refused). The channel count is bit 0 of byte 2 and the top two bits of byte
    // 3: 0x80 gives 2, 0x40 gives 1, 0xC0 gives 3 (refused).
    for (const auto& c : cases) {
        // Outputs start at -1, so the cases show which are written before a refusal. A header
        // refusal writes none, a rate refusal writes ch and rate 0, and a channel refusal writes
        // rate and ch 0.
        int ch = -1, rate = -1, bits = -1;
        EXPECT_EQ(CQvAudioFdkAac::ParseAdtsHeader(c.hdr.data(), static_cast<int>(c.hdr.size()), &ch, &rate, &bits),
                  c.ok);
        EXPECT_EQ(ch, c.ch);
        EXPECT_EQ(rate, c.rate);
        if (c.msg) {
            EXPECT_TRUE(log.Contains(c.msg)) << c.msg;
        }
    }
}

// A 1 kHz tone encodes to ADTS that ffprobe reads as AAC LC 44100 Hz stereo at 56 kbit/s
// and that ffmpeg and the wrapper's own decoder both turn back into a 1 kHz tone.
TEST(AudioFdkAac, ToneRoundTripJudgedByFfmpeg) {
    CQvAudioFdkAac enc;
    ASSERT_EQ(enc.Open(), 1);
    // 216 × 1024 frames / 44100 Hz ≈ 5.0 s.
    const int chunks = 216;  // about 5 s
    std::vector<uint8_t> adts;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> out(2048);
    for (int i = 0; i < chunks; ++i) {
        // Starting at i·1024 keeps the phase continuous from chunk to chunk.
        const auto pcm = Tone(1000, i * 1024, 1024);
        int outLen = 0;
        ASSERT_EQ(enc.Encode(pcm.data(), 4096, out.data(), static_cast<int>(out.size()), &outLen), 1);
        for (const auto& r : Records(out, outLen)) {
            // A zero-length record carries no frame and is left out, so frames holds only real
            // ADTS frames.
            if (r.len == 0) continue;
            frames.emplace_back(out.begin() + r.offset, out.begin() + r.offset + r.len);
            adts.insert(adts.end(), out.begin() + r.offset, out.begin() + r.offset + r.len);
        }
    }
    // Fewer than 216 frames may come out because of the encoder's start-up delay.
    ASSERT_GT(frames.size(), 200u);

    TempDir dir;
    const std::string file = dir.File("tone.aac");
    ASSERT_TRUE(WriteFile(file, adts));
    const std::string probe = RunCommand(
        "ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels,bit_rate "
        "-of default=nw=1 '" + file + "'");
    EXPECT_EQ(ProbeValue(probe, "codec_name"), "aac") << probe;
    EXPECT_EQ(ProbeValue(probe, "profile"), "LC");
    EXPECT_EQ(ProbeValue(probe, "sample_rate"), "44100");
    EXPECT_EQ(ProbeValue(probe, "channels"), "2");
    EXPECT_NEAR(std::atof(ProbeValue(probe, "bit_rate").c_str()), 56000.0, 3000.0) << probe;
    // 56 kbit/s: the frames' bytes over their play time.
    const double seconds = frames.size() * 1024 / 44100.0;
    const double kbps = adts.size() * 8 / seconds / 1000.0;
    EXPECT_NEAR(kbps, 56.0, 4.0);

    int status = -1;
    RunCommand("ffmpeg -nostdin -v error -i '" + file + "' -f s16le -ac 2 -ar 44100 '" + dir.File("tone.raw") + "'",
               &status);
    ASSERT_EQ(status, 0);
    const auto raw = ReadFile(dir.File("tone.raw"));
    ASSERT_GT(raw.size(), 44100u * 4);
    // Skipping the first 4096 frames keeps the decoder's start-up out of the measurement.
    const auto left = LeftChannel(raw, 4096);
    EXPECT_GT(ToneShare(left, 1000), 0.9);
    // Little energy at 1500 Hz shows the decoded signal is a clean 1 kHz tone rather than
    // broadband noise.
    EXPECT_LT(ToneShare(left, 1500), 0.01);

    // The wrapper's own decoder agrees, through the callback and into a caller's buffer.
    CQvAudioFdkAac dec;
    ASSERT_EQ(dec.Open(), 1);
    struct Sink {
        std::vector<uint8_t> pcm;
        int calls = 0;
        int stream = -1;
    } sink;
    // A lambda with no captures converts to a plain function pointer. owner carries the Sink
    // through.
    auto cb = [](void* owner, int stream, const uint8_t* pcm, int len) {
        auto* s = static_cast<Sink*>(owner);
        s->pcm.insert(s->pcm.end(), pcm, pcm + len);
        ++s->calls;
        s->stream = stream;
    };
    // Every frame but the last goes through Decode. The last is kept for DecodeTo.
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        ASSERT_TRUE(dec.Decode(cb, &sink, frames[i].data(), static_cast<int>(frames[i].size()), 3));
    EXPECT_EQ(sink.calls, static_cast<int>(frames.size() - 1));
    EXPECT_EQ(sink.stream, 3);
    // Each callback delivers whole 4096-byte frames of 1024 stereo samples.
    EXPECT_EQ(sink.pcm.size() % 4096, 0u);
    EXPECT_GT(ToneShare(LeftChannel(sink.pcm, 4096), 1000), 0.9);

    std::vector<uint8_t> pcm(4096);
    int len = -1;
    // A capacity one byte short of a decoded frame is refused. 4096 bytes is accepted, and len
    // reports all of them.
    EXPECT_EQ(dec.DecodeTo(frames.back().data(), static_cast<int>(frames.back().size()), pcm.data(), 4095, &len), 0);
    EXPECT_EQ(dec.DecodeTo(frames.back().data(), static_cast<int>(frames.back().size()), pcm.data(), 4096, &len), 1);
    EXPECT_EQ(len, 4096);
    // Garbage is a decode error: no callback.
    const std::vector<uint8_t> junk(100, 0x55);
    const int before = sink.calls;
    // False from Decode marks the failure, and the unchanged call count shows the callback never
    // ran.
    EXPECT_FALSE(dec.Decode(cb, &sink, junk.data(), static_cast<int>(junk.size()), 3));
    EXPECT_EQ(sink.calls, before);
    enc.Close();
    dec.Close();
}
