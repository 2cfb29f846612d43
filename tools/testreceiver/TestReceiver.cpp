// The test receiver: strict parsing, FEC recovery, reassembly, reports and requests.
#include "TestReceiver.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <algorithm>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace testrx {

namespace {
// Magic words checked at offset 4 of every block header: one for data blocks, which also wrap the
// requests this receiver sends, one for reports, and one that opens each request record.
constexpr uint32_t kDataMagic = 0x9ac97dfd;
constexpr uint32_t kReportMagic = 0xdac97cfe;
constexpr uint32_t kRequestMagic = 0xfabc1234;
// The media header that opens each data block's payload has 36 bytes; its first little-endian word
// must equal the body length that follows it.
constexpr int kMediaHeader = 36;
// Appended after each data datagram when it is turned into an FEC symbol; in a rebuilt symbol its
// first occurrence marks where the datagram ends.
const uint8_t kWatermark[8] = {0xaa, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0xaa};
// Flows 0 (audio), 1 (video) and 2 (feedback) bind basePort plus these offsets, so with basePort
// 7000 they listen on 7000, 7002 and 7003.
const int kPortOffset[3] = {0, 2, 3};
// The payload type each flow's own packets carry; 16 (parity) and 22 (reports) are also accepted
// on every flow, and adding 100 marks a retransmitted copy.
const uint8_t kOwnType[3] = {12, 14, 24};

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Parsed RTP header of one datagram.
struct Rtp {
    uint8_t pt = 0;
    uint16_t seq = 0;
    uint32_t ts = 0;
    // Offset of the payload: the 12 fixed bytes, 4 per contributing source and the 8-byte
    // extension, so 20 when there are no contributing sources.
    int hdr = 0;
    // The group number, group size and position bytes carried in the extension word.
    uint8_t group = 0, size = 0, pos = 0;
};

// Strict parse: version 2, no padding, the one-word extension of profile 0x12.
const char* ParseRtp(const uint8_t* p, int len, Rtp* r) {
    if (len < 12) return "rtp too short";
    if ((p[0] >> 6) != 2) return "rtp version";
    if (p[0] & 0x20) return "rtp padding";
    int cc = p[0] & 0x0f;
    // The contributing-source count in the low four bits pushes the extension back by 4 bytes
    // each.
    int hdr = 12 + 4 * cc;
    if (!(p[0] & 0x10)) return "rtp extension missing";
    if (len < hdr + 8) return "rtp too short";
    // The extension must name profile 0x12 and a length of exactly one 32-bit word; the three
    // bytes read next sit in that word.
    if (Be16(p + hdr) != 0x12 || Be16(p + hdr + 2) != 1) return "rtp extension";
    r->pt = p[1] & 0x7f;
    r->seq = Be16(p + 2);
    r->ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    r->group = p[hdr + 4];
    r->size = p[hdr + 5];
    r->pos = p[hdr + 6];
    r->hdr = hdr + 8;
    return nullptr;
}

uint32_t g_crcTable[256];
std::once_flag g_crcOnce;
}  // namespace

