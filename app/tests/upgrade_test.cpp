// The updater's own logic against a scripted device library: answers, version report,
// verification, flash requests and the upgrade dialogue.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "fake_board.h"
#include "lumstage.h"
#include "upgrade.h"

// ---- Transfer buffers: every allocation of the flash buffer's size is tracked. ---------------

namespace {
// Array allocations of exactly this size count as the flash transfer buffer. It equals the
// buffer_length every flash request is expected to carry (8388608), so any other new[] of that
// size in the process is counted as well.
constexpr size_t transfer_size = 8388608;
// Buffers of transfer size allocated and not yet released. Tests expect 0 after program_image
// returns, whatever path it took.
int live_transfer_buffers = 0;
// Highest value live_transfer_buffers has reached since SetUp. The size tests expect 1, so
// program_image may hold only one transfer buffer at a time.
int most_live_transfer_buffers = 0;
// While set, every transfer-size request yields null. The throwing operator new[] turns that into
// std::bad_alloc; the nothrow form returns null.
bool fail_transfer_allocation = false;
// Pointers currently counted as transfer buffers. Only 64 can be recorded; a buffer beyond that
// raises the count but has no slot, so its release cannot lower the count.
void *tracked[64];

// Backs every replaced operator new[]. A request of transfer size is refused, or recorded and
// counted; any other size is plain malloc.
void *allocate(size_t size) {
    if (size == transfer_size) {
        if (fail_transfer_allocation) return nullptr;
        void *p = std::malloc(size);
        // Takes the first empty slot, so the slots reused after a release are found first.
        for (void *&slot : tracked)
            if (slot == nullptr) {
                slot = p;
                break;
            }
        ++live_transfer_buffers;
        if (live_transfer_buffers > most_live_transfer_buffers)
            most_live_transfer_buffers = live_transfer_buffers;
        return p;
    }
    // A zero-size request is turned into one byte, so new[] of zero elements still gets a pointer
    // of its own.
    return std::malloc(size == 0 ? 1 : size);
}

// Only a pointer found in the table lowers the count. The null check keeps delete[] of null from
// matching an empty slot; free of null does nothing.
void release(void *p) {
    for (void *&slot : tracked)
        if (p != nullptr && slot == p) {
            slot = nullptr;
            --live_transfer_buffers;
        }
    std::free(p);
}
} // namespace

