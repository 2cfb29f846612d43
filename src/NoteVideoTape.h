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

class CNoteVideoTape {
public:
    CNoteVideoTape();
    virtual ~CNoteVideoTape();
    CNoteVideoTape(const CNoteVideoTape&) = delete;
    CNoteVideoTape& operator=(const CNoteVideoTape&) = delete;

    // Where every grab goes (the media pipeline); without a sink grabs go nowhere.
    void SetFrameSink(ScreenFrameSink sink, void* user);

    // Grabs `window` (only the desktop window is grabbed) every 1000 / frameRate ms. The
    // rectangle is replaced at every tick by the whole screen while the frame is hidden.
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
    int SkippedTicks() const { return m_nSkippedTicks; }
    void SetFrameMode(uint8_t mode);
    uint8_t FrameMode() const { return m_nFrameMode; }
    CRecordingMarkDlg* FrameWindow() const { return m_pFrameWnd.get(); }
    // The timer's period in ms, 0 when no timer runs.
    int TimerInterval() const;
    bool TimerActive() const;

private:
    void DestroyFrameWindow();
    bool EnsureDisplay();

    unsigned long m_hCaptureWnd;
    std::unique_ptr<QTimer> m_pTimer;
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
