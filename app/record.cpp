/*
 * Builds the record line for one board. record_line turns a board_seen and its card_report into
 * one compact JSON object: the time in UTC, the program version and release, the board's identity,
 * each flash request, the readback and the verdict name. Values the report does not know are
 * written as JSON null rather than left out, so every line carries the same keys.
 */
#include "record.h"

#include <nlohmann/json.hpp>

#include "qeloem.h"
#include "upgrade.h"

namespace {

// Uses the reentrant forms and UTC, so the text ends in Z whatever the local time zone.
std::string utc_text(std::time_t when) {
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &when);
#else
    gmtime_r(&when, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string chip_text(int chipversion) {
    char text[16];
    // The cast shows negative values as their two's-complement bits: 418 gives 0x1a2, -1 gives
    // 0xffffffff.
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(chipversion));
    return text;
}

// The summary as one text, without the line end that ends it on the console.
std::string summary_text(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

nlohmann::json write_json(const image_write &w) {
    nlohmann::json j;
    j["target"] = w.target;
    if (w.sent) {
        j["result"] = w.result;
        j["text"] = w.text;
        j["length"] = w.length;
        // An empty digest means none was asked for, so it is written as null rather than as an
        // empty string.
        j["sha256"] = w.sha256.empty() ? nlohmann::json(nullptr) : nlohmann::json(w.sha256);
    } else {
        // Refused before a request was made: what the console said instead.
        j["result"] = nullptr;
        j["text"] = w.problem;
        j["length"] = nullptr;
        j["sha256"] = nullptr;
    }
    return j;
}

} // namespace

const char *verdict_name(card_verdict verdict) {
    switch (verdict) {
    case card_verdict::upgraded: return "upgraded";
    case card_verdict::partial: return "partial";
    case card_verdict::failed: return "failed";
    case card_verdict::aborted: return "aborted";
    case card_verdict::unsupported: return "unsupported";
    case card_verdict::stopped: return "stopped";
    case card_verdict::interrupted: return "interrupted";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

std::string record_line(const board_seen &board, const card_report &report, std::time_t when) {
    // ordered_json keeps the keys in the order they are set here, so every line lists its fields
    // the same way.
    nlohmann::ordered_json j;
    j["time"] = utc_text(when);
    char program[32];
    std::snprintf(program, sizeof program, "%d.%d.%d.%d", SV_VERSION_MAJOR, SV_VERSION_MINOR,
                  SV_VERSION_PATCH, SV_VERSION_FIX);
    j["program"] = program;
    j["release"] = release_label;
    j["open_string"] = board.cardstring;
    j["card"] = board.cardnumber;
    j["devtype"] = board.devtype;
    j["serial"] = board.serial;
    j["chip"] = report.chips_known ? nlohmann::json(chip_text(report.chipversion)) : nlohmann::json(nullptr);
    j["firmware_before"] = report.before_known ? nlohmann::json(summary_text(report.firmware_before))
                                               : nlohmann::json(nullptr);
    nlohmann::json writes = nlohmann::json::array();
    for (const image_write &w : report.writes) writes.push_back(write_json(w));
    j["writes"] = writes;
    // Counts both refused requests and those the driver answered with a nonzero result.
    j["writes_failed"] = report.failed_writes();
    // Readback and verification are null together when no readback is known.
    if (report.after_known) {
        nlohmann::json after = nlohmann::json::array();
        for (const flash_readback &f : report.firmware_after)
            after.push_back({{"version", f.version}, {"description", f.description}});
        j["firmware_after"] = after;
        j["verified"] = report.verified;
    } else {
        j["firmware_after"] = nullptr;
        j["verified"] = nullptr;
    }
    j["verdict"] = verdict_name(report.verdict);
    // Texts from the board or the command line need not be UTF-8: odd bytes become U+FFFD
    // rather than ending the program.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
