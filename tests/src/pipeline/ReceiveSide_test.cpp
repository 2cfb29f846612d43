// The pipeline's receive side: received pictures and sound decoded, pictures dropped until a
// key frame, decoded sound handed on in blocks, received streams recorded; and the whole road
// from a sending pipeline to a receiving one on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <chrono>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "LogCapture.h"
#include "LoopbackPorts.h"
#include "MediaProcess.h"
#include "PipelineSignals.h"
#include "QvAudioFdkAac.h"
#include "QvMediaParams.h"
#include "QvX264_Encoder.h"
#include "RunCommand.h"
#include "SimClock.h"
#include "TestFiles.h"
#include "WaitFor.h"

namespace {

constexpr int kW = 320;
constexpr int kH = 240;

// A flat I420 picture whose luma tells which picture it is.
int LumaOf(int index) { return 40 + 15 * index; }
std::vector<uint8_t> FlatI420(int index) {
    std::vector<uint8_t> pic(kW * kH * 3 / 2, 128);
    memset(pic.data(), LumaOf(index), kW * kH);
    return pic;
}

// A screen picture (B, G, R) with a bar that moves with the index.
int BarX(int index) { return (index * 7) % (kW - 40); }
std::vector<uint8_t> MovingBgr(int index) {
    std::vector<uint8_t> img(kW * kH * 3, 60);
    const int x0 = BarX(index);
    for (int y = 0; y < kH; ++y)
        for (int x = x0; x < x0 + 40; ++x) memset(&img[(y * kW + x) * 3], 220, 3);
    return img;
}

// A pipeline that keeps what its receive side decodes.
class RecvProbe : public CMediaProcess {
public:
    using CMediaProcess::CMediaProcess;
    using CMediaProcess::SetDropUntilKeyFrame;
    struct Picture {
        int stream, width, height, luma;
        int64_t pts;
        int barX;  // the first bright column of the middle row, -1 when none
    };
    struct Block {
        int stream;
        std::vector<uint8_t> pcm;
        int64_t pts;
    };
    void OnVideoDecoded(int stream, const uint8_t* pic, int width, int height, int64_t pts, int) override {
        long sum = 0;
        for (int i = 0; i < width * height; ++i) sum += pic[i];
        int barX = -1;
        for (int x = 0; x < width && barX < 0; ++x)
            if (pic[(height / 2) * width + x] > 140) barX = x;
        std::lock_guard<std::mutex> lk(mu);
        pictures.push_back({stream, width, height, static_cast<int>(sum / (width * height)), pts, barX});
    }
    void OnAudioDecoded(int stream, const uint8_t* pcm, int len, int64_t pts) override {
        std::lock_guard<std::mutex> lk(mu);
        blocks.push_back({stream, std::vector<uint8_t>(pcm, pcm + len), pts});
    }
    size_t Pictures() {
        std::lock_guard<std::mutex> lk(mu);
        return pictures.size();
    }
    size_t Blocks() {
        std::lock_guard<std::mutex> lk(mu);
        return blocks.size();
    }
    std::mutex mu;
    std::vector<Picture> pictures;
    std::vector<Block> blocks;
};

// Twelve encoded flat pictures, 0 and 8 IDR pictures; empty when the encoder fails.
std::vector<std::vector<uint8_t>> TwelvePictures() {
    SimClock clock;
    CX264_Encoder enc(&clock);
    ExternParams ext;
    QvMakeExternParams(&ext, 0, false);
    std::vector<std::vector<uint8_t>> units;
    if (!enc.Open(kW, kH, 30, 800, 5, &ext)) return units;
    std::vector<uint8_t> out(kW * kH * 3);
    std::vector<int> sizes(CX264_Encoder::MAX_NAL_COUNT);
    for (int i = 0; i < 12; ++i) {
        if (i == 8) enc.RequestIdr();
        auto pic = FlatI420(i);
        int n = enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), sizes.data());
        if (n <= 0) return {};
        units.emplace_back(out.begin(), out.begin() + n);
        clock.Advance(33);
    }
    return units;
}