// Reflected CRC-32 with polynomial 0xEDB88320, initial value and final XOR all ones; call_once
// builds the table on first use even when several threads call at once.
uint32_t Crc32(const uint8_t* p, size_t n) {
    std::call_once(g_crcOnce, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int j = 0; j < 8; ++j) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            g_crcTable[i] = c;
        }
    });
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = g_crcTable[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// ---- GF(2^8) with 1 + x^2 + x^3 + x^4 + x^8 ----
namespace gf {
namespace {
// exp is doubled to 512 entries so Mul can index log[a] + log[b], at most 254 + 254, without a
// modulo; log[0] is never read because Mul and Inv test for zero first.
struct Tables {
    uint8_t exp[512];
    int log[256];
    Tables() {
        int x = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = uint8_t(x);
            log[x] = i;
            x <<= 1;
            // Reducing by 0x11d keeps x in one byte and realises the field polynomial named above.
            if (x & 0x100) x ^= 0x11d;
        }
        for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
        log[0] = -1;
    }
};
const Tables& T() {
    static Tables t;
    return t;
}
}  // namespace

// Gauss-Jordan elimination over GF(2^8) on a row-major k x k matrix. On success m is replaced by
// its inverse; on false (no nonzero pivot in a column, so the matrix is singular) m is left partly
// reduced.
bool Invert(std::vector<uint8_t>& m, int k) {
    std::vector<uint8_t> inv(size_t(k) * k, 0);
    for (int i = 0; i < k; ++i) inv[size_t(i) * k + i] = 1;
    for (int c = 0; c < k; ++c) {
        int piv = -1;
        for (int r = c; r < k; ++r)
            if (m[size_t(r) * k + c]) {
                piv = r;
                break;
            }
        if (piv < 0) return false;
        if (piv != c)
            for (int j = 0; j < k; ++j) {
                std::swap(m[size_t(piv) * k + j], m[size_t(c) * k + j]);
                std::swap(inv[size_t(piv) * k + j], inv[size_t(c) * k + j]);
            }
        // Scaling the pivot row by the inverse of its pivot makes the pivot 1; in this field
        // addition and subtraction are both XOR, hence the ^= below.
        uint8_t f = Inv(m[size_t(c) * k + c]);
        for (int j = 0; j < k; ++j) {
            m[size_t(c) * k + j] = Mul(m[size_t(c) * k + j], f);
            inv[size_t(c) * k + j] = Mul(inv[size_t(c) * k + j], f);
        }
        for (int r = 0; r < k; ++r) {
            uint8_t x = m[size_t(r) * k + c];
            if (r == c || !x) continue;
            for (int j = 0; j < k; ++j) {
                m[size_t(r) * k + j] ^= Mul(x, m[size_t(c) * k + j]);
                inv[size_t(r) * k + j] ^= Mul(x, inv[size_t(c) * k + j]);
            }
        }
    }
    m.swap(inv);
    return true;
}

uint8_t Mul(uint8_t a, uint8_t b) {
    if (!a || !b) return 0;
    return T().exp[T().log[a] + T().log[b]];
}
// a^-1 = alpha^(255 - log a), since alpha^255 = 1; zero has no inverse and returns 0.
uint8_t Inv(uint8_t a) { return a ? T().exp[255 - T().log[a]] : 0; }

// Returns row r of the systematic n x k generator for k data and n - k parity symbols. The whole
// matrix is built once per (k, n) and cached under the mutex, so concurrent callers share one
// copy.
std::vector<uint8_t> GeneratorRow(int k, int n, int r) {
    static std::mutex mu;
    static std::map<std::pair<int, int>, std::vector<uint8_t>> cache;
    std::lock_guard<std::mutex> lk(mu);
    auto key = std::make_pair(k, n);
    auto it = cache.find(key);
    if (it == cache.end()) {
        // Vandermonde rows: (1,0,..,0), then alpha^((row-1)*col); made systematic by
        // multiplying with the inverse of its top k x k block.
        std::vector<uint8_t> v(size_t(n) * k, 0);
        v[0] = 1;
        for (int row = 1; row < n; ++row)
            for (int c = 0; c < k; ++c) v[size_t(row) * k + c] = T().exp[((row - 1) * c) % 255];
        std::vector<uint8_t> top(v.begin(), v.begin() + size_t(k) * k);
        // After multiplying by this inverse, rows 0..k-1 of g form the identity, so a data
        // symbol's row simply selects that symbol and only the rows at k and above mix them.
        Invert(top, k);
        std::vector<uint8_t> g(size_t(n) * k, 0);
        for (int row = 0; row < n; ++row)
            for (int c = 0; c < k; ++c) {
                uint8_t s = 0;
                for (int j = 0; j < k; ++j) s ^= Mul(v[size_t(row) * k + j], top[size_t(j) * k + c]);
                g[size_t(row) * k + c] = s;
            }
        it = cache.emplace(key, std::move(g)).first;
    }
    // A copy of row r, so a caller never holds a reference into the cache.
    return std::vector<uint8_t>(it->second.begin() + size_t(r) * k, it->second.begin() + size_t(r + 1) * k);
}
}  // namespace gf

struct Receiver::Group {
    uint8_t k = 0, m = 0;
    // Whole datagrams keyed by their position; they are padded into symbols only when recovery is
    // tried.
    std::map<int, std::vector<uint8_t>> data;    // position -> datagram
    std::map<int, std::vector<uint8_t>> parity;  // index -> symbol
    std::map<int, uint16_t> dataSeq;
    std::map<int, uint16_t> paritySeq;
    // Symbol length shared by every parity packet of the group; each padded data symbol must fit
    // in it.
    uint32_t L = 0;
    // Set once the group is complete, rebuilt or given up on; after that no symbols are stored and
    // no recovery is tried.
    bool done = false;
    bool recovered = false;
    double lastMs = 0;  // last packet of the group, receiver clock
};

struct Receiver::Flow {
    std::map<int, Group> groups;
    // Indexed by sequence number, holding the value of packets when a valid block with that number
    // arrived; -1 means never.
    std::vector<int64_t> seenAt = std::vector<int64_t>(65536, -1);
    std::vector<int64_t> anySeenAt = std::vector<int64_t>(65536, -1);  // any packet type
    int64_t anyCount = 0;
    int64_t packets = 0;
    sockaddr_in peer{};
    bool havePeer = false;
    uint16_t txSeq = 0;
    uint32_t ssrc = 0;
    bool haveTheirs = false;
    // The two words from the sender's last report, echoed back in each report this receiver sends.
    uint32_t theirW1 = 0, theirW2 = 0;
    double theirAtMs = 0;
    // Highest sequence number seen, extended past 65535 so wrap-around keeps the order.
    int64_t highest = -1;
};

Receiver::Receiver(const Config& cfg) : m_cfg(cfg), m_reportLoss(cfg.reportLoss) {
    // xorshift32 stays at zero forever if it starts there, so seed 0 becomes 1.
    m_rng = cfg.seed ? cfg.seed : 1;
    m_requestCounter = (cfg.seed * 2654435761u) ^ 0x5a5a0000u;
    for (auto& f : m_flows) f = std::make_unique<Flow>();
    for (int i = 0; i < 3; ++i) {
        // Each flow numbers its own outgoing packets from its own start, for example 2000 + seed
        // for video.
        m_flows[i]->txSeq = uint16_t(1000 * (i + 1) + cfg.seed);
        m_flows[i]->ssrc = 0x7e57 + i;
    }
    m_startNs = std::chrono::steady_clock::now().time_since_epoch().count();
}

