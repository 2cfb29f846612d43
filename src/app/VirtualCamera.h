// The virtual camera: the X display's primary screen read through FFmpeg's screen-grabbing
// input ("x11grab") on the thread "VideoCaptureThr". The thread reads and decodes all the
// time the camera is open and hands pictures to the media pipeline only while the push is
// on. The main dialog opens it once the media connection is up and closes it at every
// hang-up; sharing uses it when it delivered data, else the desktop grabber.
#pragma once

#include <atomic>
#include <string>

#include "QvThread.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
class CMediaProcess;

// The input delivers 30 pictures a second; with a lower frame rate only every n-th is
// handed on: 30 / frameRate (integer division), at least 1.
int VirtualCameraFrameStep(int frameRate);

class CVirtualCamera {
public:
    // The pipeline the pictures go to (null: they go nowhere until SetPipeline) and the
    // configured frame rate.
    explicit CVirtualCamera(CMediaProcess* pipeline = nullptr, int frameRate = 30);
    virtual ~CVirtualCamera();
    CVirtualCamera(const CVirtualCamera&) = delete;
    CVirtualCamera& operator=(const CVirtualCamera&) = delete;

    void SetPipeline(CMediaProcess* pipeline) { m_pPipeline = pipeline; }
    // Taken by the next InitVirtualCamera.
    void SetFrameRate(int frameRate) { m_nFrameRate = frameRate; }
    // What InitVirtualCamera opens: an FFmpeg input format, its URL and the picture size
    // asked for. By default "x11grab" on $DISPLAY with the primary screen's offset and size.
    void SetSource(const char* format, const char* url, int width, int height);

    // Opens the input and starts "VideoCaptureThr"; a camera still open is closed first.
    // Always 1; a failure is logged and leaves the camera closed (IsOpen() false).
    int InitVirtualCamera();
    // Stops the thread and releases the input, the decoder and the picture.
    void CloseVirtualCamera();

    static int VideoCaptureThrProc(void* user);
    static int VideoCaptureThrStop(void* user);

    // The push switch: decoded pictures go to the pipeline while it is on.
    void SetPushVirtualCamera() { m_bPushVirtualCamera = 1; }
    void ClearPushVirtualCamera() { m_bPushVirtualCamera = 0; }
    // Whether a packet was read since the camera was opened.
    bool IsVirtualCameraData() const { return m_bVirtualCameraData.load() != 0; }

    bool IsOpen() const { return m_pFormatContext_In != nullptr; }
    bool IsPushing() const { return m_bPushVirtualCamera.load() != 0; }

protected:
    // One picture for the pipeline, on "VideoCaptureThr".
    virtual void DeliverPicture(int pixFormat, const AVFrame* frame);

private:
    int CaptureLoop();
    void ReleaseInput();

    AVFormatContext* m_pFormatContext_In;
    AVCodecContext* m_pCodecContext_In;
    int m_nVideoStreamIndex;
    AVFrame* m_pFrame_In;
    CQvThread m_VideoCaptureThread;
    std::atomic<int> m_bCaptureRunning;
    std::atomic<int> m_bPushVirtualCamera;
    std::atomic<int> m_bVirtualCameraData;

    CMediaProcess* m_pPipeline;
    int m_nFrameRate;
    std::string m_sourceFormat;
    std::string m_sourceUrl;
    int m_nSourceWidth;
    int m_nSourceHeight;
    bool m_bSourceSet;
};
