// The AV process's receive half, built only when the connection also receives media:
// the receive queues, the jitter buffer and the output threads that reassemble frames.
// Every log line of CAVProcess names QvAVProcess as its source, whichever file holds it.
#define QV_LOG_SOURCE "QvAVProcess.cpp"
#include "QvAVProcess.h"

#include <cstring>

#include "log4z.h"

int CAVProcess::BuildReceiveHalf() {
    m_pFrameDecStreamBuf = QvCallocPtr<uint8_t>(QV_FRAME_BUFFER_SIZE);
    if (!m_pFrameDecStreamBuf) {
        LOGE("m_pFrameDecStreamBuf:%d calloc failed", 0);
        return 0;
    }
    m_VideoRecvQueue.reset(CreateDualQueue(QV_VIDEO_RECV_QUEUE, QV_STREAM_PACK_SIZE));
    if (!m_VideoRecvQueue) {
        LOGE("CreateDualQueue for video recv:%d failed size:%d!", 0, QV_VIDEO_RECV_QUEUE);
        return 0;
    }
    m_AudioRecvQueue.reset(CreateDualQueue(QV_AUDIO_RECV_QUEUE, QV_STREAM_PACK_SIZE));
    if (!m_AudioRecvQueue) {
        LOGE("CreateDualQueue for audio recv:%d failed size:%d!", 0, QV_AUDIO_RECV_QUEUE);
        return 0;
    }
    m_Reasm = Reassembly{};
    for (QvNoteLimit& note : m_recvFullNote) note.Reset();
    // Set before the thread starts, because OutputLoop runs only while this flag is 1.
    m_bVideoOutputRun = 1;
    // The thread gets a pointer to this index, so the member must outlive the thread.
    // OutputThreadOwner accepts only the value 0.
    m_nVideoOutputIndex = 0;
    m_VideoOutputThread.SetName("VideoOutputThr:0");
    if (!m_VideoOutputThread.CreateEx(VideoOutputThrProc, VideoOutputThrStop, this, &m_nVideoOutputIndex)) {
        LOGE("m_VideoOutputThread:%d create failed!.", 0);
        return 0;
    }
    m_bAudioOutputRun = 1;
    m_nAudioOutputIndex = 0;
    m_AudioOutputThread.SetName("AudioOutputThr:0");
    if (!m_AudioOutputThread.CreateEx(AudioOutputThrProc, AudioOutputThrStop, this, &m_nAudioOutputIndex)) {
        LOGE("m_AudioOutputThread:%d create failed!.", 0);
        return 0;
    }
    return 1;
}

void CAVProcess::StopReceiveHalf() {
    // A null queue means this kind was never built. A full queue yields no empty pack, so it gets
    // no quit pack; the cleared run flags below still end its loop.
    for (DualQueue q : {m_VideoRecvQueue.get(), m_AudioRecvQueue.get()}) {
        if (!q) continue;
        if (uint8_t* p = GetEmptyPack(q)) {
            // Only msg is written: OutputLoop tests msg before reading anything else of a pack,
            // and a quit pack skips the jitter check.
            reinterpret_cast<VideoStreamPack*>(p)->msg = PACK_QUIT;
            PutFullPack(p, q);
        }
    }
    m_bVideoOutputRun = 0;
    m_bAudioOutputRun = 0;
    m_VideoOutputThread.Close();
    m_AudioOutputThread.Close();
}

// The output loops read these queues and the frame buffer, so StopReceiveHalf has to end them
// first.
void CAVProcess::FreeReceiveHalf() {
    m_VideoRecvQueue.reset();
    m_AudioRecvQueue.reset();
    m_pFrameDecStreamBuf.reset();
}

