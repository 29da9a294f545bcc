// Program entry: argument check, banner, the card loop and the closing block.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#ifndef _WIN32
#include <csignal>
#else
#include <fcntl.h>
#include <io.h>
#endif

#include "interrupt.h"
#include "record.h"
#include "upgrade.h"

namespace {

constexpr int exit_failure_status = -1;
constexpr int max_boards = 8;
constexpr size_t prefix_length = 9;
constexpr const char *accepted_prefixes[] = {"PCI,card:", "RAW,card:"};
// Each board number is tried through both families, in this order.
constexpr const char *families[] = {"PCI", "RAW"};

bool has_accepted_prefix(const char *argument) {
    for (const char *prefix : accepted_prefixes)
        if (std::strncmp(argument, prefix, prefix_length) == 0) return true;
    return false;
}

// The board number behind the prefix, read like atoi but without its undefined behaviour for
// numbers out of range: those are clamped.
int board_number(const char *text) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

void print_usage(const char *program) {
    std::printf("Program %s called with unknown parameter.\n\n", program);
    std::printf("Syntax: %s [PCI,card:<board#>]\n", program);
    std::printf("        <board#>     Zero-based index on all recognized video boards.\n");
}

void print_banner() {
    std::printf("MorvaX Upgrade version %s %s", __DATE__, __TIME__);
    std::printf(" (SW %d.%d.%d.%d)\n", SV_VERSION_MAJOR, SV_VERSION_MINOR, SV_VERSION_PATCH,
                SV_VERSION_FIX);
    std::printf("Upgrade to firmware %d.%d.%d.%d:'%s'\n", release_major, release_minor,
                release_patch, release_fix, release_label);
    std::printf("\n");
}

void print_closing_block() {
    std::printf("\n");
    std::printf("This upgrade is only for MorvaX\n");
    std::printf("\n");
    std::printf("ERROR: Could not open card, press 'Enter' to exit\n");
    std::printf("\n");
    std::printf("If you have any applications using the MorvaX please close them.\n");
    std::printf("Check that the driver is loaded, if not load the driver.\n");
    std::fflush(stdout);
}

enum class visit_result { visited, absent, stop_run, interrupted };

// After upgrade_card: the board's line in the record, then the end of the interrupt hold.
visit_result finish_card(record_file *record, const board_seen &seen, card_report &report) {
    visit_result result = visit_result::visited;
    if (held_interrupt() != 0) report.verdict = card_verdict::interrupted;
    if (record != nullptr) {
        std::string error;
        if (!record->append(record_line(seen, report, std::time(nullptr)), &error)) {
            // No board is written without its record: the run ends here.
            std::fflush(stdout);
            std::fprintf(stderr, "morvaxup: cannot write the record file %s: %s\n",
                         std::getenv(record_variable), error.c_str());
            result = visit_result::stop_run;
        }
    }
    release_interrupts();
    if (held_interrupt() != 0) {
        std::fflush(stdout);
        std::fputs(interrupt_stop_text, stderr);
        result = visit_result::interrupted;
    }
    return result;
}

// One open string: open, identify, classify, then upgrade or skip. The handle is closed here
// unless upgrade_card takes it.
visit_result visit_card(const char *cardstring, int cardnumber, bool &upgraded,
                        record_file *record) {
    sv_handle *handle = sv_open(cardstring);
    if (handle == nullptr) return visit_result::absent;

    int devtype = 0;
    int res = sv_query(handle, SV_QUERY_DEVTYPE, 0, &devtype);
    if (res != SV_OK) {
        report_error(handle, res);
        sv_close(handle);
        return visit_result::stop_run;
    }
    // A failed serial query is reported; the value it delivered is used all the same.
    int serial = 0;
    res = sv_query(handle, SV_QUERY_SERIALNUMBER, 0, &serial);
    if (res != SV_OK) report_error(handle, res);

    const board_seen seen{cardstring, cardnumber, devtype, serial};
    bool showtype = true;
    const card_class c = classify_card(devtype, serial);
    const int upgrademode = c.upgrademode;
    if (c.action != card_action::skip) {
        devtype = SV_DEVTYPE_MORVAX;
        if (c.action == card_action::migrate) {
            std::printf("\nMorvaRAW card found: Do you want to migrate this card to MorvaX (y/n)?");
            const int answer = read_answer();
            if (answer != 'Y' && answer != 'y') {
                devtype = SV_DEVTYPE_UNKNOWN;
                showtype = false;
            }
            std::printf("\n");
        }
    }

    if (devtype == SV_DEVTYPE_MORVAX) {
        std::printf("Card %d is of type MorvaX (s/n %d)\n", cardnumber, serial);
        std::printf(" Programming card %d\n", cardnumber);
        card_report report;
        report.want_digests = record != nullptr;
        upgrade_card(handle, upgrademode, &report);
        upgraded = true;
        return finish_card(record, seen, report);
    }
    if (showtype)
        std::printf("Card %d is of type %s (%d) (s/n %d)\n", cardnumber,
                    sv_query_value_name(handle, SV_QUERY_DEVTYPE, devtype), devtype, serial);
    std::printf(" Skipping card %d\n", cardnumber);
    sv_close(handle);
    return visit_result::visited;
}

} // namespace

int main(int argc, char **argv) {
#ifndef _WIN32
    // A console reader that goes away (a pipe closed early) must not end the program in the
    // middle of a flash write: its output is then lost, as it would be on /dev/null.
    std::signal(SIGPIPE, SIG_IGN);
#else
    // The C runtime's text mode would hold a CR back until it has seen the next byte (to turn CR
    // LF into LF): an answer ended by a bare CR would wait for more input. read_answer takes CR,
    // LF and CR LF as line ends itself.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    prepare_interrupts();
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "morvaxup";
    char cardstring[128] = {};
    int first_board = 0;
    int board_count = max_boards;
    allcards = false;
    bool upgraded = false;

    if (argc > 1) {
        if (!has_accepted_prefix(argv[1])) {
            print_usage(program);
            return exit_failure_status;
        }
        // Only what fits the open string buffer is used.
        std::snprintf(cardstring, sizeof cardstring, "%s", argv[1]);
        first_board = board_number(argv[1] + prefix_length);
        board_count = 1;
    }

    // An operator who asked for a record gets no board written without one.
    record_file record;
    const char *record_path = std::getenv(record_variable);
    if (record_path != nullptr) {
        std::string error;
        if (!record.open(record_path, &error)) {
            std::fprintf(stderr, "morvaxup: cannot open the record file %s for appending: %s\n",
                         record_path, error.c_str());
            return exit_failure_status;
        }
    }
    record_file *recording = record_path != nullptr ? &record : nullptr;

    print_banner();

    for (int i = 0; i < board_count; ++i) {
        const int cardnumber = first_board + i;
        if (argc > 1) {
            const visit_result r = visit_card(cardstring, cardnumber, upgraded, recording);
            if (r == visit_result::interrupted) return interrupted_exit_status();
            if (r == visit_result::stop_run) return exit_failure_status;
            continue;
        }
        for (const char *family : families) {
            char setup[sizeof cardstring];
            std::snprintf(setup, sizeof setup, "%s,card:%d", family, i);
            const visit_result r = visit_card(setup, cardnumber, upgraded, recording);
            if (r == visit_result::interrupted) return interrupted_exit_status();
            if (r == visit_result::stop_run) return exit_failure_status;
        }
    }

    if (upgraded) return 0;
    print_closing_block();
    read_key();
    return exit_failure_status;
}
