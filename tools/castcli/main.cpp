// qv_castcli: casts the desktop picture and the machine's sound to a receiver without the
// main window. Also the measuring harness for the casting benchmark.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "AudioCaptureFormat.h"
#include "CoreAudioCapture.h"
#include "MediaProcess.h"
#include "NoteVideoTape.h"
#include "QvSocket.h"
#include "log4z.h"

namespace {

struct Options {
    std::string ip;
    int port = 0;
    // The settings file's defaults.
    int width = 320, height = 240, fps = 30, bitrate = 150, quality = 1, hardware = 1;
    int fecMethod = 0, fecRatio = 30, fecGroup = 28, nack = 0;
    double seconds = 0;  // 0: until interrupted
    std::string record;
    bool audio = true;
    bool stats = false;
    bool log = false;
};

void Usage() {
    fprintf(stderr,
            "usage: qv_castcli --to IP:PORT [--size WxH] [--fps N] [--bitrate KBPS] [--quality 0-7]\n"
            "                  [--no-hw] [--fec auto|fix] [--fec-ratio PCT] [--fec-group N] [--nack]\n"
            "                  [--seconds S] [--record FILE.ts] [--no-audio] [--stats] [--log]\n"
            "Casts the X display's primary screen and the default sink's sound to the receiver's\n"
            "mirror port PORT (video goes to PORT+2). --stats prints frame and timing figures;\n"
            "--log prints the program's log lines (info and above) on the console.\n");
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--to" && (v = next())) {
            const char* colon = strrchr(v, ':');
            if (!colon) return false;
            o.ip.assign(v, colon - v);
            o.port = atoi(colon + 1);
        } else if (a == "--size" && (v = next())) {
            if (sscanf(v, "%dx%d", &o.width, &o.height) != 2) return false;
        } else if (a == "--fps" && (v = next())) {
            o.fps = atoi(v);
        } else if (a == "--bitrate" && (v = next())) {
            o.bitrate = atoi(v);
        } else if (a == "--quality" && (v = next())) {
            o.quality = atoi(v);
        } else if (a == "--no-hw") {
            o.hardware = 0;
        } else if (a == "--fec" && (v = next())) {
            o.fecMethod = strcmp(v, "fix") == 0 ? FEC_METHOD_FIX : FEC_METHOD_AUTO;
        } else if (a == "--fec-ratio" && (v = next())) {
            o.fecRatio = atoi(v);
        } else if (a == "--fec-group" && (v = next())) {
            o.fecGroup = std::clamp(atoi(v), 8, 76);
        } else if (a == "--nack") {
            o.nack = 1;
        } else if (a == "--seconds" && (v = next())) {
            o.seconds = atof(v);
        } else if (a == "--record" && (v = next())) {
            o.record = v;
        } else if (a == "--no-audio") {
            o.audio = false;
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--log") {
            o.log = true;
        } else {
            return false;
        }
    }
    if (o.ip.empty() || o.port <= 0 || o.port > 65532 || o.fps < 1) return false;
    return true;
}

struct Stats {
    std::mutex mutex;
    std::vector<double> latencyMs;
    std::vector<double> tickMs;
    std::vector<double> sinkMs;  // the pipeline's share of a tick: letterbox, scale, queue
    uint64_t videoBytes = 0;
    std::atomic<uint64_t> audioChunks{0};
};
Stats g_stats;

void OnVideoSent(void*, uint64_t pictureUs, uint64_t sentUs, int len) {
    std::lock_guard<std::mutex> lk(g_stats.mutex);
    g_stats.latencyMs.push_back((sentUs - pictureUs) / 1000.0);
    g_stats.videoBytes += static_cast<uint64_t>(len);
}

// The grabber's hand-over, timed.
void TimedScreenSink(void* user, const CaptureRoi* roi, uint32_t width, uint32_t height, uint32_t len,
                     const uint8_t* image) {
    QElapsedTimer t;
    t.start();
    CMediaProcess::SendScreenToTerminal(user, roi, width, height, len, image);
    std::lock_guard<std::mutex> lk(g_stats.mutex);
    g_stats.sinkMs.push_back(t.nsecsElapsed() / 1e6);
}

