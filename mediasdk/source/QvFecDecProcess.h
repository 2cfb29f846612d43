// FEC decoder of a transport channel: follows the peer's FEC groups, delivers in-order
// data packets at once, rebuilds missing ones from parity and answers the receive
// window's questions about gaps.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvClock.h"
#include "QvFecEncProcess.h"
#include "QvNoteLimit.h"
#include "QvPacketBufman.h"
#include "QvVanderDec.h"

struct FecDecState {
    FecSymbol data[MAX_GROUP_SIZE];
    FecSymbol parity[MAX_GROUP_SIZE];
    int32_t bStarted;
    int32_t bWaitGroupStart;
    int32_t bNeedRecover;
    int32_t bPos0Seen;
    int32_t bPrepared;
    int32_t bGroupOutput;
    uint8_t ucGroupNo;
    uint8_t ucK;
    uint8_t ucM;
    uint8_t ucDataRecv;
    uint8_t ucParityRecv;
    uint8_t ucLastOutPos;
    uint16_t usParityHeadLen;
    uint32_t unL;
    uint8_t bRebuilt[MAX_GROUP_SIZE];   // data slot filled by a buffer of our own
};

class CQvFecDecProcess {
public:
    // Notes about invalid FEC bytes read the clock (null: the machine's).
    explicit CQvFecDecProcess(IQvClock* clock = nullptr);
    virtual ~CQvFecDecProcess();
    CQvFecDecProcess(const CQvFecDecProcess&) = delete;
    CQvFecDecProcess& operator=(const CQvFecDecProcess&) = delete;

    // A group could not be completed.
    virtual void OnUnrecoverableLoss() {}
    // One packet leaves the decoder (data packets in order; parity packets too, to be dropped).
    // The decoder keeps its own reference; the callee must not release the packet.
    virtual void OnDecodedPacket(PacketBuffer* pkt) = 0;
    // A free buffer from the channel's pool (one reference), or null.
    virtual PacketBuffer* TakeFreePacket() = 0;

    void SetEnable(bool on) { m_bEnabled = on ? 1 : 0; }
    // Data packets delivered, and delivered + lost (1 while both are 0).
    void GetCounts(uint64_t* delivered, uint64_t* total) const;
    // The current group's k and the parity count of its latest parity packet.
    void GetGroupState(uint8_t* k, uint8_t* lastParityCount) const;
    // What the decoder writes about a datagram or a group comes at a peer's will, so each kind
    // is noted at most once a second with the count so far: FEC packets it refuses (FEC bytes
    // that name no place in a group, parity or data that does not fit the group it names, a
    // packet rebuilt from parity that is malformed), groups it cannot complete, jumps of the
    // group number, data packets too long for FEC, rebuilds with no free buffer.
    enum NoteKind { kNoteRefused, kNoteGroupLost, kNoteGroupJump, kNoteLongData, kNoteNoBuffer, kNoteKinds };
    // Counts one of the kind; once a second `explain` logs what happened and a line with the
    // count so far follows.
    template <class Explain>
    void NoteFec(NoteKind kind, Explain explain) {
        m_notes[kind].CountAndNote(m_decClock.NowMs(), [&](uint32_t total) {
            explain();
            LogNoteCount(kind, total);
        });
    }
    uint32_t GetNoteCount(NoteKind kind) const { return m_notes[kind].GetCount(); }
    uint32_t GetInvalidFecPackets() const { return GetNoteCount(kNoteRefused); }
    // A refused FEC packet.
    template <class Explain>
    void NoteInvalidFec(Explain explain) {
        NoteFec(kNoteRefused, explain);
    }
    // One whose FEC bytes name no place in a group.
    void NoteInvalidFec(int size, int pos);
    void LogNoteCount(NoteKind kind, uint32_t total) const;

    FecDecState* m_pState;
    VanderDec m_vander;
    uint8_t m_watermark[FEC_WATERMARK_LEN];
    int m_nWatermarkLen;
    uint8_t m_ucLastParityCount;
    std::atomic<uint8_t> m_bEnabled;
    std::atomic<uint64_t> m_ullDelivered;   // incremented by the channel per data packet taken
    std::atomic<uint64_t> m_ullLost;
    IQvClock& m_decClock;
    QvNoteLimit m_notes[kNoteKinds];
};

void FecDecode_CreateNew(CQvFecDecProcess* dec);
int FecDecode_Start(CQvFecDecProcess* dec);
int FecDecode_Stop(CQvFecDecProcess* dec);
void FecDecode_Decode(CQvFecDecProcess* dec, PacketBuffer* pkt);
// 1: keep waiting for the packets missing before pkt; 0: no need.
int FecDecode_NeedPacket(PacketBuffer* pkt, CQvFecDecProcess* dec);
// 1: FEC cannot repair the gap before pkt; 0: it can, or nothing to say.
int FecDecode_cannotRecover(PacketBuffer* pkt, CQvFecDecProcess* dec);
void FecDecode_ReleaseGroup(CQvFecDecProcess* dec);
int FecDecode_SetParam(CQvFecDecProcess* dec, int type, const void* value);
int FecDecode_GetParam(CQvFecDecProcess* dec, int type, void* value);
// Finds the watermark in a rebuilt symbol, scanning from the end; the datagram's length or 0.
int FecDecode_FindWatermark(const uint8_t* symbol, int len, const uint8_t* watermark);