Receiver::~Receiver() { Stop(); }

double Receiver::NowMs() const {
    return double(std::chrono::steady_clock::now().time_since_epoch().count() - m_startNs) / 1e6;
}

// Binds UDP on bindIp and the port (0 lets the system choose), asks for a 4 MiB receive buffer so
// bursts are not lost while a turn is busy, and sets non-blocking so ReadWaiting can drain until
// recvfrom fails.
int Receiver::OpenSocket(uint16_t port) const {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    int size = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, m_cfg.bindIp.c_str(), &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
    return s;
}

bool Receiver::Start() {
    for (int i = 0; i < 3; ++i) {
        int s = OpenSocket(m_cfg.basePort ? uint16_t(m_cfg.basePort + kPortOffset[i]) : 0);
        if (s < 0) return false;
        m_sock[i] = s;
    }
    if (!m_cfg.videoOut.empty()) m_videoFile = fopen(m_cfg.videoOut.c_str(), "wb");
    if (!m_cfg.audioOut.empty()) m_audioFile = fopen(m_cfg.audioOut.c_str(), "wb");
    m_run = true;
    m_thread = std::thread([this] { Run(); });
    return true;
}

// Returns the new port of the flow, or 0 when the flow is out of range, the receiver is not
// running or the port stayed the same. Run picks up m_moveFlow at the top of a turn, and Sync
// waits until such a turn has finished.
uint16_t Receiver::MoveFlow(int flow) {
    if (flow < 0 || flow > 2 || !m_run) return 0;
    const uint16_t before = Port(flow);
    m_moveFlow = flow;
    Sync();
    const uint16_t now = Port(flow);
    return now != before ? now : 0;
}

void Receiver::Sync() {
    std::unique_lock<std::mutex> lk(m_mutex);
    // The turn under way may have read already: the one after it starts after this call.
    const uint64_t until = m_rounds + 2;
    // A Stop that clears m_run also releases the wait, so Sync never hangs on a stopped receiver.
    m_roundDone.wait(lk, [&] { return m_rounds >= until || !m_run; });
}

void Receiver::Stop() {
    if (m_run.exchange(false) && m_thread.joinable()) m_thread.join();
    {
        std::lock_guard<std::mutex> lk(m_mutex);  // a Sync that saw the receiver running waits by now
    }
    m_roundDone.notify_all();
    // What had arrived before the stop still counts.
    ReadWaiting();
    std::lock_guard<std::mutex> lk(m_mutex);
    for (int i = 0; i < 3; ++i) {
        // Groups still open are counted as lost, and may queue retransmission requests, before the
        // sockets close.
        for (auto& [n, g] : m_flows[i]->groups) FinishGroup(*m_flows[i], g);
        m_flows[i]->groups.clear();
        if (m_sock[i] >= 0) close(m_sock[i]);
        m_sock[i] = -1;
    }
    // Every buffered frame is written now, however recent.
    FlushFrames(true);
    if (m_videoFile) fclose(m_videoFile);
    if (m_audioFile) fclose(m_audioFile);
    m_videoFile = m_audioFile = nullptr;
}

uint16_t Receiver::Port(int flow) const {
    if (flow < 0 || flow > 2 || m_sock[flow] < 0) return 0;
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    // Reads back the bound port, so a flow opened on port 0 reports the one the system chose.
    getsockname(m_sock[flow], reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

// Sets where flow 2's reports and requests go before any packet has arrived on it; a datagram
// arriving on flow 2 later replaces it with its source.
void Receiver::SetFeedbackTarget(const std::string& ip, uint16_t port) {
    std::lock_guard<std::mutex> lk(m_mutex);
    Flow& f = *m_flows[2];
    f.peer = sockaddr_in{};
    f.peer.sin_family = AF_INET;
    f.peer.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &f.peer.sin_addr);
    f.havePeer = true;
}

// Drains each socket in turn until recvfrom fails, which on these non-blocking sockets means
// nothing is waiting; the mutex is taken per datagram so readers such as GetSummary are not held
// off for a whole burst. Datagrams over 4096 bytes are cut short.
void Receiver::ReadWaiting() {
    uint8_t buf[4096];
    for (int i = 0; i < 3; ++i) {
        if (m_sock[i] < 0) continue;
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(m_sock[i], buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 0) break;
            std::lock_guard<std::mutex> lk(m_mutex);
            OnDatagram(i, buf, int(n), from);
        }
    }
}

