/*
 * Builds RTP headers into the headroom in front of a payload, hands finished datagrams to the
 * channel's callback through a loss simulation, and parses received headers with every part
 * checked against the datagram. MDrtpStart must run before sending: it stores the callback and
 * opens the handle whose SSRC BuildHeader writes, and SendPacket and SendRawPacket refuse while no
 * handle is open. Output is the one path to the callback and keeps the outgoing count that both
 * loss modes read. ParseHeader, also reached through RecvPacket, fills the RtpPara that
 * LoadPacketBuffer then copies into a pool buffer.
 */
#include "QvRtp.h"

#include <cstdlib>
#include <cstring>

#include "QvCommon.h"
#include "log4z.h"

namespace {

// Network byte order, most significant byte first, as the header fields travel.
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

CQvRtp::CQvRtp(int payloadType)
    : m_nPayloadType(payloadType),
      m_hRTP(nullptr),
      m_nLossMode(0),
      m_nLossParam(0),
      m_unOutCount(0),
      m_bag{},
      m_nBagLeft(0),
      m_unLossRand(1),
      m_bLossSeeded(false),
      m_fnOutput(nullptr),
      m_pOutputUser(nullptr) {}

CQvRtp::~CQvRtp() { MDrtpClose(this); }

QvRtpHandle* MDrtpOpen() {
    QvRtpHandle* h = static_cast<QvRtpHandle*>(calloc(1, sizeof(QvRtpHandle)));
    if (!h) {
        LOGE("Point is NULL!");
        return nullptr;
    }
    // Only 15 bits of the draw are kept; calloc has already zeroed the rest of the handle.
    h->ssrc = uint32_t(QvRandom()) & 0x7fff;
    return h;
}

int MDrtpStart(void* user, CQvRtp* rtp, SendFunc fn) {
    if (!rtp) return -1;
    rtp->m_fnOutput = fn;
    rtp->m_pOutputUser = user;
    // Frees any handle from an earlier start first, so starting again leaks nothing; the loss
    // simulation and the outgoing count restart as well.
    MDrtpClose(rtp);
    rtp->m_hRTP = MDrtpOpen();
    if (!rtp->m_hRTP) {
        LOGE("MDrtpOpen failed!");
        return -1;
    }
    rtp->m_nLossMode = 0;
    rtp->m_nLossParam = 0;
    rtp->m_unOutCount = 0;
    return 0;
}

void MDrtpClose(CQvRtp* rtp) {
    if (!rtp) return;
    free(rtp->m_hRTP);
    rtp->m_hRTP = nullptr;
}

int CQvRtp::GetHeaderLength(RtpPara* p) {
    // CSRC counts outside 1..15 count as none, the same rule BuildHeader writes by. Example: 2
    // CSRCs and ext_len 1 give 12 + 8 + 4 + 4 = 28 bytes.
    int cc = (p->csrc_count >= 1 && p->csrc_count <= 15) ? p->csrc_count : 0;
    int len = RTP_FIXED_HEADER_LEN + 4 * cc;
    if (p->ext_len != 0) len += 4 + 4 * p->ext_len;
    p->header_len = len;
    return len;
}

int CQvRtp::BuildHeader(uint8_t* dst, RtpPara* p, const QvRtpHandle* h) {
    if (!dst || !p) {
        LOGE("Point is NULL! buf:%p p:%p", (void*)dst, (void*)p);
        return -1;
    }
    int cc = (p->csrc_count >= 1 && p->csrc_count <= 15) ? p->csrc_count : 0;
    bool ext = p->ext_data != nullptr;
    // Version 2 (0x80), the extension bit when there is extension data, the CSRC count in the low
    // four bits; padding is never set.
    dst[0] = uint8_t(0x80 | (ext ? 0x10 : 0) | cc);
    dst[1] = uint8_t(((p->marker & 1) << 7) | (p->payload_type & 0x7f));
    Put16(dst + 2, p->seq);
    Put32(dst + 4, p->timestamp);
    // An open handle's SSRC wins over the one in p.
    Put32(dst + 8, h ? h->ssrc : p->ssrc);
    uint8_t* q = dst + RTP_FIXED_HEADER_LEN;
    for (int i = 0; i < cc; ++i, q += 4) Put32(q, p->csrc[i]);
    if (ext) {
        Put16(q, p->ext_profile);
        Put16(q + 2, p->ext_len);
        memcpy(q + 4, p->ext_data, size_t(p->ext_len) * 4);
    }
    return 0;
}

int CQvRtp::SendPacket(RtpPara* p, uint8_t* headroom, uint8_t* copyTo, int len, int extra) {
    if (!m_hRTP || !headroom || !p) {
        LOGE("m_hRTP=NULL or pInBuf==NULL or p==NULL ");
        return -1;
    }
    int hdr = GetHeaderLength(p);
    if (hdr > MAX_HEADER_LEN) {
        LOGE("(sByte:%d > MAX_HEADER_LEN)", hdr);
        return -1;
    }
    // len counts the 48 headroom bytes plus the payload, so anything shorter cannot hold a
    // datagram.
    if (len < MAX_HEADER_LEN) {
        LOGE("Point is NULL! buffer:%p buflen:%d", (void*)headroom, len);
        return -1;
    }
    // The header is written over part of the headroom; saving the headroom and restoring it after
    // Output leaves the caller's buffer as it was.
    uint8_t saved[MAX_HEADER_LEN];
    memcpy(saved, headroom, MAX_HEADER_LEN);
    uint8_t* start = headroom + MAX_HEADER_LEN - hdr;
    BuildHeader(start, p, m_hRTP);
    // Example: 1000 payload bytes give len 1048; with a 20-byte header, start is headroom + 28 and
    // total is 1020.
    int total = len - MAX_HEADER_LEN + hdr;
    // No copy when copyTo is the very memory being sent.
    if (copyTo && copyTo != headroom && copyTo != start) memcpy(copyTo, start, size_t(total));
    int r = Output(start, total, extra);
    memcpy(headroom, saved, MAX_HEADER_LEN);
    return r;
}

int CQvRtp::SendRawPacket(const uint8_t* datagram, int len, int extra) {
    if (!m_hRTP || !datagram) {
        LOGE("Point is Null, m_hRTP:%p or pInBuf:%p", (void*)m_hRTP, (const void*)datagram);
        return -1;
    }
    return Output(datagram, len, extra);
}

int CQvRtp::Output(const uint8_t* datagram, int len, int extra) {
    if (!datagram || len <= 0) {
        LOGE("Point is NULL! buffer:%p buflen:%d", (const void*)datagram, len);
        return -1;
    }
    // Seeded from the tick count at the first output; the | 1 keeps the seed odd.
    if (!m_bLossSeeded) {
        m_unLossRand = QvGetTickCount() | 1;
        m_bLossSeeded = true;
    }
    bool drop = false;
    const int lossMode = m_nLossMode.load();
    const int lossParam = m_nLossParam.load();
    // Mode 1 drops every lossParam-th datagram counting from the first: with 10, datagrams 0, 10,
    // 20 and so on go missing.
    if (lossMode == 1) {
        drop = lossParam > 0 && (m_unOutCount % uint32_t(lossParam)) == 0;
    } else if (lossMode == 2) {
        // Mode 2 draws the values 0..99 without replacement, refilling once all are drawn, and
        // drops on a value below lossParam; with 5, exactly five of each hundred drawn go missing.
        if (m_nBagLeft <= 0) {
            for (int i = 0; i < 100; ++i) m_bag[i] = i;
            m_nBagLeft = 100;
        }
        m_unLossRand = m_unLossRand * 1103515245u + 12345u;
        int pick = int((m_unLossRand >> 16) % uint32_t(m_nBagLeft));
        int v = m_bag[pick];
        m_bag[pick] = m_bag[--m_nBagLeft];
        drop = v < lossParam;
    }
    m_unOutCount++;
    // A dropped datagram still counts and returns 0, so callers can tell a drop from the -1 of an
    // error.
    if (drop) return 0;
    if (m_fnOutput) m_fnOutput(len, datagram, m_pOutputUser, extra);
    return len;
}

bool CQvRtp::AcceptsPayloadType(int pt) const {
    return pt == RTP_PT_FEC || pt == RTP_PT_REPORT || pt == m_nPayloadType || pt == RTP_PT_FEC + RTP_PT_RESEND ||
           pt == RTP_PT_REPORT + RTP_PT_RESEND || pt == m_nPayloadType + RTP_PT_RESEND;
}

int CQvRtp::ParseHeader(RtpPara* p, const uint8_t* buf, const CQvRtp* rtp, int len, bool log) {
    if (!buf || !p) {
        LOGE("Point is NULL! buf:%p p:%p", (const void*)buf, (void*)p);
        return -1;
    }
    // A fixed header plus at least one payload byte is needed.
    if (len < 13) {
        if (log) LOGW("Recv invalid rtp packet with invalid len:%d", len);
        return -1;
    }
    int version = buf[0] >> 6;
    int padding = (buf[0] >> 5) & 1;
    int pt = buf[1] & 0x7f;
    bool accepted = rtp ? rtp->AcceptsPayloadType(pt) : true;
    if (!accepted || version != 2 || padding != 0) {
        if (log) LOGW("Recv invalid rtp packet!!! payload:%d  pHead->v:%d", pt, version);
        return -1;
    }
    // Cleared first, so a header without CSRCs or an extension leaves those fields zero and
    // ext_data null.
    memset(p, 0, sizeof(*p));
    p->marker = buf[1] >> 7;
    p->payload_type = pt;
    p->seq = Get16(buf + 2);
    p->timestamp = Get32(buf + 4);
    p->ssrc = Get32(buf + 8);
    p->len = len;
    int hdr = RTP_FIXED_HEADER_LEN;
    int cc = buf[0] & 0x0f;
    // Every part of the header is checked against the datagram before it is read.
    if (cc > 0) {
        // Bounded by both the datagram and the 48-byte headroom: 12 + 4 × 9 = 48 is the most CSRCs
        // accepted.
        if (hdr + 4 * cc > len || hdr + 4 * cc > MAX_HEADER_LEN) return -1;
        p->csrc_count = cc;
        for (int i = 0; i < cc; ++i) p->csrc[i] = Get32(buf + hdr + 4 * i);
        hdr += 4 * cc;
    }
    if (buf[0] & 0x10) {
        if (hdr + 4 > len) return -1;
        p->ext_profile = Get16(buf + hdr);
        p->ext_len = Get16(buf + hdr + 2);
        p->ext_data = buf + hdr + 4;
        hdr += 4 + 4 * int(p->ext_len);
    }
    p->header_len = hdr;
    // The extension's full length is checked here. Example: ext_len 8 gives 12 + 4 + 32 = 48 and
    // passes; ext_len 9 gives 52 and is refused.
    if (hdr > MAX_HEADER_LEN || hdr > len) return -1;
    return 0;
}

int CQvRtp::RecvPacket(const CQvRtp* rtp, const uint8_t* buf, int len, RtpPara* p, bool log) {
    if (ParseHeader(p, buf, rtp, len, log) != 0) {
        if (log) LOGE("Recv invalid rtp packet, maybe attack!!!!!!!!");
        return -1;
    }
    return 0;
}

int CQvRtp::SetLossSimulation(int mode, int param) {
    m_nLossMode = mode;
    m_nLossParam = param;
    return 1;
}

int CQvRtp::LoadPacketBuffer(PacketBuffer* b, const RtpPara* p, const uint8_t* buf, int len) {
    // The header is copied into the headroom before Data(), so header_len may not exceed 48, and
    // the payload must fit the buffer's capacity.
    if (!b || !p || !buf || p->header_len < 12 || p->header_len > MAX_HEADER_LEN || len < p->header_len ||
        len - p->header_len > int(b->unCapacity))
        return -1;
    memcpy(b->Data() - p->header_len, buf, size_t(len));
    b->nRtpHeadLen = p->header_len;
    b->nDataLen = len - p->header_len;
    b->usDataLen = uint16_t(b->nDataLen);
    // Resent copies carry their type plus 100, so 114 is kept as 14.
    b->ucPayloadType = uint8_t(p->payload_type > 100 ? p->payload_type - 100 : p->payload_type);
    b->ucMarker = uint8_t(p->marker);
    b->usSeq = p->seq;
    b->unTimestamp = p->timestamp;
    // The group, size and position are the first three bytes of the extension's first word.
    if (p->ext_data && p->ext_profile == RTP_EXT_PROFILE_FEC && p->ext_len >= 1) {
        b->ucFecGroup = p->ext_data[0];
        b->ucFecSize = p->ext_data[1];
        b->ucFecPos = p->ext_data[2];
    } else {
        b->ucFecGroup = b->ucFecSize = b->ucFecPos = 0;
    }
    return 0;
}
