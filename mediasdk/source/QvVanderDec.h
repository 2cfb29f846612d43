// Decoder side of the Vandermonde erasure code: rebuilds missing source symbols from any
// k present symbols of a group.
#pragma once

#include <cstdint>

#include "QvVanderEnc.h"

struct VanderDecRecord {
    VanderCodec* pDecHdl;
    uint8_t* src[VANDER_MAX_K];     // source-symbol slots of the last decode
};

struct VanderDec {
    VanderDecRecord* pVanderDec;
    VanderCore core;
    int32_t* pRowIndex;             // VANDER_MAX_K entries
    uint8_t* pDecMatrix;            // VANDER_MAX_N * VANDER_MAX_K bytes
    VanderKernelTables tables;      // kernel tables of the missing rows
};

struct VanderDecParam {
    uint16_t k;
    uint16_t m;
    uint32_t symbol_size;
};

// The caller (the FEC decoder) allocates pRowIndex and pDecMatrix first; this builds the rest.
void VanderDec_CreateNew(VanderDec* inst);
void VanderDec_Destroy(VanderDec* inst);
int vandermondedec_setparam(VanderDec* inst, const uint8_t* value);
int vandermondedec_getparam(VanderDec* inst, uint8_t* value);
// Rebuilds every missing data symbol into its slot's buffer; 0 or an error code.
int vandermonde_decode(VanderDec* inst, FecSymbol* data, FecSymbol* parity, const VanderDecParam* param);
// 0, 1 or 2.
int vander_monde_decode(VanderDec* inst, VanderCodec* h, uint8_t** src, FecSymbol* data, int32_t* index,
                        int k, int n, int size);
// Row i of the k x k decode matrix is row index[i] of the encode matrix; then inverted.
uint8_t* build_decode_matrix(int32_t* index, VanderDec* inst, VanderCodec* h, uint8_t* matrix);
// In-place Gauss-Jordan inversion along the diagonal (no row exchange); 0 or -1.
int vander_monde_invert_matrix(const VanderField* f, uint8_t* m, int k);
