// The AV process's sender threads: paced video sending, audio sending and the media
// packets they build.
// Every log line of CAVProcess names QvAVProcess as its source, whichever file holds it.
#define QV_LOG_SOURCE "QvAVProcess.cpp"
#include "QvAVProcess.h"

#include <cstring>

#include "log4z.h"

int CAVProcess::VideoSendRtpThrStop(void* user) {
    if (user) static_cast<CAVProcess*>(user)->m_bVideoSendRun = 0;
    return 0;
}
int CAVProcess::AudioSendRtpThrStop(void* user) {
    if (user) static_cast<CAVProcess*>(user)->m_bAudioSendRun = 0;
    return 0;
}

int CAVProcess::VideoSendRtpThrProc(void* user) {
    if (!user) {
        LOGE("Point is NULL!");
        return -1;
    }
    static_cast<CAVProcess*>(user)->VideoSendLoop();
    return 0;
}

int CAVProcess::AudioSendRtpThrProc(void* user) {
    if (!user) {
        LOGE("Point is NULL!");
        return -1;
    }
    static_cast<CAVProcess*>(user)->AudioSendLoop();
    return 0;
}

// SendQueuesIdle takes the video lock, then the audio lock. A queue counts as idle when its free
// side holds all of its packs; a queue that was never built counts as idle.
bool CAVProcess::SendQueuesIdle() {
    // A pack goes back to the free side only once it has been sent.
    CQvMutex gv(m_lockVideo);
    CQvMutex ga(m_lockAudio);
    auto idle = [](DualQueue q, int packs) { return !q || CurrentSize(DualQueueFreeSide(q)) == packs; };
    return idle(m_VideoSendQueue.get(), QV_VIDEO_SEND_QUEUE) && idle(m_AudioSendQueue.get(), QV_AUDIO_SEND_QUEUE);
}

void CAVProcess::VideoSendLoop() {
    while (m_bVideoSendRun.load() == 1 && m_VideoSendQueue) {
        uint8_t* p = GetFullPack(m_VideoSendQueue.get());
        if (!p) {
            QvSleep(2);
            continue;
        }
        if (m_bVideoSendRun.load() == 0) return;
        auto* pack = reinterpret_cast<VideoStreamPack*>(p);
        if (pack->msg == PACK_QUIT) return;
        if (pack->msg == PACK_VIDEO_DATA) {
            uint32_t interval = m_nFrameInterval.load();
            // Pacing is off, with step 0, when the frame interval fits within one slot or when the
            // previous frame fell behind.
            if (interval <= QV_PACING_SLOT_MS || m_bInTime != 1) {
                m_nStep = 0;
            } else if (pack->index == 0) {
                m_nFrameStart = m_clock.NowMs();
                m_nStep = QvPacingStep(pack->count, interval, m_nLag);
            }
            SendVideoPacket(pack->payload, pack->len, pack->timestamp, pack->timestamp2, pack->frameSeq, pack->count,
                            pack->index, pack->streamIndex);
            // A negative wait point means this chunk does not wait.
            int target = QvPacingWaitPoint(pack->index, m_nStep, pack->count);
            if (target >= 0) {
                // Unsigned subtraction keeps the elapsed time right across clock wrap.
                int64_t elapsed = int64_t(uint32_t(m_clock.NowMs() - uint32_t(m_nFrameStart)));
                if (target > elapsed) {
                    int64_t w = target - elapsed;
                    // A single wait never exceeds QV_PACING_MAX_WAIT_MS.
                    m_clock.WaitMs(m_PacingEvent, uint32_t(w > QV_PACING_MAX_WAIT_MS ? QV_PACING_MAX_WAIT_MS : w));
                }
            }
            // The last chunk of a frame records the lag. For example, interval 40 and took 46 give
            // m_nLag=6, which shortens the next frame's step.
            if (pack->index + 1 == pack->count) {
                m_nLag = 0;
                uint32_t took = uint32_t(m_clock.NowMs() - uint32_t(m_nFrameStart));
                if (m_nStep != 0 && took > interval) m_nLag = took - interval;
                // Backlog is how many frames were queued after this one. For example,
                // m_nVideoFrameSeq=105 and frameSeq=101 give 4, which turns pacing off for the
                // next frame.
                uint32_t backlog = m_nVideoFrameSeq.load() - pack->frameSeq;
                if (backlog <= 2) {
                    m_bInTime = 1;
                } else {
                    m_bInTime = 0;
                    uint32_t lagging = 0;
                    if (QvCountSendLag(m_lagNote, m_clock.NowMs(), backlog, &lagging))
                        LOGW(QV_SEND_LAG_LINE, int(backlog), lagging, lagging == 1 ? "" : "s");
                }
            }
        }
        // A pack is freed only after its send, which is what SendQueuesIdle relies on.
        PutEmptyPack(p, m_VideoSendQueue.get());
    }
}

