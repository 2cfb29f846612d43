// Loopback capture against the real sound server: a tone played into the null sink
// "castsink" comes back as 4096-byte chunks on "AudioCaptureThread".
#include <gtest/gtest.h>

#include "TonePlayer.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreAudioCapture.h"
#include "CoreAudioCaptureThread.h"
#include "LogCapture.h"
#include "RunCommand.h"
#include "SimClock.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Collector {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<int> sizes;
    std::vector<int16_t> samples;  // non-silent chunks only
    std::vector<std::string> threadNames;

    static void OnChunk(uint8_t* data, int len, void* user) {
        auto* self = static_cast<Collector*>(user);
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> lk(self->mutex);
        self->sizes.push_back(len);
        self->threadNames.emplace_back(name);
        const int16_t* s = reinterpret_cast<const int16_t*>(data);
        bool loud = false;
        for (int i = 0; i < len / 2; ++i)
            if (std::abs(s[i]) > 1000) loud = true;
        if (loud) self->samples.insert(self->samples.end(), s, s + len / 2);
        self->cond.notify_all();
    }
    bool WaitChunks(size_t count, size_t loudSamples, int ms) {
        std::unique_lock<std::mutex> lk(mutex);
        return cond.wait_for(lk, std::chrono::milliseconds(ms),
                             [&] { return sizes.size() >= count && samples.size() >= loudSamples; });
    }
};

// Power of one frequency in the left channel (Goertzel).
double Power(const std::vector<int16_t>& st, size_t from, size_t frames, double hz) {
    double k = 2 * std::cos(2 * M_PI * hz / 44100.0), s1 = 0, s2 = 0;
    for (size_t i = 0; i < frames; ++i) {
        double s0 = st[(from + i) * 2] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

long ElapsedMs(Clock::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

const AudioCaptureFormat kFormat{44100, 16, 2, 4096};

// The sound server's address pointed at a link that does not exist (set before any capture
// thread runs), until Appear makes the link to the test server's socket; put back at the end.
class MissingServer {
public:
    MissingServer() {
        const char* real = getenv("PULSE_SERVER");
        if (!real || std::string(real).rfind("unix:", 0) != 0) return;  // a unix socket is needed
        m_server = real;
        if (!mkdtemp(m_dir)) return;
        m_link = std::string(m_dir) + "/native";
        setenv("PULSE_SERVER", ("unix:" + m_link).c_str(), 1);
        ok = true;
    }
    ~MissingServer() {
        if (!ok) return;
        setenv("PULSE_SERVER", m_server.c_str(), 1);
        unlink(m_link.c_str());
        rmdir(m_dir);
    }
    bool Appear() { return symlink(m_server.c_str() + 5, m_link.c_str()) == 0; }
    bool ok = false;

private:
    std::string m_server, m_link;
    char m_dir[32] = "/tmp/qv-pulse-XXXXXX";
};

// Whether a thread of this process bears the capture thread's name (cut to 15 characters).
bool CaptureThreadRuns() {
    DIR* d = opendir("/proc/self/task");
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "AudioCaptureThr") found = true;
    }
    closedir(d);
    return found;
}

}  // namespace

TEST(CoreAudioCaptureDisplay, DeliversWholeChunksOfTheToneAndStopsQuickly) {
    ASSERT_NE(getenv("PULSE_SERVER"), nullptr) << "needs the test sound server";
    TonePlayer tone(1000);
    ASSERT_TRUE(tone.Playing());
    Collector got;
    CCoreAudioCapture cap;
    ASSERT_EQ(cap.Create(kFormat, &got, &Collector::OnChunk), 1);
    cap.StartAudio();
    ASSERT_TRUE(cap.IsStarted());
    // About half a second of sound.
    ASSERT_TRUE(got.WaitChunks(20, 22050 * 2, 10000));

    auto t0 = Clock::now();
    cap.StopAudio();
    long stopMs = ElapsedMs(t0);
    EXPECT_LT(stopMs, 100) << "stop waited " << stopMs << " ms";

    std::lock_guard<std::mutex> lk(got.mutex);
    for (int s : got.sizes) ASSERT_EQ(s, 4096);
    for (const auto& n : got.threadNames) ASSERT_EQ(std::string("AudioCaptureThread").compare(0, n.size(), n), 0) << n;
    // The loud part is a 1 kHz tone: its power there dwarfs that of the neighbours.
    const size_t frames = 16384, from = got.samples.size() / 2 - frames;
    double p1000 = Power(got.samples, from, frames, 1000);
    for (double other : {500.0, 800.0, 1200.0, 2000.0, 3000.0})
        EXPECT_GT(p1000, 1000 * Power(got.samples, from, frames, other)) << other;
    // Zero crossings of the left channel give the frequency.
    int crossings = 0;
    for (size_t i = from + 1; i < from + frames; ++i)
        if ((got.samples[(i - 1) * 2] < 0) != (got.samples[i * 2] < 0)) ++crossings;
    EXPECT_NEAR(crossings / 2.0 * 44100.0 / frames, 1000.0, 10.0);
}

