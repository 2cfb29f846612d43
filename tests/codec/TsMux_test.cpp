// The MPEG-TS recorder: its packet bytes, its rules, and real recordings read by ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "CodecTestUtil.h"
#include "LogCapture.h"
#include "QvAudioFdkAac.h"
#include "QvMediaParams.h"
#include "QvTsMux.h"
#include "QvX264_Encoder.h"

using namespace codectest;

namespace {

// One 188-byte transport packet split into its header fields, with a copy of the raw bytes so
// tests can check any offset directly.
struct Packet {
    int pid, pusi, afc, cc;
    // Counts the bytes after the length byte itself; 0 means the field is a single stuffing byte
    // with no flags byte.
    int afLen;      // -1 without adaptation field
    int afFlags;    // -1 without flags byte
    std::vector<uint8_t> raw;
    // Index into raw where the payload starts: 4 without an adaptation field, otherwise 5 plus
    // afLen (afLen 69 gives 74).
    size_t payloadOffset;
};

// Cuts the file into consecutive 188-byte packets and decodes each header; a trailing partial
// packet fails the size check and is not parsed.
std::vector<Packet> ParseTs(const std::vector<uint8_t>& file) {
    std::vector<Packet> out;
    EXPECT_EQ(file.size() % 188, 0u);
    for (size_t off = 0; off + 188 <= file.size(); off += 188) {
        const uint8_t* p = file.data() + off;
        EXPECT_EQ(p[0], 0x47);
        Packet k;
        // The PID is 13 bits: the low 5 bits of byte 1 and all of byte 2, so bytes 0x41 0x00 give
        // 0x100.
        k.pid = ((p[1] & 0x1F) << 8) | p[2];
        k.pusi = (p[1] >> 6) & 1;
        k.afc = (p[3] >> 4) & 3;
        k.cc = p[3] & 0xF;
        k.afLen = (k.afc & 2) ? p[4] : -1;
        // The flags byte is read only when the adaptation field is longer than zero, since a
        // zero-length field has no flags.
        k.afFlags = (k.afc & 2) && p[4] > 0 ? p[5] : -1;
        k.raw.assign(p, p + 188);
        k.payloadOffset = (k.afc & 2) ? 5 + p[4] : 4;
        out.push_back(k);
    }
    return out;
}

// A fake access unit: start code, NAL type, then filler bytes up to `size` bytes in all.
std::vector<uint8_t> FakeAu(int nalType, size_t size) {
    std::vector<uint8_t> au(size, 0x5A);
    au[0] = 0;
    au[1] = 0;
    au[2] = 0;
    au[3] = 1;
    au[4] = static_cast<uint8_t>(0x60 | nalType);
    return au;
}

std::vector<uint8_t> FakeAdts(size_t size) {
    std::vector<uint8_t> f(size, 0x21);
    f[0] = 0xFF;
    f[1] = 0xF1;
    return f;
}

// Expects the packet to begin a PES. The PTS sits 9 bytes in, after the start code, stream id,
// length and the two flag bytes plus the header-length byte.
uint32_t PesPts(const Packet& k) {
    const uint8_t* h = k.raw.data() + k.payloadOffset;
    EXPECT_EQ(h[0], 0);
    EXPECT_EQ(h[1], 0);
    EXPECT_EQ(h[2], 1);
    const uint8_t* t = h + 9;
    // Reassembles the PTS from its five bytes, dropping each marker bit; the shift is done in 32
    // bits, so only the low 32 bits of the 33-bit value come back.
    return static_cast<uint32_t>(((t[0] >> 1) & 7u) << 30 | t[1] << 22 | (t[2] >> 1) << 15 | t[3] << 7 | t[4] >> 1);
}

// Reads the PCR from raw byte 6, right after the adaptation-field length and flags bytes, so it is
// only meaningful when afFlags has the PCR bit (0x10).
uint64_t Pcr(const Packet& k) {
    const uint8_t* c = k.raw.data() + 6;
    // The 33-bit base spans four whole bytes and the top bit of the fifth; the low bit of the
    // fifth and the sixth byte hold the 9-bit extension.
    const uint64_t base = (static_cast<uint64_t>(c[0]) << 25) | (c[1] << 17) | (c[2] << 9) | (c[3] << 1) | (c[4] >> 7);
    const uint64_t ext = ((c[4] & 1u) << 8) | c[5];
    return base * 300 + ext;
}

// A recorder on a fresh file in a temp directory, started with an SPS access unit.
struct Recording {
    TempDir dir;
    CTsMux mux;
    // path is built from dir, which only works because dir is declared above it; members are
    // constructed in declaration order, so moving path higher would read an unconstructed TempDir.
    std::string path = dir.File("rec.ts");
    // With start false the file is opened but no SPS is put, so tests can see what the recorder
    // does before its first SPS.
    explicit Recording(bool start = true) {
        EXPECT_EQ(mux.OpenTsFile(path.c_str()), 1);
        if (start) {
            EXPECT_EQ(mux.PutVideoEsPacket(FakeAu(7, 400).data(), 400, 0), 1);
        }
    }
    // Closes the recorder before reading, so the file is complete; the Recording cannot be written
    // to afterwards without reopening.
    std::vector<Packet> Packets() {
        mux.CloseTsFile();
        return ParseTs(ReadFile(path));
    }
};

}  // namespace

