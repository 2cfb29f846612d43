/*
 * Provides the encoder half of a systematic erasure code over GF(2^8) and the arithmetic that both
 * halves share. vander_monde_new builds the field tables (exp/log, inverses, a full multiplication
 * table, split-nibble tables and GFNI bit matrices) and a store of precomputed parity blocks for
 * the k values in kList. vander_monde_set_param then loads a codec's n × k encode matrix, with an
 * identity on top, from the store, or computes it when the store has no block. Parity and recovery
 * are both one dot product, vander_dot_prod, run by a SIMD kernel picked once per process from the
 * CPU's features and finished by a scalar tail. The encoder borrows parity buffers from a reserve
 * pool or the heap, and rebuilds its kernel tables only after set_param clears bParityReady.
 */
#include "QvVanderEnc.h"

#include <immintrin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log4z.h"

// ---------------------------------------------------------------------------------------
// Field arithmetic
// ---------------------------------------------------------------------------------------
namespace {

// Entries are indexed by degree. generate_gf reads character i as the coefficient of x^i, set when
// it is '1'. vander_monde_new passes only entry 8, for the 8-bit field.
const char* const kPolys[17] = {nullptr,
                                nullptr,
                                "111",
                                "1101",
                                "11001",
                                "101001",
                                "1100001",
                                "10010001",
                                "101110001",
                                "1000100001",
                                "10010000001",
                                "101000000001",
                                "1100101000001",
                                "11011000000001",
                                "110000100010001",
                                "1100000000000001",
                                "11010000000010001"};

// Parity blocks are precomputed into core->store, in this order, for these k values and every m
// from 1 to k. vander_store_block walks the same order to find offsets, so the two must stay in
// step.
const uint8_t kList[VANDER_LIST_COUNT] = {4, 6, 8, 10, 12, 14, 16, 20, 22, 28, 32};

// Brings a non-negative exponent sum below VANDER_GF_SIZE. Each pass subtracts VANDER_GF_SIZE and
// folds the bits above the low byte back in. It loops because sums such as row*col in
// vander_monde_compute_matrix can exceed the table many times over.
inline int modnn(int x) {
    while (x >= VANDER_GF_SIZE) {
        x -= VANDER_GF_SIZE;
        x = (x >> 8) + (x & VANDER_GF_SIZE);
    }
    return x;
}

// The first mm exp entries are single bits. Entry mm holds the polynomial's low terms, which is
// x^mm reduced. Every later entry is the previous one shifted left, with entry mm XORed in
// whenever the top bit falls off. gf_log is the reverse map.
void generate_gf(VanderField* f, const char* pp) {
    const int mm = 8;
    uint8_t mask = 1;
    uint8_t expMM = 0;
    for (int i = 0; i < mm; ++i, mask = uint8_t(mask << 1)) {
        f->gf_exp[i] = mask;
        f->gf_log[mask] = i;
        if (pp[i] == '1') expMM ^= mask;
    }
    f->gf_exp[mm] = expMM;
    f->gf_log[expMM] = mm;
    uint8_t hb = uint8_t(1 << (mm - 1));
    for (int i = mm + 1; i < VANDER_GF_SIZE; ++i) {
        if (f->gf_exp[i - 1] >= hb)
            f->gf_exp[i] = uint8_t(f->gf_exp[mm] ^ uint8_t((f->gf_exp[i - 1] ^ hb) << 1));
        else
            f->gf_exp[i] = uint8_t(f->gf_exp[i - 1] << 1);
        f->gf_log[f->gf_exp[i]] = i;
    }
    // Zero has no logarithm, so VANDER_GF_SIZE marks it; the mul table below avoids it by testing
    // for zero.
    f->gf_log[0] = VANDER_GF_SIZE;
    // The exp table is doubled so that an index up to twice VANDER_GF_SIZE can be read without
    // reducing it.
    for (int i = 0; i < VANDER_GF_SIZE; ++i) f->gf_exp[i + VANDER_GF_SIZE] = f->gf_exp[i];
    f->inverse[0] = 0;
    f->inverse[1] = 1;
    // a^-1 = exp[VANDER_GF_SIZE - log a], because exponents repeat every VANDER_GF_SIZE steps; the
    // loop runs to VANDER_GF_SIZE inclusive.
    for (int i = 2; i <= VANDER_GF_SIZE; ++i) f->inverse[i] = f->gf_exp[VANDER_GF_SIZE - f->gf_log[i]];
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            f->mul[a][b] = (a == 0 || b == 0) ? 0 : f->gf_exp[modnn(f->gf_log[a] + f->gf_log[b])];
    for (int c = 0; c < 256; ++c) {
        const uint8_t* mrow = f->mul[c];
        // Multiplication distributes over XOR, so c·x = nib[c][x & 15] ^ nib[c][16 + (x >> 4)].
        // For x = 0x5A that is mul[c][0x0A] ^ mul[c][0x50].
        for (int i = 0; i < 16; ++i) {
            f->nib[c][i] = mrow[i];
            f->nib[c][16 + i] = mrow[i << 4];
        }
        // Row i of the bit matrix (byte 7 - i) holds bit i of c * 2^j in its bit j.
        uint64_t a = 0;
        // GF2P8AFFINEQB sets output bit i to the parity of x ANDed with matrix byte 7 - i. With
        // this layout, bit i of the result is the XOR, over the set bits j of x, of bit i of
        // c·2^j, which is bit i of c·x.
        for (int i = 0; i < 8; ++i) {
            uint8_t rowbits = 0;
            for (int j = 0; j < 8; ++j) rowbits |= uint8_t(((mrow[1 << j] >> i) & 1) << j);
            a |= uint64_t(rowbits) << (8 * (7 - i));
        }
        f->aff[c] = a;
    }
}

// Inverse of a Vandermonde matrix (k x k, evaluation points in column 1), in place.
void invert_vdm(const VanderField* f, uint8_t* src, int k) {
    // For k = 1 the matrix is [1], its own inverse, and it has no column 1 to read points from.
    if (k == 1) return;
    uint8_t c[VANDER_MAX_K], b[VANDER_MAX_K], p[VANDER_MAX_K];
    // Column 1 of each row holds that row's evaluation point, and p collects these points.
    for (int i = 0, j = 1; i < k; ++i, j += k) {
        c[i] = 0;
        p[i] = src[j];
    }
    // c becomes the coefficients of the product of (x + p_i), built one factor at a time.
    // Subtraction is XOR in this field, and the leading 1 is implicit.
    c[k - 1] = p[0];
    for (int i = 1; i < k; ++i) {
        uint8_t pi = p[i];
        for (int j = k - 1 - (i - 1); j < k - 1; ++j) c[j] ^= f->mul[pi][c[j + 1]];
        c[k - 1] ^= pi;
    }
    // For each point xx, synthetic division of that product by (x + xx) yields b, and t
    // accumulates the quotient's value at xx. b / t is the basis polynomial that is 1 at xx and 0
    // at every other point, and its coefficients form column row of the inverse, written
    // transposed into src.
    for (int row = 0; row < k; ++row) {
        uint8_t xx = p[row];
        uint8_t t = 1;
        b[k - 1] = 1;
        for (int i = k - 2; i >= 0; --i) {
            b[i] = uint8_t(c[i + 1] ^ f->mul[xx][b[i + 1]]);
            t = uint8_t(f->mul[xx][t] ^ b[i]);
        }
        uint8_t it = f->inverse[t];
        for (int col = 0; col < k; ++col) src[col * k + row] = f->mul[it][b[col]];
    }
}

}  // namespace

