#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "CoreTestUtil.h"
#include "LogCapture.h"
#include "SimClock.h"

namespace {

struct Parsed {
    RtpPara p;
    int pt;
    uint8_t ext[3];
};

Parsed Parse(const Bytes& d) {
    Parsed r{};
    EXPECT_EQ(0, CQvRtp::ParseHeader(&r.p, d.data(), nullptr, int(d.size())));
    r.pt = r.p.payload_type;
    if (r.p.ext_data) memcpy(r.ext, r.p.ext_data, 3);
    return r;
}

Bytes Request(uint32_t counter, uint32_t type, uint16_t first, uint16_t last, uint32_t live = 1) {
    QvNackRequest q{FEC_REQUEST_MAGIC, counter, type, live, first, last};
    Bytes b(FEC_REQUEST_LEN);
    QvNackRequest_Write(&q, b.data());
    return b;
}

// A sender on a simulated clock whose store holds `n` plain data packets (no parity) of
// `size` payload bytes, numbered from 0.
struct FilledStore {
    SimClock clock{100};
    TestSender tx{RTP_PT_VIDEO, FEC_VIDEO_STORE_CAPACITY, &clock};
    FilledStore(int n, int size) {
        tx.SetFecEnable(false);
        for (int i = 0; i < n; ++i) tx.Send(Payload(size, uint32_t(i)));
    }
};

}  // namespace

TEST(FecEnc, ParityPacketsOfAGroup) {
    SimClock clock(5000);
    TestSender tx(RTP_PT_VIDEO, FEC_VIDEO_STORE_CAPACITY, &clock);  // k 28, redundancy 30
    size_t longest = 0;
    for (int i = 0; i < 28; ++i) {
        Bytes pl = Payload(100 + i * 13, uint32_t(i));
        longest = std::max(longest, pl.size() + 20 + 8);
        clock.Advance(1);
        ASSERT_EQ(0, tx.Send(pl));
    }
    ASSERT_EQ(36u, tx.sent.size());
    EXPECT_EQ(36, tx.seq);  // the channel's counter moved on once per parity packet
    const uint32_t lastTs = Parse(tx.sent[27]).p.timestamp;
    for (int i = 0; i < 28; ++i) {
        Parsed d = Parse(tx.sent[i]);
        EXPECT_EQ(RTP_PT_VIDEO, d.pt);
        EXPECT_EQ(i, d.p.seq);
        EXPECT_EQ(1, d.ext[0]);
        EXPECT_EQ(28, d.ext[1]);
        EXPECT_EQ(i, d.ext[2]);
    }
    for (int c = 0; c < 8; ++c) {
        const Bytes& d = tx.sent[28 + c];
        Parsed f = Parse(d);
        EXPECT_EQ(RTP_PT_FEC, f.pt);
        EXPECT_EQ(0, f.p.marker);
        EXPECT_EQ(28 + c, f.p.seq);
        EXPECT_EQ(lastTs, f.p.timestamp);
        EXPECT_EQ(1, f.ext[0]);
        EXPECT_EQ(8, f.ext[1]);
        EXPECT_EQ(c, f.ext[2]);
        const uint8_t* h = d.data() + 20;
        ASSERT_EQ(20 + 7 + longest, d.size());
        for (int w = 0; w < 3; ++w) EXPECT_EQ(longest, size_t((h[2 * w] << 8) | h[2 * w + 1]));
        EXPECT_EQ(28, h[6]);
    }
}

TEST(FecEnc, GroupNumbersWrapAndReportsStayOutside) {
    TestSender tx;
    tx.SetGroupSize(8);
    std::vector<int> groups;
    for (int g = 0; g < 256; ++g)
        for (int i = 0; i < 8; ++i) {
            if (i == 3) tx.Send(Payload(44, 0), RTP_PT_REPORT);
            tx.Send(Payload(50, uint32_t(i)));
        }
    int reports = 0;
    for (const Bytes& d : tx.sent) {
        Parsed p = Parse(d);
        if (p.pt == RTP_PT_REPORT) {
            ++reports;
            EXPECT_EQ(0, p.ext[0] | p.ext[1] | p.ext[2]);
        } else if (p.pt == RTP_PT_VIDEO && p.ext[2] == 0) {
            groups.push_back(p.ext[0]);
        } else if (p.pt == RTP_PT_VIDEO) {
            EXPECT_EQ(groups.back(), p.ext[0]);
        }
    }
    EXPECT_EQ(256, reports);
    ASSERT_EQ(256u, groups.size());
    for (int g = 0; g < 255; ++g) EXPECT_EQ(g + 1, groups[g]);
    EXPECT_EQ(1, groups[255]);  // 255 wraps to 1, never 0
}