TEST(TsMux, CrcPatAndPmtBytes) {
    const uint8_t check[] = "123456789";
    // 0x0376E6E7 is the published check value of CRC-32/MPEG-2 over the ASCII digits 1 to 9.
    EXPECT_EQ(Crc32Mpeg2(check, 9), 0x0376E6E7u);
    CTsMux mux;
    uint8_t pat[188], pmt[188];
    mux.CreatePat(pat);
    mux.CreatePmt(pmt);
    const std::vector<uint8_t> patHead = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                                          0x00, 0x00, 0x00, 0x01, 0xEF, 0xFF, 0x36, 0x90, 0xE2, 0x3D};
    const std::vector<uint8_t> pmtHead = {0x47, 0x4F, 0xFF, 0x10, 0x00, 0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1,
                                          0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00,
                                          0x0F, 0xE1, 0x01, 0xF0, 0x00, 0x2F, 0x44, 0xB9, 0x9B};
    EXPECT_EQ(std::vector<uint8_t>(pat, pat + patHead.size()), patHead);
    EXPECT_EQ(std::vector<uint8_t>(pmt, pmt + pmtHead.size()), pmtHead);
    // Everything after the table section up to byte 187 must be 0xFF stuffing.
    for (size_t i = patHead.size(); i < 188; ++i) EXPECT_EQ(pat[i], 0xFF);
    for (size_t i = pmtHead.size(); i < 188; ++i) EXPECT_EQ(pmt[i], 0xFF);
}

TEST(TsMux, NothingBeforeFirstSpsThenTablesAndVideo) {
    // Until an SPS arrives every put reports success yet writes nothing, so the closed file is
    // empty.
    Recording r(false);
    EXPECT_EQ(r.mux.PutVideoEsPacket(FakeAu(1, 300).data(), 300, 900), 1);  // dropped
    EXPECT_EQ(r.mux.PutAudioEsPacket(900, FakeAdts(150).data(), 150), 1);   // dropped
    EXPECT_EQ(r.mux.PutVideoEsPacket(FakeAu(5, 300).data(), 300, 1800), 1); // dropped
    r.mux.CloseTsFile();
    EXPECT_TRUE(ReadFile(r.path).empty());

    ASSERT_EQ(r.mux.OpenTsFile(r.path.c_str()), 1);
    // The PTS given here is 3600, but the recorder counts time from its first picture, so this
    // unit comes out with PTS 0.
    ASSERT_EQ(r.mux.PutVideoEsPacket(FakeAu(7, 400).data(), 400, 3600), 1);
    auto pk = r.Packets();
    // Worked split: the first packet holds 188 - 4 - 2 (adaptation length and flags) - 14 (PES
    // header) = 168 bytes, the second 184, and the third the remaining 54.
    ASSERT_EQ(pk.size(), 5u);  // PAT, PMT, 406 bytes of video in three packets
    EXPECT_EQ(pk[0].pid, 0);
    EXPECT_EQ(pk[1].pid, 0xFFF);
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(pk[i].pid, 0x100);
    EXPECT_EQ(pk[2].pusi, 1);
    EXPECT_EQ(pk[2].afLen, 1);  // an access unit that starts with its SPS carries no PCR
    EXPECT_EQ(pk[2].afFlags, 0);
    EXPECT_EQ(PesPts(pk[2]), 0u);  // the first picture is the time origin
    // The access unit arrives whole, after the delimiter the recorder put in front.
    std::vector<uint8_t> es;
    // Only the first video packet carries the 14-byte PES header (9 fixed bytes plus the 5-byte
    // PTS); later packets are pure payload.
    for (size_t i = 2; i < 5; ++i) es.insert(es.end(), pk[i].raw.begin() + pk[i].payloadOffset + (i == 2 ? 14 : 0), pk[i].raw.end());
    const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0};
    ASSERT_EQ(es.size(), 406u);
    EXPECT_EQ(std::vector<uint8_t>(es.begin(), es.begin() + 6), aud);
    EXPECT_EQ(std::vector<uint8_t>(es.begin() + 6, es.end()), FakeAu(7, 400));
}

