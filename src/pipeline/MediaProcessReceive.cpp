// The pipeline's receive road: received pictures and sound decoded per stream and handed to
// the decoded upcalls, received streams recorded, and the transport's loss figures. Nothing
// here is made unless the connection receives, and then a stream's decoder and buffers only
// once the stream is seen.
#include <cstring>

#include "MediaProcess.h"
#include "QvAudioFdkAac.h"
#include "QvX264_Decoder.h"
#include "log4z.h"

namespace {
// The 90 kHz timestamp of a received picture's pts (ms), raised past the last one recorded
// when pictures came within the same millisecond, so that the recording's time never stands.
uint32_t RisingStamp(std::atomic<int64_t>& last, int64_t ptsMs) {
    uint32_t ts = static_cast<uint32_t>(ptsMs * 90);
    const int64_t prev = last.load();
    if (prev >= 0 && static_cast<int32_t>(ts - static_cast<uint32_t>(prev)) <= 0) ts = static_cast<uint32_t>(prev) + 1;
    last = ts;
    return ts;
}
// Whether a received frame of a stream can be handled; says why not.
bool RecvFrameUsable(const char* kind, int stream, const uint8_t* buf, int len) {
    if (stream < 0 || stream >= MAX_RECV_STREAMS) {
        LOGE("invalid %s:%d packet recv!", kind, stream);
        return false;
    }
    if (!buf || len <= 0) {
        LOGE("invalid %s:%d frame len:%d recv!", kind, stream, len);
        return false;
    }
    return true;
}
}  // namespace

// Called by Create before going online: whether this connection receives, and every stream
// unseen.
void CMediaProcess::PrepareReceiveSide() {
    for (int i = 0; i < MAX_RECV_STREAMS; ++i) {
        m_nVideoRecvState[i] = 0;
        m_nAudioRecvState[i] = 0;
        m_unAudioDecFill[i] = 0;
        m_nDecWidth[i] = 0;
        m_nDecHeight[i] = 0;
        m_llLastAudioPts[i] = 0;
    }
    m_bReceiving = m_pTerminal->GetConnectionMode() != AV_MODE_SEND_ONLY;
}

// A stream's first frame: marks the stream as refused (until its open succeeds) and says
// whether it may be opened, which only a receiving connection does.
bool CMediaProcess::FirstOpenOfStream(int8_t& state, const char* kind, int stream) {
    state = -1;
    if (m_bReceiving.load()) return true;
    LOGE("%s:%d received on a connection that does not receive, not decoded!", kind, stream);
    return false;
}

// The stream's H.264 decoder and picture buffer, made when its first picture comes; false
// (logged once per connection) when the stream cannot be decoded.
bool CMediaProcess::EnsureVideoDecoder(int stream) {
    int8_t& state = m_nVideoRecvState[stream];
    if (state != 0 || !FirstOpenOfStream(state, "video", stream)) return state > 0;
    m_pVideoDecOut[stream] = QvMapAllocPtr<uint8_t>(VIDEO_DEC_OUT_SIZE);
    if (!m_pVideoDecOut[stream]) {
        LOGI("m_pVideoDecOut:%d calloc failed", stream);
        return false;
    }
    m_bVideoDecOpen[stream] = 0;
    m_pVideoDec[stream] = std::make_unique<CX264_Decoder>();
    if (!m_pVideoDec[stream]->Open()) {
        LOGI("X264 Dec:%d open failed!", stream);
        m_pVideoDec[stream].reset();
        m_pVideoDecOut[stream].reset();
        return false;
    }
    m_bVideoDecOpen[stream] = 1;
    state = 1;
    ++m_nRecvStreams;
    return true;
}

