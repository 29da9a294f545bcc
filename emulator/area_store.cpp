/*
 * Keeps each flash area of a board as its own small JSON file under the state root, which is read
 * back at start and replaced one area at a time. prepare creates the root and proves it is
 * writable by writing, syncing and removing a probe file named after the process id. save writes
 * the encoded area to a sibling whose name ends in ".tmp" and the process id, calls
 * before_publish, then has publish_file move it over the real name. load first deletes any such
 * temporaries a cut-short save left behind, then decodes every area file present and stops at the
 * first damaged one. encode and decode are the one text form that both sides use.
 */
#include "area_store.h"

#include "durable_file.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qelboard {

namespace fs = std::filesystem;

bool DirAreaStore::prepare(std::string *error) {
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) {
        *error = "cannot create state directory " + root_ + ": " + ec.message();
        return false;
    }
    // The probe's name carries the process id, so two emulators sharing one root each write their
    // own probe.
    const std::string probe =
        (fs::path(root_) / (".probe" + std::to_string(current_process_id()))).string();
    std::string why;
    if (!write_and_sync(probe, "probe\n", &why)) {
        *error = "state directory " + root_ + " is not writable: " + why;
        return false;
    }
    // A probe that cannot be removed is ignored: the directory has already proved writable.
    fs::remove(probe, ec);
    return true;
}

std::string DirAreaStore::area_path(const std::string &board, int target) const {
    return (fs::path(root_) / board / ("area" + std::to_string(target) + ".json")).string();
}

std::string DirAreaStore::encode(const FlashArea &area) {
    nlohmann::json j = {
        {"version", area.version},         {"description", area.description},
        {"date", area.date},               {"time", area.time},
        {"sha256", area.sha256},           {"upgrademode", area.upgrademode},
        {"flashed", area.flashed},
    };
    // Indented two spaces and ended with a newline, so a state file reads well by hand.
    return j.dump(2) + "\n";
}

bool DirAreaStore::decode(const std::string &text, FlashArea *area, std::string *error) {
    // With exceptions turned off, a syntax error yields a discarded value rather than a throw; a
    // missing key or a wrong type still throws from at() or get() and is caught below.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *error = "not a JSON object";
        return false;
    }
    try {
        // Filled in a local first, so *area stays untouched when any field fails.
        FlashArea a;
        a.version = j.at("version").get<uint32_t>();
        // A stored description longer than kDescriptionMax (63) is shortened on load rather than
        // rejected.
        a.description = j.at("description").get<std::string>().substr(0, kDescriptionMax);
        a.date = j.at("date").get<uint32_t>();
        a.time = j.at("time").get<uint32_t>();
        a.sha256 = j.at("sha256").get<std::string>();
        a.upgrademode = j.at("upgrademode").get<int32_t>();
        a.flashed = j.at("flashed").get<bool>();
        *area = a;
        return true;
    } catch (const nlohmann::json::exception &e) {
        *error = e.what();
        return false;
    }
}

namespace {

// "area<t>.json.tmp<digits>": a state write that was cut short (the emulator killed between
// writing and renaming). The area file itself is whole; the leftover only takes room.
bool is_leftover(const std::string &name) {
    // Matches only the names save gives its temporaries: "area3.json.tmp1234" matches, while
    // "area3.json.tmp" (no digits) and "area3.json.tmpx" do not, and neither does any target
    // outside 3..8.
    for (int t = kFirstArea; t <= kLastArea; ++t) {
        const std::string prefix = "area" + std::to_string(t) + ".json.tmp";
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            return true;
    }
    return false;
}

} // namespace

bool DirAreaStore::load(const std::string &board, std::map<int, FlashArea> *areas,
                        std::string *error) {
    std::error_code ec;
    // A board directory that does not exist yet (first run) makes the iterator fail at once and
    // ends the sweep; nothing is reported.
    for (fs::directory_iterator it(fs::path(root_) / board, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (is_leftover(it->path().filename().string()))
            fs::remove(it->path(), ec);
    }
    for (int t = kFirstArea; t <= kLastArea; ++t) {
        const std::string path = area_path(board, t);
        std::ifstream in(path, std::ios::binary);
        // An area file that cannot be opened counts as never written: its entry in *areas is left
        // as the caller had it.
        if (!in)
            continue; // never written
        std::stringstream text;
        text << in.rdbuf();
        FlashArea area;
        std::string why;
        if (!decode(text.str(), &area, &why)) {
            *error = "state file " + path + " is damaged: " + why;
            return false;
        }
        (*areas)[t] = area;
    }
    return true;
}

bool DirAreaStore::save(const std::string &board, int target, const FlashArea &area,
                        std::string *error) {
    std::error_code ec;
    fs::create_directories(fs::path(root_) / board, ec);
    if (ec) {
        *error = "cannot create " + (fs::path(root_) / board).string() + ": " + ec.message();
        return false;
    }
    const std::string path = area_path(board, target);
    // This temporary name is exactly what is_leftover recognises, so a save killed before publish
    // is swept away by the next load.
    const std::string temp = path + ".tmp" + std::to_string(current_process_id());
    // The temporary is removed on either failure, so a failed save never leaves a partial file
    // next to the area.
    if (!write_and_sync(temp, encode(area), error)) {
        fs::remove(temp, ec);
        return false;
    }
    before_publish();
    if (!publish_file(temp, path, error)) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

} // namespace qelboard