TEST(FecEnc, OversizePacketAndGroupSizeChangeCloseTheGroupWithoutParity) {
    TestSender tx;
    for (int i = 0; i < 3; ++i) tx.Send(Payload(100, uint32_t(i)));
    {
        LogCapture log;
        tx.Send(Payload(2013, 9));
        EXPECT_TRUE(log.Contains("FEC FecEncode_encode: Packet buffer size 2013 is bigger than request:2013!"));
    }
    tx.Send(Payload(100, 5));
    ASSERT_EQ(5u, tx.sent.size());  // no parity
    EXPECT_EQ(2, Parse(tx.sent[4]).ext[0]);
    EXPECT_EQ(0, Parse(tx.sent[4]).ext[2]);
    tx.SetGroupSize(10);  // mid-group: that group's parity is dropped
    tx.Send(Payload(100, 6));
    EXPECT_EQ(3, Parse(tx.sent[5]).ext[0]);
    EXPECT_EQ(10, Parse(tx.sent[5]).ext[1]);
    struct { int in, used; } cases[] = {{5, 8}, {80, 76}};
    for (auto c : cases) {
        LogCapture log;
        tx.SetGroupSize(uint8_t(c.in));
        uint8_t k = 0;
        FecEncode_GetParam(&tx, &k, FEC_PARAM_GROUP_SIZE);
        EXPECT_EQ(c.used, k);
        EXPECT_TRUE(log.Contains("Set FEC group size:" + std::to_string(c.in) + " invalid will use:" +
                                 std::to_string(c.used) + " instead"));
    }
}

TEST(FecEnc, DynamicGroupSizes) {
    struct { int kc, frame, index, k; } cases[] = {
        {28, 100, 0, 64}, {28, 100, 64, 36}, {28, 20, 0, 28}, {28, 76, 0, 76}, {64, 200, 0, 64},
        {28, 0, 0, 28},   {8, 90, 0, 64},    {28, 10, 3, 28},
    };
    for (auto c : cases) EXPECT_EQ(c.k, FecEncode_ChooseGroupSize(c.kc, 1, c.frame, c.index)) << c.kc << "/" << c.frame;
    EXPECT_EQ(28, FecEncode_ChooseGroupSize(28, 0, 100, 0));
    TestSender tx;
    for (int i = 0; i < 100; ++i) tx.Send(Payload(900, uint32_t(i)), -1, 100, i);
    std::vector<int> sizes;
    for (const Bytes& d : tx.sent) {
        Parsed p = Parse(d);
        if (p.pt == RTP_PT_VIDEO && p.ext[2] == 0) sizes.push_back(p.ext[1]);
    }
    EXPECT_EQ((std::vector<int>{64, 36}), sizes);
    EXPECT_EQ(100 + 19 + 11, int(tx.sent.size()));  // 64 at 30 % -> 19, 36 -> 11
}

TEST(FecEnc, RequestsDuplicatesAndTypes) {
    TestSender tx;
    LogCapture log;
    Bytes r = Request(77, FEC_REQUEST_RETRANS, 10, 12);
    for (int i = 0; i < 3; ++i) FecEncode_OnRemoteRequest(r.data(), &tx);
    EXPECT_EQ(1, log.Count("Recv remote retrans request[10 12], now has:1 req, write pos:1!"));
    FecEncode_OnRemoteRequest(Request(78, FEC_REQUEST_IDR, 0, 0).data(), &tx);
    FecEncode_OnRemoteRequest(Request(78, FEC_REQUEST_IDR, 0, 0).data(), &tx);
    EXPECT_EQ(1, tx.idr);
    FecEncode_OnRemoteRequest(Request(79, 2, 0, 0).data(), &tx);
    EXPECT_TRUE(log.Contains("Recv remote nack request with invalid type:2!"));
    uint32_t nack = 0, idr = 0;
    tx.GetRequestCounts(&nack, &idr);
    EXPECT_EQ(1u, nack);
    EXPECT_EQ(1u, idr);
    // The store has not been filled once: the request is taken off and serves nothing.
    tx.Send(Payload(100, 1));
    EXPECT_TRUE(tx.resent.empty());
    EXPECT_EQ(0u, tx.m_unReqCount.load());
}