// The stream's AAC decoder, made when its first frame comes (stream 0 decodes with the
// sound encoder's object); false (logged once per connection) when it cannot be had.
bool CMediaProcess::EnsureAudioDecoder(int stream) {
    int8_t& state = m_nAudioRecvState[stream];
    if (state != 0 || !FirstOpenOfStream(state, "audio", stream)) return state > 0;
    if (stream != 0) {
        m_bAacOpen[stream] = 0;
        m_pAac[stream] = std::make_unique<CQvAudioFdkAac>();
        if (m_pAac[stream]->Open() != 1) {
            LOGI("CQvAudioFdkAac:%d open fail...", stream);
            m_pAac[stream].reset();
            return false;
        }
        m_bAacOpen[stream] = 1;
    } else if (!m_pAac[0] || !m_bAacOpen[0]) {
        return false;
    }
    state = 1;
    ++m_nRecvStreams;
    return true;
}

// Where decoded sound of the stream waits for a whole block, made when first needed; null
// (logged) when it cannot be had or the connection does not receive.
uint8_t* CMediaProcess::AudioGatherBuffer(int stream) {
    if (!m_pAudioDecOut[stream] && m_bReceiving.load()) {
        m_pAudioDecOut[stream] = QvCallocPtr<uint8_t>(AUDIO_DEC_OUT_SIZE);
        if (!m_pAudioDecOut[stream]) LOGI("m_pAudioDecOut:%d calloc failed", stream);
    }
    return m_pAudioDecOut[stream].get();
}

// Everything the streams made; the transport's output threads have stopped.
void CMediaProcess::ReleaseReceiveSide() {
    m_bReceiving = false;
    for (int i = 0; i < MAX_RECV_STREAMS; ++i) {
        QvCloseAndFree(m_pVideoDec[i], m_bVideoDecOpen[i]);
        m_pVideoDecOut[i].reset();
        if (i != 0) QvCloseAndFree(m_pAac[i], m_bAacOpen[i]);
        m_pAudioDecOut[i].reset();
        m_unAudioDecFill[i] = 0;
        m_nVideoRecvState[i] = 0;
        m_nAudioRecvState[i] = 0;
    }
    m_nRecvStreams = 0;
}

void CMediaProcess::OnRecvVideo(int stream, uint8_t* buf, int len, int64_t pts, QvVideoFrameInfo info) {
    if (!RecvFrameUsable("video", stream, buf, len)) return;
    if (m_bRecordDown[stream].load())
        m_pTsDownStream[stream]->PutVideoEsPacket(buf, static_cast<uint32_t>(len),
                                                  RisingStamp(m_llLastDownVideoTs[stream], pts));
    if (!EnsureVideoDecoder(stream)) return;
    if (m_nDropUntilKey.load()) {
        if (info.drop)
            m_nDecodeAllowed[stream] = 0;
        else if (info.key)
            m_nDecodeAllowed[stream] = 1;
    }
    if (!m_nDecodeAllowed[stream]) return;
    int width = 0, height = 0;
    int n = m_pVideoDec[stream]->Decode(buf, len, m_pVideoDecOut[stream].get(), static_cast<int>(VIDEO_DEC_OUT_SIZE),
                                        &width, &height);
    if (n <= 0) return;
    m_nDecWidth[stream] = width;
    m_nDecHeight[stream] = height;
    OnVideoDecoded(stream, m_pVideoDecOut[stream].get(), width, height, pts, 0);
}

void CMediaProcess::OnRecvAudio(int stream, uint8_t* buf, int len, int64_t pts, QvAudioFrameInfo) {
    if (!RecvFrameUsable("audio", stream, buf, len)) return;
    if (m_bRecordDown[stream].load()) {
        QvRecordAudioClock& clock = m_downAudioClock[stream];
        if (m_bDownAudioClockReset[stream].exchange(false)) clock.Reset();
        int channels = 0, rate = 0, bits = 0;
        CQvAudioFdkAac::ParseAdtsHeader(buf, len, &channels, &rate, &bits);
        m_pTsDownStream[stream]->PutAudioEsPacket(clock.Stamp(pts, 1024, static_cast<uint32_t>(rate)), buf,
                                                  static_cast<uint32_t>(len));
    }
    if (!EnsureAudioDecoder(stream)) return;
    m_llLastAudioPts[stream] = pts;
    m_pAac[stream]->Decode(&CMediaProcess::AudioDecodeOut, this, buf, len, stream);
}

