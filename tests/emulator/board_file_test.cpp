/*
 * Tests the board file reader, which turns JSON text into BoardConfig values, together with
 * parse_version and version_text. One test sets every key and checks each parsed value, as well as
 * the defaults of a board that sets none. Another feeds broken texts and requires each error to
 * begin with "file:line: path: reason". The remaining tests cover the example file, a missing
 * file, and conversions between version texts and words.
 */
#include "board_file.h"

#include <gtest/gtest.h>

namespace qelboard {
namespace {

TEST(BoardFile, ReadsEveryKey) {
    const std::string text = R"({
  "boards": [
    {
      "family": "RAW",
      "instance": 2,
      "devtype": 24,
      "serial": 28000500,
      "chip": "0x10011",
      "flashsize": 16777216,
      "driver_version": "4.7.0.1",
      "trace_flags": 2,
      "unit": 5,
      "queries": {"87": 41, "-3": "0x10"},
      "pciversion": "2.1.13.15",
      "clock": "2.0.19",
      "flash": {"3": {"version": "2.1.12.5", "description": "virtex   20110913 ct3"}, "8": null},
      "firmware": {"kind": 9, "installed": [2,1,12,5], "recommended": [2,1,13,15],
                   "installed_x": 66051, "recommended_x": 66050, "installed_y": 1,
                   "recommended_y": 2, "installed_z": 3, "recommended_z": 4},
      "report_flashed_after_restart": true,
      "faults": {
        "opcode": {"18": 83},
        "query": {"126": 3},
        "flash_target": {"5": 163},
        "version_error": {"device": 0, "module": 3, "result": 83},
        "flash_delay_ms": 250,
        "immediate": false,
        "refuse_open": true,
        "silent": [74, 63]
      }
    },
    {"instance": 1}
  ]
}
)";
    std::vector<BoardConfig> boards;
    std::string error;
    // "b.json" serves only as the file name in error messages.
    ASSERT_TRUE(parse_board_file(text, "b.json", &boards, &error)) << error;
    ASSERT_EQ(boards.size(), 2u);
    const BoardConfig &b = boards[0];
    // The id joins family and instance: "RAW" and 2 give "RAW2".
    EXPECT_EQ(b.id(), "RAW2");
    EXPECT_EQ(b.devtype, 24);
    EXPECT_EQ(b.serial, 28000500);
    // Numbers may also be given as hex text: "0x10011" gives 0x10011.
    EXPECT_EQ(b.chip, 0x10011u);
    EXPECT_EQ(b.flashsize, 16777216);
    EXPECT_EQ(b.driver_version, 0x01040700u);
    EXPECT_EQ(b.trace_flags, 2);
    EXPECT_EQ(b.unit, 5u);
    EXPECT_EQ(b.queries.at(87), 41);
    // Query keys are numbers written as strings and may be negative; the value "0x10" gives 16.
    EXPECT_EQ(b.queries.at(-3), 16);
    EXPECT_EQ(b.pciversion, 0x0F02010Du);
    EXPECT_EQ(b.clock, 0x00020013u);
    EXPECT_EQ(b.flash.at(3).description, "virtex   20110913 ct3");
    EXPECT_EQ(b.flash.at(3).version, 0x0502010Cu);
    // A null area is read as erased: version 0 and an empty description.
    EXPECT_EQ(b.flash.at(8).version, 0u); // erased
    EXPECT_EQ(b.flash.at(8).description, "");
    // Listing some areas keeps the defaults of the ones not listed.
    EXPECT_EQ(b.flash.at(4).description, "spartan  20101215 2.0.18"); // not listed: default
    EXPECT_EQ(b.firmware.kind, 9u);
    EXPECT_EQ(b.firmware.recommended[3], 15u);
    EXPECT_EQ(b.firmware.installed_x, 66051u);
    EXPECT_EQ(b.firmware.recommended_z, 4u);
    EXPECT_TRUE(b.report_flashed_after_restart);
    EXPECT_EQ(b.faults.opcode.at(18), 83);
    EXPECT_EQ(b.faults.query.at(126), 3);
    EXPECT_EQ(b.faults.flash_target.at(5), 163);
    ASSERT_EQ(b.faults.version_error.size(), 1u);
    EXPECT_EQ(b.faults.version_error[0].module, 3);
    EXPECT_EQ(b.faults.version_error[0].result, 83);
    EXPECT_EQ(b.faults.flash_delay_ms, 250u);
    EXPECT_FALSE(b.faults.immediate);
    EXPECT_TRUE(b.faults.refuse_open);
    // Compared as a set, so the order of the list [74, 63] is not kept.
    EXPECT_EQ(b.faults.silent, (std::set<uint32_t>{63, 74}));

    const BoardConfig &d = boards[1]; // every key omitted: the default MorvaX
    EXPECT_EQ(d.id(), "PCI1");
    EXPECT_EQ(d.devtype, 23);
    EXPECT_EQ(d.chip, 0x10010u);
    // By the same byte layout, 0x40700 is "4.7.0".
    EXPECT_EQ(d.driver_version, 0x40700u);
    EXPECT_TRUE(d.faults.immediate);
    // Six areas, as many as the numbers 3 to 8 that flash keys may use.
    EXPECT_EQ(d.flash.size(), 6u);
}

