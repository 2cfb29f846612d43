/*
 * Writes an MPEG transport stream file with H.264 video and audio frames carrying an ADTS sync
 * word. Each elementary-stream packet becomes one PES, which is cut into 188-byte TS packets
 * appended to the file. Video drives timing: nothing is recorded until the first SPS arrives, that
 * picture's timestamp becomes the zero point for both streams, and audio before it is dropped. PAT
 * and PMT go out before the first PES that spans several packets, and again once more than 0.35 s
 * has passed. The video and audio locks guard each stream's buffer and state, the table lock
 * guards counters and table timing, and the file lock guards the FILE and byte count; open and
 * close take video before audio.
 */
#include "QvTsMux.h"

#include <cstdlib>
#include <cstring>

#include "log4z.h"

namespace {

// An MSB-first CRC table: entry i is i run through eight polynomial steps, so Crc32Mpeg2 handles
// one byte per lookup.
struct Crc32Table {
    uint32_t t[256];
    Crc32Table() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
            t[i] = c;
        }
    }
};

const uint8_t kAud[TS_AUD_SIZE] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

// 0.35 s in 90 kHz ticks: PAT and PMT are repeated at least this often.
constexpr uint32_t kTableInterval = 31500;

// Continuity counters exist for these four PIDs only; any other PID has no slot.
int CounterIndex(uint16_t pid) {
    switch (pid) {
        case TS_PID_PAT: return 0;
        case TS_PID_PMT: return 1;
        case TS_PID_VIDEO: return 2;
        case TS_PID_AUDIO: return 3;
        default: return -1;
    }
}

void PutCrc(uint8_t* p, uint32_t crc) {
    p[0] = static_cast<uint8_t>(crc >> 24);
    p[1] = static_cast<uint8_t>(crc >> 16);
    p[2] = static_cast<uint8_t>(crc >> 8);
    p[3] = static_cast<uint8_t>(crc);
}

// Program clock reference: 33-bit base, six reserved 1-bits, 9-bit extension.
void PutClock(uint8_t* p, uint64_t clock27MHz) {
    // The 27 MHz clock splits into a 90 kHz base (clock / 300) and a remainder of 0..299.
    const uint64_t base = (clock27MHz / 300) & 0x1FFFFFFFFull;
    const uint32_t ext = static_cast<uint32_t>(clock27MHz % 300);
    p[0] = static_cast<uint8_t>(base >> 25);
    p[1] = static_cast<uint8_t>(base >> 17);
    p[2] = static_cast<uint8_t>(base >> 9);
    p[3] = static_cast<uint8_t>(base >> 1);
    // Holds the last base bit, the six reserved 1-bits (0x7E), then the top bit of the extension.
    p[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
    p[5] = static_cast<uint8_t>(ext);
}

}  // namespace

