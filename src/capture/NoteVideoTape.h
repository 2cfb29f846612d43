// The desktop grabber: on a timer of the UI thread it grabs the primary screen with its
// cursor, makes both sides multiples of 8 and hands the picture to the frame sink.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "CaptureRoi.h"
#include "QvCommon.h"
#include "RecordingMarkDlg.h"

class QTimer;
class CQvX11ScreenGrab;

// When the grabber's ticks fall due: the k-th tick k * 1000 / frameRate ms after the start on
// the millisecond clock, so that the frame rate holds whatever a tick costs and however late
// the timer wakes. Ticks overdue after a short hiccup of the UI thread follow at once until
// the grid is reached again; after a longer stall the missed ticks are given up.
class CGrabSchedule {
public:
    // Overdue ticks caught up after a hiccup; further behind, the missed ticks are given up.
    static constexpr uint64_t kCatchUpTicks = 3;

    void Start(uint32_t nowMs, int frameRate);
    // Milliseconds until the next tick is due, 0 when it is due already.
    uint32_t DelayUntilNext(uint32_t nowMs) const;
    // The due tick fired at nowMs: the next one follows it on the schedule, at once when it
    // is overdue; when more than kCatchUpTicks are overdue, the first one due after nowMs.
    void OnTick(uint32_t nowMs);
    int FrameRate() const { return m_nFrameRate; }

private:
    // Offset of tick k from the start, in ms.
    uint64_t Due(uint64_t k) const { return k * 1000 / static_cast<uint64_t>(m_nFrameRate); }

    uint32_t m_unStartMs = 0;  // moved on by whole seconds, so the offsets stay small
    int m_nFrameRate = 1;
    uint64_t m_unNext = 1;     // index of the next tick
};

class CNoteVideoTape {
public:
    CNoteVideoTape();
    virtual ~CNoteVideoTape();
    CNoteVideoTape(const CNoteVideoTape&) = delete;
    CNoteVideoTape& operator=(const CNoteVideoTape&) = delete;

    // Where every grab goes (the media pipeline); without a sink grabs go nowhere.
    void SetFrameSink(ScreenFrameSink sink, void* user);

    // Grabs `window` (only the desktop window is grabbed) frameRate times a second, every
    // 1000 / frameRate ms on average. The rectangle is replaced at every tick by the whole
    // screen while the frame is hidden.
    void Start(unsigned long window, const MarkRect* rect, int frameRate);
    void StartTimer(int frameRate);
    void Stop();
    // One grab; the timer calls it.
    void TimerProc();

    // The desktop (root) window of the display, 0 without a display.
    unsigned long GetDesktopWindow();
    // The primary screen's size.
    void GetScreenSize(int& width, int& height);

    void SetPause(int pause) { m_nPause = pause; }
    // The show switch, applied at the next tick: 1 shows the frame window and grabs only its
    // marked rectangle; 0 (the start value) keeps the frame hidden and grabs the whole screen.
    void SetShowFrame(uint8_t show) { m_bShowFrame = show; }
    int SkippedTicks() const { return m_nSkippedTicks; }
    // The frame window's mode (CRecordingMarkDlg::SetMode), kept for the frame windows
    // made from now on and given to the one that exists.
    void SetFrameMode(uint8_t mode);
    uint8_t FrameMode() const { return m_nFrameMode; }
    // Hands the kept mode to the frame window, when there is one.
    void ApplyFrameMode();
    // The frame window, null between a start and the first tick.
    CRecordingMarkDlg* FrameWindow() const { return m_pFrameWnd.get(); }
    // Debug dump: writes the image (rows top-down and tightly packed, B, G, R[, X] bytes,
    // bitCount 24 or 32) to `path` as a top-down bitmap file, each row padded to 4 bytes as
    // the header says. False, with a log line, when the image or the file is refused.
    static bool DumpBitmap(const char* path, const uint8_t* image, int width, int height, int bitCount);

    // The timer's nominal period in ms (1000 / frame rate), 0 when no timer runs.
    int TimerInterval() const;
    bool TimerActive() const;

private:
    void DestroyFrameWindow();
    bool EnsureDisplay();
    void OnTimer();

    unsigned long m_hCaptureWnd;
    std::unique_ptr<QTimer> m_pTimer;
    CGrabSchedule m_schedule;
    QvCriticalSection* m_pLock;
    int m_nPause;
    int m_nSkippedTicks;
    std::unique_ptr<CRecordingMarkDlg> m_pFrameWnd;
    int m_bFirstFrame;
    MarkRect m_captureRect;
    int m_nFrameRate;
    uint8_t m_nSourceFlag;
    uint8_t m_bShowFrame;
    uint8_t m_bFrameShown;
    uint8_t m_nFrameMode;
    ScreenFrameSink m_pSink;
    void* m_pSinkUser;
    std::unique_ptr<CQvX11ScreenGrab> m_pGrab;
    std::vector<uint8_t> m_image;
};
