// Status code texts: the fixed texts, the form of every other text, and the print call's stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <string>

#include "qeloem.h"

namespace {

// The fallback text for any code without an entry. As a std::string it is compared by content, not
// by pointer.
const std::string no_text = "Sorry, no error text available.";

struct given_text {
    int code;
    const char *text;
};

// The texts that operators and trace readers rely on, character for character.
const given_text given_texts[] = {
    {-1, "SV_ACTIVE"},
    {0, "SV_OK"},
    {1, "SV_ERROR_PARAMETER. Parameter error."},
    {2, "SV_ERROR_MALLOC. Memory allocation failed."},
    {3, "SV_ERROR_NOTIMPLEMENTED. A not implemented function was called."},
    {4, "SV_ERROR_BUFFERSIZE. Buffer too small."},
    {10, "SV_ERROR_SVNULL. Invalid SV handle."},
    {11, "SV_ERROR_SVMAGIC. Invalid SV magic number."},
    {21, "SV_ERROR_TIMECODE. Timecode not valid, format is 01:00:00:00."},
    {26, "SV_ERROR_TRANSFER. Transfer failed."},
    {30, "SV_ERROR_FIRMWARE. The firmware version is wrong."},
    {35, "SV_ERROR_PROGRAM. Illegal internal state."},
    {59, "SV_ERROR_HARDWARELOAD. Hardware failed to load."},
    {62, "SV_ERROR_WRONG_HARDWARE. Wrong hardware for operation."},
    {69, "SV_ERROR_FLASH_ERASETIMEOUT. A timeout during the erase of the flash appeared."},
    {70, "SV_ERROR_FLASH_VERIFY. Verify of the flash after programming failed."},
    {71, "SV_ERROR_EPLD_MAGIC. An EPLD with the wrong magic number detected."},
    {72, "SV_ERROR_EPLD_PRODUCT. An EPLD from the wrong device detected."},
    {73, "SV_ERROR_EPLD_CHIP. An EPLD with the wrong chip ID detected."},
    {74, "SV_ERROR_EPLD_VERSION. An EPLD with the wrong version detected."},
    {83, "SV_ERROR_IOCTL_FAILED. An ioctl operation failed."},
    {88, "SV_ERROR_TIMEOUT. Operation timed out."},
    {89, "SV_ERROR_CANCELED. Operation was cancelled."},
    {90, "SV_ERROR_UNKNOWNFLASH. This flash chip is not supported by the software."},
    {118, "SV_ERROR_FLASH_ERASEVERIFY. Verification of the flash erase failed."},
    {123, "SV_ERROR_EPLD_NOTFOUND. Could not find the PLD files needed to program the hardware."},
    {146, "SV_ERROR_OBSOLETE. A function was called that is obsolete."},
    {147, "SV_ERROR_DRIVER_MISMATCH. Driver and library version mismatch."},
    {154, "SV_ERROR_FIFOCLOSED. This command cannot be done while the FIFO is closed."},
    {155, "SV_ERROR_ALREADY_OPENED. The resource is already opened."},
    {160, "SV_ERROR_SVOPENSTRING. There is a syntax error in the sv_open() string."},
    {161, "SV_ERROR_DEVICEINUSE. The device is in use."},
    {162, "SV_ERROR_DEVICENOTFOUND. The device could not be found."},
    {163, "SV_ERROR_FLASH_WRITE. Flash write failed."},
    {166, "SV_ERROR_INTERNALMAGIC. An internal library check failed."},
    {202, "SV_ERROR_VERSION. Version mismatch detected."},
    {219, "SV_ERROR_SLEEPING. Driver is still in sleep mode. Please reopen video board."},
    {237, "SV_ERROR_DIRECT_CLOSED. This command cannot be done when a Direct API instance is closed."},
};

class GivenText : public testing::TestWithParam<given_text> {};

TEST_P(GivenText, IsExact) {
    const given_text &c = GetParam();
    // STREQ compares characters, so the whole text must match, including its final full stop. The
    // handle is null.
    EXPECT_STREQ(sv_error_text(nullptr, c.code), c.text);
}

INSTANTIATE_TEST_SUITE_P(ErrorText, GivenText, testing::ValuesIn(given_texts));

struct named_code {
    int code;
    const char *name;
};

// Built from the same X-macro list as the library's table. Each SV_ERROR_X row supplies a name, a
// code and a sentence, and only the code and the stringized name are kept here.
const named_code error_codes[] = {
#define SV_ERROR_X(name, code, sentence) {code, #name},
#include "qeloem_errors.inc"
#undef SV_ERROR_X
};

// Ascending order is checked where the table is built (a static_assert); what that cannot know is
// how long the list is and where it ends.
TEST(ErrorText, ListHasItsLengthAndEnds) {
    // 213 entries spread over codes 1 to 246 means the list has gaps, which the no-text tests
    // below cover.
    ASSERT_EQ(std::size(error_codes), 213u);
    EXPECT_EQ(error_codes[0].code, 1);
    EXPECT_STREQ(error_codes[0].name, "SV_ERROR_PARAMETER");
    EXPECT_EQ(error_codes[std::size(error_codes) - 1].code, 246);
    EXPECT_STREQ(error_codes[std::size(error_codes) - 1].name, "SV_ERROR_DIRECT_ANC_ALREADY_BOUND");
}

TEST(ErrorText, EveryErrorIsNameFullStopBlankAndASentence) {
    for (const named_code &c : error_codes) {
        const std::string text = sv_error_text(nullptr, c.code);
        const std::string lead = std::string(c.name) + ". ";
        // Every listed error must read as its own name, a full stop and a blank, followed by a
        // sentence.
        ASSERT_EQ(text.compare(0, lead.size(), lead), 0) << text;
        const std::string sentence = text.substr(lead.size());
        // At least two characters are needed: a capital letter to start and a full stop to end.
        ASSERT_GE(sentence.size(), 2u) << c.name;
        EXPECT_TRUE(sentence.front() >= 'A' && sentence.front() <= 'Z') << text;
        EXPECT_EQ(sentence.back(), '.') << text;
        // A doubled blank anywhere in the sentence fails the check.
        EXPECT_EQ(sentence.find("  "), std::string::npos) << text;
    }
}

TEST(ErrorText, CodesOutsideTheListHaveNoText) {
    std::set<int> listed;
    for (const named_code &c : error_codes) listed.insert(c.code);
    // Every code from -3 to 300 that is neither -1, 0 nor listed must fall back to no_text. The
    // codes -1 and 0 have bare names and are pinned in given_texts.
    for (int code = -3; code <= 300; ++code) {
        if (code == -1 || code == 0 || listed.count(code) != 0) continue;
        EXPECT_EQ(sv_error_text(nullptr, code), no_text) << code;
    }
}

TEST(ErrorText, EndMarkerAndFarValuesHaveNoText) {
    // 247 and 248 lie just past the last listed code, 246, and the two limits of a 32-bit int
    // stand in as far values.
    for (int code : {-2, 50, 129, 136, 247, 248, 100000, INT32_MIN, INT32_MAX})
        EXPECT_EQ(sv_error_text(nullptr, code), no_text) << code;
}

TEST(ErrorText, HandleIsNotLookedAt) {
    // Any pointer value is accepted; the lookup never touches it.
    auto *bogus = reinterpret_cast<sv_handle *>(static_cast<uintptr_t>(0x10));
    EXPECT_STREQ(sv_error_text(bogus, 0), "SV_OK");
}

struct printed {
    int code;
    const char *line;
};

// Listed codes, the two bare names, and unknown codes on both sides each print as their text
// followed by a newline.
const printed printed_lines[] = {
    {11, "SV_ERROR_SVMAGIC. Invalid SV magic number.\n"},
    {0, "SV_OK\n"},
    {-1, "SV_ACTIVE\n"},
    {5000, "Sorry, no error text available.\n"},
    {-7, "Sorry, no error text available.\n"},
};

class PrintError : public testing::TestWithParam<printed> {};

TEST_P(PrintError, WritesTheTextOnStandardErrorOnly) {
    // Both streams are captured before the call, so a stray write to standard output is caught
    // too.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sv_print_error(nullptr, GetParam().code);
    // Each GetCaptured call ends its own capture, and standard error is read back first.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, GetParam().line);
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(ErrorText, PrintError, testing::ValuesIn(printed_lines));

} // namespace
