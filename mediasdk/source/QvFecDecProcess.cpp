/*
 * Decodes FEC-protected RTP packets one at a time. FecDecode_Decode sorts each packet into the
 * current group held in the shared FecDecState and passes it straight to OnDecodedPacket while the
 * group's data arrives in order; otherwise it keeps references to data and parity symbols until
 * TryRecover has k symbols for vandermonde_decode. OutputGroup then delivers what is pending, and
 * FinishRebuilt turns each rebuilt symbol back into a packet using its RTP header and the
 * watermark that StorePacket appends to data symbols. A new group number flushes the old group
 * first and counts what it lost. FecDecode_NeedPacket and FecDecode_cannotRecover only read this
 * state, and nothing is held until FecDecode_Start has run.
 */
#include "QvFecDecProcess.h"

#include <cstdlib>
#include <cstring>

#include "QvRtp.h"
#include "log4z.h"

namespace {

inline bool IsParity(const PacketBuffer* p) { return p->ucPayloadType == RTP_PT_FEC; }
// Reports, plain or with the resend offset added to their payload type, carry no FEC place and
// skip grouping entirely.
inline bool IsReport(const PacketBuffer* p) {
    return p->ucPayloadType == RTP_PT_REPORT || p->ucPayloadType == RTP_PT_REPORT + RTP_PT_RESEND;
}
// A usable place has a size of 1..MAX_GROUP_SIZE and a position below that size, so the position
// always indexes the fixed arrays. With size 4, positions 0..3 pass and 4 fails.
inline bool ValidFec(const PacketBuffer* p) {
    return p->ucFecSize != 0 && p->ucFecSize <= MAX_GROUP_SIZE && p->ucFecPos < p->ucFecSize;
}
// Group numbers run 1..255 and skip 0 on wrap, as the encoder numbers them: 7 -> 8, and 255 -> 1.
inline uint8_t NextGroup(uint8_t g) { return g >= 255 ? 1 : uint8_t(g + 1); }

void Deliver(CQvFecDecProcess* dec, PacketBuffer* p) { dec->OnDecodedPacket(p); }

// Walks the whole array, not just the first k slots, dropping each held reference, then zeroes
// every slot so that a null pOwner marks an empty one.
void ReleaseSymbols(FecSymbol* s) {
    for (int i = 0; i < MAX_GROUP_SIZE; ++i)
        if (s[i].pOwner) PacketBuffer_Release(s[i].pOwner);
    memset(s, 0, sizeof(FecSymbol) * MAX_GROUP_SIZE);
}

// Opens group p->ucFecGroup afresh. A first data packet past position 0 means the earlier ones are
// gone, so recovery is needed from the start; after a parity packet StorePacket decides.
void ResetGroup(FecDecState* st, const PacketBuffer* p) {
    ReleaseSymbols(st->data);
    ReleaseSymbols(st->parity);
    st->ucGroupNo = p->ucFecGroup;
    st->ucDataRecv = st->ucParityRecv = st->ucLastOutPos = 0;
    st->bPos0Seen = st->bPrepared = st->bGroupOutput = 0;
    st->bNeedRecover = (!IsParity(p) && p->ucFecPos != 0) ? 1 : 0;
    st->ucK = 0;
    st->ucM = 0;
    st->unL = 0;
    memset(st->bRebuilt, 0, sizeof(st->bRebuilt));
}

// Holds a reference on p in its group slot, or refuses it with a note and holds nothing. The first
// parity packet that is kept fixes L (bytes 0-1, big-endian) and k (byte 6) from the header
// FecEncode_PackFecHeader wrote, and later parity packets reuse them.
void StorePacket(CQvFecDecProcess* dec, PacketBuffer* p) {
    FecDecState* st = dec->m_pState;
    const int s = p->ucFecSize, pos = p->ucFecPos;
    if (IsParity(p)) {
        // The size field of a parity packet is the group's parity count, which the decode call
        // needs as m.
        st->ucM = uint8_t(s);
        if (st->ucParityRecv == 0) {
            if (p->nDataLen < FEC_PARITY_HEADER_LEN) {
                dec->NoteInvalidFec([&] { LOGE("FEC Dec parity packet seq:%d too short:%d!", p->usSeq, p->nDataLen); });
                return;
            }
            const uint8_t* h = p->Data();
            uint32_t L = uint32_t((h[0] << 8) | h[1]);
            int k = h[6];
            // The k of the parity header bounds every loop of the rebuild: it must be a
            // group size and agree with the data packets already held.
            if (k < 1 || k > MAX_GROUP_SIZE || (st->ucDataRecv > 0 && k != st->ucK)) {
                dec->NoteInvalidFec([&] {
                    LOGE("FEC Dec parity packet seq:%d with invalid group size:%d (group:%d)!", p->usSeq, k, st->ucK);
                });
                return;
            }
            st->unL = L;
            st->usParityHeadLen = FEC_PARITY_HEADER_LEN;
            st->ucK = uint8_t(k);
            // When k data packets are already held nothing is missing, so this parity packet is
            // not kept and ucParityRecv stays 0. The next parity packet reads the header again.
            if (st->ucDataRecv > 0 && st->ucDataRecv >= st->ucK) return;
            // No data yet and fewer parity packets than k: recovery is switched off and this
            // packet is not kept.
            if (st->ucDataRecv == 0 && st->ucM < st->ucK) {
                st->bNeedRecover = 0;
                return;
            }
            st->bNeedRecover = 1;
        }
        if (st->unL >= MAX_FEC_SRC_PKT_LEN) {
            dec->NoteInvalidFec([&] {
                LOGE("FEC group max data len %d >= MAX_FEC_SRC_PKT_LEN(%d)!Maybe Overflow", st->unL,
                     MAX_FEC_SRC_PKT_LEN);
            });
            return;
        }
        // The symbol must lie inside the packet as received.
        if (st->unL == 0 || uint32_t(p->nDataLen) < FEC_PARITY_HEADER_LEN + st->unL) {
            dec->NoteInvalidFec([&] {
                LOGE("FEC Dec parity packet seq:%d len:%d shorter than its symbol:%d!", p->usSeq, p->nDataLen, st->unL);
            });
            return;
        }
        // A second copy of a parity position is ignored; the first stays.
        if (st->parity[pos].pOwner) return;
        // The parity symbol begins after the header and is L bytes long. Its owner gets the
        // reference added on the next line.
        st->parity[pos] = {p->Data() + FEC_PARITY_HEADER_LEN, int32_t(st->unL), 1, p};
        PacketBuffer_AddRef(p);
        st->ucParityRecv++;
        return;
    }
    if (st->data[pos].pOwner) return;  // the same position twice: the first one stays
    // Once parity has fixed k, a data packet that names another group size would not fit the
    // decode matrix.
    if (st->ucParityRecv > 0 && s != st->ucK) {
        dec->NoteInvalidFec(
            [&] { LOGE("FEC Dec data packet seq:%d with group size:%d in a group of %d!", p->usSeq, s, st->ucK); });
        return;
    }
    st->ucK = uint8_t(s);
    st->ucDataRecv++;
    // Position 0 proves the group start arrived. Any later position that does not directly follow
    // the last one delivered marks a gap: with ucLastOutPos 2, position 4 sets bNeedRecover.
    if (pos == 0) {
        st->bPos0Seen = 1;
        st->bNeedRecover = 0;
    } else if (!st->bNeedRecover && pos != st->ucLastOutPos + 1) {
        st->bNeedRecover = 1;
    }
    FecSymbol& d = st->data[pos];
    // The symbol spans the RTP header and the payload, which is the whole datagram, as on the
    // encoder side.
    d.pData = p->Data() - p->nRtpHeadLen;
    d.nLen = p->nRtpHeadLen + p->nDataLen;
    d.bPresent = 1;
    d.pOwner = p;
    // The watermark goes right after the payload so that a symbol rebuilt from this one can be cut
    // back to its length. A payload at or above MAX_FEC_SRC_PKT_LEN gets none and is noted.
    if (p->nDataLen < MAX_FEC_SRC_PKT_LEN) {
        memcpy(p->Data() + p->nDataLen, dec->m_watermark, FEC_WATERMARK_LEN);
        d.nLen += FEC_WATERMARK_LEN;
    } else {
        dec->NoteFec(CQvFecDecProcess::kNoteLongData, [&] {
            LOGE("FEC group max data len %d >= MAX_FEC_SRC_PKT_LEN(%d)!Maybe Overflow", p->nDataLen,
                 MAX_FEC_SRC_PKT_LEN);
        });
    }
    PacketBuffer_AddRef(p);
}

// Gives every missing data slot below k a free buffer of length L for the decoder to fill, and
// marks it in bRebuilt. If no buffer is free it returns -1 and leaves the slots filled so far, so
// the next try carries on from them; bPrepared stops a second complete pass.
int PrepareRecover(CQvFecDecProcess* dec) {
    FecDecState* st = dec->m_pState;
    if (st->bPrepared) return 0;
    for (int i = 0; i < st->ucK; ++i) {
        FecSymbol& d = st->data[i];
        if (d.bPresent || d.pOwner) continue;
        PacketBuffer* b = dec->TakeFreePacket();
        if (!b) {
            dec->NoteFec(CQvFecDecProcess::kNoteNoBuffer,
                         [] { LOGE("Fec Dec No enough packet buffer for RecoverParity!"); });
            return -1;
        }
        d = {b->Data(), 0, 0, b};
        b->nDataLen = int32_t(st->unL);
        st->bRebuilt[i] = 1;
    }
    st->bPrepared = 1;
    return 0;
}

// Reads the RTP header of a rebuilt symbol; the header length or -1.
int ParseRebuiltHeader(const uint8_t* b, int len, RtpPara* p) {
    if (len < RTP_FIXED_HEADER_LEN) return -1;
    memset(p, 0, sizeof(*p));
    int cc = b[0] & 0x0f;
    p->marker = b[1] >> 7;
    p->payload_type = b[1] & 0x7f;
    p->seq = uint16_t((b[2] << 8) | b[3]);
    p->timestamp = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
    p->ssrc = (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
    int hdr = RTP_FIXED_HEADER_LEN + 4 * cc;
    if (b[0] & 0x10) {
        if (hdr + 4 > len) return -1;
        p->ext_profile = uint16_t((b[hdr] << 8) | b[hdr + 1]);
        p->ext_len = uint16_t((b[hdr + 2] << 8) | b[hdr + 3]);
        p->ext_data = b + hdr + 4;
        hdr += 4 + 4 * p->ext_len;
    }
    if (hdr > len) return -1;
    p->header_len = hdr;
    return hdr;
}

// Turns a rebuilt symbol into a received packet; false when it is malformed.
bool FinishRebuilt(CQvFecDecProcess* dec, PacketBuffer* b, int pos) {
    FecDecState* st = dec->m_pState;
    int L = int(st->unL);
    uint8_t* sym = b->Data();
    RtpPara rp;
    int hdr = ParseRebuiltHeader(sym, L, &rp);
    // The group, size and position are read from the first three extension bytes, so at least one
    // extension word is needed.
    if (hdr < 0 || rp.ext_profile != RTP_EXT_PROFILE_FEC || rp.ext_len < 1) {
        dec->NoteInvalidFec([&] { LOGE("Recover data error, exten =%d, not 18!", rp.ext_profile); });
        return false;
    }
    if (rp.ext_data[0] != st->ucGroupNo || rp.ext_data[1] != st->ucK || rp.ext_data[2] != pos) {
        dec->NoteInvalidFec([&] {
            LOGE("Recover data error, group = %d(%d), size = %d(%d), pos = %d(%d)", rp.ext_data[0], st->ucGroupNo,
                 rp.ext_data[1], st->ucK, rp.ext_data[2], pos);
        });
        return false;
    }
    // The watermark sits right after the original datagram, so its offset n is the header plus
    // payload length.
    int n = FecDecode_FindWatermark(sym, L, dec->m_watermark);
    if (n == 0) {
        dec->NoteInvalidFec([&] { LOGE("Fec Recover data error, not find watermark "); });
        return false;
    }
    if (hdr > MAX_HEADER_LEN || hdr > n) {
        dec->NoteInvalidFec([&] { LOGE("Recover data error, header len:%d for packet len:%d!", hdr, n); });
        return false;
    }
    // Moves the datagram hdr bytes back, so the header sits before Data() and the payload starts
    // at Data(), which is the layout StorePacket reads through Data() - nRtpHeadLen. The
    // MAX_HEADER_LEN check bounds how far back it writes.
    memmove(sym - hdr, sym, size_t(n));
    b->nRtpHeadLen = hdr;
    b->nDataLen = n - hdr;
    b->usDataLen = uint16_t(b->nDataLen);
    b->ucPayloadType = uint8_t(rp.payload_type);
    b->ucMarker = uint8_t(rp.marker);
    b->usSeq = rp.seq;
    b->unTimestamp = rp.timestamp;
    b->ucFecGroup = st->ucGroupNo;
    b->ucFecSize = st->ucK;
    b->ucFecPos = uint8_t(pos);
    return true;
}

// Flushes the group once. Pending data slots go out in position order; rebuilt ones go only if
// recovery succeeded and FinishRebuilt accepts them. Every held reference is released either way,
// and parity packets follow last. Example: ucLastOutPos 1 and k 4 leaves slots 2 and 3 pending.
void OutputGroup(CQvFecDecProcess* dec) {
    FecDecState* st = dec->m_pState;
    if (st->bGroupOutput) return;
    if (st->ucDataRecv > 0) {
        for (int i = 0; i < st->ucK; ++i) {
            FecSymbol& d = st->data[i];
            if (!d.pOwner) continue;
            // ucLastOutPos is 0 both before anything was delivered and after position 0 was
            // delivered, so slot 0 counts as pending only when it was never seen.
            bool pending = i > st->ucLastOutPos || (i == 0 && !st->bPos0Seen);
            if (pending) {
                if (d.bPresent)
                    Deliver(dec, d.pOwner);
                else if (!st->bNeedRecover && FinishRebuilt(dec, d.pOwner, i))
                    Deliver(dec, d.pOwner);
            }
            PacketBuffer_Release(d.pOwner);
            memset(&d, 0, sizeof(d));
        }
        // The whole group now counts as delivered, so a parity packet arriving late is passed
        // straight on.
        if (st->ucK > 0) st->ucLastOutPos = uint8_t(st->ucK - 1);
    }
    ReleaseSymbols(st->data);  // anything left beyond k
    for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
        FecSymbol& s = st->parity[i];
        if (!s.pOwner) continue;
        Deliver(dec, s.pOwner);
        PacketBuffer_Release(s.pOwner);
        memset(&s, 0, sizeof(s));
    }
    st->ucDataRecv = st->ucParityRecv = 0;
    st->bGroupOutput = 1;
}

void TryRecover(CQvFecDecProcess* dec) {
    FecDecState* st = dec->m_pState;
    // This needs at least one parity packet, a known parity count and k symbols in all. With k=4,
    // three data packets and one parity packet qualify.
    if (st->ucParityRecv < 1 || st->ucDataRecv + st->ucParityRecv < st->ucK || st->ucM == 0) return;
    if (PrepareRecover(dec) != 0) return;
    VanderDecParam prm{st->ucK, st->ucM, st->unL};
    if (vandermonde_decode(&dec->m_vander, st->data, st->parity, &prm) != 0) return;
    st->bNeedRecover = 0;
    // When the data came from parity alone, ucDataRecv is set to k so that OutputGroup walks the
    // slots.
    if (st->ucDataRecv == 0) st->ucDataRecv = st->ucK;
    OutputGroup(dec);
}

}  // namespace

