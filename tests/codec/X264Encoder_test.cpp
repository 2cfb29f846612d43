// The x264 wrapper, judged by ffprobe/ffmpeg and by the NAL units it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "CodecTestUtil.h"
#include "LogCapture.h"
#include "QvH264_Codec_Common.h"
#include "QvMediaParams.h"
#include "QvX264_Encoder.h"

using namespace codectest;

namespace {

struct EncodedStream {
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> All() const {
        std::vector<uint8_t> all;
        for (const auto& u : units) all.insert(all.end(), u.begin(), u.end());
        return all;
    }
};

// Encodes `frames` pictures, advancing the injected clock by stepMs before each.
EncodedStream EncodeFrames(CX264_Encoder& enc, int w, int h, int frames, SimClock* clock,
                           uint32_t stepMs, int noise = 24) {
    EncodedStream s;
    std::vector<uint8_t> pic;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
    std::vector<int> nalSizes(CX264_Encoder::MAX_NAL_COUNT);
    for (int i = 0; i < frames; ++i) {
        if (clock && i > 0) clock->Advance(stepMs);
        MakeI420(pic, w, h, i, noise);
        const int n = enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), nalSizes.data());
        EXPECT_GT(n, 0) << "frame " << i;
        if (n <= 0) break;
        // The size table adds up to the access unit.
        int sum = 0;
        for (int k = 0; k < CX264_Encoder::MAX_NAL_COUNT; ++k) sum += nalSizes[k];
        EXPECT_EQ(sum, n);
        s.units.emplace_back(out.begin(), out.begin() + n);
    }
    return s;
}

// The value of a syntax element as ffmpeg's trace_headers filter prints it ("name  bits = value").
std::string TraceValue(const std::string& trace, const std::string& name) {
    const size_t p = trace.find(" " + name + " ");
    if (p == std::string::npos) return std::string();
    const size_t eq = trace.find(" = ", p);
    const size_t e = trace.find('\n', eq);
    return trace.substr(eq + 3, e == std::string::npos ? std::string::npos : e - eq - 3);
}

bool IsIdr(const std::vector<uint8_t>& au) { return HasNalType(SplitNals(au.data(), au.size()), 5); }

}  // namespace

struct ProfileCase {
    int quality;
    const char* profile;  // as ffprobe names it
    const char* cabac;    // entropy_coding_mode_flag
    const char* refs;     // max_num_ref_frames
};

class X264ProfileTest : public ::testing::TestWithParam<ProfileCase> {};

// The quality level decides the profile; ffprobe reads the profile and level 4.0, every
// slice stays within 900 bytes, and ffmpeg decodes the stream without an error.
TEST_P(X264ProfileTest, ProfileLevelSlicesAndDecodable) {
    const ProfileCase c = GetParam();
    const int w = 1280, h = 720;
    SimClock clock;
    CX264_Encoder enc(&clock);
    ExternParams ext;
    QvMakeExternParams(&ext, c.quality, false);
    ASSERT_TRUE(enc.Open(w, h, 25, 4000, 5, &ext));
    EncodedStream s = EncodeFrames(enc, w, h, 12, &clock, 40, 60);
    ASSERT_EQ(s.units.size(), 12u);

    // First picture: SPS, PPS, then IDR slices.
    auto first = SplitNals(s.units[0].data(), s.units[0].size());
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0].type, 7);
    EXPECT_EQ(first[1].type, 8);
    EXPECT_TRUE(HasNalType(first, 5));
    int width = 0, height = 0;
    EXPECT_EQ(FindSpsResolution(s.units[0].data(), static_cast<int>(s.units[0].size()), &width, &height), 1);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);

    size_t slices = 0;
    for (const auto& au : s.units)
        for (const auto& n : SplitNals(au.data(), au.size()))
            if (n.type == 1 || n.type == 5) {
                ++slices;
                EXPECT_LE(n.size, 900u);
            }
    EXPECT_GT(slices, s.units.size());  // the big noisy picture needs several slices

    TempDir dir;
    const std::string file = dir.File("out.h264");
    ASSERT_TRUE(WriteFile(file, s.All()));
    const std::string probe = RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                  "stream=profile,level,width,height -of default=nw=1 '" + file + "'");
    EXPECT_EQ(ProbeValue(probe, "profile"), c.profile) << probe;
    EXPECT_EQ(ProbeValue(probe, "level"), "40") << probe;
    EXPECT_EQ(ProbeValue(probe, "width"), "1280");
    EXPECT_EQ(ProbeValue(probe, "height"), "720");
    int status = -1;
    const std::string err = RunCommand("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    // The header fields as ffmpeg's own parser reads them: level 4.0, CABAC and the 8x8
    // transform with two references for high, CAVLC with one reference for baseline.
    const std::string trace = RunCommand("ffmpeg -nostdin -hide_banner -i '" + file +
                                         "' -c copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1");
    EXPECT_EQ(TraceValue(trace, "level_idc"), "40");
    EXPECT_EQ(TraceValue(trace, "entropy_coding_mode_flag"), c.cabac);
    EXPECT_EQ(TraceValue(trace, "max_num_ref_frames"), c.refs);
    if (std::string(c.cabac) == "1") {
        EXPECT_EQ(TraceValue(trace, "transform_8x8_mode_flag"), "1");
    }
}