// Returns -2 when k is out of range or n is not above k, and -3 when the scratch allocation fails;
// out must hold n*k bytes.
int vander_monde_compute_matrix(const VanderCore* core, int k, int n, uint8_t* out) {
    if (k < 1 || k > VANDER_MAX_K || n <= k || n > VANDER_MAX_N) return -2;
    const VanderField* f = core->field;
    uint8_t* tmp = static_cast<uint8_t*>(malloc(size_t(n) * size_t(k)));
    if (!tmp) return -3;
    // Row 0 evaluates at point 0, which gives [1, 0, …]; each later row r evaluates at gf_exp[r -
    // 1], so every row has its own point.
    tmp[0] = 1;
    for (int col = 1; col < k; ++col) tmp[col] = 0;
    uint8_t* p = tmp + k;
    for (int row = 0; row < n - 1; ++row, p += k)
        for (int col = 0; col < k; ++col) p[col] = f->gf_exp[modnn(row * col)];
    invert_vdm(f, tmp, k);
    // Rows k..n-1 := V_bottom x inverse(V_top).
    for (int row = 0; row < n - k; ++row) {
        const uint8_t* a = tmp + size_t(k + row) * k;
        for (int col = 0; col < k; ++col) {
            uint8_t acc = 0;
            for (int i = 0; i < k; ++i) acc ^= f->mul[a[i]][tmp[size_t(i) * k + col]];
            out[size_t(k + row) * k + col] = acc;
        }
    }
    memset(out, 0, size_t(k) * k);
    for (int i = 0; i < k; ++i) out[size_t(i) * k + i] = 1;
    free(tmp);
    return 0;
}

// The offset skips lk·lk(lk+1)/2 bytes for each earlier list entry, then k·(m-1)m/2 bytes for the
// smaller m of this k. Example: k = 6, m = 3 gives 4·4·5/2 = 40 for k = 4 plus 6·3 = 18, so 58.
// Returns null when there is no store, when m is outside 1..k, or when k is not listed.
const uint8_t* vander_store_block(const VanderCore* core, int k, int m) {
    if (!core->store || m < 1 || m > k) return nullptr;
    size_t off = 0;
    for (int t = 0; t < core->nListCount; ++t) {
        int lk = core->list[t];
        if (lk == k) {
            off += size_t(k) * size_t((m - 1) * m / 2);
            return core->store + off;
        }
        off += size_t(lk) * size_t(lk) * size_t(lk + 1) / 2;
    }
    return nullptr;
}

