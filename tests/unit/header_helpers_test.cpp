// The inline helpers of the public headers: version word packings, timecode words, BCD dates.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "qeloem.h"

namespace {

// One version given in both 32-bit packings and as its four parts, so each row can be checked in
// both directions.
struct version_case {
    uint32_t driver; // driver packing
    uint32_t record; // record packing
    unsigned major, minor, patch, fix;
};

const version_case version_cases[] = {
    {0x40700, 0x7040000, 4, 7, 0, 0},        // this library, 4.7.0.0
    {0xF02010D, 0x1020F0D, 2, 1, 13, 15},    // the release 2.1.13.15
    {0x502010C, 0x102050C, 2, 1, 12, 5},     // older firmware 2.1.12.5
    {0x00020012, 0x00020012, 2, 0, 18, 0},   // a three-part version, 2.0.18
    {0xFFFFFFFF, 0xFFFFFFFF, 255, 255, 255, 255},
    {0, 0, 0, 0, 0, 0},
};

class VersionWord : public ::testing::TestWithParam<version_case> {};

TEST_P(VersionWord, UnpacksBothPackings) {
    const version_case &c = GetParam();
    // Each word is unpacked with its own packing, and the word is streamed in hex so a failure
    // names its row.
    for (auto [word, packing] : {std::pair{c.driver, LUMSTAGE_PACKING_DRIVER},
                                 std::pair{c.record, LUMSTAGE_PACKING_RECORD}}) {
        const lumstage_version_parts v = lumstage_version_unpack(word, packing);
        EXPECT_EQ(v.major, c.major) << std::hex << word;
        EXPECT_EQ(v.minor, c.minor) << std::hex << word;
        EXPECT_EQ(v.patch, c.patch) << std::hex << word;
        EXPECT_EQ(v.fix, c.fix) << std::hex << word;
    }
}

TEST_P(VersionWord, PacksAndRepacks) {
    const version_case &c = GetParam();
    const lumstage_version_parts parts = {c.major, c.minor, c.patch, c.fix};
    EXPECT_EQ(lumstage_version_pack(parts, LUMSTAGE_PACKING_DRIVER), c.driver);
    EXPECT_EQ(lumstage_version_pack(parts, LUMSTAGE_PACKING_RECORD), c.record);
    // Repacking in either direction must equal packing the parts directly, so repack agrees with
    // unpack followed by pack.
    EXPECT_EQ(lumstage_version_repack(c.driver, LUMSTAGE_PACKING_DRIVER, LUMSTAGE_PACKING_RECORD),
              c.record);
    EXPECT_EQ(lumstage_version_repack(c.record, LUMSTAGE_PACKING_RECORD, LUMSTAGE_PACKING_DRIVER),
              c.driver);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionWord, ::testing::ValuesIn(version_cases));

TEST(VersionWord, PackKeepsTheLowEightBitsOfEachPart) {
    const lumstage_version_parts parts = {0x104, 0x207, 0x300, 0x400};
    EXPECT_EQ(lumstage_version_pack(parts, LUMSTAGE_PACKING_DRIVER), 0x40700u);
}

TEST(VersionWord, LibraryConstantsAgree) {
    // The library's own version word must unpack, in driver packing, into the four separate
    // version constants.
    const lumstage_version_parts v = lumstage_version_unpack(SV_VERSION_WORD, LUMSTAGE_PACKING_DRIVER);
    EXPECT_EQ(v.major, unsigned(SV_VERSION_MAJOR));
    EXPECT_EQ(v.minor, unsigned(SV_VERSION_MINOR));
    EXPECT_EQ(v.patch, unsigned(SV_VERSION_PATCH));
    EXPECT_EQ(v.fix, unsigned(SV_VERSION_FIX));
}

struct timecode_case {
    unsigned hours, minutes, seconds, frames;
    uint32_t word;
};

// Each word holds the four fields as two BCD digits each, with hours in the top byte down to
// frames in the low byte, so 12:34:56:29 is 0x12345629.
const timecode_case timecode_cases[] = {
    {1, 0, 0, 0, 0x01000000}, {1, 2, 3, 4, 0x01020304},   {12, 34, 56, 29, 0x12345629},
    {23, 59, 59, 39, 0x23595939}, {0, 0, 0, 0, 0},        {1, 0, 2, 11, 0x01000211},
};

class TimecodeWord : public ::testing::TestWithParam<timecode_case> {};

TEST_P(TimecodeWord, PacksAndUnpacks) {
    const timecode_case &c = GetParam();
    EXPECT_EQ(sv_timecode_pack(c.hours, c.minutes, c.seconds, c.frames), c.word);
    // The outputs start at 99, so a field that unpack failed to write cannot match by chance.
    unsigned h = 99, m = 99, s = 99, f = 99;
    sv_timecode_unpack(c.word, &h, &m, &s, &f);
    EXPECT_EQ(h, c.hours);
    EXPECT_EQ(m, c.minutes);
    EXPECT_EQ(s, c.seconds);
    EXPECT_EQ(f, c.frames);
}

TEST_P(TimecodeWord, AgreesWithTheTextCalls) {
    const timecode_case &c = GetParam();
    // Thirteen bytes hold the widest text the formatter writes, including its NUL.
    char text[13];
    ASSERT_EQ(sv_timecode_to_text(nullptr, c.word, text), SV_OK);
    uint32_t back = 0xFFFFFFFF;
    ASSERT_EQ(sv_timecode_from_text(nullptr, text, &back), SV_OK);
    // The parsed text is compared with a fresh pack of the fields, which the previous test pins to
    // the row's word.
    EXPECT_EQ(back, sv_timecode_pack(c.hours, c.minutes, c.seconds, c.frames)) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, TimecodeWord, ::testing::ValuesIn(timecode_cases));

TEST(TimecodeWord, UnpackLeavesTheFlagsOutAndTakesNullOutputs) {
    unsigned h = 0, f = 0;
    // The frames byte 0xC5 unpacks as 5, so its two top bits are flags and not digits. The minutes
    // and seconds pointers are null and must be skipped.
    sv_timecode_unpack(0x102030C5, &h, nullptr, nullptr, &f);
    EXPECT_EQ(h, 10u);
    EXPECT_EQ(f, 5u);
}

TEST(Bcd, BothWays) {
    // sv_bcd_to_uint reads each nibble as one decimal digit, with the most significant nibble
    // first.
    EXPECT_EQ(sv_bcd_to_uint(0x2011), 2011u);
    EXPECT_EQ(sv_bcd_to_uint(0x12345678), 12345678u);
    EXPECT_EQ(sv_bcd_to_uint(0), 0u);
    EXPECT_EQ(sv_uint_to_bcd2(42), 0x42u);
    EXPECT_EQ(sv_uint_to_bcd2(7), 0x07u);
    // sv_uint_to_bcd2 keeps only the last two decimal digits, so 123 becomes 0x23.
    EXPECT_EQ(sv_uint_to_bcd2(123), 0x23u);
}

TEST(VersionEntry, DateAndTimeFromBcd) {
    sv_version entry;
    std::memset(&entry, 0, sizeof entry);
    entry.date = 0x13092011; // day 13, month 09, year 2011
    entry.time = 0x00301300; // 13:30
    unsigned year = 0, month = 0, day = 0, hours = 0, minutes = 0;
    // The date word has the day in its top byte, the month next, and the year as four BCD digits
    // in the low half. The time word has minutes in bits 16 to 23 and hours in bits 8 to 15.
    sv_version_date(&entry, &year, &month, &day);
    sv_version_time(&entry, &hours, &minutes);
    EXPECT_EQ(year, 2011u);
    EXPECT_EQ(month, 9u);
    EXPECT_EQ(day, 13u);
    EXPECT_EQ(hours, 13u);
    EXPECT_EQ(minutes, 30u);
}

} // namespace
