// Code-to-text tables: symbolic names of the SV_* code families and readable labels for some
// option and query values. Every table is constant; every lookup answers "?" for what it does not
// know and never a null pointer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "qeloem.h"

namespace {

constexpr const char *unknown = "?";

struct code_name {
    int code;
    const char *name;
};

enum class family { QUERY, OPTION, MASTER, VTRSLAVE, MATRIX, MATRIXTYPE };

struct family_code {
    family in;
    int code;
    const char *name;
};

// Every code of every family, straight from the shared code list.
constexpr family_code all_codes[] = {
#define SV_CODE_X(fam, name, code) {family::fam, code, #name},
#include "qeloem_codes.inc"
#undef SV_CODE_X
};

// Each family gives every code at most one name, and no code is negative.
constexpr bool code_list_is_sound() {
    for (std::size_t i = 0; i < std::size(all_codes); ++i) {
        if (all_codes[i].code < 0) return false;
        for (std::size_t j = i + 1; j < std::size(all_codes); ++j)
            if (all_codes[i].in == all_codes[j].in && all_codes[i].code == all_codes[j].code)
                return false;
    }
    return true;
}
static_assert(code_list_is_sound());

template <family F> constexpr std::size_t table_size() {
    int highest = -1;
    for (const family_code &entry : all_codes)
        if (entry.in == F && entry.code > highest) highest = entry.code;
    return static_cast<std::size_t>(highest + 1);
}

// One family as a table indexed by the code; codes without a name stay null.
template <family F> constexpr std::array<const char *, table_size<F>()> names_of() {
    std::array<const char *, table_size<F>()> table{};
    for (const family_code &entry : all_codes) {
        if (entry.in == F) table[static_cast<std::size_t>(entry.code)] = entry.name;
    }
    return table;
}

constexpr auto query_names = names_of<family::QUERY>();
constexpr auto option_names = names_of<family::OPTION>();
constexpr auto master_names = names_of<family::MASTER>();
constexpr auto vtrslave_names = names_of<family::VTRSLAVE>();
constexpr auto matrix_names = names_of<family::MATRIX>();
constexpr auto matrixtype_names = names_of<family::MATRIXTYPE>();

static_assert(query_names.size() == 188 && option_names.size() == 218);
static_assert(master_names.size() == 43 && vtrslave_names.size() == 32);
static_assert(matrix_names.size() == 22 && matrixtype_names.size() == 7);

// Model labels of the device type codes. MorvaRAW (24) deliberately has none.
constexpr std::array<const char *, 28> devtype_labels = {
    "Unknown",        "Tovik",      "Tovik HD",   "Tovik 2K",      "Serran",     "Serran HD",
    "Serran DDR",     "Hadlo",      "Hadlo HD",   "Hadlo 2K",      "Brimet",     "Brimet HD",
    "Brimet 2K",      "Olvane",     "Olvane HD",  "Olvane Duo",    "Pellor",     "Pellor HD",
    "Pellor 4K",      "Wendry",     "Wendry HD",  "Wendry 4K",     "MorvaPrime", "MorvaX",
    nullptr,          "MorvaPrime 4K", "MorvaPrime Duo", "Quarzon",
};
static_assert(std::string_view(devtype_labels[SV_DEVTYPE_UNKNOWN]) == "Unknown");
static_assert(std::string_view(devtype_labels[SV_DEVTYPE_MORVAX]) == "MorvaX");
static_assert(devtype_labels[SV_DEVTYPE_MORVARAW] == nullptr);

// The code is compared unsigned, so negative codes fall outside every table.
template <std::size_t N>
const char *lookup(const std::array<const char *, N> &table, unsigned int index) {
    if (index >= N || table[index] == nullptr) return unknown;
    return table[index];
}

unsigned int low8(int code) { return static_cast<unsigned int>(code) & 0xFFu; }

// Option-value labels: for each option, which bits of the value count and the label of each
// remaining value.
struct value_label {
    uint32_t value;
    const char *label;
};

constexpr value_label inputport_labels[] = {
    {0, "sdi"}, {1, "analog"}, {2, "sdi2"}, {3, "dvi"}, {4, "sdi3"}};
constexpr value_label outputport_labels[] = {{0, "default"}, {1, "swapped"}, {2, "mirror"}};
constexpr value_label dvi_output_labels[] = {
    {0x00, "dvi8"},        {0x01, "dvi12"},        {0x02, "dvi16"},
    {0x10, "dvi8 stereo"}, {0x11, "dvi12 stereo"}, {0x12, "dvi16 stereo"}};
constexpr value_label mainoutput_labels[] = {{0, "sdi"}, {1, "dvi"}, {2, "hdmi"}};
constexpr value_label iospeed_labels[] = {
    {1, "1.5GBit"}, {2, "3GBit/A"}, {3, "3GBit/B"}, {4, "SDTV"}};
constexpr value_label croppingmode_labels[] = {{0, "default"}, {1, "head"}, {2, "full"}};
constexpr value_label stereo_labels[] = {
    {0x00000, "default"},
    {0x10000, "3dsource"},
    {0x10001, "3dsource leftright"},
    {0x10002, "3dsource topbottom"},
    {0x10003, "3dsource interlace"},
    {0x20000, "3dstream"},
    {0x20001, "3dstream framepacking"}};

// Option 220 has a label table but no name of its own.
constexpr int option_stereo_mode = 220;

struct option_labels {
    int option;
    uint32_t mask;
    std::span<const value_label> labels;
};

constexpr option_labels option_value_table[] = {
    {SV_OPTION_INPUTPORT, 0xFFFFFFFFu, inputport_labels},
    {SV_OPTION_OUTPUTPORT, 0xFFFFFFFFu, outputport_labels},
    {SV_OPTION_DVI_OUTPUT, 0x1Fu, dvi_output_labels},
    {SV_OPTION_MAINOUTPUT, 0xFFu, mainoutput_labels},
    {SV_OPTION_IOSPEED, 0xFFFFFFFFu, iospeed_labels},
    {SV_OPTION_CROPPINGMODE, 0xFFFFFFFFu, croppingmode_labels},
    {option_stereo_mode, ~0x1000000u, stereo_labels},
};

const char *devtype_label(int value) { return lookup(devtype_labels, static_cast<unsigned>(value)); }
const char *inputport_label(int value) { return sv_option_value_name(nullptr, SV_OPTION_INPUTPORT, value); }
const char *outputport_label(int value) { return sv_option_value_name(nullptr, SV_OPTION_OUTPUTPORT, value); }

// Query-value labels: a fixed label, or a label chosen by the answered value.
struct query_label {
    int query;
    const char *label;
    const char *(*by_value)(int value);
};

constexpr query_label query_value_table[] = {
    {SV_QUERY_VERSION_QELOEM, "Qeloem", nullptr},
    {SV_QUERY_VERSION_DRIVER, "Driver", nullptr},
    {SV_QUERY_DEVTYPE, nullptr, devtype_label},
    {SV_QUERY_INPUTPORT, nullptr, inputport_label},
    {SV_QUERY_TEMPERATURE, "Temperature", nullptr},
    {SV_QUERY_OUTPUTPORT, nullptr, outputport_label},
    {SV_QUERY_VOLTAGE_1V5, "1.5V", nullptr},
    {SV_QUERY_VOLTAGE_2V5, "2.5V", nullptr},
    {SV_QUERY_VOLTAGE_3V3, "3.3V", nullptr},
    {SV_QUERY_VOLTAGE_5V0, "5.0V", nullptr},
    {SV_QUERY_VOLTAGE_12V0, "12.0V", nullptr},
    {SV_QUERY_FANSPEED, "Fanspeed", nullptr},
    {171, "1.2V", nullptr}, // the further supply voltages have labels but no query names
    {172, "1.8V", nullptr},
    {173, "2.3V", nullptr},
};

} // namespace

