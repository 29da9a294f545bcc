// The per-board upgrade dialogue against a scripted device library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_board.h"
#include "interrupt.h"
#include "lumstage.h"
#include "record.h"
#include "sha256.h"
#include "upgrade.h"

namespace {

// What one upgrade_card call printed on each stream, and its return value.
struct transcript {
    std::string out;
    std::string err;
    int result = 0;
};

// Mode 12 is the default because every expected Programming line in the texts below starts with
// it.
transcript run_upgrade(int upgrademode = 12) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    transcript t;
    t.result = upgrade_card(fake_handle(), upgrademode);
    t.out = testing::internal::GetCapturedStdout();
    t.err = testing::internal::GetCapturedStderr();
    return t;
}

// A successful step of the scripted version walk.
fake_step entry(const sv_version &v) { return {SV_OK, v}; }

// A MorvaX with older firmware: its queries and the two version walks.
void morvax_board(int matching_areas = 6) {
    // Assigning a fresh board clears recorded calls and counters. AllCardsSkipsTheNextQuestion
    // relies on this for its second card.
    board() = fake_board{};
    board().queries = {{SV_QUERY_VERSION_DRIVER, {SV_OK, 0x40700}},
                       {SV_QUERY_HW_EPLDTYPE, {SV_OK, 0x10010}},
                       {SV_QUERY_HW_FLASHSIZE, {SV_OK, 33554432}},
                       {SV_QUERY_SERIALNUMBER, {SV_OK, 23000042}}};
    // The walks are answered from this one list in call order. The first clib-oem entry has module
    // count 3 and is followed by two entries. The second has count 7 and is followed, below, by
    // the six flash entries. FailedSummaryStopsBeforeTheQuestion shows that the pciversion and
    // clock entries make up the installed-firmware line.
    board().versions = {entry(fake_version("clib-oem", 4, 7, 0, 0, "DebugVersion", 1, 3)),
                        entry(fake_version("pciversion", 2, 1, 12, 5, "")),
                        entry(fake_version("clock", 2, 0, 18, 0, "")),
                        entry(fake_version("clib-oem", 4, 7, 0, 0, "DebugVersion", 1, 7))};
    const char *descriptions[] = {"virtex   a", "spartan  b", "firmware", "virtex   c", "spartan  d", "firmware"};
    for (int i = 0; i < 6; ++i)
        board().versions.push_back(entry(fake_version("flash", 2, 1, 13, i < matching_areas ? 15 : 5,
                                                      descriptions[i])));
}

// 33554432 is the scripted flash-size answer. The installed firmware joins the pciversion and
// clock versions with an underscore.
const char *const head_text = "Card has 33554432 byte flash\n"
                              "Upgrades MorvaX vi100-sp10 to 20120306 2.1.13.15 2.0.19\n"
                              "\n"
                              "Checking versions before upgrade, This takes 30s\n"
                              "Currently installed firmware: 2.1.12.5_2.0.18\n"
                              "\n";
// The serial number is the scripted serial query answer. There is no newline at the end because
// the answer is read on the same line.
const char *const question_text = "Upgrade MorvaX card s/n 23000042 to firmware 2.1.13.15 ?\n"
                                  "\n"
                                  "Press 'y' (one card) or 'a' (all cards) and 'Enter' to continue,\n"
                                  "or any other key and 'Enter' to abort: ";
const char *const upgrading_text =
    "\n"
    "Upgrading card s/n 23000042 to firmware 2.1.13.15. This may take several minutes.\n"
    "Please make sure the computer is NOT powered down during the upgrade procedure.\n"
    "\n";
// Targets 3 to 8 in order, each with a buffer length of 8388608. The quoted descriptions differ
// from the ones the fake's version entries carry, so they come from the program's images.
const char *const programming_text =
    "Programming 12 3 2.1.13.15 8388608 'virtex   20120305 ct4'\n"
    "Programming 12 4 2.1.13.15 8388608 'spartan  20110628 2.0.19'\n"
    "Programming 12 5 2.1.13.15 8388608 'firmware'\n"
    "Programming 12 6 2.1.13.15 8388608 'virtex   20110913 pciid80'\n"
    "Programming 12 7 2.1.13.15 8388608 'spartan  20101215 1.10.3'\n"
    "Programming 12 8 2.1.13.15 8388608 'firmware'\n";