void Receiver::Run() {
    double nextReport = NowMs() + m_cfg.reportIntervalMs;
    double nextRetry = 0;
    while (m_run) {
        // A flow asked to move gets a socket on a new port; the old one is closed.
        const int move = m_moveFlow.exchange(-1);
        if (move >= 0) {
            const int s = OpenSocket(0);
            std::lock_guard<std::mutex> lk(m_mutex);
            // The old socket is closed under the mutex, so Port and SendOnFlow never see a
            // half-swapped descriptor.
            if (s >= 0) close(m_sock[move].exchange(s));
        }
        if (m_paused) {
            // Reports go again at once when it resumes.
            nextReport = NowMs();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            pollfd pf[3];
            for (int i = 0; i < 3; ++i) pf[i] = pollfd{m_sock[i], POLLIN, 0};
            // Sleeps at most 5 ms, so a move, pause or stop is noticed within one short turn.
            poll(pf, 3, 5);
            ReadWaiting();
        }
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            ++m_rounds;
        }
        m_roundDone.notify_all();
        if (!m_paused && NowMs() >= nextReport) {
            // Adding the interval to the previous deadline, rather than to now, keeps reports on a
            // fixed grid even when a turn runs late.
            nextReport += m_cfg.reportIntervalMs;
            std::lock_guard<std::mutex> lk(m_mutex);
            SendReports();
            FlushFrames(false);
        }
        if (!m_paused && NowMs() >= nextRetry) {
            // Every 20 ms stale groups are closed and pending requests are retried.
            nextRetry = NowMs() + 20;
            std::lock_guard<std::mutex> lk(m_mutex);
            // A group that has heard nothing for a while is finished too: at the end of a
            // stream no later group comes to finish it.
            double stale = NowMs() - 200;
            for (int i = 0; i < 3; ++i)
                for (auto& [n, g] : m_flows[i]->groups)
                    if (!g.done && g.lastMs < stale) FinishGroup(*m_flows[i], g);
            if (m_cfg.autoNack) RetryPending(false);
        }
    }
}

void Receiver::Bad(const char* reason) { m_sum.malformed[reason]++; }

// Runs under m_mutex. Order: seeded drop, RTP parse, report handling, retransmitted copies, then
// FEC bookkeeping for originals and parity, and finally data blocks go to OnDataPacket.
void Receiver::OnDatagram(int flow, const uint8_t* p, int len, const sockaddr_in& from) {
    // Seeded loss before any processing (xorshift32).
    m_rng ^= m_rng << 13;
    m_rng ^= m_rng >> 17;
    m_rng ^= m_rng << 5;
    // The 32-bit state divided by 2^32 gives a value in [0, 1), so dropFraction 0.1 drops about
    // one datagram in ten, the same ones for the same seed and arrival order.
    if (m_cfg.dropFraction > 0 && double(m_rng) / 4294967296.0 < m_cfg.dropFraction) {
        m_sum.dropped[flow]++;
        return;
    }
    m_sum.datagrams[flow]++;
    Flow& f = *m_flows[flow];
    Rtp r;
    if (const char* why = ParseRtp(p, len, &r)) return Bad(why);
    // Any parsed packet, whatever its type, marks its number as heard; FinishGroup and
    // RetryPending use this so they never ask for a number that was a report or request.
    f.anySeenAt[r.seq] = ++f.anyCount;
    uint8_t own = kOwnType[flow];
    bool retrans = r.pt >= 100;
    uint8_t base = retrans ? uint8_t(r.pt - 100) : r.pt;
    if (base != own && base != 16 && base != 22) return Bad("rtp payload type");
    // Replies go to whoever last sent a parsable packet on this flow.
    f.peer = from;
    f.havePeer = true;
    const uint8_t* pl = p + r.hdr;
    int plen = len - r.hdr;

    if (base == 22) {
        if (r.group || r.size || r.pos) return Bad("report fec bytes");
        if (plen < 16) return Bad("report too short");
        if (Le32(pl + 4) != kReportMagic) return Bad("report magic");
        // The report block must be the 16-byte block header plus exactly 28 body bytes, 44 in all.
        if (Le32(pl + 8) != 28 || plen != 16 + 28) return Bad("report length");
        // The checksum covers only the 4-byte nonce at offset 12, not the body.
        if (Crc32(pl + 12, 4) != Le32(pl)) return Bad("report crc");
        f.haveTheirs = true;
        f.theirW1 = Le32(pl + 16 + 4);
        f.theirW2 = Le32(pl + 16 + 8);
        f.theirAtMs = NowMs();
        m_sum.reportsIn[flow]++;
        return;
    }
    if (retrans) {
        // A stored copy: the original datagram with its type raised by 100.
        m_sum.retransIn++;
        m_sum.retransBytesIn += uint64_t(len);
        // Retransmitted parity copies are counted and otherwise ignored.
        if (base == 16) return;
        std::vector<uint8_t> copy(p, p + len);
        // Keeps the marker bit and restores the original type, then hands the copy straight to
        // OnDataPacket; it does not join its FEC group.
        copy[1] = uint8_t((copy[1] & 0x80) | base);
        OnDataPacket(flow, copy.data(), len, false);
        return;
    }
    // Group 0 and size 0 are rejected, and a group holds at most 76 data packets; a parity
    // packet's pos is an index checked against m below, not a data position.
    if (r.group == 0 || r.size == 0 || r.size > 76 || (base != 16 && r.pos >= r.size)) return Bad("fec group bytes");
    int gno = r.group;
    // Groups three or more numbers behind a newly seen one are finished.
    if (!f.groups.count(gno)) {
        for (auto it = f.groups.begin(); it != f.groups.end();) {
            // Group numbers run 1..255, so distance is taken modulo 255. For a new group 2, group
            // 254 lies (2 - 254 + 255) % 255 = 3 behind and is finished, group 1 lies 1 behind and
            // stays, and group 100 gives 157, counts as ahead and stays.
            int dist = (gno - it->first + 255) % 255;
            if (dist >= 3 && dist < 128) {
                FinishGroup(f, it->second);
                it = f.groups.erase(it);
            } else {
                ++it;
            }
        }
    }
    Group& g = f.groups[gno];
    g.lastMs = NowMs();
    if (base == 16) {
        if (plen < 7) return Bad("fec parity header");
        // A parity payload carries its symbol length three times as big-endian 16-bit values, then
        // k, then the symbol; the three copies must agree and match the payload size.
        uint16_t l1 = Be16(pl), l2 = Be16(pl + 2), l3 = Be16(pl + 4);
        if (l1 != l2 || l1 != l3 || plen != 7 + l1) return Bad("fec parity length");
        if (g.k && pl[6] != g.k) return Bad("fec parity k");
        if (g.L && g.L != l1) return Bad("fec parity length");
        g.k = pl[6];
        g.m = r.size;
        g.L = l1;
        if (r.pos >= g.m) return Bad("fec group bytes");
        if (!g.done) {
            g.parity[r.pos].assign(pl + 7, pl + 7 + l1);
            g.paritySeq[r.pos] = r.seq;
            TryRecover(f, g);
        }
        return;
    }
    if (g.k && g.k != r.size) return Bad("fec group size");
    g.k = r.size;
    // The first copy of a position is kept; a later duplicate does not replace it, though
    // OnDataPacket still sees it and drops it there as a duplicate.
    if (!g.done && !g.data.count(r.pos)) {
        g.data[r.pos].assign(p, p + len);
        g.dataSeq[r.pos] = r.seq;
    }
    OnDataPacket(flow, p, len, false);
    if (!g.done) TryRecover(f, g);
}

