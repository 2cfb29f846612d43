/*
 * Opens an FFmpeg screen-grab input, decodes its video on a dedicated thread and passes a
 * thinned-out share of the pictures to the media pipeline. SetSource, or the primary-screen
 * default, decides what InitVirtualCamera opens. InitVirtualCamera builds the format context,
 * decoder and frame, then starts the thread that runs CaptureLoop. Three atomic flags are shared
 * with that thread: the running flag ends the loop, the push flag gates delivery, and the data
 * flag records that a packet arrived.
 */
#include "VirtualCamera.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "MediaProcess.h"
#include "QvCommon.h"
#include "QvScreenInput.h"
#include "log4z.h"

namespace {

constexpr int kCameraFrameRate = 30;

}  // namespace

// Example: frameRate 10 gives step 3 (every third of 30 pictures). 20 gives 1 because 30/20
// truncates, and both 60 and 0 give 1.
int VirtualCameraFrameStep(int frameRate) {
    if (frameRate < 1) return 1;
    int step = kCameraFrameRate / frameRate;
    return step < 1 ? 1 : step;
}

CVirtualCamera::CVirtualCamera(CMediaProcess* pipeline, int frameRate)
    : m_pFormatContext_In(nullptr),
      m_pCodecContext_In(nullptr),
      m_nVideoStreamIndex(0),
      m_pFrame_In(nullptr),
      m_bCaptureRunning(0),
      m_bPushVirtualCamera(0),
      m_bVirtualCameraData(0),
      m_pPipeline(pipeline),
      m_nFrameRate(frameRate),
      m_nSourceWidth(0),
      m_nSourceHeight(0),
      m_bSourceSet(false) {}

CVirtualCamera::~CVirtualCamera() { CloseVirtualCamera(); }

void CVirtualCamera::SetSource(const char* format, const char* url, int width, int height) {
    // Null arguments become empty strings. After this call, later opens no longer use the
    // primary-screen default.
    m_sourceFormat = format ? format : "";
    m_sourceUrl = url ? url : "";
    m_nSourceWidth = width;
    m_nSourceHeight = height;
    m_bSourceSet = true;
}

void CVirtualCamera::ReleaseInput() {
    // Each of these FFmpeg frees takes the pointer's address and leaves it null, so ReleaseInput
    // can run repeatedly, including on a partly opened camera.
    avcodec_free_context(&m_pCodecContext_In);
    avformat_close_input(&m_pFormatContext_In);
    av_frame_free(&m_pFrame_In);
}

int CVirtualCamera::InitVirtualCamera() {
    // The thread works on the members below: an open camera is closed before they change.
    if (m_pFormatContext_In || m_VideoCaptureThread.IsRunning()) CloseVirtualCamera();

    std::string format = QvScreenInputName(), url;
    int width = 0, height = 0;
    if (m_bSourceSet) {
        format = m_sourceFormat;
        url = m_sourceUrl;
        width = m_nSourceWidth;
        height = m_nSourceHeight;
    } else {
        QvPrimaryScreenSource(&url, &width, &height);
    }

    AVDictionary* options = nullptr;
    char size[32];
    snprintf(size, sizeof(size), "%dx%d", width, height);
    // The 30 pictures a second requested here match kCameraFrameRate, which VirtualCameraFrameStep
    // divides by the configured rate.
    av_dict_set(&options, "framerate", "30", 0);
    av_dict_set(&options, "video_size", size, 0);
    av_dict_set(&options, "draw_mouse", "1", 0);

    const AVInputFormat* input = QvFindInputFormat(format.c_str());
    if (!input) {
        LOGE("Cannot found %s support!", format.c_str());
        av_dict_free(&options);
        return 1;
    }
    int ret = avformat_open_input(&m_pFormatContext_In, url.c_str(), input, &options);
    av_dict_free(&options);
    if (ret != 0) {
        LOGE("avformat_open_input failed return:%d for virtual camera:%s!", ret, url.c_str());
        // Clearing the pointer keeps IsOpen() false after a failed open.
        m_pFormatContext_In = nullptr;
        return 1;
    }
    ret = avformat_find_stream_info(m_pFormatContext_In, nullptr);
    if (ret < 0) {
        LOGE("avformat_find_stream_info failed return:%d for virtual camera:%s!", ret, url.c_str());
        ReleaseInput();
        return 1;
    }
    for (unsigned i = 0; i < m_pFormatContext_In->nb_streams; ++i) {
        if (m_pFormatContext_In->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            m_nVideoStreamIndex = static_cast<int>(i);
            break;
        }
    }
    const AVCodecParameters* par =
        m_nVideoStreamIndex >= 0 && static_cast<unsigned>(m_nVideoStreamIndex) < m_pFormatContext_In->nb_streams
            ? m_pFormatContext_In->streams[m_nVideoStreamIndex]->codecpar
            : nullptr;
    if (par) {
        // The context is filled from the stream's parameters. If copying them fails, the context
        // is freed, and the null check below reports the failure.
        m_pCodecContext_In = avcodec_alloc_context3(nullptr);
        if (m_pCodecContext_In && avcodec_parameters_to_context(m_pCodecContext_In, par) < 0)
            avcodec_free_context(&m_pCodecContext_In);
    }
    if (!m_pCodecContext_In) {
        LOGE("m_pCodecContext_In(index:%d) get failed for virtual camera:%s!", m_nVideoStreamIndex, url.c_str());
        ReleaseInput();
        return 1;
    }
    const AVCodec* decoder = avcodec_find_decoder(m_pCodecContext_In->codec_id);
    ret = decoder ? avcodec_open2(m_pCodecContext_In, decoder, nullptr) : AVERROR_DECODER_NOT_FOUND;
    if (ret != 0) {
        LOGE("avcodec_open2 failed:%d with codec id:%d!", ret, static_cast<int>(m_pCodecContext_In->codec_id));
        ReleaseInput();
        return 1;
    }
    m_pFrame_In = av_frame_alloc();
    if (!m_pFrame_In) {
        LOGE("av_frame_alloc failed for virtual camera capture!");
        ReleaseInput();
        return 1;
    }

    // The flags are reset before the thread starts: the push begins off, and the data flag
    // reflects only packets from this open. The running flag must already be 1 when Create runs,
    // or the loop would exit at once.
    m_bPushVirtualCamera = 0;
    m_bVirtualCameraData = 0;
    m_bCaptureRunning = 1;
    m_VideoCaptureThread.SetName("VideoCaptureThr");
    if (m_VideoCaptureThread.Create(&CVirtualCamera::VideoCaptureThrProc, &CVirtualCamera::VideoCaptureThrStop, this)) {
        LOGI("Init virtual camera capture success!");
    } else {
        LOGE("Video capture thread create failed!");
        // If the thread did not start, the input is released, so IsOpen() reads false.
        m_bCaptureRunning = 0;
        ReleaseInput();
    }
    return 1;
}