extern "C" const char *sv_query_name(int code) { return lookup(query_names, static_cast<unsigned>(code)); }

extern "C" const char *sv_option_name(int code) { return lookup(option_names, static_cast<unsigned>(code)); }

extern "C" const char *sv_master_name(int code) { return lookup(master_names, static_cast<unsigned>(code)); }

extern "C" const char *sv_vtrslave_name(int code) { return lookup(vtrslave_names, low8(code)); }

extern "C" const char *sv_matrix_name(int code) { return lookup(matrix_names, low8(code)); }

extern "C" const char *sv_matrixtype_name(int code) { return lookup(matrixtype_names, low8(code)); }

extern "C" const char *sv_option_value_name(sv_handle * /*sv*/, int option, int value) {
    for (const option_labels &entry : option_value_table) {
        if (entry.option != option) continue;
        const uint32_t key = static_cast<uint32_t>(value) & entry.mask;
        for (const value_label &label : entry.labels)
            if (label.value == key) return label.label;
        return unknown;
    }
    return unknown;
}

extern "C" const char *sv_query_value_name(sv_handle * /*sv*/, int query, int value) {
    for (const query_label &entry : query_value_table) {
        if (entry.query != query) continue;
        return entry.by_value != nullptr ? entry.by_value(value) : entry.label;
    }
    return unknown;
}
