// Encoder -> lossy link -> receive window -> decoder, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "CoreTestUtil.h"
#include "LogCapture.h"

namespace {

struct Link {
    SimClock clock{1000};
    TestSender tx{RTP_PT_VIDEO, FEC_VIDEO_STORE_CAPACITY, &clock};
    TestReceiver rx{RTP_PT_VIDEO, 600, &clock};
    std::vector<Bytes> payloads;
    size_t forwarded = 0;

    // Sends n payloads as one frame of n chunks.
    void SendFrame(int n, int size, uint32_t tag) {
        for (int i = 0; i < n; ++i) {
            payloads.push_back(Payload(size - int(tag % 7) * i % 300, tag * 1000 + uint32_t(i)));
            tx.Send(payloads.back(), -1, n, i);
        }
    }
    // Hands the datagrams sent since the last call to the receiver, minus `drop`.
    void Forward(const std::vector<size_t>& drop = {}) {
        for (size_t i = forwarded; i < tx.sent.size(); ++i) {
            if (std::find(drop.begin(), drop.end(), i - forwarded) != drop.end()) continue;
            clock.Advance(1);
            rx.Receive(tx.sent[i]);
        }
        forwarded = tx.sent.size();
    }
    void Flush() {
        clock.Advance(500);
        MDQosProcess(&rx);
    }
};

}  // namespace

TEST(FecLink, RandomLossUpToMDeliversEverythingInOrder) {
    Link l;
    std::mt19937 rng(11);
    for (int frame = 0; frame < 40; ++frame) l.SendFrame(1 + int(rng() % 120), 400 + int(rng() % 500), uint32_t(frame));
    // Walk the stream group by group (a group may span frames) and drop up to m of each.
    std::vector<size_t> drop;
    size_t i = 0;
    while (i < l.tx.sent.size()) {
        RtpPara p;
        CQvRtp::ParseHeader(&p, l.tx.sent[i].data(), nullptr, int(l.tx.sent[i].size()));
        ASSERT_EQ(0, p.ext_data[2]);
        int k = p.ext_data[1];
        int m = vandermonde_parity_count(k, 30);
        size_t n = std::min(size_t(k + m), l.tx.sent.size() - i);
        std::vector<size_t> idx(n);
        for (size_t j = 0; j < n; ++j) idx[j] = i + j;
        std::shuffle(idx.begin(), idx.end(), rng);
        idx.resize(rng() % (m + 1));
        drop.insert(drop.end(), idx.begin(), idx.end());
        i += n;
    }
    l.Forward(drop);
    l.Flush();
    if (l.payloads.size() != l.rx.out.size()) {
        size_t j = 0;
        for (size_t i = 0; i < l.payloads.size(); ++i) {
            if (j < l.rx.out.size() && l.rx.out[j] == l.payloads[i]) { ++j; continue; }
            printf("missing payload %zu\n", i);
        }
    }
    ASSERT_EQ(l.payloads.size(), l.rx.out.size());
    for (size_t i = 0; i < l.payloads.size(); ++i) ASSERT_EQ(l.payloads[i], l.rx.out[i]) << i;
    for (size_t i = 1; i < l.rx.outSeq.size(); ++i) ASSERT_TRUE(l.rx.outSeq[i] > l.rx.outSeq[i - 1]);
    EXPECT_EQ(0, l.rx.lossHook);
    EXPECT_EQ(0u, l.rx.m_ullLost.load());
    int freeCount = 0, peak = 0;
    PacketBufMan_GetStat(l.rx.Pool(), &freeCount, &peak);
    EXPECT_EQ(600, freeCount);  // every buffer went back
}

