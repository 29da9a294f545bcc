// The scripted device library behind the updater's unit tests.
#include "fake_board.h"
#include "upgrade.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#ifdef _WIN32
#include <process.h>
// Lets input_path use the same getpid name on Windows and elsewhere.
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "lumstage.h"

namespace {
// The single board that every fake library call reads its script from and records into, so tests
// see the calls made through any handle.
fake_board the_board;
// Gives the fake handle a distinct non-null address. None of the fake calls here look at the
// handle they are passed.
int handle_object;
} // namespace

fake_board &board() { return the_board; }
sv_handle *fake_handle() { return reinterpret_cast<sv_handle *>(&handle_object); }

// Starts from a zero-filled entry. strncpy copies at most size-1 bytes, so module and comment stay
// terminated even when the text is truncated.
sv_version fake_version(const char *module, int major, int minor, int patch, int fix,
                        const char *description, uint32_t devicecount, uint32_t modulecount) {
    sv_version v{};
    v.version = lumstage_version_pack(lumstage_version_parts{unsigned(major), unsigned(minor),
                                                             unsigned(patch), unsigned(fix)},
                                      LUMSTAGE_PACKING_RECORD);
    v.devicecount = devicecount;
    v.modulecount = modulecount;
    std::strncpy(v.module, module, sizeof v.module - 1);
    std::strncpy(v.comment, description, sizeof v.comment - 1);
    return v;
}

// Used both as the answer once the scripted version list is used up and by tests that script a
// failing step in the middle of a walk.
fake_step fake_end(int status) {
    // A failed call must not be looked at: leave an entry that would count if it were.
    return {status, fake_version("flash", 2, 1, 13, 15, "virtex   looked at", 9, 9)};
}

extern "C" int sv_close(sv_handle *) {
    ++the_board.closes;
    return SV_OK;
}

extern "C" int sv_query(sv_handle *, int cmd, int, int *presult) {
    // Each code asked for is recorded before the lookup, so queried also holds codes that failed
    // or are unknown.
    the_board.queried.push_back(cmd);
    const auto it = the_board.queries.find(cmd);
    if (it == the_board.queries.end()) {
        *presult = 0;
        return SV_ERROR_NOTIMPLEMENTED;
    }
    *presult = it->second.value;
    return it->second.result;
}

extern "C" int sv_version_status(sv_handle *, sv_version *pversion, int, int, int, int) {
    // version_calls keeps counting past the end of the list. Every call after that gets fake_end
    // with versions_end_status, so a walk that ignores a failure keeps getting the same failing
    // entry.
    const size_t index = static_cast<size_t>(the_board.version_calls++);
    const fake_step step = index < the_board.versions.size() ? the_board.versions[index]
                                                             : fake_end(the_board.versions_end_status);
    *pversion = step.version;
    return step.status;
}

extern "C" int sv_driver_call(sv_handle *, int opcode, void *request) {
    auto *header = static_cast<lumstage_header *>(request);
    // The request must carry the magic value and, for each opcode, exactly the size of its struct.
    // Otherwise SV_ERROR_PARAMETER is returned and nothing is recorded.
    if (header->magic != LUMSTAGE_MAGIC) return SV_ERROR_PARAMETER;
    header->opcode = static_cast<uint32_t>(opcode);
    if (opcode == LUMSTAGE_OP_CONTROL) {
        const auto *control = static_cast<const lumstage_control *>(request);
        if (header->size != sizeof(lumstage_control)) return SV_ERROR_PARAMETER;
        the_board.controls.push_back(control->command);
        // The scripted result is written into the request header and returned as the call's result
        // as well.
        return header->result = the_board.control_result;
    }
    if (opcode == LUMSTAGE_OP_FLASH) {
        const auto *flash = static_cast<const lumstage_flash *>(request);
        if (header->size != sizeof(lumstage_flash)) return SV_ERROR_PARAMETER;
        fake_flash seen;
        seen.upgrademode = flash->upgrademode;
        seen.target = flash->target;
        seen.fwversion = flash->fwversion;
        seen.buffer_length = flash->buffer_length;
        // The request carries addresses as integers. They are turned back into pointers, and the
        // description is copied up to its terminating zero.
        seen.description = reinterpret_cast<const char *>(static_cast<uintptr_t>(flash->description_address));
        const auto *data = reinterpret_cast<const unsigned char *>(static_cast<uintptr_t>(flash->image_address));
        size_t end = flash->buffer_length;
        while (end > 0 && data[end - 1] == 0) --end;
        seen.content.assign(data, data + end);
        the_board.flashes.push_back(std::move(seen));
        // The request is recorded before its result is looked up, so a refused target still
        // appears in flashes. Targets without an entry succeed.
        const auto it = the_board.flash_results.find(flash->target);
        return header->result = it == the_board.flash_results.end() ? SV_OK : it->second;
    }
    return SV_ERROR_NOTIMPLEMENTED;
}

namespace {

// Parameterised gtest names contain '/', e.g. a suite name with its instantiation prefix, which
// would not make a valid file name. Each '/' is replaced with '_'.
std::string input_path() {
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "_" + test->name();
    for (char &c : name)
        if (c == '/') c = '_';
    // The process id too: two runs of the suite at once (two checkouts tested side by side) run
    // the same test at the same moment, and one would remove or rewrite the other's input.
    return testing::TempDir() + "morvaxup_input_" + std::to_string(getpid()) + "_" + name;
}

} // namespace

void feed(const std::string &text) {
    {
        // The inner scope closes the stream before stdin is reopened on the same file, so
        // everything written is on disk when it is read.
        std::ofstream out(input_path(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    // ASSERT_NE returns from feed on failure, so forget_line_end is then not called.
    ASSERT_NE(std::freopen(input_path().c_str(), "rb", stdin), nullptr);
    forget_line_end();
}

// The path is rebuilt from the current test and process, so this must run inside the same test
// that called feed.
void remove_fed_input() { std::remove(input_path().c_str()); }
