#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LoopbackPorts.h"
#include "ReceivedVideo.h"
#include "ScreenPattern.h"
#include "ScreenPatternChecks.h"
#include "TestReceiver.h"
#include "ToneCheck.h"
#include "TonePlayer.h"
#include "WaitFor.h"

namespace {

struct CastRun {
    std::vector<DecodedPicture> pictures;
    std::string summary;
    int exitCode = -1;
};

// Runs qv_castcli for four seconds at 640 x 480, 15 fps, towards a test receiver.
CastRun Cast(const std::vector<std::string>& extra, const std::string& audioPath) {
    CastRun run;
    uint16_t base = FreeMediaBasePort(47000);
    if (base == 0) return run;
    testrx::Config cfg;
    cfg.basePort = base;
    cfg.audioOut = audioPath;
    testrx::Receiver rx(cfg);
    if (!rx.Start()) return run;
    std::string to = "127.0.0.1:" + std::to_string(base);
    std::vector<std::string> args = {QV_CASTCLI, "--to", to, "--size", "640x480", "--fps", "15", "--quality", "2",
                                     "--no-hw", "--seconds", "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, QV_CASTCLI, nullptr, nullptr, argv.data(), environ) == 0 && waitpid(pid, &status, 0) == pid)
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    rx.Stop();  // takes what the ended tool sent
    run.pictures = DecodeReceivedVideo(rx);
    run.summary = rx.GetSummary().ToString();
    return run;
}

}  // namespace

// The painted quarters (red, green / blue, orange-brown) reach the receiver on both picture
// roads, letterboxed into the 4:3 picture on both: from the virtual camera (the program's
// choice when it delivers) and from the desktop grabber.
// The played 1 kHz tone comes out as AAC that decodes to 1 kHz; the recording of the same
// run is H.264 + AAC.
TEST(CastCliDisplay, ScreenAndSoundReachTheReceiver) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    ScreenPattern pattern;
    ASSERT_TRUE(pattern.Ok());
    TonePlayer tone(1000);
    ASSERT_TRUE(tone.Playing());

    char dir[] = "/tmp/qvcastXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string audioPath = std::string(dir) + "/a.aac", tsPath = std::string(dir) + "/rec.ts";

    CastRun camera = Cast({"--record", tsPath}, audioPath);
    EXPECT_EQ(camera.exitCode, 0);
    ASSERT_GE(camera.pictures.size(), 30u) << camera.summary;
    ASSERT_EQ(camera.pictures.back().width, 640);
    ASSERT_EQ(camera.pictures.back().height, 480);
    ExpectScreenPattern(camera.pictures.back(), true);

    // The sound: the decoded ADTS stream's frequency where it is not silent.
    ToneMeasure heard = MeasureTone(audioPath);
    ASSERT_GT(heard.loudWindows, 50u) << "at least half a second of sound";
    EXPECT_NEAR(heard.hz, 1000, 60);

    std::string streams = RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + tsPath + " 2>&1");
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;

    CastRun grabber = Cast({"--grabber", "--no-audio"}, "");
    EXPECT_EQ(grabber.exitCode, 0);
    ASSERT_GE(grabber.pictures.size(), 30u) << grabber.summary;
    ASSERT_EQ(grabber.pictures.back().width, 640);
    ASSERT_EQ(grabber.pictures.back().height, 480);
    // 1920 x 1080 at 4:3 fills 640 x 360, centred: black bands of 60 rows above and below.
    ExpectScreenPattern(grabber.pictures.back(), true);

    unlink(audioPath.c_str());
    unlink(tsPath.c_str());
    rmdir(dir);
}

// Without options the tool casts with the settings file's defaults, as the program does
// without a settings file: 320 x 240, superfast, fixed FEC at 30 % in groups of 28, no NACK.
// It casts until the receiver has a whole FEC group (however slowly a busy machine lets it).
TEST(CastCliDisplay, DefaultsAreTheSettingsFileDefaults) {
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    uint16_t base = FreeMediaBasePort(47400);
    ASSERT_NE(base, 0);
    testrx::Config cfg;
    cfg.basePort = base;
    testrx::Receiver rx(cfg);
    ASSERT_TRUE(rx.Start());
    char logPath[] = "/tmp/qvcastlogXXXXXX";
    const int logFd = mkstemp(logPath);
    ASSERT_GE(logFd, 0);
    std::vector<std::string> args = {QV_CASTCLI, "--to", "127.0.0.1:" + std::to_string(base), "--no-audio",
                                     "--grabber", "--log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t output;
    posix_spawn_file_actions_init(&output);
    posix_spawn_file_actions_adddup2(&output, logFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&output, logFd, STDERR_FILENO);
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, QV_CASTCLI, &output, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&output);
    close(logFd);
    const std::string created = "MediaProcess create with VideoQuality:superfast JittBuff:0 Fec:fix RedunRatio:30 "
                                "Group:28 Nack:0";
    auto out = [&] {
        std::ifstream f(logPath);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    if (spawned) {
        EXPECT_TRUE(WaitFor([&] { return rx.GetSummary().fecGroupsComplete > 0; }))
            << "no whole FEC group: " << rx.GetSummary().ToString();
        EXPECT_TRUE(WaitFor([&] { return out().find(created) != std::string::npos; })) << out();
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    rx.Stop();
    unlink(logPath);
    ASSERT_TRUE(spawned);
    auto pictures = DecodeReceivedVideo(rx);
    ASSERT_FALSE(pictures.empty()) << rx.GetSummary().ToString();
    EXPECT_EQ(pictures.back().width, 320);
    EXPECT_EQ(pictures.back().height, 240);
}