TEST(BoardFile, ErrorsNameTheLineAndWhatIsWrong) {
    struct Case {
        std::string text;
        const char *error;
    } cases[] = {
        {"{\n  \"boards\": [\n    {\"family\": \"PCI\",}\n  ]\n}\n",
         "f.json:3: syntax error while parsing object key"},
        {"{\n  // a comment\n  \"boards\": []\n}\n", "f.json:2: syntax error"},
        {"{\n  \"boards\": [\n    {\n      \"famly\": \"PCI\"\n    }\n  ]\n}\n",
         "f.json:4: boards[0].famly: unknown key 'famly'"},
        {"{\"boards\": [{}, \n {\"faults\": {\n   \"opcode\": {\"x\": 1}}}]}",
         "f.json:3: boards[1].faults.opcode.x: key 'x' must be a number"},
        {"{\"boards\": [\n{\"family\": \"PCIe\"}]}", "f.json:2: boards[0].family: must be \"PCI\", \"RAW\" or \"QUA\""},
        {"{\"boards\": [\n{\n\"unit\": 16}]}", "f.json:3: boards[0].unit: must be between 0 and 15"},
        {"{\"boards\": [\n{\n\"serial\": \"lots\"}]}", "f.json:3: boards[0].serial: must be an integer"},
        {"{\"boards\": [\n{\n\"clock\": \"2.0\"}]}", "f.json:3: boards[0].clock: must be a version"},
        {"{\"boards\": [\n{\n\"flash\": {\"9\": null}}]}", "f.json:3: boards[0].flash.9: key '9' must be a number from 3 to 8"},
        {"{\"boards\": [{\"flash\": {\"3\":\n {\"description\": \"" + std::string(64, 'x') + "\"}}}]}",
         "f.json:2: boards[0].flash.3.description: is longer than 63 characters"},
        {"{\"boards\": [{\"faults\": {\n\"version_error\": {\"device\": 0, \"module\": 3}}}]}",
         "f.json:2: boards[0].faults.version_error: needs the key 'result'"},
        {"{\"boards\": [{\"faults\": {\"silent\": [74,\n \"x\"]}}]}",
         "f.json:2: boards[0].faults.silent[1]: must be an integer"},
        {"{\"boards\": [{\"firmware\": {\"installed\": [1,2,3]}}]}",
         "f.json:1: boards[0].firmware.installed: must be a list of four numbers"},
        {"{\"boards\": [\n{\"instance\": 1},\n{\"instance\": 1}]}", "f.json:3: boards[1]: board PCI1 is described twice"},
        {"{\"boards\": [\n{\"serial\": 1,\n\"serial\": 2}]}", "f.json:3: boards[0].serial: key 'serial' appears twice"},
        {"{\"boards\": []}", "f.json:1: boards: lists no board"},
        {"{\n\"board\": []}", "f.json:2: board: unknown key 'board'"},
        {"[1]", "f.json:1: the file: must be an object"},
        {"{\"boards\": [{\"faults\": {\"immediate\": 1}}]}", "f.json:1: boards[0].faults.immediate: must be true or false"},
        {"{\"boards\": [{\"faults\":\n\n {\"flash_delay_ms\": -1}}]}", "f.json:3: boards[0].faults.flash_delay_ms: must be between 0 and 600000"},
        {"", "f.json:1: syntax error"},
    };
    for (const auto &c : cases) {
        std::vector<BoardConfig> boards;
        std::string error;
        // Each case breaks one rule: a trailing comma, a comment, an unknown or repeated key, an
        // out-of-range value, a wrong type, a board described twice, an empty list, or empty text.
        EXPECT_FALSE(parse_board_file(c.text, "f.json", &boards, &error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error << "\nwanted: " << c.error;
    }
}

TEST(BoardFile, ExampleFileIsValid) {
    std::vector<BoardConfig> boards;
    std::string error;
    // QELBOARD_EXAMPLE names the example board file, which must keep parsing as the reader's rules
    // change.
    ASSERT_TRUE(load_board_file(QELBOARD_EXAMPLE, &boards, &error)) << error;
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].id(), "PCI0");
    EXPECT_EQ(boards[1].id(), "RAW0");
    EXPECT_EQ(boards[1].faults.flash_target.at(5), 163);
}

TEST(BoardFile, MissingFileIsReported) {
    std::vector<BoardConfig> boards;
    std::string error;
    EXPECT_FALSE(load_board_file("/nonexistent/boards.json", &boards, &error));
    // The error is exactly the path followed by the reason, with no line number.
    EXPECT_EQ(error, "/nonexistent/boards.json: cannot read the board file");
}

TEST(BoardFile, VersionTexts) {
    struct Case {
        const char *text;
        std::optional<uint32_t> word;
    } cases[] = {
        {"2.1.13.15", 0x0F02010Du}, {"2.0.19", 0x00020013u}, {"255.0.0.255", 0xFFFF0000u},
        {"2.1", std::nullopt},      {"2.1.13.15.1", std::nullopt}, {"2.1.256", std::nullopt},
        {"2..1", std::nullopt},     {"a.b.c", std::nullopt},       {"2.1.13.", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_version(c.text), c.word) << c.text;
    // version_text reverses the byte layout, always writing all four parts.
    EXPECT_EQ(version_text(0x0F02010D), "2.1.13.15");
}

} // namespace
} // namespace qelboard
