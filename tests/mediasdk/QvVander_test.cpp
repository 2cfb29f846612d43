/*
 * Tests the Vandermonde erasure coder over GF(256): its field tables, known parity rows and
 * packets, how redundancy maps to a parity count, stored matrix blocks against computed ones,
 * every multiply kernel against a scalar loop, and rebuilding from any k of k+m symbols. Enc and
 * Dec each hold one handle for the length of a test. RoundTrip picks the redundancy that yields m,
 * encodes through the public entry, marks chosen symbols absent and decodes with the same Dec. It
 * frees the parity buffers the encoder allocated before it checks the result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "LogCapture.h"
#include "QvVanderDec.h"
#include "QvVanderEnc.h"

namespace {

// Creates the encoder in the constructor and destroys it in the destructor, so a failed ASSERT
// still reaches VanderEnc_Destroy.
struct Enc {
    VanderEnc v{};
    Enc() { VanderEnc_CreateNew(&v); }
    ~Enc() { VanderEnc_Destroy(&v); }
};
struct Dec {
    VanderDec v{};
    // The row index and decode matrix are allocated zeroed before VanderDec_CreateNew, sized for
    // the largest k and n.
    Dec() {
        v.pRowIndex = static_cast<int32_t*>(calloc(VANDER_MAX_K, sizeof(int32_t)));
        v.pDecMatrix = static_cast<uint8_t*>(calloc(VANDER_MAX_N * VANDER_MAX_K, 1));
        VanderDec_CreateNew(&v);
    }
    ~Dec() { VanderDec_Destroy(&v); }
};

// Sets the handle to k sources and n symbols, then copies row k+r of the n-by-k matrix, which is
// parity row r; for example k 4, r 1 copies bytes 20 to 23 of enc_matrix.
std::vector<uint8_t> ParityRow(VanderEnc& e, int k, int n, int r) {
    VanderCodec* h = e.pVanderEnc->pEncHdl;
    EXPECT_EQ(0, vander_monde_set_param(k, &e.core, h, n));
    return std::vector<uint8_t>(h->enc_matrix + (k + r) * k, h->enc_matrix + (k + r + 1) * k);
}

// Encodes k sources of `size` bytes with m parity symbols (through the public entry).
struct Group {
    int k, m, size;
    std::vector<std::vector<uint8_t>> src;
    FecSymbol s[VANDER_MAX_K]{};
    FecSymbol p[VANDER_MAX_N]{};
};

// Parity buffers come from the encoder through pOwner; every test that encodes releases its first
// m of them here.
void FreeParity(FecSymbol* p, int m) {
    for (int i = 0; i < m; ++i) FreeFecPacketBuf(p[i].pOwner);
}

}  // namespace

TEST(Vander, FieldAndKnownParityRows) {
    Enc e;
    const VanderField* f = e.v.core.field;
    // 0x11D: alpha^8 = x^4 + x^3 + x^2 + 1.
    EXPECT_EQ(0x1d, f->gf_exp[8]);
    // Zero has no logarithm; the table stores 255 at that index.
    EXPECT_EQ(255, f->gf_log[0]);
    // Every nonzero a, multiplied by its table inverse, must give 1 in the multiplication table.
    for (int a = 1; a < 256; ++a) EXPECT_EQ(1, f->mul[a][f->inverse[a]]) << a;
    EXPECT_EQ((std::vector<uint8_t>{0x77, 0x40, 0x38, 0x0e}), ParityRow(e.v, 4, 6, 0));
    EXPECT_EQ((std::vector<uint8_t>{0xc7, 0xa7, 0x0d, 0x6c}), ParityRow(e.v, 4, 6, 1));
    EXPECT_EQ((std::vector<uint8_t>{0x89, 0x18, 0xd0, 0x7d, 0x92, 0xa4, 0xf5, 0xfe}), ParityRow(e.v, 8, 9, 0));
}

TEST(Vander, KnownParityPackets) {
    Enc e;
    uint8_t r = 50;
    ASSERT_EQ(0, vandermondeenc_setparam(&e.v, &r));  // k = 4 at 50 % gives m = 2
    uint8_t src[4][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
    FecSymbol s[4]{}, p[VANDER_MAX_N]{};
    // Each source is 4 bytes, present, with no owner.
    for (int i = 0; i < 4; ++i) s[i] = {src[i], 4, 1, nullptr};
    // k 4 and symbol length 4; the last field is the header room checked below.
    VanderEncParam prm{4, 4, 0, 0, 0, 7};
    ASSERT_EQ(0, vandermonde_encode(&prm, &e.v, s, p));
    // The encoder writes the parity count it chose back into prm.m and the symbol length into
    // len_a.
    ASSERT_EQ(2, prm.m);
    EXPECT_EQ(4, prm.len_a);
    EXPECT_EQ(0, memcmp(p[0].pData, "\x89\x8a\x8b\x26", 4));
    EXPECT_EQ(0, memcmp(p[1].pData, "\x25\x26\x27\xb8", 4));
    EXPECT_EQ(p[0].pOwner->Data() + 7, p[0].pData);  // header room kept in front
    FreeParity(p, 2);
}

TEST(Vander, ParityCountAndRedundancy) {
    // For example, k 8 at 50 gives 4 and k 4 at 10 still gives 1, while k 76 at 100 gives m equal
    // to k.
    struct { int k, r, m; } cases[] = {{4, 10, 1}, {5, 30, 2}, {22, 30, 7}, {28, 30, 8}, {8, 50, 4}, {76, 100, 76}};
    for (auto c : cases) EXPECT_EQ(c.m, vandermonde_parity_count(c.k, c.r)) << c.k << " " << c.r;
    Enc e;
    // Inputs 0 and 9 are stored as 30, 10 and 100 are kept, and 101 is clamped to 100; only that
    // one logs the oversize message.
    struct { int in, stored; } rs[] = {{0, 30}, {9, 30}, {10, 10}, {100, 100}, {101, 100}};
    for (auto c : rs) {
        LogCapture log;
        uint8_t v = uint8_t(c.in), out = 0;
        EXPECT_EQ(0, vandermondeenc_setparam(&e.v, &v));
        EXPECT_EQ(0, vandermondeenc_getparam(&e.v, &out));
        EXPECT_EQ(c.stored, out);
        EXPECT_EQ(c.in > 100, log.Contains("oversize, Set as Max Fec Redundancy 100"));
    }
}

TEST(Vander, NoRedundancyMeansNoParity) {
    Enc e;
    uint8_t a[16] = {1};
    FecSymbol s[1] = {{a, 16, 1, nullptr}}, p[VANDER_MAX_N]{};
    VanderEncParam prm{1, 16, 0, 0, 0, 7};
    // With a single source the encoder refuses and leaves p[0] without data.
    EXPECT_EQ(VANDER_ENC_ERR_NO_REDUNDANCY, vandermonde_encode(&prm, &e.v, s, p));
    EXPECT_EQ(nullptr, p[0].pData);
}

TEST(Vander, PrecomputedEqualsComputedAndBadParamsRefused) {
    Enc e;
    // Room for a whole n-by-k matrix at the largest n and k.
    std::vector<uint8_t> full(VANDER_MAX_N * VANDER_MAX_K);
    // The k values whose blocks are stored; each is checked for every m from 1 to k.
    const uint8_t list[] = {4, 6, 8, 10, 12, 14, 16, 20, 22, 28, 32};
    for (int k : list)
        for (int m = 1; m <= k; ++m) {
            ASSERT_EQ(0, vander_monde_compute_matrix(&e.v.core, k, k + m, full.data()));
            const uint8_t* blk = vander_store_block(&e.v.core, k, m);
            ASSERT_NE(nullptr, blk);
            // The stored block for k and m holds the m parity rows, that is, the computed matrix
            // past its first k rows.
            ASSERT_EQ(0, memcmp(blk, full.data() + k * k, size_t(m) * k)) << k << "," << m;
        }
    // k 9 is not in the stored list, so no block is returned.
    EXPECT_EQ(nullptr, vander_store_block(&e.v.core, 9, 3));
    EXPECT_EQ(nullptr, vander_store_block(&e.v.core, 8, 9));  // m > k: computed instead
    VanderCodec* h = e.v.pVanderEnc->pEncHdl;
    // A valid k 8, n 11 is set first, so the refused calls after it can be shown to leave k, n and
    // the matrix unchanged.
    ASSERT_EQ(0, vander_monde_set_param(8, &e.v.core, h, 11));
    std::vector<uint8_t> before(h->enc_matrix, h->enc_matrix + 11 * 8);
    LogCapture log;
    // n equal to k is refused with -2 and a log line.
    EXPECT_EQ(-2, vander_monde_set_param(8, &e.v.core, h, 8));
    EXPECT_TRUE(log.Contains("vander_monde_set_param:Invalid parameters k 8 n 8 GF_SIZE 255"));
    EXPECT_EQ(-2, vander_monde_set_param(77, &e.v.core, h, 100));
    EXPECT_EQ(-2, vander_monde_set_param(76, &e.v.core, h, 153));
    EXPECT_EQ(8, h->k);
    EXPECT_EQ(11, h->n);
    EXPECT_EQ(0, memcmp(before.data(), h->enc_matrix, before.size()));
    // An unlisted k and a listed k with m > k are computed.
    ASSERT_EQ(0, vander_monde_set_param(9, &e.v.core, h, 12));
    ASSERT_EQ(0, vander_monde_compute_matrix(&e.v.core, 9, 12, full.data()));
    EXPECT_EQ(0, memcmp(full.data(), h->enc_matrix, 12 * 9));
    ASSERT_EQ(0, vander_monde_set_param(8, &e.v.core, h, 20));
    ASSERT_EQ(0, vander_monde_compute_matrix(&e.v.core, 8, 20, full.data()));
    EXPECT_EQ(0, memcmp(full.data(), h->enc_matrix, 20 * 8));
}

// Every kernel gives the bytes of the plain table loop, for every length tail.
TEST(Vander, KernelsMatchScalar) {
    Enc e;
    const VanderField* f = e.v.core.field;
    std::mt19937 rng(7);
    // The selected kernel is global; it is saved here and restored after the trials.
    int saved = VanderGetKernel();
    VanderKernelTables t{};
    // Tables for up to 12 rows and 40 sources, the largest sizes the trials draw.
    ASSERT_TRUE(vander_tables_alloc(&t, 12, 40));
    for (int trial = 0; trial < 40; ++trial) {
        int k = 1 + int(rng() % 40), rows = 1 + int(rng() % 12), len = 1 + int(rng() % 300);
        std::vector<uint8_t> coefs(size_t(rows) * k);
        // About a quarter of the coefficients are zero, so zero entries in the tables are
        // exercised.
        for (auto& c : coefs) c = uint8_t(rng() % 4 == 0 ? 0 : rng());
        std::vector<std::vector<uint8_t>> src(k, std::vector<uint8_t>(len));
        for (auto& s : src)
            for (auto& b : s) b = uint8_t(rng());
        std::vector<const uint8_t*> sp;
        for (auto& s : src) sp.push_back(s.data());
        // Reference result: each output row is the XOR over all sources of the table product of
        // coefficient and source byte.
        std::vector<uint8_t> want(size_t(rows) * len, 0);
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < k; ++j)
                for (int i = 0; i < len; ++i) want[r * len + i] ^= f->mul[coefs[r * k + j]][src[j][i]];
        vander_tables_build(&t, f, coefs.data(), rows, k);
        // Kernels that VanderSetKernel refuses are skipped.
        for (int kern = VANDER_KERNEL_SCALAR; kern <= VANDER_KERNEL_GFNI512; ++kern) {
            if (!VanderSetKernel(kern)) continue;
            // The output starts at 0xee rather than zero, so any byte a kernel leaves unwritten,
            // or XORs into instead of overwriting, fails the comparison.
            std::vector<uint8_t> got(size_t(rows) * len, 0xee);
            std::vector<uint8_t*> dp;
            for (int r = 0; r < rows; ++r) dp.push_back(got.data() + r * len);
            vander_dot_prod(&t, f, coefs.data(), len, sp.data(), dp.data());
            ASSERT_EQ(want, got) << VanderKernelName(kern) << " k=" << k << " rows=" << rows << " len=" << len;
        }
    }
    vander_tables_free(&t);
    VanderSetKernel(saved);
}

namespace {

// Encodes, drops the symbols named in `lost` (indices 0..k+m-1) and decodes; true when every
// source comes back (zero-padded to size).
bool RoundTrip(Enc& e, Dec& d, int k, int m, int size, const std::vector<int>& lost, std::mt19937& rng,
               const std::vector<int>& lens = {}) {
    // Sources start zeroed; when lens is given only the first lens[j] bytes are random, so the
    // rest matches the zero padding the decoder must produce.
    std::vector<std::vector<uint8_t>> src(k, std::vector<uint8_t>(size, 0));
    for (int j = 0; j < k; ++j) {
        int len = lens.empty() ? size : lens[j];
        for (int i = 0; i < len; ++i) src[j][i] = uint8_t(rng());
    }
    FecSymbol s[VANDER_MAX_K]{}, p[VANDER_MAX_N]{};
    for (int j = 0; j < k; ++j) s[j] = {src[j].data(), size, 1, nullptr};
    // Redundancy chosen so that vandermonde_encode makes exactly m parity symbols.
    int red = 0;
    // Takes the first redundancy from 10 to 100 that gives m for this k; red stays 0 when none
    // does and the trip fails.
    for (int r = 10; r <= 100; ++r)
        if (vandermonde_parity_count(k, r) == m) { red = r; break; }
    uint8_t rv = uint8_t(red);
    if (!red || vandermondeenc_setparam(&e.v, &rv) != 0) return false;
    VanderEncParam prm{uint16_t(k), uint16_t(size), 0, 0, 0, 7};
    if (vandermonde_encode(&prm, &e.v, s, p) != 0 || prm.m != m) return false;
    // Receiver side: present data in own buffers, missing data slots get a fresh buffer.
    std::vector<std::vector<uint8_t>> rx(k, std::vector<uint8_t>(size + 16, 0xcd));
    FecSymbol ds[VANDER_MAX_K]{}, ps[VANDER_MAX_N]{};
    std::vector<bool> gone(k + m, false);
    for (int i : lost) gone[i] = true;
    for (int j = 0; j < k; ++j) {
        int len = lens.empty() ? size : lens[j];
        if (!gone[j]) memcpy(rx[j].data(), src[j].data(), len);
        ds[j] = {rx[j].data(), len, gone[j] ? 0 : 1, nullptr};
    }
    // Parity symbols reuse the encoder's buffers; a lost one is only marked absent.
    for (int c = 0; c < m; ++c) ps[c] = {p[c].pData, size, gone[k + c] ? 0 : 1, nullptr};
    VanderDecParam dp{uint16_t(k), uint16_t(m), uint32_t(size)};
    int r = vandermonde_decode(&d.v, ds, ps, &dp);
    FreeParity(p, m);
    if (r != 0) return false;
    for (int j = 0; j < k; ++j)
        if (memcmp(rx[j].data(), src[j].data(), size) != 0) return false;
    return true;
}

}  // namespace

TEST(Vander, AnyKOfNRebuildsExhaustiveSmall) {
    Enc e;
    Dec d;
    std::mt19937 rng(1);
    for (int k = 1; k <= 6; ++k)
        for (int m = 1; m <= k; ++m) {
            // Only m from the 10 percent parity count up to k is tried; a k whose count at 10
            // percent is 0 is skipped.
            if (!vandermonde_parity_count(k, 10) || m < vandermonde_parity_count(k, 10)) continue;
            int n = k + m;
            // Every loss pattern with at most m losses; for example k 2, m 1 gives n 3 and tries
            // masks 0, 1, 2 and 4.
            for (int mask = 0; mask < (1 << n); ++mask) {
                if (__builtin_popcount(mask) > m) continue;
                std::vector<int> lost;
                for (int i = 0; i < n; ++i)
                    if (mask & (1 << i)) lost.push_back(i);
                ASSERT_TRUE(RoundTrip(e, d, k, m, 37, lost, rng)) << k << "," << m << " mask " << mask;
            }
        }
}

TEST(Vander, AnyKOfNRebuildsRandomUpTo76) {
    Enc e;
    Dec d;
    std::mt19937 rng(2);
    for (int trial = 0; trial < 120; ++trial) {
        // k runs from 8 to 76, redundancy from 10 to 100 and size from 1 to 1500, and each source
        // gets its own length from 1 to size.
        int k = 8 + int(rng() % 69);
        int m = vandermonde_parity_count(k, 10 + int(rng() % 91));
        int size = 1 + int(rng() % 1500);
        std::vector<int> idx(k + m);
        for (int i = 0; i < k + m; ++i) idx[i] = i;
        std::shuffle(idx.begin(), idx.end(), rng);
        // The first 0 to m shuffled indices become the lost set.
        idx.resize(rng() % (m + 1));
        std::vector<int> lens(k);
        for (auto& l : lens) l = 1 + int(rng() % size);
        ASSERT_TRUE(RoundTrip(e, d, k, m, size, idx, rng, lens)) << "k=" << k << " m=" << m << " size=" << size;
    }
}

TEST(Vander, DecodeFailures) {
    Dec d;
    LogCapture log;
    VanderDecParam prm{4, 2, 16};
    EXPECT_EQ(VANDER_DEC_ERR_NULL, vandermonde_decode(&d.v, nullptr, nullptr, &prm));
    EXPECT_TRUE(log.Contains("VanderMonde Input pointor is NULL at  vandermonde_decode!"));
    uint8_t buf[4][16] = {};
    FecSymbol ds[4]{}, ps[2]{};
    // Only source 0 and one parity are present, so three missing sources cannot be rebuilt.
    for (int i = 0; i < 4; ++i) ds[i] = {buf[i], 16, i < 1 ? 1 : 0, nullptr};
    ps[0] = {buf[1], 16, 1, nullptr};
    // Three missing, one parity: not enough.
    EXPECT_EQ(VANDER_DEC_ERR_DECODE, vandermonde_decode(&d.v, ds, ps, &prm));
    // Every data symbol present: nothing to do.
    for (int i = 0; i < 4; ++i) ds[i].bPresent = 1;
    EXPECT_EQ(0, vandermonde_decode(&d.v, ds, ps, &prm));
}

// A handle of any state vander_monde_set_param leaves is freed (leak-checked under ASan);
// only a null or a corrupted handle is refused with the message.
TEST(Vander, FreeTakesValidHandlesAndRefusesBadOnes) {
    VanderCore core{};
    // The first three k, n pairs are freed with 0; n not above k, k 0 with n 5, and k 77 are
    // refused with -1.
    struct { int k, n, want; } rows[] = {{0, 0, 0}, {8, 11, 0}, {76, 152, 0}, {8, 8, -1}, {0, 5, -1}, {77, 100, -1}};
    for (auto r : rows) {
        VanderCodec* h = vander_monde_new(&core);
        ASSERT_NE(nullptr, h);
        // The core is released before the handle, so freeing the handle must work without it.
        vander_core_free(&core);
        h->k = r.k;
        h->n = r.n;
        LogCapture log;
        EXPECT_EQ(r.want, vander_monde_free(h)) << r.k << "," << r.n;
        EXPECT_EQ(r.want != 0, log.Contains("vander_monde_free:bad parameters to fec_free")) << r.k << "," << r.n;
        // A refused handle is not released by vander_monde_free, so the test releases it here.
        if (r.want != 0) free(h);
    }
    LogCapture log;
    EXPECT_EQ(-1, vander_monde_free(nullptr));
    EXPECT_TRUE(log.Contains("vander_monde_free:bad parameters to fec_free"));
}