void CAVProcess::QueueReceived(bool video, int len, const uint8_t* data) {
    if (m_nMode == AV_MODE_SEND_ONLY) return;
    // A single counter is shared by audio and video and by every instance, and only each hundredth
    // bad packet is logged.
    static std::atomic<uint32_t> s_badIndex{0};
    // Any packet whose byte 29 is not zero is dropped before its length is even checked.
    if (data[29] != 0) {
        if (++s_badIndex % 100 == 0) {
            if (video)
                LOGE("invalid video packet recv with index:%d!", int(data[29]));
            else
                LOGE("invalid audio packet recv with index:%d!", int(data[29]));
        }
        return;
    }
    DualQueue q = video ? m_VideoRecvQueue.get() : m_AudioRecvQueue.get();
    // Longer packets are refused before the copy into a pack. A null queue means the receive half
    // was not built.
    if (len > 2048 || !q) {
        if (video)
            LOGE("Invalid Nalu len:%d with index:%d when call OnReciveVideoData!!", len, 0);
        else
            LOGE("Invalid len:%d with index:%d when call OnReciveAudioData!!", len, 0);
        return;
    }
    uint8_t* p = GetEmptyPack(q);
    // Read before the empty-pack check, since the same time feeds both the drop note and the
    // pack's arrival stamp.
    uint32_t now = m_clock.NowMs();
    if (!p) {
        // A peer's flood can fill the queue: each kind is written at most once a second.
        uint32_t dropped = 0;
        // Note 1 counts video and note 0 counts audio.
        if (!m_recvFullNote[video ? 1 : 0].Count(now, &dropped)) return;
        if (video)
            LOGW("Empty pack is exhaust when call OnReciveVideoData for queue:%d! (%u packet%s dropped so far, noted "
                 "at most once a second)",
                 0, dropped, dropped == 1 ? "" : "s");
        else
            LOGW("Empty pack is exhaust when call OnReciveAudioData for queue:%d! (%u packet%s dropped so far, noted "
                 "at most once a second)",
                 0, dropped, dropped == 1 ? "" : "s");
        return;
    }
    auto* pack = reinterpret_cast<VideoStreamPack*>(p);
    // Audio packs use the VideoStreamPack layout too, and only msg tells them apart.
    pack->msg = video ? PACK_VIDEO_DATA : PACK_AUDIO_DATA;
    pack->reserved = 0;
    pack->len = uint32_t(len);
    // The arrival time is split into parts, for example now=12345 gives sec=12 and usec=345000.
    // JitterDue rebuilds it as 12*1000+345000/1000=12345.
    pack->sec = now / 1000;
    pack->usec = now % 1000 * 1000;
    memcpy(pack->payload, data, size_t(len));
    PutFullPack(p, q);
}

void CAVProcess::OnReciveVideoData(int len, const uint8_t* data) { QueueReceived(true, len, data); }
void CAVProcess::OnReciveAudioData(int len, const uint8_t* data) { QueueReceived(false, len, data); }

// The output threads are started with (process, index of the output stream); only stream 0
// exists. Null for anything else, after logging it.
static CAVProcess* OutputThreadOwner(void* user, void* index) {
    if (!user || !index || *static_cast<int*>(index) != 0) {
        LOGE("Point is NULL!, Thread:%d", index ? *static_cast<int*>(index) : -1);
        return nullptr;
    }
    return static_cast<CAVProcess*>(user);
}

int CAVProcess::VideoOutputThrStop(void* user, void* index) {
    CAVProcess* self = OutputThreadOwner(user, index);
    if (!self) return -1;
    self->m_bVideoOutputRun = 0;
    return 0;
}

int CAVProcess::AudioOutputThrStop(void* user, void* index) {
    CAVProcess* self = OutputThreadOwner(user, index);
    if (!self) return -1;
    self->m_bAudioOutputRun = 0;
    return 0;
}

int CAVProcess::VideoOutputThrProc(void* user, void* index) {
    CAVProcess* self = OutputThreadOwner(user, index);
    if (!self) return -1;
    self->OutputLoop(true);
    return 0;
}

int CAVProcess::AudioOutputThrProc(void* user, void* index) {
    CAVProcess* self = OutputThreadOwner(user, index);
    if (!self) return -1;
    self->OutputLoop(false);
    return 0;
}