TEST(TsMux, SinglePacketPesLayout) {
    Recording r;
    // 94 bytes + the 6-byte delimiter = 100 elementary-stream bytes: one packet.
    ASSERT_EQ(r.mux.PutVideoEsPacket(FakeAu(1, 94).data(), 94, 3600), 1);
    auto pk = r.Packets();
    const Packet& k = pk.back();
    EXPECT_EQ(k.raw[0], 0x47);
    // 0x41 sets payload_unit_start and the high PID bits, giving PID 0x100.
    EXPECT_EQ(k.raw[1], 0x41);
    EXPECT_EQ(k.raw[2], 0x00);
    // Adaptation field control 3: both an adaptation field and a payload are present.
    EXPECT_EQ(k.raw[3] & 0xF0, 0x30);
    EXPECT_EQ(k.afLen, 69);
    EXPECT_EQ(k.afFlags, 0);
    for (int i = 6; i < 6 + 68; ++i) EXPECT_EQ(k.raw[i], 0xFF);
    const std::vector<uint8_t> pes = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05};
    // The PES header starts at 4 + 1 + 69 = 74; stream id 0xE0, a zero length field, and a
    // PTS-only header of 5 bytes.
    EXPECT_EQ(std::vector<uint8_t>(k.raw.begin() + 74, k.raw.begin() + 83), pes);
    EXPECT_EQ(PesPts(k), 3600u);
    // Elementary-stream data starts at 74 + 14 = 88, and byte 92 is the NAL type byte after the
    // 4-byte start code.
    EXPECT_EQ(k.raw[88], 0x00);  // the delimiter's start code begins the payload
    EXPECT_EQ(k.raw[92], 0x09);
}

struct SplitCase {
    int nalType;
    // Counts the 6-byte delimiter the recorder adds, so the access unit itself is esBytes - 6
    // bytes.
    size_t esBytes;                  // delimiter included
    std::vector<int> trailingAfLen;  // adaptation_field_length of the packets after the first (-1: none)
    bool pcr;
};

class TsSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(TsSplitTest, PacketsOfOnePes) {
    const SplitCase c = GetParam();
    Recording r;
    const size_t auBytes = c.esBytes - 6;
    ASSERT_EQ(r.mux.PutVideoEsPacket(FakeAu(c.nalType, auBytes).data(), static_cast<uint32_t>(auBytes), 9000), 1);
    auto pk = r.Packets();
    // Skip the start-up access unit and the tables.
    std::vector<Packet> v;
    bool seen = false;
    for (const auto& k : pk) {
        // Finds the test's own PES by its PTS of 9000; the start-up unit before it sits at time 0.
        if (k.pid == 0x100 && k.pusi && PesPts(k) == 9000) seen = true;
        if (seen && k.pid == 0x100) v.push_back(k);
    }
    ASSERT_EQ(v.size(), 1 + c.trailingAfLen.size());
    // A PCR adaptation field is 7 bytes (flags plus 6 PCR bytes); without a PCR only the flags
    // byte remains.
    const int L = c.pcr ? 7 : 1;
    EXPECT_EQ(v[0].afLen, L);
    EXPECT_EQ(v[0].afFlags, c.pcr ? 0x10 : 0);
    if (c.pcr) {
        // The expected PCR is the PTS times 300 with a zero extension, so the clock and the
        // presentation time share one origin.
        EXPECT_EQ(Pcr(v[0]), 9000ull * 300);
    }
    // Sums payload bytes, excluding the first packet's PES header, so the total equals esBytes
    // only if all padding goes into adaptation fields and none into the payload.
    size_t total = 188 - v[0].payloadOffset - 14;
    for (size_t i = 0; i < c.trailingAfLen.size(); ++i) {
        EXPECT_EQ(v[i + 1].pusi, 0);
        EXPECT_EQ(v[i + 1].afLen, c.trailingAfLen[i]) << i;
        total += 188 - v[i + 1].payloadOffset;
    }
    EXPECT_EQ(total, c.esBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Splits, TsSplitTest,
    ::testing::Values(SplitCase{1, 162, {}, true},                // 169 - 7 fills the first packet
                      SplitCase{1, 163, {182}, true},             // one byte more: a second packet
                      SplitCase{1, 162 + 183, {1, 182}, true},    // 183 left: 182 and then 1
                      SplitCase{1, 162 + 184 + 10, {-1, 173}, true},
                      SplitCase{5, 2000, {-1, -1, -1, -1, -1, -1, -1, -1, -1, 1}, true},
                      SplitCase{7, 168, {}, false}));            // starts with SPS: no PCR

TEST(TsMux, SmallPFrameHasNoPcrAndTablesFollowInterval) {
    Recording r;
    ASSERT_EQ(r.mux.PutVideoEsPacket(FakeAu(1, 155).data(), 155, 100), 1);  // 161 bytes: single packet
    // Tables: first written with the start-up access unit at 0 (it had 406 bytes).
    ASSERT_EQ(r.mux.PutVideoEsPacket(FakeAu(1, 300).data(), 300, 31500), 1);
    ASSERT_EQ(r.mux.PutVideoEsPacket(FakeAu(1, 300).data(), 300, 31500 + 31501), 1);
    auto pk = r.Packets();
    int pats = 0;
    std::vector<uint32_t> ptsAfterPat;
    for (size_t i = 0; i < pk.size(); ++i) {
        if (pk[i].pid == 0) {
            ++pats;
            ASSERT_LT(i + 2, pk.size());
            EXPECT_EQ(pk[i + 1].pid, 0xFFF);
            // The packet two after each PAT must be the video PES the tables were written for.
            ptsAfterPat.push_back(PesPts(pk[i + 2]));
        }
        if (pk[i].pid == 0x100 && pk[i].pusi && PesPts(pk[i]) == 100) {
            EXPECT_EQ(pk[i].afFlags, 0);  // single-packet PES: no PCR
        }
    }
    EXPECT_EQ(pats, 2);
    EXPECT_EQ(ptsAfterPat, (std::vector<uint32_t>{0, 63001}));
}

TEST(TsMux, ContinuityCountersWrapPerPid) {
    Recording r;
    // Forty puts per stream give more than 16 packets on each PID, so every 4-bit continuity
    // counter wraps at least once.
    for (int i = 1; i <= 40; ++i) {
        ASSERT_EQ(r.mux.PutVideoEsPacket(FakeAu(1, 150).data(), 150, i * 3600u), 1);
        ASSERT_EQ(r.mux.PutAudioEsPacket(i * 3600u + 10, FakeAdts(120).data(), 120), 1);
    }
    auto pk = r.Packets();
    // 0x2000 entries cover every 13-bit PID; -1 marks a PID not seen yet, whose first counter must
    // be 0.
    int next[0x2000];
    std::fill(std::begin(next), std::end(next), -1);
    int counts[0x2000] = {};
    for (const auto& k : pk) {
        EXPECT_EQ(k.cc, next[k.pid] >= 0 ? next[k.pid] : 0) << "pid " << k.pid;
        next[k.pid] = (k.cc + 1) & 15;
        ++counts[k.pid];
    }
    EXPECT_GT(counts[0x100], 16);
    EXPECT_GT(counts[0x101], 16);
}

TEST(TsMux, RefusalsAndLimits) {
    LogCapture log;
    Recording r;
    // Every refused put below must leave the file at exactly this size.
    const size_t before = 5 * 188;  // the start-up access unit: PAT, PMT and three packets
    EXPECT_EQ(r.mux.PutAudioEsPacket(100, FakeAdts(6).data(), 6), 0);
    EXPECT_TRUE(log.Contains("PutAudioEsPacket fail, data len:6 invalid!"));
    auto bad = FakeAdts(50);
    // Changing the second byte breaks the ADTS sync pattern the recorder checks.
    bad[1] = 0x71;
    EXPECT_EQ(r.mux.PutAudioEsPacket(100, bad.data(), 50), 0);
    EXPECT_TRUE(log.Contains("PutAudioEsPacket fail, data invalid!"));
    const uint8_t four[4] = {0, 0, 0, 1};
    EXPECT_EQ(r.mux.PutVideoEsPacket(four, 4, 100), 0);
    EXPECT_TRUE(log.Contains("PutVideoEsPacket fail, data len:4 invalid!"));
    std::vector<uint8_t> noStart(50, 0x11);
    EXPECT_EQ(r.mux.PutVideoEsPacket(noStart.data(), 50, 100), 0);

    const auto huge = FakeAu(1, TS_MAX_ES_SIZE + 1);
    EXPECT_EQ(r.mux.PutVideoEsPacket(huge.data(), TS_MAX_ES_SIZE + 1, 200), 0);
    // 1048577 is TS_MAX_ES_SIZE + 1, so the limit applies to the unit as given, before the
    // delimiter is added.
    EXPECT_TRUE(log.Contains("Input video packet is too large:1048577!"));
    EXPECT_TRUE(log.Contains("PutVideoEsPacket fail, generate pes packet failed!"));
    r.mux.CloseTsFile();
    EXPECT_EQ(ReadFile(r.path).size(), before);
    // The largest access unit, with its delimiter in front, is taken.
    ASSERT_EQ(r.mux.OpenTsFile(r.path.c_str()), 1);
    // A unit of exactly TS_MAX_ES_SIZE bytes is taken even though the 6-byte delimiter makes the
    // stream data longer.
    ASSERT_EQ(r.mux.PutVideoEsPacket(FakeAu(7, TS_MAX_ES_SIZE).data(), TS_MAX_ES_SIZE, 300), 1);
    EXPECT_GT(r.mux.GetWrittenMBytes(), 0u);
    r.mux.CloseTsFile();
    // Puts while closed: 0 without a message.
    const size_t lines = log.Lines().size();
    EXPECT_EQ(r.mux.PutVideoEsPacket(FakeAu(7, 400).data(), 400, 0), 0);
    EXPECT_EQ(r.mux.PutAudioEsPacket(0, FakeAdts(100).data(), 100), 0);
    EXPECT_EQ(log.Lines().size(), lines);
    // A file that cannot be opened leaves the recorder closed.
    EXPECT_EQ(r.mux.OpenTsFile("/nonexistent-dir/x.ts"), 0);
    EXPECT_TRUE(log.Contains("Open ts file: /nonexistent-dir/x.ts failed!"));
    EXPECT_FALSE(r.mux.IsOpen());
}

TEST(TsMux, AppendsCompletesOnDestroyAndMarksWhenAsked) {
    TempDir dir;
    const std::string path = dir.File("a.ts");
    {
        CTsMux mux;
        ASSERT_EQ(mux.OpenTsFile(path.c_str()), 1);
        ASSERT_EQ(mux.PutVideoEsPacket(FakeAu(7, 400).data(), 400, 0), 1);
    }  // destroyed while recording: the file is closed and complete
    const size_t first = ReadFile(path).size();
    EXPECT_EQ(first, 5u * 188);
    CTsMux mux;
    mux.SetCompletionMarker(true);
    ASSERT_EQ(mux.OpenTsFile(path.c_str()), 1);  // opening clears the marker switch
    ASSERT_EQ(mux.PutVideoEsPacket(FakeAu(7, 400).data(), 400, 0), 1);
    mux.CloseTsFile();
    // Reopening the same path appends: the second recording doubles the size rather than replacing
    // the file.
    EXPECT_EQ(ReadFile(path).size(), 2 * first);
    // The marker was switched on before OpenTsFile, which resets it, so no flag file is written.
    EXPECT_TRUE(ReadFile(dir.File("a.tsflag")).empty());
    ASSERT_EQ(mux.OpenTsFile(path.c_str()), 1);
    mux.SetCompletionMarker(true);
    mux.CloseTsFile();
    const auto flag = ReadFile(dir.File("a.tsflag"));
    // The marker file is named by replacing the .ts ending of the recording, a.ts giving a.tsflag.
    EXPECT_EQ(std::string(flag.begin(), flag.end()), "RecordTsSuccess\n");

    // A ".ts" in a folder's name is not the file's: the marker goes beside the file.
    const std::string folder = dir.File("rec.tsold");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mux.OpenTsFile((folder + "/b.ts").c_str()), 1);
    mux.SetCompletionMarker(true);
    mux.CloseTsFile();
    const auto inFolder = ReadFile(folder + "/b.tsflag");
    EXPECT_EQ(std::string(inFolder.begin(), inFolder.end()), "RecordTsSuccess\n");
}