TEST(FecEnc, ResendAcrossSequenceWrap) {
    SimClock clock(100);
    TestSender tx(RTP_PT_VIDEO, FEC_VIDEO_STORE_CAPACITY, &clock);
    tx.SetFecEnable(false);  // plain data packets: the store holds consecutive numbers
    tx.seq = uint16_t(65001 - 900);
    std::vector<Bytes> sentBySeq(65536);
    for (int i = 0; i < 1800; ++i) {
        clock.Advance(1);
        tx.Send(Payload(200, uint32_t(i)));
        sentBySeq[Parse(tx.sent.back()).p.seq] = tx.sent.back();
    }
    // The store now holds 65001 .. 364.
    EXPECT_EQ(65001, tx.m_pStore[tx.m_unStorePos].usSeq);
    FecEncode_OnRemoteRequest(Request(1, FEC_REQUEST_RETRANS, 65500, 20).data(), &tx);
    tx.Send(Payload(200, 9999));
    ASSERT_EQ(57u, tx.resent.size());
    for (size_t i = 0; i < tx.resent.size(); ++i) {
        uint16_t want = uint16_t(65500 + i);
        Parsed p = Parse(tx.resent[i]);
        EXPECT_EQ(want, p.p.seq);
        EXPECT_EQ(114, p.pt);
        Bytes orig = sentBySeq[want];
        ASSERT_EQ(orig.size(), tx.resent[i].size());
        orig[1] = uint8_t((orig[1] & 0x80) | 114);
        EXPECT_EQ(orig, tx.resent[i]) << want;  // same sequence, timestamp, bytes
    }
    // A range older than the store serves nothing.
    FecEncode_OnRemoteRequest(Request(2, FEC_REQUEST_RETRANS, 60000, 60010).data(), &tx);
    tx.Send(Payload(200, 1));
    EXPECT_EQ(57u, tx.resent.size());
}

// A packet whose send failed is not in the store, which shifts the store's numbering; a
// request must still be served with exactly the packets it names.
TEST(FecEnc, ResendChecksTheStoredSequence) {
    TestSender tx;
    tx.SetFecEnable(false);
    for (int i = 0; i < 1000; ++i) {
        if (i == 950) tx.failNext = true;
        tx.Send(Payload(100, uint32_t(i)));
    }
    LogCapture log;
    FecEncode_OnRemoteRequest(Request(5, FEC_REQUEST_RETRANS, 945, 960).data(), &tx);
    tx.Send(Payload(100, 1));
    ASSERT_EQ(15u, tx.resent.size());
    std::vector<int> seqs;
    for (auto& d : tx.resent) seqs.push_back(Parse(d).p.seq);
    std::vector<int> want;
    for (int s = 945; s <= 960; ++s)
        if (s != 950) want.push_back(s);
    EXPECT_EQ(want, seqs);
    EXPECT_TRUE(log.Contains("Ask retrans invalid packet:"));
    // A range older than the store is refused with a log.
    FecEncode_OnRemoteRequest(Request(6, FEC_REQUEST_RETRANS, 10, 20).data(), &tx);
    tx.Send(Payload(100, 2));
    EXPECT_EQ(15u, tx.resent.size());
    EXPECT_TRUE(log.Contains("Retrans request process failed with req(10:20) buffer("));
}

