// H.264 Annex-B helpers: start-code scan, NAL unit filter for encoder output, SPS size.
#pragma once

#include <cstdint>

// Position of the first 00 00 01 at or after start, or end when there is none. Only start
// codes with at least one byte after them inside the range are found.
const uint8_t* AvcFindStartCodeInternal(const uint8_t* start, const uint8_t* end);
// The same, but a start code preceded by a zero byte inside the range is reported at that
// zero, so a four-byte start code is found at its first byte.
const uint8_t* AvcFindStartCode(const uint8_t* start, const uint8_t* end);

// Rebuilds an access unit without SEI (6), access-unit delimiter (9) and filler (12) units,
// keeping a PPS only when an SPS came before it in the same call. Units that came with a
// four-byte start code keep one, the others get 00 00 01. The output never exceeds the
// input; outCapacity bounds it all the same. True when at least one byte was written.
bool AVCFilterNalUnits(const uint8_t* data, int len, uint8_t* out, int* outLen, int outCapacity);

// Bit reader over one NAL unit's payload (emulation-prevention bytes already removed).
struct QvBitReader {
    const uint8_t* data;
    int sizeBits;
    int pos;
    bool overrun;
};
uint32_t ReadBit(QvBitReader* br);
uint32_t ReadBits(QvBitReader* br, int n);
uint32_t ReadUnsignedExpGolomb(QvBitReader* br);
int32_t ReadSignedExpGolomb(QvBitReader* br);

// Coded size of an SPS NAL unit (starting at its header byte) in whole macroblocks, without
// cropping (a 1080-line stream reads as 1088). Nonzero when it was a complete SPS.
int ParseSpsResolution(const uint8_t* sps, int len, int* width, int* height);
// Finds the first SPS of an Annex-B stream and parses it; 0 when there is none.
int FindSpsResolution(const uint8_t* data, int len, int* width, int* height);