void CMediaProcess::AudioDecodeOut(void* owner, int stream, const uint8_t* pcm, int len) {
    if (owner) static_cast<CMediaProcess*>(owner)->OnAudioDecodeOut(stream, pcm, len);
}

void CMediaProcess::OnAudioDecodeOut(int stream, const uint8_t* pcm, int len) {
    if (len == 0) return;  // the decoder delivers nothing while it fills
    if (!RecvFrameUsable("decoded audio", stream, pcm, len)) return;
    uint32_t& fill = m_unAudioDecFill[stream];
    // A whole block goes straight on, unless sound is waiting before it: then it queues up
    // behind, so that the sound keeps its order.
    if (static_cast<uint32_t>(len) == AUDIO_CHUNK_BYTES && fill == 0) {
        OnAudioDecoded(stream, pcm, len, m_llLastAudioPts[stream]);
        return;
    }
    uint8_t* out = AudioGatherBuffer(stream);
    // Only a block that leaves the buffer below its capacity is taken.
    if (!out || static_cast<uint64_t>(fill) + static_cast<uint32_t>(len) >= AUDIO_DEC_OUT_SIZE) {
        LOGI("invalid audio:%d frame len: %d from dec!", stream, len);
        return;
    }
    memcpy(out + fill, pcm, static_cast<size_t>(len));
    fill += static_cast<uint32_t>(len);
    if (fill >= AUDIO_CHUNK_BYTES) {
        OnAudioDecoded(stream, out, static_cast<int>(AUDIO_CHUNK_BYTES), m_llLastAudioPts[stream]);
        fill -= AUDIO_CHUNK_BYTES;
        memmove(out, out + AUDIO_CHUNK_BYTES, fill);
    }
}

int CMediaProcess::StartCapDownStream(int stream, const char* path) {
    if (stream < 0 || stream >= MAX_RECV_STREAMS) {
        LOGE("StartCapDownStream failed invalid index:%d", stream);
        return 0;
    }
    m_bRecordDown[stream] = 0;
    m_llLastDownVideoTs[stream] = -1;
    m_bDownAudioClockReset[stream] = true;
    if (!path || !*path) return 0;
    // The stream's recorder is made for its first recording and kept: the output thread may
    // still read it while a recording stops.
    if (!m_pTsDownStream[stream]) m_pTsDownStream[stream] = std::make_unique<CTsMux>(&m_clock);
    if (!m_pTsDownStream[stream]->OpenTsFile(path)) {
        LOGI("Create down TS MUX:%s failed", path);
        return 0;
    }
    LOGI("Create down TS MUX:%s success!", path);
    m_bRecordDown[stream] = 1;
    return 1;
}

void CMediaProcess::StopCapDownStream(int stream) {
    if (stream < 0 || stream >= MAX_RECV_STREAMS) {
        LOGE("StopCapDownStream failed invalid index:%d", stream);
        return;
    }
    m_bRecordDown[stream] = 0;
    if (m_pTsDownStream[stream]) m_pTsDownStream[stream]->CloseTsFile();
}

void CMediaProcess::GetDecodedVideoSize(int stream, int* width, int* height) const {
    const bool valid = stream >= 0 && stream < MAX_RECV_STREAMS;
    if (width) *width = valid ? m_nDecWidth[stream].load() : 0;
    if (height) *height = valid ? m_nDecHeight[stream].load() : 0;
}

void CMediaProcess::GetTransStat(float* videoRemoteLoss, float* videoLocalLoss, float* audioRemoteLoss,
                                 float* audioLocalLoss) {
    m_pTerminal->GetLossStatOr(videoRemoteLoss, videoLocalLoss, audioRemoteLoss, audioLocalLoss, 0.0f);
}
