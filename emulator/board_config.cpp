/*
 * Holds the tables and conversions behind a BoardConfig. A three-entry family table maps each
 * Family to its name and device prefix. Version words go through lumstage's driver packing in both
 * directions, dates and times become BCD words, and default_board fills areas 3..8 from a fixed
 * table of factory content.
 */
#include "board_config.h"

#include "lumstage.h"

#include <array>
#include <cstdio>

namespace qelboard {
namespace {

struct FamilyInfo {
    Family family;
    const char *name;
    const char *device;
};

constexpr std::array<FamilyInfo, 3> kFamilies = {{
    {Family::PCI, "PCI", "QELDriver"},
    {Family::RAW, "RAW", "MorvaRAW"},
    {Family::QUA, "QUA", "Quarzon"},
}};

// A family missing from the table falls back to the first entry (PCI), so every caller gets a
// name.
const FamilyInfo &info(Family family) {
    for (const auto &f : kFamilies) {
        if (f.family == family)
            return f;
    }
    return kFamilies[0];
}

// Puts one decimal digit in each nibble, least significant first: bcd(2011, 4) gives 0x2011.
// Digits beyond `digits` are dropped.
uint32_t bcd(int value, int digits) {
    uint32_t word = 0;
    for (int i = 0; i < digits; ++i) {
        word |= uint32_t(value % 10) << (4 * i);
        value /= 10;
    }
    return word;
}

struct InitialArea {
    int target;
    const char *description;
    int minute;
};

// An older release, written at the factory one area after the other.
constexpr std::array<InitialArea, 6> kInitialAreas = {{
    {3, "virtex   20110913 ct3", 2},
    {4, "spartan  20101215 2.0.18", 4},
    {5, "firmware", 5},
    {6, "virtex   20110606 pciid79", 7},
    {7, "spartan  20101215 1.10.3", 8},
    {8, "firmware", 9},
}};

} // namespace

const char *family_name(Family family) { return info(family).name; }

std::string device_name(Family family, int instance) {
    return std::string(info(family).device) + std::to_string(instance);
}

std::optional<Family> family_from_name(const std::string &name) {
    for (const auto &f : kFamilies) {
        if (name == f.name)
            return f.family;
    }
    return std::nullopt;
}

uint32_t pack_version(unsigned major, unsigned minor, unsigned patch, unsigned fix) {
    return lumstage_version_pack(lumstage_version_parts{major, minor, patch, fix},
                                 LUMSTAGE_PACKING_DRIVER);
}

std::optional<uint32_t> parse_version(const std::string &text) {
    unsigned part[4] = {0, 0, 0, 0};
    size_t count = 0;
    size_t pos = 0;
    while (count < 4) {
        size_t start = pos;
        unsigned value = 0;
        // A part may have at most three digits, so "1234" stops after "123" and then fails on the
        // '4', which is not a '.'.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + unsigned(text[pos] - '0');
            ++pos;
        }
        // An empty part ("2..1", or the end of "2.1.3.") and any part above 255 are both rejected.
        if (pos == start || value > 255)
            return std::nullopt;
        part[count++] = value;
        if (pos == text.size())
            break;
        if (text[pos] != '.')
            return std::nullopt;
        ++pos;
    }
    // Fewer than three parts is refused; with exactly three, the fix part stays 0.
    if (pos != text.size() || count < 3)
        return std::nullopt;
    return pack_version(part[0], part[1], part[2], part[3]);
}

std::string version_text(uint32_t w) {
    char text[32];
    const lumstage_version_parts v = lumstage_version_unpack(w, LUMSTAGE_PACKING_DRIVER);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v.major, v.minor, v.patch, v.fix);
    return text;
}

// Year in bits 0-15, month in 16-23, day in 24-31: 2011-09-13 gives 0x13092011.
uint32_t bcd_date(int year, int month, int day) {
    return bcd(year, 4) | bcd(month, 2) << 16 | bcd(day, 2) << 24;
}

// Byte 0 is left zero; hours go in bits 8-15 and minutes in 16-23, so 10:05 gives 0x00051000.
uint32_t bcd_time(int hours, int minutes) { return bcd(hours, 2) << 8 | bcd(minutes, 2) << 16; }

std::string BoardConfig::id() const { return family_name(family) + std::to_string(instance); }

FlashArea default_area(int target) {
    FlashArea area;
    for (const auto &a : kInitialAreas) {
        if (a.target == target) {
            area.version = pack_version(2, 1, 12, 5);
            area.description = a.description;
            area.date = bcd_date(2011, 9, 13);
            area.time = bcd_time(10, a.minute);
        }
    }
    return area;
}

// The table has an entry for each of targets 3..8, so all six areas start with factory content.
BoardConfig default_board() {
    BoardConfig board;
    for (int t = kFirstArea; t <= kLastArea; ++t)
        board.flash[t] = default_area(t);
    return board;
}

} // namespace qelboard