void OnAudioChunk(uint8_t* data, int len, void* user) {
    g_stats.audioChunks++;
    static_cast<CMediaProcess*>(user)->SendAudioData(data, static_cast<uint32_t>(len));
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double CpuSeconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        Usage();
        return 2;
    }
    const char* display = getenv("DISPLAY");
    if (!display || !*display) {
        fprintf(stderr, "qv_castcli: no X display to cast (DISPLAY is not set)\n");
        return 1;
    }
    QApplication app(argc, argv);
    if (o.log) {
        // The log is off unless asked for: console only, no files.
        tavrin::log4z::ILog4zManager* log = tavrin::log4z::ILog4zManager::GetInstance();
        log->SetLoggerOutFile(tavrin::log4z::LOG4Z_MAIN_LOGGER_ID, false);
        log->SetLoggerLevel(tavrin::log4z::LOG4Z_MAIN_LOGGER_ID, LOG_INFO);
        log->EnableLogger(tavrin::log4z::LOG4Z_MAIN_LOGGER_ID, true);
        log->Start();
    }

    CTerminal pipe(o.width, o.height, o.fps, o.bitrate, o.quality, o.hardware);
    g_pTerminal = &pipe;
    char localIp[64] = "";
    if (const char* ip = single_GetExportIp(o.ip.c_str())) snprintf(localIp, sizeof(localIp), "%s", ip);
    if (!pipe.Create(o.ip.c_str(), localIp, static_cast<uint16_t>(o.port), o.fecMethod, o.fecRatio, o.fecGroup,
                     static_cast<uint8_t>(o.nack))) {
        fprintf(stderr, "qv_castcli: cannot open the media connection to %s:%d\n", o.ip.c_str(), o.port);
        return 1;
    }
    if (!o.record.empty() && !pipe.StartCapUpStream(o.record.c_str()))
        fprintf(stderr, "qv_castcli: cannot record to %s\n", o.record.c_str());
    if (o.stats) pipe.SetVideoSendObserver(&OnVideoSent, nullptr);

    CCoreAudioCapture capture;
    if (o.audio) {
        AudioCaptureFormat fmt;
        fmt.sampleRate = 44100;
        fmt.bitsPerSample = 16;
        fmt.channels = 2;
        fmt.chunkBytes = AUDIO_CHUNK_BYTES;
        if (capture.Create(fmt, &pipe, &OnAudioChunk))
            capture.StartAudio();
        else
            fprintf(stderr, "qv_castcli: no loopback sound capture\n");
    }

    CNoteVideoTape grabber;
    grabber.SetFrameSink(o.stats ? &TimedScreenSink : &CMediaProcess::SendScreenToTerminal, &pipe);
    unsigned long desktop = grabber.GetDesktopWindow();
    if (!desktop) {
        fprintf(stderr, "qv_castcli: no X display\n");
        pipe.Close();
        return 1;
    }
    int ticks = 0;
    QTimer measureTimer;
    if (o.stats) {
        // Drive the grabber's ticks here so that each one can be timed on the UI thread.
        grabber.Start(desktop, nullptr, o.fps);
        grabber.Stop();
        measureTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&measureTimer, &QTimer::timeout, [&] {
            QElapsedTimer t;
            t.start();
            grabber.TimerProc();
            ++ticks;
            std::lock_guard<std::mutex> lk(g_stats.mutex);
            g_stats.tickMs.push_back(t.nsecsElapsed() / 1e6);
        });
        measureTimer.start(1000 / o.fps);
    } else {
        grabber.Start(desktop, nullptr, o.fps);
    }

    double cpu0 = CpuSeconds();
    if (o.seconds > 0) QTimer::singleShot(static_cast<int>(o.seconds * 1000), &app, &QApplication::quit);
    app.exec();
    measureTimer.stop();
    grabber.Stop();
    capture.StopAudio();
    capture.Close();
    pipe.UpStreamRecorder().CloseTsFile();
    pipe.Close();
    double cpu = CpuSeconds() - cpu0;

    if (o.stats) {
        std::lock_guard<std::mutex> lk(g_stats.mutex);
        size_t frames = g_stats.latencyMs.size();
        double configured = o.seconds * o.fps;
        printf("frames delivered: %zu of %.0f configured (%d ticks)\n", frames, configured, ticks);
        printf("grab-to-transport latency ms: median %.2f p95 %.2f\n", Percentile(g_stats.latencyMs, 0.5),
               Percentile(g_stats.latencyMs, 0.95));
        printf("grabber tick on UI thread ms: median %.2f p95 %.2f\n", Percentile(g_stats.tickMs, 0.5),
               Percentile(g_stats.tickMs, 0.95));
        printf("  of which the pipeline (letterbox, scale, queue) ms: median %.2f p95 %.2f\n",
               Percentile(g_stats.sinkMs, 0.5), Percentile(g_stats.sinkMs, 0.95));
        printf("cpu per frame ms: %.2f (process cpu %.2f s)\n", frames ? cpu * 1000 / frames : 0.0, cpu);
        printf("video kbit/s: %.0f, audio chunks: %llu\n", o.seconds > 0 ? g_stats.videoBytes * 8 / 1000.0 / o.seconds : 0.0,
               static_cast<unsigned long long>(g_stats.audioChunks.load()));
    }
    return 0;
}
