// Little-endian fields of the wire formats (net blocks, reports, the media packet header)
// and of the files the program writes (bitmap dumps), independent of the host's order.
#pragma once

#include <cstdint>

inline void QvPutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void QvPutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t QvGetLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t QvGetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
