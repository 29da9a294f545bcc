// The JSON form: one document, built with nlohmann-json. Its fields are documented in
// docs/qelinfo.md.
#include <cstdio>

#include "report.h"

namespace qelinfo {

namespace {

using nlohmann::json;

struct action_name {
    board_action action;
    const char *name;
};

constexpr action_name action_names[] = {
    {board_action::upgrade, "upgrade"},
    {board_action::migrate, "migrate"},
    {board_action::skip, "skip"},
};

// This is a linear lookup in action_names. An action missing from the table is named "?".
const char *name_of(board_action action) {
    for (const action_name &entry : action_names)
        if (entry.action == action) return entry.name;
    return "?";
}

// The same {"code", "text"} shape is used for failed queries and for how the version walk ended.
json status_json(int status, const std::string &text) {
    return {{"code", status}, {"text", text}};
}

// {"value": ...} plus what `extend` adds, or {"error": {"code", "text"}}.
template <class F> json item_json(const query_item &item, F extend) {
    // A failed item carries only its error. The extend callback is not called, so "label", "hex"
    // and "text" appear only for queries that succeeded.
    if (!item.ok()) return {{"error", status_json(item.status, item.status_text)}};
    json out = {{"value", item.value}};
    extend(out, item.value);
    return out;
}

// The cast prints negative words in two's complement: -1 gives "0xffffffff", which fits the
// 16-byte buffer with its terminator.
std::string hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

json plain_item(const query_item &item) {
    return item_json(item, [](json &, int) {});
}

// Where the release is: its state, the flash entries without it, and what morvaxup's own
// verification (content with 3 areas) would decide.
json release_json(const board_report &board);

// "date" is null exactly when bcd_datetime_text returned "", meaning both BCD words were 0.
json version_json(const version_entry &v) {
    return {{"device", v.device},
            {"module", v.module},
            {"name", v.name},
            {"version", v.version},
            {"date", v.datetime.empty() ? json(nullptr) : json(v.datetime)},
            {"description", v.description},
            {"beta", v.beta}};
}

// A board without a class gets "stop", the same test run_stop uses. A skipped board gets only its
// action. For the other boards, chip_supported is null when the chip query failed. blocked_by
// names the first failing query by its item key, for example SV_QUERY_HW_FLASHSIZE gives
// "flash_size".
json verdict_json(const verdict &v) {
    if (!v.cls) return {{"action", "stop"}};
    json out = {{"action", name_of(v.cls->action)}};
    if (v.cls->action != board_action::skip) {
        out["upgrademode"] = v.cls->upgrademode;
        out["chip_supported"] = v.chip_supported ? json(*v.chip_supported) : json(nullptr);
        out["blocked_by"] = v.blocked_by ? json(name_of_item(*v.blocked_by).key) : json(nullptr);
    }
    return out;
}

} // namespace

// The item keys come from item_names, so the JSON names follow that table. "versions_end" is
// non-null for any status other than SV_OK, including SV_ERROR_PARAMETER. judge still treats that
// status as a complete walk, so "versions_end" can be set while the release is "installed".
json board_json(const board_report &board) {
    json versions = json::array();
    for (const version_entry &v : board.versions) versions.push_back(version_json(v));
    return {
        {"open_string", board.open_string},
        {name_of_item(SV_QUERY_DEVTYPE).key,
         item_json(board.devtype, [&](json &out, int) { out["label"] = board.devtype_label; })},
        {name_of_item(SV_QUERY_SERIALNUMBER).key, plain_item(board.serial)},
        {name_of_item(SV_QUERY_HW_EPLDTYPE).key,
         item_json(board.chip, [](json &out, int value) { out["hex"] = hex(value); })},
        {name_of_item(SV_QUERY_HW_FLASHSIZE).key, plain_item(board.flashsize)},
        {name_of_item(SV_QUERY_VERSION_DRIVER).key,
         item_json(board.driver_version,
                   [](json &out, int value) {
                       out["text"] = driver_version_text(static_cast<uint32_t>(value));
                   })},
        {"versions", versions},
        {"versions_end", board.versions_status == SV_OK
                             ? json(nullptr)
                             : status_json(board.versions_status, board.versions_status_text)},
        {"versions_cut", board.versions_cut},
        {"version_verify",
         {{"code", board.verify_status},
          {"text", board.verify_status_text},
          {"message", board.verify_message}}},
        {"verdict", verdict_json(board.judgement)},
        {"release", release_json(board)},
    };
}

namespace {
// The missing indices come from judge on this same report, so they index board.versions. Example:
// 4 flash entries with 3 carrying the release give state "partial", one missing entry, and
// "passes": true, because 3 reaches release_min_areas.
json release_json(const board_report &board) {
    const verdict &v = board.judgement;
    json missing = json::array();
    for (const size_t i : v.missing) {
        const version_entry &e = board.versions[i];
        missing.push_back({{"device", e.device},
                           {"module", e.module},
                           {"version", e.version},
                           {"description", e.description}});
    }
    return {{"version", release_text},
            {"state", release_state_name(v.release)},
            {"installed", v.release == release_state::installed},
            {"flash_areas", v.release_areas},
            {"flash_entries", v.flash_entries},
            {"missing", missing},
            {"morvaxup_verification",
             {{"needs", release_min_areas}, {"passes", v.has_release}}}};
}
} // namespace

// "morvaxup_stops_at" names the first board without a class. Boards after it are still listed,
// although morvaxup would never reach them.
json inventory_json(const std::vector<board_report> &boards) {
    json list = json::array();
    for (const board_report &board : boards) list.push_back(board_json(board));
    const board_report *stop = run_stop(boards);
    return {{"boards", list},
            {"boards_found", boards.size()},
            {"morvaxup_stops_at", stop ? json(stop->open_string) : json(nullptr)}};
}

// Output is indented by 2 spaces and keeps non-ASCII as UTF-8. Invalid UTF-8 bytes from the driver
// are replaced with U+FFFD instead of making dump throw.
std::string json_text(const json &document) {
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace qelinfo
