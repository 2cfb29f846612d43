// The terminal front: connection state, transport parameters and the upcalls to the
// media pipeline.
#include "QvTerminal.h"

#include <cstring>
#include <initializer_list>

#include "log4z.h"

namespace {
// Macroblocks per picture side at most (65536 pixels).
constexpr uint32_t kMaxSpsMbs = 4096;

// Reads Exp-Golomb codes from a NAL unit; reads past the end give zero bits.
class BitReader {
public:
    // bitPos counts bits from the start of the unit; bits are read most significant first.
    BitReader(const uint8_t* p, int len, int bitPos) : m_p(p), m_len(len), m_pos(bitPos) {}
    int Bit() {
        // Reads past the end still advance the position, which is how Overrun later tells that a
        // field ran off the unit.
        if (m_pos >= m_len * 8) {
            ++m_pos;
            return 0;
        }
        int b = (m_p[m_pos >> 3] >> (7 - (m_pos & 7))) & 1;
        ++m_pos;
        return b;
    }
    void Skip(int n) { m_pos += n; }
    // True only once a read went past the end; reading exactly up to the last bit is no overrun.
    bool Overrun() const { return m_pos > m_len * 8; }
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | uint32_t(Bit());
        return v;
    }
    // Leading zeros are counted only while bits remain, so a run of zeros stops at the unit's end;
    // the cap of 31 keeps the shift defined. Example: bits 00111 give z = 2, then Bits(2) = 3, so
    // 3 + 3 = 6.
    uint32_t Ue() {
        int z = 0;
        while (m_pos < m_len * 8 && Bit() == 0) ++z;
        if (z > 31) z = 31;
        return (1u << z) - 1 + Bits(z);
    }
    int32_t Se() {
        // Maps codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
        uint32_t k = Ue();
        int32_t v = int32_t((k + 1) / 2);
        return (k % 2 == 0) ? -v : v;
    }

private:
    const uint8_t* m_p;
    int m_len;
    int m_pos;
};

// Reads the picture size from an H.264 sequence parameter set (NAL type 7); bit 32 is past the NAL
// header byte, profile, constraint flags and level, and the first code skipped is the set's id.
void ReadSpsSize(const uint8_t* nal, int len, int* width, int* height) {
    if (len < 4 || (nal[0] & 0x1f) != 7) return;
    int profile = nal[1];
    BitReader br(nal, len, 32);
    br.Ue();
    // Only these high profiles carry the chroma format, bit depths and scaling-matrix flag before
    // the fields read below.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        if (br.Ue() == 3) br.Skip(1);
        br.Ue();
        br.Ue();
        br.Skip(1);
        if (br.Bit()) br.Skip(8);
    }
    br.Ue();
    uint32_t pocType = br.Ue();
    if (pocType == 0) {
        br.Ue();
    } else if (pocType == 1) {
        br.Skip(1);
        br.Se();
        br.Se();
        uint32_t n = br.Ue();
        // The cycle length comes from the unit, so at most 256 offsets are read.
        for (uint32_t i = 0; i < n && i < 256; ++i) br.Se();
    }
    // After the reference frame count and the gaps flag come width and height in macroblocks less
    // one.
    br.Ue();
    br.Skip(1);
    uint32_t w = br.Ue();
    uint32_t h = br.Ue();
    // A size read past the unit's end, or beyond what a picture can have, stays unknown.
    if (br.Overrun() || w >= kMaxSpsMbs || h >= kMaxSpsMbs) {
        LOGE("Invalid SPS found with len:%d, size fields:%u %u!", len, w, h);
        return;
    }
    *width = int((w + 1) * 16);
    *height = int((h + 1) * 16);
}
}  // namespace