int init_vandermonde(VanderCore* core) {
    // The layout is, for each listed k and for m = 1..k, the m × k parity block, with no identity
    // rows.
    core->store = static_cast<uint8_t*>(calloc(1, VANDER_STORE_SIZE));
    if (!core->store) {
        LOGE("calloc failed in init_vandermonde!");
        return -1;
    }
    // Scratch for the largest listed k, 32, with m up to 32: at most 64 rows of 32 bytes.
    uint8_t* full = static_cast<uint8_t*>(malloc(size_t(2 * 32) * 32));
    if (!full) {
        free(core->store);
        core->store = nullptr;
        LOGE("calloc failed in init_vandermonde!");
        return -1;
    }
    size_t off = 0;
    for (int t = 0; t < core->nListCount; ++t) {
        int k = core->list[t];
        for (int m = 1; m <= k; ++m) {
            if (vander_monde_compute_matrix(core, k, k + m, full) != 0) {
                free(full);
                free(core->store);
                core->store = nullptr;
                LOGE("calloc failed in init_vandermonde!");
                return -1;
            }
            // Only the m parity rows below the identity are kept; set_param rebuilds the identity
            // itself.
            memcpy(core->store + off, full + size_t(k) * k, size_t(m) * k);
            off += size_t(m) * k;
        }
    }
    free(full);
    return 0;
}

// Builds the field and the store into core, and returns a zeroed codec with k = n = 0, so the
// first set_param always loads a matrix. On failure, core's field and store pointers are left
// null.
VanderCodec* vander_monde_new(VanderCore* core) {
    core->field = static_cast<VanderField*>(calloc(1, sizeof(VanderField)));
    if (!core->field) return nullptr;
    for (int i = 0; i < 17; ++i) core->pp[i] = kPolys[i];
    generate_gf(core->field, core->pp[8]);
    memcpy(core->list, kList, sizeof(kList));
    core->nListCount = VANDER_LIST_COUNT;
    if (init_vandermonde(core) != 0) {
        free(core->field);
        core->field = nullptr;
        return nullptr;
    }
    VanderCodec* h = static_cast<VanderCodec*>(calloc(1, sizeof(VanderCodec)));
    if (!h) {
        LOGE("calloc failed in vander_monde_new!");
        vander_core_free(core);
        return nullptr;
    }
    return h;
}

int vander_monde_free(VanderCodec* h) {
    // A codec still at k = n = 0 counts as fresh and may be freed. Any other codec is freed only
    // when its k and n lie within the valid ranges; otherwise the call logs and returns -1.
    bool fresh = h && h->k == 0 && h->n == 0;
    if (!h || (!fresh && (h->k < 1 || h->k > VANDER_MAX_K || h->n <= h->k || h->n > VANDER_MAX_N))) {
        LOGE("vander_monde_free:bad parameters to fec_free");
        return -1;
    }
    vander_tables_free(&h->parity);
    free(h);
    return 0;
}

void vander_core_free(VanderCore* core) {
    free(core->store);
    core->store = nullptr;
    free(core->field);
    core->field = nullptr;
}

// Returns 0 when k and n are unchanged. Returns -1 without a codec, core or store, -2 for a shape
// out of range, and -3 when computing the matrix fails.
int vander_monde_set_param(int k, VanderCore* core, VanderCodec* h, int n) {
    if (!h || !core || !core->store) return -1;
    if (h->k == k && h->n == n) return 0;
    // The fixed spaces serve k <= 76 and n <= 152; anything beyond is refused.
    if (k >= n || k > 256 || n > 256 || k < 1 || k > VANDER_MAX_K || n > VANDER_MAX_N) {
        LOGE("vander_monde_set_param:Invalid parameters k %d n %d GF_SIZE %d", k, n, VANDER_GF_SIZE);
        return -2;
    }
    int m = n - k;
    const uint8_t* blk = vander_store_block(core, k, m);
    // A listed k with m ≤ k comes from the store; for example, k = 22 and n = 29 copy the m = 7
    // block. Other shapes are computed on the spot.
    if (blk) {
        memset(h->enc_matrix, 0, size_t(k) * k);
        for (int i = 0; i < k; ++i) h->enc_matrix[i * k + i] = 1;
        memcpy(h->enc_matrix + size_t(k) * k, blk, size_t(m) * k);
    } else {
        int r = vander_monde_compute_matrix(core, k, n, h->enc_matrix);
        if (r != 0) return -3;
    }
    h->k = k;
    h->n = n;
    // Clearing bParityReady makes the encoder rebuild its kernel tables from the new matrix before
    // the next encode.
    h->bParityReady = 0;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Multiply-accumulate kernels. Every kernel gives, byte for byte, the sum of table products
// mul[c][x]: the split-nibble tables hold c*x for the two halves of x (multiplication is
// linear over XOR), the affine matrices hold c*x as a bit matrix.
// ---------------------------------------------------------------------------------------
namespace {

// Preference runs GFNI with AVX-512, then AVX2, then SSSE3, then scalar. The GFNI kernel needs all
// three features because it uses 512-bit byte masks and the affine instruction.
int DetectKernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("gfni"))
        return VANDER_KERNEL_GFNI512;
    if (__builtin_cpu_supports("avx2")) return VANDER_KERNEL_AVX2;
    if (__builtin_cpu_supports("ssse3")) return VANDER_KERNEL_SSSE3;
    return VANDER_KERNEL_SCALAR;
}