INSTANTIATE_TEST_SUITE_P(QualityLevels, X264ProfileTest,
                         ::testing::Values(ProfileCase{0, "Constrained Baseline", "0", "1"},
                                           ProfileCase{4, "Constrained Baseline", "0", "1"},
                                           ProfileCase{5, "High", "1", "2"}, ProfileCase{7, "High", "1", "2"}),
                         [](const ::testing::TestParamInfo<ProfileCase>& i) {
                             return "Quality" + std::to_string(i.param.quality);
                         });

// A key-frame request gives an IDR at the very next picture and only there.
TEST(X264Encoder, IdrRequestHonouredOnNextPicture) {
    SimClock clock;  // constant: the wall-clock timer fires only at the first picture
    CX264_Encoder enc(&clock);
    ExternParams ext;
    QvMakeExternParams(&ext, 0, false);
    ASSERT_TRUE(enc.Open(320, 240, 25, 800, 5, &ext));
    EncodedStream a = EncodeFrames(enc, 320, 240, 4, &clock, 0);
    ASSERT_EQ(a.units.size(), 4u);
    EXPECT_TRUE(IsIdr(a.units[0]));
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(IsIdr(a.units[i])) << i;

    enc.RequestIdr();
    EncodedStream b = EncodeFrames(enc, 320, 240, 3, &clock, 0);
    ASSERT_EQ(b.units.size(), 3u);
    EXPECT_TRUE(IsIdr(b.units[0]));
    // SPS and PPS come again in front of the requested IDR.
    auto nals = SplitNals(b.units[0].data(), b.units[0].size());
    EXPECT_EQ(nals[0].type, 7);
    EXPECT_FALSE(IsIdr(b.units[1]));
    EXPECT_FALSE(IsIdr(b.units[2]));
}

// The wall-clock timer forces an IDR every key-frame interval, however few pictures came;
// without time passing, x264's GOP limit (frame rate x interval) does it.
TEST(X264Encoder, PeriodicIdrOnClockAndGop) {
    {
        SimClock clock;
        CX264_Encoder enc(&clock);
        ExternParams ext;
        QvMakeExternParams(&ext, 0, false);
        ASSERT_TRUE(enc.Open(160, 128, 25, 300, 5, &ext));
        EncodedStream s = EncodeFrames(enc, 160, 128, 16, &clock, 1000);  // one picture per second
        ASSERT_EQ(s.units.size(), 16u);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(IsIdr(s.units[i]), i % 5 == 0) << "picture " << i;
    }
    {
        SimClock clock;
        CX264_Encoder enc(&clock);
        ExternParams ext;
        QvMakeExternParams(&ext, 0, false);
        ASSERT_TRUE(enc.Open(96, 64, 25, 200, 5, &ext));
        EncodedStream s = EncodeFrames(enc, 96, 64, 130, &clock, 0);
        ASSERT_EQ(s.units.size(), 130u);
        for (int i = 0; i < 130; ++i) EXPECT_EQ(IsIdr(s.units[i]), i == 0 || i == 125) << "picture " << i;
    }
}

