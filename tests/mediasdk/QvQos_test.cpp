#include <gtest/gtest.h>

#include <vector>

#include "CoreTestUtil.h"
#include "LogCapture.h"

namespace {

// A receive window alone (the decoder stays out of the way), on a simulated clock.
struct Window {
    SimClock clock{10000};
    TestReceiver rx{RTP_PT_VIDEO, 600, &clock};
    Window() {
        rx.bypassFec = true;
        rx.needPacket = 1;
        rx.cannotRecover = 1;
    }
    void Recv(uint16_t seq, uint32_t advance = 10, int pt = RTP_PT_VIDEO) {
        clock.Advance(advance);
        rx.Receive(Datagram(seq, pt));
    }
    void Process(uint32_t advance) {
        clock.Advance(advance);
        MDQosProcess(&rx);
    }
    std::vector<uint16_t> Out() const { return rx.windowOut; }
    using V = std::vector<uint16_t>;
};

}  // namespace

TEST(Qos, ReorderedPacketIsWaitedFor) {
    Window w;
    w.Recv(1), w.Recv(2), w.Recv(4);
    EXPECT_EQ((Window::V{1, 2}), w.Out());
    w.Recv(3, 30);
    EXPECT_EQ((Window::V{1, 2, 3, 4}), w.Out());
}

TEST(Qos, LostPacketWithoutNack) {
    Window w;
    for (uint16_t s = 1; s <= 5; ++s) w.Recv(s);  // interval estimate 10 ms: wait min(2*6*10, 80) = 80
    w.Recv(7);
    w.Process(79);  // 79 ms since 7 arrived
    EXPECT_EQ((Window::V{1, 2, 3, 4, 5}), w.Out());
    w.Process(2);  // 81 ms
    EXPECT_EQ((Window::V{1, 2, 3, 4, 5, 7}), w.Out());
    uint64_t out = 0, total = 0;
    w.rx.GetTotals(&out, &total);
    EXPECT_EQ(6u, out);
    EXPECT_EQ(7u, total);  // 6 counted as lost
    // A packet more than N + 1 past the last output ends the wait at once.
    w.Recv(9, 1);
    w.Recv(20, 1);
    EXPECT_EQ((Window::V{1, 2, 3, 4, 5, 7, 9, 20}), w.Out());
    EXPECT_TRUE(w.rx.requests.empty());
}

TEST(Qos, WaitFactorZeroGivesUpAtOnce) {
    Window w;
    w.rx.SetWaitFactor(0);
    w.rx.SetLocalNack(1);
    w.rx.nackAllowed = 1;
    w.Recv(1), w.Recv(3);
    EXPECT_EQ((Window::V{1, 3}), w.Out());
    EXPECT_TRUE(w.rx.requests.empty());
}

TEST(Qos, NackRangeAndGapLimit) {
    {
        Window w;
        w.rx.SetLocalNack(1);
        w.rx.nackAllowed = 1;
        w.Recv(1), w.Recv(7);
        ASSERT_EQ(1u, w.rx.requests.size());
        EXPECT_EQ(2, w.rx.requests[0].first);
        EXPECT_EQ(6, w.rx.requests[0].second);
        EXPECT_EQ(5u, w.rx.m_unRequested);
        w.Recv(8);
        EXPECT_EQ(1u, w.rx.requests.size());  // one NACK at a time
    }
    {
        Window w;
        w.rx.SetLocalNack(1);
        w.rx.nackAllowed = 1;
        LogCapture log;
        w.Recv(1), w.Recv(66);
        EXPECT_TRUE(w.rx.requests.empty());
        EXPECT_TRUE(log.Contains("Too much packets:64 need retrans, nack not support!"));
    }
    {
        // FEC can repair the gap, or NACK is not allowed: no request.
        Window w;
        w.rx.SetLocalNack(1);
        w.rx.nackAllowed = 1;
        w.rx.cannotRecover = 0;
        w.Recv(1), w.Recv(4);
        Window v;
        v.rx.SetLocalNack(1);
        v.Recv(1), v.Recv(4);
        EXPECT_TRUE(w.rx.requests.empty());
        EXPECT_TRUE(v.rx.requests.empty());
    }
}