// Jitter buffer: holds each element until its pts, measured from the first output and
// corrected by the accumulated drift, is due; resynchronises on pts steps.
bool CAVProcess::JitterDue(JitterState& js, const VideoStreamPack* pack, bool video) {
    uint32_t now = m_clock.NowMs();
    uint32_t arrival = pack->sec * 1000 + pack->usec / 1000;
    // Age is how long the pack has waited in the queue, clamped to 0 when the signed difference is
    // not positive. For example, now=5000 and arrival=4970 give 30.
    uint32_t age = int32_t(now - arrival) > 0 ? now - arrival : 0;
    MediaPacketHeader h{};
    QvReadMediaHeader(pack->payload, int(pack->len), &h);
    uint32_t pts = h.timestamp2;
    if (js.resync) {
        // While resyncing, the front element is held until it has waited the mid mark. That
        // refills the buffer before the new base is taken from it.
        if (age < m_nJitterMid) return false;
        js.resync = false;
        js.baseWall = now;
        js.basePts = pts;
        js.drift = 0;
        js.lastPts = pts;
        js.lastOut = now;
        js.lowCount = 0;
        js.lowSince = now;
        return true;
    }
    const char* kind = video ? "video" : "audio";
    // The signed difference survives 32-bit wrap. A pts that goes back holds this element, so the
    // next call takes the resync branch and waits for the mid mark.
    if (int32_t(pts - js.lastPts) < 0) {
        if (video)
            LOGI("PTS back, resync video packet output:%d! input packet pts:%d  last pts:%d", 0, int(pts), int(js.lastPts));
        else
            LOGI("PTS back, resync audio:%d packet output! input packet pts:%d  last pts:%d", 0, int(pts), int(js.lastPts));
        js.resync = true;
        return false;
    }
    // The pts difference cannot be negative here, since the check above already handled that case.
    if (now - js.lastOut > 2000 || (!video && pts - js.lastPts > 600)) {
        if (video)
            LOGI("PTS Jump, resync video packet output:%d! input packet pts:%d  last pts:%d", 0, int(pts), int(js.lastPts));
        else
            LOGI("PTS Jump, resync audio packet output:%d! input packet pts:%d  last pts:%d, Duration:%d", 0, int(pts),
                 int(js.lastPts), int(pts - js.lastPts));
        js.resync = true;
        return false;
    }
    // The drift is how far the output runs behind the pts since the first output: a late
    // element moves the elements after it by its lateness (once: they are not late for the
    // same reason again), and a buffer that runs too full plays 5 ms ahead.
    int64_t dueAt = int64_t(pts - js.basePts) + js.drift;
    int64_t elapsed = int64_t(now - js.baseWall);
    if (dueAt > elapsed) return false;
    js.drift += elapsed - dueAt;
    if (age >= m_nJitterHigh) js.drift -= 5;  // the buffer runs too full: play faster
    // Only a run of more than 20 low outputs lasting over 4 s forces a resync, and this element
    // still goes out. Any output at or above the low mark restarts the count.
    if (age < m_nJitterLow) {
        if (++js.lowCount > 20 && now - js.lowSince > 4000) {
            if (video)
                LOGI("Resync video packet output:%d! jitt buff is empty.", 0);
            else
                LOGI("Resync audio packet output:%d! jitt buff is empty.", 0);
            js.resync = true;
        }
    } else {
        js.lowCount = 0;
        js.lowSince = now;
    }
    (void)kind;
    js.lastPts = pts;
    js.lastOut = now;
    return true;
}

void CAVProcess::OutputLoop(bool video) {
    std::atomic<int>& run = video ? m_bVideoOutputRun : m_bAudioOutputRun;
    DualQueue q = video ? m_VideoRecvQueue.get() : m_AudioRecvQueue.get();
    JitterState js;
    while (run.load() == 1 && q) {
        // With the jitter buffer off, packs are taken the moment they arrive.
        if (!m_bJitterOff) {
            uint8_t* front = FrontFullPack(q);
            if (!front) {
                QvSleep(2);
                continue;
            }
            auto* fp = reinterpret_cast<VideoStreamPack*>(front);
            if (fp->msg != PACK_QUIT && !JitterDue(js, fp, video)) {
                QvSleep(2);
                continue;
            }
        }
        // Takes the front pack that was just judged due.
        uint8_t* p = GetFullPack(q);
        if (!p) {
            QvSleep(2);
            continue;
        }
        // A cleared run flag ends the loop at once.
        if (run.load() == 0) return;
        auto* pack = reinterpret_cast<VideoStreamPack*>(p);
        if (pack->msg == PACK_QUIT) return;
        MediaPacketHeader h{};
        uint32_t want = video ? PACK_VIDEO_DATA : PACK_AUDIO_DATA;
        // A pack of the wrong kind is only logged, and it still goes back to the free side below.
        if (pack->msg != want) {
            LOGE("Local VideoStreamPack type:%d invalid!", int(pack->msg));
        } else if (!QvReadMediaHeader(pack->payload, int(pack->len), &h) ||
                   h.payloadLen != pack->len - QV_MEDIA_HEADER_LEN) {
            if (video)
                LOGE("invalid video:%d avpacket with dec len: %d, real len:%d!", 0, int(h.payloadLen),
                     int(pack->len) - QV_MEDIA_HEADER_LEN);
            else
                LOGE("invalid audio:%d avpacket with desc len: %d, real len:%d!", 0, int(h.payloadLen),
                     int(pack->len) - QV_MEDIA_HEADER_LEN);
        } else if (h.streamIndex != 0) {
            if (video)
                LOGE("video avpacket with invalid index: %d, not support!!", int(h.streamIndex));
            else
                LOGE("audio avpacket with invalid index: %d, not support!!", int(h.streamIndex));
        } else if (!video) {
            // Audio needs no reassembly: each packet is handed on with timestamp2 as its pts.
            OnAudioFrame(0, pack->payload + QV_MEDIA_HEADER_LEN, int(h.payloadLen), int64_t(h.timestamp2));
        } else if (h.mediaType == 1) {
            ReassembleChunk(h, pack->payload + QV_MEDIA_HEADER_LEN);
        }
        // Every path except quit and stop returns the pack to the free side.
        PutEmptyPack(p, q);
    }
}