// -2 means not yet detected. Relaxed order is enough because threads that race on first use each
// detect and store the same value.
std::atomic<int> g_kernel{-2};

int CurrentKernel() {
    int k = g_kernel.load(std::memory_order_relaxed);
    if (k == -2) {
        k = DetectKernel();
        g_kernel.store(k, std::memory_order_relaxed);
    }
    return k;
}

// row is mul[c], so each byte adds c·src[i] into dst[i]; the body is unrolled by 16 bytes, and a
// byte loop handles the rest.
void ScalarAddmul(const uint8_t* row, uint8_t* dst, const uint8_t* src, int len) {
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        dst[i + 0] ^= row[src[i + 0]];
        dst[i + 1] ^= row[src[i + 1]];
        dst[i + 2] ^= row[src[i + 2]];
        dst[i + 3] ^= row[src[i + 3]];
        dst[i + 4] ^= row[src[i + 4]];
        dst[i + 5] ^= row[src[i + 5]];
        dst[i + 6] ^= row[src[i + 6]];
        dst[i + 7] ^= row[src[i + 7]];
        dst[i + 8] ^= row[src[i + 8]];
        dst[i + 9] ^= row[src[i + 9]];
        dst[i + 10] ^= row[src[i + 10]];
        dst[i + 11] ^= row[src[i + 11]];
        dst[i + 12] ^= row[src[i + 12]];
        dst[i + 13] ^= row[src[i + 13]];
        dst[i + 14] ^= row[src[i + 14]];
        dst[i + 15] ^= row[src[i + 15]];
    }
    for (; i < len; ++i) dst[i] ^= row[src[i]];
}

// Bytes [from, len) of every output, the plain way.
void ScalarDot(const VanderField* f, const uint8_t* coefs, int rows, int k, int from, int len,
               const uint8_t* const* src, uint8_t* const* dst) {
    // Output bytes are zeroed and then accumulated, so earlier contents of dst never leak in. Zero
    // coefficients are skipped because they add nothing.
    if (from >= len) return;
    for (int r = 0; r < rows; ++r) {
        memset(dst[r] + from, 0, size_t(len - from));
        for (int j = 0; j < k; ++j) {
            uint8_t c = coefs[r * k + j];
            if (c) ScalarAddmul(f->mul[c], dst[r] + from, src[j] + from, len - from);
        }
    }
}

// Handles whole 16-byte blocks only and returns how many bytes it finished, leaving the tail to
// ScalarDot. Each 64-byte table cell holds the low-nibble table at offset 0 and the high-nibble
// table at offset 32.
__attribute__((target("ssse3"))) int Ssse3Dot(const VanderKernelTables* t, int len, const uint8_t* const* src,
                                              uint8_t* const* dst) {
    const __m128i mask = _mm_set1_epi8(0x0f);
    int k = t->k;
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        for (int r = 0; r < t->rows; ++r) {
            __m128i acc = _mm_setzero_si128();
            const uint8_t* tb = t->nib + size_t(r) * k * 64;
            for (int j = 0; j < k; ++j, tb += 64) {
                __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[j] + i));
                __m128i lo = _mm_and_si128(x, mask);
                // The 64-bit shift moves each byte's high nibble into its low nibble. Bits
                // arriving from the neighbouring byte land in the high nibble and are masked off.
                __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
                __m128i tl = _mm_load_si128(reinterpret_cast<const __m128i*>(tb));
                __m128i th = _mm_load_si128(reinterpret_cast<const __m128i*>(tb + 32));
                acc = _mm_xor_si128(acc, _mm_xor_si128(_mm_shuffle_epi8(tl, lo), _mm_shuffle_epi8(th, hi)));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r] + i), acc);
        }
    }
    return i;
}

// Handles R output rows per pass, so each 32-byte chunk of every source is loaded and split once
// for all R rows. _mm256_shuffle_epi8 looks up within each 128-bit lane, which is why every cell
// repeats its 16-byte tables in both halves.
template <int R>
__attribute__((target("avx2"))) int Avx2DotRows(const uint8_t* nib, int k, int len, const uint8_t* const* src,
                                                uint8_t* const* dst) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    int i = 0;
    for (; i + 32 <= len; i += 32) {
        __m256i acc[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
        for (int j = 0; j < k; ++j) {
            __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[j] + i));
            __m256i lo = _mm256_and_si256(x, mask);
            __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
            for (int r = 0; r < R; ++r) {
                const uint8_t* tb = nib + (size_t(r) * k + j) * 64;
                __m256i tl = _mm256_load_si256(reinterpret_cast<const __m256i*>(tb));
                __m256i th = _mm256_load_si256(reinterpret_cast<const __m256i*>(tb + 32));
                acc[r] = _mm256_xor_si256(acc[r],
                                          _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo), _mm256_shuffle_epi8(th, hi)));
            }
        }
        for (int r = 0; r < R; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[r] + i), acc[r]);
    }
    return i;
}