TEST(FecLink, TwoLostOfTwentyEightRebuiltWithTheSecondParity) {
    Link l;
    l.SendFrame(28, 900, 3);  // k 28, m 8 (datagrams 0..35)
    std::vector<size_t> drop = {3, 10};
    // Feed up to the first parity only: 3 and 10 still missing.
    for (size_t i = 0; i < 29; ++i) {
        if (i == 3 || i == 10) continue;
        l.clock.Advance(1);
        l.rx.Receive(l.tx.sent[i]);
    }
    l.clock.Advance(200);
    MDQosProcess(&l.rx);  // the window gives up waiting; the decoder holds 4..27
    EXPECT_EQ(3u, l.rx.out.size());
    l.rx.Receive(l.tx.sent[29]);  // second parity: 26 data + 2 parity >= 28
    ASSERT_EQ(28u, l.rx.out.size());
    for (int i = 0; i < 28; ++i) {
        EXPECT_EQ(l.payloads[i], l.rx.out[i]) << i;
        EXPECT_EQ(i, l.rx.outSeq[i]);
        // Rebuilt ones carry the header they were sent with.
        Bytes sentHdr(l.tx.sent[i].begin(), l.tx.sent[i].begin() + 20);
        EXPECT_EQ(sentHdr, l.rx.outHeader[i]) << i;
    }
}

TEST(FecLink, MoreThanMLostIsCountedOnceAndTheRestDelivered) {
    Link l;
    l.SendFrame(28, 500, 4);
    l.Forward({0 + 2, 5, 6, 7, 8, 9, 11, 12, 13});  // 9 data lost, m is 8
    l.SendFrame(28, 500, 5);
    LogCapture log;
    l.Forward();
    l.Flush();
    EXPECT_EQ(1, l.rx.lossHook);
    EXPECT_EQ(9u, l.rx.m_ullLost.load());
    EXPECT_TRUE(log.Contains("Packet Lost....FEC Can not Recovery, Recv Data =19 Parity =8 GroupSize=28"));
    EXPECT_EQ(56u - 9u, l.rx.out.size());
}

TEST(FecLink, GroupJumpsAndWrap) {
    Link l;
    l.tx.SetGroupSize(10);
    l.tx.SetDynamicGroup(false);
    // 4 groups reach the receiver, groups 5 and 6 are lost whole, 7 arrives.
    for (int g = 1; g <= 7; ++g) {
        l.SendFrame(10, 300, uint32_t(g));
        if (g == 5 || g == 6) {
            l.forwarded = l.tx.sent.size();
            continue;
        }
        l.Forward();
    }
    l.Flush();
    EXPECT_EQ(20u, l.rx.m_ullLost.load());  // groups 5 and 6: 2 x k
    EXPECT_EQ(1, l.rx.lossHook);
    // 255 -> 1 is a normal step.
    Link w;
    w.tx.SetGroupSize(8);
    for (int g = 0; g < 260; ++g) {
        w.SendFrame(8, 100, uint32_t(g));
        w.Forward();
    }
    w.Flush();
    EXPECT_EQ(0, w.rx.lossHook);
    EXPECT_EQ(260u * 8u, w.rx.out.size());
}

// A payload that contains the watermark's bytes is rebuilt with its full length.
TEST(FecLink, WatermarkInsidePayload) {
    Link l;
    l.tx.SetGroupSize(8);
    for (int i = 0; i < 8; ++i) {
        Bytes pl = Payload(300, uint32_t(i));
        memcpy(pl.data() + 100, g_QvFecWatermark, FEC_WATERMARK_LEN);
        memset(pl.data() + 108, 0, 20);
        l.payloads.push_back(pl);
        l.tx.Send(pl);
    }
    l.Forward({1});
    l.Flush();
    ASSERT_EQ(8u, l.rx.out.size());
    EXPECT_EQ(l.payloads[1], l.rx.out[1]);
}