// The resend budget: a stored packet goes again at most once a round trip (100 ms while none
// is known), and the bytes resent in a second stay within the media send rate, never below
// the floor. What is held back is noted at most once a second.
TEST(FecEnc, ResendsStayWithinTheBudget) {
    FilledStore f(900, 300);  // the store holds 0..899
    SimClock& clock = f.clock;
    TestSender& tx = f.tx;
    LogCapture log;
    uint32_t counter = 100;
    // Asks for [first, last] and serves it with the next packet: the packets and bytes resent.
    auto ask = [&](uint16_t first, uint16_t last) {
        const size_t before = tx.resent.size();
        FecEncode_OnRemoteRequest(Request(counter++, FEC_REQUEST_RETRANS, first, last).data(), &tx);
        tx.Send(Payload(300, counter));
        std::pair<int, size_t> got{0, 0};
        for (size_t i = before; i < tx.resent.size(); ++i) {
            ++got.first;
            got.second += tx.resent[i].size();
        }
        return got;
    };
    const size_t packet = tx.sent.back().size();
    struct Step {
        uint32_t advance;  // ms before the request
        uint32_t rate;     // bytes a second
        int rtt;
        uint16_t first, last;
        int packets;       // resent, -1: as many as `budget` bytes allow
        size_t budget;
    } steps[] = {
        {0, 100000, 0, 100, 199, 100, 0},    // a real loss: all of it
        {0, 100000, 0, 100, 199, 0, 0},      // asked again at once: nothing
        {99, 100000, 0, 100, 199, 0, 0},     // nor within 100 ms with no round trip known
        {1, 100000, 0, 100, 199, 100, 0},    // then again
        {1000, 0, 0, 0, 0xffff, -1, FEC_RESEND_FLOOR_BYTES_PER_SEC},  // everything: the floor
        {10, 0, 0, 0, 0xffff, 0, 0},    // the second is spent
        {1000, 200000, 0, 0, 0xffff, -1, 200000},  // a faster flow allows more
        {1000, 0, 30, 500, 509, 10, 0},
        {29, 0, 30, 500, 509, 0, 0},    // once a round trip when one is known
        {1, 0, 30, 500, 509, 10, 0},
    };
    for (const Step& s : steps) {
        clock.Advance(s.advance);
        tx.rate = s.rate;
        tx.rtt = s.rtt;
        auto [packets, bytes] = ask(s.first, s.last);
        if (s.packets >= 0) {
            EXPECT_EQ(s.packets, packets) << "at " << clock.Now();
        } else {
            EXPECT_LE(bytes, s.budget) << "at " << clock.Now();
            EXPECT_GT(bytes + packet, s.budget) << "at " << clock.Now();
        }
    }
    EXPECT_GT(tx.GetResendsDropped(), 0u);
    // Held back at 100, 199, 1200, 1210, 2210 and 3239: noted at 100, 1200, 2210 and 3239.
    EXPECT_EQ(4, log.Count("Resend budget: "));
}

TEST(FecEnc, FailedParityIsReportedAndNothingZeroIsSent) {
    TestSender tx;
    tx.SetGroupSize(8);
    VanderCodec* h = tx.m_vander.pVanderEnc->pEncHdl;
    tx.m_vander.pVanderEnc->pEncHdl = nullptr;
    int last = 0;
    {
        LogCapture log;
        for (int i = 0; i < 8; ++i) last = tx.Send(Payload(100, uint32_t(i)));
        EXPECT_TRUE(log.Contains("pVanderEnc->pEncHdl is NULL at  vandermonde_encode!"));
    }
    tx.m_vander.pVanderEnc->pEncHdl = h;
    EXPECT_EQ(VANDER_ENC_ERR_NO_HANDLE, last);
    EXPECT_EQ(8u, tx.sent.size());
    for (auto& d : tx.sent) EXPECT_NE(RTP_PT_FEC, Parse(d).pt);
    for (int i = 0; i < 8; ++i) tx.Send(Payload(100, uint32_t(i)));
    EXPECT_EQ(8u + 8u + 2u, tx.sent.size());  // the next group has its parity again (k 8 at 30 %: 2)
}