__attribute__((target("avx2"))) int Avx2Dot(const VanderKernelTables* t, int len, const uint8_t* const* src,
                                            uint8_t* const* dst) {
    int k = t->k;
    int r = 0;
    int done = len;
    // Rows go in groups of up to 4. Every call returns len rounded down to 32, so the last return
    // value holds for all rows.
    while (r < t->rows) {
        int left = t->rows - r;
        const uint8_t* nib = t->nib + size_t(r) * k * 64;
        switch (left >= 4 ? 4 : left) {
            case 4: done = Avx2DotRows<4>(nib, k, len, src, dst + r); r += 4; break;
            case 3: done = Avx2DotRows<3>(nib, k, len, src, dst + r); r += 3; break;
            case 2: done = Avx2DotRows<2>(nib, k, len, src, dst + r); r += 2; break;
            default: done = Avx2DotRows<1>(nib, k, len, src, dst + r); r += 1; break;
        }
    }
    return done;
}

template <int R>
__attribute__((target("avx512f,avx512bw,gfni"))) void GfniDotRows(const uint64_t* aff, int k, int len,
                                                                  const uint8_t* const* src, uint8_t* const* dst) {
    int i = 0;
    // The masked load leaves bytes past len as zero and the masked store writes only below len, so
    // the whole length is done and nothing is left for the scalar tail.
    for (; i < len; i += 64) {
        int n = len - i;
        __mmask64 mk = n >= 64 ? ~__mmask64(0) : ((__mmask64(1) << n) - 1);
        __m512i acc[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
        for (int j = 0; j < k; ++j) {
            __m512i x = _mm512_maskz_loadu_epi8(mk, src[j] + i);
            for (int r = 0; r < R; ++r) {
                // The cell's bit matrix is broadcast to all eight 64-bit lanes; the constant 0
                // adds nothing after the affine step.
                __m512i a = _mm512_set1_epi64(static_cast<long long>(aff[size_t(r) * k + j]));
                acc[r] = _mm512_xor_si512(acc[r], _mm512_gf2p8affine_epi64_epi8(x, a, 0));
            }
        }
        for (int r = 0; r < R; ++r) _mm512_mask_storeu_epi8(dst[r] + i, mk, acc[r]);
    }
}

__attribute__((target("avx512f,avx512bw,gfni"))) void GfniDot(const VanderKernelTables* t, int len,
                                                              const uint8_t* const* src, uint8_t* const* dst) {
    int k = t->k;
    int r = 0;
    while (r < t->rows) {
        int left = t->rows - r;
        const uint64_t* aff = t->aff + size_t(r) * k;
        switch (left >= 8 ? 8 : left) {
            case 8: GfniDotRows<8>(aff, k, len, src, dst + r); r += 8; break;
            case 7: GfniDotRows<7>(aff, k, len, src, dst + r); r += 7; break;
            case 6: GfniDotRows<6>(aff, k, len, src, dst + r); r += 6; break;
            case 5: GfniDotRows<5>(aff, k, len, src, dst + r); r += 5; break;
            case 4: GfniDotRows<4>(aff, k, len, src, dst + r); r += 4; break;
            case 3: GfniDotRows<3>(aff, k, len, src, dst + r); r += 3; break;
            case 2: GfniDotRows<2>(aff, k, len, src, dst + r); r += 2; break;
            default: GfniDotRows<1>(aff, k, len, src, dst + r); r += 1; break;
        }
    }
}

}  // namespace

// Checks the same CPU features that DetectKernel tests.
bool VanderKernelSupported(int kernel) {
    __builtin_cpu_init();
    switch (kernel) {
        case VANDER_KERNEL_SCALAR: return true;
        case VANDER_KERNEL_SSSE3: return __builtin_cpu_supports("ssse3");
        case VANDER_KERNEL_AVX2: return __builtin_cpu_supports("avx2");
        case VANDER_KERNEL_GFNI512:
            return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("gfni");
        default: return false;
    }
}

int VanderGetKernel() { return CurrentKernel(); }

bool VanderSetKernel(int kernel) {
    // AUTO detects again. Any other value is taken only when the CPU supports it; otherwise the
    // current kernel is kept and false is returned.
    if (kernel == VANDER_KERNEL_AUTO) {
        g_kernel.store(DetectKernel());
        return true;
    }
    if (!VanderKernelSupported(kernel)) return false;
    g_kernel.store(kernel);
    return true;
}