void CAVProcess::AudioSendLoop() {
    while (m_bAudioSendRun.load() == 1 && m_AudioSendQueue) {
        uint8_t* p = GetFullPack(m_AudioSendQueue.get());
        if (!p) {
            QvSleep(2);
            continue;
        }
        if (m_bAudioSendRun.load() == 0) return;
        auto* pack = reinterpret_cast<VideoStreamPack*>(p);
        if (pack->msg == PACK_QUIT) return;
        // Audio is sent as soon as it is taken, without pacing.
        if (pack->msg == PACK_AUDIO_DATA) SendAudioPacket(pack->payload, pack->len, pack->timestamp, pack->streamIndex);
        PutEmptyPack(p, m_AudioSendQueue.get());
    }
}

// BuildMediaPacket writes the header, then the payload, and returns their combined length. count
// and index are truncated to 16 bits and the timestamps to 32 bits.
int CAVProcess::BuildMediaPacket(uint8_t* buf, const uint8_t* payload, uint32_t len, int64_t ts, int64_t ts2,
                                 uint32_t seq, uint32_t count, uint32_t index, uint8_t stream, uint8_t mediaType) {
    MediaPacketHeader h{};
    h.payloadLen = len;
    h.reserved0 = m_nReserved[0];
    h.reserved1 = m_nReserved[1];
    h.timestamp = uint32_t(ts);
    h.timestamp2 = uint32_t(ts2);
    h.frameSeq = seq;
    h.count = uint16_t(count);
    h.index = uint16_t(index);
    h.version = QV_MEDIA_VERSION;
    h.streamIndex = stream;
    h.mediaType = mediaType;
    QvWriteMediaHeader(buf, h);
    memcpy(buf + QV_MEDIA_HEADER_LEN, payload, len);
    return int(len) + QV_MEDIA_HEADER_LEN;
}

void CAVProcess::SendVideoPacket(const uint8_t* payload, uint32_t len, int64_t ts, int64_t ts2, uint32_t seq,
                                 uint32_t count, uint32_t index, uint8_t stream) {
    uint8_t buf[QV_MEDIA_HEADER_LEN + 2048];
    // A payload over 2048 bytes is refused, which keeps header plus payload inside buf.
    if (m_bClosed.load() || len > 2048) return;
    int n = BuildMediaPacket(buf, payload, len, ts, ts2, seq, count, index, stream, 1);
    m_Avcom.SendVideo(n, buf, int(count), int(index));
}

void CAVProcess::SendAudioPacket(const uint8_t* payload, uint32_t len, int64_t ts, uint8_t stream) {
    uint8_t buf[QV_MEDIA_HEADER_LEN + 2048];
    if (m_bClosed.load() || len > 2048) return;
    // Audio reuses ts as both timestamps, with seq, count and index at 0 and media type 0. Video
    // uses type 1, the only type the receive half reassembles.
    int n = BuildMediaPacket(buf, payload, len, ts, ts, 0, 0, 0, stream, 0);
    m_Avcom.SendAudio(n, buf);
}
