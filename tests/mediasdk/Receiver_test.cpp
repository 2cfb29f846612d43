// The test receiver's own FEC arithmetic against the sender's coder: two independent
// implementations must agree on the systematic generator matrix.
#include <gtest/gtest.h>

#include "ConnFixture.h"
#include "QvVanderEnc.h"
#include "TestReceiver.h"

TEST(ReceiverFec, GeneratorMatchesTheSendersCoder) {
    VanderEnc enc{};
    VanderEnc_CreateNew(&enc);
    ASSERT_NE(enc.pVanderEnc, nullptr);
    struct Kn {
        int k, n;
    } cases[] = {{8, 12}, {22, 29}, {28, 36}, {9, 12}, {76, 152}, {5, 7}};
    std::vector<uint8_t> m(size_t(VANDER_MAX_N) * VANDER_MAX_K);
    for (auto c : cases) {
        ASSERT_EQ(0, vander_monde_compute_matrix(&enc.core, c.k, c.n, m.data())) << c.k << "," << c.n;
        for (int r = 0; r < c.n; ++r) {
            auto row = testrx::gf::GeneratorRow(c.k, c.n, r);
            for (int j = 0; j < c.k; ++j)
                ASSERT_EQ(row[j], m[size_t(r) * c.k + j]) << "k " << c.k << " n " << c.n << " row " << r << " col " << j;
        }
    }
    VanderEnc_Destroy(&enc);
}

TEST(ReceiverFec, AnyKRowsRebuildTheSources) {
    const int k = 10, n = 14;
    std::vector<std::vector<uint8_t>> rows;
    for (int r = 0; r < n; ++r) rows.push_back(testrx::gf::GeneratorRow(k, n, r));
    for (int r = 0; r < k; ++r)
        for (int j = 0; j < k; ++j) EXPECT_EQ(rows[r][j], r == j ? 1 : 0);
    // Rows 0..5 and all four parity rows.
    std::vector<uint8_t> a;
    for (int r : {0, 1, 2, 3, 4, 5, 10, 11, 12, 13}) a.insert(a.end(), rows[r].begin(), rows[r].end());
    EXPECT_TRUE(testrx::gf::Invert(a, k));
    EXPECT_EQ(testrx::Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}

TEST(ReceiverParse, MalformedDatagramsAreCountedByReason) {
    testrx::Config cfg;
    auto rx = StartReceiver(cfg, 9);
    ASSERT_TRUE(rx);
    uint16_t video = rx->Port(1);
    std::vector<uint8_t> data(60, 1);
    auto ok = MakeDatagram(14, 1, QV_NET_BLOCK_MAGIC, data.data(), 60, 5);
    ok[16] = 1;  // group 1, k 8, position 0
    ok[17] = 8;
    auto v1 = ok;
    v1[0] = 0x50;
    auto pt = ok;
    pt[1] = 99;
    auto lying = ok;
    QvPutLe32(lying.data() + 20 + 8, 61);
    auto crc = ok;
    crc[20 + 12] ^= 0xff;
    std::vector<uint8_t> w(20, 0);
    auto shortReport = MakeDatagram(22, 2, QV_REPORT_MAGIC, w.data(), 20, 6);
    for (const auto& d : {std::vector<uint8_t>{1, 2, 3, 4, 5}, v1, pt, lying, crc, shortReport}) SendUdp(video, d);
    ASSERT_TRUE(WaitFor([&] { return rx->GetSummary().datagrams[1] == 6; }, 2000));
    rx->Stop();
    auto m = rx->GetSummary().malformed;
    EXPECT_EQ(m["rtp too short"], 1u);
    EXPECT_EQ(m["rtp version"], 1u);
    EXPECT_EQ(m["rtp payload type"], 1u);
    EXPECT_EQ(m["net block length"], 1u);
    EXPECT_EQ(m["net block crc"], 1u);
    EXPECT_EQ(m["report length"], 1u);
}

// A flow moved to a new socket: the old port is closed, what comes to the new one is read,
// and the reports go out from the new port to the sender's address the flow had heard.
TEST(ReceiverMove, AMovedFlowReadsAndReportsFromItsNewPort) {
    testrx::Config cfg;
    cfg.reportIntervalMs = 20;
    auto rx = StartReceiver(cfg, 11);
    ASSERT_TRUE(rx);
    BoundSocket sender("127.0.0.1");
    ASSERT_TRUE(sender.ok);
    const uint16_t oldPort = rx->Port(1);
    auto w = ReportWords(0);
    // The sender's report gives the flow its peer.
    SendUdp(oldPort, MakeDatagram(22, 1, QV_REPORT_MAGIC, w.data(), 28, 1), sender.fd);
    ASSERT_TRUE(WaitFor([&] { return rx->GetSummary().reportsIn[1] == 1; }));
    const uint16_t newPort = rx->MoveFlow(1);
    ASSERT_NE(newPort, 0);
    EXPECT_NE(newPort, oldPort);
    EXPECT_EQ(rx->Port(1), newPort);
    SendUdp(newPort, MakeDatagram(22, 2, QV_REPORT_MAGIC, w.data(), 28, 2), sender.fd);
    ASSERT_TRUE(WaitFor([&] { return rx->GetSummary().reportsIn[1] == 2; }));
    // Reports that left before the move may still wait on the socket: a later one comes from
    // the new port.
    sockaddr_in from{};
    ASSERT_TRUE(WaitFor(
        [&] {
            uint8_t d[2048];
            socklen_t l = sizeof(from);
            return recvfrom(sender.fd, d, sizeof(d), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &l) > 0 &&
                   ntohs(from.sin_port) == newPort;
        }));
    rx->Stop();
    EXPECT_TRUE(rx->GetSummary().malformed.empty());
}
