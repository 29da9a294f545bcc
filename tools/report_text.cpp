// The human-readable listing. Its layout is documented in docs/qelinfo.md and is
// kept stable: tests compare it with a golden file.
#include <cstdio>
#include <string>

#include "report.h"

namespace qelinfo {

namespace {

// Width reserved for a key label; field pads every label head to key_width + 2 columns, so values
// line up at column 20.
constexpr int key_width = 18;

struct action_text {
    board_action action;
    const char *text;
};

// Maps each board_action to its wording in the verdict; any action missing here prints as "?"
// through text_of.
constexpr action_text action_texts[] = {
    {board_action::upgrade, "upgrade"},
    {board_action::migrate, "ask to migrate"},
    {board_action::skip, "skip"},
};

const char *text_of(board_action action) {
    for (const action_text &entry : action_texts)
        if (entry.action == action) return entry.text;
    return "?";
}

// Trailing spaces are dropped so a field with an empty value, or a padded last column, leaves no
// spaces at line end, which the golden-file comparison would see.
std::string rtrim(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

class listing {
  public:
    // The head is "  " + key + ":" resized to exactly 20 columns, e.g. "  release:" (10 chars)
    // gets 10 spaces; a longer head is cut to 20. An empty key gives 20 spaces, indenting the
    // value under the previous field.
    void field(const char *key, const std::string &value) {
        // An empty key continues the field above.
        std::string head = *key != '\0' ? std::string("  ") + key + ":" : std::string();
        head.resize(key_width + 2, ' ');
        line(head + value);
    }
    void line(const std::string &text) { out_ += rtrim(text) + "\n"; }
    // Moves the buffer out, so call it once, after every line has been added.
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

std::string error_text(int status, const std::string &text) {
    return "error " + std::to_string(status) + ": " + text;
}

// Negative values print as their unsigned bit pattern, e.g. -1 gives 0xffffffff with a 32-bit
// unsigned.
std::string hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

// The item's value as `show` renders it, or its error.
template <class F> std::string item_text(const query_item &item, F show) {
    return item.ok() ? show(item.value) : error_text(item.status, item.status_text);
}

std::string counted(int count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Pads short text to width and then always adds one space, so columns stay separated even when
// text is longer than width, e.g. "name" at width 15 becomes 16 characters.
std::string padded(const std::string &text, std::size_t width) {
    std::string out = text;
    if (out.size() < width) out.resize(width, ' ');
    return out + " ";
}

void list_versions(listing &out, const board_report &board) {
    out.field("versions", counted(static_cast<int>(board.versions.size()), "entry", "entries"));
    // The column header is printed only when there is at least one entry; the "%3d %3d" numbers
    // below line up under "dev mod".
    if (!board.versions.empty())
        out.line("    dev mod " + padded("name", 15) + padded("version", 11) + padded("date", 16) +
                 "description");
    for (const version_entry &v : board.versions) {
        char numbers[32];
        std::snprintf(numbers, sizeof numbers, "    %3d %3d ", v.device, v.module);
        out.line(numbers + padded(printable(v.name), 15) + padded(v.version, 11) +
                 padded(v.datetime, 16) + (v.beta ? "(beta) " : "") + printable(v.description));
    }
    // A walk can both end in an error and be cut, in which case two "version walk" fields appear,
    // error first.
    if (board.versions_status != SV_OK)
        out.field("version walk",
                  "ended by " + error_text(board.versions_status, board.versions_status_text));
    if (board.versions_cut) {
        // Built piece by piece: gcc 12 at -O3 warns (-Wrestrict) about "literal" + string chains.
        std::string cut = "cut after ";
        cut += std::to_string(max_version_entries);
        cut += " entries";
        out.field("version walk", cut);
    }
}

void list_verdict(listing &out, const board_report &board) {
    const verdict &v = board.judgement;
    // Three outcomes: no device class stops the run; skip prints only the action; any other action
    // adds its mode, the chip check and possibly the blocking item.
    if (!v.cls) {
        out.field("morvaxup would", "stop the run (device type unreadable)");
    } else if (v.cls->action == board_action::skip) {
        out.field("morvaxup would", text_of(v.cls->action));
    } else {
        out.field("morvaxup would",
                  std::string(text_of(v.cls->action)) + " (mode " +
                      std::to_string(v.cls->upgrademode) + ")");
        out.field("chip check", !v.chip_supported ? std::string("unknown (chip unreadable)")
                                : *v.chip_supported
                                    ? "supported"
                                    : "not supported (needs " + hex(supported_chip) + ")");
        if (v.blocked_by)
            out.field("blocked by", std::string(name_of_item(*v.blocked_by).label) + " unreadable");
    }
    out.field("release", std::string(release_text) + " " + release_state_name(v.release) + " (" + std::to_string(v.release_areas) +
                  " of " + counted(v.flash_entries, "flash area", "flash areas") + ")");
    // For a partial board, the areas without it, in walk order: what a new upgrade has to mend.
    bool first = true;
    // The missing indices are listed only for a partial release; otherwise an empty vector makes
    // the loop print nothing. Each index is used directly on board.versions.
    for (const size_t i : v.release == release_state::partial ? v.missing : std::vector<size_t>{}) {
        const version_entry &e = board.versions[i];
        // Only the first area carries the "without it" label; later ones pass an empty key, so
        // field indents them beneath it.
        out.field(first ? "without it" : "",
                  "dev " + std::to_string(e.device) + " mod " + std::to_string(e.module) + ": " +
                      e.version + " " + printable(e.description));
        first = false;
    }
    out.field("morvaxup verify", std::string(v.has_release ? "would pass" : "would fail") + " (" +
                                     counted(v.release_areas, "flash area", "flash areas") + ", " +
                                     std::to_string(release_min_areas) + " needed)");
}

} // namespace

std::string board_text(const board_report &board) {
    listing out;
    out.line(printable(board.open_string));
    // Prints one query item under its label, its value rendered by show when the item succeeded,
    // or as "error N: text" when it failed.
    auto item = [&](int query, auto show) {
        out.field(name_of_item(query).label, item_text(item_of(board, query), show));
    };
    item(SV_QUERY_DEVTYPE, [&](int value) {
        return std::to_string(value) + " (" + board.devtype_label + ")";
    });
    item(SV_QUERY_SERIALNUMBER, [](int value) { return std::to_string(value); });
    item(SV_QUERY_HW_EPLDTYPE, hex);
    item(SV_QUERY_HW_FLASHSIZE, [](int value) { return std::to_string(value) + " bytes"; });
    item(SV_QUERY_VERSION_DRIVER,
         [](int value) { return driver_version_text(static_cast<uint32_t>(value)); });
    list_versions(out, board);
    // A successful verify shows its status text alone; a failed one shows the code as well.
    out.field("version verify", board.verify_status == SV_OK
                                    ? board.verify_status_text
                                    : error_text(board.verify_status, board.verify_status_text));
    if (!board.verify_message.empty()) out.field("verify message", printable(board.verify_message));
    list_verdict(out, board);
    return out.take();
}

std::string text_footer(const std::vector<board_report> &boards) {
    std::string out;
    if (const board_report *stop = run_stop(boards))
        out += "morvaxup stops its run at " + printable(stop->open_string) + "\n";
    return out + "boards found: " + std::to_string(boards.size()) + "\n";
}

// Control bytes below 0x20 and DEL become \xNN, e.g. a tab becomes \x09, keeping each field on one
// line; bytes 0x80 and above pass through unchanged.
std::string printable(const std::string &text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string render_text(const std::vector<board_report> &boards) {
    std::string out;
    // Each board block is followed by a blank line, and the footer comes once after all boards,
    // also when the list is empty.
    for (const board_report &board : boards) out += board_text(board) + "\n";
    out += text_footer(boards);
    return out;
}

} // namespace qelinfo