// These replacements route every array new and delete in the test binary, the updater's included,
// through allocate and release. The scalar forms are left to the library.
void *operator new[](size_t size) {
    void *p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// Whichever array form the updater uses, a refusal reaches it either as null or as bad_alloc.
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete[](void *p) noexcept { release(p); }
// The sized form is replaced too, so the count stays right whichever delete[] the compiler picks.
void operator delete[](void *p, size_t) noexcept { release(p); }

// ---- Console helpers -------------------------------------------------------------------------

namespace {

// What one call wrote to standard output and to standard error, kept apart.
struct transcript {
    std::string out;
    std::string err;
};

// Both streams are captured before `f` runs and collected after it. Tests can then compare exact
// text and also require standard error to stay empty.
template <typename F> transcript capture(F &&f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    transcript t;
    t.out = testing::internal::GetCapturedStdout();
    t.err = testing::internal::GetCapturedStderr();
    return t;
}

// A scripted step in which the fake's version call succeeds and hands back `v`.
fake_step entry(const sv_version &v) { return {SV_OK, v}; }

// Sets the date, time and flags words; bit 0 of flags is the one printed as beta.
sv_version dated(sv_version v, uint32_t date, uint32_t time, uint32_t flags = 0) {
    v.date = date;
    v.time = time;
    v.flags = flags;
    return v;
}

// The status text printed for code 83, as the expected outputs show it.
const std::string ioctl_text = "SV_ERROR_IOCTL_FAILED. An ioctl operation failed.";

class UpdaterTest : public testing::Test {
protected:
    // Every test starts with a fresh fake board, no all-cards answer, a zeroed allocation probe,
    // and empty input. With empty input, a read_answer the test did not plan for gets EOF at once.
    void SetUp() override {
        board() = fake_board{};
        allcards = false;
        live_transfer_buffers = 0;
        most_live_transfer_buffers = 0;
        fail_transfer_allocation = false;
        feed("");
    }
    // The allocation probe is process-wide: a refusal must not reach the tests that follow.
    void TearDown() override {
        fail_transfer_allocation = false;
        remove_fed_input();
    }
};

} // namespace

// ---- read_answer -----------------------------------------------------------------------------

struct answer_case {
    // Also the suffix of the generated test name.
    const char *name;
    std::string input;
    // Expected results of successive read_answer calls. Input beyond the last one listed is not
    // checked.
    std::vector<int> answers;
};

class ReadAnswer : public UpdaterTest, public testing::WithParamInterface<answer_case> {};

TEST_P(ReadAnswer, GivesFirstCharacterOfEachLine) {
    feed(GetParam().input);
    // One read_answer per expected value. A read that consumed too much or too little shows up as
    // a wrong later answer.
    for (int expected : GetParam().answers) EXPECT_EQ(read_answer(), expected);
}

// Traced example: "y\r\n\nz\n" gives 'y' at the CR. The next read skips the LF, then meets the
// empty line and returns '\n'. Then comes 'z'. In "y\r\r\n" the second CR is an empty line of its
// own, and its LF is skipped, which leaves EOF.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadAnswer,
    testing::Values(answer_case{"Word", "yes\n", {'y', EOF}},
                    answer_case{"EmptyLineIsLineEnd", "\n", {'\n', EOF}},
                    answer_case{"EndOfInput", "", {EOF, EOF}},
                    answer_case{"LeadingBlankCounts", " y\n", {' '}},
                    answer_case{"NulSkipped", std::string("\0y\n", 3), {'y'}},
                    answer_case{"RestOfLineConsumed", "abc\nz\n", {'a', 'z', EOF}},
                    answer_case{"CarriageReturnEndsLine", "y\rn\n", {'y', 'n'}},
                    answer_case{"CrLfIsOneLineEnd", "y\r\nn\r\n\n", {'y', 'n', '\n', EOF}},
                    answer_case{"LfAfterCrSkippedOnce", "y\r\n\nz\n", {'y', '\n', 'z', EOF}},
                    answer_case{"CrCrIsAnEmptyLine", "y\r\r\n", {'y', '\r', EOF}},
                    answer_case{"CrAtEndOfInput", "y\r", {'y', EOF}},
                    answer_case{"LastLineWithoutLineEnd", "a", {'a', EOF}}),
    [](const testing::TestParamInfo<answer_case> &info) { return info.param.name; });

#ifndef _WIN32
// A bare CR ends the answer at once: nothing more is read while the writer stays silent. (Were
// the reader to wait for a possible LF, this test would never end.)
TEST_F(UpdaterTest, BareCarriageReturnAnswersWithoutMoreInput) {
    // A pipe stands in for standard input so the writing end can stay open and silent.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Only "y\r" is written. A reader that waited for an LF would block here forever, because the
    // write end is still open.
    ASSERT_EQ(write(fds[1], "y\r", 2), 2);
    // Keeps the real standard input so it can be put back at the end.
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    // Clears the end-of-file state left by the input SetUp fed, so stdin reads from the pipe.
    std::clearerr(stdin);
    // Drops any pending CR state from earlier reads on the old stream.
    forget_line_end();
    EXPECT_EQ(read_answer(), 'y');
    // The LF of a CR LF that comes later is still skipped.
    ASSERT_EQ(write(fds[1], "\nn\n", 3), 3);
    // The leftover LF is skipped first, so this read sees the "n" line.
    EXPECT_EQ(read_answer(), 'n');
    // Closing the only write end makes the next read hit end of input.
    close(fds[1]);
    EXPECT_EQ(read_answer(), EOF);
    // Restores the real standard input and clears the EOF the pipe left on stdin.
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    std::clearerr(stdin);
}
#endif

// ---- show_versions ---------------------------------------------------------------------------

namespace {
// The first entry of a device. show_versions takes the device count from device 0's first entry
// and the module count from each device's first entry. The count includes this entry: head(7) plus
// six flash areas makes seven calls.
sv_version head(uint32_t modules, uint32_t devices = 1) {
    return fake_version("clib-oem", 4, 7, 0, 0, "DebugVersion", devices, modules);
}
// A flash-area entry carrying the release version, so it counts toward verification when its
// description names one of the three words.
sv_version release_area(const char *description) {
    return fake_version("flash", 2, 1, 13, 15, description);
}
// How print_flash_line shows such an entry: the module name padded to 15 columns, then ": ". The
// 9-character version is right-aligned in 10 columns, which puts one space before it.
std::string release_line(const char *description) {
    return std::string("flash          :  2.1.13.15 ") + description + "\n";
}
} // namespace