// The ADTS frames of some chunks of a tone.
std::vector<std::vector<uint8_t>> AacFrames(int chunks) {
    CQvAudioFdkAac aac;
    std::vector<std::vector<uint8_t>> frames;
    if (aac.Open() != 1) return frames;
    std::vector<uint8_t> records(8192);
    for (int c = 0; c < chunks; ++c) {
        auto pcm = TonePcm(c);
        int len = 0;
        if (aac.Encode(pcm.data(), static_cast<int>(pcm.size()), records.data(), static_cast<int>(records.size()),
                       &len) < 0)
            return {};
        for (int off = 0; off + 2 <= len;) {
            const int l = records[off] | (records[off + 1] << 8);
            if (l > 0) frames.emplace_back(records.begin() + off + 2, records.begin() + off + 2 + l);
            off += l + 2;
        }
    }
    return frames;
}

void ExpectTransStat(CMediaProcess& pipe, float want) {
    float s[4] = {-1, -1, -1, -1};
    pipe.GetTransStat(&s[0], &s[1], &s[2], &s[3]);
    for (float v : s) EXPECT_EQ(v, want);
}

// Stands where a receiver's media ports are (base, base + 2, base + 3) and passes datagrams
// between them and a pipeline's own ports, both ways: a connection's sockets are bound to
// ports of the system's choosing, while a sender sends to a receiver's base port.
class PortRelay {
public:
    explicit PortRelay(uint16_t base) {
        for (int k = 0; k < 3; ++k) {
            fd[k] = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(base + (k == 0 ? 0 : k + 1)));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = ok && fd[k] >= 0 && bind(fd[k], reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        }
    }
    ~PortRelay() {
        Stop();
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // inner: the pipeline's ports of the audio, video and video feedback flows.
    void Start(const uint16_t inner[3]) {
        for (int k = 0; k < 3; ++k) in[k] = inner[k];
        th = std::thread([this] { Run(); });
    }
    void Stop() {
        stop = true;
        if (th.joinable()) th.join();
    }
    // From now on every nth datagram towards the pipeline's video port and every mth towards
    // its sound port are dropped (0: none).
    void DropEvery(int n, int m) {
        drop[1] = n;
        drop[0] = m;
    }
    bool ok = true;

private:
    void Run() {
        pollfd p[3];
        for (int k = 0; k < 3; ++k) p[k] = {fd[k], POLLIN, 0};
        uint8_t buf[4096];
        while (!stop) {
            if (poll(p, 3, 20) <= 0) continue;
            for (int k = 0; k < 3; ++k) {
                if (!(p[k].revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                ssize_t n = recvfrom(fd[k], buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                const uint16_t src = ntohs(from.sin_port);
                uint16_t to;
                if (src == in[k]) {
                    to = out[k];
                } else {
                    out[k] = src;
                    to = in[k];
                    const int every = drop[k].load();
                    if (every > 0 && ++forwarded[k] % static_cast<uint32_t>(every) == 0) continue;
                }
                if (to) SendUdp(to, std::vector<uint8_t>(buf, buf + n), fd[k]);
            }
        }
    }
    int fd[3] = {-1, -1, -1};
    uint16_t in[3] = {0, 0, 0};
    uint16_t out[3] = {0, 0, 0};  // the sender's ports, learnt from what it sends
    std::atomic<bool> stop{false};
    std::atomic<int> drop[3] = {0, 0, 0};
    uint32_t forwarded[3] = {0, 0, 0};  // towards the pipeline, per flow
    std::thread th;
};

std::string Probe(const std::string& args) { return RunCommand("ffprobe -v error " + args + " 2>&1"); }

// Expects the packet timestamps of the file's video ("v") or audio ("a") to rise strictly;
// the number of packets.
int ExpectRisingPts(const std::string& path, const char* kind) {
    const std::string pts = Probe(std::string("-select_streams ") + kind + " -show_entries packet=pts -of csv=p=0 " + path);
    long long last = -1;
    int count = 0;
    for (const char* p = pts.c_str(); *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : p + strlen(p)) {
        if (*p < '0' || *p > '9') continue;
        const long long v = atoll(p);
        EXPECT_GT(v, last) << kind << " packet " << count;
        last = v;
        ++count;
    }
    return count;
}

}  // namespace

// Received pictures and sound given straight to the upcalls of an open pipeline: pictures are
// decoded at their size, and with dropping on, a damaged picture stops the decoding until the
// next intact key frame; each AAC frame gives a block of 4096 bytes with its pts; streams
// outside 0..5 are refused with their message.
TEST(ReceiveSide, DecodesAndDropsUntilKeyFrame) {
    const uint16_t base = FreeMediaBasePort(43100);
    ASSERT_NE(base, 0);
    RecvProbe pipe(kW, kH, 30, 800, 0, 0);
    ExpectTransStat(pipe, 0.0f);
    pipe.Terminal()->SetConnectionMode(AV_MODE_SEND_RECV);
    ASSERT_EQ(pipe.Create("127.0.0.1", "127.0.0.1", base, 0, 30, 22, 0), 1);
    EXPECT_EQ(pipe.ReceiveStreamsOpen(), 0) << "nothing is opened before a stream is seen";
    int w = -1, h = -1;
    pipe.GetDecodedVideoSize(0, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);

    auto units = TwelvePictures();
    ASSERT_EQ(units.size(), 12u);

    // The same pictures on stream 0 with dropping on, then on stream 3 with it off; picture 4
    // is marked damaged.
    auto feed = [&](int stream) {
        for (int i = 0; i < 12; ++i) {
            QvVideoFrameInfo info{kW, kH, i == 4 ? 1 : 0, (i == 0 || i == 8) ? 1 : 0};
            pipe.OnRecvVideo(stream, units[i].data(), static_cast<int>(units[i].size()), i * 33, info);
        }
        // The decoder hands out a picture when the next one begins: the last stays inside.
        std::set<int> decoded;
        for (const auto& p : pipe.pictures) {
            EXPECT_EQ(p.stream, stream);
            EXPECT_EQ(p.width, kW);
            EXPECT_EQ(p.height, kH);
            decoded.insert(static_cast<int>(std::lround((p.luma - 40) / 15.0)));
        }
        EXPECT_EQ(pipe.pictures.size(), decoded.size());
        pipe.pictures.clear();
        return decoded;
    };
    pipe.SetDropUntilKeyFrame(1);
    EXPECT_EQ(feed(0), (std::set<int>{0, 1, 2, 3, 8, 9, 10})) << "pictures 4 to 7 follow a damaged one";
    EXPECT_EQ(pipe.ReceiveStreamsOpen(), 1);
    pipe.SetDropUntilKeyFrame(0);
    EXPECT_EQ(feed(3), (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(pipe.ReceiveStreamsOpen(), 2);
    pipe.GetDecodedVideoSize(0, &w, &h);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    pipe.GetDecodedVideoSize(1, &w, &h);
    EXPECT_EQ(w, 0);

    auto adts = AacFrames(8);
    const int fed = static_cast<int>(adts.size());
    for (int i = 0; i < fed; ++i)
        pipe.OnRecvAudio(1, adts[i].data(), static_cast<int>(adts[i].size()), 1000 + i * 23,
                         QvAudioFrameInfo{0, 0, 0});
    ASSERT_GE(fed, 5);
    EXPECT_EQ(pipe.ReceiveStreamsOpen(), 3);
    ASSERT_EQ(pipe.blocks.size(), static_cast<size_t>(fed));
    for (int i = 0; i < fed; ++i) {
        EXPECT_EQ(pipe.blocks[i].stream, 1);
        EXPECT_EQ(pipe.blocks[i].pcm.size(), AUDIO_CHUNK_BYTES);
        EXPECT_EQ(pipe.blocks[i].pts, 1000 + i * 23);
    }

    // A recording of frames that came within one millisecond: its timestamps still rise.
    const std::string dir = MakeTempDir("qvrecv");
    const std::string path = dir + "burst.ts";
    ASSERT_EQ(pipe.StartCapDownStream(2, path.c_str()), 1);
    for (int i = 0; i < 12; ++i) {
        pipe.OnRecvVideo(2, units[i].data(), static_cast<int>(units[i].size()), 500, QvVideoFrameInfo{kW, kH, 0, 0});
        if (i < fed) {
            auto& b = adts[static_cast<size_t>(i)];
            pipe.OnRecvAudio(2, b.data(), static_cast<int>(b.size()), 500, QvAudioFrameInfo{0, 0, 0});
        }
    }
    pipe.StopCapDownStream(2);
    for (const char* kind : {"v", "a"}) {
        const int count = ExpectRisingPts(path, kind);
        EXPECT_EQ(count, kind[0] == 'v' ? 12 : std::min(fed, 12)) << kind;
    }
    unlink(path.c_str());
    rmdir(dir.c_str());

    LogCapture log;
    uint8_t junk[16] = {0, 0, 0, 1, 0x65};
    pipe.OnRecvVideo(6, junk, sizeof(junk), 0, QvVideoFrameInfo{kW, kH, 0, 1});
    pipe.OnRecvVideo(-1, junk, sizeof(junk), 0, QvVideoFrameInfo{kW, kH, 0, 1});
    pipe.OnRecvAudio(6, junk, sizeof(junk), 0, QvAudioFrameInfo{0, 0, 0});
    pipe.OnRecvVideo(0, junk, -5, 0, QvVideoFrameInfo{kW, kH, 0, 1});
    pipe.OnRecvAudio(0, nullptr, 100, 0, QvAudioFrameInfo{0, 0, 0});
    EXPECT_EQ(pipe.StartCapDownStream(6, "/tmp/never.ts"), 0);
    pipe.StopCapDownStream(-1);
    EXPECT_TRUE(log.Contains("invalid video:6 packet recv!"));
    EXPECT_TRUE(log.Contains("invalid video:-1 packet recv!"));
    EXPECT_TRUE(log.Contains("invalid audio:6 packet recv!"));
    EXPECT_TRUE(log.Contains("invalid video:0 frame len:-5 recv!"));
    EXPECT_TRUE(log.Contains("invalid audio:0 frame len:100 recv!"));
    EXPECT_TRUE(log.Contains("StartCapDownStream failed invalid index:6"));
    EXPECT_TRUE(log.Contains("StopCapDownStream failed invalid index:-1"));
    pipe.GetDecodedVideoSize(6, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);

    EXPECT_EQ(pipe.ReceiveStreamsOpen(), 5) << "stream 2's pictures and sound";
    pipe.Close();
    EXPECT_EQ(pipe.ReceiveStreamsOpen(), 0);
    ExpectTransStat(pipe, 0.0f);
}

// A connection that only sends, as the sender's own do, opens nothing of the receive side: no
// decoder and no receive buffer at Create, and none for pictures or sound handed to it as
// received, which are not decoded (said once per stream); its next connection, one that
// receives, decodes them.
TEST(ReceiveSide, SendOnlyConnectionOpensNoDecoder) {
    const uint16_t base = FreeMediaBasePort(43150);
    ASSERT_NE(base, 0);
    auto units = TwelvePictures();
    ASSERT_EQ(units.size(), 12u);
    auto adts = AacFrames(4);
    ASSERT_FALSE(adts.empty());
    RecvProbe pipe(kW, kH, 30, 800, 0, 0);
    LogCapture log;
    auto feed = [&] {
        for (int stream = 0; stream < MAX_RECV_STREAMS; ++stream) {
            for (auto& u : units)
                pipe.OnRecvVideo(stream, u.data(), static_cast<int>(u.size()), 0,
                                 QvVideoFrameInfo{kW, kH, 0, 0});
            for (auto& a : adts)
                pipe.OnRecvAudio(stream, a.data(), static_cast<int>(a.size()), 0,
                                 QvAudioFrameInfo{0, 0, 0});
        }
    };
    ASSERT_EQ(pipe.Create("127.0.0.1", "127.0.0.1", base, 0, 30, 22, 0), 1);
    EXPECT_EQ(pipe.ReceiveStreamsOpen(), 0);
    feed();
    EXPECT_EQ(pipe.ReceiveStreamsOpen(), 0);
    EXPECT_EQ(pipe.Pictures(), 0u);
    EXPECT_EQ(pipe.Blocks(), 0u);
    EXPECT_EQ(log.Count("video:3 received on a connection that does not receive, not decoded!"), 1);
    EXPECT_EQ(log.Count("audio:5 received on a connection that does not receive, not decoded!"), 1);
    pipe.Close();

    pipe.Terminal()->SetConnectionMode(AV_MODE_RECV_ONLY);
    ASSERT_EQ(pipe.Create("127.0.0.1", "127.0.0.1", base, 0, 30, 22, 0), 1);
    EXPECT_EQ(pipe.ReceiveStreamsOpen(), 0);
    feed();
    EXPECT_EQ(pipe.ReceiveStreamsOpen(), 2 * MAX_RECV_STREAMS);
    EXPECT_EQ(pipe.Pictures(), static_cast<size_t>(MAX_RECV_STREAMS) * 11);
    EXPECT_GT(pipe.Blocks(), 0u);
    pipe.Close();
    EXPECT_EQ(pipe.ReceiveStreamsOpen(), 0);
}

// Decoded sound that comes in other lengths is gathered and handed on in blocks of 4096
// bytes, in order; a whole block waits behind gathered sound; what would fill the 8192-byte
// buffer is refused with its message.
TEST(ReceiveSide, DecodedSoundIsGatheredIntoBlocksInOrder) {
    const uint16_t base = FreeMediaBasePort(43200);
    ASSERT_NE(base, 0);
    RecvProbe pipe(kW, kH, 30, 800, 0, 0);
    pipe.Terminal()->SetConnectionMode(AV_MODE_SEND_RECV);
    ASSERT_EQ(pipe.Create("127.0.0.1", "127.0.0.1", base, 0, 30, 22, 0), 1);
    LogCapture log;
    // Each byte numbers its place in the sound taken.
    std::vector<uint8_t> taken;
    uint32_t counter = 0;
    struct Step {
        int len;
        bool takes;
        size_t blocks;  // blocks handed on so far
    } steps[] = {
        {1000, true, 0}, {3000, true, 0}, {500, true, 1}, {4096, true, 2},
        {7788, false, 2}, {7787, true, 3}, {1, true, 4},  {4096, true, 5},
    };
    for (const auto& s : steps) {
        std::vector<uint8_t> pcm(static_cast<size_t>(s.len));
        for (auto& b : pcm) b = static_cast<uint8_t>(counter++ * 7 + 3);
        pipe.OnAudioDecodeOut(2, pcm.data(), s.len);
        if (s.takes)
            taken.insert(taken.end(), pcm.begin(), pcm.end());
        else
            counter -= static_cast<uint32_t>(s.len);
        EXPECT_EQ(pipe.blocks.size(), s.blocks) << s.len;
    }
    EXPECT_EQ(log.Count("invalid audio:2 frame len: 7788 from dec!"), 1);
    ASSERT_EQ(pipe.blocks.size(), 5u);
    for (size_t i = 0; i < pipe.blocks.size(); ++i) {
        ASSERT_EQ(pipe.blocks[i].pcm.size(), AUDIO_CHUNK_BYTES);
        EXPECT_TRUE(std::equal(pipe.blocks[i].pcm.begin(), pipe.blocks[i].pcm.end(),
                               taken.begin() + static_cast<long>(i * AUDIO_CHUNK_BYTES)))
            << "block " << i;
    }
    pipe.Close();
}

// A sending pipeline casts to a receiving one through their own transport on loopback: the
// receiving side decodes every picture at its size and the sound in blocks of 4096 bytes, and
// records both received streams to a TS file that ffprobe reads.
TEST(ReceiveSide, PipelineToPipelineOnLoopback) {
    const uint16_t base = FreeMediaBasePort(43300);
    ASSERT_NE(base, 0);
    PortRelay relay(base);
    ASSERT_TRUE(relay.ok);

    RecvProbe rx(kW, kH, 30, 800, 0, 0);
    rx.Terminal()->SetConnectionMode(AV_MODE_RECV_ONLY);
    ASSERT_EQ(rx.Create("127.0.0.1", "127.0.0.1", base, 0, 30, 22, 0), 1);
    const uint16_t inner[3] = {rx.Terminal()->GetBoundPort(0), rx.Terminal()->GetBoundPort(1),
                               rx.Terminal()->GetBoundPort(2)};
    ASSERT_NE(inner[0], 0);
    ASSERT_NE(inner[1], 0);
    relay.Start(inner);
    const std::string dir = MakeTempDir("qvrecv");
    const std::string path = dir + "down.ts";
    ASSERT_EQ(rx.StartCapDownStream(0, path.c_str()), 1);

    CTerminal tx(kW, kH, 30, 800, 0, 0);
    ASSERT_EQ(tx.Create("127.0.0.1", "127.0.0.1", base, 0, 30, 22, 0), 1);
    constexpr int kFrames = 45;
    // A source of 30 pictures a second and its sound, in step with the time.
    int chunks = 0;
    auto cast = [&](int first, int frames) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = first; i < first + frames; ++i) {
            auto img = MovingBgr(i);
            tx.SendVideoData(nullptr, kW, kH, static_cast<uint32_t>(img.size()), img.data());
            for (; chunks * 1024 <= (i + 1) * 44100 / 30; ++chunks) {
                auto pcm = TonePcm(chunks);
                tx.SendAudioData(pcm.data(), static_cast<uint32_t>(pcm.size()));
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds((i - first + 1) * 1000 / 30));
        }
    };
    cast(0, kFrames);
    const int recordedChunks = chunks;
    // Every picture but the last, which the decoder holds until another begins; the sound's
    // first frames are the encoder's start-up delay.
    EXPECT_TRUE(WaitFor([&] { return rx.Pictures() >= kFrames - 1 && rx.Blocks() >= size_t(chunks) - 3; }, 20000))
        << rx.Pictures() << " pictures, " << rx.Blocks() << " sound blocks";
    rx.StopCapDownStream(0);
    {
        std::lock_guard<std::mutex> lk(rx.mu);
        // Every picture in its turn: the bar stands where the sender drew it.
        for (size_t i = 0; i < rx.pictures.size(); ++i) {
            const auto& p = rx.pictures[i];
            EXPECT_EQ(p.stream, 0);
            EXPECT_EQ(p.width, kW);
            EXPECT_EQ(p.height, kH);
            EXPECT_NEAR(p.barX, BarX(static_cast<int>(i)), 2) << "picture " << i;
        }
        for (const auto& b : rx.blocks) EXPECT_EQ(b.pcm.size(), AUDIO_CHUNK_BYTES);
    }

    // The loss figures, channel by channel: with every fourth video datagram and every tenth
    // sound datagram towards the receiving pipeline lost on the way, its local losses and the
    // sender's remote losses (the receiver's reports) show each channel's share, and the
    // other direction, which loses nothing, shows 0.
    relay.DropEvery(4, 10);
    float rxLoss[4] = {-1, -1, -1, -1}, txLoss[4] = {-1, -1, -1, -1};
    auto settled = [&] {
        rx.GetTransStat(&rxLoss[0], &rxLoss[1], &rxLoss[2], &rxLoss[3]);
        tx.GetTransStat(&txLoss[0], &txLoss[1], &txLoss[2], &txLoss[3]);
        auto near = [](float v, float want) { return std::fabs(v - want) <= 3.0f; };
        return near(rxLoss[1], 25) && near(rxLoss[3], 10) && near(txLoss[0], 25) && near(txLoss[2], 10);
    };
    for (int round = 0; round < 10 && !settled(); ++round) cast(kFrames + round * 15, 15);
    // Video remote, video local, audio remote, audio local.
    EXPECT_EQ(rxLoss[0], 0.0f);
    EXPECT_NEAR(rxLoss[1], 25.0f, 3.0f);
    EXPECT_EQ(rxLoss[2], 0.0f);
    EXPECT_NEAR(rxLoss[3], 10.0f, 3.0f);
    EXPECT_NEAR(txLoss[0], 25.0f, 3.0f);
    EXPECT_EQ(txLoss[1], 0.0f);
    EXPECT_NEAR(txLoss[2], 10.0f, 3.0f);
    EXPECT_EQ(txLoss[3], 0.0f);
    tx.Close();
    relay.Stop();
    int w = 0, h = 0;
    rx.GetDecodedVideoSize(0, &w, &h);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    rx.Close();
    ExpectTransStat(rx, 0.0f);

    const std::string codecs = Probe("-show_entries stream=codec_name -of csv=p=0 " + path);
    EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
    // What was received when the recording stopped: every picture, or all but the last,
    // which the transport hands on once the next one begins.
    const std::string frames =
        Probe("-select_streams v -count_frames -show_entries stream=width,height,nb_read_frames -of csv=p=0 " + path);
    int fw = 0, fh = 0, fn = 0;
    ASSERT_EQ(sscanf(frames.c_str(), "%d,%d,%d", &fw, &fh, &fn), 3) << frames;
    EXPECT_EQ(fw, kW);
    EXPECT_EQ(fh, kH);
    EXPECT_GE(fn, kFrames - 1);
    EXPECT_LE(fn, kFrames);
    // Decoded in the stream's own time base, without a complaint; the timestamps of both
    // streams rise strictly although frames came in bursts within one millisecond.
    EXPECT_EQ(RunCommand("ffmpeg -v error -i " + path + " -enc_time_base:v -1 -f null - 2>&1"), "");
    for (const char* kind : {"v", "a"}) {
        const int count = ExpectRisingPts(path, kind);
        EXPECT_GE(count, kind[0] == 'v' ? kFrames - 1 : recordedChunks - 3) << kind;
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
}
