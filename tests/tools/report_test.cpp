// Both output forms of a board report built by hand, with the awkward cases a board can produce.
#include <gtest/gtest.h>

#include "report.h"

namespace qelinfo {
namespace {

using nlohmann::json;

query_item answered(int value) {
    query_item item;
    item.value = value;
    return item;
}

// The text is the library's own text for the code, as a real reading would set it.
query_item failed(int status) {
    query_item item;
    item.status = status;
    item.status_text = sv_error_text(nullptr, status);
    return item;
}

// Version and date texts are derived just as reading derives them; zero date and time give an
// empty date.
version_entry entry(int device, int module, const char *name, uint32_t word, uint32_t date,
                    uint32_t time, const std::string &description, bool beta = false) {
    version_entry v;
    v.device = device;
    v.module = module;
    v.name = name;
    v.word = word;
    v.version = record_version_text(word);
    v.datetime = bcd_datetime_text(date, time);
    v.description = description;
    v.beta = beta;
    return v;
}

// A MorvaX whose serial query fails, whose version walk ends on an error and whose texts hold
// control characters.
board_report awkward_board() {
    board_report b;
    b.open_string = "PCI,card:3";
    b.devtype = answered(23);
    b.devtype_label = "MorvaX";
    // The listing below expects this failure as error 3, and it becomes the verdict's blocked_by.
    b.serial = failed(SV_ERROR_NOTIMPLEMENTED);
    b.chip = answered(0x10011);
    b.flashsize = answered(33554432);
    b.driver_version = answered(0x40700);
    b.versions.push_back(entry(0, 0, "clib-oem", 0x07040000u, 0x06032012u, 0x00301300u,
                               "DebugVersion"));
    b.versions.push_back(
        entry(0, 3, "flash", 0x01020F0Du, 0x13092011u, 0x00051400u, "virtex\n\x1b[2J ct3", true));
    // The zero stamp gives a blank date column in the text form and null in the JSON form.
    b.versions.push_back(entry(0, 4, "flash", 0x01020F0Du, 0, 0, "spartan"));
    // A walk that ended on error 83 keeps the release partial even though every flash entry seen
    // carries it.
    b.versions_status = 83;
    b.versions_status_text = sv_error_text(nullptr, 83);
    b.verify_status = SV_ERROR_FIRMWARE;
    b.verify_status_text = sv_error_text(nullptr, SV_ERROR_FIRMWARE);
    b.verify_message = "Firmware version 2.1.12.5 != recommended version 2.1.13.15";
    // The verdict is computed from the board itself, so it agrees with the fields above.
    b.judgement = judge(b);
    return b;
}

TEST(Printable, EscapesControlCharactersOnly) {
    EXPECT_EQ(printable("virtex   20110913 ct3"), "virtex   20110913 ct3");
    // Bytes below 0x20, and 0x7f, become \xNN with lowercase hex. Bytes from 0x80 up are kept, so
    // UTF-8 such as é passes through.
    EXPECT_EQ(printable("a\nb\x1b[c\x7f"), "a\\x0ab\\x1b[c\\x7f");
    EXPECT_EQ(printable("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(TextListing, AwkwardBoard) {
    const std::string error83 = sv_error_text(nullptr, 83);
    // The column layout is fixed to the character. The chip 0x10011 shows as not supported, and
    // only 2 flash areas are seen against the 3 morvaxup verify needs.
    const std::string expected =
        "PCI,card:3\n"
        "  device type:      23 (MorvaX)\n"
        "  serial number:    error 3: " +
        std::string(sv_error_text(nullptr, 3)) +
        "\n"
        "  chip:             0x10011\n"
        "  flash size:       33554432 bytes\n"
        "  driver version:   4.7.0.0\n"
        "  versions:         3 entries\n"
        "    dev mod name            version     date             description\n"
        "      0   0 clib-oem        4.7.0.0     2012/03/06 13:30 DebugVersion\n"
        "      0   3 flash           2.1.13.15   2011/09/13 14:05 (beta) virtex\\x0a\\x1b[2J ct3\n"
        "      0   4 flash           2.1.13.15                    spartan\n"
        "  version walk:     ended by error 83: " +
        error83 +
        "\n"
        "  version verify:   error 30: " +
        sv_error_text(nullptr, 30) +
        "\n"
        "  verify message:   Firmware version 2.1.12.5 != recommended version 2.1.13.15\n"
        "  morvaxup would:   upgrade (mode 12)\n"
        "  chip check:       not supported (needs 0x10010)\n"
        "  blocked by:       serial number unreadable\n"
        "  release:          2.1.13.15 partial (2 of 2 flash areas)\n"
        "  morvaxup verify:  would fail (2 flash areas, 3 needed)\n"
        "\n"
        "boards found: 1\n";
    EXPECT_EQ(render_text({awkward_board()}), expected);
}

// With no boards, only the count line is printed.
TEST(TextListing, NoBoard) { EXPECT_EQ(render_text({}), "boards found: 0\n"); }

TEST(JsonForm, AwkwardBoard) {
    // Parsing the output of json_text checks that the document is valid JSON as well as its
    // content.
    const json doc = json::parse(json_text(inventory_json({awkward_board()})));
    EXPECT_EQ(doc["boards_found"], 1);
    const json &b = doc["boards"][0];
    EXPECT_EQ(b["open_string"], "PCI,card:3");
    EXPECT_EQ(b["device_type"], json({{"value", 23}, {"label", "MorvaX"}}));
    EXPECT_EQ(b["serial_number"],
              json({{"error", {{"code", 3}, {"text", sv_error_text(nullptr, 3)}}}}));
    EXPECT_EQ(b["chip"], json({{"value", 0x10011}, {"hex", "0x10011"}}));
    EXPECT_EQ(b["driver_version"], json({{"value", 0x40700}, {"text", "4.7.0.0"}}));
    ASSERT_EQ(b["versions"].size(), 3u);
    EXPECT_EQ(b["versions"][1]["description"], "virtex\n\x1b[2J ct3");
    EXPECT_EQ(b["versions"][1]["beta"], true);
    EXPECT_EQ(b["versions"][2]["date"], nullptr);
    EXPECT_EQ(b["versions_end"]["code"], 83);
    EXPECT_EQ(b["versions_cut"], false);
    EXPECT_EQ(b["version_verify"]["code"], 30);
    EXPECT_EQ(b["verdict"], json({{"action", "upgrade"},
                                  {"upgrademode", 12},
                                  {"chip_supported", false},
                                  {"blocked_by", "serial_number"}}));
    EXPECT_EQ(b["release"]["version"], "2.1.13.15");
    EXPECT_EQ(b["release"]["flash_areas"], 2);
    // Both flash entries seen carry it, but the walk ended on an error: not all areas were seen.
    EXPECT_EQ(b["release"]["state"], "partial");
    EXPECT_EQ(b["release"]["installed"], false);
    // The release is partial, yet nothing is missing: the entries seen all carry it, and it is the
    // walk's error that keeps it partial.
    EXPECT_EQ(b["release"]["missing"], json::array());
    EXPECT_EQ(b["release"]["morvaxup_verification"], json({{"needs", 3}, {"passes", false}}));
}

TEST(JsonForm, VerdictsWithoutUpgradeCarryOnlyTheAction) {
    board_report skipped;
    skipped.devtype = answered(5);
    skipped.judgement = judge(skipped);
    EXPECT_EQ(board_json(skipped)["verdict"], json({{"action", "skip"}}));

    board_report unreadable;
    unreadable.open_string = "RAW,card:2";
    unreadable.devtype = failed(83);
    unreadable.judgement = judge(unreadable);
    // A device type that cannot be read gives the action "stop", and device_type then has no
    // value.
    EXPECT_EQ(board_json(unreadable)["verdict"], json({{"action", "stop"}}));
    EXPECT_FALSE(board_json(unreadable)["device_type"].contains("value"));

    // morvaxup_stops_at is null when no board stops the updater. Otherwise it names the first such
    // board in list order, so RAW,card:2 wins over the later PCI,card:3.
    EXPECT_EQ(inventory_json({skipped})["morvaxup_stops_at"], nullptr);
    board_report second_unreadable = unreadable;
    second_unreadable.open_string = "PCI,card:3";
    EXPECT_EQ(inventory_json({skipped, unreadable, second_unreadable})["morvaxup_stops_at"],
              "RAW,card:2");
}

TEST(TextListing, NamesTheBoardWhereTheUpdaterStops) {
    board_report unreadable;
    unreadable.open_string = "RAW,card:2";
    unreadable.devtype = failed(83);
    unreadable.judgement = judge(unreadable);
    const std::string listing = render_text({awkward_board(), unreadable});
    EXPECT_NE(listing.find("  morvaxup would:   stop the run (device type unreadable)\n"),
              std::string::npos)
        << listing;
    const std::string footer = "\nmorvaxup stops its run at RAW,card:2\nboards found: 2\n";
    // In the text form, the stop line comes just before the board count.
    EXPECT_EQ(listing.substr(listing.size() - footer.size()), footer);
}

// Board texts are whatever the driver sent; bytes that are not UTF-8 must not break the output.
TEST(JsonForm, TextsThatAreNotUtf8AreRepaired) {
    board_report b = awkward_board();
    b.versions[0].description = "bad \xff\xfe bytes";
    std::string text;
    // json_text must not throw on invalid UTF-8.
    ASSERT_NO_THROW(text = json_text(inventory_json({b})));
    const json doc = json::parse(text);
    // Each invalid byte, \xff and \xfe, becomes one U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(doc["boards"][0]["versions"][0]["description"], "bad \xef\xbf\xbd\xef\xbf\xbd bytes");
}

} // namespace
} // namespace qelinfo
