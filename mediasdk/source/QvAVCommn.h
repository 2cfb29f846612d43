// The transport of one media connection: the audio, video and video-feedback channels,
// the receive queues, the report thread and the request records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "QvClock.h"
#include "QvCommon.h"
#include "QvEvent.h"
#include "QvThread.h"
#include "QvRTPComm.h"
#include "QvStreamParams.h"

class CQvThreadProcessData2;

// What the network watch reads once per tick.
struct NetworkWatchStat {
    int nRtt;           // smoothed round-trip time, ms
    int nNackRequests;  // retransmission requests received since the previous call
    int nIdrRequests;   // key-frame requests received since the previous call
};

class CQvAudioReciveProcess : public CQvCommReciveProcess {
public:
    typedef void (*DataFunc)(void* user, int len, const uint8_t* data);
    typedef int (*OtherFunc)(void* user);
    CQvAudioReciveProcess(DataFunc f, OtherFunc o, void* user) : m_f(f), m_o(o), m_user(user) {}
    void OnRecvData(int len, const uint8_t* data) override {
        if (m_f) m_f(m_user, len, data);
    }
    int OnOther() override { return m_o ? m_o(m_user) : 0; }

private:
    DataFunc m_f;
    OtherFunc m_o;
    void* m_user;
};
// The video receive object has the same body.
typedef CQvAudioReciveProcess CQvVideoReciveProcess;

class CQvNeedRemoteRetransRequest : public CQvNeedRemoteRetransRequestBase {
public:
    typedef void (*RequestFunc)(void* user, uint16_t first, uint16_t last);
    typedef int (*RttFunc)(void* user);
    CQvNeedRemoteRetransRequest(RequestFunc f, RttFunc r, void* user) : m_f(f), m_r(r), m_user(user) {}
    void RequestRetrans(uint16_t first, uint16_t last) override {
        if (m_f) m_f(m_user, first, last);
    }
    int GetRtt() override { return m_r ? m_r(m_user) : 0; }

private:
    RequestFunc m_f;
    RttFunc m_r;
    void* m_user;
};

class CQvAVCommn {
public:
    // The report period, the key-frame request limit and the channels read the clock (null:
    // the machine's), which outlives the object.
    explicit CQvAVCommn(IQvClock* clock = nullptr);
    virtual ~CQvAVCommn();
    // Used only when no receive function is registered.
    virtual void OnAudioData(int len, const uint8_t* data) {}
    virtual void OnVideoData(int len, const uint8_t* data) {}

    bool Create(int fecMethod, int fecRatio, int fecGroupSize, SendFunc sendVideo, SendFunc sendAudio,
                SendFunc sendVideoNack, void* sendUser, void* sendNackUser, RecvFunc recvVideo,
                RecvFunc recvAudio, void* recvUser);
    void Destroy();

    int SendAudio(int len, const uint8_t* data);
    int SendVideo(int len, const uint8_t* data, int frameCount, int frameIndex);

    // One datagram of a flow's socket: 1 when its channel fully accepted it (a valid report,
    // or a valid data block: on a feedback channel only a well-formed request record), the
    // only datagrams that may re-target the flow; 0 otherwise. With untrusted (from a port the
    // flow does not follow) only such a datagram reaches the channel's window.
    int OnRecvAudio(const uint8_t* data, int len, bool untrusted = false);
    int OnRecvVideo(const uint8_t* data, int len, bool untrusted = false);
    int OnRecvAudioNack(const uint8_t* data, int len, bool untrusted = false);
    int OnRecvVideoNack(const uint8_t* data, int len, bool untrusted = false);

    bool GetStatistics(NetworkWatchStat* stat);
    int GetRtt();
    void SetVideoNack(int on);
    void SetAudioNack(int on);
    void EnableDynamicFecGroupSize();
    void DisableVideoFua();
    void SetVideoFecOffset(int percent);
    void SetIdrRequestCallback(IdrRequestFunc fn, void* user);
    void SetFrameRateForSmoother(uint32_t fps);
    // FEC encoding on or off for the audio and the video channel together.
    void EnableFec(bool on);
    // The video channel's loss simulation (mode 1: every param-th packet, mode 2: param
    // percent drawn from a bag of 100; any other mode sends everything).
    void SetVideoLossSimulation(int mode, int param);
    static int GetVersion() { return 2018052201; }

    // Requests (asking and answering side).
    static void RequestAudioRetrans(void* user, uint16_t first, uint16_t last);
    static void RequestVideoRetrans(void* user, uint16_t first, uint16_t last);
    static void SendIdrRequest(void* user);
    static void OnAudioNackRequest(void* user, int len, const uint8_t* data);
    static void OnVideoNackRequest(void* user, int len, const uint8_t* data);
    static int GetAudioNackRtt(void* user);
    static int GetVideoNackRtt(void* user);