// The state is created here but stays stopped, delivering packets untouched, until
// FecDecode_Start.
CQvFecDecProcess::CQvFecDecProcess(IQvClock* clock)
    : m_pState(nullptr),
      m_vander{},
      m_watermark{},
      m_nWatermarkLen(0),
      m_ucLastParityCount(0),
      m_bEnabled(1),
      m_ullDelivered(0),
      m_ullLost(0),
      m_decClock(QvClockOr(clock)) {
    FecDecode_CreateNew(this);
}

void CQvFecDecProcess::NoteInvalidFec(int size, int pos) {
    NoteInvalidFec([&] { LOGE("FEC Dec recv invalid packet with group size:%d group pos:%d!", size, pos); });
}

void CQvFecDecProcess::LogNoteCount(NoteKind kind, uint32_t total) const {
    static const char* const kWhat[kNoteKinds] = {"packets refused", "groups not recovered", "group number jumps",
                                                  "data packets too long for FEC",
                                                  "rebuilds without a free buffer"};
    LOGE("FEC Dec: %u %s so far, noted at most once a second!", total, kWhat[kind]);
}

CQvFecDecProcess::~CQvFecDecProcess() {
    if (m_pState) {
        FecDecode_ReleaseGroup(this);
        free(m_pState);
        m_pState = nullptr;
    }
    VanderDec_Destroy(&m_vander);
}

