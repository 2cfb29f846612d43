/*
 * Grabs the primary X screen on a timer and hands each picture to the frame sink. A single-shot Qt
 * timer is re-armed from CGrabSchedule, which numbers ticks from a start time that moves on by
 * whole seconds. Each tick runs TimerProc under the object's lock, the same lock that SetFrameSink
 * and Start take. TimerProc keeps the region frame window in step, blacks out everything outside
 * the capture rectangle and draws the cursor. It then scales the picture to BGR24 with both sides
 * rounded up to a multiple of 8 and passes it, with the region, to the sink.
 */
#include "NoteVideoTape.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "QvByteOrder.h"
#include "QvX11Grab.h"
#include "log4z.h"

namespace {
// Rounds up to a multiple of 8: 1366 gives 1368, and 1080 stays 1080.
constexpr uint32_t Ceil8(uint32_t v) { return (v + 7u) & ~7u; }
}  // namespace

void CGrabSchedule::Start(uint32_t nowMs, int frameRate) {
    m_unStartMs = nowMs;
    m_nFrameRate = frameRate < 1 ? 1 : frameRate;
    m_unNext = 1;
}

uint32_t CGrabSchedule::DelayUntilNext(uint32_t nowMs) const {
    // The difference is taken in 32 bits, so a tick count that wraps still gives the right elapsed
    // time; a tick already due gives 0.
    const uint64_t elapsed = static_cast<uint32_t>(nowMs - m_unStartMs);
    const uint64_t due = Due(m_unNext);
    return due > elapsed ? static_cast<uint32_t>(due - elapsed) : 0;
}

void CGrabSchedule::OnTick(uint32_t nowMs) {
    const uint64_t elapsed = static_cast<uint32_t>(nowMs - m_unStartMs);
    uint64_t next = m_unNext + 1;
    // A tick that is late, but not by kCatchUpTicks, keeps the plain next number, which
    // DelayUntilNext turns into a delay of 0.
    if (Due(next + kCatchUpTicks) <= elapsed) {
        // Further behind than a short hiccup: the first tick due after now; the ticks missed
        // in between are given up rather than grabbed back to back.
        next = elapsed * static_cast<uint64_t>(m_nFrameRate) / 1000;
        while (Due(next) <= elapsed) ++next;
    }
    // Whole seconds passed move the start on (the clock wraps; the offsets stay small).
    const uint64_t seconds = (next - 1) / static_cast<uint64_t>(m_nFrameRate);
    // At 30 per second, a next tick of 31 moves the start on by 1000 ms and becomes tick 1, so
    // tick numbers stay within 1 to the rate.
    m_unStartMs += static_cast<uint32_t>(seconds * 1000);
    m_unNext = next - seconds * static_cast<uint64_t>(m_nFrameRate);
}

CNoteVideoTape::CNoteVideoTape()
    : m_hCaptureWnd(0),
      m_pTimer(nullptr),
      m_pLock(QvCreateLock()),
      m_nPause(0),
      m_nSkippedTicks(0),
      m_pFrameWnd(nullptr),
      m_bFirstFrame(0),
      m_nFrameRate(30),
      m_nSourceFlag(1),
      m_bShowFrame(0),
      m_bFrameShown(0),
      m_nFrameMode(1),
      m_pSink(nullptr),
      m_pSinkUser(nullptr),
      m_pGrab(std::make_unique<CQvX11ScreenGrab>()) {}

CNoteVideoTape::~CNoteVideoTape() {
    Stop();
    // The timer is released before the grabber, which ends its connection to OnTimer first.
    m_pTimer.reset();
    m_pGrab.reset();
    QvDestroyLock(m_pLock);
}

void CNoteVideoTape::SetFrameSink(ScreenFrameSink sink, void* user) {
    CQvMutex guard(m_pLock);
    m_pSink = sink;
    m_pSinkUser = user;
}

bool CNoteVideoTape::EnsureDisplay() { return m_pGrab->IsOpen() || m_pGrab->Open(nullptr); }

unsigned long CNoteVideoTape::GetDesktopWindow() { return EnsureDisplay() ? m_pGrab->RootWindowId() : 0; }

void CNoteVideoTape::GetScreenSize(int& width, int& height) {
    width = height = 0;
    if (!EnsureDisplay()) return;
    QvScreenRect r = m_pGrab->PrimaryScreen();
    width = r.width;
    height = r.height;
}