// Decodes once any k of the group's k + m symbols are at hand: present data positions first, then
// parity in index order. It solves for the missing data and feeds each rebuilt datagram to
// OnDataPacket flagged as recovered.
void Receiver::TryRecover(Flow& f, Group& g) {
    int k = g.k;
    if (!k) return;
    // All k data positions present: nothing to rebuild.
    if (int(g.data.size()) == k) {
        g.done = true;
        m_sum.fecGroupsComplete++;
        return;
    }
    if (g.L == 0 || int(g.data.size() + g.parity.size()) < k) return;
    int n = k + g.m;
    // k symbols: all present data rows, then parity rows in index order.
    std::vector<int> rows;
    std::vector<std::vector<uint8_t>> syms;
    for (auto& [pos, d] : g.data) {
        // A data symbol is the datagram, the 8-byte watermark, then zeros up to L; a datagram that
        // cannot fit with its watermark makes the group unusable.
        if (d.size() + 8 > g.L) return Bad("fec symbol longer than group");
        std::vector<uint8_t> s(g.L, 0);
        memcpy(s.data(), d.data(), d.size());
        memcpy(s.data() + d.size(), kWatermark, 8);
        rows.push_back(pos);
        syms.push_back(std::move(s));
    }
    for (auto& [idx, s] : g.parity) {
        if (int(rows.size()) == k) break;
        // Parity index idx is generator row k + idx.
        rows.push_back(k + idx);
        syms.push_back(s);
    }
    std::vector<uint8_t> a(size_t(k) * k);
    for (int i = 0; i < k; ++i) {
        auto row = gf::GeneratorRow(k, n, rows[i]);
        memcpy(&a[size_t(i) * k], row.data(), k);
    }
    // Solve a * src = syms for the missing sources.
    std::vector<uint8_t> inv = a;
    // The chosen rows are independent for a Vandermonde-based generator, so a failure here means
    // the parity did not come from that generator.
    if (!gf::Invert(inv, k)) return Bad("fec singular");
    g.done = true;
    g.recovered = true;
    m_sum.fecGroupsRecovered++;
    for (int pos = 0; pos < k; ++pos) {
        if (g.data.count(pos)) continue;
        std::vector<uint8_t> out(g.L, 0);
        for (int j = 0; j < k; ++j) {
            uint8_t c = inv[size_t(pos) * k + j];
            if (!c) continue;
            // Missing source = row pos of the inverse times the received symbols; inv row pos with
            // the known symbols gives data position pos because the unknown sources form the
            // solution vector.
            for (uint32_t b = 0; b < g.L; ++b) out[b] ^= gf::Mul(c, syms[j][b]);
        }
        int len = -1;
        // The rebuilt datagram's length is the offset of the first watermark; a length of 0 or no
        // watermark at all counts as malformed.
        for (uint32_t o = 0; o + 8 <= g.L; ++o)
            if (out[o] == 0xaa && memcmp(&out[o], kWatermark, 8) == 0) {
                len = int(o);
                break;
            }
        if (len <= 0) {
            Bad("fec rebuilt without watermark");
            continue;
        }
        Rtp r;
        // The rebuilt header must parse and name this position and group size, guarding against a
        // watermark byte pattern occurring inside the data.
        if (ParseRtp(out.data(), len, &r) || r.pos != pos || r.size != k) {
            Bad("fec rebuilt header");
            continue;
        }
        m_sum.packetsRecovered++;
        for (int fi = 0; fi < 3; ++fi)
            if (m_flows[fi].get() == &f) OnDataPacket(fi, out.data(), len, true);
    }
}