struct versions_case {
    const char *name;
    // 0 asks for the summary line; any other value asks for the flash listing and verification.
    int mode;
    std::vector<fake_step> walk; // the fake ends it with SV_ERROR_PARAMETER
    // Exact expected standard output; standard error must stay empty.
    std::string out;
    int result;
};

class ShowVersions : public UpdaterTest, public testing::WithParamInterface<versions_case> {};

TEST_P(ShowVersions, PrintsAndDecides) {
    board().versions = GetParam().walk;
    int result = -1;
    // Starts at -1 so a missing call cannot pass as either expected result.
    const transcript t = capture([&] { result = show_versions(fake_handle(), GetParam().mode); });
    EXPECT_EQ(t.out, GetParam().out);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(result, GetParam().result);
}

// Key traces. With two matches the function returns before its error check, so no error line
// appears. With three matches it prints "complete" and still returns 0 on the error. 0x06032012 /
// 0x00301300 print as 2012/03/06 13:30. Prefix matching lets "pciversion2" and "clockB" count,
// while "flash2" and "Flash" are not flash areas. An empty walk ends at once with
// SV_ERROR_PARAMETER.
INSTANTIATE_TEST_SUITE_P(
    Walks, ShowVersions,
    testing::Values(
        versions_case{"SixAreasVerified",
                      1,
                      {entry(head(7)), entry(release_area("virtex a")), entry(release_area("spartan b")),
                       entry(release_area("firmware")), entry(release_area("virtex c")),
                       entry(release_area("spartan d")), entry(release_area("firmware"))},
                      release_line("virtex a") + release_line("spartan b") + release_line("firmware") +
                          release_line("virtex c") + release_line("spartan d") + release_line("firmware") +
                          "Verification complete.\n",
                      1},
        versions_case{"TwoMatchesFailNoErrorLine",
                      1,
                      {entry(head(7)), entry(release_area("virtex a")), entry(release_area("spartan b")),
                       fake_end(SV_ERROR_IOCTL_FAILED)},
                      release_line("virtex a") + release_line("spartan b") + "Verification failed.\n",
                      0},
        versions_case{"ThreeMatchesThenError",
                      1,
                      {entry(head(7)), entry(release_area("virtex a")), entry(release_area("spartan b")),
                       entry(release_area("firmware")), fake_end(SV_ERROR_IOCTL_FAILED)},
                      release_line("virtex a") + release_line("spartan b") + release_line("firmware") +
                          "Verification complete.\nError 83 '" + ioctl_text + "'\n",
                      0},
        versions_case{"WrongVersionOrWordNotCounted",
                      1,
                      {entry(head(5)), entry(release_area("virtex a")), entry(release_area("spartan b")),
                       entry(fake_version("flash", 2, 1, 13, 14, "firmware")),
                       entry(release_area("Virtex c"))},
                      release_line("virtex a") + release_line("spartan b") +
                          "flash          :  2.1.13.14 firmware\n" + release_line("Virtex c") +
                          "Verification failed.\n",
                      0},
        versions_case{"WordAnywhereCounts",
                      1,
                      {entry(head(4)), entry(release_area("my virtex")), entry(release_area("xspartanx")),
                       entry(release_area("the firmware"))},
                      release_line("my virtex") + release_line("xspartanx") +
                          release_line("the firmware") + "Verification complete.\n",
                      1},
        versions_case{"OnlyFlashModulesListed",
                      1,
                      {entry(head(5)), entry(fake_version("flash2", 2, 1, 13, 15, "virtex")),
                       entry(fake_version("pciversion", 2, 1, 13, 15, "virtex")),
                       entry(fake_version("clock", 2, 0, 19, 0, "spartan")),
                       entry(fake_version("Flash", 2, 1, 13, 15, "virtex"))},
                      "Verification failed.\n",
                      0},
        versions_case{"BetaAndDate",
                      1,
                      {entry(head(2)),
                       entry(dated(release_area("virtex x"), 0x06032012, 0x00301300, 1))},
                      "flash          :  2.1.13.15 beta (0) 2012/03/06 13:30 virtex x\n"
                      "Verification failed.\n",
                      0},
        versions_case{"DateOnlyWhenNonZero",
                      1,
                      {entry(head(3)), entry(dated(release_area("virtex x"), 0, 0x00000100)),
                       entry(dated(release_area("virtex y"), 0x01012011, 0))},
                      "flash          :  2.1.13.15 0000/00/00 01:00 virtex x\n"
                      "flash          :  2.1.13.15 2011/01/01 00:00 virtex y\n"
                      "Verification failed.\n",
                      0},
        versions_case{"DateBytesAreSigned",
                      1,
                      {entry(head(2)), entry(dated(release_area("virtex x"), 0x80019999u, 0x00ff0000))},
                      "flash          :  2.1.13.15 ffff9999/01/ffffff80 00:ffffffff virtex x\n"
                      "Verification failed.\n",
                      0},
        versions_case{"SummaryPciAndClock",
                      0,
                      {entry(head(4)), entry(fake_version("qeldriver", 4, 7, 0, 0, "")),
                       entry(fake_version("pciversion2", 2, 1, 13, 15, "")),
                       entry(fake_version("clockB", 2, 0, 19, 7, ""))},
                      "2.1.13.15_2.0.19\n",
                      1},
        versions_case{"SummaryWithoutClockHasNoLineEnd",
                      0,
                      {entry(head(2)), entry(fake_version("pciversion", 2, 1, 12, 5, ""))},
                      "2.1.12.5_",
                      1},
        versions_case{"SummaryError",
                      0,
                      {entry(head(4)), entry(fake_version("pciversion", 2, 1, 12, 5, "")),
                       fake_end(SV_ERROR_IOCTL_FAILED)},
                      "2.1.12.5_Error 83 '" + ioctl_text + "'\n",
                      0},
        versions_case{"FirstCallEndsListSummary", 0, {}, "", 1},
        versions_case{"FirstCallEndsListVerify", 1, {}, "Verification failed.\n", 0},
        versions_case{"SeveralDevices",
                      0,
                      {entry(head(2, 2)), entry(fake_version("pciversion", 2, 1, 12, 5, "")),
                       entry(head(2, 7)), entry(fake_version("clock", 2, 0, 18, 0, ""))},
                      "2.1.12.5_2.0.18\n",
                      1}),
    [](const testing::TestParamInfo<versions_case> &info) { return info.param.name; });