void CAVProcess::DeliverFrame() {
    // The fifth argument is 0 when any chunk of the frame was lost, and 1 otherwise. seq, index
    // and count are kept so the next chunk is compared against them.
    OnVideoFrame(0, m_pFrameDecStreamBuf.get(), int(m_Reasm.bytes), m_Reasm.pts, m_Reasm.lost ? 0 : 1, m_Reasm.lostBefore);
    m_Reasm.bytes = 0;
    m_Reasm.lost = 0;
    m_Reasm.lostBefore = 0;
}

void CAVProcess::ReassembleChunk(const MediaPacketHeader& h, const uint8_t* data) {
    Reassembly& r = m_Reasm;
    uint32_t seq = h.frameSeq, idx = h.index, cnt = h.count, len = h.payloadLen;
    auto lostLog = [&](int level) {
        if (level == LOG_DEBUG)
            LOGD("packet lost, last packet:%d %d %d, curr packet:%d %d %d", int(r.frameSeq), int(r.count),
                 int(r.index), int(seq), int(cnt), int(idx));
        else
            LOGE("packet invalid, last packet:%d %d %d, curr packet:%d %d %d", int(r.frameSeq), int(r.count),
                 int(r.index), int(seq), int(cnt), int(idx));
    };
    if (r.waitStart) {
        // Chunks are dropped until one starts a frame at index 0.
        if (idx != 0) return;
        r.waitStart = false;
        r.frameSeq = seq - 1;  // the new-frame branch below starts it without a gap report
        r.bytes = 0;
        r.started = false;
    }
    if (r.started && seq == r.frameSeq) {
        // The index must move forward, stay below count and still fit the buffer. Otherwise the
        // chunk is only logged and dropped, and the frame in progress carries on.
        if (idx > r.index && idx < cnt && r.bytes + len <= uint32_t(QV_FRAME_BUFFER_SIZE)) {
            // A skipped index marks the frame lost, for example index 2 after index 0.
            if (idx != r.index + 1) {
                lostLog(LOG_DEBUG);
                r.lost = 1;
            }
            memcpy(m_pFrameDecStreamBuf.get() + r.bytes, data, len);
            r.bytes += len;
            r.index = idx;
            r.count = cnt;
            r.pts = int64_t(h.timestamp2);
            if (idx + 1 == cnt) DeliverFrame();
        } else {
            lostLog(LOG_ERROR);
        }
        return;
    }
    // A chunk of another frame: close the one in progress first.
    if (r.bytes) {
        if (r.index + 1 != r.count) {
            lostLog(LOG_DEBUG);
            r.lost = 1;
        }
        DeliverFrame();
    }
    // For example, frameSeq 7 followed by seq 9 is a gap. DeliverFrame cleared lostBefore, so it
    // is set afresh here.
    bool gapBefore = r.started && seq != r.frameSeq + 1;
    if (idx != 0 || gapBefore) lostLog(LOG_DEBUG);
    // A frame that does not start at index 0 is lost from the start.
    r.lost = idx != 0;
    r.lostBefore = gapBefore ? 1 : 0;
    r.started = true;
    r.frameSeq = seq;
    r.count = cnt;
    r.index = idx;
    r.pts = int64_t(h.timestamp2);
    r.bytes = 0;
    // A first chunk too big for the buffer leaves the frame empty.
    if (len <= uint32_t(QV_FRAME_BUFFER_SIZE)) {
        memcpy(m_pFrameDecStreamBuf.get(), data, len);
        r.bytes = len;
    }
    // A frame of one chunk (count 1, index 0) is delivered at once.
    if (idx + 1 == cnt) DeliverFrame();
}