bool QvIsKeyFrame(const uint8_t* buf, int len, int* width, int* height) {
    if (!buf || len < 6) return false;
    int start;
    if (buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 1)
        start = 4;
    else if (buf[0] == 0 && buf[1] == 0 && buf[2] == 1)
        start = 3;
    else
        return false;
    // SPS (7), PPS (8) and IDR slices (5) count as key frames.
    int type = buf[start] & 0x1f;
    if (type == 7) {
        // The size is read only while width or height is still unknown; IFace_OnlineUser clears
        // both so a new call reads it again.
        if (width && height && (*width == 0 || *height == 0)) ReadSpsSize(buf + start, len - start, width, height);
        return true;
    }
    return type == 8 || type == 5;
}

CQvTerminal::CQvTerminal(CQvTermCmdIFace* owner, IQvClock* clock)
    : CAVProcess(clock), m_pOwner(owner) {
    // The online lock guards connecting, disconnecting and the statistics reads; the video and
    // audio locks make each kind of send finish before Destroy runs.
    m_lockOnline = QvCreateLock();
    m_lockVideo = QvCreateLock();
    m_lockAudio = QvCreateLock();
}

CQvTerminal::~CQvTerminal() {
    {
        // IFace_OfflineUser takes no online lock itself, so it is taken here, before the locks are
        // destroyed.
        CQvMutex g(m_lockOnline);
        IFace_OfflineUser();
    }
    QvDestroyLock(m_lockOnline);
    QvDestroyLock(m_lockVideo);
    QvDestroyLock(m_lockAudio);
    m_pOwner = nullptr;
}

void CQvTerminal::IFace_SetTransParams(int fecMethod, int fecRatio, int fecGroupSize, int nack) {
    m_nFecMethod = fecMethod;
    m_nFecRatio = fecRatio;
    m_nFecGroupSize = fecGroupSize;
    // The stored FEC values take effect at the next IFace_OnlineUser; NACK is passed on at once.
    m_nJitterDelay = 0;
    Avcom().SetVideoNack(nack);
    LOGI("IFace_SetTransParams with buff:%d  fec method:%d ratio:%d group:%d nack:%d!", 0, fecMethod, fecRatio,
         fecGroupSize, nack);
}

int CQvTerminal::IFace_OnlineUser(const char* remoteIp, const char* localIp, uint16_t port) {
    CQvMutex g(m_lockOnline);
    if (!localIp || !remoteIp) {
        LOGE("CQvAVClient::Create failed, Local ip:%p or Remote ip:%p is invalid!", (const void*)localIp,
             (const void*)remoteIp);
        return -1;
    }
    // Both addresses are required, the remote one non-empty with a nonzero port; the mode is
    // always send-only.
    if (remoteIp[0] == 0 || port == 0) {
        LOGE("CQvAVClient::Create failed, type:%d must set remote ip and port:%d!", AV_MODE_SEND_ONLY, int(port));
        return -1;
    }
    if (m_bOnline.load()) {
        LOGW("user is still online when call IFace_OnlineUser, offline first!");
        IFace_OfflineUser();
    }
    m_bOnline = 0;
    // Cleared so the next call's first SPS gives the picture size again.
    m_nWidth = m_nHeight = 0;
    m_nNoSizeFrames = 0;
    m_nType = AV_MODE_SEND_ONLY;
    if (Create(remoteIp, m_nJitterDelay, localIp, port, m_nFecMethod, m_nFecRatio, m_nFecGroupSize)) {
        m_bOnline = 1;
        return 0;
    }
    LOGE("CQvAVClient::Create failed type:%d Local ip:%s port:%d  Remote ip:%s port:%d", AV_MODE_SEND_ONLY, localIp, 0,
         remoteIp, int(port));
    return -1;
}

void CQvTerminal::IFace_OfflineUser() {
    if (!m_bOnline.load()) return;
    // Cleared before the video lock: a send already inside finishes, later ones see offline.
    m_bOnline = 0;
    // Taken video first, then audio, so Destroy waits for sends already running.
    CQvMutex gv(m_lockVideo);
    CQvMutex ga(m_lockAudio);
    Destroy();
}

