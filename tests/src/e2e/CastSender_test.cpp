// The program as a person uses it, end to end (scripts/cast-demo.sh): typed cast code,
// connect, start sharing, a painted test pattern and a played tone cast for a few seconds,
// disconnect and exit through the floating toolbar. What the receiver took decodes, shows the
// pattern and sounds the tone; the program's recording of the stream is a TS file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "FakeServers.h"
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
    ASSERT_EQ(status, 0) << log << "\n--- program log:\n" << ReadText(out + "/castsender.log");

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

// The program ends on SIGTERM, as the single-instance control of a second start expects (it
// waits a second before it forces the end): nothing in the program takes the signal over.
TEST(CastSenderProcess, EndsOnSigterm) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    fakes::FakeCloud cloud;
    ASSERT_TRUE(cloud.Start());
    char dir[] = "/tmp/qv-term-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string run = std::string(dir) + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    const std::string env = "QV_CLOUD_HOST=" + cloud.HostSpec(), update = "QV_UPDATE_SERVER=127.0.0.1:1",
                      runtime = "XDG_RUNTIME_DIR=" + run, sdl = "SDL_AUDIODRIVER=dummy";
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (const std::string* s : {&env, &update, &runtime, &sdl}) envp.push_back(const_cast<char*>(s->c_str()));
    envp.push_back(nullptr);
    char exe[] = QV_BUILD_DIR "/src/castsender";
    char* argv[] = {exe, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
    // Up and running once it has logged in.
    ASSERT_TRUE(WaitFor([&] { return !cloud.Requests().empty(); }, 10000));
    usleep(300000);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    pid_t done = 0;
    WaitFor([&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; }, 1000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_EQ(done, pid) << "still running a second after SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    cloud.Stop();
    std::filesystem::remove_all(dir);
}