const char* VanderKernelName(int kernel) {
    switch (kernel) {
        case VANDER_KERNEL_SCALAR: return "scalar";
        case VANDER_KERNEL_SSSE3: return "ssse3";
        case VANDER_KERNEL_AVX2: return "avx2";
        case VANDER_KERNEL_GFNI512: return "avx512-gfni";
        default: return "?";
    }
}

namespace {

// Reads the field's own 32-byte nib row, with the low table at 0 and the high table at 16, not a
// 64-byte kernel table cell.
__attribute__((target("ssse3"))) int Ssse3Addmul(const uint8_t* nib, uint8_t* dst, const uint8_t* src, int len) {
    const __m128i mask = _mm_set1_epi8(0x0f);
    const __m128i tl = _mm_load_si128(reinterpret_cast<const __m128i*>(nib));
    const __m128i th = _mm_load_si128(reinterpret_cast<const __m128i*>(nib + 16));
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i lo = _mm_and_si128(x, mask);
        __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        d = _mm_xor_si128(d, _mm_xor_si128(_mm_shuffle_epi8(tl, lo), _mm_shuffle_epi8(th, hi)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), d);
    }
    return i;
}

}  // namespace

// Used on the k-byte rows of vander_monde_invert_matrix. Any kernel other than scalar takes the
// SSSE3 path for whole 16-byte blocks, and the scalar loop finishes the rest, so rows shorter than
// 16 bytes go through the scalar loop alone.
void vander_monde_addmul(const VanderField* f, uint8_t* dst, const uint8_t* src, uint8_t c, int len) {
    if (c == 0 || len <= 0) return;
    int done = 0;
    if (CurrentKernel() != VANDER_KERNEL_SCALAR) done = Ssse3Addmul(f->nib[c], dst, src, len);
    ScalarAddmul(f->mul[c], dst + done, src + done, len - done);
}

bool vander_tables_alloc(VanderKernelTables* t, int maxRows, int maxK) {
    // Each nib cell takes 64 bytes, so 64-byte alignment keeps every cell aligned for the aligned
    // 16- and 32-byte loads. The aff size is rounded up to a multiple of 64 because aligned_alloc
    // requires the size to be a multiple of the alignment.
    size_t cells = size_t(maxRows) * size_t(maxK);
    t->nib = static_cast<uint8_t*>(aligned_alloc(64, cells * 64));
    t->aff = static_cast<uint64_t*>(aligned_alloc(64, (cells * 8 + 63) / 64 * 64));
    t->rows = 0;
    t->k = 0;
    if (!t->nib || !t->aff) {
        vander_tables_free(t);
        return false;
    }
    return true;
}

void vander_tables_free(VanderKernelTables* t) {
    free(t->nib);
    free(t->aff);
    t->nib = nullptr;
    t->aff = nullptr;
}

void vander_tables_build(VanderKernelTables* t, const VanderField* f, const uint8_t* coefs, int rows, int k) {
    t->rows = rows;
    t->k = k;
    // Cells follow coefs in row-major rows × k order, the order in which the kernels index r*k +
    // j.
    for (int cell = 0; cell < rows * k; ++cell) {
        uint8_t c = coefs[cell];
        uint8_t* nb = t->nib + size_t(cell) * 64;
        memcpy(nb, f->nib[c], 16);
        memcpy(nb + 16, f->nib[c], 16);
        memcpy(nb + 32, f->nib[c] + 16, 16);
        memcpy(nb + 48, f->nib[c] + 16, 16);
        t->aff[cell] = f->aff[c];
    }
}

void vander_dot_prod(const VanderKernelTables* t, const VanderField* f, const uint8_t* coefs, int len,
                     const uint8_t* const* src, uint8_t* const* dst) {
    // Overwrites dst[r] with the sum over j of coefs[r*k+j]·src[j] for all len bytes. t must have
    // been built from the same coefs, because the SIMD part reads t while the scalar tail reads
    // coefs.
    if (len <= 0 || t->rows <= 0) return;
    int done = 0;
    switch (CurrentKernel()) {
        case VANDER_KERNEL_GFNI512: GfniDot(t, len, src, dst); done = len; break;
        case VANDER_KERNEL_AVX2: done = Avx2Dot(t, len, src, dst); break;
        case VANDER_KERNEL_SSSE3: done = Ssse3Dot(t, len, src, dst); break;
        default: break;
    }
    ScalarDot(f, coefs, t->rows, t->k, done, len, src, dst);
}