void CQvTerminal::IFace_SendVideoData(const uint8_t* data, uint32_t len) {
    CQvMutex g(m_lockVideo);
    // Sends only while online and not in receive-only mode.
    if (m_bOnline.load() && m_nType != AV_MODE_RECV_ONLY) SendVideoStreamData(data, len);
}

void CQvTerminal::IFace_SendAudioData(const uint8_t* data, uint32_t len) {
    CQvMutex g(m_lockAudio);
    if (m_bOnline.load() && m_nType != AV_MODE_RECV_ONLY) SendAudioStreamData(len, data);
}

namespace {
void SetAll(std::initializer_list<float*> outs, float value) {
    for (float* p : outs)
        if (p) *p = value;
}
}  // namespace

template <class Online, class Offline>
auto CQvTerminal::ReadOnline(Online online, Offline offline) {
    CQvMutex g(m_lockOnline);
    return m_bOnline.load() ? online() : offline();
}

void CQvTerminal::IFace_GetTransStat(float* vSend, float* vRecv, float* aSend, float* aRecv) {
    ReadOnline([&] { GetTransStatNoLock(vSend, vRecv, aSend, aRecv); }, [&] { SetAll({vSend, vRecv, aSend, aRecv}, 0.0f); });
}

void CQvTerminal::GetTransStatNoLock(float* vSend, float* vRecv, float* aSend, float* aRecv) {
    if (vSend) *vSend = GetVideoSendRate();
    if (vRecv) *vRecv = GetVideoRecvRate();
    if (aSend) *aSend = GetAudioSendRate();
    if (aRecv) *aRecv = GetAudioRecvRate();
}

// Offline, every loss reads 100.
void CQvTerminal::IFace_GetLossStat(float* a, float* b, float* c, float* d) { GetLossStatOr(a, b, c, d, 100.0f); }

void CQvTerminal::GetLossStatOr(float* vRemote, float* vLocal, float* aRemote, float* aLocal, float offline) {
    ReadOnline([&] { GetStatistics(vRemote, vLocal, aRemote, aLocal); },
               [&] { SetAll({vRemote, vLocal, aRemote, aLocal}, offline); });
}

int CQvTerminal::IFace_GetRtt() {
    return ReadOnline([&] { return GetRtt(); }, [] { return 0; });
}

int CQvTerminal::OnFrameSkip(int interval) { return m_pOwner ? m_pOwner->SetFrameSkip(interval) : 0; }

void CQvTerminal::OnRemoteIdrRequest() {
    uint32_t total = 0;
    // Every request forces a key frame; the log line, carrying the running total, goes out at most
    // once a second.
    if (m_idrNote.Count(Clock().NowMs(), &total)) LOGI("Remote IDR request! (%u so far, noted at most once a second)", total);
    if (m_pOwner) m_pOwner->ForceKeyFrame();
}

void CQvTerminal::OnAudioFrame(int stream, uint8_t* buf, int len, int64_t pts) {
    if (m_pOwner) m_pOwner->OnRecvAudio(stream, buf, len, pts, QvAudioFrameInfo{0, 0, 0});
}

void CQvTerminal::OnVideoFrame(int stream, uint8_t* buf, int len, int64_t pts, int complete, int lostBefore) {
    bool key = QvIsKeyFrame(buf, len, &m_nWidth, &m_nHeight);
    // Frames pass on only once a size is known; the drop flag marks incomplete frames and non-key
    // frames following a loss.
    if (m_nWidth != 0 && m_nHeight != 0) {
        int drop = (complete == 0) || (lostBefore == 1 && !key);
        if (m_pOwner) m_pOwner->OnRecvVideo(stream, buf, len, pts, QvVideoFrameInfo{m_nWidth, m_nHeight, drop, key});
        m_nNoSizeFrames = 0;
        return;
    }
    ++m_nNoSizeFrames;
    // Frames before the first SPS are held back; every 400th of them logs.
    if (m_nNoSizeFrames % 400 == 0) LOGE("Cannot recv idr frame for a long time!");
}
