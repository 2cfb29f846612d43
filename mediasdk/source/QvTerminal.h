// The face the media transport shows to the media pipeline.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvAVProcess.h"

struct QvVideoFrameInfo {
    int width;
    int height;
    int drop;
    int key;
};
struct QvAudioFrameInfo {
    int a, b, c;
};

// The pipeline's callback interface.
class CQvTermCmdIFace {
public:
    virtual ~CQvTermCmdIFace() = default;
    virtual void OnRecvVideo(int stream, uint8_t* buf, int len, int64_t pts, QvVideoFrameInfo info) = 0;
    virtual void OnRecvAudio(int stream, uint8_t* buf, int len, int64_t pts, QvAudioFrameInfo info) = 0;
    virtual int SetFrameSkip(int interval) { return 0; }
    virtual void ForceKeyFrame() {}
};

// Key-frame test on the first NAL unit; learns the picture size from an SPS while the
// given width or height is still 0.
bool QvIsKeyFrame(const uint8_t* buf, int len, int* width, int* height);

class CQvTerminal : public CAVProcess {
public:
    // The transport reads the clock (null: the machine's), which outlives the object.
    explicit CQvTerminal(CQvTermCmdIFace* owner, IQvClock* clock = nullptr);
    ~CQvTerminal() override;

    void OnVideoFrame(int stream, uint8_t* buf, int len, int64_t pts, int complete, int lostBefore) override;
    void OnAudioFrame(int stream, uint8_t* buf, int len, int64_t pts) override;
    int OnFrameSkip(int interval) override;
    void OnRemoteIdrRequest() override;

    void IFace_SetTransParams(int fecMethod, int fecRatio, int fecGroupSize, int nack);
    int IFace_OnlineUser(const char* remoteIp, const char* localIp, uint16_t port);
    // The caller holds the online lock (GetOnlineLock).
    void IFace_OfflineUser();
    void IFace_SendVideoData(const uint8_t* data, uint32_t len);
    void IFace_SendAudioData(const uint8_t* data, uint32_t len);
    void IFace_SetFrameRate(uint32_t fps) { SetVideoFrameRateForSmoother(fps); }
    static int IFace_GetVersion() { return 2018122801; }
    void IFace_GetTransStat(float* vSend, float* vRecv, float* aSend, float* aRecv);
    void IFace_GetLossStat(float* a, float* b, float* c, float* d);
    // The loss figures of GetStatistics, read under the online lock; `offline` in each of them
    // while offline.
    void GetLossStatOr(float* vRemote, float* vLocal, float* aRemote, float* aLocal, float offline);
    int IFace_GetRtt();

    QvCriticalSection* GetOnlineLock() { return m_lockOnline; }
    QvCriticalSection* GetAudioLock() { return m_lockAudio; }
    bool IsOnline() const { return m_bOnline.load() == 1; }
    uint8_t GetType() const { return m_nType; }
    int GetJitterDelay() const { return m_nJitterDelay; }
    int GetFecGroupSize() const { return m_nFecGroupSize; }

    // Statistics of the channels below, read without the online lock (the pipeline's
    // readers). Losses are percent (x 100 of a ratio), rates kbit/s.
    static float GetChannelSendRate(const CQvRTPSliceCommn& channel) { return channel.GetSendRate(); }
    static int GetChannelRemoteLoss(const CQvRTPSliceCommn& channel) { return channel.GetRemoteLoss(); }
    // The loss that the audio / video receive window sees itself.
    int GetAudioLocalLoss() { return int(Avcom().AudioChannel().GetLocalLoss() * 100); }
    int GetVideoLocalLoss() { return int(Avcom().VideoChannel().GetLocalLoss() * 100); }
    float GetAudioRecvRate() { return Avcom().AudioChannel().GetRecvRate(); }
    float GetVideoRecvRate() { return Avcom().VideoChannel().GetRecvRate(); }
    // The loss that the peer last reported for the audio / video channel.
    int GetAudioRemoteLoss() { return GetChannelRemoteLoss(Avcom().AudioChannel()); }
    int GetVideoRemoteLoss() { return GetChannelRemoteLoss(Avcom().VideoChannel()); }
    float GetAudioSendRate() { return GetChannelSendRate(Avcom().AudioChannel()); }
    float GetVideoSendRate() { return GetChannelSendRate(Avcom().VideoChannel()); }
    // The video FEC decoder's current k and last parity count.
    void GetVideoFecState(uint8_t* k, uint8_t* lastParityCount) {
        Avcom().VideoChannel().GetGroupState(k, lastParityCount);
    }
    // IFace_GetTransStat's four rates, online or not, without the lock.
    void GetTransStatNoLock(float* vSend, float* vRecv, float* aSend, float* aRecv);
    void SetVideoLossSimulation(int mode, int param) { Avcom().SetVideoLossSimulation(mode, param); }
    void EnableFec(bool on) { Avcom().EnableFec(on); }

private:
    // Under the online lock: what `online` gives while online, else what `offline` gives.
    template <class Online, class Offline>
    auto ReadOnline(Online online, Offline offline);

    // The key-frame requests passed on by the transport.
    QvNoteLimit m_idrNote;
    uint8_t m_nType = AV_MODE_SEND_ONLY;
    std::atomic<int> m_bOnline{0};
    QvCriticalSection* m_lockOnline;
    QvCriticalSection* m_lockVideo;
    QvCriticalSection* m_lockAudio;
    CQvTermCmdIFace* m_pOwner;
    int m_nJitterDelay = 300;
    int m_nFecMethod = FEC_METHOD_AUTO;
    int m_nFecRatio = 30;
    int m_nFecGroupSize = 22;
    int m_nWidth = 0;
    int m_nHeight = 0;
    uint32_t m_nNoSizeFrames = 0;
};
