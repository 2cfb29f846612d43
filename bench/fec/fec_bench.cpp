// FEC benchmark: encode and decode throughput of the Vandermonde coder beside ISA-L's
// ec_encode_data in the same run, and the per-packet cost of the encoder's send path.
//   fec_bench [--quick]   (--quick: a few calls per figure, to see that it runs)
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "QvCommon.h"
#include "QvFecEncProcess.h"
#include "QvRtp.h"
#include "QvVanderDec.h"
#include "QvVanderEnc.h"
#include "CoreTestUtil.h"  // the channel-like sender of the transport-core tests

// ---- heap allocation counter (interposes the C allocator for this program) ----
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
static std::atomic<long> g_allocs{0};
static std::atomic<bool> g_counting{false};
extern "C" void* malloc(size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocs++;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocs++;
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocs++;
    return __libc_realloc(p, n);
}
extern "C" void* aligned_alloc(size_t al, size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocs++;
    return __libc_memalign(al, n);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSize = 900;

// How long each timing runs at least (--quick: a few calls, to see that it runs).
double g_minSec = 0.25;

// Best of three runs of at least g_minSec each; seconds per call.
double TimePerCall(const std::function<void()>& fn) {
    const double minSec = g_minSec;
    double best = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
        long n = 0;
        auto t0 = Clock::now();
        double el = 0;
        do {
            for (int i = 0; i < 16; ++i) fn();
            n += 16;
            el = std::chrono::duration<double>(Clock::now() - t0).count();
        } while (el < minSec);
        best = std::min(best, el / double(n));
    }
    return best;
}

struct Row {
    int k, m;
    double enc, encIsal, dec, decIsal, decIsalPass;
};

