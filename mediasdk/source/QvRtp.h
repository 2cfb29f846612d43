// RTP (version 2) with the one-word header extension that carries the FEC fields.
// Writes the header into the headroom in front of a payload, hands finished datagrams
// to the channel's send callback, and validates and parses received headers.
#pragma once

#include <atomic>

#include <cstdint>

#include "QvPacketBufman.h"

// Called once per finished RTP datagram. extra: 1 for reports (and datagrams sent from a
// channel's send-queue thread), 0 for datagrams sent on the caller's thread.
typedef void (*SendFunc)(int length, const void* datagram, void* user, int extra);

enum {
    RTP_PT_AUDIO = 12,      // net blocks of the audio flow
    RTP_PT_VIDEO = 14,      // net blocks of the video flow
    RTP_PT_FEC = 16,        // FEC parity packet
    RTP_PT_REPORT = 22,     // report
    RTP_PT_FEEDBACK = 24,   // net blocks of a feedback channel
    RTP_PT_RESEND = 100,    // added to the type of a resent copy
};

enum {
    MAX_HEADER_LEN = 48,            // largest header written or accepted (= buffer headroom)
    RTP_FIXED_HEADER_LEN = 12,
    RTP_EXT_PROFILE_FEC = 0x0012,   // extension profile of the FEC fields
    RTP_SYSTEM_HEADER_LEN = 20,     // fixed header + one-word extension
};

// The parsed or to-be-written header.
struct RtpPara {
    uint32_t timestamp;
    int marker;
    int payload_type;
    int csrc_count;
    uint32_t csrc[15];          // host order (parse: copied out, the datagram is left as it is)
    uint16_t ext_profile;
    uint16_t ext_len;           // in 32-bit words
    const uint8_t* ext_data;    // null: no extension. Parse: points into the datagram.
    uint32_t ssrc;
    uint16_t seq;
    int header_len;             // computed
    int len;                    // receive: the whole datagram's length
};

struct QvRtpHandle {
    uint32_t ssrc;
};

class CQvRtp {
public:
    explicit CQvRtp(int payloadType = 0);
    virtual ~CQvRtp();
    CQvRtp(const CQvRtp&) = delete;
    CQvRtp& operator=(const CQvRtp&) = delete;

    static int GetHeaderLength(RtpPara* p);
    // Writes the header to dst (which must hold GetHeaderLength bytes); 0 or -1.
    static int BuildHeader(uint8_t* dst, RtpPara* p, const QvRtpHandle* h);
    // headroom: the 48 bytes directly in front of the payload; len = 48 + payload length.
    // The header is built to end where the payload begins, passed on with the payload and
    // the headroom is restored afterwards. copyTo (optional) receives header + payload.
    // Returns the bytes handed to the callback (0 when dropped by the loss simulation) or -1.
    int SendPacket(RtpPara* p, uint8_t* headroom, uint8_t* copyTo, int len, int extra);
    int SendRawPacket(const uint8_t* datagram, int len, int extra);
    int Output(const uint8_t* datagram, int len, int extra);
    // 0 or -1. Never writes to the datagram.
    // With log false a rejected datagram is refused without a log line (the caller notes it).
    static int ParseHeader(RtpPara* p, const uint8_t* buf, const CQvRtp* rtp, int len, bool log = true);
    static int RecvPacket(const CQvRtp* rtp, const uint8_t* buf, int len, RtpPara* p, bool log = true);
    // Copies a parsed datagram into a pool buffer as a channel keeps it: the header in the
    // headroom, the payload at the data area, resend payload types mapped back, the FEC
    // extension's group, size and position. -1 (nothing copied) when it does not fit.
    static int LoadPacketBuffer(PacketBuffer* b, const RtpPara* p, const uint8_t* buf, int len);
    int SetLossSimulation(int mode, int param);

    // Payload types this channel accepts: 16, 22, own, 116, 122, own + 100.
    bool AcceptsPayloadType(int pt) const;

    int m_nPayloadType;
    QvRtpHandle* m_hRTP;
    // Set by whoever drives the loss simulation while the sending threads read them.
    std::atomic<int> m_nLossMode;
    std::atomic<int> m_nLossParam;
    uint32_t m_unOutCount;
    int m_bag[100];
    int m_nBagLeft;
    uint32_t m_unLossRand;
    bool m_bLossSeeded;
    SendFunc m_fnOutput;
    void* m_pOutputUser;
};

// Stores the callback and opens the handle; 0 or -1.
int MDrtpStart(void* user, CQvRtp* rtp, SendFunc fn);
// A handle with a 15-bit SSRC drawn from the process random generator; null on failure.
QvRtpHandle* MDrtpOpen();
// Frees the handle (the channel's stop and the destructor call it).
void MDrtpClose(CQvRtp* rtp);