uint32_t Crc32Mpeg2(const uint8_t* data, size_t len) {
    // The table is built once, on first use, as a static local.
    static const Crc32Table table;
    uint32_t crc = 0xFFFFFFFFu;
    // Starts from all ones and returns with no final inversion.
    for (size_t i = 0; i < len; ++i) crc = (crc << 8) ^ table.t[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

void InitAdaptiveWithPcr(TsAdaptationInfo* info, uint32_t timestamp) {
    std::memset(info, 0, sizeof(*info));
    info->flags = TsAdaptationInfo::FLAG_PCR;
    // Seven bytes: the flags byte plus the six PCR bytes.
    info->adaptation_field_length = 7;
    // Timestamps are 90 kHz ticks, and times 300 gives the 27 MHz clock: 90,000 (one second)
    // becomes 27,000,000.
    info->pcr = static_cast<uint64_t>(timestamp) * 300u;
}

void InitAdaptiveEmpty(TsAdaptationInfo* info) {
    std::memset(info, 0, sizeof(*info));
    // One byte: the flags byte alone, with all flags clear.
    info->adaptation_field_length = 1;
}

CTsMux::CTsMux(IQvClock* clock)
    : m_tVideoPes(),
      m_tAudioPes(),
      m_aCounters(),
      m_pFile(nullptr),
      m_szPath(),
      m_nMarker(0),
      m_pFileLock(QvCreateLock()),
      m_pVideoLock(QvCreateLock()),
      m_pAudioLock(QvCreateLock()),
      m_pTableLock(QvCreateLock()),
      m_nClosed(1),
      m_nVideoStarted(0),
      m_bBaseSet(false),
      m_unBaseTs(0),
      m_unLastVideoTs(0),
      m_bTablesWritten(false),
      m_unLastTableTs(0),
      m_ullBytesWritten(0),
      m_clock(QvClockOr(clock)),
      m_unOpenSeconds(0) {
    // Room for the largest accepted payload plus a prepended delimiter; a failed allocation leaves
    // es null, and OpenTsFile then refuses.
    m_tVideoPes.es = static_cast<uint8_t*>(std::malloc(TS_MAX_ES_SIZE + TS_AUD_SIZE));
    m_tAudioPes.es = static_cast<uint8_t*>(std::malloc(TS_MAX_ES_SIZE + TS_AUD_SIZE));
    ResetPes(&m_tVideoPes, 0xE0);
    ResetPes(&m_tAudioPes, 0xC0);
}

CTsMux::~CTsMux() {
    // A recorder destroyed while recording still leaves a complete, closed file.
    CloseTsFile();
    std::free(m_tVideoPes.es);
    std::free(m_tAudioPes.es);
    QvDestroyLock(m_pTableLock);
    QvDestroyLock(m_pAudioLock);
    QvDestroyLock(m_pVideoLock);
    QvDestroyLock(m_pFileLock);
}

void CTsMux::ResetPes(TsPesPacket* pes, uint8_t streamId) {
    pes->packet_start_code_prefix = 0x000001;
    pes->stream_id = streamId;
    pes->PES_packet_length = 0;
    // flags1 0x80 holds the fixed leading bits, flags2 0x80 says only a PTS follows, header data
    // length 5 is that PTS, and a PES_packet_length of 0 leaves the length unbounded.
    pes->flags1 = 0x80;
    pes->flags2 = 0x80;
    pes->PES_header_data_length = 5;
    pes->es_len = 0;
}

int CTsMux::OpenTsFile(const char* path) {
    // Video then audio, the same order as CloseTsFile, so neither stream writes while the file is
    // swapped.
    CQvMutex v(m_pVideoLock);
    CQvMutex a(m_pAudioLock);
    ResetPes(&m_tVideoPes, 0xE0);
    ResetPes(&m_tAudioPes, 0xC0);
    {
        CQvMutex t(m_pTableLock);
        // Counters and table timing restart, so a new file gets tables before its first
        // multi-packet PES.
        std::memset(m_aCounters, 0, sizeof(m_aCounters));
        m_bTablesWritten = false;
        m_unLastTableTs = 0;
    }
    // Closing the previous file here may write its flag file from the old m_szPath before the path
    // is overwritten.
    CloseFileLocked();
    m_nMarker = 0;
    if (!path || !path[0] || !m_tVideoPes.es || !m_tAudioPes.es) {
        LOGE("Open ts file: %s failed!", path ? path : "(null)");
        return 0;
    }
    // Opened for appending, so an existing file at that path is extended, not replaced.
    FILE* f = std::fopen(path, "ab+");
    if (!f) {
        LOGE("Open ts file: %s failed!", path);
        return 0;
    }
    {
        CQvMutex fl(m_pFileLock);
        m_pFile = f;
        m_ullBytesWritten = 0;
    }
    std::snprintf(m_szPath, sizeof(m_szPath), "%s", path);
    m_nClosed = 0;
    m_nVideoStarted = 0;
    m_bBaseSet = false;
    m_unBaseTs = 0;
    m_unLastVideoTs = 0;
    // The seconds at the open moment are the base of GetRecordSeconds.
    m_unOpenSeconds = m_clock.NowMs() / 1000;
    return 1;
}

void CTsMux::CloseFileLocked() {
    // State is reset even when no file was open.
    m_nClosed = 1;
    m_nVideoStarted = 0;
    m_bBaseSet = false;
    m_unBaseTs = 0;
    m_unLastVideoTs = 0;
    FILE* f;
    {
        // The FILE is taken out under the file lock, so WriteTsPacket sees null afterwards and
        // cannot be writing during fclose.
        CQvMutex fl(m_pFileLock);
        f = m_pFile;
        m_pFile = nullptr;
    }
    if (!f) return;
    std::fclose(f);
    // The flag file is written only when m_nMarker is 1.
    if (m_nMarker != 1) return;
    // Eight spare bytes cover the four characters that ".tsflag" adds over ".ts".
    char flag[sizeof(m_szPath) + 8];
    std::snprintf(flag, sizeof(flag), "%s", m_szPath);
    // The file name's own ".ts", never one in a folder's name ("/rec.ts-old/a.ts").
    char* name = std::strrchr(flag, '/');
    name = name ? name + 1 : flag;
    char* ext = nullptr;
    // Keeps the last ".ts" of the file name, and strcpy overwrites it and whatever follows: "a.ts"
    // becomes "a.tsflag", and "a.ts.bak" also becomes "a.tsflag".
    for (char* at = std::strstr(name, ".ts"); at; at = std::strstr(at + 1, ".ts")) ext = at;
    if (!ext) {
        LOGW("ts file: %s name invalid!", m_szPath);
        return;
    }
    std::strcpy(ext, ".tsflag");
    FILE* mf = std::fopen(flag, "w");
    if (!mf) {
        LOGW("Open ts flag file: %s failed!", flag);
        return;
    }
    std::fputs("RecordTsSuccess\n", mf);
    std::fclose(mf);
}

void CTsMux::CloseTsFile() {
    CQvMutex v(m_pVideoLock);
    CQvMutex a(m_pAudioLock);
    CloseFileLocked();
}

bool CTsMux::IsOpen() {
    CQvMutex v(m_pVideoLock);
    return m_nClosed == 0;
}

uint32_t CTsMux::GetWrittenMBytes() {
    CQvMutex fl(m_pFileLock);
    // Whole MiB, rounded down: 3,500,000 bytes report 3.
    return static_cast<uint32_t>(m_ullBytesWritten >> 20);
}

uint32_t CTsMux::GetRecordSeconds() {
    CQvMutex v(m_pVideoLock);
    if (m_nClosed) return 0;
    // Whole seconds of the clock since the open, or 0 while closed.
    return m_clock.NowMs() / 1000 - m_unOpenSeconds;
}

void CTsMux::CreateTsHeader(uint16_t pid, int pusi, int afc, uint8_t* out) {
    // A PID without a counter slot gets continuity counter 0.
    uint8_t cc = 0;
    const int idx = CounterIndex(pid);
    if (idx < 0) {
        LOGE("continuity_counter update failed, invalid packet type:%d", pid);
    } else {
        CQvMutex t(m_pTableLock);
        // Only the low four bits are sent. The stored byte wraps at 256, a multiple of 16, so the
        // sent sequence stays continuous.
        cc = m_aCounters[idx] & 0x0F;
        m_aCounters[idx] = static_cast<uint8_t>(m_aCounters[idx] + 1);
    }
    out[0] = 0x47;
    // The payload-unit-start bit plus the top five PID bits.
    out[1] = static_cast<uint8_t>((pusi ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    out[2] = static_cast<uint8_t>(pid & 0xFF);
    // afc 1 means payload only; 3 means an adaptation field, then payload.
    out[3] = static_cast<uint8_t>(((afc & 3) << 4) | cc);
}

void CTsMux::CreatePat(uint8_t* out) {
    std::memset(out, 0xFF, TS_PACKET_SIZE);
    // Tables carry the start bit and payload only; out[4] is the zero pointer field in front of
    // the section.
    CreateTsHeader(TS_PID_PAT, 1, 1, out);
    out[4] = 0x00;
    static const uint8_t kSection[12] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xEF, 0xFF};
    std::memcpy(out + 5, kSection, sizeof(kSection));
    // The CRC over the section bytes is stored big-endian right after them; the rest of the packet
    // stays 0xFF.
    PutCrc(out + 17, Crc32Mpeg2(out + 5, sizeof(kSection)));
}

void CTsMux::CreatePmt(uint8_t* out) {
    std::memset(out, 0xFF, TS_PACKET_SIZE);
    CreateTsHeader(TS_PID_PMT, 1, 1, out);
    out[4] = 0x00;
    static const uint8_t kSection[22] = {0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0,
                                         0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00};
    std::memcpy(out + 5, kSection, sizeof(kSection));
    // Same layout as the PAT with a 22-byte section, so the CRC goes at offset 27.
    PutCrc(out + 27, Crc32Mpeg2(out + 5, sizeof(kSection)));
}

void CTsMux::WritePat() {
    uint8_t pkt[TS_PACKET_SIZE];
    CreatePat(pkt);
    WriteTsPacket(pkt);
}

void CTsMux::WritePmt() {
    uint8_t pkt[TS_PACKET_SIZE];
    CreatePmt(pkt);
    WriteTsPacket(pkt);
}

int CTsMux::CreateAdaptive_Ts(uint8_t* out, TsAdaptationInfo* info) {
    int n = 0;
    out[n++] = info->flags;
    if (info->flags & TsAdaptationInfo::FLAG_PCR) {
        PutClock(out + n, info->pcr);
        n += 6;
    }
    if (info->flags & TsAdaptationInfo::FLAG_OPCR) {
        PutClock(out + n, info->opcr);
        n += 6;
    }
    if (info->flags & TsAdaptationInfo::FLAG_SPLICING) out[n++] = info->splice_countdown;
    if (info->flags & TsAdaptationInfo::FLAG_PRIVATE) {
        // The private data and its length byte must fit in what remains of 169 bytes; otherwise
        // the flag is cleared and the flags byte already written is rewritten.
        if (info->private_data_len <= 169 - n - 1) {
            out[n++] = info->private_data_len;
            std::memcpy(out + n, info->private_data, info->private_data_len);
            n += info->private_data_len;
        } else {
            LOGE("CreateAdaptive_Ts fail, private_data_len:%d invalid!", info->private_data_len);
            info->flags &= static_cast<uint8_t>(~TsAdaptationInfo::FLAG_PRIVATE);
            out[0] = info->flags;
        }
    }
    // For the two Init helpers this equals adaptation_field_length: 7 with PCR, 1 without.
    return n;
}

// Writes the 14-byte PES header. The PTS is 32-bit, so bit 32 is always 0, and (pts >> 29) & 0x06
// places bits 31 and 30.
void CTsMux::WritePesHeader(const TsPesPacket* pes, uint32_t pts, uint8_t* out) {
    out[0] = 0x00;
    out[1] = 0x00;
    out[2] = 0x01;
    out[3] = pes->stream_id;
    out[4] = static_cast<uint8_t>(pes->PES_packet_length >> 8);
    out[5] = static_cast<uint8_t>(pes->PES_packet_length);
    out[6] = pes->flags1;
    out[7] = pes->flags2;
    out[8] = pes->PES_header_data_length;
    // '0010', PTS[32..30] (PTS[32] is 0), marker; PTS[29..15], marker; PTS[14..0], marker.
    out[9] = static_cast<uint8_t>(0x20 | ((pts >> 29) & 0x06) | 1);
    out[10] = static_cast<uint8_t>(pts >> 22);
    out[11] = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1);
    out[12] = static_cast<uint8_t>(pts >> 7);
    out[13] = static_cast<uint8_t>(((pts << 1) & 0xFE) | 1);
}

void CTsMux::WritePatPmtIfDue(uint32_t pesTs) {
    CQvMutex t(m_pTableLock);
    // The unsigned difference works across 32-bit wraparound; tables repeat once the gap exceeds
    // 31,500 ticks, or when a timestamp moves backwards, since that gives a huge difference.
    if (m_bTablesWritten && static_cast<uint32_t>(pesTs - m_unLastTableTs) <= kTableInterval) return;
    m_bTablesWritten = true;
    m_unLastTableTs = pesTs;
    WritePat();
    WritePmt();
}

void CTsMux::PesToTs(TsPesPacket* pes, uint16_t pid, TsAdaptationInfo* info, uint32_t pesTs) {
    uint8_t pkt[TS_PACKET_SIZE];
    const uint32_t L = info->adaptation_field_length;
    const uint32_t N = pes->es_len;
    const uint8_t* es = pes->es;
    // 169 is the 183 bytes after the adaptation length byte less the 14-byte PES header, so a PES
    // shorter than 169 - L bytes fits one packet.
    if (N < 169 - L) {
        // Everything fits one packet; stuffing fills the adaptation field.
        CreateTsHeader(pid, 1, 3, pkt);
        // For N = 100: pkt[4] = 69, flags at 5, 68 stuffing bytes at 6..73, the PES header at
        // 74..87 and the payload at 88..187.
        pkt[4] = static_cast<uint8_t>(169 - N);
        pkt[5] = 0;
        std::memset(pkt + 6, 0xFF, 168 - N);
        WritePesHeader(pes, pesTs, pkt + 6 + (168 - N));
        std::memcpy(pkt + TS_PACKET_SIZE - N, es, N);
        WriteTsPacket(pkt);
        return;
    }
    // Only PESs that span several packets trigger the table check.
    WritePatPmtIfDue(pesTs);

    CreateTsHeader(pid, 1, 3, pkt);
    pkt[4] = static_cast<uint8_t>(L);
    CreateAdaptive_Ts(pkt + 5, info);
    WritePesHeader(pes, pesTs, pkt + 5 + L);
    // The first packet takes 169 - L payload bytes, since 5 + L + 14 + (169 - L) = 188.
    uint32_t first = 169 - L;
    std::memcpy(pkt + 5 + L + TS_PES_HEADER_SIZE, es, first);
    WriteTsPacket(pkt);

    uint32_t pos = first;
    while (pos < N) {
        const uint32_t left = N - pos;
        // Packets are filled with 184 bytes of payload only while at least 184 remain.
        if (left >= 184) {
            CreateTsHeader(pid, 0, 1, pkt);
            std::memcpy(pkt + 4, es + pos, 184);
            pos += 184;
        } else if (left >= 182) {
            // With 182 or 183 left, a flags-only adaptation field leaves room for 182, so 183
            // leaves 1 byte for a last packet.
            CreateTsHeader(pid, 0, 3, pkt);
            pkt[4] = 1;
            pkt[5] = 0;
            std::memcpy(pkt + 6, es + pos, 182);
            pos += 182;
        } else {
            CreateTsHeader(pid, 0, 3, pkt);
            // Adaptation length 183 - left covers the flags byte and 182 - left stuffing bytes:
            // left 50 gives 133 and 132 stuffing bytes.
            pkt[4] = static_cast<uint8_t>(183 - left);
            pkt[5] = 0;
            std::memset(pkt + 6, 0xFF, 182 - left);
            std::memcpy(pkt + 6 + (182 - left), es + pos, left);
            pos += left;
        }
        WriteTsPacket(pkt);
    }
}

void CTsMux::WriteTsPacket(const uint8_t* packet) {
    CQvMutex fl(m_pFileLock);
    // Packets written after close are dropped without a message.
    if (!m_pFile) return;
    if (std::fwrite(packet, 1, TS_PACKET_SIZE, m_pFile) != TS_PACKET_SIZE) {
        LOGE("fwrite ts packet to file failed!");
        return;
    }
    // Only packets that fwrite took whole are counted.
    m_ullBytesWritten += TS_PACKET_SIZE;
}

int CTsMux::CreateVideoPes(const uint8_t* data, uint32_t len, bool withAud) {
    // Bounds the copy into the es buffer, which is sized for TS_MAX_ES_SIZE plus the delimiter.
    if (len > TS_MAX_ES_SIZE) {
        LOGE("Input video packet is too large:%u!", len);
        return 0;
    }
    uint32_t n = 0;
    if (withAud) {
        std::memcpy(m_tVideoPes.es, kAud, TS_AUD_SIZE);
        n = TS_AUD_SIZE;
    }
    std::memcpy(m_tVideoPes.es + n, data, len);
    m_tVideoPes.es_len = n + len;
    return 1;
}

int CTsMux::CreateAudioPes(const uint8_t* data, uint32_t len) {
    if (len > TS_MAX_ES_SIZE) {
        LOGE("Input audio packet is too large:%u!", len);
        return 0;
    }
    std::memcpy(m_tAudioPes.es, data, len);
    m_tAudioPes.es_len = len;
    return 1;
}

int CTsMux::PutVideoEsPacket(const uint8_t* data, uint32_t len, uint32_t timestamp) {
    CQvMutex guard(m_pVideoLock);
    if (m_nClosed) return 0;
    // At least one byte beyond a four-byte start code is needed to read the unit type.
    if (!data || len <= 4) {
        LOGE("PutVideoEsPacket fail, data len:%u invalid!", len);
        return 0;
    }
    int type;
    // Takes the type of the first unit, behind a four- or three-byte start code; data that does
    // not start with a start code returns 0.
    if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        type = data[4] & 0x1F;
    } else if (data[0] == 0 && data[1] == 0 && data[2] == 1) {
        type = data[3] & 0x1F;
    } else {
        return 0;
    }
    bool withAud = false;
    // A delimiter goes before the first packet of each new timestamp: timestamps 3000, 3000, 6000
    // give one on the first and third.
    if (timestamp != m_unLastVideoTs) {
        m_unLastVideoTs = timestamp;
        withAud = true;
    }
    if (!CreateVideoPes(data, len, withAud)) {
        LOGE("PutVideoEsPacket fail, generate pes packet failed!");
        return 0;
    }
    // Until an SPS arrives the PES is built but not written, so the recording starts at an SPS; 1
    // is still returned.
    if (type != 7 && !m_nVideoStarted) return 1;
    m_nVideoStarted = 1;
    // The first recorded picture sets the time origin, even when its timestamp is 0.
    if (!m_bBaseSet) {
        m_unBaseTs = timestamp;
        m_bBaseSet = true;
    }
    // The PTS counts from the first recorded picture: base 900,000 and timestamp 903,000 give
    // 3,000.
    const uint32_t pesTs = timestamp - m_unBaseTs;
    TsAdaptationInfo info;
    // The PCR travels with slice units (types 1 and 5); other units get a flags-only field.
    if (type == 1 || type == 5)
        InitAdaptiveWithPcr(&info, pesTs);
    else
        InitAdaptiveEmpty(&info);
    PesToTs(&m_tVideoPes, TS_PID_VIDEO, &info, pesTs);
    return 1;
}

int CTsMux::PutAudioEsPacket(uint32_t timestamp, const uint8_t* data, uint32_t len) {
    CQvMutex guard(m_pAudioLock);
    if (m_nClosed) return 0;
    if (!data || len < 7) {
        LOGE("PutAudioEsPacket fail, data len:%u invalid!", len);
        return 0;
    }
    // The first 12 bits must be the ADTS sync word.
    if (data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) {
        LOGE("PutAudioEsPacket fail, data invalid!");
        return 0;
    }
    // Audio before the first recorded video picture, or earlier than its timestamp, is accepted
    // but dropped, so audio time never starts below 0.
    if (!m_nVideoStarted || !m_bBaseSet) return 1;
    const uint32_t base = m_unBaseTs;
    if (timestamp < base) return 1;
    if (!CreateAudioPes(data, len)) {
        LOGE("PutAudioEsPacket fail, generate pes packet failed!");
        return 0;
    }
    TsAdaptationInfo info;
    InitAdaptiveEmpty(&info);
    PesToTs(&m_tAudioPes, TS_PID_AUDIO, &info, timestamp - base);
    return 1;
}
