/*
 * Scans H.264 Annex-B byte streams for start codes, rebuilds encoder access units without SEI,
 * delimiter and filler units, and reads the coded picture size from an SPS. The start-code finders
 * are the shared primitive: the filter walks units with AvcFindStartCode, and FindSpsResolution
 * uses both finders to cut out the first SPS before handing it to ParseSpsResolution.
 * ParseSpsResolution strips emulation-prevention bytes into a local copy and then pulls Exp-Golomb
 * fields through QvBitReader. The reader's overrun flag stays set once raised, so a short SPS is
 * caught by one check at the end instead of at every read.
 */
#include "QvH264_Codec_Common.h"

#include <cstring>
#include <endian.h>

#include "log4z.h"

namespace {

// Callers keep at least one byte after the three tested ones inside the range.
inline bool IsStartCodeAt(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Steps back over one zero byte in front of a start code, so that a four-byte start code
// is taken whole.
const uint8_t* BackOverZero(const uint8_t* begin, const uint8_t* sc, const uint8_t* end) {
    // sc < end means a start code was found; sc > begin keeps the look-back inside the buffer.
    if (sc < end && sc > begin && sc[-1] == 0) return sc - 1;
    return sc;
}

}  // namespace

const uint8_t* AvcFindStartCodeInternal(const uint8_t* start, const uint8_t* end) {
    // A null pointer or an empty or reversed range reports no start code by returning end.
    if (!start || !end || end <= start) return end;
    // Indices instead of pointers so that nothing is ever formed before the buffer.
    const size_t n = static_cast<size_t>(end - start);
    size_t i = 0;
    // Byte steps up to the next word boundary.
    const size_t toAlign = 4 - (reinterpret_cast<uintptr_t>(start) & 3);
    // toAlign is 1 to 4: an address whose low two bits are 2 gives 2 byte steps, and an already
    // aligned address gives 4.
    for (; i < toAlign && i + 4 <= n; ++i)
        if (IsStartCodeAt(start + i)) return start + i;
    // The range ended before the word boundary, and every position that has a byte after a
    // possible start code was already tested.
    if (i < toAlign) return end;
    // A word at a time: only words holding a zero byte can hold the start of a start code.
    for (; i + 7 <= n; i += 4) {
        // The window read is p[0..6]: i + 7 <= n covers the highest read, p[5], plus the byte that
        // must follow a start code beginning at p + 3.
        uint32_t w;
        std::memcpy(&w, start + i, 4);
        const uint32_t x = le32toh(w);
        // The expression is nonzero whenever one of the four bytes is zero. Any start code
        // beginning at p to p + 3 has a zero at p[1] or p[3], so only those two are tested.
        if ((x - 0x01010101u) & ~x & 0x80808080u) {
            const uint8_t* p = start + i;
            if (p[1] == 0) {
                if (p[0] == 0 && p[2] == 1) return p;
                if (p[2] == 0 && p[3] == 1) return p + 1;
            }
            if (p[3] == 0) {
                if (p[2] == 0 && p[4] == 1) return p + 2;
                if (p[4] == 0 && p[5] == 1) return p + 3;
            }
        }
    }
    // The tail, too short for a word window, is scanned byte by byte.
    for (; i + 4 <= n; ++i)
        if (IsStartCodeAt(start + i)) return start + i;
    return end;
}

const uint8_t* AvcFindStartCode(const uint8_t* start, const uint8_t* end) {
    return BackOverZero(start, AvcFindStartCodeInternal(start, end), end);
}

bool AVCFilterNalUnits(const uint8_t* data, int len, uint8_t* out, int* outLen, int outCapacity) {
    // outLen is cleared first so that every failure reports 0 bytes.
    if (outLen) *outLen = 0;
    if (!data || len <= 0 || !out || !outLen || outCapacity <= 0) {
        LOGE("Invalid frame stream found with len:%d!", len);
        return false;
    }
    const uint8_t* end = data + len;
    const uint8_t* pos = AvcFindStartCode(data, end);
    bool spsSeen = false;
    int written = 0;
    while (pos < end) {
        // After AvcFindStartCode, zeros is 3 for a four-byte start code and 2 for a three-byte
        // one; extra trailing zeros stay with the unit before.
        int zeros = 0;
        while (pos < end && *pos == 0) {
            ++zeros;
            ++pos;
        }
        // Only zeros remained, so no unit follows.
        if (pos >= end) break;
        ++pos;  // the 01 byte
        const uint8_t* nal = pos;
        const uint8_t* next = AvcFindStartCode(nal, end);
        pos = next;
        // next equals nal when another start code follows at once.
        if (next <= nal) continue;  // empty unit
        const int type = nal[0] & 0x1F;
        if (type == 6 || type == 9 || type == 12) continue;
        if (type == 7) spsSeen = true;
        // A PPS in a call without an earlier SPS is dropped.
        if (type == 8 && !spsSeen) continue;
        const int scLen = zeros == 3 ? 4 : 3;
        const int nalLen = static_cast<int>(next - nal);
        // On overflow the partial output is abandoned and outLen is set back to 0.
        if (written + scLen + nalLen > outCapacity) {
            LOGE("AVCFilterNalUnits output buffer too small:%d for %d bytes!", outCapacity,
                 written + scLen + nalLen);
            *outLen = 0;
            return false;
        }
        static const uint8_t kStartCode[4] = {0, 0, 0, 1};
        // Copies the last scLen bytes of 00 00 00 01, so a three-byte start code comes out as 00
        // 00 01.
        std::memcpy(out + written, kStartCode + (4 - scLen), scLen);
        written += scLen;
        std::memcpy(out + written, nal, nalLen);
        written += nalLen;
    }
    *outLen = written;
    // An input holding only SEI units, for example, ends here with nothing written.
    if (written == 0) {
        LOGE("Invalid frame stream found with len:%d!", len);
        return false;
    }
    return true;
}

uint32_t ReadBit(QvBitReader* br) {
    // Past the end, every read yields 0 and sets the overrun flag, which stays set.
    if (br->pos >= br->sizeBits) {
        br->overrun = true;
        return 0;
    }
    // Bits are taken most significant first within each byte.
    const uint32_t bit = (br->data[br->pos >> 3] >> (7 - (br->pos & 7))) & 1u;
    ++br->pos;
    return bit;
}

uint32_t ReadBits(QvBitReader* br, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | ReadBit(br);
    return v;
}

// Counts leading zeros up to the first 1, then adds the next that many bits to 2^zeros - 1: the
// bits 00101 give zeros 2 and suffix 01, so the value is 3 + 1 = 4.
uint32_t ReadUnsignedExpGolomb(QvBitReader* br) {
    int zeros = 0;
    while (ReadBit(br) == 0) {
        // More than 31 zeros would overflow the 32-bit shift, so that case is treated as an
        // overrun.
        if (br->overrun || ++zeros > 31) {
            br->overrun = true;
            return 0;
        }
    }
    if (zeros == 0) return 0;
    return ((1u << zeros) - 1u) + ReadBits(br, zeros);
}

int32_t ReadSignedExpGolomb(QvBitReader* br) {
    // Maps codes 1, 2, 3, 4 to 1, -1, 2, -2, and 0 to 0.
    const uint32_t k = ReadUnsignedExpGolomb(br);
    const int32_t half = static_cast<int32_t>((k + 1) / 2);
    return (k & 1) ? half : -half;
}

namespace {

void SkipScalingList(QvBitReader* br, int size) {
    int last = 8, next = 8;
    // Once a delta brings next to 0, the remaining entries repeat last and no more bits are read.
    for (int j = 0; j < size && !br->overrun; ++j) {
        if (next != 0) {
            // A corrupt delta may be any 32-bit value; only its residue modulo 256 matters.
            const int32_t delta = ReadSignedExpGolomb(br);
            next = static_cast<int>((static_cast<int64_t>(last) + delta + 256) % 256);
            // The 64-bit sum keeps huge deltas from overflowing; a result that is still negative
            // is lifted into 0..255.
            if (next < 0) next += 256;
        }
        last = next == 0 ? last : next;
    }
}

// These profiles carry chroma format, bit depths and scaling matrices in the SPS, and these must
// be skipped to reach the size fields.
bool ProfileHasChromaInfo(int profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

}  // namespace

int ParseSpsResolution(const uint8_t* sps, int len, int* width, int* height) {
    // Needs the SPS header byte (type 7) and at least the profile, constraint and level bytes.
    if (!sps || len < 4 || (sps[0] & 0x1F) != 7) return 0;
    // Drop emulation-prevention bytes (00 00 03) so that the fields read as coded. An SPS
    // is short; anything beyond 256 bytes is not needed to reach the picture size.
    uint8_t rbsp[256];
    int n = 0;
    int zeros = 0;
    for (int i = 0; i < len && n < static_cast<int>(sizeof(rbsp)); ++i) {
        // After two zeros a 03 byte is dropped and the zero count restarts: 00 00 03 01 becomes 00
        // 00 01.
        if (zeros >= 2 && sps[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = sps[i] == 0 ? zeros + 1 : 0;
        rbsp[n++] = sps[i];
    }
    // Reading starts at bit 32, past the header byte, profile_idc, the constraint flags and
    // level_idc.
    QvBitReader br{rbsp, n * 8, 32, false};
    const int profile = rbsp[1];
    ReadUnsignedExpGolomb(&br);  // seq_parameter_set_id
    if (ProfileHasChromaInfo(profile)) {
        const uint32_t chroma = ReadUnsignedExpGolomb(&br);
        if (chroma == 3) ReadBit(&br);  // separate_colour_plane_flag
        ReadUnsignedExpGolomb(&br);     // bit_depth_luma_minus8
        ReadUnsignedExpGolomb(&br);     // bit_depth_chroma_minus8
        ReadBit(&br);                   // qpprime_y_zero_transform_bypass_flag
        if (ReadBit(&br)) {             // seq_scaling_matrix_present_flag
            // The six 4x4 lists of 16 entries come first and the rest are 8x8 lists of 64; 4:4:4
            // has 12 lists in all, other formats 8.
            const int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && !br.overrun; ++i)
                if (ReadBit(&br)) SkipScalingList(&br, i < 6 ? 16 : 64);
        }
    }
    ReadUnsignedExpGolomb(&br);  // log2_max_frame_num_minus4
    const uint32_t pocType = ReadUnsignedExpGolomb(&br);
    if (pocType == 0) {
        ReadUnsignedExpGolomb(&br);  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        ReadBit(&br);
        ReadSignedExpGolomb(&br);
        ReadSignedExpGolomb(&br);
        const uint32_t cycle = ReadUnsignedExpGolomb(&br);
        // The loop stops on overrun, so a corrupt cycle count ends as soon as the data runs out.
        for (uint32_t i = 0; i < cycle && !br.overrun; ++i) ReadSignedExpGolomb(&br);
    }
    ReadUnsignedExpGolomb(&br);  // max_num_ref_frames
    ReadBit(&br);                // gaps_in_frame_num_value_allowed_flag
    const uint32_t wMbs = ReadUnsignedExpGolomb(&br) + 1;
    const uint32_t hMapUnits = ReadUnsignedExpGolomb(&br) + 1;
    // Map units are macroblock rows for frame-only streams and pairs of them otherwise.
    const uint32_t frameMbsOnly = ReadBit(&br);
    // An overrun means the size fields were cut off; more than 4096 units on either side is
    // rejected.
    if (br.overrun || wMbs > 4096 || hMapUnits > 4096) {
        LOGE("SPS truncated or invalid, len:%d!", len);
        return 0;
    }
    if (width) *width = static_cast<int>(wMbs * 16);
    // For example, 120 macroblocks wide and 34 map units with frame_mbs_only 0 give 1920 x 1088.
    if (height) *height = static_cast<int>(hMapUnits * 16 * (2 - frameMbsOnly));
    return 1;
}

int FindSpsResolution(const uint8_t* data, int len, int* width, int* height) {
    if (!data || len <= 0) return 0;
    const uint8_t* end = data + len;
    // The raw finder is used so that nal = p + 3 lands on the header byte even after a four-byte
    // start code.
    const uint8_t* p = AvcFindStartCodeInternal(data, end);
    while (p < end) {
        const uint8_t* nal = p + 3;
        // Finding the end with AvcFindStartCode leaves the leading zero of a following four-byte
        // start code out of the SPS.
        const uint8_t* next = AvcFindStartCode(nal, end);
        if (nal < next && (nal[0] & 0x1F) == 7)
            return ParseSpsResolution(nal, static_cast<int>(next - nal), width, height);
        // Searching again from nal makes the loop advance even when the unit is empty.
        p = AvcFindStartCodeInternal(nal, end);
    }
    return 0;
}
