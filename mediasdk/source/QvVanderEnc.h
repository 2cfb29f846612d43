// Systematic Reed-Solomon erasure code over GF(2^8) (primitive polynomial 0x11D) built
// from a Vandermonde matrix: k source symbols give m parity symbols, any k of the k + m
// give the sources back. Every coder instance owns its tables and matrices.
#pragma once

#include <cstdint>

#include "QvPacketBufman.h"

enum {
    VANDER_MAX_K = 76,            // largest group
    VANDER_MAX_N = 152,           // largest k + m
    VANDER_GF_SIZE = 255,
    VANDER_LIST_COUNT = 11,       // precomputed group sizes
    VANDER_STORE_SIZE = 43616,    // sum over the list of k * k * (k + 1) / 2
    VANDER_FEC_BUF_SIZE = 2048,   // data area of a parity / scratch buffer
    VANDER_RESERVE_COUNT = 2 * VANDER_MAX_K + 4,
};

// Error codes.
enum {
    VANDER_DEC_ERR_DECODE = -3000,
    VANDER_DEC_ERR_NO_INST = -3002,
    VANDER_DEC_ERR_NO_HANDLE = -3003,
    VANDER_DEC_ERR_NULL = -3005,
    VANDER_ENC_ERR_NO_INST = -4002,
    VANDER_ENC_ERR_NO_HANDLE = -4003,
    VANDER_ENC_ERR_NULL = -4005,
    VANDER_ENC_ERR_NO_BUFFER = -4006,
    VANDER_ENC_ERR_NO_REDUNDANCY = -4008,
};

// One symbol of a group, as the FEC encoder and decoder pass them.
struct FecSymbol {
    uint8_t* pData;
    int32_t nLen;
    int32_t bPresent;
    PacketBuffer* pOwner;     // the buffer that owns pData, or null
};

// Field arithmetic, identical in every instance.
struct VanderField {
    uint8_t gf_exp[2 * VANDER_GF_SIZE];   // alpha^i, i = 0..509
    int gf_log[256];                      // log(0) = 255
    uint8_t inverse[256];
    uint8_t mul[256][256];
    // Per coefficient c: c * x for the low and the high nibble of x (16 + 16 bytes), and the
    // 8 x 8 bit matrix of multiplication by c, for the SIMD kernels.
    alignas(64) uint8_t nib[256][32];
    uint64_t aff[256];
};

// SIMD-ready form of a coefficient matrix (rows x k): split-nibble tables and GF affine
// matrices, built when the matrix changes.
struct VanderKernelTables {
    uint8_t* nib;       // rows * k * 64: lo[16] lo[16] hi[16] hi[16]
    uint64_t* aff;      // rows * k
    int rows;
    int k;
};

// The codec handle: the current systematic encode matrix (n x k, identity on top).
struct VanderCodec {
    int nId;
    int k;
    int n;
    int nSymbolSize;
    uint8_t enc_matrix[VANDER_MAX_N * VANDER_MAX_K];
    VanderKernelTables parity;    // kernel tables of rows k..n-1 (encoder side)
    int bParityReady;
};

// Tables, the store of precomputed matrices and the codec handle of one instance.
struct VanderCore {
    VanderField* field;
    const char* pp[17];                   // primitive polynomials of the widths 2..16
    uint8_t list[VANDER_LIST_COUNT];
    int nListCount;
    uint8_t* store;                       // VANDER_STORE_SIZE bytes
};

struct VanderEncRecord {
    uint8_t ucRedundancy;     // percent; 0 = no parity
    VanderCodec* pEncHdl;
};

struct VanderEnc {
    VanderEncRecord* pVanderEnc;
    VanderCore core;
    // Preallocated parity / scratch buffers, so encoding allocates nothing per packet.
    PacketBufMan* pReserve;
};

// Parameter record of vandermonde_encode.
struct VanderEncParam {
    uint16_t k;
    uint16_t symbol_size;
    uint16_t m;               // out
    uint16_t len_a;           // out: symbol size
    uint16_t len_b;           // out: symbol size
    uint16_t header_room;     // bytes left free at the start of each parity buffer
};

// ---- field and matrices (shared by both sides) ----
// Builds the tables, the store and a fresh codec handle; the handle or null.
VanderCodec* vander_monde_new(VanderCore* core);
void vander_core_free(VanderCore* core);
// Frees a codec handle of vander_monde_new; 0, or -1 (logged, nothing freed) for a null
// handle or one whose (k, n) no handle can hold.
int vander_monde_free(VanderCodec* h);
// Makes the handle hold the systematic matrix for (k, n); 0, -1, -2 or -3.
int vander_monde_set_param(int k, VanderCore* core, VanderCodec* h, int n);
// Computes the systematic matrix for (k, n) into out (n x k); 0 or -3.
int vander_monde_compute_matrix(const VanderCore* core, int k, int n, uint8_t* out);
int init_vandermonde(VanderCore* core);
// The precomputed parity block for (k, m) of a listed k, or null.
const uint8_t* vander_store_block(const VanderCore* core, int k, int m);

// ---- multiply-accumulate kernels ----
enum VanderKernel {
    VANDER_KERNEL_AUTO = -1,
    VANDER_KERNEL_SCALAR = 0,
    VANDER_KERNEL_SSSE3 = 1,
    VANDER_KERNEL_AVX2 = 2,
    VANDER_KERNEL_GFNI512 = 3,
};
// The kernel in use; tests and the benchmark may force one (an unsupported one is refused).
int VanderGetKernel();
bool VanderSetKernel(int kernel);
bool VanderKernelSupported(int kernel);
const char* VanderKernelName(int kernel);
// dst[i] ^= c * src[i] over len bytes.
void vander_monde_addmul(const VanderField* f, uint8_t* dst, const uint8_t* src, uint8_t c, int len);
// Tables for a rows x k coefficient matrix; storage sized for maxRows x maxK.
bool vander_tables_alloc(VanderKernelTables* t, int maxRows, int maxK);
void vander_tables_free(VanderKernelTables* t);
void vander_tables_build(VanderKernelTables* t, const VanderField* f, const uint8_t* coefs, int rows, int k);
// dst[r] = sum over j of coefs[r][j] * src[j], len bytes each (overwrites dst).
void vander_dot_prod(const VanderKernelTables* t, const VanderField* f, const uint8_t* coefs, int len,
                     const uint8_t* const* src, uint8_t* const* dst);

// ---- encoder ----
void VanderEnc_CreateNew(VanderEnc* inst);
void VanderEnc_Destroy(VanderEnc* inst);
int vandermondeenc_setparam(VanderEnc* inst, const uint8_t* value);
int vandermondeenc_getparam(VanderEnc* inst, uint8_t* value);
// Number of parity symbols for k sources at a redundancy percentage.
int vandermonde_parity_count(int k, int redundancy);
// Computes m, takes m parity buffers (descriptor data = buffer data + header room) and
// encodes; 0 or an error code.
int vandermonde_encode(VanderEncParam* param, VanderEnc* inst, FecSymbol* src, FecSymbol* parity);
// Encodes with the matrix for (k, n); 0, 2 or 3.
int vander_monde_encode(VanderEnc* inst, int k, int n, FecSymbol* src, FecSymbol* parity, int size);

// A zero-filled 2048-byte buffer from the instance's reserve (or, without an instance or
// when the reserve is empty, from the heap); null on failure.
PacketBuffer* GetFecPacketBuf(VanderEnc* inst);
// Gives a buffer of GetFecPacketBuf back.
void FreeFecPacketBuf(PacketBuffer* buf);