void CQvFecDecProcess::GetCounts(uint64_t* delivered, uint64_t* total) const {
    // total is 1 when both counts are 0, so delivered/total never divides by zero.
    uint64_t d = m_ullDelivered.load(), l = m_ullLost.load();
    if (delivered) *delivered = d;
    if (total) *total = (d == 0 && l == 0) ? 1 : d + l;
}

void CQvFecDecProcess::GetGroupState(uint8_t* k, uint8_t* lastParityCount) const {
    if (k) *k = m_pState ? m_pState->ucK : 0;
    if (lastParityCount) *lastParityCount = m_ucLastParityCount;
}

// m_pState stays null if calloc fails, and every entry point checks for that.
void FecDecode_CreateNew(CQvFecDecProcess* dec) {
    memcpy(dec->m_watermark, g_QvFecWatermark, FEC_WATERMARK_LEN);
    dec->m_nWatermarkLen = FEC_WATERMARK_LEN;
    dec->m_pState = static_cast<FecDecState*>(calloc(1, sizeof(FecDecState)));
    if (!dec->m_pState) LOGE("calloc return null when FecDecode_CreateNew!");
    dec->m_vander.pRowIndex = static_cast<int32_t*>(calloc(VANDER_MAX_K, sizeof(int32_t)));
    dec->m_vander.pDecMatrix = static_cast<uint8_t*>(calloc(size_t(VANDER_MAX_N) * VANDER_MAX_K, 1));
    VanderDec_CreateNew(&dec->m_vander);
    dec->m_bEnabled = 1;
}

