// The inventory's own rules: version texts, dates, the release count and the updater's verdict.
#include <gtest/gtest.h>

#include "inventory.h"

namespace qelinfo {
namespace {

// 2.1.13.15 as the version record packs it: minor 24-31, major 16-23, fix 8-15, patch 0-7.
constexpr uint32_t release_record_word = 0x01020F0Du;

// default_open_strings gives 16 strings. The checked positions fix the order: PCI before RAW for
// each board number, card 0 first and RAW,card:7 last.
TEST(DefaultOpenStrings, VisitsBothFamiliesOfEachBoardNumberInTurn) {
    const std::vector<std::string> strings = default_open_strings();
    ASSERT_EQ(strings.size(), 16u);
    EXPECT_EQ(strings[0], "PCI,card:0");
    EXPECT_EQ(strings[1], "RAW,card:0");
    EXPECT_EQ(strings[2], "PCI,card:1");
    EXPECT_EQ(strings[15], "RAW,card:7");
}

// One word together with its expected text under each of the two packings.
struct version_case {
    uint32_t word;
    const char *driver_text;
    const char *record_text;
};

TEST(VersionText, BothPackings) {
    const version_case cases[] = {
        {0x00040700u, "4.7.0.0", "4.0.0.7"},
        {0x0F02010Du, "2.1.13.15", "2.15.13.1"},
        {release_record_word, "2.15.13.1", "2.1.13.15"},
        {0x07040000u, "4.0.0.7", "4.7.0.0"},
        {0xFFFFFFFFu, "255.255.255.255", "255.255.255.255"},
        {0u, "0.0.0.0", "0.0.0.0"},
    };
    for (const version_case &c : cases) {
        EXPECT_EQ(driver_version_text(c.word), c.driver_text) << std::hex << c.word;
        EXPECT_EQ(record_version_text(c.word), c.record_text) << std::hex << c.word;
    }
}

struct date_case {
    uint32_t date, time;
    const char *text;
};

// The date word holds the day in byte 3, the month in byte 2 and the year in the low 16 bits, all
// as BCD digits: 0x13092011 gives 2011/09/13. In the time word, byte 1 is the hour and byte 2 the
// minute: 0x00051400 gives 14:05. Only a stamp that is zero in both words prints empty; a zero
// date with a set time prints zeros.
TEST(BcdDateTime, PrintsDigitsAndLeavesOutAnEmptyStamp) {
    const date_case cases[] = {
        {0x13092011u, 0x00051400u, "2011/09/13 14:05"},
        {0x06032012u, 0x00301300u, "2012/03/06 13:30"},
        {0u, 0u, ""},
        {0u, 0x00000100u, "0000/00/00 01:00"},
        {0x31122099u, 0u, "2099/12/31 00:00"},
        // Bits outside the fields are not shown.
        {0x13092011u, 0xFF0514FFu, "2011/09/13 14:05"},
    };
    for (const date_case &c : cases) EXPECT_EQ(bcd_datetime_text(c.date, c.time), c.text);
}

// The version text comes from record_version_text, as a real reading would produce it; device,
// module and date stay at their defaults.
version_entry area(const char *name, uint32_t word, const char *description) {
    version_entry entry;
    entry.name = name;
    entry.word = word;
    entry.version = record_version_text(word);
    entry.description = description;
    return entry;
}

struct area_case {
    const char *name;
    uint32_t word;
    const char *description;
    bool counts;
};

// The name must be exactly "flash" ("flash2", "Flash" and "pciversion" fail). The word must equal
// release_record_word exactly: each near miss changes one byte by one. Lowercase descriptions
// count, while a capitalised one and an empty one do not.
TEST(ReleaseArea, NameDescriptionWordAndExactVersion) {
    const area_case cases[] = {
        {"flash", release_record_word, "virtex   20120305 ct4", true},
        {"flash", release_record_word, "spartan  20110628 2.0.19", true},
        {"flash", release_record_word, "firmware", true},
        {"flash", release_record_word, "old firmware image", true},
        {"flash", release_record_word, "Virtex 20120305", false},
        {"flash", release_record_word, "", false},
        {"flash", 0x01020E0Du, "virtex", false}, // 2.1.13.14
        {"flash", 0x01030F0Du, "virtex", false}, // 3.1.13.15
        {"flash", 0x01020F0Cu, "virtex", false}, // 2.1.12.15
        {"flash2", release_record_word, "virtex", false},
        {"Flash", release_record_word, "virtex", false},
        {"pciversion", release_record_word, "virtex", false},
    };
    for (const area_case &c : cases)
        EXPECT_EQ(is_release_area(area(c.name, c.word, c.description)), c.counts)
            << c.name << " " << std::hex << c.word << " '" << c.description << "'";
}

// Status and status text stay at their defaults, standing for a query that answered.
query_item answered(int value) {
    query_item item;
    item.value = value;
    return item;
}

// `delivered` models a query that reports failure yet still filled in its value; judge is expected
// to use that value.
query_item failed(int status, int delivered = 0) {
    query_item item;
    item.status = status;
    item.status_text = "failed";
    item.value = delivered;
    return item;
}

board_report board(query_item devtype, query_item serial, query_item chip) {
    board_report report;
    report.devtype = devtype;
    report.serial = serial;
    report.chip = chip;
    return report;
}

// blocked_by names the query whose failure the verdict reports.
struct verdict_case {
    const char *what;
    board_report report;
    std::optional<board_action> action; // nullopt: the updater stops its run here
    int upgrademode;
    std::optional<bool> chip_supported;
    std::optional<int> blocked_by = std::nullopt;
};

// Device type 23 always upgrades with mode 12. Type 22 upgrades with mode 13 only for serials
// 28000000 to 28999999, and type 24 migrates with mode 11 only in that same range; anything else
// is skipped. chip_supported is true only for good_chip and empty when the chip is unreadable.
// When both serial and chip fail, the chip is named. A failed device type leaves no classification
// at all.
TEST(Judge, FollowsTheUpdatersTable) {
    const query_item good_chip = answered(0x10010);
    const verdict_case cases[] = {
        {"MorvaX", board(answered(23), answered(5), good_chip), board_action::upgrade, 12, true},
        {"MorvaX, other chips", board(answered(23), answered(23000042), answered(0x10011)),
         board_action::upgrade, 12, false},
        {"MorvaX, chip unreadable", board(answered(23), answered(5), failed(3)),
         board_action::upgrade, 12, std::nullopt, SV_QUERY_HW_EPLDTYPE},
        {"sibling of the 28 series", board(answered(22), answered(28999999), good_chip),
         board_action::upgrade, 13, true},
        {"sibling, first of the series", board(answered(22), answered(28000000), good_chip),
         board_action::upgrade, 13, true},
        {"sibling outside the series", board(answered(22), answered(29000000), good_chip),
         board_action::skip, 0, std::nullopt},
        {"MorvaRAW of the 28 series", board(answered(24), answered(28000500), good_chip),
         board_action::migrate, 11, true},
        {"MorvaRAW outside the series", board(answered(24), answered(12345), good_chip),
         board_action::skip, 0, std::nullopt},
        {"MorvaRAW, negative serial", board(answered(24), answered(-28000500), good_chip),
         board_action::skip, 0, std::nullopt},
        {"other type", board(answered(5), answered(28000001), good_chip), board_action::skip, 0,
         std::nullopt},
        {"serial unreadable, delivered value used",
         board(answered(24), failed(3, 28000001), good_chip), board_action::migrate, 11, true,
         SV_QUERY_SERIALNUMBER},
        {"serial unreadable, nothing delivered", board(answered(24), failed(3), good_chip),
         board_action::skip, 0, std::nullopt},
        {"MorvaX, serial unreadable", board(answered(23), failed(3), good_chip),
         board_action::upgrade, 12, true, SV_QUERY_SERIALNUMBER},
        {"MorvaX, chip and serial unreadable", board(answered(23), failed(3), failed(3)),
         board_action::upgrade, 12, std::nullopt, SV_QUERY_HW_EPLDTYPE},
        {"other type, serial unreadable", board(answered(5), failed(3), good_chip),
         board_action::skip, 0, std::nullopt},
        {"device type unreadable", board(failed(83, 23), answered(5), good_chip), std::nullopt,
         0, std::nullopt},
    };
    for (const verdict_case &c : cases) {
        SCOPED_TRACE(c.what);
        const verdict v = judge(c.report);
        // This is an ASSERT, so the dereferences below never reach an empty optional.
        ASSERT_EQ(v.cls.has_value(), c.action.has_value());
        if (!c.action) continue;
        EXPECT_EQ(v.cls->action, *c.action);
        // Skip cases carry mode 0, but it is not compared.
        if (*c.action != board_action::skip) {
            EXPECT_EQ(v.cls->upgrademode, c.upgrademode);
        }
        EXPECT_EQ(v.chip_supported, c.chip_supported);
        EXPECT_EQ(v.blocked_by, c.blocked_by);
    }
}

// missing holds 1-based positions among the flash entries: "five of six", with the old word third,
// gives {3}. A board with no flash entry is absent with nothing missing.
TEST(Judge, ReleaseStateCountsEveryFlashEntry) {
    struct release_case {
        const char *name;
        std::vector<uint32_t> flash_words; // one "flash" entry each, described "firmware"
        release_state state;
        std::vector<size_t> missing;
        bool morvaxup_passes;
    };
    // Differs from release_record_word in bytes 0 and 1.
    const uint32_t old_word = 0x01020C05u;
    const release_case cases[] = {
        {"all six", std::vector<uint32_t>(6, release_record_word), release_state::installed, {}, true},
        {"five of six", {release_record_word, release_record_word, old_word, release_record_word,
                         release_record_word, release_record_word},
         release_state::partial, {3}, true},
        {"two of six", {old_word, release_record_word, old_word, old_word, release_record_word, old_word},
         release_state::partial, {1, 3, 4, 6}, false},
        {"none", std::vector<uint32_t>(6, old_word), release_state::absent, {1, 2, 3, 4, 5, 6}, false},
        {"no flash entry", {}, release_state::absent, {}, false},
    };
    for (const release_case &c : cases) {
        board_report report = board(answered(23), answered(5), answered(0x10010));
        // A non-flash entry that must not enter flash_entries, the release count or the missing
        // list.
        report.versions.push_back(area("clib-oem", 0x07040000u, "DebugVersion"));
        for (const uint32_t word : c.flash_words) report.versions.push_back(area("flash", word, "firmware"));
        const verdict v = judge(report);
        EXPECT_EQ(v.release, c.state) << c.name;
        EXPECT_EQ(v.missing, c.missing) << c.name;
        EXPECT_EQ(v.flash_entries, static_cast<int>(c.flash_words.size())) << c.name;
        EXPECT_EQ(v.has_release, c.morvaxup_passes) << c.name;
    }
}

TEST(Judge, AWalkThatEndedEarlyShowsNoInstalledRelease) {
    // Only a walk that ended with SV_ERROR_IOCTL_FAILED, or one that was cut, drops six release
    // entries to partial. Ending with SV_OK or SV_ERROR_PARAMETER still counts as a complete walk.
    for (const int end : {int(SV_ERROR_IOCTL_FAILED), int(SV_OK), int(SV_ERROR_PARAMETER)}) {
        for (const bool cut : {false, true}) {
            board_report report = board(answered(23), answered(5), answered(0x10010));
            for (int i = 0; i < 6; ++i) report.versions.push_back(area("flash", release_record_word, "virtex"));
            report.versions_status = end;
            report.versions_cut = cut;
            const bool complete = !cut && end != SV_ERROR_IOCTL_FAILED;
            EXPECT_EQ(judge(report).release, complete ? release_state::installed : release_state::partial)
                << end << " " << cut;
        }
    }
}

TEST(Judge, NeedsThreeReleaseAreas) {
    board_report report = board(answered(23), answered(5), answered(0x10010));
    report.versions.push_back(area("flash", release_record_word, "virtex"));
    report.versions.push_back(area("flash", release_record_word, "spartan"));
    report.versions.push_back(area("flash", 0x01020E0Du, "firmware"));
    report.versions.push_back(area("pciversion", release_record_word, "virtex"));
    verdict v = judge(report);
    EXPECT_EQ(v.release_areas, 2);
    EXPECT_FALSE(v.has_release);

    report.versions.push_back(area("flash", release_record_word, "firmware"));
    v = judge(report);
    EXPECT_EQ(v.release_areas, 3);
    EXPECT_TRUE(v.has_release);
}

// Without a board behind it every item fails; each failure is kept with its text and the
// reading still runs to the end.
TEST(ReadOpenBoard, ReportsEveryFailingItem) {
    // The open string is kept exactly as given, even though nothing was opened.
    const board_report report = read_open_board(nullptr, "PCI,card:0");
    EXPECT_EQ(report.open_string, "PCI,card:0");
    for (const query_item *item : {&report.devtype, &report.serial, &report.chip,
                                   &report.flashsize, &report.driver_version}) {
        EXPECT_EQ(item->status, SV_ERROR_SVNULL);
        // Each failure carries the library's own text for its code.
        EXPECT_EQ(item->status_text, sv_error_text(nullptr, SV_ERROR_SVNULL));
    }
    EXPECT_TRUE(report.versions.empty());
    EXPECT_EQ(report.versions_status, SV_ERROR_SVNULL);
    EXPECT_EQ(report.verify_status, SV_ERROR_SVNULL);
    // With the device type unread, judge can give no classification.
    EXPECT_FALSE(report.judgement.cls.has_value());
}

TEST(ReadBoard, ABoardThatDoesNotOpenIsNoBoard) {
    // An open string that does not open gives no report at all, rather than a report full of
    // failures.
    EXPECT_FALSE(read_board("XYZ,card:0").has_value());
}

} // namespace
} // namespace qelinfo