bool CNoteVideoTape::DumpBitmap(const char* path, const uint8_t* image, int width, int height, int bitCount) {
    constexpr uint32_t kInfoBytes = 40;  // the info header behind the 14-byte file header
    constexpr uint32_t kHeaderBytes = 14 + kInfoBytes;
    // Only 24- and 32-bit pictures with a positive size are written, and the image rows come
    // packed, without padding.
    if (!path || !image || width <= 0 || height <= 0 || (bitCount != 24 && bitCount != 32)) {
        LOGI("DumpBitmap refused: %dx%d at %d bits", width, height, bitCount);
        return false;
    }
    const uint64_t rowBytes = (uint64_t)width * (uint64_t)(bitCount / 8);
    // Bitmap rows are padded to 4 bytes: 1366 pixels at 24 bits are 4098 bytes, written with 2
    // zero bytes to make 4100.
    const uint64_t paddedRow = (rowBytes + 3) & ~(uint64_t)3;
    const uint64_t imageBytes = paddedRow * (uint64_t)height;
    // The whole file's size must fit the header's 32-bit field.
    if (kHeaderBytes + imageBytes > UINT32_MAX) {
        LOGI("DumpBitmap refused: %dx%d at %d bits does not fit a bitmap file", width, height, bitCount);
        return false;
    }
    uint8_t header[kHeaderBytes] = {};
    header[0] = 'B';
    header[1] = 'M';
    QvPutLe32(header + 2, kHeaderBytes + (uint32_t)imageBytes);
    QvPutLe32(header + 10, kHeaderBytes);
    QvPutLe32(header + 14, kInfoBytes);
    QvPutLe32(header + 18, (uint32_t)width);
    QvPutLe32(header + 22, (uint32_t)-height);  // negative: rows top-down
    QvPutLe16(header + 26, 1);
    QvPutLe16(header + 28, (uint16_t)bitCount);
    QvPutLe32(header + 30, 0);  // no compression
    QvPutLe32(header + 34, (uint32_t)imageBytes);
    QvPutLe32(header + 38, 100);  // pixels per metre
    QvPutLe32(header + 42, 100);

    FILE* f = fopen(path, "wb");
    if (!f) {
        LOGI("open file failed! %s: %s", path, strerror(errno));
        return false;
    }
    const uint8_t pad[3] = {0, 0, 0};
    bool ok = fwrite(header, 1, sizeof(header), f) == sizeof(header);
    for (int y = 0; ok && y < height; ++y) {
        ok = fwrite(image + (size_t)y * rowBytes, 1, (size_t)rowBytes, f) == rowBytes &&
             fwrite(pad, 1, (size_t)(paddedRow - rowBytes), f) == paddedRow - rowBytes;
    }
    // A failed close counts as a failure too, since buffered bytes may only be written then.
    if (fclose(f) != 0) ok = false;
    if (!ok) LOGI("write file failed! %s: %s", path, strerror(errno));
    return ok;
}

void CNoteVideoTape::SetFrameMode(uint8_t mode) {
    m_nFrameMode = mode;
    ApplyFrameMode();
}

void CNoteVideoTape::ApplyFrameMode() {
    if (m_pFrameWnd) m_pFrameWnd->SetMode(m_nFrameMode);
}

// The interval is in whole milliseconds: 30 per second gives 33. It is 0 while the timer is idle.
int CNoteVideoTape::TimerInterval() const { return TimerActive() ? 1000 / m_schedule.FrameRate() : 0; }

bool CNoteVideoTape::TimerActive() const { return m_pTimer && m_pTimer->isActive(); }

void CNoteVideoTape::DestroyFrameWindow() {
    m_pFrameWnd.reset();
    m_bFrameShown = 0;
}

void CNoteVideoTape::Start(unsigned long window, const MarkRect* rect, int frameRate) {
    CQvMutex guard(m_pLock);
    m_hCaptureWnd = window;
    // Without a rectangle, the whole primary screen is taken, 0 by 0 when no display opens.
    // TimerProc replaces the rectangle at each tick unless the frame is to be shown and no frame
    // window exists.
    if (rect) {
        m_captureRect = *rect;
    } else {
        int w, h;
        GetScreenSize(w, h);
        m_captureRect = MarkRect{0, 0, w, h};
    }
    Stop();
    m_nFrameRate = frameRate;
    if (window) StartTimer(frameRate);
}

void CNoteVideoTape::StartTimer(int frameRate) {
    // A restart drops the frame window; the next tick may make a new one.
    DestroyFrameWindow();
    if (m_pTimer) m_pTimer->stop();
    if (frameRate < 1) {
        // The period is 1000 / rate: a rate below 1 would divide by zero.
        LOGW("Grab frame rate %d raised to 1", frameRate);
        frameRate = 1;
    }
    m_bFirstFrame = 1;
    // The timer is made once, as a single-shot timer, and OnTimer re-arms it with the schedule's
    // delay each time.
    if (!m_pTimer) {
        m_pTimer = std::make_unique<QTimer>();
        m_pTimer->setTimerType(Qt::PreciseTimer);
        m_pTimer->setSingleShot(true);
        QObject::connect(m_pTimer.get(), &QTimer::timeout, [this] { OnTimer(); });
    }
    const uint32_t now = QvGetTickCount();
    m_schedule.Start(now, frameRate);
    m_pTimer->start(static_cast<int>(m_schedule.DelayUntilNext(now)));
}