namespace {

// Real x264 access units and ADTS frames at their 90 kHz times, 2 s of each.
void RecordRealStream(CTsMux& mux, bool threaded) {
    // Encodes 50 pictures and 90 AAC frames up front, then feeds them either from two threads or
    // merged by timestamp on one.
    CX264_Encoder enc;
    ExternParams ext;
    QvMakeExternParams(&ext, 0, false);
    ASSERT_TRUE(enc.Open(320, 240, 25, 600, 5, &ext));
    CQvAudioFdkAac aac;
    ASSERT_EQ(aac.Open(), 1);

    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> video, audio;
    std::vector<uint8_t> pic, out(320 * 240 * 3);
    std::vector<int> sizes(CX264_Encoder::MAX_NAL_COUNT);
    for (int i = 0; i < 50; ++i) {
        MakeI420(pic, 320, 240, i);
        const int n = enc.Encode(pic.data(), out.data(), static_cast<int>(out.size()), sizes.data());
        ASSERT_GT(n, 0);
        // At 25 pictures per second each picture is 90000 / 25 = 3600 ticks after the last.
        video.emplace_back(static_cast<uint32_t>(i * 3600), std::vector<uint8_t>(out.begin(), out.begin() + n));
    }
    // 4096 bytes hold 1024 stereo samples of 16 bits, written little-endian with both channels
    // equal.
    std::vector<uint8_t> pcm(4096), aout(2048);
    for (int i = 0; i < 90; ++i) {
        for (int s = 0; s < 1024; ++s) {
            const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (i * 1024 + s) / 44100.0));
            for (int c = 0; c < 2; ++c) {
                pcm[s * 4 + c * 2] = static_cast<uint8_t>(v & 0xFF);
                pcm[s * 4 + c * 2 + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
            }
        }
        int len = 0;
        ASSERT_EQ(aac.Encode(pcm.data(), 4096, aout.data(), 2048, &len), 1);
        // The encoder writes a little-endian 2-byte length before the frame; a length of 0 means
        // no frame came out for this input.
        const int l = aout[0] | (aout[1] << 8);
        if (l > 0)
            audio.emplace_back(static_cast<uint32_t>(i * 1024ull * 90000 / 44100),
                               std::vector<uint8_t>(aout.begin() + 2, aout.begin() + 2 + l));
    }
    // Threaded, each stream is put in its own order while the two interleave freely, which
    // exercises the recorder's shared state.
    if (threaded) {
        std::thread tv([&] {
            for (auto& v : video) EXPECT_EQ(mux.PutVideoEsPacket(v.second.data(), static_cast<uint32_t>(v.second.size()), v.first), 1);
        });
        std::thread ta([&] {
            for (auto& a : audio) EXPECT_EQ(mux.PutAudioEsPacket(a.first, a.second.data(), static_cast<uint32_t>(a.second.size())), 1);
        });
        tv.join();
        ta.join();
    } else {
        size_t vi = 0, ai = 0;
        while (vi < video.size() || ai < audio.size()) {
            // Merges by time, taking video first on equal timestamps and audio once video runs
            // out.
            if (ai >= audio.size() || (vi < video.size() && video[vi].first <= audio[ai].first)) {
                EXPECT_EQ(mux.PutVideoEsPacket(video[vi].second.data(), static_cast<uint32_t>(video[vi].second.size()),
                                               video[vi].first), 1);
                ++vi;
            } else {
                EXPECT_EQ(mux.PutAudioEsPacket(audio[ai].first, audio[ai].second.data(),
                                               static_cast<uint32_t>(audio[ai].second.size())), 1);
                ++ai;
            }
        }
    }
    enc.Close();
    aac.Close();
}

