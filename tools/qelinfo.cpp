// qelinfo: a read-only inventory of the boards morvaxup would see, and what it would do to each.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "inventory.h"
#include "report.h"

namespace {

// Status 0 also ends a run of --help or --version, since main returns boards_found for both.
enum exit_status { boards_found = 0, no_board = 1, bad_usage = 2, internal_failure = 3 };

constexpr const char *help_text =
    "Usage: qelinfo [--json] [open-string]\n"
    "\n"
    "Lists the boards that morvaxup would visit and what it would do to each, without\n"
    "writing anything to a board.\n"
    "\n"
    "Without an open string it visits PCI,card:0, RAW,card:0, PCI,card:1, ... RAW,card:7;\n"
    "with one (for example PCI,card:2) only that board. Boards that do not open are\n"
    "passed over.\n"
    "\n"
    "For each board: device type, serial number, chip word, flash size, driver version,\n"
    "every version entry, the version check, whether morvaxup would upgrade it, ask to\n"
    "migrate it or skip it (and for the first two, whether its chips are supported), and\n"
    "where release 2.1.13.15 is: installed (in every flash area), partial (in some; the\n"
    "others are listed) or absent, and whether morvaxup's own verification, which is\n"
    "content with 3 flash areas, would pass.\n"
    "\n"
    "Options:\n"
    "  --json    one JSON document on standard output instead of the listing\n"
    "  --help    this text\n"
    "  --version the program's version\n"
    "\n"
    "Exit status: 0 at least one board found, 1 no board found, 2 bad usage,\n"
    "3 internal failure.\n";

// Several fields can be set at once. main checks error first, then help, then version, so "qelinfo
// --help --bogus" reports the unknown option and "--help --version" prints only the help.
struct options {
    bool json = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> open_string;
    std::string error; // non-empty: bad usage
};

// "--" ends option handling, so "qelinfo -- -x" takes "-x" as the open string. A lone "-" counts
// as an open string because it is only one character long. Parsing goes on after a failure, but
// fail keeps only the first message: "qelinfo --foo a b" reports "unknown option --foo", not "more
// than one open string".
options parse(int argc, char **argv) {
    options opts;
    bool options_done = false;
    auto fail = [&](const std::string &message) {
        if (opts.error.empty()) opts.error = message;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg == "--json") {
            opts.json = true;
        } else if (!options_done && (arg == "--help" || arg == "-h")) {
            opts.help = true;
        } else if (!options_done && arg == "--version") {
            opts.version = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            fail("unknown option " + arg);
        } else if (arg.empty()) {
            fail("empty open string");
        } else if (opts.open_string) {
            fail("more than one open string");
        } else {
            opts.open_string = arg;
        }
    }
    return opts;
}

// Flushing after every write lets each board's block appear as soon as it is read, rather than
// when the buffer fills or the program exits.
void put(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// In JSON mode even a usage error goes to standard output as a document {"error": ...}, so a
// consumer always gets JSON there. The listing form writes to standard error instead.
int report_usage_error(const options &opts) {
    if (opts.json) {
        put(qelinfo::json_text({{"error", opts.error}}));
    } else {
        std::fprintf(stderr, "qelinfo: %s\nTry 'qelinfo --help'.\n", opts.error.c_str());
    }
    return bad_usage;
}

// An explicit open string replaces the sixteen default ones. A board that does not open is passed
// over without any output.
int run(const options &opts) {
    const std::vector<std::string> open_strings =
        opts.open_string ? std::vector<std::string>{*opts.open_string}
                         : qelinfo::default_open_strings();
    std::vector<qelinfo::board_report> boards;
    for (const std::string &open_string : open_strings) {
        std::optional<qelinfo::board_report> board = qelinfo::read_board(open_string);
        // read_board gives nullopt when the board does not open.
        if (!board) continue;
        // The listing goes out board by board, so a slow board shows where the run is.
        if (!opts.json) put(qelinfo::board_text(*board) + "\n");
        boards.push_back(std::move(*board));
    }
    // The JSON document is written only after every board has been read. The listing ends with
    // just its footer here, because its blocks went out in the loop.
    put(opts.json ? qelinfo::json_text(qelinfo::inventory_json(boards))
                  : qelinfo::text_footer(boards));
    // This returns no_board when not a single open string opened, including a single explicit one.
    return boards.empty() ? no_board : boards_found;
}

} // namespace

int main(int argc, char **argv) {
    const options opts = parse(argc, argv);
    // Any std::exception thrown while reading or rendering becomes internal_failure, reported in
    // whichever form was chosen.
    try {
        if (!opts.error.empty()) return report_usage_error(opts);
        if (opts.help) {
            put(opts.json ? qelinfo::json_text({{"help", help_text}}) : std::string(help_text));
            return boards_found;
        }
        if (opts.version) {
            const std::string version = std::string("qelinfo ") + QELINFO_VERSION;
            put(opts.json ? qelinfo::json_text({{"version", QELINFO_VERSION}}) : version + "\n");
            return boards_found;
        }
        return run(opts);
    } catch (const std::exception &e) {
        if (opts.json)
            put(qelinfo::json_text({{"error", std::string("internal failure: ") + e.what()}}));
        else
            std::fprintf(stderr, "qelinfo: internal failure: %s\n", e.what());
        return internal_failure;
    }
}