// A callback that holds the capture thread up for a while costs no sound: the backlog is
// taken in pieces afterwards and the tone runs on without a jump.
TEST(CoreAudioCaptureDisplay, ASlowCallbackLosesNothing) {
    // 997 Hz: a lost 10 ms piece would not be a whole number of periods.
    TonePlayer tone(997);
    ASSERT_TRUE(tone.Playing());
    struct Slow : Collector {
        int loudChunks = 0;
        static void OnChunk(uint8_t* data, int len, void* user) {
            auto* self = static_cast<Slow*>(user);
            Collector::OnChunk(data, len, user);
            bool loud;
            {
                std::lock_guard<std::mutex> lk(self->mutex);
                loud = self->samples.size() > (size_t)self->loudChunks * 2048;
                if (loud) ++self->loudChunks;
            }
            if (loud && self->loudChunks == 4) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    } got;
    CCoreAudioCapture cap;
    ASSERT_EQ(cap.Create(kFormat, &got, &Slow::OnChunk), 1);
    cap.StartAudio();
    ASSERT_TRUE(got.WaitChunks(0, 2048 * 60, 10000));
    cap.Close();

    std::lock_guard<std::mutex> lk(got.mutex);
    for (int s : got.sizes) ASSERT_EQ(s, 4096);
    // A pure sine obeys x[n] = 2 cos(w) x[n-1] - x[n-2]; a lost piece breaks that.
    const double k = 2 * std::cos(2 * M_PI * 997 / 44100.0);
    double worst = 0;
    size_t at = 0;
    for (size_t i = 2048 + 2; i < got.samples.size() / 2; ++i) {
        double r = std::fabs(got.samples[i * 2] - k * got.samples[(i - 1) * 2] + got.samples[(i - 2) * 2]);
        if (r > worst) {
            worst = r;
            at = i;
        }
    }
    EXPECT_LT(worst, 100.0) << "jump at frame " << at << " of " << got.samples.size() / 2;
}

TEST(CoreAudioCaptureDisplay, StartAfterStopNeedsCloseAndCreate) {
    LogCapture log;
    Collector first, second;
    CCoreAudioCapture cap;
    ASSERT_EQ(cap.Create(kFormat, &first, &Collector::OnChunk), 1);
    cap.StartAudio();
    ASSERT_TRUE(first.WaitChunks(2, 0, 10000));
    cap.StopAudio();
    size_t after = first.sizes.size();
    cap.StartAudio();
    EXPECT_TRUE(WaitForLog(log, "CCoreAudioCapture StartAudio failed, m_bClosed:0  m_bStarted:1!", 1, kPatientWaitMs));
    cap.Close();
    ASSERT_EQ(cap.Create(kFormat, &second, &Collector::OnChunk), 1);
    cap.StartAudio();
    EXPECT_TRUE(second.WaitChunks(2, 0, 10000));
    cap.Close();
    std::lock_guard<std::mutex> lk(first.mutex);
    EXPECT_EQ(first.sizes.size(), after);  // nothing arrives after a stop
}

// A set-up that fails (no server) is retried after each back-off of the capture's clock until
// it works, and a stop during a back-off is not held up by it (the clock never moves then).
// The failure is logged once with its reason, then at most once a minute of the clock with the
// number of failures since, and once when the sound is back. The server address names a link
// that does not exist at first; making the link to the real server's socket ends the failures.
TEST(CoreAudioCaptureDisplay, FailedSetUpIsRetriedAndNotedOnceAMinute) {
    MissingServer server;
    ASSERT_TRUE(server.ok);
    const std::string failed = "CaptureCreate failed! Render Mode";
    LogCapture log;
    Collector got;
    SimClock clock;
    // Ends the back-off under way; with next, waits until the attempt after it has failed too.
    const auto endBackoff = [&](bool next) {
        ASSERT_TRUE(WaitFor([&] { return clock.Waiting() > 0; }));
        const int begun = clock.WaitsBegun();
        clock.Advance(CCoreAudioCaptureThread::kRetryDelayMs);
        if (next) {
            ASSERT_TRUE(WaitFor([&] { return clock.WaitsBegun() > begun; }));
        }
    };
    // Runs the failing attempts of ms of the capture's clock, one back-off after another.
    const auto runBackoffs = [&](uint32_t ms) {
        for (uint32_t done = 0; done < ms; done += CCoreAudioCaptureThread::kRetryDelayMs)
            ASSERT_NO_FATAL_FAILURE(endBackoff(true));
    };
    {
        CCoreAudioCapture cap(&clock);
        ASSERT_EQ(cap.Create(kFormat, &got, &Collector::OnChunk), 1);
        cap.StartAudio();
        ASSERT_TRUE(WaitFor([&] { return clock.Waiting() > 0; }));
        cap.StopAudio();
        cap.Close();
    }
    CCoreAudioCapture cap(&clock);
    ASSERT_EQ(cap.Create(kFormat, &got, &Collector::OnChunk), 1);
    const int before = log.Count(failed);
    const int reasonsBefore = log.Count("GetDefaultDevice failed:");
    cap.StartAudio();
    ASSERT_TRUE(WaitForLog(log, failed, before + 1));
    EXPECT_EQ(log.CountAtLeast(LOG_INFO, "GetDefaultDevice failed:"), reasonsBefore + 1) << "the reason comes with the note";
    ASSERT_NO_FATAL_FAILURE(runBackoffs(60000 - 2 * CCoreAudioCaptureThread::kRetryDelayMs));
    EXPECT_EQ(log.Count(failed), before + 1) << "nothing more within the minute";
    ASSERT_NO_FATAL_FAILURE(runBackoffs(2 * CCoreAudioCaptureThread::kRetryDelayMs));
    ASSERT_TRUE(WaitForLog(log, failed, before + 2));
    EXPECT_EQ(log.CountAtLeast(LOG_INFO, failed + ": failed again 200 times in the last 60 s"), 1)
        << "with the count of failures since";
    EXPECT_EQ(log.Count("GetDefaultDevice failed:"), reasonsBefore + 2);

    ASSERT_TRUE(server.Appear());
    ASSERT_NO_FATAL_FAILURE(endBackoff(false));
    EXPECT_TRUE(got.WaitChunks(3, 0, 10000)) << "capture did not recover";
    EXPECT_EQ(log.CountAtLeast(LOG_INFO, "the sound is back"), 1);
    EXPECT_EQ(log.Count(failed), before + 2);
    cap.Close();
}

// Each stop signal does what its name says, seen in a back-off (no server) of the capture's
// clock: the run flag alone lets the back-off run its time, and the thread then ends; the stop
// event alone ends the back-off at once, and the thread tries again and backs off again.
TEST(CoreAudioCaptureDisplay, RunFlagAndStopEventEachStopTheirPart) {
    MissingServer server;
    ASSERT_TRUE(server.ok);
    // A loopback capture thread on a clock of its own, in the back-off after its first attempt.
    struct BackingOff {
        SimClock clock;
        Collector got;
        CCoreAudioCaptureThread thread{kFormat, &Collector::OnChunk, &got, false, true, &clock};
        int begun = 0;  // the back-offs begun
        bool Start() {
            if (!thread.Start() || !WaitFor([&] { return clock.Waiting() > 0; })) return false;
            begun = clock.WaitsBegun();
            return true;
        }
    };
    {
        BackingOff c;
        ASSERT_TRUE(c.Start());
        c.thread.ClearRunFlag();
        EXPECT_TRUE(CaptureThreadRuns()) << "still in its back-off";
        c.clock.Advance(CCoreAudioCaptureThread::kRetryDelayMs);
        EXPECT_TRUE(WaitFor([] { return !CaptureThreadRuns(); }));
        EXPECT_EQ(c.clock.WaitsBegun(), c.begun) << "no attempt after the run flag was cleared";
        c.thread.CloseThread();
    }
    {
        BackingOff c;
        ASSERT_TRUE(c.Start());
        c.thread.SignalStopEvent();
        EXPECT_TRUE(WaitFor([&] { return c.clock.WaitsBegun() == c.begun + 1 && c.clock.Waiting() > 0; }))
            << "the next attempt's back-off, the clock standing";
        EXPECT_TRUE(CaptureThreadRuns());
        c.thread.ClearRunFlag();
        c.clock.Advance(CCoreAudioCaptureThread::kRetryDelayMs);
        EXPECT_TRUE(WaitFor([] { return !CaptureThreadRuns(); }));
        EXPECT_EQ(c.clock.WaitsBegun(), c.begun + 1);
        c.thread.CloseThread();
    }
}

// The callback helper hands the chunk it is given, at the format's chunk size, with the user
// pointer, on the calling thread; without a callback it does nothing.
TEST(CoreAudioCaptureThread, CallCallbackHandsOneChunkWithTheUserPointer) {
    std::vector<int16_t> chunk(kFormat.chunkBytes / 2);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<int16_t>(2000 + i);
    Collector got;
    CCoreAudioCaptureThread thread(kFormat, &Collector::OnChunk, &got, false, true);
    thread.CallCallback(reinterpret_cast<uint8_t*>(chunk.data()));
    EXPECT_EQ(got.sizes, std::vector<int>{static_cast<int>(kFormat.chunkBytes)});
    EXPECT_EQ(got.samples, chunk);

    CCoreAudioCaptureThread silent(kFormat, nullptr, &got, false, true);
    silent.CallCallback(reinterpret_cast<uint8_t*>(chunk.data()));
    EXPECT_EQ(got.sizes.size(), 1u);
}

// The microphone (the server's default source) alone, and mixed with the loopback sound.
TEST(CoreAudioCaptureDisplay, MicrophoneAndMixModesDeliverWholeChunks) {
    for (bool loopback : {false, true}) {
        Collector got;
        CCoreAudioCaptureThread thread(kFormat, &Collector::OnChunk, &got, true, loopback);
        ASSERT_TRUE(thread.Start());
        EXPECT_TRUE(got.WaitChunks(4, 0, 10000)) << loopback;
        thread.ClearRunFlag();
        thread.CloseThread();
        std::lock_guard<std::mutex> lk(got.mutex);
        for (int s : got.sizes) ASSERT_EQ(s, 4096);
    }
}

// The devices as the server lists them: the null sink and a second one loaded for the test
// among the playback devices, their monitors among the capture devices.
TEST(CoreAudioCaptureDisplay, EndpointEnumerationListsSinksAndSources) {
    ASSERT_NE(getenv("PULSE_SERVER"), nullptr) << "needs the test sound server";
    int status = -1;
    const std::string module =
        RunCommand("pactl load-module module-null-sink sink_name=qvlisted sink_properties=device.description=Listed",
                   &status);
    ASSERT_EQ(status, 0) << module;
    struct Case {
        bool render;
        std::vector<CoreAudioCaptureDevice> expected;
    } cases[] = {
        {true, {{"castsink", "Null Output"}, {"qvlisted", "Listed"}}},
        {false, {{"castsink.monitor", "Monitor of Null Output"}, {"qvlisted.monitor", "Monitor of Listed"}}},
    };
    for (const Case& c : cases) {
        std::vector<CoreAudioCaptureDevice> devices{{"stale", "left from before"}};
        ASSERT_TRUE(CCoreAudioCaptureThread::EnumDevices(c.render, devices)) << c.render;
        ASSERT_EQ(devices.size(), c.expected.size()) << c.render;
        for (size_t i = 0; i < devices.size(); ++i) {
            EXPECT_EQ(devices[i].id, c.expected[i].id);
            EXPECT_EQ(devices[i].description, c.expected[i].description);
        }
    }
    RunCommand("pactl unload-module " + module, &status);
    EXPECT_EQ(status, 0);
    std::vector<CoreAudioCaptureDevice> devices;
    ASSERT_TRUE(CCoreAudioCaptureThread::EnumDevices(true, devices));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "castsink");

    // No server: false, an empty list and a log line. (No other thread runs here.)
    LogCapture log;
    const std::string server = getenv("PULSE_SERVER");
    setenv("PULSE_SERVER", "unix:/nonexistent/qv-no-server", 1);
    devices.push_back(CoreAudioCaptureDevice{"stale", "left from before"});
    const bool listed = CCoreAudioCaptureThread::EnumDevices(false, devices);
    setenv("PULSE_SERVER", server.c_str(), 1);
    EXPECT_FALSE(listed);
    EXPECT_TRUE(devices.empty());
    EXPECT_TRUE(WaitForLog(log, "EnumDevices failed! render:0"));
}