Row RunCase(int k, int m, bool* identical) {
    Row row{k, m, 0, 0, 0, 0, 0};
    std::mt19937 rng(uint32_t(k * 131 + m));
    std::vector<std::vector<uint8_t>> src(k, std::vector<uint8_t>(kSize));
    for (auto& s : src)
        for (auto& b : s) b = uint8_t(rng());
    std::vector<std::vector<uint8_t>> par(m, std::vector<uint8_t>(kSize)), parIsal(m, std::vector<uint8_t>(kSize));

    VanderEnc enc{};
    VanderEnc_CreateNew(&enc);
    FecSymbol s[VANDER_MAX_K]{}, p[VANDER_MAX_N]{};
    for (int j = 0; j < k; ++j) s[j] = {src[j].data(), kSize, 1, nullptr};
    for (int r = 0; r < m; ++r) p[r] = {par[r].data(), kSize, 1, nullptr};
    vander_monde_encode(&enc, k, k + m, s, p, kSize);
    row.enc = double(k) * kSize / TimePerCall([&] { vander_monde_encode(&enc, k, k + m, s, p, kSize); }) / 1e6;

    // ISA-L with the very same matrix (both work in GF(2^8) over 0x11D).
    const uint8_t* M = enc.pVanderEnc->pEncHdl->enc_matrix;
    std::vector<uint8_t> tbl(size_t(32) * k * m);
    ec_init_tables(k, m, const_cast<uint8_t*>(M + k * k), tbl.data());
    std::vector<uint8_t*> sp(k), pp(m);
    for (int j = 0; j < k; ++j) sp[j] = src[j].data();
    for (int r = 0; r < m; ++r) pp[r] = parIsal[r].data();
    ec_encode_data(kSize, k, m, tbl.data(), sp.data(), pp.data());
    row.encIsal = double(k) * kSize / TimePerCall([&] { ec_encode_data(kSize, k, m, tbl.data(), sp.data(), pp.data()); }) / 1e6;
    for (int r = 0; r < m; ++r)
        if (par[r] != parIsal[r]) *identical = false;

    // Decode with m data symbols lost (the first m), the worst case for the work done.
    VanderDec dec{};
    dec.pRowIndex = static_cast<int32_t*>(calloc(VANDER_MAX_K, sizeof(int32_t)));
    dec.pDecMatrix = static_cast<uint8_t*>(calloc(VANDER_MAX_N * VANDER_MAX_K, 1));
    VanderDec_CreateNew(&dec);
    std::vector<std::vector<uint8_t>> rx(k, std::vector<uint8_t>(kSize));
    FecSymbol ds[VANDER_MAX_K]{}, ps[VANDER_MAX_N]{};
    for (int j = 0; j < k; ++j) {
        rx[j] = src[j];
        ds[j] = {rx[j].data(), kSize, j < m ? 0 : 1, nullptr};
    }
    for (int r = 0; r < m; ++r) ps[r] = {par[r].data(), kSize, 1, nullptr};
    VanderDecParam dprm{uint16_t(k), uint16_t(m), kSize};
    for (int j = 0; j < m; ++j) memset(rx[j].data(), 0, kSize);
    if (vandermonde_decode(&dec, ds, ps, &dprm) != 0) *identical = false;
    for (int j = 0; j < k; ++j)
        if (rx[j] != src[j]) *identical = false;
    row.dec = double(k) * kSize / TimePerCall([&] { vandermonde_decode(&dec, ds, ps, &dprm); }) / 1e6;

    // ISA-L decode as its users do it per group: k x k matrix of the surviving rows,
    // gf_invert_matrix, the rows of the lost symbols, ec_init_tables, ec_encode_data.
    const int n = k + m;
    std::vector<uint8_t> b(size_t(k) * k), inv(size_t(k) * k), dm(size_t(k) * m), dtbl(size_t(32) * k * m);
    std::vector<uint8_t*> survivors(k), outs(m);
    std::vector<std::vector<uint8_t>> rec(m, std::vector<uint8_t>(kSize));
    for (int r = 0; r < m; ++r) outs[r] = rec[r].data();
    auto isalDecode = [&] {
        int row = 0;
        for (int i = m; i < n && row < k; ++i, ++row) {  // data m..k-1, then parity 0..m-1
            memcpy(&b[size_t(row) * k], M + size_t(i) * k, k);
            survivors[row] = i < k ? src[i].data() : par[i - k].data();
        }
        gf_invert_matrix(b.data(), inv.data(), k);
        for (int r = 0; r < m; ++r) memcpy(&dm[size_t(r) * k], &inv[size_t(r) * k], k);
        ec_init_tables(k, m, dm.data(), dtbl.data());
        ec_encode_data(kSize, k, m, dtbl.data(), survivors.data(), outs.data());
    };
    isalDecode();
    for (int r = 0; r < m; ++r)
        if (rec[r] != src[r]) *identical = false;
    row.decIsal = double(k) * kSize / TimePerCall(isalDecode) / 1e6;
    row.decIsalPass =
        double(k) * kSize / TimePerCall([&] { ec_encode_data(kSize, k, m, dtbl.data(), survivors.data(), outs.data()); }) / 1e6;

    VanderDec_Destroy(&dec);
    VanderEnc_Destroy(&enc);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    if (quick) g_minSec = 0.001;
    printf("FEC benchmark: Vandermonde coder (kernel %s) beside ISA-L ec_encode_data, %d-byte packets\n",
           VanderKernelName(VanderGetKernel()), kSize);
    printf("throughput in MB/s of source data (k x %d bytes per group); decode = m data packets lost\n\n", kSize);
    printf("%8s | %10s %10s %6s | %10s %10s %6s | %12s\n", "(k, m)", "enc ours", "enc ISA-L", "ratio", "dec ours",
           "dec ISA-L", "ratio", "ISA-L dec*");
    bool identical = true;
    const int cases[][2] = {{8, 4}, {22, 7}, {28, 8}, {76, 23}};
    for (auto& c : cases) {
        Row r = RunCase(c[0], c[1], &identical);
        printf("(%2d, %2d) | %10.0f %10.0f %6.2f | %10.0f %10.0f %6.2f | %12.0f\n", r.k, r.m, r.enc, r.encIsal,
               r.enc / r.encIsal, r.dec, r.decIsal, r.dec / r.decIsal, r.decIsalPass);
    }
    printf("\nISA-L decode = surviving-row matrix, gf_invert_matrix, ec_init_tables, ec_encode_data per group;\n");
    printf("ISA-L dec* = its data pass alone with the decode tables made beforehand (ratio not taken on it).\n");
    printf("parity bytes identical to ISA-L with the same matrix, decodes exact: %s\n\n", identical ? "yes" : "NO");

    // Encode figures of every kernel this machine has, for (28, 8).
    int saved = VanderGetKernel();
    for (int kern = VANDER_KERNEL_SCALAR; kern <= VANDER_KERNEL_GFNI512; ++kern) {
        if (!VanderSetKernel(kern)) continue;
        Row r = RunCase(28, 8, &identical);
        printf("kernel %-12s (28, 8): encode %6.0f MB/s (%.2f x ISA-L), decode %6.0f MB/s (%.2f x ISA-L)\n",
               VanderKernelName(kern), r.enc, r.enc / r.encIsal, r.dec, r.dec / r.decIsal);
    }
    VanderSetKernel(saved);

    // Per-packet cost of the send path: RTP header, copy for the group and the store,
    // parity every 28 packets at redundancy 30.
    {
        TestSender tx;
        tx.keepSent = false;
        const Bytes payload = Payload(952, 1);
        for (int i = 0; i < 28 * 100; ++i) tx.Send(payload);  // warm up
        const int packets = 28 * (quick ? 200 : 20000);
        g_allocs = 0;
        g_counting = true;
        auto t0 = Clock::now();
        for (int i = 0; i < packets; ++i) tx.Send(payload);
        double el = std::chrono::duration<double>(Clock::now() - t0).count();
        g_counting = false;
        printf("\nsend path (k 28, redundancy 30, 952-byte payloads, store on): %.0f ns/packet, "
               "%ld heap allocations in %d packets\n",
               el * 1e9 / packets, g_allocs.load(), packets);
    }
    // A coder that no longer matches ISA-L or decodes wrong fails the run, whatever its speed.
    if (!identical) printf("FAILED: parity differs from ISA-L or a decode was not exact\n");
    return identical ? 0 : 1;
}