// ---------------------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------------------
void VanderEnc_CreateNew(VanderEnc* inst) {
    // On failure pVanderEnc stays null, and vandermonde_encode then returns VANDER_ENC_ERR_NULL.
    if (!inst) return;
    inst->pVanderEnc = static_cast<VanderEncRecord*>(calloc(1, sizeof(VanderEncRecord)));
    if (!inst->pVanderEnc) {
        LOGE("calloc failed in VanderEnc_CreateNew!");
        return;
    }
    VanderCodec* h = vander_monde_new(&inst->core);
    if (!h || !vander_tables_alloc(&h->parity, VANDER_MAX_K, VANDER_MAX_K)) {
        LOGE("vander_monde_new failed in VanderEnc_CreateNew!");
        if (h) free(h);
        vander_core_free(&inst->core);
        free(inst->pVanderEnc);
        inst->pVanderEnc = nullptr;
        return;
    }
    inst->pVanderEnc->pEncHdl = h;
    // With redundancy 0, vandermonde_encode refuses until vandermondeenc_setparam has been called.
    inst->pVanderEnc->ucRedundancy = 0;
    // A missing or failed pool is not fatal, because GetFecPacketBuf then takes each buffer from
    // the heap.
    PacketBufMan* reserve = new (std::nothrow) PacketBufMan{};
    if (reserve && PacketBufMan_Init(reserve, VANDER_RESERVE_COUNT) != 0) {
        PacketBufMan_Free(reserve);
        reserve = nullptr;
    }
    inst->pReserve = reserve;  // without it, GetFecPacketBuf falls back to the heap
}

void VanderEnc_Destroy(VanderEnc* inst) {
    if (!inst) return;
    if (inst->pVanderEnc) {
        // vander_monde_free also releases the codec's parity kernel tables.
        if (inst->pVanderEnc->pEncHdl) vander_monde_free(inst->pVanderEnc->pEncHdl);
        free(inst->pVanderEnc);
        inst->pVanderEnc = nullptr;
    }
    vander_core_free(&inst->core);
    PacketBufMan_Free(inst->pReserve);
    inst->pReserve = nullptr;
}

int vandermondeenc_setparam(VanderEnc* inst, const uint8_t* value) {
    if (!inst || !inst->pVanderEnc) {
        LOGE("VanderMonde vandermondeenc_setparam error pVanderEnc = NULL!");
        return VANDER_ENC_ERR_NO_INST;
    }
    if (!value) {
        LOGE("VanderMonde value is NULL  in  vandermondeenc_setparam!");
        return VANDER_ENC_ERR_NULL;
    }
    // Values below 10, including 0, become 30, and values above 100 become 100. For example, 5
    // gives 30 and 150 gives 100, so a stored redundancy is never 0.
    uint8_t v = *value;
    if (v < 10) {
        v = 30;
    } else if (v > 100) {
        LOGW("VanderMonde Set Fec Redundancy=%d oversize, Set as Max Fec Redundancy %d!", v, 100);
        v = 100;
    }
    inst->pVanderEnc->ucRedundancy = v;
    return 0;
}

int vandermondeenc_getparam(VanderEnc* inst, uint8_t* value) {
    if (!inst || !inst->pVanderEnc) {
        LOGE("VanderMonde vandermondeenc_setparam error pVanderEnc = NULL!");
        return VANDER_ENC_ERR_NO_INST;
    }
    if (!value) {
        LOGE("VanderMonde value is NULL  in  vandermondeenc_getparam!");
        return VANDER_ENC_ERR_NULL;
    }
    *value = inst->pVanderEnc->ucRedundancy;
    return 0;
}

// Rounds k·redundancy/100 half up, with at least one parity. For example, k = 22 at 30 gives 660,
// so 6 with remainder 60 rounds to 7; k = 4 at 10 gives 40, so 0, raised to 1.
int vandermonde_parity_count(int k, int redundancy) {
    int prod = k * redundancy;
    int m = prod / 100;
    if (prod % 100 >= 50) ++m;
    if (m == 0) m = 1;
    return m;
}

PacketBuffer* GetFecPacketBuf(VanderEnc* inst) {
    PacketBuffer* b = nullptr;
    if (inst && inst->pReserve) b = getFreePacketBuffer(inst->pReserve);
    if (b) {
        // Pool buffers are reused, so the whole buffer is zeroed and its lengths are reset before
        // it is handed out.
        memset(b->Data(), 0, VANDER_FEC_BUF_SIZE);
        b->nDataLen = 0;
        b->nRtpHeadLen = 0;
        return b;
    }
    b = PacketBuffer_AllocUnpooled(VANDER_FEC_BUF_SIZE);
    if (!b) LOGE("calloc the first packetbuffer return null when PacketBufMan_Init!");
    return b;
}

void FreeFecPacketBuf(PacketBuffer* buf) {
    if (!buf) return;
    // pOwner tells a pooled buffer, which goes back to its pool, from a heap buffer, which is
    // freed.
    if (buf->pOwner)
        PacketBuffer_Release(buf);
    else
        PacketBuffer_FreeUnpooled(buf);
}

