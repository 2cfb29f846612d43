// MPEG-2 transport stream recorder: one H.264 stream (PID 0x100) and one AAC/ADTS stream
// (PID 0x101) written to one file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "QvClock.h"
#include "QvCommon.h"

enum {
    TS_PACKET_SIZE = 188,
    TS_PID_PAT = 0x0000,
    TS_PID_PMT = 0x0FFF,
    TS_PID_VIDEO = 0x0100,
    TS_PID_AUDIO = 0x0101,
    TS_PES_HEADER_SIZE = 14,
    TS_MAX_ES_SIZE = 1048576,
    TS_AUD_SIZE = 6,
};

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no final XOR.
uint32_t Crc32Mpeg2(const uint8_t* data, size_t len);

// Description of one adaptation field.
struct TsAdaptationInfo {
    enum {
        FLAG_DISCONTINUITY = 0x80,
        FLAG_RANDOM_ACCESS = 0x40,
        FLAG_PRIORITY = 0x20,
        FLAG_PCR = 0x10,
        FLAG_OPCR = 0x08,
        FLAG_SPLICING = 0x04,
        FLAG_PRIVATE = 0x02,
        FLAG_EXTENSION = 0x01,
    };
    uint8_t flags;
    uint8_t adaptation_field_length;
    uint64_t pcr;   // 27 MHz units
    uint64_t opcr;  // 27 MHz units
    uint8_t splice_countdown;
    uint8_t private_data_len;
    uint8_t private_data[184];
};

// PCR flag, length 7, PCR = timestamp x 300.
void InitAdaptiveWithPcr(TsAdaptationInfo* info, uint32_t timestamp);
// No flag, length 1.
void InitAdaptiveEmpty(TsAdaptationInfo* info);

struct TsPesPacket {
    uint32_t packet_start_code_prefix;  // 0x000001
    uint8_t stream_id;
    uint16_t PES_packet_length;         // always 0
    uint8_t flags1;                     // '10' marker bits, nothing else
    uint8_t flags2;                     // PTS_DTS_flags '10'
    uint8_t PES_header_data_length;     // 5
    uint8_t* es;                        // TS_MAX_ES_SIZE + TS_AUD_SIZE bytes
    uint32_t es_len;
};

class CTsMux {
public:
    // The recording's length is read on the clock (null: the machine's).
    explicit CTsMux(IQvClock* clock = nullptr);
    virtual ~CTsMux();
    CTsMux(const CTsMux&) = delete;
    CTsMux& operator=(const CTsMux&) = delete;

    // Opens (appends to) the file; 1 when open.
    int OpenTsFile(const char* path);
    void CloseTsFile();
    // One Annex-B access unit with its 90 kHz timestamp. 1 when written or dropped by the
    // recorder's rules, 0 when refused.
    int PutVideoEsPacket(const uint8_t* data, uint32_t len, uint32_t timestamp);
    // One ADTS frame with its 90 kHz timestamp. 1 when written or dropped, 0 when refused.
    int PutAudioEsPacket(uint32_t timestamp, const uint8_t* data, uint32_t len);

    uint32_t GetWrittenMBytes();
    uint32_t GetRecordSeconds();
    bool IsOpen();
    // When on, closing a file also writes "<name>.tsflag" next to it (off by default).
    void SetCompletionMarker(bool on) { m_nMarker = on ? 1 : 0; }

    // Packet builders, public so that their bytes can be checked on their own.
    void CreateTsHeader(uint16_t pid, int pusi, int afc, uint8_t* out);
    void CreatePat(uint8_t* out);
    void CreatePmt(uint8_t* out);
    // Writes the flags byte and the fields it announces; bytes written.
    int CreateAdaptive_Ts(uint8_t* out, TsAdaptationInfo* info);

private:
    void ResetPes(TsPesPacket* pes, uint8_t streamId);
    int CreateVideoPes(const uint8_t* data, uint32_t len, bool withAud);
    int CreateAudioPes(const uint8_t* data, uint32_t len);
    void WritePesHeader(const TsPesPacket* pes, uint32_t pts, uint8_t* out);
    void PesToTs(TsPesPacket* pes, uint16_t pid, TsAdaptationInfo* info, uint32_t pesTs);
    void WritePatPmtIfDue(uint32_t pesTs);
    void WritePat();
    void WritePmt();
    void WriteTsPacket(const uint8_t* packet);
    void CloseFileLocked();

    TsPesPacket m_tVideoPes;
    TsPesPacket m_tAudioPes;
    uint8_t m_aCounters[4];  // PAT, PMT, video, audio
    FILE* m_pFile;
    char m_szPath[1024];
    int m_nMarker;
    QvCriticalSection* m_pFileLock;
    QvCriticalSection* m_pVideoLock;
    QvCriticalSection* m_pAudioLock;
    // Serialises the PAT/PMT decision and the continuity counters between the two writers.
    QvCriticalSection* m_pTableLock;
    int m_nClosed;
    // Read by the audio writer, written by the video writer.
    std::atomic<int> m_nVideoStarted;
    std::atomic<bool> m_bBaseSet;
    std::atomic<uint32_t> m_unBaseTs;
    uint32_t m_unLastVideoTs;
    bool m_bTablesWritten;
    uint32_t m_unLastTableTs;
    uint64_t m_ullBytesWritten;
    IQvClock& m_clock;
    uint32_t m_unOpenSeconds;
};