// Sequence numbers are compared modulo 2^16: a gap across 65535 -> 0 is asked for.
TEST(Qos, NackAcrossSequenceWrap) {
    Window w;
    w.rx.SetLocalNack(1);
    w.rx.nackAllowed = 1;
    w.Recv(65532), w.Recv(65533), w.Recv(2);
    ASSERT_EQ(1u, w.rx.requests.size());
    EXPECT_EQ(65534, w.rx.requests[0].first);
    EXPECT_EQ(1, w.rx.requests[0].second);
    for (uint16_t s : {65534, 65535, 0, 1}) w.Recv(s, 5, RTP_PT_VIDEO + RTP_PT_RESEND);
    EXPECT_EQ((Window::V{65532, 65533, 65534, 65535, 0, 1, 2}), w.Out());
    EXPECT_EQ(4u, w.rx.m_unAnswered);
}

TEST(Qos, AnsweredNackRestoresTypeAndSamplesRtt) {
    Window w;
    w.rx.SetLocalNack(1);
    w.rx.nackAllowed = 1;
    w.Recv(1), w.Recv(7);
    LogCapture log;
    for (uint16_t s = 2; s <= 6; ++s) w.Recv(s, s == 2 ? 40 : 1, RTP_PT_VIDEO + RTP_PT_RESEND);
    EXPECT_EQ((Window::V{1, 2, 3, 4, 5, 6, 7}), w.Out());
    EXPECT_EQ(5u, w.rx.m_unAnswered);
    EXPECT_EQ(40, w.rx.m_nSmoothRtt);
    EXPECT_EQ(1, log.Count("Recv nack request seq:2! [2-6]"));
    EXPECT_TRUE(log.Contains("End nack process, output seq:7, [2-6]!"));
    for (size_t i = 1; i < w.rx.outHeader.size(); ++i) EXPECT_EQ(RTP_PT_VIDEO, w.rx.outHeader[i][1] & 0x7f);
}

TEST(Qos, WaitAfterNackFollowsRtt) {
    Window w;
    w.rx.SetLocalNack(1);
    w.rx.nackAllowed = 1;
    w.rx.rtt = 50;  // trunc(50 * 0.6) + 0 + 50 = 80 ms for the first packet after the range
    w.Recv(1), w.Recv(7);
    ASSERT_EQ(1u, w.rx.requests.size());
    w.Process(79);
    EXPECT_EQ((Window::V{1}), w.Out());
    LogCapture log;
    w.Process(1);
    EXPECT_EQ((Window::V{1, 7}), w.Out());
    EXPECT_TRUE(log.Contains("End nack process, output seq:7, [2-6], timeout:1!"));
}

TEST(Qos, RttSamplesAndSuccessRatio) {
    Window w;
    w.rx.SetLocalNack(1);
    w.rx.nackAllowed = 1;
    uint16_t base = 100;
    struct { uint32_t answerAfter; int smooth; int samples; } steps[] = {{5, 0, 0}, {250, 0, 0}, {100, 100, 1}, {50, 85, 2}};
    for (auto st : steps) {
        w.Recv(base, 300), w.Recv(uint16_t(base + 2), 1);
        ASSERT_TRUE(w.rx.m_bNackInProgress);
        w.Recv(uint16_t(base + 1), st.answerAfter, RTP_PT_VIDEO + RTP_PT_RESEND);
        EXPECT_EQ(st.smooth, w.rx.m_nSmoothRtt) << st.answerAfter;
        EXPECT_EQ(st.samples, w.rx.m_nRttSamples) << st.answerAfter;
        base = uint16_t(base + 3);
    }
    w.rx.m_unRequested = 3841;
    w.rx.m_unAnswered = 500;
    LogCapture log;
    w.Process(1);
    EXPECT_EQ(0, w.rx.GetLocalNack());
    EXPECT_TRUE(log.Contains("is too lower, Stop Local Nack Request!"));
    w.Recv(base), w.Recv(uint16_t(base + 3));
    EXPECT_EQ(4u, w.rx.requests.size());  // no new request once it is off
}

