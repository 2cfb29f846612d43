// Shared pieces of the transport-core tests: a sending channel built from the FEC encoder
// and the RTP layer, and a receiving side built from the receive window and the FEC decoder,
// wired as a transport channel wires them. Each reads the clock it is given (a SimClock of
// the test, or the machine's).
#pragma once

#include <cstring>
#include <vector>

#include "QvCommon.h"
#include "QvFecDecProcess.h"
#include "QvFecEncProcess.h"
#include "QvPacketBufman.h"
#include "QvQos.h"
#include "QvRtp.h"
#include "SimClock.h"

using Bytes = std::vector<uint8_t>;

// Copies a datagram into a pool buffer the way a channel receives it: header in the
// headroom, payload at the data area, resend types mapped back. Null when rejected.
inline PacketBuffer* ReceiveDatagram(PacketBufMan* pool, const CQvRtp* rtp, const uint8_t* d, int len) {
    RtpPara p;
    if (CQvRtp::ParseHeader(&p, d, rtp, len) != 0) return nullptr;
    PacketBuffer* b = getFreePacketBuffer(pool);
    if (!b) return nullptr;
    if (CQvRtp::LoadPacketBuffer(b, &p, d, len) != 0) {
        PacketBuffer_Release(b);
        return nullptr;
    }
    return b;
}

// Sending side: FEC encoder + RTP layer; every datagram lands in `sent`.
class TestSender : public CQvFecEncProcess, public CQvRtp {
public:
    explicit TestSender(int pt = RTP_PT_VIDEO, uint32_t store = FEC_VIDEO_STORE_CAPACITY, IQvClock* clock = nullptr)
        : CQvFecEncProcess(store, clock), CQvRtp(pt) {
        MDrtpStart(this, this, &TestSender::Out);
        FecEncode_Start(this);
        m_work = PacketBuffer_AllocUnpooled(2100);
    }
    ~TestSender() override { PacketBuffer_FreeUnpooled(m_work); }

    int SendPacket(PacketBuffer* pkt, PacketBuffer* copy, int extra) override {
        if (failNext) {
            failNext = false;
            return -1;
        }
        RtpPara p{};
        uint8_t ext[4] = {pkt->ucFecGroup, pkt->ucFecSize, pkt->ucFecPos, 0};
        p.timestamp = pkt->unTimestamp;
        p.marker = pkt->ucMarker;
        p.payload_type = pkt->ucPayloadType;
        p.seq = pkt->usSeq;
        p.ext_profile = RTP_EXT_PROFILE_FEC;
        p.ext_len = 1;
        p.ext_data = ext;
        uint8_t* to = copy ? copy->Data() : nullptr;
        int r = CQvRtp::SendPacket(&p, pkt->Data() - MAX_HEADER_LEN, to, pkt->nDataLen + MAX_HEADER_LEN, extra);
        if (r < 0) return -1;
        if (copy) {
            copy->nRtpHeadLen = p.header_len;
            copy->nDataLen = pkt->nDataLen + p.header_len;
        }
        return 0;
    }
    int ResendPacket(const uint8_t* d, int len, int extra) override {
        resent.emplace_back(d, d + len);
        return SendRawPacket(d, len, extra) < 0 ? -1 : 0;
    }
    void NotifyIdrRequest() override { ++idr; }
    uint32_t GetMediaSendBytesPerSec() override { return rate; }
    int GetResendRttMs() override { return rtt; }

    // Sends one payload as the channel does (sequence and timestamp from the channel).
    int Send(const Bytes& payload, int pt = -1, int frameCount = 0, int frameIndex = 0) {
        m_work->nDataLen = int(payload.size());
        m_work->usDataLen = uint16_t(payload.size());
        memcpy(m_work->Data(), payload.data(), payload.size());
        m_work->ucPayloadType = uint8_t(pt < 0 ? m_nPayloadType : pt);
        m_work->ucMarker = 0;
        m_work->usSeq = seq++;
        m_work->unTimestamp = m_clock.NowMs();
        return FecEncode_encode(this, m_work, &seq, 0, frameCount, frameIndex);
    }
    void SetRedundancy(uint8_t r) { FecEncode_SetParam(&r, this, FEC_PARAM_REDUNDANCY); }
    void SetGroupSize(uint8_t k) { FecEncode_SetParam(&k, this, FEC_PARAM_GROUP_SIZE); }

