// Whole datagrams into the AV process's receive entry on all three flows: RTP, net blocks,
// reports, request records and FEC parity, from the receiver's address and from another.
// Besides staying in bounds, only a datagram that carries a valid block (its CRC right, its
// length inside the datagram, a known magic, not FEC parity) and comes from the receiver's
// address may re-target a flow, and then only that flow's port; one from another address
// changes nothing that the channels read (reported loss, redundancy, requests). Neither does
// one from another port of the receiver's address than the one the flow follows (the one given
// at connect too, once the flow has left it), unless it is a report that echoes one the flow's
// own channel sent in the last 30 s (NACK being on, the feedback flow sends them too): that one
// may take that flow and no other.
//
// Reports' send times are secret, so no input could echo one by itself: a record may ask for a
// report that echoes the last one its flow's channel sent, which takes the road of a proven move
// (or, when the clock has moved on more than 30 s since that report, of an echo too old).
//
// Input: records of [control][length high][length low][bytes]. Control bits 0-1: the flow
// (3 = video data sent by us, which fills the store that requests are served from); bit 2:
// from the receiver's address, else 127.0.0.2; bits 3-4: one of four quiet source ports;
// bit 5: write the right CRC over the block's nonce; bits 6-7: the clock advances by
// 0, 7, 90 or 700 ms first. Length high bit 7 (the length is at most 2048): make a datagram
// whose RTP header parses a report of the flow echoing the send time of the last report the
// flow's channel sent (its block grown to hold the report's words if need be, with the right
// CRC); the rest of the length bits are the length.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QvAVProcess.h"
#include "SimClock.h"