TEST(FecDec, DecoderEdgeCases) {
    SimClock clock;
    TestSender tx(RTP_PT_VIDEO, FEC_VIDEO_STORE_CAPACITY, &clock);
    tx.SetGroupSize(8);
    for (int i = 0; i < 16; ++i) tx.Send(Payload(200, uint32_t(i)));  // 2 groups of 8 + 2 parity
    ASSERT_EQ(20u, tx.sent.size());
    struct Case {
        const char* name;
        int byteIdx;       // byte of the first parity datagram (index 8) to change, -1 none
        uint8_t value;
        bool cut;          // cut the parity datagram short
    } cases[] = {
        {"parity k 0", 20 + 6, 0, false},
        {"parity k 77", 20 + 6, 77, false},
        {"parity k differs from the group", 20 + 6, 9, false},
        {"parity length field lies", 20 + 0, 0x06, false},
        {"parity packet cut short", -1, 0, true},
    };
    for (auto& c : cases) {
        TestReceiver rx(RTP_PT_VIDEO, 600, &clock);
        rx.bypassFec = false;
        LogCapture log;
        for (int i = 0; i < 9; ++i) {
            if (i == 2) continue;  // lost: needs the parity
            Bytes d = tx.sent[i];
            if (i == 8) {
                if (c.byteIdx >= 0) d[size_t(c.byteIdx)] = c.value;
                if (c.cut) d.resize(d.size() - 30);
            }
            PacketBuffer* b = ReceiveDatagram(rx.Pool(), &rx.m_rtp, d.data(), int(d.size()));
            FecDecode_Decode(&rx, b);
            PacketBuffer_Release(b);  // the window's reference
        }
        // The bad parity was not kept: packet 2 cannot be rebuilt from it.
        EXPECT_EQ(2u, rx.out.size()) << c.name;
        EXPECT_TRUE(log.Contains("FEC Dec parity packet seq:8")) << c.name;
        FecDecode_ReleaseGroup(&rx);
    }
    // Before the first packet at position 0, packets pass unchanged; bad sizes are noted (a
    // second apart: they are noted at most once a second).
    TestReceiver rx(RTP_PT_VIDEO, 600, &clock);
    LogCapture log;
    auto feed = [&](int i, int size, int pos) {
        Bytes d = tx.sent[size_t(i)];
        if (size >= 0) d[17] = uint8_t(size);
        if (pos >= 0) d[18] = uint8_t(pos);
        PacketBuffer* b = ReceiveDatagram(rx.Pool(), &rx.m_rtp, d.data(), int(d.size()));
        FecDecode_Decode(&rx, b);
        PacketBuffer_Release(b);
        clock.Advance(1000);
    };
    feed(3, -1, -1);
    EXPECT_EQ(1u, rx.out.size());
    feed(4, 0, -1);
    feed(5, 77, -1);
    feed(6, 8, 8);
    EXPECT_EQ(4u, rx.out.size());
    EXPECT_TRUE(log.Contains("FEC Dec recv invalid packet with group size:0 group pos:4!"));
    EXPECT_TRUE(log.Contains("FEC Dec recv invalid packet with group size:77 group pos:5!"));
    EXPECT_TRUE(log.Contains("FEC Dec recv invalid packet with group size:8 group pos:8!"));
    EXPECT_EQ(3u, rx.GetInvalidFecPackets());
    FecDecode_ReleaseGroup(&rx);
}

// The receive window's two questions to the decoder.
TEST(FecDec, NeedPacketAndCannotRecover) {
    TestReceiver rx;
    auto make = [&](int pt, int g, int s, int pos) {
        PacketBuffer* b = getFreePacketBuffer(rx.Pool());
        b->nRtpHeadLen = 20;
        b->nDataLen = 100;
        b->ucPayloadType = uint8_t(pt);
        b->ucFecGroup = uint8_t(g);
        b->ucFecSize = uint8_t(s);
        b->ucFecPos = uint8_t(pos);
        return b;
    };
    auto ask = [&](int pt, int g, int s, int pos, int* need, int* cannot) {
        PacketBuffer* b = make(pt, g, s, pos);
        *need = FecDecode_NeedPacket(b, &rx);
        *cannot = FecDecode_cannotRecover(b, &rx);
        PacketBuffer_Release(b);
    };
    int need = 0, cannot = 0;
    ask(RTP_PT_VIDEO, 3, 8, 2, &need, &cannot);
    EXPECT_EQ(1, need);
    EXPECT_EQ(0, cannot);  // no current group yet
    // Group 5, k 8: positions 0..2 arrive, then 5 (3 and 4 missing).
    for (int pos : {0, 1, 2, 5}) {
        PacketBuffer* b = make(RTP_PT_VIDEO, 5, 8, pos);
        FecDecode_Decode(&rx, b);
        PacketBuffer_Release(b);
    }
    struct Case {
        const char* name;
        int pt, g, s, pos, need, cannot;
    } cases[] = {
        {"report", RTP_PT_REPORT, 0, 0, 0, 1, 1},
        {"invalid size", RTP_PT_VIDEO, 5, 0, 0, 1, 0},
        {"same group data, no parity count yet", RTP_PT_VIDEO, 5, 8, 6, 1, 0},
        {"next group start, group incomplete", RTP_PT_VIDEO, 6, 8, 0, 1, 1},
        {"group far away", RTP_PT_VIDEO, 9, 8, 0, 1, 1},
    };
    for (auto& c : cases) {
        ask(c.pt, c.g, c.s, c.pos, &need, &cannot);
        EXPECT_EQ(c.need, need) << c.name;
        EXPECT_EQ(c.cannot, cannot) << c.name;
    }
    // Parity packet 0 of 2 arrives: 4 data + 1 parity of 8, the last parity count is 2.
    PacketBuffer* par = make(RTP_PT_FEC, 5, 2, 0);
    uint8_t hdr[7] = {0, 120, 0, 120, 0, 120, 8};
    memcpy(par->Data(), hdr, 7);
    par->nDataLen = 7 + 120;
    FecDecode_Decode(&rx, par);
    PacketBuffer_Release(par);
    ask(RTP_PT_VIDEO, 5, 8, 7, &need, &cannot);
    EXPECT_EQ(1, cannot);  // two data missing at 3, 4 and more before 7: beyond 2 parity
    ask(RTP_PT_FEC, 5, 2, 1, &need, &cannot);
    EXPECT_EQ(1, cannot);
    FecDecode_ReleaseGroup(&rx);
}

