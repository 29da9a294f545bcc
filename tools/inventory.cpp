// Reading one board for the inventory, and judging it by the updater's rules.
#include "inventory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lumstage.h"

namespace qelinfo {

namespace {

constexpr const char *families[] = {"PCI", "RAW"};
constexpr int max_boards = 8;

// Words of which one marks a flash area's description as one of the release's images.
constexpr const char *release_description_words[] = {"virtex", "spartan", "firmware"};

// What the updater's per-board procedure asks, in its order; any failure ends it there.
constexpr int upgrade_queries[] = {SV_QUERY_VERSION_DRIVER, SV_QUERY_HW_EPLDTYPE,
                                   SV_QUERY_HW_FLASHSIZE, SV_QUERY_SERIALNUMBER};

struct handle_closer {
    void operator()(sv_handle *handle) const { sv_close(handle); }
};
using handle_ptr = std::unique_ptr<sv_handle, handle_closer>;

query_item query(sv_handle *handle, int code) {
    query_item item;
    item.status = sv_query(handle, code, 0, &item.value);
    if (!item.ok()) item.status_text = sv_error_text(handle, item.status);
    return item;
}

// Texts in the record need not be terminated; never read past their fields.
template <std::size_t N> std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

unsigned byte_at(uint32_t word, int shift) { return (word >> shift) & 0xffu; }

// A count from the board, as far as we are willing to walk it.
int bounded_count(uint32_t count) {
    return static_cast<int>(std::min<uint32_t>(count, max_version_entries + 1));
}

version_entry make_entry(const sv_version &record, int device, int module) {
    version_entry entry;
    entry.device = device;
    entry.module = module;
    entry.word = record.version;
    entry.name = field_text(record.module);
    entry.version = record_version_text(record.version);
    entry.datetime = bcd_datetime_text(record.date, record.time);
    entry.description = field_text(record.comment);
    entry.beta = (record.flags & 1u) != 0;
    return entry;
}

// Walks devices and modules as the updater does: the device count from (0, 0), each device's
// module count from (n, 0); the first failing call ends the walk.
void read_versions(sv_handle *handle, board_report &report) {
    int status = SV_OK;
    int devicecount = 1;
    int modulecount = 1;
    for (int device = 0; status == SV_OK && !report.versions_cut && device < devicecount; ++device) {
        for (int module = 0; status == SV_OK && module < modulecount; ++module) {
            if (report.versions.size() >= static_cast<std::size_t>(max_version_entries)) {
                report.versions_cut = true;
                break;
            }
            sv_version record{};
            status = sv_version_status(handle, &record, sizeof record, device, module, 0);
            if (status != SV_OK) break;
            if (module == 0) {
                if (device == 0) devicecount = bounded_count(record.devicecount);
                modulecount = bounded_count(record.modulecount);
            }
            report.versions.push_back(make_entry(record, device, module));
        }
    }
    report.versions_status = status;
    if (status != SV_OK) report.versions_status_text = sv_error_text(handle, status);
}

void read_verify(sv_handle *handle, board_report &report) {
    char message[256] = {};
    report.verify_status = sv_version_verify(handle, message, sizeof message);
    report.verify_status_text = sv_error_text(handle, report.verify_status);
    report.verify_message = field_text(message);
}

} // namespace

const item_name &name_of_item(int query) {
    for (const item_name &name : item_names)
        if (name.query == query) return name;
    return item_names[0];
}

const query_item &item_of(const board_report &report, int query) {
    return report.*name_of_item(query).member;
}

std::vector<std::string> default_open_strings() {
    std::vector<std::string> strings;
    for (int board = 0; board < max_boards; ++board)
        for (const char *family : families)
            strings.push_back(std::string(family) + ",card:" + std::to_string(board));
    return strings;
}

namespace {

std::string version_text(uint32_t word, lumstage_version_packing packing) {
    const lumstage_version_parts v = lumstage_version_unpack(word, packing);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v.major, v.minor, v.patch, v.fix);
    return text;
}

} // namespace