// Gives up on an unfinished group and counts it lost. Only with autoNack and only for video does
// it queue the missing sequence numbers for retransmission and send the first requests at once.
void Receiver::FinishGroup(Flow& f, Group& g) {
    if (g.done || !g.k) return;
    g.done = true;
    m_sum.fecGroupsLost++;
    if (!m_cfg.autoNack || &f != m_flows[1].get()) return;
    // Ask for the sequence numbers still unseen around each missing position: between
    // the known neighbours (reports and requests answered at once take numbers from the
    // same counter, so a position's number is not simply that of position 0 plus it).
    if (g.dataSeq.empty()) return;
    auto unseen = [&](int seq) {
        uint16_t s16 = uint16_t(seq);
        return !(f.anySeenAt[s16] >= 0 && f.anyCount - f.anySeenAt[s16] < 30000);
    };
    double now = NowMs();
    for (int q = 0; q < g.k; ++q) {
        if (g.data.count(q)) continue;
        auto after = g.dataSeq.upper_bound(q);
        auto before = g.dataSeq.lower_bound(q);
        int lo, hi;
        // A known position below q gives the low end: one after its number.
        if (before != g.dataSeq.begin()) {
            auto b = std::prev(before);
            lo = int(b->second) + 1;
        } else {
            // No known position below q: lo is extrapolated back from the first known one, with 8
            // numbers of slack. With dataSeq {2: 50} and q = 0 it is 50 - 2 - 8 = 40, and hi
            // becomes 49.
            lo = int(after->second) - (after->first - q) - 8;
        }
        if (after != g.dataSeq.end()) {
            hi = int(after->second) - 1;
            // Lets a range that crosses 65535 run on past it; the uint16_t casts below wrap it
            // back.
            if (hi < lo) hi += 65536;
        } else {
            // No known position above q: hi is extrapolated forward k - q positions plus 8 of
            // slack.
            hi = lo + (g.k - q) + 8;
        }
        // At most 64 numbers per missing position; m_pending is keyed by number, so ranges that
        // overlap queue each number once.
        for (int seq = lo; seq <= hi && seq - lo < 64; ++seq)
            if (unseen(seq)) m_pending.emplace(uint16_t(seq), Pending{now, 0});
    }
    RetryPending(true);
}

// With now set, only entries never asked are sent. Otherwise each entry is re-asked once 120 ms
// have passed since its last ask. An entry leaves the map when its number has been heard or after
// three asks.
void Receiver::RetryPending(bool now) {
    double t = NowMs();
    Flow& f = *m_flows[1];
    std::vector<uint16_t> ask;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        bool seen = f.anySeenAt[it->first] >= 0 && f.anyCount - f.anySeenAt[it->first] < 30000;
        if (seen || it->second.tries >= 3) {
            it = m_pending.erase(it);
            continue;
        }
        if (now ? it->second.tries == 0 : t - it->second.lastMs >= 120) {
            ask.push_back(it->first);
            it->second.tries++;
            it->second.lastMs = t;
        }
        ++it;
    }
    // Contiguous runs become one request each.
    std::sort(ask.begin(), ask.end());
    for (size_t i = 0; i < ask.size();) {
        size_t j = i;
        while (j + 1 < ask.size() && ask[j + 1] == uint16_t(ask[j] + 1) && j - i < 60) ++j;
        SendRequest(0, ask[i], ask[j]);
        i = j + 1;
    }
}