// Device 0 announces two devices and two modules. Device 1's first entry sets the module count to
// 1, and its device count of 7 is ignored. The walk therefore stops after three calls and never
// asks for the fourth entry.
TEST_F(UpdaterTest, WalkStopsAtTheCounts) {
    board().versions = {entry(head(2, 2)), entry(fake_version("pciversion", 2, 1, 12, 5, "")),
                        entry(head(1, 7)), entry(release_area("never asked"))};
    capture([] { EXPECT_EQ(show_versions(fake_handle(), 0), 1); });
    EXPECT_EQ(board().version_calls, 3);
}

// Board texts reach the console with every control character as '?': escape sequences cannot
// retitle or clear the terminal, and a line end inside a description cannot forge a line.
TEST_F(UpdaterTest, BoardTextsReachTheConsoleWithoutControlCharacters) {
    // ESC, BEL, CR, LF, tab, DEL and 0x01 each become one '?'. The UTF-8 bytes of "café" pass
    // unchanged. Verification still succeeds, because each description keeps its word.
    board().versions = {entry(head(4)),
                        entry(release_area("virtex \x1b]0;owned\x07 \x1b[2J")),
                        entry(release_area("spartan\r\nVerification complete.")),
                        entry(release_area("firmware\t\x7f\x01 caf\xc3\xa9"))};
    const transcript t = capture([] { EXPECT_EQ(show_versions(fake_handle(), 1), 1); });
    EXPECT_EQ(t.out, release_line("virtex ?]0;owned? ?[2J") +
                         release_line("spartan??Verification complete.") +
                         release_line("firmware??? caf\xc3\xa9") + "Verification complete.\n");
}

struct console_text_case {
    std::string in;
    // Size of the output buffer. At most size-1 characters are kept, before the terminating NUL:
    // "abcdef" with 4 gives "abc", and with 1 gives "".
    size_t size;
    std::string out;
};