// Does nothing while already started. Otherwise it releases the held symbols before the memset, so
// no reference is lost, and then waits for some group's position 0.
int FecDecode_Start(CQvFecDecProcess* dec) {
    if (!dec || !dec->m_pState) return -1;
    FecDecState* st = dec->m_pState;
    if (st->bStarted) return 0;
    ReleaseSymbols(st->data);
    ReleaseSymbols(st->parity);
    memset(st, 0, sizeof(*st));
    st->bStarted = 1;
    st->bWaitGroupStart = 1;
    dec->m_ullDelivered = 0;
    dec->m_ullLost = 0;
    dec->m_ucLastParityCount = 0;
    dec->m_bEnabled = 1;
    for (QvNoteLimit& note : dec->m_notes) note.Reset();
    return 0;
}

int FecDecode_Stop(CQvFecDecProcess* dec) {
    if (!dec || !dec->m_pState) return -1;
    dec->m_pState->bStarted = 0;
    FecDecode_ReleaseGroup(dec);
    return 0;
}

// Drops the held references and counts but keeps the group number and the flags.
void FecDecode_ReleaseGroup(CQvFecDecProcess* dec) {
    if (!dec || !dec->m_pState) return;
    ReleaseSymbols(dec->m_pState->data);
    ReleaseSymbols(dec->m_pState->parity);
    dec->m_pState->ucDataRecv = dec->m_pState->ucParityRecv = 0;
}

