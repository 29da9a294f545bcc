// A scripted stand-in for the device library, so that the updater's own logic can be driven into
// every corner: chosen query answers, version lists, flash results. Single-threaded.
#ifndef MORVAXUP_FAKE_BOARD_H
#define MORVAXUP_FAKE_BOARD_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qeloem.h"

struct fake_query {
    int result = SV_OK;
    int value = 0;
};

// What the fake saw of one flash request.
struct fake_flash {
    int upgrademode = 0;
    int target = 0;
    uint32_t fwversion = 0;
    uint32_t buffer_length = 0;
    std::string description;
    // The caller's buffer up to its last non-zero byte; everything behind it was zero.
    std::vector<unsigned char> content;
};

// One answer of the version walk: an entry, or a failing status.
struct fake_step {
    int status = SV_OK;
    sv_version version{};
};

struct fake_board {
    std::map<int, fake_query> queries;          // unknown codes answer SV_ERROR_NOTIMPLEMENTED
    std::vector<fake_step> versions;              // answered in call order
    int versions_end_status = SV_ERROR_PARAMETER; // answer once the list is used up
    std::map<int, int> flash_results;           // target -> result (default SV_OK)
    int control_result = SV_OK;

    std::vector<int> queried;
    std::vector<fake_flash> flashes;
    std::vector<int> controls;
    int version_calls = 0;
    int closes = 0;
};

// The board every fake call talks to; reset it per test.
fake_board &board();
sv_handle *fake_handle();

// A version entry with the given module name, record-packed version and description.
fake_step fake_end(int status);
sv_version fake_version(const char *module, int major, int minor, int patch, int fix,
                        const char *description, uint32_t devicecount = 1,
                        uint32_t modulecount = 1);

// Standard input for the code under test, from the text given (one file per test, since tests may
// run in parallel processes).
void feed(const std::string &text);
// Removes the file behind the last feed of this test.
void remove_fed_input();

#endif
