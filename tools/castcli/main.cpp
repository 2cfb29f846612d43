// qv_castcli: casts the desktop picture and the machine's sound to a receiver without the
// main window. Also the measuring harness for the casting benchmark.
//
// Pictures come as the program takes them when sharing starts: from the virtual camera when
// it delivered data, else from the desktop grabber (--grabber: always the grabber).
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/time.h>
}

#include "AudioCaptureFormat.h"
#include "ClientSettings.h"
#include "CoreAudioCapture.h"
#include "MediaProcess.h"
#include "NoteVideoTape.h"
#include "QvOwner.h"
#include "QvSocket.h"
#include "VirtualCamera.h"
#include "log4z.h"

namespace {

struct Options {
    std::string ip;
    int port = 0;
    int width, height, fps, bitrate, quality, hardware;
    int fecMethod, fecRatio, fecGroup, nack;
    double seconds = 0;  // 0: until interrupted
    std::string record;
    bool audio = true;
    bool grabber = false;
    bool stats = false;
    bool log = false;

    // The settings file's defaults, as the program has them without a settings file.
    Options() {
        ClientSettings d;
        ReadClientSettings("/dev/null", &d);
        width = d.video.nWidth;
        height = d.video.nHeight;
        fps = d.video.nFrameRate;
        bitrate = d.video.nBitRate;
        quality = d.video.nQuality;
        hardware = d.video.nHardware;
        fecMethod = d.trans.nFecMethod;
        fecRatio = d.trans.nFecRatio;
        fecGroup = d.trans.nFecGroup;
        nack = d.trans.bNack;
    }
};

void Usage() {
    fprintf(stderr,
            "usage: qv_castcli --to IP:PORT [--size WxH] [--fps N] [--bitrate KBPS] [--quality 0-7]\n"
            "                  [--no-hw] [--fec auto|fix] [--fec-ratio PCT] [--fec-group N] [--nack]\n"
            "                  [--seconds S] [--record FILE.ts] [--no-audio] [--grabber] [--stats] [--log]\n"
            "Casts the X display's primary screen and the default sink's sound to the receiver's\n"
            "mirror port PORT (video goes to PORT+2), with the settings file's defaults. Pictures\n"
            "come from the virtual camera (the screen-grabbing input) when it delivers, else from\n"
            "the desktop grabber; --grabber always takes the grabber. --stats prints frame and\n"
            "timing figures; --log prints the program's log lines (info and above) on the console.\n");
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
        } else if (a == "--grabber") {
            o.grabber = true;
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

uint64_t MonotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// A picture handed to the pipeline: when (monotonic microseconds) and when it was taken.
struct Handed {
    uint64_t handedUs;
    uint64_t takenUs;
};

struct Stats {
    std::mutex mutex;
    std::deque<Handed> handed;      // pictures not yet matched with their access unit
    std::vector<double> latencyMs;  // taken until handed to the transport
    std::vector<double> pipelineMs; // arrival in the pipeline until handed to the transport
    std::vector<double> captureMs;  // taken until handed to the pipeline
    std::vector<double> tickMs;
    std::vector<double> sinkMs;  // the pipeline's share: letterbox or convert, scale, queue
    uint64_t videoBytes = 0;
    uint64_t windowStartUs = 0, windowEndUs = UINT64_MAX;  // the measured run
    size_t framesInWindow = 0;  // access units of pictures that arrived during the run
    std::atomic<uint64_t> audioChunks{0};
};
Stats g_stats;
uint64_t g_tickStartUs = 0;  // UI thread: start of the timer event being delivered

void OnVideoSent(void*, uint64_t pictureUs, uint64_t sentUs, int len) {
    std::lock_guard<std::mutex> lk(g_stats.mutex);
    // The picture is the last one handed over before its arrival stamp.
    while (g_stats.handed.size() > 1 && g_stats.handed[1].handedUs <= pictureUs) g_stats.handed.pop_front();
    if (!g_stats.handed.empty() && g_stats.handed.front().handedUs <= pictureUs) {
        g_stats.latencyMs.push_back((sentUs - g_stats.handed.front().takenUs) / 1000.0);
        g_stats.handed.pop_front();
    }
    g_stats.pipelineMs.push_back((sentUs - pictureUs) / 1000.0);
    g_stats.videoBytes += static_cast<uint64_t>(len);
    if (pictureUs >= g_stats.windowStartUs && pictureUs < g_stats.windowEndUs) ++g_stats.framesInWindow;
}

// A picture about to be handed to the pipeline (noted before, so that its access unit
// cannot come out first); then the pipeline's share of the hand-over.
uint64_t NoteHanding(uint64_t takenUs) {
    uint64_t handed = MonotonicUs();
    std::lock_guard<std::mutex> lk(g_stats.mutex);
    g_stats.handed.push_back(Handed{handed, takenUs});
    g_stats.captureMs.push_back((handed - takenUs) / 1000.0);
    return handed;
}

void NoteHandedOver(uint64_t handedUs) {
    uint64_t done = MonotonicUs();
    std::lock_guard<std::mutex> lk(g_stats.mutex);
    g_stats.sinkMs.push_back((done - handedUs) / 1000.0);
}

// The grabber's hand-over, timed; its picture was taken when the tick began.
void TimedScreenSink(void* user, const CaptureRoi* roi, uint32_t width, uint32_t height, uint32_t len,
                     const uint8_t* image) {
    uint64_t handed = NoteHanding(g_tickStartUs);
    CMediaProcess::SendScreenToTerminal(user, roi, width, height, len, image);
    NoteHandedOver(handed);
}

// The camera, its hand-over timed with --stats; the screen-grabbing input stamps each picture
// with the wall clock at which it was taken.
class CastCamera : public CVirtualCamera {
public:
    CastCamera(CMediaProcess* pipeline, int frameRate, bool timed)
        : CVirtualCamera(pipeline, frameRate), m_bTimed(timed) {}

protected:
    void DeliverPicture(int pixFormat, const AVFrame* frame) override {
        if (!m_bTimed) return CVirtualCamera::DeliverPicture(pixFormat, frame);
        int64_t age = av_gettime() - frame->pts;
        uint64_t handed = NoteHanding(MonotonicUs() - static_cast<uint64_t>(age > 0 ? age : 0));
        CVirtualCamera::DeliverPicture(pixFormat, frame);
        NoteHandedOver(handed);
    }

private:
    bool m_bTimed;
};

// Times the delivery of every timer event on the UI thread: the grabber's ticks.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool timing = false;
    bool notify(QObject* receiver, QEvent* event) override {
        if (!timing || event->type() != QEvent::Timer) return QApplication::notify(receiver, event);
        g_tickStartUs = MonotonicUs();
        bool r = QApplication::notify(receiver, event);
        std::lock_guard<std::mutex> lk(g_stats.mutex);
        g_stats.tickMs.push_back((MonotonicUs() - g_tickStartUs) / 1000.0);
        return r;
    }
};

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
    // A call's big blocks (the encoder's and scaler's pictures) then come from mappings of
    // their own, so their memory goes back to the system when the cast ends.
    QvSetAllocatorMapThreshold();
    TimedApplication app(argc, argv);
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
    // As the program does: the camera opens with the connection, and sharing takes it when it
    // delivered data by then.
    CastCamera camera(&pipe, o.fps, o.stats);
    bool fromCamera = false;
    if (!o.grabber) {
        camera.InitVirtualCamera();
        QElapsedTimer wait;
        wait.start();
        while (camera.IsOpen() && !camera.IsVirtualCameraData() && wait.elapsed() < 2000) QvSleep(10);
        fromCamera = camera.IsVirtualCameraData();
    }
    fprintf(stderr, "qv_castcli: pictures from the %s\n", fromCamera ? "virtual camera" : "desktop grabber");
    if (o.stats) printf("road: %s\n", fromCamera ? "virtual camera" : "desktop grabber");