void CVirtualCamera::CloseVirtualCamera() {
    m_bPushVirtualCamera = 0;
    // The flags drop before the thread is closed, so the loop sees the stop. The input is released
    // only afterwards, because the loop uses the format context, decoder and frame.
    m_bCaptureRunning = 0;
    m_bVirtualCameraData = 0;
    m_VideoCaptureThread.Close();
    ReleaseInput();
}

int CVirtualCamera::VideoCaptureThrProc(void* user) {
    return user ? static_cast<CVirtualCamera*>(user)->CaptureLoop() : 0;
}

int CVirtualCamera::VideoCaptureThrStop(void* user) {
    // Passed to the thread as its stop routine: clearing the flag ends CaptureLoop at its next
    // check.
    if (user) static_cast<CVirtualCamera*>(user)->m_bCaptureRunning = 0;
    return 0;
}

void CVirtualCamera::DeliverPicture(int pixFormat, const AVFrame* frame) {
    if (m_pPipeline) m_pPipeline->SendVideoData(pixFormat, frame);
}

int CVirtualCamera::CaptureLoop() {
    const unsigned step = static_cast<unsigned>(VirtualCameraFrameStep(m_nFrameRate));
    unsigned counter = 0;
    AVPacket* packet = av_packet_alloc();
    if (!packet) {
        LOGE("av_packet_alloc failed for virtual camera capture!");
        return 0;
    }
    bool stop = false;
    while (m_bCaptureRunning.load() && !stop) {
        // A failed read is retried after the pause, for as long as the running flag stays set.
        if (av_read_frame(m_pFormatContext_In, packet) >= 0) {
            // A close while the read waited: the packet is neither decoded nor handed on.
            if (!m_bCaptureRunning.load()) {
                av_packet_unref(packet);
                break;
            }
            // Every packet that is read marks the camera as having data, whether or not it is
            // video and whether or not the push is on.
            m_bVirtualCameraData = 1;
            // Packets are decoded only while the push is on; otherwise they are read and dropped.
            if (packet->stream_index == m_nVideoStreamIndex && m_bPushVirtualCamera.load() &&
                avcodec_send_packet(m_pCodecContext_In, packet) == 0) {
                while (avcodec_receive_frame(m_pCodecContext_In, m_pFrame_In) == 0) {
                    if (!m_bCaptureRunning.load()) {
                        stop = true;
                    } else if (++counter % step == 0) {
                        DeliverPicture(m_pCodecContext_In->pix_fmt, m_pFrame_In);
                    }
                    av_frame_unref(m_pFrame_In);
                    if (stop) break;
                }
            }
            av_packet_unref(packet);
        }
        // After a stop found during decoding, the loop leaves without pausing.
        if (!stop) QvSleep(3);
    }
    av_packet_free(&packet);
    return 0;
}
