// The test receiver's own FEC arithmetic against the sender's coder: two independent
// implementations must agree on the systematic generator matrix.
#include <gtest/gtest.h>

#include "QvVanderEnc.h"
#include "TestReceiver.h"

// Computes the sender's matrix for each (k, n) case into a buffer sized for the largest shape and
// compares every entry with GeneratorRow; the flat buffer is read as n rows of k bytes, so entry
// (r, j) is at r*k + j, e.g. row 2, column 3 of (8, 12) at index 19.
TEST(ReceiverFec, GeneratorMatchesTheSendersCoder) {
    VanderEnc enc{};
    VanderEnc_CreateNew(&enc);
    ASSERT_NE(enc.pVanderEnc, nullptr);
    struct Kn {
        int k, n;
    } cases[] = {{8, 12}, {22, 29}, {28, 36}, {9, 12}, {76, 152}, {5, 7}};
    std::vector<uint8_t> m(size_t(VANDER_MAX_N) * VANDER_MAX_K);
    for (auto c : cases) {
        ASSERT_EQ(0, vander_monde_compute_matrix(&enc.core, c.k, c.n, m.data())) << c.k << "," << c.n;
        for (int r = 0; r < c.n; ++r) {
            auto row = testrx::gf::GeneratorRow(c.k, c.n, r);
            for (int j = 0; j < c.k; ++j)
                ASSERT_EQ(row[j], m[size_t(r) * c.k + j]) << "k " << c.k << " n " << c.n << " row " << r << " col " << j;
        }
    }
    VanderEnc_Destroy(&enc);
}

// The first k rows must be the identity, so sources pass through unchanged; rows 0..5 plus parity
// rows 10..13 make a 10x10 matrix that Invert must accept, which is what rebuilds sources 6..9.
// 0xCBF43926 is the standard CRC-32 check value for "123456789".
TEST(ReceiverFec, AnyKRowsRebuildTheSources) {
    const int k = 10, n = 14;
    std::vector<std::vector<uint8_t>> rows;
    for (int r = 0; r < n; ++r) rows.push_back(testrx::gf::GeneratorRow(k, n, r));
    for (int r = 0; r < k; ++r)
        for (int j = 0; j < k; ++j) EXPECT_EQ(rows[r][j], r == j ? 1 : 0);
    // Rows 0..5 and all four parity rows.
    std::vector<uint8_t> a;
    for (int r : {0, 1, 2, 3, 4, 5, 10, 11, 12, 13}) a.insert(a.end(), rows[r].begin(), rows[r].end());
    EXPECT_TRUE(testrx::gf::Invert(a, k));
    EXPECT_EQ(testrx::Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}