    CQvRTPSliceCommn& AudioChannel() { return m_objAudioPros; }
    CQvRTPSliceCommn& VideoChannel() { return m_objVideoPros; }
    CQvRTPSliceCommn& VideoNackChannel() { return m_objVideoNackPros; }
    // Whether the report thread sends the video feedback channel's reports (NACK on and the
    // channel created): only then can a peer echo one of them.
    bool SendsFeedbackReports() const { return m_nVideoNack.load() && m_bVideoNackCreated.load(); }
    int GetSmoothedRtt() const { return m_nSmoothedRtt.load(); }
    // One round of the RTT filter (the report thread runs it; exposed for tests).
    void FeedRttFilter(uint32_t sample);

private:
    static int ReportThreadProc(void* user);
    static int ReportThreadStop(void* user) { return 0; }
    static void QueueRecvAudio(void* user, int len, const uint8_t* data);
    static void QueueRecvVideo(void* user, int len, const uint8_t* data);
    static int NoOther(void* user) { return 0; }
    static int DeliverRecvAudio(int len, unsigned char* data, void* user);
    static int DeliverRecvVideo(int len, unsigned char* data, void* user);
    // What the two above do for the audio or video flow.
    void QueueRecv(bool video, int len, const uint8_t* data);
    void DeliverRecv(bool video, int len, unsigned char* data);
    void SendRequestRecord(uint32_t type, uint16_t first, uint16_t last);
    void ConfigureVideoFec(int fecMethod, int fecRatio, int fecGroupSize);
    void CreateVideoNackChannel(SendFunc sendVideoNack, void* sendNackUser);

    CQvThread m_thdCreateHandle;
    IQvClock& m_clock;
    CQvRTPSliceCommn m_objAudioPros;
    CQvRTPSliceCommn m_objAudioNackPros;
    CQvRTPSliceCommn m_objVideoPros;
    CQvRTPSliceCommn m_objVideoNackPros;
    std::atomic<int> m_bAudioNackCreated{0};
    std::atomic<int> m_bVideoNackCreated{0};

    std::unique_ptr<CQvCommReciveProcess> m_pAudioRecv;
    std::unique_ptr<CQvCommReciveProcess> m_pVideoRecv;
    std::unique_ptr<CQvCommReciveProcess> m_pAudioNackRecv;
    std::unique_ptr<CQvCommReciveProcess> m_pVideoNackRecv;
    std::unique_ptr<CQvNeedRemoteRetransRequestBase> m_pAudioRetrans;
    std::unique_ptr<CQvNeedRemoteRetransRequestBase> m_pVideoRetrans;

    QvCriticalSection* m_lockAudioSend;
    QvCriticalSection* m_lockVideoSend;
    QvCriticalSection* m_lockAudioQueue;
    QvCriticalSection* m_lockVideoQueue;
    QvCriticalSection* m_lockAudioRecv;
    QvCriticalSection* m_lockVideoRecv;
    QvCriticalSection* m_lockAudioDeliver;
    QvCriticalSection* m_lockVideoDeliver;
    QvCriticalSection* m_lockAudioNackRecv;
    QvCriticalSection* m_lockVideoNackRecv;

    CQvEvent m_event;
    std::atomic<uint8_t> m_bStop{1};
    std::atomic<RecvFunc> m_pRecvVideo{nullptr};
    std::atomic<RecvFunc> m_pRecvAudio{nullptr};
    std::atomic<void*> m_pRecvUser{nullptr};
    std::atomic<int> m_nVideoNack{0};
    std::atomic<int> m_nAudioNack{0};
    int m_nVideoRecvType = 1;
    int m_nAudioRecvType = 0;

    uint32_t m_rttSamples[5] = {};
    int m_nRttIndex = 0;
    float m_rttWeights[5];
    std::atomic<int> m_nSmoothedRtt{0};

    std::atomic<uint32_t> m_nVideoSent{0};
    uint32_t m_nVideoSentSeen = 0;
    std::atomic<int> m_bActive{0};
    uint32_t m_nLastNackCount = 0;
    uint32_t m_nLastIdrCount = 0;
    uint32_t m_nNackRounds = 0;

    std::atomic<uint32_t> m_nRequestCounter{0};
    std::atomic<uint32_t> m_nLastIdrTime{0};
    std::atomic<int> m_bIdrTimeSet{0};

    std::unique_ptr<CQvThreadProcessData2> m_pAudioQueue;
    std::unique_ptr<CQvThreadProcessData2> m_pVideoQueue;
};
