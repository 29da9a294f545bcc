// wsprintfA: Windows' own format grammar, with the results Windows gives. Not printf's: 'l' is
// 32 bits, I/I32/I64 are sizes, %p has no 0x, and there is no floating point.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "semantics.h"

namespace semantics {
namespace {

enum class Arg { None, Int, Int64, Pointer, String, WideString, TwoInts };

struct FormatCase {
    const char *format;
    Arg arg;
    long long value;
    const void *pointer;
    const char *expected;
};

int format(char *buffer, const FormatCase &c) {
    switch (c.arg) {
    case Arg::None: return wsprintfA(buffer, c.format);
    case Arg::Int: return wsprintfA(buffer, c.format, static_cast<int>(c.value));
    case Arg::Int64: return wsprintfA(buffer, c.format, c.value);
    case Arg::Pointer: return wsprintfA(buffer, c.format, c.pointer);
    case Arg::String: return wsprintfA(buffer, c.format, static_cast<const char *>(c.pointer));
    case Arg::WideString:
        return wsprintfA(buffer, c.format, static_cast<const char16_t *>(c.pointer));
    case Arg::TwoInts:
        return wsprintfA(buffer, c.format, static_cast<int>(c.value), static_cast<int>(c.value));
    }
    return -1;
}

void PrintTo(const FormatCase &c, std::ostream *os) { *os << '"' << c.format << '"'; }

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, GivesWhatWindowsGives) {
    const FormatCase &c = GetParam();
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(format(buffer, c), static_cast<int>(std::strlen(c.expected)));
    EXPECT_STREQ(buffer, c.expected);
}

const char16_t kWide[] = u"wide";
const void *pointer_value(uintptr_t v) { return reinterpret_cast<const void *>(v); }

const FormatCase format_cases[] = {
    // 'l' is 32 bits, as Windows' LONG; the sign comes before the zeros.
    {"%010ld", Arg::Int, -1, nullptr, "-000000001"},
    {"%ld", Arg::Int, 4000000000LL, nullptr, "-294967296"},
    {"%lu", Arg::Int, 4000000000LL, nullptr, "4000000000"},
    {"%d", Arg::Int, -2147483647LL - 1, nullptr, "-2147483648"},
    {"%i", Arg::Int, -3, nullptr, "-3"},
    {"%u", Arg::Int, -1, nullptr, "4294967295"},
    {"%x", Arg::Int, -1, nullptr, "ffffffff"},
    {"%X", Arg::Int, 0xABC, nullptr, "ABC"},
    // I64 and I32 are sizes, not flags and widths.
    {"%I64X", Arg::Int64, 0, nullptr, "0"},
    {"%I64X", Arg::Int64, 0x123450067890ALL, nullptr, "123450067890A"},
    {"%I64d", Arg::Int64, 543210000000LL, nullptr, "543210000000"},
    {"%I64d", Arg::Int64, -1, nullptr, "-1"},
    {"%I64u", Arg::Int64, -1, nullptr, "18446744073709551615"},
    {"%I64X", Arg::Int64, -0x12345, nullptr, "FFFFFFFFFFFEDCBB"},
    {"%I32x", Arg::Int, 0x90ABCDEF, nullptr, "90abcdef"},
    {"%I64x|", Arg::Int64, 0x100000000LL, nullptr, "100000000|"},
    // Flags, width and precision.
    {"%05d", Arg::Int, -42, nullptr, "-0042"},
    {"%-5d|", Arg::Int, 42, nullptr, "42   |"},
    {"%-010d|", Arg::Int, 5, nullptr, "5         |"},
    {"%.5d", Arg::Int, 42, nullptr, "00042"},
    {"%8.3d|", Arg::Int, 7, nullptr, "     007|"},
    {"%-8.3d|", Arg::Int, -7, nullptr, "-07     |"},
    {"%.0d|", Arg::Int, 0, nullptr, "0|"},
    {"%#x", Arg::Int, 255, nullptr, "0xff"},
    {"%#X", Arg::Int, 255, nullptr, "0XFF"},
    {"%#06x", Arg::Int, 255, nullptr, "0x0000ff"},
    // Characters and strings; h makes them narrow, l and w wide.
    {"%c%c", Arg::TwoInts, 'a', nullptr, "aa"},
    {"%3c|", Arg::Int, 'q', nullptr, "  q|"},
    {"%-3c|", Arg::Int, 'q', nullptr, "q  |"},
    {"%hc", Arg::Int, 'n', nullptr, "n"},
    {"%lc", Arg::Int, u'w', nullptr, "w"},
    {"%C", Arg::Int, u'W', nullptr, "W"},
    {"%s", Arg::String, 0, "text", "text"},
    {"%hs", Arg::String, 0, "narrow", "narrow"},
    {"%.3s", Arg::String, 0, "abcdef", "abc"},
    {"%.0s|", Arg::String, 0, "abc", "abc|"},
    {"%10.2s|", Arg::String, 0, "abc", "        ab|"},
    {"%-6s|", Arg::String, 0, "ab", "ab    |"},
    {"%s", Arg::String, 0, nullptr, "(null)"},
    {"%ls", Arg::WideString, 0, kWide, "wide"},
    {"%S", Arg::WideString, 0, kWide, "wide"},
    {"%ws", Arg::WideString, 0, kWide, "wide"},
    // What the grammar does not know is printed as text (after the padding), without taking an
    // argument; floating point, '+', ' ', '*' and "ll" are not known.
    {"%%", Arg::None, 0, nullptr, "%"},
    {"%%d", Arg::None, 0, nullptr, "%d"},
    {"%e", Arg::None, 0, nullptr, "e"},
    {"%f|", Arg::None, 0, nullptr, "f|"},
    {"%5z|", Arg::None, 0, nullptr, "     z|"},
    {"%+d", Arg::None, 0, nullptr, "+d"},
    {"% d", Arg::None, 0, nullptr, " d"},
    {"%*d", Arg::None, 0, nullptr, "*d"},
    {"%lld", Arg::None, 0, nullptr, "ld"},
    {"%#o", Arg::None, 0, nullptr, "o"},
    {"ab%", Arg::None, 0, nullptr, "ab"},
#if UINTPTR_MAX > 0xFFFFFFFFu
    // A 64-bit build reads pointer-sized arguments as 64 bits and prints %p with 16 digits, as
    // 64-bit Windows does.
    {"%p", Arg::Pointer, 0, pointer_value(0x1234), "0000000000001234"},
    {"%p", Arg::Pointer, 0, pointer_value(uintptr_t(-0x12345)), "FFFFFFFFFFFEDCBB"},
    {"%Ix", Arg::Pointer, 0, pointer_value(0x123450067890AULL), "123450067890a"},
    {"%Id", Arg::Pointer, 0, pointer_value(uintptr_t(-12345)), "-12345"},
#else
    {"%p", Arg::Pointer, 0, pointer_value(0x1234), "00001234"},
    {"%p", Arg::Pointer, 0, pointer_value(uintptr_t(-0x12345)), "FFFEDCBB"},
    {"%Ix", Arg::Pointer, 0, pointer_value(uintptr_t(-0x12345)), "fffedcbb"},
    {"%Id", Arg::Pointer, 0, pointer_value(uintptr_t(-12345)), "-12345"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Table, Format, testing::ValuesIn(format_cases));

struct LimitCase {
    std::string format;
    std::string argument; // for one %s; without it the call passes the number 0
    std::string expected;
    int result;
};

class FormatLimit : public testing::TestWithParam<LimitCase> {};

// The output stops at 1023 characters and the terminator, whatever the format asks for; a
// buffer of 1024 is always enough. When the output reaches the limit the call returns 1024.
TEST_P(FormatLimit, StopsAt1024BytesWithTheTerminator) {
    const LimitCase &c = GetParam();
    char buffer[2048];
    std::memset(buffer, '#', sizeof buffer);
    int n = c.argument.empty() ? wsprintfA(buffer, c.format.c_str(), 0)
                               : wsprintfA(buffer, c.format.c_str(), c.argument.c_str());
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(std::string(buffer), c.expected);
    EXPECT_EQ(buffer[1024], '#'); // nothing written past the limit
}

const LimitCase limit_cases[] = {
    {"%s", std::string(3000, 'z'), std::string(1023, 'z'), 1024},
    {"%s", std::string(1023, 'y'), std::string(1023, 'y'), 1024},
    {"%s", std::string(1022, 'y'), std::string(1022, 'y'), 1022},
    {std::string(1500, 'f'), "", std::string(1023, 'f'), 1024},
    {"%2000d", "", std::string(1022, ' ') + "0", 1024},
    {"ab%-2000d|", "", "ab0" + std::string(1020, ' '), 1024},
};

INSTANTIATE_TEST_SUITE_P(Table, FormatLimit, testing::ValuesIn(limit_cases));

} // namespace
} // namespace semantics