// Validates the data block, marks its number seen, extends the sequence, then files audio frames
// by extended number and video chunks into their frame. recovered is not used here.
void Receiver::OnDataPacket(int flow, const uint8_t* p, int len, bool recovered) {
    if (!p) return;
    Flow& f = *m_flows[flow];
    Rtp r;
    if (ParseRtp(p, len, &r)) return;
    // A number seen within the last 30000 valid packets is a duplicate; an older entry is treated
    // as the counter having wrapped round to reuse it.
    if (f.seenAt[r.seq] >= 0 && f.packets - f.seenAt[r.seq] < 30000) return;  // duplicate
    const uint8_t* pl = p + r.hdr;
    int plen = len - r.hdr;
    if (plen < 16) return Bad("net block too short");
    if (Le32(pl + 4) != kDataMagic) return Bad("net block magic");
    uint32_t bl = Le32(pl + 8);
    // Data blocks carry at most 1000 bytes, and the payload must be the 16-byte header plus
    // exactly that many.
    if (bl > 1000 || int(16 + bl) != plen) return Bad("net block length");
    if (Crc32(pl + 12, 4) != Le32(pl)) return Bad("net block crc");
    // Only a valid block marks its number as seen: a damaged copy never hides a good one.
    f.seenAt[r.seq] = ++f.packets;
    int64_t ext = r.seq;
    if (f.highest >= 0) {
        int64_t cand = (f.highest & ~int64_t(0xffff)) | r.seq;
        // Places the 16-bit number in the 65536 window nearest the highest one. For highest 65530
        // and seq 5 the candidate 5 lies below 65530 - 32768, so it becomes 65541.
        if (cand < f.highest - 32768) cand += 65536;
        if (cand > f.highest + 32768) cand -= 65536;
        ext = cand;
    }
    if (ext > f.highest) f.highest = ext;
    if (flow == 2) return;  // the sender sends no data on the feedback flow
    const uint8_t* m = pl + 16;
    int mlen = int(bl);
    if (mlen < kMediaHeader) return Bad("media header too short");
    if (int(Le32(m)) + kMediaHeader != mlen) return Bad("media header length");
    if (m[28] != 2) return Bad("media header version");
    if (m[30] != (flow == 1 ? 1 : 0)) return Bad("media header type");
    const uint8_t* body = m + kMediaHeader;
    int blen = mlen - kMediaHeader;
    if (flow == 0) {
        m_audio[ext].assign(body, body + blen);
        m_sum.audioFramesReceived++;
        return;
    }
    // Video media header: frame number at 20, chunk count at 24 and chunk index at 26,
    // little-endian.
    uint32_t seq = Le32(m + 20);
    uint32_t count = Le16(m + 24), index = Le16(m + 26);
    if (count == 0 || index >= count) return Bad("media header chunk");
    FrameInfo& fr = m_frames[seq];
    if (fr.count == 0) {
        fr.frameSeq = seq;
        fr.count = count;
        fr.chunkMs.assign(count, -1);
        // Room for count full 900-byte chunks; chunks may arrive in any order, each copied to
        // index * 900.
        fr.data.assign(size_t(count) * 900, 0);
    }
    if (fr.count != count) return Bad("media header chunk");
    // Every chunk but the last must be exactly 900 bytes; the last sets the frame's real length.
    if (index + 1 < count && blen != 900) return Bad("media chunk size");
    // A chunk already placed is ignored, so a rebuilt or retransmitted copy does not overwrite it.
    if (fr.chunkMs[index] >= 0) return;
    double now = NowMs();
    fr.chunkMs[index] = now;
    if (fr.firstMs == 0 || now < fr.firstMs) fr.firstMs = now;
    if (now > fr.lastMs) fr.lastMs = now;
    memcpy(&fr.data[size_t(index) * 900], body, blen);
    // With 3 chunks and a last one of 200 bytes, the frame shrinks from 2700 to 1800 + 200 = 2000
    // bytes.
    if (index + 1 == count) fr.data.resize(size_t(index) * 900 + blen);
    bool all = true;
    for (double t : fr.chunkMs) all = all && t >= 0;
    if (all && !fr.complete) m_sum.videoFramesCompleted++;
    fr.complete = all;
    (void)recovered;
}

// Writes and retires frames in order. With all false, a video frame waits until it is 60 frame
// numbers behind the newest and an audio frame until it is 200 sequence numbers behind, giving
// late chunks and recoveries time to arrive. Incomplete video frames are counted and dropped.
void Receiver::FlushFrames(bool all) {
    uint32_t newest = m_frames.empty() ? 0 : m_frames.rbegin()->first;
    while (!m_frames.empty()) {
        auto it = m_frames.begin();
        if (!all && newest - it->first < 60) break;
        FrameInfo fr = std::move(it->second);
        m_frames.erase(it);
        if (!fr.complete) {
            m_sum.videoFramesIncomplete++;
            continue;
        }
        if (m_videoFile) fwrite(fr.data.data(), 1, fr.data.size(), m_videoFile);
        m_sum.videoFramesWritten++;
        if (fr.count >= 2) m_spreads.push_back(fr.lastMs - fr.firstMs);
        // Keeps the history handed out by VideoFrames to about the last 5000 frames.
        if (m_written.size() > 5000) m_written.erase(m_written.begin());
        m_written.push_back(std::move(fr));
    }
    int64_t newestAudio = m_audio.empty() ? 0 : m_audio.rbegin()->first;
    while (!m_audio.empty()) {
        auto it = m_audio.begin();
        if (!all && newestAudio - it->first < 200) break;
        if (m_audioFile) fwrite(it->second.data(), 1, it->second.size(), m_audioFile);
        m_sum.audioFramesWritten++;
        if (m_audioWritten.size() > 20000) m_audioWritten.erase(m_audioWritten.begin());
        m_audioWritten.push_back(std::move(it->second));
        m_audio.erase(it);
    }
}

// Builds the same header ParseRtp expects: version 2 with the extension bit, profile 0x12 of one
// word, and zero group, size and position bytes, so the payload starts at byte 20.
void Receiver::SendOnFlow(int flow, uint8_t pt, const uint8_t* payload, int len) {
    Flow& f = *m_flows[flow];
    if (!f.havePeer || m_sock[flow] < 0) return;
    uint8_t d[1500];
    d[0] = 0x90;
    d[1] = pt;
    PutBe16(d + 2, f.txSeq++);
    // Timestamp is milliseconds since this receiver started.
    PutBe32(d + 4, uint32_t(NowMs()));
    PutBe32(d + 8, f.ssrc);
    d[12] = 0;
    d[13] = 0x12;
    d[14] = 0;
    d[15] = 1;
    d[16] = d[17] = d[18] = d[19] = 0;
    memcpy(d + 20, payload, size_t(len));
    sendto(m_sock[flow], d, size_t(20 + len), 0, reinterpret_cast<const sockaddr*>(&f.peer), sizeof(f.peer));
}

// Block layout: checksum of the nonce at 0, magic at 4, body length at 8, nonce at 12, body from
// 16; out must hold len + 16 bytes.
static void NetBlock(uint8_t* out, uint32_t magic, const uint8_t* data, uint32_t len, uint32_t nonce) {
    PutLe32(out + 4, magic);
    PutLe32(out + 8, len);
    PutLe32(out + 12, nonce);
    PutLe32(out, Crc32(out + 12, 4));
    memcpy(out + 16, data, len);
}