// Key-frame requests are passed on at most once in 500 ms, or in a round trip when that is
// longer, but a round trip longer than a second holds them back for a second only; the rest
// are counted (the network watch still sees every one) and noted at most once a second with
// the count.
TEST(FecEnc, KeyFrameRequestsArePassedOnOncePerHalfSecondOrRoundTripUpToASecond) {
    struct Case {
        int rtt;
        uint32_t every;  // ms between requests
        int requests;
        int passed;
    } cases[] = {{0, 50, 200, 20}, {300, 100, 20, 4}, {800, 50, 200, 13}, {0, 600, 10, 10},
                 {5000, 100, 100, 10}};
    for (const Case& c : cases) {
        SimClock clock(7000);
        TestSender tx(RTP_PT_VIDEO, FEC_VIDEO_STORE_CAPACITY, &clock);
        tx.rtt = c.rtt;
        LogCapture log;
        for (int i = 0; i < c.requests; ++i) {
            clock.Advance(c.every);
            FecEncode_OnRemoteRequest(Request(uint32_t(100 + i), FEC_REQUEST_IDR, 0, 0).data(), &tx);
        }
        EXPECT_EQ(c.passed, tx.idr) << "rtt " << c.rtt << " every " << c.every;
        uint32_t nack = 0, idr = 0;
        tx.GetRequestCounts(&nack, &idr);
        EXPECT_EQ(uint32_t(c.requests), idr);
        EXPECT_EQ(uint32_t(c.requests - c.passed), tx.GetKeyFrameRequestsHeldBack());
        const uint32_t seconds = c.every * uint32_t(c.requests) / 1000;
        EXPECT_LE(log.Count("Key-frame requests within "), int(seconds) + 1);
        if (c.passed < c.requests) {
            EXPECT_TRUE(log.Contains("not passed on so far"));
        }
    }
}

// The resend budget holds over any one second, not per fixed window: a window spent at its
// end followed by a new one spent at its start would double it within a few ms.
TEST(FecEnc, ResendBudgetHoldsOverAnySecond) {
    FilledStore f(900, 300);
    SimClock& clock = f.clock;
    TestSender& tx = f.tx;
    constexpr uint32_t kRate = 50000;
    tx.rate = kRate;
    tx.keepSent = false;
    uint32_t counter = 1;
    std::vector<uint32_t> perMs(4000, 0);  // bytes resent at each ms from the start
    const uint32_t start = clock.Now();
    auto ask = [&](uint16_t first, uint16_t last) {
        const size_t before = tx.resent.size();
        FecEncode_OnRemoteRequest(Request(counter++, FEC_REQUEST_RETRANS, first, last).data(), &tx);
        tx.Send(Payload(300, counter));
        for (size_t i = before; i < tx.resent.size(); ++i) perMs[clock.Now() - start] += uint32_t(tx.resent[i].size());
    };
    ask(899, 899);  // one packet early in a second
    clock.Advance(998);
    while (clock.Now() - start < 3000) {
        ask(0, 0xffff);
        clock.Advance(2);
    }
    uint32_t span = 0, most = 0;
    for (size_t t = 0; t < perMs.size(); ++t) {
        span += perMs[t];
        if (t >= 1000) span -= perMs[t - 1000];
        most = std::max(most, span);
    }
    EXPECT_LE(most, kRate);
    EXPECT_GT(most, kRate - 2 * 330);  // the budget is used, not starved
}

// A peer's bad resend requests (ranges outside the store) are noted at most once a second,
// with the count.
TEST(FecEnc, BadResendRequestsAreNotedOnceASecond) {
    FilledStore f(1000, 100);  // the store holds 100..999
    SimClock& clock = f.clock;
    TestSender& tx = f.tx;
    LogCapture log;
    for (uint32_t i = 0; i < 2000; ++i) {
        clock.Advance(1);
        const bool old = i % 2 == 0;
        FecEncode_OnRemoteRequest(
            Request(10 + i, FEC_REQUEST_RETRANS, old ? 10 : 60000, old ? 20 : 60010).data(), &tx);
        tx.Send(Payload(100, i));
    }
    EXPECT_TRUE(tx.resent.empty());
    EXPECT_GE(log.Count("Retrans request process failed with req("), 1);
    EXPECT_LE(log.Count("Retrans request process failed with req("), 3);
    EXPECT_TRUE(log.Contains("refused so far"));
}