TEST(Qos, JumpsResetTheWindow) {
    {
        Window w;
        w.Recv(1), w.Recv(3);
        LogCapture log;
        w.Recv(1603);  // 1600 past the window start
        EXPECT_TRUE(log.Contains("queue is full"));
        EXPECT_EQ((Window::V{1, 3, 1603}), w.Out());
    }
    {
        Window w;
        w.Recv(1), w.Recv(3);
        LogCapture log;
        w.Recv(30003);
        EXPECT_TRUE(log.Contains("Qos:test found new stream start"));
        EXPECT_EQ((Window::V{1, 30003}), w.Out());  // 3 dropped
        int freeCount = 0, peak = 0;
        PacketBufMan_GetStat(w.rx.Pool(), &freeCount, &peak);
        EXPECT_EQ(600, freeCount);
    }
    {
        // Duplicates and packets older than the last output are dropped.
        Window w;
        w.Recv(1), w.Recv(2), w.Recv(4);
        w.Recv(4), w.Recv(1);
        EXPECT_EQ((Window::V{1, 2}), w.Out());
        int freeCount = 0, peak = 0;
        PacketBufMan_GetStat(w.rx.Pool(), &freeCount, &peak);
        EXPECT_EQ(599, freeCount);  // only 4 is held
    }
}

// A peer may send jumps and stale copies as often as it likes: 200 of a kind over 2 s of the
// clock are noted twice, the second time with the count.
TEST(Qos, JumpsAndStaleCopiesAreNotedOnceASecond) {
    struct Kind {
        const char* line;
        int pt;
        uint16_t step;   // from one datagram's sequence to the next
        uint16_t first;  // the first one's, after 1, 2, 3
    } kinds[] = {
        {"found new stream start", RTP_PT_VIDEO, 30000, 30003},
        {"queue is full", RTP_PT_VIDEO, 1650, 1654},  // past the 1600 slots, within 1700
        {"recv old nack retrans packet", RTP_PT_VIDEO + RTP_PT_RESEND, 0, uint16_t(3 - 30000)},
    };
    for (const Kind& k : kinds) {
        Window w;
        w.Recv(1), w.Recv(2), w.Recv(3);
        LogCapture log;
        uint16_t seq = k.first;
        for (int i = 0; i < 200; ++i, seq = uint16_t(seq + k.step)) w.Recv(seq, 10, k.pt);
        EXPECT_EQ(2, log.Count(k.line)) << k.line;
        EXPECT_TRUE(log.Contains("(101 so far)")) << k.line;
    }
}

// A resend request that times out every 100 ms is noted at most once a second, with the count.
TEST(Qos, NackTimeoutsAreNotedOnceASecond) {
    Window w;
    w.rx.SetLocalNack(1);
    w.rx.nackAllowed = 1;
    w.rx.rtt = 50;
    LogCapture log;
    uint16_t base = 1;
    for (int round = 0; round < 40; ++round, base = uint16_t(base + 3)) {
        w.Recv(base), w.Recv(uint16_t(base + 2));
        w.Process(80);  // the wait after the request (80 ms) is over: the gap is given up
    }
    EXPECT_EQ(40u, w.rx.requests.size());
    EXPECT_GE(log.Count("End nack process, output seq:"), 4);  // 4 s of rounds
    EXPECT_LE(log.Count("End nack process, output seq:"), 5);
    EXPECT_TRUE(log.Contains("timed out so far"));
}