// The read-back after writing prints the six flash entries in order. With the default board all
// six show the release version.
const char *const verify_text = "\n"
                                "Checking versions after upgrade, This takes 30s\n"
                                "flash          :  2.1.13.15 virtex   a\n"
                                "flash          :  2.1.13.15 spartan  b\n"
                                "flash          :  2.1.13.15 firmware\n"
                                "flash          :  2.1.13.15 virtex   c\n"
                                "flash          :  2.1.13.15 spartan  d\n"
                                "flash          :  2.1.13.15 firmware\n"
                                "Verification complete.\n"
                                "\n"
                                "Upgrade to firmware 2.1.13.15 successful, please completely power down\n"
                                "and then restart your system.\n";

class UpgradeCard : public testing::Test {
protected:
    // Each test starts from the default board, with allcards cleared and an empty input, so a test
    // that feeds nothing reads end of input at the question.
    void SetUp() override {
        morvax_board();
        allcards = false;
        feed("");
    }
    void TearDown() override {
        // A finished upgrade leaves the interrupt hold to the card loop; there is none here.
        release_interrupts();
        // This must run while the same test is current, since the input file's name comes from the
        // test's name.
        remove_fed_input();
    }
};

} // namespace

TEST_F(UpgradeCard, ConfirmedWithYWritesSixImagesInTargetOrder) {
    // Only the first character of the answer decides: 'yes' confirms here, while the abort cases
    // show that ' y' does not.
    feed("yes\n");
    const transcript t = run_upgrade();
    EXPECT_EQ(t.out, std::string(head_text) + question_text + upgrading_text + programming_text +
                         verify_text);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.result, 0);
    EXPECT_FALSE(allcards);
    EXPECT_EQ(board().closes, 1);
    // One upgrade makes exactly two control calls. FailedPrepareIsReportedOnceAndIgnored shows
    // that the second is still made when the first fails.
    EXPECT_EQ(board().controls, (std::vector<int>{73, 73}));
    EXPECT_EQ(board().queried, (std::vector<int>{SV_QUERY_VERSION_DRIVER, SV_QUERY_HW_EPLDTYPE,
                                                 SV_QUERY_HW_FLASHSIZE, SV_QUERY_SERIALNUMBER}));
    ASSERT_EQ(board().flashes.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        const fake_flash &f = board().flashes[i];
        EXPECT_EQ(f.target, 3 + i);
        EXPECT_EQ(f.upgrademode, 12);
        EXPECT_EQ(f.fwversion, 0x0F02010Du);
        EXPECT_EQ(f.buffer_length, 8388608u);
        const image_entry &image = firmware_images[i];
        // The fake keeps each buffer only up to its last non-zero byte. The kept bytes must
        // therefore equal the start of the image, and whatever of the image was cut off must be
        // zero.
        ASSERT_LE(f.content.size(), static_cast<size_t>(image.size));
        EXPECT_TRUE(std::equal(f.content.begin(), f.content.end(), image.data)) << "target " << 3 + i;
        EXPECT_TRUE(std::all_of(image.data + f.content.size(), image.data + image.size,
                                [](unsigned char b) { return b == 0; }));
    }
}

TEST_F(UpgradeCard, UpgrademodeTravelsWithEveryRequest) {
    feed("Y\n");
    // The mode passed to upgrade_card must reach every flash request and every printed Programming
    // line.
    const transcript t = run_upgrade(13);
    ASSERT_EQ(board().flashes.size(), 6u);
    for (const fake_flash &f : board().flashes) EXPECT_EQ(f.upgrademode, 13);
    EXPECT_NE(t.out.find("Programming 13 8 2.1.13.15 8388608 'firmware'\n"), std::string::npos);
}