std::string driver_version_text(uint32_t word) {
    return version_text(word, LUMSTAGE_PACKING_DRIVER);
}

std::string record_version_text(uint32_t word) {
    return version_text(word, LUMSTAGE_PACKING_RECORD);
}

std::string bcd_datetime_text(uint32_t date, uint32_t time) {
    if (date == 0 && time == 0) return {};
    // BCD digits read as hexadecimal print as the decimal digits they stand for.
    char text[32];
    std::snprintf(text, sizeof text, "%04x/%02x/%02x %02x:%02x", date & 0xffffu, byte_at(date, 16),
                  byte_at(date, 24), byte_at(time, 8), byte_at(time, 16));
    return text;
}

const char *release_state_name(release_state state) {
    switch (state) {
    case release_state::installed: return "installed";
    case release_state::partial: return "partial";
    case release_state::absent: return "absent";
    }
    return "?";
}

bool is_release_area(const version_entry &entry) {
    if (entry.name != "flash") return false;
    const bool named = std::any_of(
        std::begin(release_description_words), std::end(release_description_words),
        [&](const char *word) { return entry.description.find(word) != std::string::npos; });
    const uint32_t w = entry.word;
    return named && byte_at(w, 16) == release_major && byte_at(w, 24) == release_minor &&
           byte_at(w, 0) == release_patch && byte_at(w, 8) == release_fix;
}

verdict judge(const board_report &report) {
    verdict v;
    // A failed serial query still counts with the value it delivered, as in the updater.
    if (report.devtype.ok()) v.cls = classify_board(report.devtype.value, report.serial.value);
    if (v.cls && v.cls->action != board_action::skip) {
        if (report.chip.ok()) v.chip_supported = report.chip.value == supported_chip;
        for (const int query : upgrade_queries)
            if (!item_of(report, query).ok()) {
                v.blocked_by = query;
                break;
            }
    }
    for (size_t i = 0; i < report.versions.size(); ++i) {
        const version_entry &entry = report.versions[i];
        if (entry.name != "flash") continue;
        ++v.flash_entries;
        if (is_release_area(entry))
            ++v.release_areas;
        else
            v.missing.push_back(i);
    }
    // A walk that ended early (an error other than the ordinary end of the list, or cut short)
    // has not shown every area, so it cannot show the release in all of them.
    const bool walk_complete = !report.versions_cut && (report.versions_status == SV_OK ||
                                                        report.versions_status == SV_ERROR_PARAMETER);
    v.release = v.release_areas == 0                                     ? release_state::absent
                : v.release_areas == v.flash_entries && walk_complete ? release_state::installed
                                                                        : release_state::partial;
    v.has_release = v.release_areas >= release_min_areas;
    return v;
}

const board_report *run_stop(const std::vector<board_report> &boards) {
    for (const board_report &board : boards)
        if (!board.judgement.cls) return &board;
    return nullptr;
}

board_report read_open_board(sv_handle *handle, const std::string &open_string) {
    board_report report;
    report.open_string = open_string;
    report.devtype = query(handle, SV_QUERY_DEVTYPE);
    if (report.devtype.ok())
        report.devtype_label = sv_query_value_name(handle, SV_QUERY_DEVTYPE, report.devtype.value);
    report.serial = query(handle, SV_QUERY_SERIALNUMBER);
    report.chip = query(handle, SV_QUERY_HW_EPLDTYPE);
    report.flashsize = query(handle, SV_QUERY_HW_FLASHSIZE);
    report.driver_version = query(handle, SV_QUERY_VERSION_DRIVER);
    read_versions(handle, report);
    read_verify(handle, report);
    report.judgement = judge(report);
    return report;
}

std::optional<board_report> read_board(const std::string &open_string) {
    handle_ptr handle(sv_open(open_string.c_str()));
    if (!handle) return std::nullopt;
    return read_open_board(handle.get(), open_string);
}

} // namespace qelinfo