TEST(FecDec, CountsAndGroupStateGetters) {
    Link l;
    uint64_t delivered = 9, total = 9;
    uint8_t k = 9, parity = 9;
    l.rx.GetCounts(&delivered, &total);
    l.rx.GetGroupState(&k, &parity);
    EXPECT_EQ(0u, delivered);
    EXPECT_EQ(1u, total);  // 1, not 0, before anything arrived
    EXPECT_EQ(0, k);
    EXPECT_EQ(0, parity);

    // Two frames of 28, the first losing more than its 8 parity packets can rebuild.
    l.SendFrame(28, 500, 4);
    l.Forward({0 + 2, 5, 6, 7, 8, 9, 11, 12, 13});
    l.rx.GetGroupState(&k, &parity);
    EXPECT_EQ(28, k);
    EXPECT_EQ(8, parity);
    l.SendFrame(28, 500, 5);
    l.Forward();
    l.Flush();
    l.rx.GetCounts(&delivered, &total);
    EXPECT_EQ(47u, delivered);
    EXPECT_EQ(56u, total);

    // Streams of 28-chunk frames (a group of 28 data and 8 parity each) through the link,
    // each frame losing some of its datagrams: the data taken out of the decoder, and that
    // plus what it could not rebuild (counted once the next group starts).
    enum Loss { NONE, ONE_CHUNK, ALL_CHUNKS_BUT_THE_FIRST, EVERYTHING };
    struct {
        const char* name;
        std::vector<Loss> frames;
        uint64_t delivered, total;
    } streams[] = {
        {"nothing lost", {NONE, NONE}, 56, 56},
        {"a chunk rebuilt from parity", {ONE_CHUNK, NONE}, 56, 56},
        {"more chunks than parity", {ALL_CHUNKS_BUT_THE_FIRST, NONE}, 29, 56},
        {"a whole frame between two", {NONE, EVERYTHING, NONE}, 56, 84},
    };
    for (const auto& st : streams) {
        Link s;
        for (size_t f = 0; f < st.frames.size(); ++f) s.SendFrame(28, 300, uint32_t(f));
        std::vector<size_t> drop;
        // A frame's parity follows its chunks: it goes with the frame of the last chunk.
        for (size_t i = 0, f = 0, chunk = 0; i < s.tx.sent.size(); ++i) {
            const bool parity = (s.tx.sent[i][1] & 0x7f) == RTP_PT_FEC;
            if (!parity && chunk == 28) ++f, chunk = 0;
            if (!parity) ++chunk;
            const Loss loss = st.frames[f];
            if (loss == EVERYTHING || (!parity && ((loss == ONE_CHUNK && chunk == 2) ||
                                                   (loss == ALL_CHUNKS_BUT_THE_FIRST && chunk > 1))))
                drop.push_back(i);
        }
        s.Forward(drop);
        s.Flush();
        s.rx.GetCounts(&delivered, &total);
        EXPECT_EQ(st.delivered, delivered) << st.name;
        EXPECT_EQ(st.total, total) << st.name;
    }
}

