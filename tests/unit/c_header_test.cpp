#include <gtest/gtest.h>

extern "C" int qeloem_c_header_probe(void);

TEST(CHeader, CompilesAsCAndAgreesWithCxx) {
    // 28-byte query record, last error code 246, null handle.
    EXPECT_EQ(qeloem_c_header_probe(), 28 + 246 + 1);
}
