// The two forms of qelinfo's output: a human-readable listing and one JSON document.
#ifndef QELINFO_REPORT_H
#define QELINFO_REPORT_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inventory.h"

namespace qelinfo {

// One board's block of lines.
std::string board_text(const board_report &board);
// The closing lines: where morvaxup would end its run early, if anywhere, and "boards found: n".
std::string text_footer(const std::vector<board_report> &boards);
// One block per board, each followed by a blank line, then the closing line.
std::string render_text(const std::vector<board_report> &boards);

nlohmann::json board_json(const board_report &board);
// {"boards": [...], "boards_found": n, "morvaxup_stops_at": open string or null}
nlohmann::json inventory_json(const std::vector<board_report> &boards);
// A JSON document as text; texts that are not valid UTF-8 are repaired rather than refused,
// since board texts are whatever the driver handed over.
std::string json_text(const nlohmann::json &document);

// Board texts for a terminal: control characters shown as \xNN so that a board cannot break the
// layout (or drive the terminal).
std::string printable(const std::string &text);

} // namespace qelinfo

#endif
