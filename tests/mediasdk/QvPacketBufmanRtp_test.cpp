/*
 * These tests cover the packet buffer pool and the RTP layer that sits on top of it. Pool buffers
 * start with one reference and are returned when the last reference is released. Running out of
 * buffers is logged on the first miss and then again only every 300 misses. Sending builds the RTP
 * header in the headroom just in front of the payload and passes the datagram to the callback
 * given to MDrtpStart. Parsing checks each header against the receiving stream's payload type.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CoreTestUtil.h"
#include "LogCapture.h"

// All 200 buffers are taken out, so every later request misses until one is released.
TEST(PacketPool, ExhaustionAndLogCadence) {
    PacketBufMan* pool = PacketBufMan_CreateNew(200);
    ASSERT_NE(nullptr, pool);
    std::vector<PacketBuffer*> held;
    for (int i = 0; i < 200; ++i) {
        PacketBuffer* b = getFreePacketBuffer(pool);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(1, b->nRef);
        EXPECT_EQ(2048u, b->unCapacity);
        held.push_back(b);
    }
    const std::string msg = "Packetbuffer with size 200 is exhausted for:CQvRTPBase";
    {
        LogCapture log;
        EXPECT_EQ(nullptr, getFreePacketBuffer(pool));
        EXPECT_EQ(1, log.Count(msg));
        // Misses 2 through 300 add no log line, so the count stays at the single line from the
        // first miss.
        for (int i = 0; i < 299; ++i) EXPECT_EQ(nullptr, getFreePacketBuffer(pool));
        EXPECT_EQ(1, log.Count(msg));
        EXPECT_EQ(nullptr, getFreePacketBuffer(pool));  // the 300th consecutive miss after the first
        EXPECT_EQ(2, log.Count(msg));
    }
    PacketBuffer_Release(held.back());
    held.back() = getFreePacketBuffer(pool);  // a success resets the cadence
    ASSERT_NE(nullptr, held.back());
    {
        LogCapture log;
        // The success above restarted the count, so this first new miss logs again at once.
        EXPECT_EQ(nullptr, getFreePacketBuffer(pool));
        EXPECT_EQ(1, log.Count(msg));
    }
    for (auto* b : held) PacketBuffer_Release(b);
    int freeCount = 0, peak = 0;
    PacketBufMan_GetStat(pool, &freeCount, &peak);
    EXPECT_EQ(200, freeCount);
    // All 200 buffers were out at once, so the peak equals the pool size.
    EXPECT_EQ(200, peak);
    PacketBufMan_Free(pool);
}

TEST(PacketPool, ReferencesStatisticsAndReuseOrder) {
    PacketBufMan* pool = PacketBufMan_CreateNew(200);
    PacketBuffer* a = getFreePacketBuffer(pool);
    PacketBuffer_AddRef(a);
    PacketBuffer_Release(a);
    int freeCount = 0, peak = 0;
    PacketBufMan_GetStat(pool, &freeCount, &peak);
    EXPECT_EQ(199, freeCount);  // one reference left: still out
    PacketBuffer_Release(a);
    PacketBuffer_Release(a);    // a third release changes nothing
    PacketBuffer_AddRef(a);     // nor does reviving a free buffer
    PacketBufMan_GetStat(pool, &freeCount, &peak);
    EXPECT_EQ(200, freeCount);
    // The extra Release and the AddRef on a free buffer left the count at 0, which shows both were
    // ignored.
    EXPECT_EQ(0, a->nRef);
    std::vector<PacketBuffer*> k;
    for (int i = 0; i < 7; ++i) k.push_back(getFreePacketBuffer(pool));
    for (auto* b : k) EXPECT_NE(a, b);  // a released buffer goes to the tail
    for (auto* b : k) PacketBuffer_Release(b);
    PacketBufMan_GetStat(pool, &freeCount, &peak);
    EXPECT_EQ(200, freeCount);
    // At most seven buffers were out at the same time, because a was already back in the pool when
    // the seven were taken.
    EXPECT_EQ(7, peak);
    PacketBufMan_Free(pool);
    // ClampCount holds the pool size within 200 .. 3000: 50 is raised, 5000 is lowered and 600 is
    // kept.
    EXPECT_EQ(200, PacketBufMan_ClampCount(50));
    EXPECT_EQ(3000, PacketBufMan_ClampCount(5000));
    EXPECT_EQ(600, PacketBufMan_ClampCount(600));
}

// Freeing a pool while a holder still has a buffer must not leave that holder with freed
// memory: the buffer stays valid and its last release ends the pool (ASan checks both).
TEST(PacketPool, FreeWithHeldBuffersIsLoggedAndSafe) {
    PacketBufMan* pool = PacketBufMan_CreateNew(200);
    PacketBuffer* b = getFreePacketBuffer(pool);
    PacketBuffer_AddRef(b);
    {
        LogCapture log;
        PacketBufMan_Free(pool);
        EXPECT_TRUE(log.Contains("1 buffers of CQvRTPBase are still held"));
    }
    // Writing the whole capacity after the pool is freed shows the buffer memory is still owned by
    // the holder.
    memset(b->Data(), 0x5a, b->unCapacity);
    PacketBuffer_Release(b);
    // One reference is still left, so the data written before the release is still readable.
    EXPECT_EQ(0x5a, b->Data()[0]);
    PacketBuffer_Release(b);  // last reference: buffer and pool go
}

namespace {

// Keeps a copy of every datagram that the RTP layer hands to its output callback, in the order
// they were sent.
struct Capture {
    std::vector<Bytes> d;
    static void Fn(int len, const void* p, void* user, int) {
        auto* c = static_cast<Capture*>(user);
        const uint8_t* b = static_cast<const uint8_t*>(p);
        c->d.emplace_back(b, b + len);
    }
};

// Builds a zero-filled datagram of total bytes whose first two header bytes are b0 and b1, and
// sets only the bytes that fit.
Bytes Header(uint8_t b0, uint8_t b1, int total) {
    Bytes d(size_t(total), 0);
    if (total > 0) d[0] = b0;
    if (total > 1) d[1] = b1;
    return d;
}

}  // namespace

TEST(Rtp, VideoDataPacketOnTheWire) {
    CQvRtp rtp(RTP_PT_VIDEO);
    Capture cap;
    ASSERT_EQ(0, MDrtpStart(&cap, &rtp, &Capture::Fn));
    // The SSRC chosen at start always fits in 15 bits.
    ASSERT_LE(rtp.m_hRTP->ssrc, 32767u);
    PacketBuffer* b = PacketBuffer_AllocUnpooled(1504);
    memcpy(b->Data(), "payload!", 8);
    memset(b->headroom, 0x33, sizeof(b->headroom));
    uint8_t ext[4] = {7, 28, 3, 0};
    RtpPara p{};
    p.timestamp = 0x01020304;
    p.payload_type = RTP_PT_VIDEO;
    p.seq = 0xabcd;
    p.ext_profile = RTP_EXT_PROFILE_FEC;
    p.ext_len = 1;
    p.ext_data = ext;
    Bytes copy(100);
    // 28 bytes = 12 for the fixed header + 4 for the extension header + 4 for the extension word +
    // 8 for the payload.
    ASSERT_EQ(28, rtp.SendPacket(&p, b->headroom, copy.data(), 8 + MAX_HEADER_LEN, 0));
    ASSERT_EQ(1u, cap.d.size());
    const uint32_t s = rtp.m_hRTP->ssrc;
    // 0x90 is version 2 with the extension bit set and no CSRC; 0x0e is type 14 without the marker
    // bit. Sequence, timestamp and SSRC follow big-endian, then profile 0x0012, a length of 1 word
    // and the extension bytes.
    Bytes want = {0x90, 0x0e, 0xab, 0xcd, 0x01, 0x02, 0x03, 0x04, uint8_t(s >> 24), uint8_t(s >> 16),
                  uint8_t(s >> 8), uint8_t(s), 0x00, 0x12, 0x00, 0x01, 7, 28, 3, 0};
    for (char c : std::string("payload!")) want.push_back(uint8_t(c));
    EXPECT_EQ(want, cap.d[0]);
    EXPECT_EQ(0, memcmp(copy.data(), want.data(), want.size()));
    for (uint8_t h : b->headroom) ASSERT_EQ(0x33, h);  // the headroom is restored
    // A header longer than the headroom is refused.
    p.csrc_count = 10;
    p.ext_len = 0;
    p.ext_data = nullptr;
    LogCapture log;
    // Ten CSRCs make 12 + 10 * 4 = 52 header bytes, which is too many, so nothing is sent.
    EXPECT_EQ(-1, rtp.SendPacket(&p, b->headroom, nullptr, 8 + MAX_HEADER_LEN, 0));
    EXPECT_TRUE(log.Contains("(sByte:52 > MAX_HEADER_LEN)"));
    PacketBuffer_FreeUnpooled(b);
}

// Types 14, 16 and 22 are accepted, along with each of them plus 100 for a resend. Type 15 + 100
// and audio type 12 are refused. Version 1 and the padding bit are refused, but the marker bit is
// allowed.
TEST(Rtp, ParseAcceptsAndRejects) {
    CQvRtp video(RTP_PT_VIDEO);
    struct Case {
        const char* name;
        Bytes d;
        bool ok;
    } cases[] = {
        {"12 bytes", Header(0x80, 14, 12), false},
        {"13 bytes", Header(0x80, 14, 13), true},
        {"own type", Header(0x80, 14, 20), true},
        {"resent own", Header(0x80, 114, 20), true},
        {"other +100", Header(0x80, 115, 20), false},
        {"fec", Header(0x80, 16, 20), true},
        {"report", Header(0x80, 22, 20), true},
        {"fec resent", Header(0x80, 116, 20), true},
        {"report resent", Header(0x80, 122, 20), true},
        {"audio on video", Header(0x80, 12, 20), false},
        {"version 1", Header(0x40, 14, 20), false},
        {"padding", Header(0xa0, 14, 20), false},
        {"marker kept", Header(0x80, 0x80 | 14, 20), true},
        {"csrc beyond datagram", Header(0x83, 14, 20), false},
        {"csrc within", Header(0x82, 14, 20), true},
        {"csrc header too long", Header(0x8f, 14, 100), false},
        {"ext header cut", Header(0x90, 14, 14), false},
    };
    for (auto& c : cases) {
        RtpPara p;
        Bytes before = c.d;
        // With 3 CSRCs the header is 24 bytes, more than the 20 the datagram holds, while 2 CSRCs
        // give exactly 20. 0x8f asks for a 72-byte header, which is refused even inside 100 bytes.
        EXPECT_EQ(c.ok ? 0 : -1, CQvRtp::ParseHeader(&p, c.d.data(), &video, int(c.d.size()))) << c.name;
        EXPECT_EQ(before, c.d) << c.name << ": the datagram must not be rewritten";
    }
    // Extension length claiming more words than the datagram holds.
    Bytes ext = Header(0x90, 14, 24);
    // A length of 3 words needs 12 + 4 + 12 = 28 bytes, but only 24 are present. A length of 2
    // words fits exactly, so header_len is 24.
    ext[12] = 0x00, ext[13] = 0x12, ext[14] = 0x00, ext[15] = 0x03;
    RtpPara p;
    EXPECT_EQ(-1, CQvRtp::ParseHeader(&p, ext.data(), &video, int(ext.size())));
    ext[15] = 0x02;
    ASSERT_EQ(0, CQvRtp::ParseHeader(&p, ext.data(), &video, int(ext.size())));
    EXPECT_EQ(24, p.header_len);
    EXPECT_EQ(0x12, p.ext_profile);
    LogCapture log;
    Bytes tiny = Header(0x80, 14, 12);
    // RecvPacket refuses a bare 12-byte header and logs both the length and a warning line.
    EXPECT_EQ(-1, CQvRtp::RecvPacket(&video, tiny.data(), 12, &p));
    EXPECT_TRUE(log.Contains("Recv invalid rtp packet with invalid len:12"));
    EXPECT_TRUE(log.Contains("Recv invalid rtp packet, maybe attack!!!!!!!!"));
}

TEST(Rtp, LossSimulation) {
    CQvRtp rtp(RTP_PT_AUDIO);
    Capture cap;
    MDrtpStart(&cap, &rtp, &Capture::Fn);
    uint8_t d[20] = {0x80, 12};
    rtp.SetLossSimulation(1, 4);  // drops counts 0, 4, 8, ...
    for (int i = 0; i < 12; ++i) rtp.Output(d, 20, 0);
    // Twelve sends with counts 0, 4 and 8 dropped leave 9 datagrams.
    EXPECT_EQ(9u, cap.d.size());
    cap.d.clear();
    rtp.SetLossSimulation(2, 30);  // 30 of every 100 from the bag
    for (int i = 0; i < 100; ++i) rtp.Output(d, 20, 0);
    EXPECT_EQ(70u, cap.d.size());
    cap.d.clear();
    rtp.SetLossSimulation(0, 0);
    // With simulation off, Output returns the length it sent, while a zero length gives -1 and
    // sends nothing.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(20, rtp.Output(d, 20, 0));
    EXPECT_EQ(5u, cap.d.size());
    EXPECT_EQ(-1, rtp.Output(d, 0, 0));
}