// At 30 fps the GOP limit (150 pictures) and the 5-second timer fall due about together:
// whichever makes the IDR restarts the other's count, so two IDRs are never closer than a
// second, and one still comes at least every 5 s. Frame steps around 30 fps, a little faster
// and a little slower, so that either side may come first.
TEST(X264Encoder, IntervalIdrsNeverBackToBack) {
    struct Case {
        const char* name;
        std::vector<uint32_t> steps;  // repeated in turn before every picture but the first
    };
    const Case cases[] = {
        {"33 ms", {33}},
        {"exact 30 fps", {33, 33, 34}},
        {"34 ms", {34}},
        {"jittered", {30, 36, 33, 35, 31}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimClock clock;
        CX264_Encoder enc(&clock);
        ExternParams ext;
        QvMakeExternParams(&ext, 0, false);
        ASSERT_TRUE(enc.Open(96, 64, 30, 200, 5, &ext));
        std::vector<uint8_t> pic;
        std::vector<uint8_t> out(96 * 64 * 3);
        std::vector<int> nalSizes(CX264_Encoder::MAX_NAL_COUNT);
        std::vector<uint32_t> idrTimes;
        for (int i = 0; i < 480; ++i) {  // 16 s
            if (i > 0) clock.Advance(c.steps[(i - 1) % c.steps.size()]);
            MakeI420(pic, 96, 64, i, 24);
            const int n = enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), nalSizes.data());
            ASSERT_GT(n, 0) << "picture " << i;
            if (HasNalType(SplitNals(out.data(), static_cast<size_t>(n)), 5)) idrTimes.push_back(clock.Now());
        }
        ASSERT_GE(idrTimes.size(), 4u);
        const uint32_t maxStep = *std::max_element(c.steps.begin(), c.steps.end());
        for (size_t k = 1; k < idrTimes.size(); ++k) {
            const uint32_t gap = idrTimes[k] - idrTimes[k - 1];
            EXPECT_GE(gap, 1000u) << "IDR " << k;
            EXPECT_LE(gap, 5000u + maxStep) << "IDR " << k;  // the first picture due
        }
    }
}

