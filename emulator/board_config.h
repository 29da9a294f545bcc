// What one emulated board is: its identity, the answers it gives and the faults it shows.
// Filled from the built-in default, or from a board file (board_file.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qelboard {

enum class Family { PCI, RAW, QUA };

// "PCI", "RAW", "QUA" and the device name format of each family.
const char *family_name(Family family);
std::string device_name(Family family, int instance); // e.g. "QELDriver0"
std::optional<Family> family_from_name(const std::string &name);

// Version words in the driver packing: major bits 16-23, minor 8-15, patch 0-7, fix 24-31.
uint32_t pack_version(unsigned major, unsigned minor, unsigned patch, unsigned fix);
// "2.1.13.15" or "2.0.19" (fix 0). Nothing for anything else.
std::optional<uint32_t> parse_version(const std::string &text);
std::string version_text(uint32_t driver_word); // "major.minor.patch.fix"

// BCD date and time words as the version entries carry them.
uint32_t bcd_date(int year, int month, int day);
uint32_t bcd_time(int hours, int minutes);

constexpr int kFirstArea = 3;
constexpr int kLastArea = 8;
constexpr size_t kDescriptionMax = 63;

// One flash area as the board keeps it.
struct FlashArea {
    uint32_t version = 0; // driver packing
    std::string description;
    uint32_t date = 0; // BCD
    uint32_t time = 0; // BCD
    std::string sha256; // 64 hex digits of the last image written; empty for the initial content
    int32_t upgrademode = 0;
    bool flashed = false; // written by a flash request (not the initial content)
};

struct Firmware {
    uint32_t kind = 4;
    uint32_t installed[4] = {2, 1, 12, 5};
    uint32_t recommended[4] = {2, 1, 12, 5};
    uint32_t installed_x = 0, recommended_x = 0;
    uint32_t installed_y = 0, recommended_y = 0;
    uint32_t installed_z = 0, recommended_z = 0;
};

struct VersionFault {
    int32_t device = 0;
    int32_t module = 0;
    int32_t result = 0;
};

struct Faults {
    std::map<uint32_t, int32_t> opcode;       // opcode -> result of every such request
    std::map<int32_t, int32_t> query;         // query code -> result
    std::map<int32_t, int32_t> flash_target;  // flash target -> result (area unchanged)
    std::vector<VersionFault> version_error;  // opcode 63 for (device, module index) -> result
    uint32_t flash_delay_ms = 0;
    bool immediate = true;    // driver devices: answer at once, or pend and complete shortly after
    bool refuse_open = false; // opens fail as a busy device
    std::set<uint32_t> silent; // opcodes that are never answered
};

struct BoardConfig {
    Family family = Family::PCI;
    int instance = 0;
    int32_t devtype = 23;
    int32_t serial = 23000042;
    uint32_t chip = 0x10010;
    int32_t flashsize = 33554432;
    uint32_t driver_version = pack_version(4, 7, 0, 0);
    int32_t trace_flags = 0;
    uint32_t unit = 0;
    std::map<int32_t, int32_t> queries; // further query code -> answer
    uint32_t pciversion = pack_version(2, 1, 12, 5);
    uint32_t clock = pack_version(2, 0, 18, 0);
    std::map<int, FlashArea> flash; // initial areas 3..8
    Firmware firmware;
    bool report_flashed_after_restart = false;
    Faults faults;

    std::string id() const; // "PCI0": family and instance, as the log and the state dir name it
};

// The built-in board: one MorvaX (devtype 23, chips 0x10010) with older firmware, PCI instance 0.
BoardConfig default_board();
// The initial content of area `target` on a board that does not say otherwise.
FlashArea default_area(int target);

} // namespace qelboard