namespace {
// The process's clock, moved on by the input.
SimClock* Clock() {
    static SimClock* clock = new SimClock(100000);
    return clock;
}

// Ports on which nothing listens: whatever the input re-targets to, our datagrams go nowhere.
// The first three are the ones given at connect (base, +2, +3).
const uint16_t kQuietPorts[4] = {9, 11, 12, 37};

// Where the RTP payload starts, as the parser reads the header; -1 when it does not parse.
int PayloadOffset(const uint8_t* d, size_t n) {
    if (n < 13 || (d[0] >> 6) != 2 || (d[0] & 0x20)) return -1;
    size_t hdr = 12 + 4 * size_t(d[0] & 0x0f);
    if (d[0] & 0x10) {
        if (hdr + 4 > n) return -1;
        hdr += 4 + 4 * size_t(d[hdr + 2] << 8 | d[hdr + 3]);
    }
    return hdr <= 48 && hdr <= n ? int(hdr) : -1;
}

// What any channel must have checked before it may let a datagram re-target its flow.
bool CarriesValidBlock(const uint8_t* d, size_t n) {
    int off = PayloadOffset(d, n);
    if (off < 0) return false;
    int pt = d[1] & 0x7f;
    if (pt > 100) pt -= 100;
    if (pt == RTP_PT_FEC || n - size_t(off) < QV_NET_BLOCK_HEADER) return false;
    const uint8_t* b = d + off;
    uint32_t len = QvGetLe32(b + 8), magic = QvGetLe32(b + 4);
    if (QvGetLe32(b) != QvNetBlockCrc(b + 12, 4) || len > RECIVE_BLOCK_SIZE ||
        len > n - size_t(off) - QV_NET_BLOCK_HEADER)
        return false;
    return magic == QV_NET_BLOCK_MAGIC || (magic == QV_REPORT_MAGIC && len >= QV_REPORT_WORDS_LEN);
}

// Makes d (whose RTP header ends at off) a report block echoing the send time of the last report
// the channel sent (the channel sends one first if it has sent none), with the right CRC. The
// datagram is grown, to its exact new size, if the report's words do not fit.
void EchoLastReport(std::vector<uint8_t>& d, int off, CQvRTPSliceCommn& channel) {
    const size_t need = size_t(off) + QV_NET_BLOCK_HEADER + QV_REPORT_WORDS_LEN;
    if (d.size() < need) {
        std::vector<uint8_t> grown(need);
        std::copy(d.begin(), d.end(), grown.begin());
        d.swap(grown);
    }
    uint32_t sec = 0, usec = 0;
    if (!channel.LastReportSendTime(&sec, &usec)) {
        channel.SendReport();
        channel.LastReportSendTime(&sec, &usec);
    }
    d[1] = uint8_t((d[1] & 0x80) | RTP_PT_REPORT);
    uint8_t* b = d.data() + off;
    QvPutLe32(b + 4, QV_REPORT_MAGIC);
    const uint32_t room = uint32_t(d.size() - size_t(off) - QV_NET_BLOCK_HEADER);
    const uint32_t len = QvGetLe32(b + 8);
    if (len < QV_REPORT_WORDS_LEN || len > room || len > RECIVE_BLOCK_SIZE) QvPutLe32(b + 8, QV_REPORT_WORDS_LEN);
    QvPutLe32(b + QV_NET_BLOCK_HEADER + 20, sec);
    QvPutLe32(b + QV_NET_BLOCK_HEADER + 24, usec);
    QvPutLe32(b, QvNetBlockCrc(b + 12, 4));
}

// The port each flow follows, as seen from here.
uint16_t g_followed[3];

CAVProcess* Process() {
    static CAVProcess* av = [] {
        auto* p = new CAVProcess(Clock());
        p->EnableVideoNack(1);
        const uint16_t base = kQuietPorts[0];
        if (p->Create("127.0.0.1", 0, "127.0.0.1", base, FEC_METHOD_AUTO, 30, 22) != 1) abort();
        for (int flow = 0; flow < 3; ++flow)
            g_followed[flow] = uint16_t(base + (flow ? flow + 1 : 0));
        return p;
    }();
    return av;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CAVProcess* av = Process();
    uint32_t receiver = 0, other = 0;
    inet_pton(AF_INET, "127.0.0.1", &receiver);
    inet_pton(AF_INET, "127.0.0.2", &other);
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t ctl = data[pos];
        const bool echoLast = (data[pos + 1] & 0x80) != 0;
        size_t len = size_t(data[pos + 1] & 0x7f) << 8 | data[pos + 2];
        pos += 3;
        if (len > size - pos) len = size - pos;
        if (len > 2048) len = 2048;  // what one receive can hold
        std::vector<uint8_t> d(data + pos, data + pos + len);  // exact size: reads past it are caught
        pos += len;
        static const uint32_t kSteps[4] = {0, 7, 90, 700};
        Clock()->Advance(kSteps[ctl >> 6]);

        const int flow = ctl & 3;
        if (flow == 3) {
            if (!d.empty() && d.size() <= 1000) av->Avcom().SendVideo(int(d.size()), d.data(), 1, 0);
            continue;
        }
        CQvRTPSliceCommn& channel = flow == 0   ? av->Avcom().AudioChannel()
                                    : flow == 1 ? av->Avcom().VideoChannel()
                                                : av->Avcom().VideoNackChannel();
        if (ctl & 0x20) {
            int off = PayloadOffset(d.data(), d.size());
            if (off >= 0 && d.size() - size_t(off) >= QV_NET_BLOCK_HEADER)
                QvPutLe32(d.data() + off, QvNetBlockCrc(d.data() + off + 12, 4));
        }
        if (echoLast) {
            int off = PayloadOffset(d.data(), d.size());
            if (off >= 0) EchoLastReport(d, off, channel);
        }
        const uint32_t from = (ctl & 4) ? receiver : other;
        const uint16_t port = kQuietPorts[(ctl >> 3) & 3];
        struct Read {
            int audioLoss, videoLoss, redundancy;
            uint32_t nack, idr;
            bool operator!=(const Read& o) const {
                return audioLoss != o.audioLoss || videoLoss != o.videoLoss || redundancy != o.redundancy ||
                       nack != o.nack || idr != o.idr;
            }
        };
        auto read = [av] {
            Read r{av->Avcom().AudioChannel().GetRemoteLoss(), av->Avcom().VideoChannel().GetRemoteLoss(),
                   av->Avcom().VideoChannel().GetRedundancy(), 0, 0};
            av->Avcom().VideoChannel().GetRequestCounts(&r.nack, &r.idr);
            return r;
        };
        const Read readBefore = read();
        const bool otherPort = from == receiver && port != g_followed[flow];
        // Only a report echoing one the flow's channel sent in the window proves a port; reading
        // the echo changes nothing.
        const bool proves = channel.ReadReportEcho(d.data(), int(d.size()), Clock()->Now()) == ReportEcho::kRecent;
        const bool accepted = av->OnDatagram(flow, d.data(), int(d.size()), from, port);
        // From another address nothing is taken; from another port only a proven report is, and
        // it moves that flow alone, to that port. What proves nothing changes nothing the channels
        // read (a proven report the window refuses, a copy it had, lets it deliver what was due).
        if (from != receiver && (accepted || read() != readBefore)) abort();
        if (otherPort && !proves && (accepted || read() != readBefore)) abort();
        if (accepted && (from != receiver || !CarriesValidBlock(d.data(), d.size()))) abort();
        if (accepted) g_followed[flow] = port;
        const uint16_t after[3] = {av->GetRemoteAudioPort(), av->GetRemoteVideoPort(), av->GetRemoteVideoNackPort()};
        for (int f = 0; f < 3; ++f)
            if (after[f] != g_followed[f]) abort();
        if (av->GetRemoteAddr() != receiver) abort();
    }
    return 0;
}
