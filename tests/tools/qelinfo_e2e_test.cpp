// qelinfo end to end: the real program against qelboard serving boards as driver devices.
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace qelinfo_test {
namespace {

// Program and source paths are compile definitions supplied by the build.
const std::string qelinfo_program = QELINFO_PROGRAM;
const std::string qelboard_program = QELBOARD_PROGRAM;
const std::string python_program = PYTHON_PROGRAM;
const std::string source_dir = TOOLS_TEST_SOURCE_DIR;

// Members are destroyed in reverse order, so server_ stops qelboard before dir_ deletes the folder
// holding its state and log. env_ uses a fresh namespace, so parallel tests never see each other's
// boards.
class QelinfoEndToEnd : public testing::Test {
  protected:
    // Serves the boards of `board_file` (in boards/), logging every request.
    void serve(const std::string &board_file) {
        // qelboard keeps its state and request log in the scratch folder. ASSERT_TRUE inside this
        // helper only returns from serve, not from the calling test.
        server_ = std::make_unique<board_server>(
            qelboard_program,
            std::vector<std::string>{"--transport", "driver", "--boards",
                                     source_dir + "/boards/" + board_file, "--state",
                                     dir_.file("state"), "--log", log_path()},
            env_, dir_);
        ASSERT_TRUE(server_->ready()) << server_->output();
    }

    run_result qelinfo(const std::vector<std::string> &args) {
        std::vector<std::string> argv{qelinfo_program};
        argv.insert(argv.end(), args.begin(), args.end());
        // Uses run_program's default 60 second limit.
        return run_program(argv, env_, dir_);
    }

    // Runs the field checks of check_inventory.py for `scenario` on a JSON document.
    void check_json(const std::string &document, const std::string &scenario) {
        const std::string path = dir_.file(scenario + ".json");
        write_file(path, document);
        const run_result check =
            run_program({python_program, source_dir + "/check_inventory.py", path, scenario},
                        env_, dir_);
        // The script's exit status 0 means every field check for the scenario passed; its output
        // explains any failure.
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    }

    std::string log_path() const { return dir_.file("requests.log"); }

    scratch_dir dir_;
    std::vector<std::string> env_ = environment_for(unique_namespace());
    std::unique_ptr<board_server> server_;
};

// The library's own version entry carries the library's build time; the golden file has a
// placeholder there.
std::string without_build_stamp(const std::string &listing) {
    static const std::regex stamp(R"((clib-oem +\S+ +)\d{4}/\d\d/\d\d \d\d:\d\d)");
    return std::regex_replace(listing, stamp, "$1yyyy/mm/dd hh:mm");
}

TEST_F(QelinfoEndToEnd, ListingMatchesTheGoldenFile) {
    serve("inventory.json");
    const run_result r = qelinfo({});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string golden = read_file(source_dir + "/golden/inventory.txt");
    // Guards against a golden file that is missing, since read_file returns "" for it.
    ASSERT_FALSE(golden.empty());
    const std::string listing = without_build_stamp(r.out);
    EXPECT_EQ(listing, golden);
}

TEST_F(QelinfoEndToEnd, JsonFieldsOfEveryBoard) {
    serve("inventory.json");
    const run_result r = qelinfo({"--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    check_json(r.out, "inventory");
}

TEST_F(QelinfoEndToEnd, OneOpenStringVisitsOnlyThatBoard) {
    serve("inventory.json");
    const run_result r = qelinfo({"--json", "RAW,card:0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    check_json(r.out, "single_raw");

    const run_result text = qelinfo({"RAW,card:0"});
    EXPECT_EQ(text.exit_code, 0);
    // rfind with position 0 tests whether the output starts with the open string.
    EXPECT_EQ(text.out.rfind("RAW,card:0\n", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("  morvaxup would:   ask to migrate (mode 11)\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("\nboards found: 1\n"), std::string::npos) << text.out;
}

struct no_board_case {
    const char *what;
    std::vector<std::string> args;
};

// Each case is checked in both the text form and the JSON form. No board means exit status 1 and
// only the count line.
TEST_F(QelinfoEndToEnd, NoBoardFoundIsExitStatusOne) {
    serve("inventory.json");
    const no_board_case cases[] = {
        {"an instance that is not served", {"PCI,card:7"}},
        {"a family that is not served", {"QUA,card:0"}},
        {"an open string that does not parse", {"XYZ"}},
    };
    for (const no_board_case &c : cases) {
        SCOPED_TRACE(c.what);
        const run_result text = qelinfo(c.args);
        EXPECT_EQ(text.exit_code, 1);
        EXPECT_EQ(text.out, "boards found: 0\n");
        std::vector<std::string> json_args{"--json"};
        json_args.insert(json_args.end(), c.args.begin(), c.args.end());
        const run_result json = qelinfo(json_args);
        EXPECT_EQ(json.exit_code, 1);
        check_json(json.out, "none");
    }
}

TEST_F(QelinfoEndToEnd, NothingServedAtAll) {
    // No qelboard runs for this namespace, so the default open strings find nothing.
    const run_result text = qelinfo({});
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_EQ(text.out, "boards found: 0\n");
    const run_result json = qelinfo({"--json"});
    EXPECT_EQ(json.exit_code, 1);
    check_json(json.out, "none");
}

// qelinfo only looks: no flash request (opcode 78) and no control request (opcode 18) may reach
// a board, while the reading requests do.
TEST_F(QelinfoEndToEnd, SendsNothingThatWritesToABoard) {
    serve("inventory.json");
    EXPECT_EQ(qelinfo({}).exit_code, 0);
    EXPECT_EQ(qelinfo({"--json"}).exit_code, 0);
    // stop() returning 0 shows qelboard ended by itself after SIGTERM, so its log is complete
    // before it is read.
    EXPECT_EQ(server_->stop(), 0);

    std::istringstream log(read_file(log_path()));
    std::string line;
    std::map<std::string, int> requests; // opcode -> count
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        std::string field;
        while (fields >> field)
            if (field.rfind("op=", 0) == 0) ++requests[field.substr(3)];
    }
    EXPECT_EQ(requests.count("78"), 0u);
    EXPECT_EQ(requests.count("18"), 0u);
    // Two runs over eight boards: the log did record what qelinfo sent.
    EXPECT_EQ(requests["15"], 16);
    EXPECT_GT(requests["74"], 0);
    EXPECT_GT(requests["63"], 0);
    EXPECT_GT(requests["96"], 0);
}

struct usage_case {
    const char *what;
    std::vector<std::string> args;
    const char *message;
};

const usage_case usage_cases[] = {
    {"unknown option", {"--flash"}, "unknown option --flash"},
    {"unknown short option", {"-x", "PCI,card:0"}, "unknown option -x"},
    {"two open strings", {"PCI,card:0", "RAW,card:0"}, "more than one open string"},
    {"empty open string", {""}, "empty open string"},
};

TEST_F(QelinfoEndToEnd, BadUsageIsExitStatusTwo) {
    for (const usage_case &c : usage_cases) {
        SCOPED_TRACE(c.what);
        const run_result text = qelinfo(c.args);
        EXPECT_EQ(text.exit_code, 2);
        EXPECT_EQ(text.out, "");
        EXPECT_NE(text.err.find(c.message), std::string::npos) << text.err;

        std::vector<std::string> json_args = c.args;
        json_args.push_back("--json");
        const run_result json = qelinfo(json_args);
        EXPECT_EQ(json.exit_code, 2);
        // In JSON form, the usage error must be inside the document, with nothing on standard
        // error.
        EXPECT_EQ(json.err, "");
        check_json(json.out, std::string("usage:") + c.message);
    }
}

TEST_F(QelinfoEndToEnd, VersionNamesTheProgramAndReadsNoBoard) {
    const run_result r = qelinfo({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // The version must be exactly four dot-separated numbers and a newline.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("qelinfo [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << r.out;
    const run_result j = qelinfo({"--json", "--version"});
    EXPECT_EQ(j.exit_code, 0);
    EXPECT_NE(j.out.find("\"version\""), std::string::npos) << j.out;
}

TEST_F(QelinfoEndToEnd, HelpDocumentsTheExitStatus) {
    const run_result r = qelinfo({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    // Position 0 in rfind makes this a starts-with test.
    EXPECT_EQ(r.out.rfind("Usage: qelinfo [--json] [open-string]\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Exit status: 0 at least one board found, 1 no board found, 2 bad usage"),
              std::string::npos);

    // An open string after "--" may begin with a dash; it is passed to the library, which does
    // not open it.
    const run_result dashed = qelinfo({"--", "--json"});
    // "--json" after "--" is an open string, not an option, so the output is the plain text form
    // with exit status 1.
    EXPECT_EQ(dashed.exit_code, 1);
    EXPECT_EQ(dashed.out, "boards found: 0\n");
}

} // namespace
} // namespace qelinfo_test