// A tick of the timer: one grab, then the timer is set for the next tick on the schedule
// (a timer that only re-armed itself after each tick would lose the tick's cost every time).
void CNoteVideoTape::OnTimer() {
    // The schedule moves on before the grab and the delay is taken after it, so the grab's own
    // time comes off the wait.
    m_schedule.OnTick(QvGetTickCount());
    TimerProc();
    m_pTimer->start(static_cast<int>(m_schedule.DelayUntilNext(QvGetTickCount())));
}

void CNoteVideoTape::Stop() {
    if (m_pTimer) m_pTimer->stop();
    DestroyFrameWindow();
}

void CNoteVideoTape::TimerProc() {
    CQvMutex guard(m_pLock);
    // A paused capture only counts its skipped ticks.
    if (m_nPause == 1) {
        ++m_nSkippedTicks;
        return;
    }
    if (!EnsureDisplay()) return;
    const QvScreenRect screen = m_pGrab->PrimaryScreen();
    const int W = screen.width, H = screen.height;

    // The frame is a widget: it needs the widget application (a program without one
    // grabs without the frame, which stays hidden anyway).
    if (!m_pFrameWnd && qobject_cast<QApplication*>(QCoreApplication::instance())) {
        m_pFrameWnd = std::make_unique<CRecordingMarkDlg>();
        m_pFrameWnd->SetMarkRect(MarkRect{W / 4, H / 4, W / 4 + W / 2, H / 4 + H / 2});
        ApplyFrameMode();
        m_pFrameWnd->Create();
        m_pFrameWnd->hide();
    }
    // The frame is shown or hidden only when the wish has changed since the last tick.
    if (m_pFrameWnd && m_bShowFrame != m_bFrameShown) {
        if (m_bShowFrame)
            m_pFrameWnd->ShowFrame();
        else
            m_pFrameWnd->hide();
        m_bFrameShown = m_bShowFrame;
    }
    if (!m_bShowFrame)
        m_captureRect = MarkRect{0, 0, W, H};
    else if (m_pFrameWnd)
        m_captureRect = m_pFrameWnd->GetMarkRect();

    // Only the root window is grabbed; for any other window, a tick keeps the frame in step and
    // grabs nothing.
    if (m_hCaptureWnd != m_pGrab->RootWindowId() || W <= 0 || H <= 0) return;

    uint8_t* bgrx = nullptr;
    int stride = 0;
    if (!m_pGrab->Grab(screen, &bgrx, &stride)) return;
    // Only the capture rectangle is taken from the screen; the rest stays black.
    const MarkRect& c = m_captureRect;
    // Rows above or below the rectangle are cleared whole; in the other rows, the pixels left of
    // left and from right on are cleared. A rectangle from 100 to 300 keeps only columns 100 to
    // 299.
    if (c.left > 0 || c.top > 0 || c.right < W || c.bottom < H) {
        for (int y = 0; y < H; ++y) {
            uint8_t* row = bgrx + (size_t)y * stride;
            if (y < c.top || y >= c.bottom) {
                memset(row, 0, (size_t)W * 4);
                continue;
            }
            if (c.left > 0) memset(row, 0, (size_t)std::min(c.left, W) * 4);
            if (c.right < W && c.right >= 0) memset(row + (size_t)c.right * 4, 0, (size_t)(W - c.right) * 4);
        }
    }
    // The cursor is drawn after the masking, so it shows over the blacked-out part too.
    m_pGrab->DrawCursor(bgrx, stride, W, H, screen.x, screen.y);

    const uint32_t W8 = Ceil8((uint32_t)W), H8 = Ceil8((uint32_t)H);
    // At 1366 by 768, the picture becomes 1368 by 768 at three bytes a pixel, which is 3151872
    // bytes.
    const size_t len = (size_t)W8 * H8 * 3;
    try {
        if (m_image.size() != len) m_image.resize(len);
    } catch (const std::bad_alloc&) {
        m_image.clear();
        return;  // the grab is dropped
    }
    QvStretchBgrxToBgr24(bgrx, W, H, stride, m_image.data(), (int)W8, (int)H8);

    if ((uint32_t)m_captureRect.right > W8) m_captureRect.right = (int)W8;
    if ((uint32_t)m_captureRect.bottom > H8) m_captureRect.bottom = (int)H8;

    CaptureRoiRecord rec;
    rec.roi.x = (uint32_t)m_captureRect.left;
    rec.roi.y = (uint32_t)m_captureRect.top;
    rec.roi.width = (uint32_t)(m_captureRect.right - m_captureRect.left);
    rec.roi.height = (uint32_t)(m_captureRect.bottom - m_captureRect.top);
    rec.frameRate = (uint8_t)m_nFrameRate;
    rec.sourceFlag = m_nSourceFlag;
    // Set once per StartTimer, so only the first grab after it carries 1.
    rec.firstFrame = m_bFirstFrame == 1 ? 1 : 0;
    if (m_bFirstFrame == 1) m_bFirstFrame = 0;

    // The sink runs with the lock held and gets the padded size and the buffer that is kept
    // between ticks.
    if (m_pSink) m_pSink(m_pSinkUser, &rec.roi, W8, H8, (uint32_t)len, m_image.data());
}