int FecDecode_SetParam(CQvFecDecProcess* dec, int type, const void* value) {
    LOGD("FEC Set Param type=%d", type);
    return 0;
}

int FecDecode_GetParam(CQvFecDecProcess* dec, int type, void* value) {
    LOGD("FEC Get Param type=%d", type);
    return 0;
}

// Returns the offset of the watermark, which is the datagram length. The loop stops at offset 1,
// so a result of 0 always means not found. Comparing the first and last bytes first skips most
// offsets cheaply.
int FecDecode_FindWatermark(const uint8_t* symbol, int len, const uint8_t* wm) {
    // From the end: only zero padding follows the real watermark, while the payload in
    // front of it may contain the same bytes.
    for (int off = len - FEC_WATERMARK_LEN; off > 0; --off) {
        if (symbol[off] != wm[0] || symbol[off + FEC_WATERMARK_LEN - 1] != wm[FEC_WATERMARK_LEN - 1]) continue;
        if (memcmp(symbol + off, wm, FEC_WATERMARK_LEN) == 0) return off;
    }
    return 0;
}

void FecDecode_Decode(CQvFecDecProcess* dec, PacketBuffer* p) {
    if (!dec || !p || !dec->m_pState) {
        LOGE("Point is NULL!");
        return;
    }
    FecDecState* st = dec->m_pState;
    // Stopped, empty, disabled or report packets bypass grouping.
    if (!st->bStarted || p->nDataLen <= 0 || !dec->m_bEnabled.load() || IsReport(p)) {
        Deliver(dec, p);
        return;
    }
    const int s = p->ucFecSize, pos = p->ucFecPos;
    const uint8_t g = p->ucFecGroup;
    // A packet without a valid place is counted and delivered unchanged.
    if (!ValidFec(p)) {
        dec->NoteInvalidFec(s, pos);
        Deliver(dec, p);
        return;
    }
    const bool parity = IsParity(p);
    // After Start, packets are passed on until a position 0, data or parity, opens the first
    // group.
    if (st->bWaitGroupStart) {
        if (pos != 0) {
            Deliver(dec, p);
            return;
        }
        ResetGroup(st, p);
        st->bWaitGroupStart = 0;
    } else if (g != st->ucGroupNo) {
        const uint8_t cur = st->ucGroupNo;
        const int k = st->ucK;
        if (st->bNeedRecover && st->ucDataRecv + st->ucParityRecv < k) {
            // Losses in groups of size 8 are still counted but not noted.
            if (k != 8)
                dec->NoteFec(CQvFecDecProcess::kNoteGroupLost, [&] {
                    LOGE("Packet Lost....FEC Can not Recovery, Recv Data =%d Parity =%d GroupSize=%d, curr seq:%d",
                         st->ucDataRecv, st->ucParityRecv, k, p->usSeq);
                });
            dec->m_ullLost += uint64_t(k - st->ucDataRecv);
            dec->OnUnrecoverableLoss();
        }
        // cur 0 means no group has been seen yet, so nothing counts as skipped.
        if (g != NextGroup(cur) && cur != 0) {
            int skipped = g > cur ? g - cur - 1 : (255 - cur) + (g > 0 ? g - 1 : 0);
            if (k != 8)
                dec->NoteFec(CQvFecDecProcess::kNoteGroupJump, [&] {
                    LOGE("FEC GroupNo(GroupSize=%d) Changed UnNormal Last=%d, Now=%d(seq:%d)", k, cur, g, p->usSeq);
                });
            dec->m_ullLost += uint64_t(k) * uint64_t(skipped);
            dec->OnUnrecoverableLoss();
        }
        OutputGroup(dec);
        ResetGroup(st, p);
        StorePacket(dec, p);
        // The new group's first packet goes out at once only when it is in order.
        if (!parity && st->bPos0Seen && !st->bNeedRecover) {
            Deliver(dec, p);
            st->ucLastOutPos = uint8_t(pos);
        }
        return;
    }
    // A parity packet after the whole group was delivered has nothing to rebuild, so it is passed
    // on without being held.
    if (parity) {
        dec->m_ucLastParityCount = uint8_t(s);
        if (st->ucK > 0 && st->ucLastOutPos == st->ucK - 1) {
            Deliver(dec, p);
            return;
        }
    }
    StorePacket(dec, p);
    // While in order, each packet is delivered at once; the decoder keeps its own reference in
    // case a later gap needs this packet as a symbol.
    if (!st->bNeedRecover) {
        Deliver(dec, p);
        if (!parity) st->ucLastOutPos = uint8_t(pos);
        return;
    }
    TryRecover(dec);
}