void Receiver::SendReports() {
    double now = NowMs();
    uint32_t ms = uint32_t(now);
    for (int i = 0; i < 3; ++i) {
        Flow& f = *m_flows[i];
        if (!f.havePeer) continue;
        uint8_t w[28];
        // Report body: the loss value, now as seconds and microseconds, then the time the sender's
        // last report arrived and its two echoed words, or zeros before any came.
        PutLe32(w, m_reportLoss.load());
        PutLe32(w + 4, ms / 1000);
        // The milliseconds remainder scaled to microseconds: at 12345 ms this gives 12 and 345000.
        PutLe32(w + 8, ms % 1000 * 1000);
        uint32_t at = uint32_t(f.theirAtMs);
        PutLe32(w + 12, f.haveTheirs ? at / 1000 : 0);
        PutLe32(w + 16, f.haveTheirs ? at % 1000 * 1000 : 0);
        PutLe32(w + 20, f.haveTheirs ? f.theirW1 : 0);
        PutLe32(w + 24, f.haveTheirs ? f.theirW2 : 0);
        uint8_t blk[44];
        // The nonce is the current generator state reduced to 0..10000.
        NetBlock(blk, kReportMagic, w, 28, m_rng % 10001);
        SendOnFlow(i, 22, blk, 44);
        m_sum.reportsOut++;
    }
}

// A request record: magic, a running counter, the type (0 asks for the range first..last, 1 is
// sent by SendIdrRequest with no range), a count of 1, then first and last as little-endian 16-bit
// values. It goes three times on the feedback flow with differing nonces, so losing one copy does
// not lose it.
void Receiver::SendRequest(uint32_t type, uint16_t first, uint16_t last) {
    uint8_t rec[20];
    PutLe32(rec, kRequestMagic);
    PutLe32(rec + 4, ++m_requestCounter);
    PutLe32(rec + 8, type);
    PutLe32(rec + 12, 1);
    rec[16] = uint8_t(first);
    rec[17] = uint8_t(first >> 8);
    rec[18] = uint8_t(last);
    rec[19] = uint8_t(last >> 8);
    for (int i = 0; i < 3; ++i) {
        uint8_t blk[36];
        NetBlock(blk, kDataMagic, rec, 20, (m_rng + 7919u * i) % 10001);
        SendOnFlow(2, 24, blk, 36);
    }
    m_sum.requestsSent++;
}

void Receiver::SendIdrRequest() {
    std::lock_guard<std::mutex> lk(m_mutex);
    SendRequest(1, 0, 0);
}

void Receiver::SendRetransRequest(uint16_t first, uint16_t last) {
    std::lock_guard<std::mutex> lk(m_mutex);
    SendRequest(0, first, last);
}

uint64_t Receiver::ReportsFromSender(int flow) {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_sum.reportsIn[flow];
}

Summary Receiver::GetSummary() {
    std::lock_guard<std::mutex> lk(m_mutex);
    Summary s = m_sum;
    // Spreads are the first-to-last chunk times of written multi-chunk frames; without any, the
    // spread fields keep the values copied from m_sum.
    if (!m_spreads.empty()) {
        double mn = 1e18, mx = 0, sum = 0;
        for (double v : m_spreads) {
            mn = std::min(mn, v);
            mx = std::max(mx, v);
            sum += v;
        }
        s.spreadMin = mn;
        s.spreadMax = mx;
        s.spreadAvg = sum / double(m_spreads.size());
    }
    return s;
}

std::vector<FrameInfo> Receiver::VideoFrames() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_written;
}

std::vector<std::vector<uint8_t>> Receiver::AudioFrames() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_audioWritten;
}

// One line per area: datagrams and drops per flow, reports, malformed reasons with counts, FEC
// results, retransmissions and requests, frames written, and frame spread.
std::string Summary::ToString() const {
    std::ostringstream o;
    const char* names[3] = {"audio", "video", "feedback"};
    o << "datagrams:";
    for (int i = 0; i < 3; ++i) o << " " << names[i] << "=" << datagrams[i] << " (dropped " << dropped[i] << ")";
    o << "\nreports: in audio=" << reportsIn[0] << " video=" << reportsIn[1] << " feedback=" << reportsIn[2]
      << ", out=" << reportsOut << "\nmalformed:";
    if (malformed.empty()) o << " none";
    for (auto& [k, v] : malformed) o << " [" << k << "]=" << v;
    o << "\nfec groups: complete=" << fecGroupsComplete << " recovered=" << fecGroupsRecovered
      << " lost=" << fecGroupsLost << " (packets rebuilt " << packetsRecovered << ")"
      << "\nretransmitted copies in=" << retransIn << " (" << retransBytesIn << " bytes), requests sent="
      << requestsSent
      << "\nframes written: video=" << videoFramesWritten << " (incomplete dropped " << videoFramesIncomplete
      << ") audio=" << audioFramesWritten << "\nframe spread (first to last chunk, ms): min=" << spreadMin
      << " avg=" << spreadAvg << " max=" << spreadMax << "\n";
    return o.str();
}

}  // namespace testrx
