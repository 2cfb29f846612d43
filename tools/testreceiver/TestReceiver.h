// A stand-alone receiver of the sender's media flows, for tests and for use by hand.
// It parses every datagram with its own strict code (RTP, net blocks, reports, FEC
// parity), rebuilds lost packets from FEC, reassembles media payloads and writes the video
// as Annex-B and the audio as ADTS. It answers with reports and can send retransmission
// and key-frame requests. Nothing here shares code with the sender.
#pragma once

#include <atomic>
#include <condition_variable>
#include <netinet/in.h>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testrx {

struct Config {
    std::string bindIp = "127.0.0.1";
    uint16_t basePort = 0;      // 0: ephemeral ports (read them back with Port())
    double dropFraction = 0.0;  // of every incoming datagram, before any processing
    uint32_t seed = 1;
    uint32_t reportLoss = 0;    // word 0 of the reports we send, percent
    int reportIntervalMs = 500;
    bool autoNack = false;      // ask for packets FEC could not rebuild
    std::string videoOut;       // Annex-B file, empty: none
    std::string audioOut;       // ADTS file, empty: none
};

struct FrameInfo {
    uint32_t frameSeq = 0;
    uint32_t count = 0;
    std::vector<uint8_t> data;       // reassembled payload (complete frames only)
    double firstMs = 0, lastMs = 0;  // arrival of the first and last chunk, ms of the receiver clock
    std::vector<double> chunkMs;     // arrival per chunk index (-1 when missing)
    bool complete = false;
};

struct Summary {
    uint64_t datagrams[3] = {};  // audio, video, feedback (after the drop)
    uint64_t dropped[3] = {};
    std::map<std::string, uint64_t> malformed;
    uint64_t reportsIn[3] = {};
    uint64_t reportsOut = 0;
    uint64_t fecGroupsComplete = 0, fecGroupsRecovered = 0, fecGroupsLost = 0;
    uint64_t packetsRecovered = 0;
    uint64_t retransIn = 0, retransBytesIn = 0;
    uint64_t requestsSent = 0;
    uint64_t videoFramesWritten = 0, videoFramesIncomplete = 0, audioFramesWritten = 0;
    // Arrived so far, written or still held: video frames with every chunk (received or
    // rebuilt), audio payloads.
    uint64_t videoFramesCompleted = 0, audioFramesReceived = 0;
    double spreadMin = 0, spreadAvg = 0, spreadMax = 0;  // of frames of two or more chunks
    std::string ToString() const;
};

class Receiver {
public:
    explicit Receiver(const Config& cfg);
    ~Receiver();
    bool Start();
    void Stop();  // also takes what has arrived, writes the remaining frames and closes the files
    uint16_t Port(int flow) const;  // 0 audio (base), 1 video (base + 2), 2 feedback (base + 3)
    // Where to send feedback reports and requests when the sender has not spoken on that
    // flow yet (its feedback socket's address).
    void SetFeedbackTarget(const std::string& ip, uint16_t port);
    void SendIdrRequest();
    void SendRetransRequest(uint16_t first, uint16_t last);
    void SetReportLoss(uint32_t loss) { m_reportLoss = loss; }
    // Returns once the receiver has read every datagram that had arrived when it was called.
    void Sync();
    // Closes the flow's socket and goes on with a new one on a free port of the same address
    // (reports and requests then come from there): that port, 0 when none could be opened.
    uint16_t MoveFlow(int flow);
    // Paused, the receiver reads nothing and sends nothing (as one that hangs): what arrives
    // waits in its sockets' buffers until it resumes.
    void Pause(bool on) { m_paused = on; }

    Summary GetSummary();
    // Video frames in frame-sequence order, audio payloads in RTP order (after Stop, or a
    // snapshot while running).
    std::vector<FrameInfo> VideoFrames();
    std::vector<std::vector<uint8_t>> AudioFrames();
    // Reports the sender sent on a flow (for tests of the round-trip words).
    uint64_t ReportsFromSender(int flow);

private:
    struct Group;
    struct Flow;
    void Run();
    // Takes every datagram waiting on the sockets.
    void ReadWaiting();
    void OnDatagram(int flow, const uint8_t* p, int len, const sockaddr_in& from);
    void OnDataPacket(int flow, const uint8_t* p, int len, bool recovered);
    void OnPayload(int flow, const uint8_t* p, int len);
    void TryRecover(Flow& f, Group& g);
    void FinishGroup(Flow& f, Group& g);
    void RetryPending(bool now);
    struct Pending {
        double lastMs;
        int tries;
    };
    std::map<uint16_t, Pending> m_pending;  // video sequence numbers asked for
    void SendReports();
    void SendOnFlow(int flow, uint8_t pt, const uint8_t* payload, int len);
    void SendRequest(uint32_t type, uint16_t first, uint16_t last);
    void Bad(const char* reason);
    // A non-blocking socket bound to the address given and `port` (0: a free one); -1 on failure.
    int OpenSocket(uint16_t port) const;
    void FlushFrames(bool all);
    double NowMs() const;

    Config m_cfg;
    std::atomic<uint32_t> m_reportLoss;
    std::atomic<int> m_sock[3] = {-1, -1, -1};
    std::atomic<int> m_moveFlow{-1};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_run{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_roundDone;
    uint64_t m_rounds = 0;  // turns of the receive loop (under m_mutex)
    std::unique_ptr<Flow> m_flows[3];
    Summary m_sum;
    uint32_t m_rng;
    uint32_t m_requestCounter;
    std::map<uint32_t, FrameInfo> m_frames;
    std::vector<FrameInfo> m_written;
    std::map<int64_t, std::vector<uint8_t>> m_audio;
    std::vector<std::vector<uint8_t>> m_audioWritten;
    FILE* m_videoFile = nullptr;
    FILE* m_audioFile = nullptr;
    std::vector<double> m_spreads;
    int64_t m_startNs = 0;
};

// The code behind the FEC recovery, exposed for the receiver's own tests.
namespace gf {
uint8_t Mul(uint8_t a, uint8_t b);
uint8_t Inv(uint8_t a);
// Row r (0..n-1) of the systematic n x k generator, k columns.
std::vector<uint8_t> GeneratorRow(int k, int n, int r);
// Inverts a k x k matrix in place (Gauss-Jordan with row pivoting); false when singular.
bool Invert(std::vector<uint8_t>& m, int k);
}  // namespace gf

uint32_t Crc32(const uint8_t* p, size_t n);

}  // namespace testrx