int vander_monde_encode(VanderEnc* inst, int k, int n, FecSymbol* src, FecSymbol* parity, int size) {
    VanderCodec* h = inst->pVanderEnc->pEncHdl;
    // The parity kernel tables were allocated with VANDER_MAX_K rows, so more parity rows than
    // that cannot be computed.
    if (n - k > VANDER_MAX_K) {  // the kernel tables hold at most 76 parity rows
        LOGE("vander_monde_encode EncID=%d parity count %d beyond %d refused!", h->nId, n - k, VANDER_MAX_K);
        return 2;
    }
    if (h->k != k || h->n != n) {
        int lastK = h->k, lastN = h->n;
        if (vander_monde_set_param(k, &inst->core, h, n) != 0) {
            LOGE("vander_monde_encode EncID=%d Reset GF k=%d(last=%d), n=%d(last=%d) Error!", h->nId, k, lastK, n,
                 lastN);
            return 2;
        }
    }
    // Returns 3 when the first parity slot has no buffer.
    if (!parity[0].pData) return 3;
    int m = n - k;
    h->nSymbolSize = size;
    // Tables are rebuilt only after set_param has cleared the flag. The parity rows are the part
    // of enc_matrix below the k × k identity.
    if (!h->bParityReady) {
        vander_tables_build(&h->parity, inst->core.field, h->enc_matrix + size_t(k) * k, m, k);
        h->bParityReady = 1;
    }
    int rows = 0;
    while (rows < m && parity[rows].pData) ++rows;
    const uint8_t* srcs[VANDER_MAX_K];
    uint8_t* dsts[VANDER_MAX_N];
    for (int j = 0; j < k; ++j) srcs[j] = src[j].pData;
    for (int r = 0; r < rows; ++r) {
        dsts[r] = parity[r].pData;
        parity[r].nLen = size;
    }
    VanderKernelTables t = h->parity;
    t.rows = rows;  // the table is laid out row by row, so a prefix serves fewer rows
    // The coefficients passed are the first rows·k bytes of the parity block, matching the table
    // prefix, so the scalar tail and the SIMD part agree.
    vander_dot_prod(&t, inst->core.field, h->enc_matrix + size_t(k) * k, size, srcs, dsts);
    return 0;
}

int vandermonde_encode(VanderEncParam* param, VanderEnc* inst, FecSymbol* src, FecSymbol* parity) {
    if (!param || !src || !parity || !inst) return VANDER_ENC_ERR_NULL;
    if (!inst->pVanderEnc) {
        LOGE("VanderMonde vandermonde_encode error pVanderEnc = NULL!");
        return VANDER_ENC_ERR_NULL;
    }
    if (!inst->pVanderEnc->pEncHdl) {
        LOGE("pVanderEnc->pEncHdl is NULL at  vandermonde_encode!");
        return VANDER_ENC_ERR_NO_HANDLE;
    }
    // Redundancy is 0 only before the first vandermondeenc_setparam call.
    int redundancy = inst->pVanderEnc->ucRedundancy;
    if (redundancy == 0) return VANDER_ENC_ERR_NO_REDUNDANCY;
    int k = param->k;
    int size = param->symbol_size;
    // Each parity symbol starts header_room bytes into a buffer of VANDER_FEC_BUF_SIZE bytes, so
    // size plus header_room must fit.
    if (k < 1 || k > VANDER_MAX_K || size <= 0 || size + param->header_room > VANDER_FEC_BUF_SIZE) {
        LOGE("VanderMonde vandermonde_encode invalid group k=%d size=%d!", k, size);
        return VANDER_ENC_ERR_NULL;
    }
    for (int j = 0; j < k; ++j)
        if (!src[j].pData) {
            LOGE("VanderMonde vandermonde_encode source %d missing!", j);
            return VANDER_ENC_ERR_NULL;
        }
    int m = vandermonde_parity_count(k, redundancy);
    // Capped at VANDER_MAX_K because vander_monde_encode refuses more parity rows than its tables
    // hold.
    if (m > VANDER_MAX_K) m = VANDER_MAX_K;
    int got = 0;
    for (; got < m; ++got) {
        PacketBuffer* b = GetFecPacketBuf(inst);
        if (!b) break;
        // nLen holds the full buffer size only until vander_monde_encode sets it to size.
        parity[got].pData = b->Data() + param->header_room;
        parity[got].nLen = VANDER_FEC_BUF_SIZE;
        parity[got].bPresent = 1;
        parity[got].pOwner = b;
    }
    if (got == 0) {
        LOGE("get buffer number=%d failed for Parity!", m);
        return VANDER_ENC_ERR_NO_BUFFER;
    }
    // With fewer buffers the group is encoded with n = k + got, which is a different matrix. For
    // example, with m = 7 but only 5 buffers, the parity matches k + 5 and param->m reports 5.
    if (got < m) {
        LOGE("VanderMonde need buffer number=%d but get %d for Parity!", m, got);
        m = got;
    }
    int r = vander_monde_encode(inst, k, k + m, src, parity, size);
    if (r != 0) {
        // No parity made: give the buffers back so that nobody sends zero-filled symbols.
        for (int i = 0; i < m; ++i) {
            FreeFecPacketBuf(parity[i].pOwner);
            memset(&parity[i], 0, sizeof(parity[i]));
        }
        LOGE("VanderMonde vandermonde_encode failed with:%d, no parity made!", r);
        return VANDER_ENC_ERR_NO_BUFFER - 1;
    }
    // Both lengths are set to size.
    param->m = uint16_t(m);
    param->len_a = uint16_t(size);
    param->len_b = uint16_t(size);
    return 0;
}