TEST(Qos, PeriodsAndGetters) {
    Window w;
    for (uint16_t s = 1; s <= 30; ++s) {
        if (s == 10 || s == 11) continue;
        w.Recv(s, 20);
        if (s == 12) w.Process(100);  // gives up on 10 and 11
    }
    // The first period (seq 1 .. 19, over 400 ms) lost 10 and 11: 2 of 18.
    float loss = w.rx.GetLossRatio();
    EXPECT_FLOAT_EQ(2.0f / 18.0f, loss);
    EXPECT_GT(w.rx.GetBitrate(), 0.0f);
    uint64_t out = 0, total = 0;
    w.rx.GetTotals(&out, &total);
    EXPECT_EQ(28u, out);
    EXPECT_EQ(30u, total);
    w.clock.Advance(601);
    EXPECT_EQ(1.0f, w.rx.GetLossRatio());
    EXPECT_EQ(0.0f, w.rx.GetBitrate());
}

TEST(Qos, PeriodCounters) {
    Window w;
    EXPECT_EQ(400, w.rx.GetPeriodMs());
    // 1..19 make the first period (it ends with 19, 400 ms on) with 10 and 11 given up on;
    // 14 comes late, inside the window.
    for (uint16_t s = 1; s <= 19; ++s) {
        if (s == 10 || s == 11 || s == 14) continue;
        w.Recv(s, 20);
        if (s == 12) w.Process(100);
        if (s == 15) w.Recv(14, 1);
    }
    EXPECT_EQ(0, w.rx.GetLostInPeriod());  // the new period starts with no loss
    EXPECT_EQ(18, w.rx.GetExpectedLastPeriod());
    EXPECT_EQ(1, w.rx.GetLateLastPeriod());
    EXPECT_EQ(0, w.rx.GetLateInPeriod());
    w.Recv(21, 5), w.Process(200);  // 20 is given up on in the current period
    EXPECT_EQ(1, w.rx.GetLostInPeriod());
}

// The RTT a NACK wait uses and the share of asked-for packets that came, as a receive
// window with NACK on reports them round after round: each round loses `lost` packets,
// asks for them, gets the first `resent` of them back `after` ms after the request and
// gives up on the rest.
TEST(Qos, RttInUseAndSuccessRatioFollowNackRounds) {
    Window w;
    w.rx.SetLocalNack(1);
    w.rx.nackAllowed = 1;
    EXPECT_FLOAT_EQ(0.0f, w.rx.GetNackSuccessRatio());
    // Nothing timed yet: the channel's RTT, within 10 .. 200 ms.
    struct { int channel, want; } untimed[] = {{0, 10}, {60, 60}, {350, 200}};
    for (auto c : untimed) {
        w.rx.rtt = c.channel;
        EXPECT_EQ(c.want, w.rx.GetRttInUse()) << c.channel;
    }
    w.rx.rtt = 60;
    struct { int lost, resent; uint32_t after; int rtt; float ratio; } rounds[] = {
        {1, 1, 85, 85, 1.0f},       // the first timed answer is the RTT
        {2, 1, 40, 71, 2.0f / 3},   // 0.7 x 85 + 0.3 x 40
        {1, 1, 5, 71, 3.0f / 4},    // too quick to be a round trip: not timed
        {3, 0, 0, 71, 3.0f / 7},    // nothing came
        {1, 1, 250, 71, 4.0f / 8},  // too late to be timed
    };
    uint16_t seq = 1;
    Window::V wantOut;
    for (auto r : rounds) {
        const uint16_t next = uint16_t(seq + r.lost + 1);
        w.Recv(seq), w.Recv(next);
        ASSERT_TRUE(w.rx.m_bNackInProgress) << seq;
        for (int i = 1; i <= r.resent; ++i)
            w.Recv(uint16_t(seq + i), i == 1 ? r.after : 1, RTP_PT_VIDEO + RTP_PT_RESEND);
        w.Process(300);  // what did not come is given up on
        wantOut.push_back(seq);
        for (int i = 1; i <= r.resent; ++i) wantOut.push_back(uint16_t(seq + i));
        wantOut.push_back(next);
        EXPECT_EQ(r.rtt, w.rx.GetRttInUse()) << seq;
        EXPECT_FLOAT_EQ(r.ratio, w.rx.GetNackSuccessRatio()) << seq;
        seq = uint16_t(next + 1);
    }
    EXPECT_EQ(wantOut, w.Out());
    EXPECT_EQ(5u, w.rx.requests.size());
}