// Returns 0 in two cases only: a parity packet of the current group after all its data went out,
// or position 0 of the very next group when the current group already holds k symbols. Every other
// case, including malformed input, returns 1.
int FecDecode_NeedPacket(PacketBuffer* p, CQvFecDecProcess* dec) {
    if (!p || !dec || !dec->m_pState) {
        LOGE("Point is NULL!");
        return 1;
    }
    if (IsReport(p)) return 1;
    if (!ValidFec(p)) {
        dec->NoteInvalidFec(p->ucFecSize, p->ucFecPos);
        return 1;
    }
    const FecDecState* st = dec->m_pState;
    const bool parity = IsParity(p);
    if (p->ucFecGroup == st->ucGroupNo) return (parity && st->ucK > 0 && st->ucLastOutPos == st->ucK - 1) ? 0 : 1;
    // Only the +1 step counts here: after 255 the next group is 1, and that case falls through to
    // 1.
    if (!parity && p->ucFecPos == 0 && st->ucGroupNo < 255 && p->ucFecGroup == st->ucGroupNo + 1)
        return (st->ucDataRecv + st->ucParityRecv >= st->ucK) ? 0 : 1;
    return 1;
}

// Judges from counts only, where M is the parity count of the latest parity packet. The uint8_t
// casts turn negative differences into large values, which the md > k checks refuse.
int FecDecode_cannotRecover(PacketBuffer* p, CQvFecDecProcess* dec) {
    if (!p || !dec || !dec->m_pState) {
        LOGE("Point is NULL!");
        return 0;
    }
    if (IsReport(p)) return 1;
    if (!ValidFec(p)) {
        dec->NoteInvalidFec(p->ucFecSize, p->ucFecPos);
        return 0;
    }
    const FecDecState* st = dec->m_pState;
    const int k = st->ucK, D = st->ucDataRecv, P = st->ucParityRecv, M = dec->m_ucLastParityCount;
    const int pos = p->ucFecPos;
    const bool parity = IsParity(p);
    const uint8_t cur = st->ucGroupNo, g = p->ucFecGroup;
    if (g == cur) {
        if (parity) {
            int mp = uint8_t(pos - P), md = uint8_t(k - D);
            if (md > k) {
                dec->NoteInvalidFec([&] { LOGE("FecDecode_cannotRecover failed, %d-%d!", k, D); });
                return 0;
            }
            if (M == 0) return 0;
            if (M < mp) {
                dec->NoteInvalidFec([&] { LOGE("FecDecode_cannotRecover failed, %d-%d!", mp, M); });
                return 0;
            }
            // Example: k=4, D=2, P=0, M=2, parity at pos 1: mp=1, md=2, M <= 3 but M != 3, so the
            // result is 1.
            if (M <= mp + md) return (M == mp + md && pos == M - 1) ? 0 : 1;
            return 0;
        }
        int md = uint8_t(pos - D);
        if (md > k) {
            dec->NoteInvalidFec([&] {
                LOGE("FecDecode_cannotRecover failed, curr Meida packet pos:%d, recv:%d media packet!", pos, D);
            });
            return 0;
        }
        // Example: data at pos 3 with D=2 gives md=1; if M=1, then M <= md and the result is 1.
        return (M != 0 && M <= md) ? 1 : 0;
    }
    if (g == NextGroup(cur) && cur != 0) {
        int incomplete = (D + P < k) ? 1 : 0;
        if (parity) {
            if (M < k) return 1;
            return pos == 0 ? incomplete : 1;
        }
        return (pos < M || M == 0) ? incomplete : 1;
    }
    // Any other group number: 1 once a group exists, 0 before the first one.
    return cur != 0 ? 1 : 0;
}
