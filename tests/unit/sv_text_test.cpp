// Timecode text both ways, the version text and the sleep call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "qeloem.h"

namespace {

struct to_text_case {
    uint32_t word;
    const char *text; // what a reader sees up to the first NUL
};

std::ostream &operator<<(std::ostream &os, const to_text_case &c) {
    return os << "0x" << std::hex << c.word;
}

const to_text_case to_text_cases[] = {
    {0x01000000, "01:00:00:00"},
    {0x12345629, "12:34:56:29"},
    {0x10203045, "10:20:30.05"},
    {0x102030C5, "10:20:30.05*"},
    {0x01000040, "01:00:00.00"},
    {0x01000080, "01:00:00:00*"},
    {0x00000000, "00:00:00:00"},
    // Bits 15, 23 and 30-31 are not shown.
    {0xC0808000, "00:00:00:00"},
    // Every field at its widest: the text and its NUL fill exactly 13 bytes.
    {0x3F7F7FFF, "3f:7f:7f.3f*"},
};

class TimecodeToText : public testing::TestWithParam<to_text_case> {};

TEST_P(TimecodeToText, Formats) {
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(sv_timecode_to_text(nullptr, GetParam().word, buffer), SV_OK);
    EXPECT_STREQ(buffer, GetParam().text);
    // Nothing beyond the 13 bytes the caller promises is touched.
    for (std::size_t i = 13; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'x') << i;
}

INSTANTIATE_TEST_SUITE_P(Timecode, TimecodeToText, testing::ValuesIn(to_text_cases));

TEST(Timecode, NullBufferIsRefused) {
    EXPECT_EQ(sv_timecode_to_text(nullptr, 0x01000000, nullptr), SV_ERROR_PARAMETER);
}

struct from_text_case {
    const char *text;
    uint32_t word;
};

std::ostream &operator<<(std::ostream &os, const from_text_case &c) {
    return os << '"' << c.text << '"';
}

const from_text_case from_text_cases[] = {
    {"01:00:00:00", 0x01000000},
    {"1:2:3:4", 0x01020304},
    {"10:20:30;15", 0x10203015},
    {"10:20:30+15", 0x10203015},
    {"10.20.30.15", 0x10203015},
    {"123:45", 0x12450000},       // the third digit of a field is skipped
    {"00:00:00:00:99", 0},        // reading ends after the fourth separator
    {"01:02:03:04:99", 0x01020304},
    {"12:34", 0x12340000},        // a separated text fills from the hours
    {"5:", 0x05000000},
    {":5", 0x00050000},
    {"::::", 0},
    {"1a:2b", 0x01020000},        // letters are skipped in the separated form
    {" 1 : 2 ", 0x01020000},
    {"-1:2", 0x01020000},          // a sign is just another skipped character here
    {"12345678", 0x12345678},
    {"1234", 0x00001234},          // an unseparated text fills from the frames
    {"-1234", 0x00001234},
    {"+99", 0x00990000},           // a plus sign separates: this is 99 minutes
    {"  42", 0x00000042},
    {"12ab", 0x00000012},          // letters end the number in the unseparated form
    {"123456789", 0x12345678},     // only the first eight characters count
    {"99999999", 0x99999999},
    {"-9999999", 0x09999999},
    {"abc", 0},
    {"", 0},
    {"-", 0},
};

class TimecodeFromText : public testing::TestWithParam<from_text_case> {};

TEST_P(TimecodeFromText, Parses) {
    uint32_t word = 0xDEADBEEF;
    ASSERT_EQ(sv_timecode_from_text(nullptr, GetParam().text, &word), SV_OK);
    EXPECT_EQ(word, GetParam().word) << std::hex << word;
}

INSTANTIATE_TEST_SUITE_P(Timecode, TimecodeFromText, testing::ValuesIn(from_text_cases));

TEST(Timecode, NullResultPointerIsAllowed) {
    EXPECT_EQ(sv_timecode_from_text(nullptr, "01:00:00:00", nullptr), SV_OK);
    EXPECT_EQ(sv_timecode_from_text(nullptr, "1234", nullptr), SV_OK);
}

TEST(Timecode, NullTextIsRefusedAndGivesZero) {
    uint32_t word = 0xDEADBEEF;
    EXPECT_EQ(sv_timecode_from_text(nullptr, nullptr, &word), SV_ERROR_PARAMETER);
    EXPECT_EQ(word, 0u);
}

TEST(Timecode, ShortTextAtTheEndOfItsBufferIsNotOverread) {
    // A heap block of exactly the text's size: reading past the NUL would show under the
    // address sanitizer.
    for (const char *text : {"12", "1:2", "", "7"}) {
        const std::size_t n = std::strlen(text) + 1;
        std::unique_ptr<char[]> exact(new char[n]);
        std::memcpy(exact.get(), text, n);
        uint32_t word = 0;
        EXPECT_EQ(sv_timecode_from_text(nullptr, exact.get(), &word), SV_OK) << text;
    }
}

TEST(Timecode, TextRoundTrip) {
    for (uint32_t word : {0x01000000u, 0x23595929u, 0x00000001u, 0x10203015u}) {
        char text[13];
        ASSERT_EQ(sv_timecode_to_text(nullptr, word, text), SV_OK);
        uint32_t back = 0;
        ASSERT_EQ(sv_timecode_from_text(nullptr, text, &back), SV_OK);
        EXPECT_EQ(back, word) << text;
    }
}

// '9' a digit, '_' a blank or a digit, anything else itself; the month one of the twelve.
bool is_build_stamp(const std::string &stamp) {
    const std::string form = "Mmm _9 9999  99:99:99";
    if (stamp.size() != form.size()) return false;
    for (std::size_t i = 3; i < form.size(); ++i) {
        const char c = stamp[i];
        const bool digit = c >= '0' && c <= '9';
        if ((form[i] == '9' && !digit) || (form[i] == '_' && !digit && c != ' ') ||
            (form[i] != '9' && form[i] != '_' && c != form[i]))
            return false;
    }
    const std::size_t month = std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(stamp.substr(0, 3));
    return month != std::string::npos && month % 3 == 0;
}

TEST(VersionText, StampFormItself) {
    EXPECT_TRUE(is_build_stamp("Mar  6 2012  13:30:19"));
    EXPECT_TRUE(is_build_stamp("Dec 31 1999  23:59:59"));
    for (const char *wrong : {"Mar 6 2012  13:30:19", "Mar  6 2012 13:30:19", "Mrz  6 2012  13:30:19",
                              "Mar  6 2012  13:30", "arM  6 2012  13:30:19"})
        EXPECT_FALSE(is_build_stamp(wrong)) << wrong;
}

TEST(VersionText, VersionAndBuildStamp) {
    char version[16];
    char stamp[24];
    std::memset(stamp, 'x', sizeof stamp);
    ASSERT_EQ(sv_version_text(nullptr, version, stamp), SV_OK);
    EXPECT_STREQ(version, "4.7.0.0");
    // "Mar  6 2012  13:30:19": month, day right-aligned in two places, year, two blanks, time.
    EXPECT_TRUE(is_build_stamp(stamp)) << stamp;
    EXPECT_EQ(std::strlen(stamp), 21u);
}

TEST(VersionText, NullBuffersAreRefused) {
    char buffer[24];
    EXPECT_EQ(sv_version_text(nullptr, nullptr, buffer), SV_ERROR_PARAMETER);
    EXPECT_EQ(sv_version_text(nullptr, buffer, nullptr), SV_ERROR_PARAMETER);
}

TEST(Sleep, ShortAndNegativeCountsReturn) {
    // A negative count must not turn into an endless wait; the call returning at all is the check.
    for (int us : {0, 1, 999, 1000, -1, -1000000, INT32_MIN}) EXPECT_EQ(sv_sleep_us(nullptr, us), SV_OK) << us;
}

} // namespace