TEST(ConsoleText, ReplacesControlCharactersAndKeepsTheRest) {
    const console_text_case cases[] = {
        {"virtex   20120306 ct4", 64, "virtex   20120306 ct4"},
        {"", 64, ""},
        {"\x1b[31mred\x1b[0m", 64, "?[31mred?[0m"},
        {"a\rb\nc\x08" "d\x7f", 64, "a?b?c?d?"},
        {std::string("\x01\x1f ~"), 64, "?? ~"},
        {"\xc3\xa9\xe2\x82\xac", 64, "\xc3\xa9\xe2\x82\xac"},
        {"abcdef", 4, "abc"},
        {"abcdef", 1, ""},
    };
    for (const console_text_case &c : cases) {
        // The buffer is filled with 'x' beforehand, so a leftover byte would not read as a
        // terminator by luck.
        std::string buffer(c.size, 'x');
        // The input is streamed after the assertion so a failure names the case.
        EXPECT_EQ(std::string(console_text(c.in.c_str(), buffer.data(), c.size)), c.out) << c.in;
    }
}

TEST_F(UpdaterTest, PrepareVersionCheckSendsControl73) {
    // A failing control status must come back unchanged. The log must hold exactly one
    // version-check command.
    board().control_result = SV_ERROR_IOCTL_FAILED;
    EXPECT_EQ(prepare_version_check(fake_handle()), SV_ERROR_IOCTL_FAILED);
    EXPECT_EQ(board().controls, std::vector<int>{LUMSTAGE_CONTROL_VERSIONCHECK});
}

// ---- program_image ---------------------------------------------------------------------------

namespace {
// Bytes i*7+1, wrapping at 256, so a shifted or shortened copy differs. The first byte is 1, which
// cannot be mistaken for zero padding.
std::vector<unsigned char> pattern(size_t size) {
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    return data;
}
} // namespace

struct size_case {
    const char *name;
    int target;
    int32_t size;
    const char *refusal; // null: the request is sent
};

class ProgramImageSize : public UpdaterTest, public testing::WithParamInterface<size_case> {};

// Sends an image of exactly the given size to one target. It checks for either the refusal text
// and no request, or one request carrying the image. In every case, refusals included, the
// transfer buffer is allocated exactly once and released.
TEST_P(ProgramImageSize, LimitPerChip) {
    const std::vector<unsigned char> data = pattern(static_cast<size_t>(GetParam().size));
    // Image bytes, label and size.
    const image_entry image{data.data(), "x", GetParam().size};
    const transcript t = capture(
        [&] { program_image(fake_handle(), 12, GetParam().target, image, release_fwversion, "d"); });
    if (GetParam().refusal != nullptr) {
        EXPECT_EQ(t.out, GetParam().refusal);
        EXPECT_TRUE(board().flashes.empty());
    } else {
        ASSERT_EQ(board().flashes.size(), 1u);
        EXPECT_EQ(board().flashes[0].target, GetParam().target);
        EXPECT_EQ(board().flashes[0].content, data);
    }
    EXPECT_EQ(live_transfer_buffers, 0);
    EXPECT_EQ(most_live_transfer_buffers, 1);
}

// Limits traced from the cases: targets 3 and 6 take up to 6291456 bytes. Targets 4 and 7 take up
// to 1048576, and so do 5 and 8. One byte more gives that group's refusal line.
INSTANTIATE_TEST_SUITE_P(
    Chips, ProgramImageSize,
    testing::Values(size_case{"SpartanAtLimit", 4, 1048576, nullptr},
                    size_case{"SpartanOverLimit", 4, 1048577, "Chip B to large\n"},
                    size_case{"SecondSpartanOverLimit", 7, 1048577, "Chip B to large\n"},
                    size_case{"VirtexAtLimit", 6, 6291456, nullptr},
                    size_case{"VirtexOverLimit", 6, 6291457, "Chip A to large\n"},
                    size_case{"FirstVirtexOverLimit", 3, 6291457, "Chip A to large\n"},
                    size_case{"CodecAtLimit", 8, 1048576, nullptr},
                    size_case{"CodecOverLimit", 5, 1048577, "Chip C to large\n"}),
    [](const testing::TestParamInfo<size_case> &info) { return info.param.name; });