// Asks ffprobe for each packet's pts_time in one stream and parses one number per line, skipping
// empty lines and a final line without a newline.
std::vector<double> PacketTimes(const std::string& file, const char* stream) {
    const std::string out = RunCommand(std::string("ffprobe -v error -select_streams ") + stream +
                                       " -show_entries packet=pts_time -of csv=p=0 '" + file + "'");
    std::vector<double> t;
    size_t p = 0;
    while (p < out.size()) {
        const size_t e = out.find('\n', p);
        const std::string line = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (!line.empty()) t.push_back(std::atof(line.c_str()));
        if (e == std::string::npos) break;
        p = e + 1;
    }
    return t;
}

}  // namespace

// A recording of real access units and ADTS frames is read by ffprobe as H.264 + AAC,
// decodes without a single error, and has rising timestamps in both streams.
TEST(TsMux, RealRecordingReadByFfmpeg) {
    TempDir dir;
    const std::string path = dir.File("rec.ts");
    CTsMux mux;
    ASSERT_EQ(mux.OpenTsFile(path.c_str()), 1);
    RecordRealStream(mux, false);
    mux.CloseTsFile();

    const std::string probe = RunCommand("ffprobe -v error -show_entries stream=codec_name,codec_type "
                                         "-of compact=p=0 '" + path + "'");
    EXPECT_NE(probe.find("codec_name=h264|codec_type=video"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac|codec_type=audio"), std::string::npos) << probe;
    int status = -1;
    // With stderr merged into the captured output, any decoder message makes err non-empty.
    const std::string err = RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    for (const char* s : {"v:0", "a:0"}) {
        const auto t = PacketTimes(path, s);
        // About 50 video and up to 90 audio packets are expected, so more than 40 per stream shows
        // both were read.
        EXPECT_GT(t.size(), 40u) << s;
        for (size_t i = 1; i < t.size(); ++i) EXPECT_GT(t[i], t[i - 1]) << s << " packet " << i;
    }
}

// Audio and video writers on their own threads: the file stays consistent.
TEST(TsMux, ConcurrentWritersKeepPacketsAndCounters) {
    TempDir dir;
    const std::string path = dir.File("thr.ts");
    CTsMux mux;
    ASSERT_EQ(mux.OpenTsFile(path.c_str()), 1);
    RecordRealStream(mux, true);
    mux.CloseTsFile();
    auto pk = ParseTs(ReadFile(path));
    ASSERT_GT(pk.size(), 50u);
    int next[0x2000];
    std::fill(std::begin(next), std::end(next), -1);
    for (const auto& k : pk) {
        // Unlike the single-threaded counter test, the first packet per PID is not required to
        // start at 0; only the step from packet to packet is checked.
        if (next[k.pid] >= 0) {
            EXPECT_EQ(k.cc, next[k.pid]) << "pid " << k.pid;
        }
        next[k.pid] = (k.cc + 1) & 15;
    }
    int status = -1;
    RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
}
