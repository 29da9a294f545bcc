/*
 * Serves the driver's request records for one emulated board, and the block transfers into and out
 * of its memory. request() holds flash requests at the gate when one is configured, and hands
 * everything to the replay when one is set. Otherwise it waits out any configured flash delay,
 * then, under mutex_, dispatches through serve(), which checks the record's size and session key
 * before calling a handler from a fixed opcode table. Handlers answer in place in the record and
 * look up configured faults before changing any state. Flash areas come from the configuration,
 * are replaced by stored ones in start(), and are saved on each successful flash.
 */
#include "board_model.h"

#include "lumstage.h"
#include "qeloem.h"
#include "record.h"
#include "replay.h"
#include "sha256.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace qelboard {
namespace {

// Modules 0 to 8 are valid; do_version also reports this count at offset 28.
constexpr uint32_t kVersionModules = 9; // the driver, pciversion, clock, six flash areas
// do_window hands this base and size out for the status window, and accepts an unmap only when it
// names exactly the same pair.
constexpr uint32_t kStatusWindowBase = 0x40000000;
constexpr uint32_t kStatusWindowSize = 0x10000;
// do_flash always reads this many description bytes from the caller, whatever the image length.
constexpr size_t kDescriptionBuffer = 256;

// The largest image each flash area's chip takes (the Virtex areas 3 and 6 take more).
uint32_t image_limit(int target) { return target % 3 == 0 ? 6291456u : 1048576u; }

Stamp stamp_from_clock() {
    // QELBOARD_TIME, when it parses as five numbers in the form year-month-day hour:minute, fixes
    // every stamp; otherwise the local clock is used.
    if (const char *fixed = std::getenv("QELBOARD_TIME")) {
        int y = 0, mo = 0, d = 0, h = 0, mi = 0;
        if (std::sscanf(fixed, "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi) == 5)
            return {bcd_date(y, mo, d), bcd_time(h, mi)};
    }
    static std::mutex clock_mutex; // std::localtime shares one buffer
    std::lock_guard<std::mutex> lock(clock_mutex);
    std::time_t now = std::time(nullptr);
    // The lock is held until the fields are read, so another thread cannot overwrite the shared
    // buffer in between; a failed conversion yields an empty stamp.
    const std::tm *tm = std::localtime(&now);
    if (!tm)
        return {};
    return {bcd_date(tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday),
            bcd_time(tm->tm_hour, tm->tm_min)};
}

// Log fields stay on one line whatever a client sends.
std::string printable(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        // Control bytes and DEL become \xNN escapes, so a newline is written as \x0a; bytes from
        // 0x80 upward pass through unchanged.
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

// A clock's version is shown with three parts, as "2.0.19".
std::string clock_text(uint32_t w) {
    const std::string full = version_text(w);
    // Drops the last dot-separated part of version_text; with no dot, rfind gives npos and the
    // whole text is kept.
    return full.substr(0, full.rfind('.'));
}

// The key fields of the request log for the requests people look for most; the flash request
// adds its own once it has read the caller's buffers.
std::string describe(uint32_t opcode, const std::vector<uint8_t> &rec) {
    auto field = [&rec](const char *name, size_t offset) {
        // Each field is the signed 32-bit value at that offset in the record's layout for the
        // opcode.
        return std::string(name) + "=" + std::to_string(geti(rec, offset));
    };
    switch (opcode) {
    case LUMSTAGE_OP_OPEN:
        return field("program", 16) + " " + field("type", 20) + " " + field("card", 48) + " " +
               field("channel", 52);
    case LUMSTAGE_OP_QUERY:
        return field("cmd", 16) + " " + field("par", 20);
    case LUMSTAGE_OP_VERSION:
        return field("device", 16) + " " + field("module", 20);
    case LUMSTAGE_OP_CONTROL:
        return field("command", 16);
    default:
        // Other opcodes log no fields here; do_flash fills in its own.
        return "";
    }
}

std::string hex8(uint32_t v) {
    char text[16];
    // 255 prints as 0x000000ff.
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

} // namespace

// One table row: the opcode, the smallest record it accepts, and the member function that answers
// it.
struct BoardModel::Handler {
    uint32_t opcode;
    uint32_t size; // the record's size; shorter records are refused
    int32_t (BoardModel::*serve)(Session &, std::vector<uint8_t> &, uint32_t, std::string *,
                                 Outcome *);
};

// Linear search over the 19 rows, five of which share do_status. Unknown opcodes give null, and
// serve() answers those with SV_ERROR_NOTIMPLEMENTED once the key has been checked.
const BoardModel::Handler *BoardModel::handler_for(uint32_t opcode) {
    static const std::array<Handler, 19> table = {{
        {LUMSTAGE_OP_OPEN, sizeof(lumstage_open), &BoardModel::do_open},
        {LUMSTAGE_OP_QUERY, sizeof(lumstage_query), &BoardModel::do_query},
        {LUMSTAGE_OP_VERSION, sizeof(lumstage_version), &BoardModel::do_version},
        {LUMSTAGE_OP_FIRMWARE, sizeof(lumstage_firmware), &BoardModel::do_firmware},
        {LUMSTAGE_OP_FLASH, sizeof(lumstage_flash), &BoardModel::do_flash},
        {LUMSTAGE_OP_CONTROL, sizeof(lumstage_control), &BoardModel::do_control},
        {LUMSTAGE_OP_TRACE, sizeof(lumstage_trace), &BoardModel::do_trace},
        {LUMSTAGE_OP_WINDOW, sizeof(lumstage_window), &BoardModel::do_window},
        {LUMSTAGE_OP_TRANSFER, sizeof(lumstage_transfer), &BoardModel::do_transfer},
        {LUMSTAGE_OP_STATUS21, sizeof(lumstage_status21), &BoardModel::do_status},
        {LUMSTAGE_OP_STATUS26, sizeof(lumstage_status26), &BoardModel::do_status},
        {LUMSTAGE_OP_STATUS42, sizeof(lumstage_status42), &BoardModel::do_status},
        {LUMSTAGE_OP_STATUS17, sizeof(lumstage_status17), &BoardModel::do_status},
        {LUMSTAGE_OP_HWVERIFY, sizeof(lumstage_hwverify), &BoardModel::do_status},
        {LUMSTAGE_OP_RASTER, sizeof(lumstage_raster), &BoardModel::do_raster},
        {LUMSTAGE_OP_MONITOR, sizeof(lumstage_monitor), &BoardModel::do_monitor},
        {LUMSTAGE_OP_CLOCK, sizeof(lumstage_clock), &BoardModel::do_clock},
        {LUMSTAGE_OP_DRIVERDATA, sizeof(lumstage_driverdata), &BoardModel::do_driverdata},
        {LUMSTAGE_OP_STATUSPAIR, sizeof(lumstage_statuspair), &BoardModel::do_statuspair},
    }};
    for (const auto &h : table) {
        if (h.opcode == opcode)
            return &h;
    }
    return nullptr;
}

BoardModel::BoardModel(BoardConfig config, Services services)
    : config_(std::move(config)), services_(std::move(services)), id_(config_.id()),
      running_pciversion_(config_.pciversion), running_clock_(config_.clock) {
    // Without a clock service, stamps come from stamp_from_clock.
    if (!services_.now)
        services_.now = stamp_from_clock;
    // Every area from kFirstArea to kLastArea gets an entry, from the configuration or
    // default_area, so the later areas_[3] and areas_[4] lookups and do_version find one.
    for (int t = kFirstArea; t <= kLastArea; ++t) {
        auto it = config_.flash.find(t);
        areas_[t] = it != config_.flash.end() ? it->second : default_area(t);
    }
}

bool BoardModel::start(std::string *error) {
    // Without a store there is nothing to reload, and start succeeds.
    if (!services_.store)
        return true;
    std::map<int, FlashArea> kept;
    if (!services_.store->load(id_, &kept, error))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept areas replace the configured ones; targets outside the area range are ignored.
    for (auto &[target, area] : kept) {
        if (target >= kFirstArea && target <= kLastArea)
            areas_[target] = area;
    }
    // The board came up again: its running logic is what was flashed last time.
    if (config_.report_flashed_after_restart) {
        // Area 3's flashed version becomes the running pciversion and area 4's the running clock,
        // which do_version reports for modules 1 and 2.
        if (areas_[3].flashed)
            running_pciversion_ = areas_[3].version;
        if (areas_[4].flashed)
            running_clock_ = areas_[4].version;
    }
    return true;
}

void BoardModel::stop() {
    // stopping_ is set under delay_mutex_ and never cleared, and all waiters are woken, so gate
    // polling and flash delays end at once.
    std::lock_guard<std::mutex> lock(delay_mutex_);
    stopping_ = true;
    delay_cv_.notify_all();
}

bool BoardModel::wait_delay(uint32_t ms) {
    std::unique_lock<std::mutex> lock(delay_mutex_);
    // wait_for returns the predicate, so this is true when the full time passed and false once
    // stop() has run; after that every call returns false at once.
    return !delay_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

bool BoardModel::well_formed(const std::vector<uint8_t> &record, uint32_t out_size) {
    // A record must hold at least the header and at most kMaxRecord bytes. Its size field at
    // offset 0 must equal its length, and the output buffer must take it back, since the answer is
    // written into the same record.
    if (record.size() < sizeof(lumstage_header) || record.size() > kMaxRecord)
        return false;
    return get32(record, 0) == record.size() && out_size >= record.size();
}

bool BoardModel::slow(const std::vector<uint8_t> &record) const {
    // With a replay, the recording decides which requests are held.
    if (services_.replay)
        return services_.replay->pends(record);
    // Only a flash request is delayed, and only when a delay is configured and the flash opcode is
    // not configured silent.
    return get32(record, 8) == LUMSTAGE_OP_FLASH && config_.faults.flash_delay_ms > 0 &&
           !silent(record);
}

bool BoardModel::silent(const std::vector<uint8_t> &record) const {
    if (services_.replay)
        return false; // a request recorded as never answered is known once it is matched
    // Matched on the opcode at offset 8.
    return config_.faults.silent.count(get32(record, 8)) > 0;
}

Outcome BoardModel::request(Session &session, uint32_t control_code,
                            std::vector<uint8_t> &record, uint32_t pid) {
    uint32_t opcode = get32(record, 8);
    // The size test keeps the target at offset 40 readable. The request reports arrival, then
    // polls every kGatePollMs until the gate releases it or stop() ends the wait.
    if (services_.flash_gate && opcode == LUMSTAGE_OP_FLASH && record.size() >= 44 &&
        !silent(record)) {
        const int32_t target = geti(record, 40);
        services_.flash_gate->arrived(id_, target);
        while (!services_.flash_gate->released(id_, target))
            if (!wait_delay(kGatePollMs))
                break;
    }
    // A replay answers the request entirely, so no faults, delays or handlers apply; only the gate
    // above runs before it.
    if (services_.replay)
        return services_.replay->request(device_name(config_.family, config_.instance), session,
                                         control_code, record, pid, services_.memory,
                                         services_.log);
    // The delay runs before mutex_ is taken, so other requests to this board are not blocked while
    // it lasts.
    if (slow(record))
        wait_delay(config_.faults.flash_delay_ms);

    Outcome outcome = Outcome::Answered;
    std::string fields;
    int32_t result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result = serve(session, opcode, record, pid, &fields, &outcome);
    }
    // A silent request gets no result written into its record, and its log line shows result=none.
    if (outcome == Outcome::Silent) {
        log(opcode, fields, "none");
        return outcome;
    }
    // The result code goes to offset 12 for every answered record, errors included.
    put32(record, 12, uint32_t(result));
    // fields is only filled when there is a log, so the answer is appended only then.
    if (opcode == LUMSTAGE_OP_QUERY && !fields.empty())
        fields += " answer=" + std::to_string(geti(record, 24));
    if (services_.log)
        log(opcode, fields, std::to_string(result));
    return outcome;
}

int32_t BoardModel::serve(Session &session, uint32_t opcode, std::vector<uint8_t> &record,
                          uint32_t pid, std::string *fields, Outcome *outcome) {
    const Handler *handler = handler_for(opcode);
    // The size check comes before the key check, so a short record gets SV_ERROR_BUFFERSIZE even
    // with a wrong key; unknown opcodes pass this check.
    if (handler && record.size() < handler->size)
        return SV_ERROR_BUFFERSIZE;
    // The log's text is only made for a log: every request would pay for it otherwise.
    if (services_.log)
        *fields = describe(opcode, record);
    // The key handed out at open is what tells the driver which client speaks.
    uint32_t magic = get32(record, 4);
    // Open must carry LUMSTAGE_MAGIC; every other opcode needs an open session and the key that
    // open handed out.
    if (opcode == LUMSTAGE_OP_OPEN ? magic != LUMSTAGE_MAGIC
                                   : !session.open || magic != session.client_key)
        return SV_ERROR_SVMAGIC;
    // Silent faults act only after the key check, so a request with a bad key is still answered.
    if (config_.faults.silent.count(opcode)) {
        *outcome = Outcome::Silent;
        return 0;
    }
    if (!handler)
        return SV_ERROR_NOTIMPLEMENTED;
    return (this->*handler->serve)(session, record, pid, fields, outcome);
}

void BoardModel::end_session(Session &session) {
    // Clearing the session lets the next open on it succeed instead of returning
    // SV_ERROR_ALREADY_OPENED.
    std::lock_guard<std::mutex> lock(mutex_);
    session.open = false;
    session.client_key = 0;
    session.data_position = 0;
}

void BoardModel::log(uint32_t opcode, const std::string &fields, const std::string &result) {
    if (!services_.log)
        return;
    std::string line = "board=" + id_ + " op=" + std::to_string(opcode);
    if (!fields.empty())
        line += " " + fields;
    line += " result=" + result;
    services_.log->line(line);
}

void BoardModel::log_transfer(const char *op, uint64_t offset, uint32_t count, int32_t result) {
    if (!services_.log)
        return;
    services_.log->line("board=" + id_ + " op=" + op + " offset=" + std::to_string(offset) +
                        " count=" + std::to_string(count) + " result=" + std::to_string(result));
}

// An opcode fault overrides the answer, after the request has been read (so that the log shows
// what was asked) and before anything on the board changes.
std::optional<int32_t> BoardModel::opcode_fault(uint32_t opcode) const {
    auto fault = config_.faults.opcode.find(opcode);
    if (fault == config_.faults.opcode.end())
        return std::nullopt;
    return fault->second;
}

int32_t BoardModel::do_open(Session &session, std::vector<uint8_t> &rec, uint32_t,
                            std::string *, Outcome *outcome) {
    if (auto fault = opcode_fault(LUMSTAGE_OP_OPEN))
        return *fault;
    if (config_.faults.refuse_open)
        return SV_ERROR_DEVICEINUSE;
    if (session.open)
        return SV_ERROR_ALREADY_OPENED;
    // The unit's low four bits go in bits 24 to 27 and the counter in the low 24 bits, so unit 2
    // with counter 5 gives 0x02000005. The counter wraps from 0xFFFFFF to 1, never 0.
    uint32_t key = (config_.unit & 0xF) << 24 | (next_key_ & 0xFFFFFF);
    next_key_ = (next_key_ + 1) & 0xFFFFFF;
    if (next_key_ == 0)
        next_key_ = 1;
    session.open = true;
    session.client_key = key;
    session.data_position = 0;
    // The open answer is written at fixed offsets: key, trace flags, driver version, device type,
    // serial, then chip at 56.
    put32(rec, 24, key);
    put32(rec, 32, uint32_t(config_.trace_flags));
    put32(rec, 36, config_.driver_version);
    put32(rec, 40, uint32_t(config_.devtype));
    put32(rec, 44, uint32_t(config_.serial));
    put32(rec, 56, config_.chip);
    *outcome = Outcome::KeepPending;
    return 0;
}

int32_t BoardModel::do_query(Session &, std::vector<uint8_t> &rec, uint32_t, std::string *,
                             Outcome *) {
    int32_t cmd = geti(rec, 16);
    // The answer is cleared first, so any error leaves 0 at offset 24.
    put32(rec, 24, 0);
    if (auto fault = opcode_fault(LUMSTAGE_OP_QUERY))
        return *fault;
    // Per-command faults come next; configured query values then take precedence over the five
    // built-in ones below.
    if (auto fault = config_.faults.query.find(cmd); fault != config_.faults.query.end())
        return fault->second;
    if (auto it = config_.queries.find(cmd); it != config_.queries.end()) {
        put32(rec, 24, uint32_t(it->second));
        return 0;
    }
    const std::array<std::pair<int32_t, uint32_t>, 5> builtin = {{
        {SV_QUERY_VERSION_DRIVER, config_.driver_version},
        {SV_QUERY_DEVTYPE, uint32_t(config_.devtype)},
        {SV_QUERY_SERIALNUMBER, uint32_t(config_.serial)},
        {SV_QUERY_HW_FLASHSIZE, uint32_t(config_.flashsize)},
        {SV_QUERY_HW_EPLDTYPE, config_.chip},
    }};
    for (const auto &[code, value] : builtin) {
        if (code == cmd) {
            put32(rec, 24, value);
            return 0;
        }
    }
    return SV_ERROR_NOTIMPLEMENTED;
}

int32_t BoardModel::do_version(Session &, std::vector<uint8_t> &rec, uint32_t,
                               std::string *, Outcome *) {
    int32_t device = geti(rec, 16);
    int32_t module = geti(rec, 20);
    if (auto fault = opcode_fault(LUMSTAGE_OP_VERSION))
        return *fault;
    // Version faults are matched before the parameters are checked, so they can fire for any
    // device and module pair.
    for (const auto &f : config_.faults.version_error) {
        if (f.device == device && f.module == module)
            return f.result;
    }
    if (device != 0 || module < 0 || uint32_t(module) >= kVersionModules)
        return SV_ERROR_PARAMETER;

    const uint32_t factory_date = bcd_date(2011, 9, 13);
    const uint32_t factory_time = bcd_time(10, 0);
    struct Entry {
        const char *name;
        uint32_t version;
        std::string description;
        uint32_t date, time;
    };
    Entry entry;
    // Module 0 is the driver, 1 the running pciversion, 2 the running clock; modules 3 to 8 are
    // read as flash area targets directly.
    if (module == 0) {
        entry = {"qeldriver", config_.driver_version, "QELDriver " + id_, bcd_date(2012, 2, 20),
                 bcd_time(11, 0)};
    } else if (module == 1) {
        entry = {"pciversion", running_pciversion_, "pci " + version_text(running_pciversion_),
                 factory_date, factory_time};
    } else if (module == 2) {
        entry = {"clock", running_clock_, "clock " + clock_text(running_clock_),
                 factory_date, factory_time};
    } else {
        // The lock is already held by request(), so the unlocking accessor is used.
        const FlashArea area = area_locked(module);
        entry = {"flash", area.version, area.description, area.date, area.time};
    }
    // Offset 24 is set to 1 and offset 28 to the module count; offset 44 is cleared.
    put32(rec, 24, 1);
    put32(rec, 28, kVersionModules);
    put32(rec, 32, entry.version);
    put32(rec, 36, entry.date);
    put32(rec, 40, entry.time);
    put32(rec, 44, 0);
    put_text(rec, offsetof(lumstage_version, module), sizeof(lumstage_version::module),
             entry.name);
    put_text(rec, offsetof(lumstage_version, description),
             sizeof(lumstage_version::description), entry.description);
    return 0;
}

int32_t BoardModel::do_firmware(Session &, std::vector<uint8_t> &rec, uint32_t, std::string *,
                                Outcome *) {
    if (auto fault = opcode_fault(LUMSTAGE_OP_FIRMWARE))
        return *fault;
    const Firmware &fw = config_.firmware;
    // The four installed words go to 16 to 28 and the four recommended to 32 to 44; the seven
    // remaining values follow from 48 to 72.
    for (int i = 0; i < 4; ++i) {
        put32(rec, 16 + 4 * size_t(i), fw.installed[i]);
        put32(rec, 32 + 4 * size_t(i), fw.recommended[i]);
    }
    const std::array<uint32_t, 7> rest = {fw.kind,          fw.installed_x, fw.recommended_x,
                                          fw.installed_y,   fw.recommended_y,
                                          fw.installed_z,   fw.recommended_z};
    for (size_t i = 0; i < rest.size(); ++i)
        put32(rec, 48 + 4 * i, rest[i]);
    return 0;
}

int32_t BoardModel::do_flash(Session &, std::vector<uint8_t> &rec, uint32_t pid,
                             std::string *fields, Outcome *) {
    const uint64_t image_address = get64(rec, 16);
    const uint64_t description_address = get64(rec, 24);
    const uint32_t length = get32(rec, 32);
    const int32_t mode = geti(rec, 36);
    const int32_t target = geti(rec, 40);
    const uint32_t fwversion = get32(rec, 44);

    // Read what the caller hands over first, so that the log shows it whatever the answer.
    std::vector<uint8_t> image;
    std::array<uint8_t, kDescriptionBuffer> desc{};
    int32_t read_result = 0;
    // An oversized length is still logged, but no caller memory is read for it.
    if (length > kMaxFlashBuffer) {
        read_result = SV_ERROR_PARAMETER;
    } else {
        image.resize(length);
        CallerMemory *memory = services_.memory;
        // With no caller memory service, or when either read fails, the request becomes
        // SV_ERROR_TRANSFER. The description is read even when the length is 0.
        if (!memory || (length > 0 && !memory->read(pid, image_address, image.data(), length)) ||
            !memory->read(pid, description_address, desc.data(), desc.size()))
            read_result = SV_ERROR_TRANSFER;
    }
    const std::string description = get_text(desc.data(), desc.size());
    // When the read fails, a string of 64 zeros stands in the log where the digest would be.
    const std::string digest =
        read_result == 0 ? qel::Sha256::hex(qel::Sha256::of(image.data(), image.size())) : std::string(64, '0');
    *fields = "target=" + std::to_string(target) + " mode=" + std::to_string(mode) +
              " fwversion=" + hex8(fwversion) + " length=" + std::to_string(length) +
              " sha256=" + digest + " desc='" + printable(description) + "'";

    // The order of checks sets precedence: opcode fault, target fault, read error, target range,
    // then image size.
    if (auto fault = opcode_fault(LUMSTAGE_OP_FLASH))
        return *fault;
    if (auto f = config_.faults.flash_target.find(target); f != config_.faults.flash_target.end())
        return f->second;
    if (read_result != 0)
        return read_result;
    if (target < kFirstArea || target > kLastArea)
        return SV_ERROR_PARAMETER;
    // The image ends at its last non-zero byte; the rest of the buffer is padding.
    size_t image_size = image.size();
    // A 1000-byte buffer whose last 200 bytes are zero counts as 800 bytes against the limit. The
    // digest still covers the whole buffer, padding included.
    while (image_size > 0 && image[image_size - 1] == 0)
        --image_size;
    // Targets 3 and 6 (target % 3 == 0) take up to 6291456 bytes; the other targets take 1048576.
    if (image_size > image_limit(target))
        return SV_ERROR_FLASH_WRITE;

    FlashArea area;
    area.version = fwversion;
    // The stored description is cut to kDescriptionMax characters.
    area.description = description.substr(0, kDescriptionMax);
    const Stamp stamp = services_.now();
    area.date = stamp.date;
    area.time = stamp.time;
    area.sha256 = digest;
    area.upgrademode = mode;
    area.flashed = true;
    // The area is saved before areas_ changes, so a failed save leaves the area as it was and
    // answers SV_ERROR_FLASH_WRITE.
    if (services_.store) {
        std::string error;
        if (!services_.store->save(id_, target, area, &error)) {
            std::fprintf(stderr, "qelboard: %s: flash area %d not kept: %s\n", id_.c_str(), target,
                         error.c_str());
            return SV_ERROR_FLASH_WRITE;
        }
    }
    // The running pciversion and clock are not changed here; start() applies flashed versions only
    // after a restart.
    areas_[target] = area;
    return 0;
}

int32_t BoardModel::do_control(Session &, std::vector<uint8_t> &rec, uint32_t,
                               std::string *, Outcome *) {
    int32_t command = geti(rec, 16);
    if (auto fault = opcode_fault(LUMSTAGE_OP_CONTROL))
        return *fault;
    // These three commands are accepted without any effect on the board; every other command is
    // refused.
    switch (command) {
    case LUMSTAGE_CONTROL_VERSIONCHECK:
    case LUMSTAGE_CONTROL_TEXT:
    case LUMSTAGE_CONTROL_87:
        return 0;
    default:
        return SV_ERROR_NOTIMPLEMENTED;
    }
}

int32_t BoardModel::do_trace(Session &, std::vector<uint8_t> &rec, uint32_t, std::string *,
                             Outcome *) {
    if (auto fault = opcode_fault(LUMSTAGE_OP_TRACE))
        return *fault;
    std::string text = get_text(rec.data() + offsetof(lumstage_trace, text),
                                sizeof(lumstage_trace::text));
    // Exactly one trailing newline is dropped, so the trace sink gets one line per request.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (services_.trace)
        services_.trace->line(text);
    return 0;
}

int32_t BoardModel::do_window(Session &, std::vector<uint8_t> &rec, uint32_t, std::string *,
                              Outcome *) {
    if (auto fault = opcode_fault(LUMSTAGE_OP_WINDOW))
        return *fault;
    // The windows onto board memory (sub-code 0) and registers (10), as bus address, size, and
    // a window number. The status window is not backed by memory in the caller's process.
    switch (geti(rec, 28)) {
    // Board memory sits at bus address 0xD0000000, sized as BoardMemory::kSize, as window 1.
    case LUMSTAGE_WINDOW_MAP:
        put32(rec, 32, 0xD0000000u);
        put32(rec, 36, uint32_t(BoardMemory::kSize));
        put32(rec, 40, 1);
        return 0;
    // The register window is 64 KiB at 0xDF000000, as window 3.
    case LUMSTAGE_WINDOW_MAP_THIRD:
        put32(rec, 32, 0xDF000000u);
        put32(rec, 36, 0x10000);
        put32(rec, 40, 3);
        return 0;
    case LUMSTAGE_WINDOW_MAP_STATUS:
        // The status window's base and size are written at 16 to 24, the offsets that unmapping
        // later checks.
        put32(rec, 16, kStatusWindowBase);
        put32(rec, 20, 0);
        put32(rec, 24, kStatusWindowSize);
        return 0;
    case LUMSTAGE_WINDOW_UNMAP_STATUS:
        return get32(rec, 16) == kStatusWindowBase && get32(rec, 20) == 0 &&
                       get32(rec, 24) == kStatusWindowSize
                   ? 0
                   : SV_ERROR_PARAMETER;
    default:
        return SV_ERROR_NOTIMPLEMENTED;
    }
}

int32_t BoardModel::do_transfer(Session &, std::vector<uint8_t> &rec, uint32_t pid, std::string *,
                                Outcome *) {
    if (auto fault = opcode_fault(LUMSTAGE_OP_TRANSFER))
        return *fault;
    // Address and offset are each built from two 32-bit halves, the offset's high half at 64. A
    // nonzero value at 28 means data moves to the caller, and the count is read at 24.
    const uint64_t address = uint64_t(get32(rec, 16)) | uint64_t(get32(rec, 20)) << 32;
    const uint64_t offset = uint64_t(get32(rec, 36)) | uint64_t(get32(rec, 64)) << 32;
    // request() already holds mutex_, so the locked form is called directly.
    return transfer_locked(get32(rec, 28) != 0, pid, address, offset, get32(rec, 24));
}

FlashArea BoardModel::area(int target) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return area_locked(target);
}

FlashArea BoardModel::area_locked(int target) const {
    // The caller must hold mutex_; an unknown target gives a default FlashArea.
    auto it = areas_.find(target);
    return it != areas_.end() ? it->second : FlashArea{};
}

bool BoardModel::read_block(uint64_t offset, uint32_t count, std::vector<uint8_t> *out) {
    if (services_.replay)
        return services_.replay->block(device_name(config_.family, config_.instance), true, offset,
                                       count, out, services_.log) == 0;
    // The range is checked before resizing, so an out-of-range count allocates nothing; the lock
    // covers only the copy.
    if (!BoardMemory::in_range(offset, count))
        return false;
    out->resize(count);
    std::lock_guard<std::mutex> lock(mutex_);
    return memory_.read(offset, out->data(), count);
}

bool BoardModel::write_block(uint64_t offset, const uint8_t *data, uint32_t count) {
    if (services_.replay) {
        // The replay takes the written bytes as a vector and compares or logs them against the
        // recording.
        std::vector<uint8_t> written(data, data + count);
        return services_.replay->block(device_name(config_.family, config_.instance), false,
                                       offset, count, &written, services_.log) == 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return memory_.write(offset, data, count);
}

int32_t BoardModel::transfer(bool to_caller, uint32_t pid, uint64_t address, uint64_t offset,
                             uint32_t count) {
    if (services_.replay) {
        // The simulator's block commands: the data moves between the recording and the caller.
        std::vector<uint8_t> data(to_caller ? 0 : count);
        // When data goes to the board, it is read from the caller before the replay sees it. When
        // data goes to the caller, it is written back only after the replay answers 0.
        if (!to_caller &&
            (!services_.memory || !services_.memory->read(pid, address, data.data(), count)))
            return SV_ERROR_TRANSFER;
        int32_t result = services_.replay->block(device_name(config_.family, config_.instance),
                                                 to_caller, offset, count, &data, services_.log);
        if (result == 0 && to_caller &&
            (!services_.memory || !services_.memory->write(pid, address, data.data(), count)))
            return SV_ERROR_TRANSFER;
        return result;
    }
    // This public form takes mutex_ itself, unlike do_transfer, which already runs under it.
    std::lock_guard<std::mutex> lock(mutex_);
    return transfer_locked(to_caller, pid, address, offset, count);
}

int32_t BoardModel::transfer_locked(bool to_caller, uint32_t pid, uint64_t address,
                                    uint64_t offset, uint32_t count) {
    // A count of 0 passes these checks, skips the loop and answers 0, as long as there is a caller
    // memory service.
    if (!BoardMemory::in_range(offset, count))
        return SV_ERROR_PARAMETER;
    if (!services_.memory)
        return SV_ERROR_TRANSFER;
    // The buffer is at most one page, so a 16 MiB transfer uses 64 KiB at a time. A failure midway
    // leaves the earlier chunks already moved.
    std::vector<uint8_t> chunk(std::min<uint32_t>(count, BoardMemory::kPage));
    for (uint32_t done = 0; done < count;) {
        uint32_t take = std::min<uint32_t>(count - done, uint32_t(chunk.size()));
        bool ok = to_caller
                      ? memory_.read(offset + done, chunk.data(), take) &&
                            services_.memory->write(pid, address + done, chunk.data(), take)
                      : services_.memory->read(pid, address + done, chunk.data(), take) &&
                            memory_.write(offset + done, chunk.data(), take);
        if (!ok)
            return SV_ERROR_TRANSFER;
        done += take;
    }
    return 0;
}

} // namespace qelboard