TEST_F(UpgradeCard, AllCardsSkipsTheNextQuestion) {
    // After 'all' the input is at its end. The second card still gets written and its output lacks
    // question_text, so no question was asked.
    feed("all\n");
    const transcript first = run_upgrade();
    EXPECT_TRUE(allcards);
    EXPECT_EQ(board().flashes.size(), 6u);

    // A fresh board for the second card, while allcards keeps its value from the first run.
    morvax_board();
    const transcript second = run_upgrade();
    EXPECT_EQ(second.out, std::string(head_text) + upgrading_text + programming_text + verify_text);
    EXPECT_EQ(board().flashes.size(), 6u);
    EXPECT_EQ(second.result, 0);
}

class UpgradeCardAbort : public UpgradeCard, public testing::WithParamInterface<std::string> {};

TEST_P(UpgradeCardAbort, WritesNothing) {
    feed(GetParam());
    const transcript t = run_upgrade();
    // An abort prints a blank line and 'Update aborted' after the question, writes nothing, and
    // still closes the handle once.
    EXPECT_EQ(t.out, std::string(head_text) + question_text + "\nUpdate aborted\n");
    EXPECT_EQ(t.result, -1);
    EXPECT_TRUE(board().flashes.empty());
    EXPECT_EQ(board().closes, 1);
    EXPECT_FALSE(allcards);
}

// Each answer aborts: 'n', an empty line, end of input, a leading space, an unknown letter, and a
// first line 'no' whose following 'yes' is never read.
INSTANTIATE_TEST_SUITE_P(Answers, UpgradeCardAbort,
                         testing::Values("n\n", "\n", "", " y\n", "x\n", "no\nyes\n"));

// code is the query made to fail. asked is the exact list of query codes the fake must have seen,
// ending with the failing one, so no query follows a failure.
struct failing_query {
    int code;
    std::vector<int> asked;
};

class UpgradeCardQuery : public UpgradeCard, public testing::WithParamInterface<failing_query> {};

