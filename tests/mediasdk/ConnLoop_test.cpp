// Create / Destroy loops while the receiver floods reports and junk arrives on every socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ConnFixture.h"

TEST(ConnLoop, OnlineOfflineLoopsUnderReportFlood) {
    testrx::Config cfg;
    cfg.reportIntervalMs = 1;  // a report on every flow every millisecond
    cfg.reportLoss = 30;
    auto rx = StartReceiver(cfg, 5);
    ASSERT_TRUE(rx);
    RecordingOwner owner;
    CQvTerminal term(&owner);
    term.IFace_SetTransParams(FEC_METHOD_AUTO, 30, 22, 1);
    term.SetVideoFrameRateForSmoother(100);
    auto frames = MakeFrames(6, 3, 500, 5000);
    std::atomic<bool> stop{false};
    // Packs the sender's two bound ports, the first in the low 16 bits and the second in the high
    // 16; zero tells the junk thread to send nothing.
    std::atomic<uint32_t> ports{0};
    // Junk: short, wrong-version and random datagrams at the sender's sockets.
    std::thread junk([&] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        uint8_t buf[64];
        uint32_t x = 1;
        while (!stop) {
            uint32_t p = ports.load();
            for (int i = 0; i < 3 && p; ++i) {
                // Only i == 0 takes the low half, so i == 1 and i == 2 both aim at the second
                // port, which gets two datagrams per pass.
                uint16_t port = uint16_t(i == 0 ? p & 0xffff : p >> 16);
                if (!port) continue;
                for (auto& b : buf) b = uint8_t(x = x * 1103515245 + 12345);
                buf[0] = 0x90;
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
                // The length 1 + x % 63 stays between 1 and 63 bytes, inside the 64-byte buffer.
                sendto(s, buf, 1 + x % 63, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        close(s);
    });
    for (int round = 0; round < 12; ++round) {
        ASSERT_EQ(0, term.IFace_OnlineUser("127.0.0.1", "127.0.0.1", rx->Port(0)));
        // Published only after going online, so junk targets the sockets of the current session.
        ports = uint32_t(term.GetBoundPort(0)) | uint32_t(term.GetBoundPort(1)) << 16;
        for (auto& f : frames) term.IFace_SendVideoData(f.data(), uint32_t(f.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + round * 5));
        // Cleared before the next online or offline call, so junk stops targeting sockets that are
        // about to close.
        ports = 0;
        if (round % 2) {
            CQvMutex g(term.GetOnlineLock());
            term.IFace_OfflineUser();
        }  // else: the next IFace_OnlineUser goes offline first
    }
    stop = true;
    junk.join();
    rx->Stop();
    // The sleeps total 12 × 40 + 5 × 66 = 810 ms, which at one report a millisecond leaves ample
    // margin over 100.
    EXPECT_GT(rx->GetSummary().reportsOut, 100u);
}