// A peer may send FEC-looking datagrams at will, and every one of them may be about a group
// the decoder has a word for. Two streams of 500 datagrams, one every 10 ms of the clock: in the
// first each datagram is the second packet of a new group whose number skips one, too long for
// FEC to protect (so the group before it can no longer be completed, its number jumped, and the
// data is too long); in the second each group misses a data packet and brings parity packet
// after parity packet while no buffer is free to rebuild into. Each kind of line is noted at most
// once a second with the count so far, and the datagrams go on as before.
TEST(FecDec, LinesAboutDatagramsAndGroupsAreNotedOnceASecondEachKind) {
    auto datagram = [](uint16_t seq, bool parity, int group, int size, int pos, int len) {
        Bytes d = Datagram(seq, parity ? RTP_PT_FEC : RTP_PT_VIDEO, len);
        d[16] = uint8_t(group);
        d[17] = uint8_t(size);
        d[18] = uint8_t(pos);
        if (parity) {  // the parity header: three lengths (of 200 bytes), then k = 10
            const uint8_t h[7] = {0, 200, 0, 200, 0, 200, 10};
            memcpy(d.data() + 20, h, sizeof(h));
        }
        return d;
    };
    // The i-th datagram of each stream.
    auto jumps = [&](int i) {
        return i == 0 ? datagram(0, false, 1, 10, 0, 100)
                      : datagram(uint16_t(i), false, 1 + (2 * i) % 254, 10, 1, MAX_FEC_SRC_PKT_LEN);
    };
    auto rebuilds = [&](int i) {
        const int group = 1 + i / 50, n = i % 50;  // data 0 and 2..9, then parity 0..40
        return n < 9 ? datagram(uint16_t(i), false, group, 10, n == 0 ? 0 : n + 1, 100)
                     : datagram(uint16_t(i), true, group, 41, n - 9, 7 + 200);
    };
    struct NoBuffers : TestReceiver {
        using TestReceiver::TestReceiver;
        bool starve = false;
        PacketBuffer* TakeFreePacket() override { return starve ? nullptr : TestReceiver::TakeFreePacket(); }
    };
    struct Kind {
        const char* line;
        const char* count;
    };
    const struct {
        const char* what;
        std::function<Bytes(int)> stream;
        std::vector<Kind> kinds;
        size_t delivered;
    } cases[] = {
        {"groups that jump and are lost, data too long",
         jumps,
         {{"Packet Lost....FEC Can not Recovery, Recv Data =1 Parity =0 GroupSize=10", "groups not recovered so far"},
          {"FEC GroupNo(GroupSize=10) Changed UnNormal", "group number jumps so far"},
          {"FEC group max data len 2013 >= MAX_FEC_SRC_PKT_LEN(2013)!Maybe Overflow",
           "data packets too long for FEC so far"}},
         499},
        {"parity with no buffer to rebuild into",
         rebuilds,
         {{"Fec Dec No enough packet buffer for RecoverParity!", "rebuilds without a free buffer so far"}},
         82},
    };
    for (const auto& c : cases) {
        SimClock clock;
        NoBuffers rx(RTP_PT_VIDEO, 600, &clock);
        rx.starve = true;
        LogCapture log;
        for (int i = 0; i < 500; ++i) {
            const Bytes d = c.stream(i);
            PacketBuffer* b = ReceiveDatagram(rx.Pool(), &rx.m_rtp, d.data(), int(d.size()));
            ASSERT_NE(b, nullptr) << c.what << ", datagram " << i;
            FecDecode_Decode(&rx, b);
            PacketBuffer_Release(b);
            clock.Advance(10);
        }
        for (const Kind& k : c.kinds) {
            const int lines = log.Count(k.line), counts = log.Count(k.count);
            printf("%s: %d lines \"%s\" for 500 datagrams in 5 s\n", c.what, lines, k.line);
            EXPECT_GE(lines, 5) << c.what << ": " << k.line;
            EXPECT_LE(lines, 6) << c.what << ": " << k.line;
            EXPECT_EQ(counts, lines) << c.what << ": " << k.count;
        }
        EXPECT_EQ(rx.out.size(), c.delivered) << c.what;
        FecDecode_ReleaseGroup(&rx);
    }
}