    std::vector<Bytes> sent;
    std::vector<Bytes> resent;
    uint16_t seq = 0;
    int idr = 0;
    bool failNext = false;
    uint32_t rate = 0;  // the media send rate the resend budget follows (bytes a second)
    int rtt = 0;        // the round trip it follows (ms; 0: not known)
    bool keepSent = true;   // false: datagrams are dropped (the benchmark)

private:
    static void Out(int len, const void* d, void* user, int) {
        auto* self = static_cast<TestSender*>(user);
        const uint8_t* b = static_cast<const uint8_t*>(d);
        if (self->keepSent) self->sent.emplace_back(b, b + len);
    }
    PacketBuffer* m_work;
};

// Receiving side: receive window + FEC decoder over a packet pool; data payloads that
// leave the decoder land in `out`.
class TestReceiver : public CQvFecDecProcess, public CQvQos {
public:
    explicit TestReceiver(int pt = RTP_PT_VIDEO, int poolSize = 600, IQvClock* clock = nullptr)
        : CQvFecDecProcess(clock), CQvQos(clock), m_rtp(pt) {
        m_pool = PacketBufMan_CreateNew(poolSize);
        FecDecode_Start(this);
        MDStartQos(this, "test");
    }
    ~TestReceiver() override {
        MDCloseQos(this);
        FecDecode_ReleaseGroup(this);
        PacketBufMan_Free(m_pool);
    }
    // The channel's receive path: parse into a pool buffer, place, process.
    int Receive(const Bytes& d) {
        PacketBuffer* b = ReceiveDatagram(m_pool, &m_rtp, d.data(), int(d.size()));
        if (!b) {
            MDQosProcess(this);
            return -1;
        }
        if (MDPutPacketToQos(this, b) != 0) PacketBuffer_Release(b);
        MDQosProcess(this);
        return 0;
    }
    void OnPacketOut(PacketBuffer* p) override {
        windowOut.push_back(p->usSeq);
        if (bypassFec)
            OnDecodedPacket(p);
        else
            FecDecode_Decode(this, p);
    }
    int NeedPacket(PacketBuffer* p) override { return needPacket >= 0 ? needPacket : FecDecode_NeedPacket(p, this); }
    int CannotRecover(PacketBuffer* p) override { return cannotRecover >= 0 ? cannotRecover : FecDecode_cannotRecover(p, this); }
    void RequestRetrans(uint16_t first, uint16_t last) override { requests.push_back({first, last}); }
    int GetRtt() override { return rtt; }
    int IsNackAllowed() override { return nackAllowed; }
    void OnDecodedPacket(PacketBuffer* p) override {
        if (p->ucPayloadType == RTP_PT_FEC) return;
        m_ullDelivered++;
        out.emplace_back(p->Data(), p->Data() + p->nDataLen);
        outSeq.push_back(p->usSeq);
        outHeader.emplace_back(p->RtpHeader(), p->RtpHeader() + p->nRtpHeadLen);
    }
    PacketBuffer* TakeFreePacket() override { return getFreePacketBuffer(m_pool); }
    void OnUnrecoverableLoss() override { ++lossHook; }

    PacketBufMan* Pool() { return m_pool; }
    CQvRtp m_rtp;
    std::vector<Bytes> out;
    std::vector<uint16_t> outSeq;
    std::vector<Bytes> outHeader;
    std::vector<uint16_t> windowOut;
    std::vector<std::pair<uint16_t, uint16_t>> requests;
    int lossHook = 0;
    int rtt = 0;
    int nackAllowed = 0;
    int cannotRecover = -1;   // -1: ask the decoder
    int needPacket = -1;      // -1: ask the decoder
    bool bypassFec = false;

private:
    PacketBufMan* m_pool;
};

// A bare datagram of the given sequence number (20-byte header, no FEC group).
inline Bytes Datagram(uint16_t seq, int pt = RTP_PT_VIDEO, int payload = 100) {
    Bytes d(size_t(20 + payload), 0x11);
    const uint8_t h[20] = {0x90, uint8_t(pt), uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 1, 0, 0, 0, 7,
                           0x00, 0x12, 0x00, 0x01, 0, 0, 0, 0};
    memcpy(d.data(), h, 20);
    return d;
}

inline Bytes Payload(int n, uint32_t tag) {
    Bytes b(static_cast<size_t>(n));
    uint32_t x = tag * 2654435761u + 12345u;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}