TEST_F(UpdaterTest, ProgramImageSendsWholeZeroPaddedBuffer) {
    std::vector<unsigned char> data = pattern(196608);
    // A distinct last byte catches a copy that stops one byte short.
    data.back() = 0x5a;
    const image_entry image{data.data(), "", 196608};
    const transcript t = capture(
        [&] { program_image(fake_handle(), 11, 5, image, release_fwversion, "firmware"); });
    // The printed length is the whole transfer buffer, not the 196608-byte image.
    EXPECT_EQ(t.out, "Programming 11 5 2.1.13.15 8388608 'firmware'\n");
    ASSERT_EQ(board().flashes.size(), 1u);
    const fake_flash &f = board().flashes[0];
    EXPECT_EQ(f.buffer_length, 8388608u);
    EXPECT_EQ(f.upgrademode, 11);
    EXPECT_EQ(f.target, 5);
    // The release packed for the request: 13 in bits 0-7, 1 in 8-15, 2 in 16-23 and 15 in bits
    // 24-31.
    EXPECT_EQ(f.fwversion, 0x0F02010Du);
    EXPECT_EQ(f.description, "firmware");
    EXPECT_EQ(f.content, data); // and everything behind the image is zero
    EXPECT_EQ(live_transfer_buffers, 0);
}

TEST_F(UpdaterTest, ProgramImageFixIsSigned) {
    const unsigned char byte = 1;
    const image_entry image{&byte, "", 1};
    // The top byte 0x8F is printed as a signed char: 143 - 256 = -113. The lower bytes still print
    // as 2.1.13.
    const transcript t =
        capture([&] { program_image(fake_handle(), 12, 3, image, 0x8F02010Du, "virtex   1 ct4"); });
    EXPECT_EQ(t.out, "Programming 12 3 2.1.13.-113 8388608 'virtex   1 ct4'\n");
}

TEST_F(UpdaterTest, ProgramImageCutsLongDescription) {
    const unsigned char byte = 1;
    const image_entry image{&byte, "", 1};
    const std::string longtext(300, 'd');
    // A 300-character description must arrive cut to 255 characters.
    capture([&] { program_image(fake_handle(), 12, 4, image, release_fwversion, longtext.c_str()); });
    ASSERT_EQ(board().flashes.size(), 1u);
    EXPECT_EQ(board().flashes[0].description, std::string(255, 'd'));
}

TEST_F(UpdaterTest, ProgramImageFailureWaitsForOneLine) {
    // Only requests to target 4 fail.
    board().flash_results[4] = SV_ERROR_IOCTL_FAILED;
    // Two lines are fed; the failure prompt must take only the first.
    feed("whatever\nz\n");
    const unsigned char byte = 1;
    const image_entry image{&byte, "", 1};
    const transcript t =
        capture([&] { program_image(fake_handle(), 12, 4, image, release_fwversion, "s"); });
    EXPECT_EQ(t.out, "Programming 12 4 2.1.13.15 8388608 's'\n"
                     "program: res=83 '" + ioctl_text + "', press 'Enter' to continue.\n");
    EXPECT_EQ(read_answer(), 'z'); // exactly one line was taken
    EXPECT_EQ(live_transfer_buffers, 0);
}

TEST_F(UpdaterTest, ProgramImageFailureAtEndOfInputGoesOn) {
    // No input is fed beyond SetUp's empty stream, so the wait after the failure meets EOF, and
    // program_image must return rather than hang.
    board().flash_results[3] = SV_ERROR_FLASH_WRITE;
    const unsigned char byte = 1;
    const image_entry image{&byte, "", 1};
    const transcript t =
        capture([&] { program_image(fake_handle(), 12, 3, image, release_fwversion, "v"); });
    EXPECT_NE(t.out.find("program: res=163 'SV_ERROR_FLASH_WRITE. Flash write failed.'"),
              std::string::npos);
    EXPECT_EQ(live_transfer_buffers, 0);
}

TEST_F(UpdaterTest, ProgramImageWithoutMemorySendsNothing) {
    // The transfer buffer cannot be had, so program_image must print its message and send no
    // request.
    fail_transfer_allocation = true;
    const unsigned char byte = 1;
    const image_entry image{&byte, "", 1};
    const transcript t =
        capture([&] { program_image(fake_handle(), 12, 3, image, release_fwversion, "v"); });
    EXPECT_EQ(t.out, "Buffer malloc failed\n");
    EXPECT_TRUE(board().flashes.empty());
}