TEST_P(UpgradeCardQuery, FailureStopsBeforeAnythingIsShown) {
    board().queries[GetParam().code].result = SV_ERROR_IOCTL_FAILED;
    const transcript t = run_upgrade();
    // Even when only the serial query fails, the flash-size line is missing, so all four queries
    // come before any output. The driver's text goes to stderr.
    EXPECT_EQ(t.out, "\nERROR: ");
    EXPECT_EQ(t.err, "SV_ERROR_IOCTL_FAILED. An ioctl operation failed.\n");
    EXPECT_EQ(t.result, -1);
    EXPECT_EQ(board().queried, GetParam().asked);
    EXPECT_EQ(board().closes, 1);
    EXPECT_TRUE(board().controls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Queries, UpgradeCardQuery,
    testing::Values(failing_query{SV_QUERY_VERSION_DRIVER, {2}}, failing_query{SV_QUERY_HW_EPLDTYPE, {2, 132}},
                    failing_query{SV_QUERY_HW_FLASHSIZE, {2, 132, 131}},
                    failing_query{SV_QUERY_SERIALNUMBER, {2, 132, 131, 126}}));

struct chips_case {
    int chipversion;
    const char *line;
};

class UpgradeCardChips : public UpgradeCard, public testing::WithParamInterface<chips_case> {};

TEST_P(UpgradeCardChips, OtherChipsAreRefused) {
    // Each case changes the EPLD value away from the 0x10010 that morvax_board scripts. The
    // refusal follows the flash-size line, before any control call or write.
    board().queries[SV_QUERY_HW_EPLDTYPE].value = GetParam().chipversion;
    const transcript t = run_upgrade();
    EXPECT_EQ(t.out, std::string("Card has 33554432 byte flash\n") + GetParam().line);
    EXPECT_EQ(t.result, -1);
    EXPECT_TRUE(board().flashes.empty());
    EXPECT_TRUE(board().controls.empty());
    EXPECT_EQ(board().closes, 1);
}

// The cases change the low part, set all bits, or change the upper part of the accepted value. The
// expected lines show how each value is printed.
INSTANTIATE_TEST_SUITE_P(
    Chips, UpgradeCardChips,
    testing::Values(chips_case{0x10011, "ERROR: This upgrade does not support fx100 / sp11 chips\n"},
                    chips_case{-1, "ERROR: This upgrade does not support fx00 / spffffffff chips\n"},
                    chips_case{0x20010, "ERROR: This upgrade does not support fx200 / sp10 chips\n"},
                    chips_case{0x10010 + 1024 * 256, "ERROR: This upgrade does not support fx500 / sp10 chips\n"}));

TEST_F(UpgradeCard, FailedPrepareIsReportedOnceAndIgnored) {
    board().control_result = SV_ERROR_IOCTL_FAILED;
    feed("y\n");
    const transcript t = run_upgrade();
    // The control failure puts 'ERROR: ' on stdout inside the summary line and the driver text on
    // stderr. Both controls are still made, all six images are written, and the result stays 0.
    EXPECT_NE(t.out.find("Currently installed firmware: \nERROR: 2.1.12.5_2.0.18\n"), std::string::npos);
    EXPECT_EQ(t.err, "SV_ERROR_IOCTL_FAILED. An ioctl operation failed.\n");
    EXPECT_EQ(board().controls.size(), 2u);
    EXPECT_EQ(board().flashes.size(), 6u);
    EXPECT_EQ(t.result, 0);
}

TEST_F(UpgradeCard, FailedSummaryStopsBeforeTheQuestion) {
    // The first two entries are kept and the third call fails. The walk stops after pciversion has
    // printed, and the error goes to stdout with its number, unlike the query failures.
    board().versions.resize(2);
    board().versions.push_back(fake_end(SV_ERROR_IOCTL_FAILED));
    feed("y\n");
    const transcript t = run_upgrade();
    EXPECT_EQ(t.out, "Card has 33554432 byte flash\n"
                     "Upgrades MorvaX vi100-sp10 to 20120306 2.1.13.15 2.0.19\n"
                     "\n"
                     "Checking versions before upgrade, This takes 30s\n"
                     "Currently installed firmware: 2.1.12.5_"
                     "Error 83 'SV_ERROR_IOCTL_FAILED. An ioctl operation failed.'\n");
    EXPECT_EQ(t.result, -1);
    EXPECT_TRUE(board().flashes.empty());
    EXPECT_EQ(board().closes, 1);
}

TEST_F(UpgradeCard, FailedVerificationPrintsNoSuccess) {
    morvax_board(2);
    feed("y\n");
    const transcript t = run_upgrade();
    const std::string tail = "flash          :   2.1.13.5 firmware\nVerification failed.\n";
    ASSERT_GE(t.out.size(), tail.size());
    EXPECT_EQ(t.out.substr(t.out.size() - tail.size()), tail);
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(board().closes, 1);
}

TEST_F(UpgradeCard, FailingTargetsDoNotStopTheSequence) {
    // Targets 4 and 7 are refused. Each refusal prints the driver's number and text and waits for
    // Enter, and the next target is still programmed.
    board().flash_results = {{4, SV_ERROR_FLASH_WRITE}, {7, SV_ERROR_FLASH_VERIFY}};
    // 'y' confirms, then each of the two failures takes one line: the empty one and 'n'. That 'n'
    // does not abort, and 'left' stays unread.
    feed("y\n\nn\nleft\n");
    const transcript t = run_upgrade();
    ASSERT_EQ(board().flashes.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(board().flashes[i].target, 3 + i);
    EXPECT_NE(t.out.find("Programming 12 4 2.1.13.15 8388608 'spartan  20110628 2.0.19'\n"
                         "program: res=163 'SV_ERROR_FLASH_WRITE. Flash write failed.', press "
                         "'Enter' to continue.\n"
                         "Programming 12 5 "),
              std::string::npos);
    EXPECT_NE(t.out.find("Programming 12 7 2.1.13.15 8388608 'spartan  20101215 1.10.3'\n"
                         "program: res=70 'SV_ERROR_FLASH_VERIFY. Verify of the flash after "
                         "programming failed.', press 'Enter' to continue.\n"
                         "Programming 12 8 "),
              std::string::npos);
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(read_answer(), 'l'); // one line per failure was taken
}

// ---- Partial upgrades and the report of what happened -----------------------------------------

namespace {

const char *const success_tail = "Verification complete.\n"
                                 "\n"
                                 "Upgrade to firmware 2.1.13.15 successful, please completely power down\n"
                                 "and then restart your system.\n";

// The closing lines for a count of unwritten areas out of six; for example, 4 gives '4 of 6 flash
// areas were not written'.
std::string incomplete_tail(int failed) {
    return "\nUpgrade to firmware 2.1.13.15 incomplete: " + std::to_string(failed) +
           " of 6 flash areas were not written, please run the upgrade again\n"
           "before you power down the system.\n";
}

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// flash_results picks which targets the fake refuses and matching_areas how many read back as the
// release. The remaining fields are what the report and the end of stdout must show.
struct outcome_case {
    const char *name;
    std::map<int, int> flash_results; // target -> driver result
    int matching_areas;               // areas the read-back shows at the release
    int failed;
    bool verified;
    card_verdict verdict;
    std::string tail;
};

class UpgradeCardOutcome : public UpgradeCard, public testing::WithParamInterface<outcome_case> {};

} // namespace

TEST_P(UpgradeCardOutcome, OnlyAFullyWrittenVerifiedBoardIsCalledUpgraded) {
    const outcome_case &c = GetParam();
    morvax_board(c.matching_areas);
    board().flash_results = c.flash_results;
    // One line confirms, and six empty lines cover the Enter asked for after each target that may
    // fail.
    feed("y\n\n\n\n\n\n\n");
    card_report report;
    testing::internal::CaptureStdout();
    const int result = upgrade_card(fake_handle(), 12, &report);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ends_with(out, c.tail)) << out;
    // 'successful' appears only when no write failed and the read-back matched.
    EXPECT_EQ(out.find("successful") != std::string::npos, c.failed == 0 && c.verified);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(report.failed_writes(), c.failed);
    EXPECT_EQ(report.verified, c.verified);
    EXPECT_EQ(report.verdict, c.verdict);
    ASSERT_EQ(report.writes.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        const image_write &w = report.writes[i];
        EXPECT_EQ(w.target, 3 + i);
        EXPECT_TRUE(w.sent);
        const auto f = c.flash_results.find(3 + i);
        EXPECT_EQ(w.result, f == c.flash_results.end() ? 0 : f->second);
        EXPECT_EQ(w.length, 8388608u);
        EXPECT_TRUE(w.sha256.empty()); // only computed when asked for
    }
    EXPECT_EQ(board().closes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpgradeCardOutcome,
    testing::Values(
        outcome_case{"AllWritten", {}, 6, 0, true, card_verdict::upgraded, success_tail},
        outcome_case{"OneRefusedVerificationPasses", {{5, SV_ERROR_FLASH_WRITE}}, 5, 1, true,
                     card_verdict::partial, std::string("Verification complete.\n") + incomplete_tail(1)},
        outcome_case{"FourRefused", {{3, 163}, {4, 70}, {6, 69}, {7, 118}}, 2, 4, false,
                     card_verdict::partial, "Verification failed.\n" + incomplete_tail(4)},
        outcome_case{"AllRefused", {{3, 83}, {4, 83}, {5, 83}, {6, 83}, {7, 83}, {8, 83}}, 0, 6,
                     false, card_verdict::failed, "Verification failed.\n" + incomplete_tail(6)},
        outcome_case{"WrittenButNotReadBack", {}, 2, 0, false, card_verdict::failed,
                     "flash          :   2.1.13.5 firmware\nVerification failed.\n"}),
    [](const testing::TestParamInfo<outcome_case> &info) { return info.param.name; });

TEST_F(UpgradeCard, ReportKeepsWhatWasReadAndTheDigestsOfTheBuffersSent) {
    feed("y\n");
    card_report report;
    // Digests are computed only when want_digests is set before the call.
    report.want_digests = true;
    testing::internal::CaptureStdout();
    upgrade_card(fake_handle(), 12, &report);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(report.chips_known);
    EXPECT_EQ(report.chipversion, 0x10010);
    EXPECT_TRUE(report.before_known);
    // firmware_before keeps the trailing newline it was printed with.
    EXPECT_EQ(report.firmware_before, "2.1.12.5_2.0.18\n");
    ASSERT_TRUE(report.after_known);
    ASSERT_EQ(report.firmware_after.size(), 6u);
    EXPECT_EQ(report.firmware_after[0].version, "2.1.13.15");
    EXPECT_EQ(report.firmware_after[0].description, "virtex   a");
    EXPECT_EQ(report.firmware_after[5].description, "firmware");
    ASSERT_EQ(report.writes.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        // Each digest covers the whole buffer sent: the image followed by zeros up to 8388608
        // bytes, rebuilt here the same way.
        std::vector<unsigned char> sent(8388608, 0);
        std::copy(firmware_images[i].data, firmware_images[i].data + firmware_images[i].size, sent.begin());
        EXPECT_EQ(report.writes[i].sha256, qel::Sha256::hex(qel::Sha256::of(sent.data(), sent.size())))
            << "target " << 3 + i;
        // An accepted write stores the library's text for SV_OK.
        EXPECT_EQ(report.writes[i].text, sv_error_text(nullptr, SV_OK));
    }
    EXPECT_EQ(report.verdict, card_verdict::upgraded);
}

TEST_F(UpgradeCard, ReportOfABoardThatWasNotWritten) {
    struct early_case {
        const char *name;
        const char *input;
        int chipversion;
        int serial_result;
        card_verdict verdict;
    };
    // Three ways to stop before writing, each with its own verdict: declining the question, an
    // unsupported EPLD value, and a failing serial query.
    const early_case cases[] = {
        {"declined", "n\n", 0x10010, SV_OK, card_verdict::aborted},
        {"chips", "y\n", 0x10011, SV_OK, card_verdict::unsupported},
        {"query", "y\n", 0x10010, SV_ERROR_IOCTL_FAILED, card_verdict::stopped},
    };
    for (const early_case &c : cases) {
        // Board, input and report are set up afresh for each case inside this one test.
        morvax_board();
        board().queries[SV_QUERY_HW_EPLDTYPE].value = c.chipversion;
        board().queries[SV_QUERY_SERIALNUMBER].result = c.serial_result;
        feed(c.input);
        card_report report;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(upgrade_card(fake_handle(), 12, &report), -1) << c.name;
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(report.verdict, c.verdict) << c.name;
        EXPECT_TRUE(report.writes.empty()) << c.name;
        EXPECT_FALSE(report.after_known) << c.name;
        EXPECT_TRUE(board().flashes.empty()) << c.name;
    }
}

TEST_F(UpgradeCard, ImageRefusedBeforeSendingCountsAsNotWritten) {
    // A copy of the second image entry with a larger size. program_image refuses it before any
    // driver call, so the fake records no flash and the write is unsent, with the printed line as
    // its problem.
    image_entry too_large{firmware_images[1].data, firmware_images[1].label, 1048577};
    image_write written;
    testing::internal::CaptureStdout();
    program_image(fake_handle(), 12, 4, too_large, 0x0F02010D, "spartan", &written);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Chip B to large\n");
    EXPECT_FALSE(written.sent);
    EXPECT_FALSE(written.written());
    EXPECT_EQ(written.problem, "Chip B to large");
    EXPECT_EQ(written.target, 4);
    EXPECT_TRUE(board().flashes.empty());
}

// ---- The record line -------------------------------------------------------------------------

TEST(RecordLine, CarriesTheBoardTheWritesAndTheVerdict) {
    board_seen seen{"PCI,card:0", 0, 23, 23000042};
    card_report report;
    report.chipversion = 0x10010;
    report.chips_known = true;
    report.firmware_before = "2.1.12.5_2.0.18\n";
    report.before_known = true;
    // Target 5 is sent and refused with 163, and target 6 is never sent and only has a problem
    // text. Both count toward writes_failed.
    for (int t = 3; t <= 8; ++t) {
        image_write w;
        w.target = t;
        w.sent = t != 6;
        w.result = t == 5 ? 163 : 0;
        w.text = t == 5 ? "SV_ERROR_FLASH_WRITE. Flash write failed." : "SV_OK. No error.";
        w.problem = t == 6 ? "Chip A to large" : "";
        w.length = 8388608;
        w.sha256 = std::string(64, 'a');
        report.writes.push_back(w);
    }
    report.firmware_after = {{"2.1.13.15", "virtex   20120305 ct4"}, {"2.1.12.5", "firm\xff"}};
    report.after_known = true;
    report.verified = false;
    report.verdict = card_verdict::partial;

    const std::string line = record_line(seen, report, 1797072600); // 2026-12-12 10:50:00 UTC
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j.at("time"), "2026-12-12T10:50:00Z");
    EXPECT_EQ(j.at("release"), "20120306 2.1.13.15 2.0.19");
    EXPECT_EQ(j.at("program"), "4.7.0.0");
    EXPECT_EQ(j.at("open_string"), "PCI,card:0");
    EXPECT_EQ(j.at("devtype"), 23);
    EXPECT_EQ(j.at("serial"), 23000042);
    // The EPLD value is recorded as a hexadecimal string.
    EXPECT_EQ(j.at("chip"), "0x10010");
    EXPECT_EQ(j.at("firmware_before"), "2.1.12.5_2.0.18");
    ASSERT_EQ(j.at("writes").size(), 6u);
    EXPECT_EQ(j.at("writes")[2].at("target"), 5);
    EXPECT_EQ(j.at("writes")[2].at("result"), 163);
    EXPECT_EQ(j.at("writes")[2].at("text"), "SV_ERROR_FLASH_WRITE. Flash write failed.");
    EXPECT_EQ(j.at("writes")[2].at("sha256"), std::string(64, 'a'));
    // An unsent write has null result and sha256, and its problem text stands in the text field.
    EXPECT_TRUE(j.at("writes")[3].at("result").is_null());
    EXPECT_EQ(j.at("writes")[3].at("text"), "Chip A to large");
    EXPECT_TRUE(j.at("writes")[3].at("sha256").is_null());
    EXPECT_EQ(j.at("writes_failed"), 2);
    EXPECT_EQ(j.at("firmware_after")[0].at("version"), "2.1.13.15");
    EXPECT_EQ(j.at("firmware_after")[1].at("description"), "firm\xef\xbf\xbd"); // not UTF-8: replaced
    EXPECT_EQ(j.at("verified"), false);
    EXPECT_EQ(j.at("verdict"), "partial");
}

TEST(RecordLine, NothingReadIsNull) {
    // A report that holds only a verdict: everything never read is null, writes is an empty array,
    // and time 0 is printed as the epoch.
    card_report report;
    report.verdict = card_verdict::stopped;
    const nlohmann::json j = nlohmann::json::parse(record_line({"RAW,card:1", 1, 24, 28000500}, report, 0));
    EXPECT_TRUE(j.at("chip").is_null());
    EXPECT_TRUE(j.at("firmware_before").is_null());
    EXPECT_TRUE(j.at("firmware_after").is_null());
    EXPECT_TRUE(j.at("verified").is_null());
    EXPECT_TRUE(j.at("writes").empty());
    EXPECT_EQ(j.at("verdict"), "stopped");
    EXPECT_EQ(j.at("time"), "1970-01-01T00:00:00Z");
}
