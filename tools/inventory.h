// qelinfo's picture of one board: what it read through the public sv_* calls, item by item, and
// what morvaxup would make of it. Reading never writes to the board: only queries (opcode 74),
// version requests (63) and the firmware version request (96) are sent.
#ifndef QELINFO_INVENTORY_H
#define QELINFO_INVENTORY_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board_class.h"
#include "qeloem.h"

namespace qelinfo {

// The sixteen open strings morvaxup visits without an argument, in its order.
std::vector<std::string> default_open_strings();

// One sv_query answer. A failed query keeps its status and text; `value` is then what the
// library delivered anyway (0 when the driver gave nothing).
struct query_item {
    int status = SV_OK;
    std::string status_text;
    int value = 0;
    bool ok() const { return status == SV_OK; }
};

struct version_entry {
    int device = 0;
    int module = 0;
    uint32_t word = 0; // record packing
    std::string name;
    std::string version;  // major.minor.patch.fix
    std::string datetime; // yyyy/mm/dd hh:mm, empty when the board gave neither date nor time
    std::string description;
    bool beta = false;
};

enum class release_state { installed, partial, absent };

// "installed", "partial", "absent".
const char *release_state_name(release_state state);

struct verdict {
    // std::nullopt: the device type could not be read, and morvaxup ends its run at such a board.
    std::optional<board_class> cls;
    // Only for boards that would be upgraded or migrated; nullopt when the chip is unknown.
    std::optional<bool> chip_supported;
    // Only for those boards too: the first query the upgrade needs that fails (the updater
    // stops there, before writing anything).
    std::optional<int> blocked_by;
    // The release in the flash areas (the "flash" version entries): installed when every one
    // carries it, partial when some do, absent when none does (or there is no flash entry).
    release_state release = release_state::absent;
    int flash_entries = 0;
    int release_areas = 0;
    // The flash entries that do not carry the release, as indices into board_report::versions,
    // in walk order.
    std::vector<size_t> missing;
    // What morvaxup's own verification would decide: at least 3 areas carry the release. It is
    // content with a partial board; this is kept apart from `release`.
    bool has_release = false;
};

struct board_report {
    std::string open_string;
    query_item devtype;
    std::string devtype_label;
    query_item serial;
    query_item chip;
    query_item flashsize;
    query_item driver_version;
    std::vector<version_entry> versions;
    int versions_status = SV_OK; // how the version walk ended; SV_OK when it ran to its counts
    std::string versions_status_text;
    bool versions_cut = false; // the board reported more entries than we are willing to walk
    int verify_status = SV_OK;
    std::string verify_status_text;
    std::string verify_message;
    verdict judgement;
};

// The items read with sv_query: their names in the JSON form and in the listing.
struct item_name {
    int query;
    query_item board_report::*member;
    const char *key;
    const char *label;
};

constexpr item_name item_names[] = {
    {SV_QUERY_DEVTYPE, &board_report::devtype, "device_type", "device type"},
    {SV_QUERY_SERIALNUMBER, &board_report::serial, "serial_number", "serial number"},
    {SV_QUERY_HW_EPLDTYPE, &board_report::chip, "chip", "chip"},
    {SV_QUERY_HW_FLASHSIZE, &board_report::flashsize, "flash_size", "flash size"},
    {SV_QUERY_VERSION_DRIVER, &board_report::driver_version, "driver_version", "driver version"},
};

const item_name &name_of_item(int query);
const query_item &item_of(const board_report &report, int query);

// The chip combination the release is made for.
constexpr int supported_chip = 0x10010;
// The release morvaxup installs, and how many flash areas must carry it.
constexpr int release_major = 2, release_minor = 1, release_patch = 13, release_fix = 15;
constexpr const char *release_text = "2.1.13.15";
constexpr int release_min_areas = 3;
// Bounds on the version walk, so that absurd counts from a board cannot keep us walking.
constexpr int max_version_entries = 1024;

// "major.minor.patch.fix" of a word in the driver packing (major 16-23, minor 8-15, patch 0-7,
// fix 24-31).
std::string driver_version_text(uint32_t word);
// "major.minor.patch.fix" of a word in the record packing (minor 24-31, major 16-23, fix 8-15,
// patch 0-7).
std::string record_version_text(uint32_t word);
// "yyyy/mm/dd hh:mm" from BCD words, or "" when both are 0.
std::string bcd_datetime_text(uint32_t date, uint32_t time);
// A flash area that counts as carrying the release.
bool is_release_area(const version_entry &entry);

verdict judge(const board_report &report);

// The board at which morvaxup would end its whole run (it does so at the first board whose
// device type cannot be read, and never reaches the boards after it); null when none.
const board_report *run_stop(const std::vector<board_report> &boards);

// Opens `open_string` and reads everything; nullopt when the board does not open.
std::optional<board_report> read_board(const std::string &open_string);

// Reads everything from an open handle; the caller owns and closes it.
board_report read_open_board(sv_handle *handle, const std::string &open_string);

} // namespace qelinfo

#endif