    app.timing = o.stats;
    double cpu0 = CpuSeconds();
    {
        std::lock_guard<std::mutex> lk(g_stats.mutex);
        g_stats.windowStartUs = MonotonicUs();
        if (o.seconds > 0) g_stats.windowEndUs = g_stats.windowStartUs + static_cast<uint64_t>(o.seconds * 1e6);
    }
    if (fromCamera)
        camera.SetPushVirtualCamera();
    else
        grabber.Start(desktop, nullptr, o.fps);
    if (o.seconds > 0)
        QTimer::singleShot(static_cast<int>(o.seconds * 1000), Qt::PreciseTimer, &app, &QApplication::quit);
    app.exec();
    app.timing = false;
    camera.ClearPushVirtualCamera();
    grabber.Stop();
    double cpu = CpuSeconds() - cpu0;
    camera.CloseVirtualCamera();
    capture.StopAudio();
    capture.Close();
    pipe.UpStreamRecorder().CloseTsFile();
    pipe.Close();

    if (o.stats) {
        std::lock_guard<std::mutex> lk(g_stats.mutex);
        size_t frames = g_stats.pipelineMs.size();
        double configured = o.seconds * o.fps;
        printf("frames delivered: %zu of %.0f configured (%.1f %%; %zu in all)\n", g_stats.framesInWindow, configured,
               configured > 0 ? g_stats.framesInWindow * 100.0 / configured : 0.0, frames);
        printf("grab-to-transport latency ms: median %.2f p95 %.2f\n", Percentile(g_stats.latencyMs, 0.5),
               Percentile(g_stats.latencyMs, 0.95));
        printf("  taken until handed to the pipeline ms: median %.2f p95 %.2f\n", Percentile(g_stats.captureMs, 0.5),
               Percentile(g_stats.captureMs, 0.95));
        printf("  pipeline's share of the hand-over (scale, queue) ms: median %.2f p95 %.2f\n",
               Percentile(g_stats.sinkMs, 0.5), Percentile(g_stats.sinkMs, 0.95));
        printf("  arrival in the pipeline until the transport ms: median %.2f p95 %.2f\n",
               Percentile(g_stats.pipelineMs, 0.5), Percentile(g_stats.pipelineMs, 0.95));
        if (!fromCamera)
            printf("grabber tick on UI thread ms: median %.2f p95 %.2f (%zu timer events, %zu pictures)\n",
                   Percentile(g_stats.tickMs, 0.5), Percentile(g_stats.tickMs, 0.95), g_stats.tickMs.size(),
                   g_stats.captureMs.size());
        printf("cpu per frame ms: %.2f (process cpu %.2f s)\n", frames ? cpu * 1000 / frames : 0.0, cpu);
        printf("video kbit/s: %.0f, audio chunks: %llu\n", o.seconds > 0 ? g_stats.videoBytes * 8 / 1000.0 / o.seconds : 0.0,
               static_cast<unsigned long long>(g_stats.audioChunks.load()));
    }
    return 0;
}
