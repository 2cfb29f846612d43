// The program as a person uses it, end to end (scripts/cast-demo.sh): typed cast code,
// connect, start sharing, a painted test pattern and a played tone cast for a few seconds,
// disconnect and exit through the floating toolbar. What the receiver took decodes, shows the
// pattern and sounds the tone; the program's recording of the stream is a TS file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "H264Decode.h"
#include "RunCommand.h"
#include "ScreenPatternChecks.h"
#include "ToneCheck.h"
#include "WaitFor.h"

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A PNG read back as a 4:2:0 picture.
DecodedPicture ReadPicture(const std::string& png) {
    DecodedPicture p;
    std::string size = RunCommand("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + png + "'");
    if (sscanf(size.c_str(), "%d,%d", &p.width, &p.height) != 2) return DecodedPicture();
    std::string raw = RunCommand("ffmpeg -v error -i '" + png + "' -f rawvideo -pix_fmt yuv420p -");
    const size_t y = static_cast<size_t>(p.width) * p.height, c = y / 4;
    if (raw.size() != y + 2 * c) return DecodedPicture();
    p.y.assign(raw.begin(), raw.begin() + static_cast<long>(y));
    p.u.assign(raw.begin() + static_cast<long>(y), raw.begin() + static_cast<long>(y + c));
    p.v.assign(raw.begin() + static_cast<long>(y + c), raw.end());
    return p;
}

}  // namespace

TEST(CastSenderEndToEnd, CastsThePatternAndTheToneAndRecords) {
    char dir[] = "/tmp/qv-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = dir;
    int status = -1;
    const std::string log = RunCommand(std::string(QV_SOURCE_DIR) + "/scripts/cast-demo.sh --build '" QV_BUILD_DIR
                                       "' --out '" + out + "' --seconds 6 --record 2>&1", &status);
    ASSERT_EQ(status, 0) << log << "\n--- program log:\n" << ReadText(out + "/castsender.log")
                         << "\n--- program output:\n" << ReadText(out + "/castsender.out");

    unsigned received = 0, decoded = 0, audio = 0;
    const std::string summary = ReadText(out + "/summary.txt");
    ASSERT_EQ(sscanf(summary.c_str(), "frames received: %u, frames decoded: %u, audio frames: %u", &received,
                     &decoded, &audio), 3)
        << summary;
    EXPECT_GE(received, 90u) << "six seconds at 30 frames a second, at least half of them";
    EXPECT_EQ(decoded, received);
    EXPECT_GE(audio, 100u);

    // The default transmission size, the 16:9 screen letterboxed into it.
    DecodedPicture screen = ReadPicture(out + "/received-screen.png");
    ASSERT_EQ(screen.width, 320);
    ASSERT_EQ(screen.height, 240);
    ExpectScreenPattern(screen, true);

    ToneMeasure heard = MeasureTone(out + "/received.aac");
    EXPECT_GT(heard.loudWindows, 200u) << "seconds of sound";
    EXPECT_NEAR(heard.hz, 1000, 60);

    const std::string streams =
        RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out + "/recording.ts' 2>&1");
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;

    // The window once connected: its compact size.
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + out +
                         "/program-window.png'"),
              "490,100\n");
    std::filesystem::remove_all(out);
}
