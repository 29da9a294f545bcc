// bitfile_date: the first "dddd/dd/dd" that starts within the first 256 bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware_images.h"

namespace {

// Checks bitfile_date against a table of cases, each placing texts at offsets in a 512-byte block
// of 0xFF and naming the expected date, or 0 for none. The cases probe the 256-byte start window,
// malformed digit groups and which of two dates wins. Separate tests pass blocks of exactly 265
// bytes, so an over-read shows under the sanitizer, and a null pointer.
struct placed_text {
    std::size_t offset;
    std::string text; // may hold NULs
};

struct date_case {
    const char *what;
    std::vector<placed_text> texts;
    // The date's eight digits in order, e.g. "2012/03/05" gives 20120305, or 0 when nothing is
    // found.
    int date;
};

// Lets gtest print a failing case by its description.
std::ostream &operator<<(std::ostream &os, const date_case &c) { return os << c.what; }

const date_case date_cases[] = {
    {"at offset 0", {{0, "2012/03/05"}}, 20120305},
    {"at offset 255", {{255, "2012/03/05"}}, 20120305},
    {"at offset 256", {{256, "2012/03/05"}}, 0},
    {"nothing", {}, 0},
    {"letter among the digits, later date found", {{0, "20a2/03/05"}, {40, "2011/06/28"}}, 20110628},
    {"earlier date wins", {{10, "1999/12/31"}, {100, "2012/03/05"}}, 19991231},
    {"earlier date wins even if it is later in time", {{3, "2012/03/05"}, {60, "1999/12/31"}}, 20120305},
    {"dashes are no date", {{0, "2012-03-05"}}, 0},
    {"one-digit month", {{0, "2012/3/05 "}}, 0},
    {"one-digit day", {{0, "2012/03/5x"}}, 0},
    {"digit run before the date", {{0, "12012/03/05"}}, 20120305},
    {"slash in place of a digit", {{0, "2012//3/05"}}, 0},
    {"largest number", {{7, "9999/99/99"}}, 99999999},
    {"within a date field", {{90, std::string("c\0\x0b" "2011/09/13\0", 14)}}, 20110913},
};

class BitfileDate : public testing::TestWithParam<date_case> {};

TEST_P(BitfileDate, FindsTheFirstDate) {
    // 0xFF fills the rest so no byte outside the placed texts is a digit or a slash.
    std::vector<unsigned char> data(512, 0xFF);
    for (const placed_text &t : GetParam().texts) {
        std::memcpy(data.data() + t.offset, t.text.data(), t.text.size());
    }
    EXPECT_EQ(bitfile_date(data.data()), GetParam().date);
}

INSTANTIATE_TEST_SUITE_P(Images, BitfileDate, testing::ValuesIn(date_cases));

TEST(BitfileDateBounds, ReadsNoMoreThan265Bytes) {
    // Blocks of exactly 265 bytes: a read beyond shows under the address sanitizer.
    std::unique_ptr<unsigned char[]> with_date(new unsigned char[265]);
    std::memset(with_date.get(), '7', 265);
    // A date at 255 ends at byte 265 (255 + 10), the last byte of the block.
    std::memcpy(with_date.get() + 255, "2010/12/15", 10);
    EXPECT_EQ(bitfile_date(with_date.get()), 20101215);

    std::unique_ptr<unsigned char[]> digits_only(new unsigned char[265]);
    std::memset(digits_only.get(), '7', 265);
    // Digits only and no slash: the search must give 0 without stepping past the block.
    EXPECT_EQ(bitfile_date(digits_only.get()), 0);
}

TEST(BitfileDateBounds, NullDataHasNoDate) { EXPECT_EQ(bitfile_date(nullptr), 0); }

} // namespace