// A request still pending when the interval timer (or the first picture) forces an IDR is
// answered by that IDR: the picture after it is not a second one.
TEST(X264Encoder, ForcedIdrAnswersAPendingRequest) {
    SimClock clock;
    CX264_Encoder enc(&clock);
    ExternParams ext;
    QvMakeExternParams(&ext, 0, false);
    ASSERT_TRUE(enc.Open(160, 128, 25, 300, 5, &ext));
    enc.RequestIdr();  // before the first picture, which is an IDR anyway
    EncodedStream a = EncodeFrames(enc, 160, 128, 5, &clock, 1000);
    ASSERT_EQ(a.units.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(IsIdr(a.units[i]), i == 0) << "picture " << i;
    clock.Advance(1000);  // the 5-second key frame falls due with a request pending
    enc.RequestIdr();
    EncodedStream b = EncodeFrames(enc, 160, 128, 3, &clock, 0);
    ASSERT_EQ(b.units.size(), 3u);
    EXPECT_TRUE(IsIdr(b.units[0]));
    EXPECT_FALSE(IsIdr(b.units[1]));
    EXPECT_FALSE(IsIdr(b.units[2]));
}

TEST(X264Encoder, RefusedCalls) {
    LogCapture log;
    CX264_Encoder enc;
    std::vector<uint8_t> pic;
    MakeI420(pic, 64, 64, 0);
    std::vector<uint8_t> out(64 * 64 * 3);
    std::vector<int> sizes(CX264_Encoder::MAX_NAL_COUNT);

    // Closed: 0 and no message.
    EXPECT_EQ(enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), sizes.data()), 0);
    EXPECT_TRUE(log.Lines().empty());

    EXPECT_FALSE(enc.Open(64, 64, 25, 300, 5, nullptr));
    EXPECT_TRUE(log.Contains("pExternParams is invalid NULL!"));
    ExternParams ext;
    QvMakeExternParams(&ext, 1, false);
    ASSERT_TRUE(enc.Open(64, 64, 25, 300, 5, &ext));
    EXPECT_FALSE(enc.Open(64, 64, 25, 300, 5, &ext));
    EXPECT_TRUE(log.Contains("Already opened then call open, should closed first!"));

    EXPECT_EQ(enc.Encode(nullptr, out.data(), static_cast<int>(out.size()), sizes.data()), -1);
    EXPECT_EQ(enc.Encode(pic.data(), nullptr, static_cast<int>(out.size()), sizes.data()), -1);

    // An access unit that does not fit the output buffer is refused, nothing written past it.
    std::vector<uint8_t> small(40 + 16, 0xAB);
    EXPECT_EQ(enc.Encode(pic.data(), small.data(), 40, sizes.data()), -1);
    EXPECT_TRUE(log.Contains("Output stream buf is too small"));
    for (size_t i = 40; i < small.size(); ++i) EXPECT_EQ(small[i], 0xAB);

    // Still usable afterwards; closing and reopening works.
    EXPECT_GT(enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), sizes.data()), 0);
    enc.Close();
    EXPECT_EQ(enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), sizes.data()), 0);
    ASSERT_TRUE(enc.Open(64, 64, 25, 300, 5, &ext));
    EXPECT_GT(enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), sizes.data()), 0);
}

// The timestamp getter counts milliseconds of the injected clock from the first picture on,
// the same count the pictures are stamped with; before it, and after a reset, it stands at 0.
TEST(X264Encoder, TimestampSinceFirstPicture) {
    SimClock clock;
    CX264_Encoder enc(&clock);
    ExternParams ext;
    QvMakeExternParams(&ext, 0, false);
    ASSERT_TRUE(enc.Open(64, 64, 25, 300, 5, &ext));
    clock.Advance(500);
    EXPECT_EQ(enc.GetTimestamp(), 0);
    std::vector<uint8_t> pic;
    MakeI420(pic, 64, 64, 0);
    std::vector<uint8_t> out(64 * 64 * 3);
    std::vector<int> sizes(CX264_Encoder::MAX_NAL_COUNT);
    ASSERT_GT(enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), sizes.data()), 0);
    EXPECT_EQ(enc.GetTimestamp(), 0);
    clock.Advance(40);
    EXPECT_EQ(enc.GetTimestamp(), 40);
    int64_t pts = -1, dts = -1;
    ASSERT_GT(enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), sizes.data(), &pts, &dts), 0);
    EXPECT_EQ(pts, 40);
    clock.Advance(1960);
    EXPECT_EQ(enc.GetTimestamp(), 2000);
    enc.Reset();
    EXPECT_EQ(enc.GetTimestamp(), 0);
}

// The parameter record of each quality level.
TEST(X264Encoder, ExternParamsOfQualityLevels) {
    const char* x264[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                          "medium", "slow", "slower", "veryslow", "placebo"};
    const char* hw[] = {"veryfast", "veryfast", "veryfast", "faster", "fast",
                        "medium", "slow", "slower", "veryslow", "veryslow"};
    for (int q = 0; q < QV_QUALITY_LEVELS; ++q) {
        ExternParams a, b;
        QvMakeExternParams(&a, q, false);
        QvMakeExternParams(&b, q, true);
        EXPECT_STREQ(a.szPreset, x264[q]);
        EXPECT_STREQ(b.szPreset, hw[q]);
        EXPECT_EQ(a.nLevel, 40);
        EXPECT_EQ(a.nVbv, 1);
        EXPECT_EQ(a.nProfile, q >= 5 ? H264_PROFILE_HIGH : H264_PROFILE_BASELINE);
    }
}
