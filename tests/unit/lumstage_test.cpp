// The wire helpers of lumstage.h: record set-up and 32-bit words (the version words are tested
// with the other header helpers).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "lumstage.h"

namespace {

TEST(RecordInit, ZeroesTheRecordAndFillsSizeAndMagic) {
    lumstage_control record;
    // Filling with 0xAA first makes any byte that init leaves alone show up as non-zero.
    std::memset(&record, 0xAA, sizeof record);
    lumstage_record_init(&record, sizeof record);
    // The size field takes the size passed in, which is 304 for this record. The magic is fixed,
    // and opcode and result start at zero.
    EXPECT_EQ(record.header.size, 304u);
    EXPECT_EQ(record.header.magic, 11203u);
    EXPECT_EQ(record.header.opcode, 0u);
    EXPECT_EQ(record.header.result, 0);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
    for (size_t i = sizeof record.header; i < sizeof record; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(RecordInit, StaysWithinTheGivenSize) {
    unsigned char area[40];
    std::memset(area, 0xAA, sizeof area);
    // Only 24 of the 40 bytes are handed over. Bytes 16 to 23 come back zero and bytes from 24 on
    // keep their fill, so init writes no further than the size it is told.
    lumstage_record_init(area, 24);
    EXPECT_EQ(lumstage_get32(area, 0), 24u);
    for (size_t i = 16; i < 24; ++i) EXPECT_EQ(area[i], 0) << i;
    for (size_t i = 24; i < sizeof area; ++i) EXPECT_EQ(area[i], 0xAA) << i;
}

TEST(Word32, IsLittleEndianAtAnyOffset) {
    unsigned char area[12];
    std::memset(area, 0xEE, sizeof area);
    // Offset 3 is unaligned, and the low byte 0x44 is stored first.
    lumstage_put32(area, 3, 0x11223344u);
    const unsigned char expected[12] = {0xEE, 0xEE, 0xEE, 0x44, 0x33, 0x22,
                                        0x11, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(area, expected, sizeof area), 0);
    EXPECT_EQ(lumstage_get32(area, 3), 0x11223344u);
    // Reading at offset 4 takes 0x33, 0x22, 0x11 and 0xEE, least significant first, giving
    // 0xEE112233.
    EXPECT_EQ(lumstage_get32(expected, 4), 0xEE112233u);
}

} // namespace
