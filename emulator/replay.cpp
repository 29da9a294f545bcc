/*
 * Loads a JSON recording, one entry per line, into per-handle step lists, then serves client
 * requests by matching them in order against those steps. load checks each line's header, sequence
 * number and handle. It attaches later result lines to the newest pending step. request binds a
 * session to a recorded handle of its device, compares control code, record and flash digests, and
 * returns the recorded answer; block does the same for block reads and writes. A mismatch is
 * refused: it is reported, counted and answered with SV_ERROR_PROGRAM. One mutex guards all of the
 * handle state.
 */
#include "replay.h"

#include "lumstage.h"
#include "qeloem.h"
#include "record.h"
#include "sha256.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace qelboard {
namespace {

using json = nlohmann::json;

// A fault in the file: the line and what is wrong with it.
struct bad_line {
    // The 1-based line of the file; 1 is used for faults that concern the file as a whole.
    size_t line;
    std::string what;
};

// Throws bad_line instead of returning a marker, so every parse fault unwinds straight to load's
// catch, which reports it.
const json &member(const json &j, const char *name, size_t line) {
    auto it = j.find(name);
    if (it == j.end())
        throw bad_line{line, std::string("\"") + name + "\" is missing"};
    return *it;
}

// Only JSON integers pass; 3.0 or "3" are refused.
int64_t number(const json &j, const char *name, size_t line) {
    const json &v = member(j, name, line);
    if (!v.is_number_integer())
        throw bad_line{line, std::string("\"") + name + "\" is not a whole number"};
    return v.get<int64_t>();
}

std::string text(const json &j, const char *name, size_t line) {
    const json &v = member(j, name, line);
    if (!v.is_string())
        throw bad_line{line, std::string("\"") + name + "\" is not a string"};
    return v.get<std::string>();
}

// Returns -1 for any character that is not a hex digit, which unhex turns into a fault.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex digits with the zero bytes at the end left out, padded back to `size` bytes.
std::vector<uint8_t> unhex(const std::string &digits, uint64_t size, const char *name,
                           size_t line) {
    // Needs an even digit count, no more bytes than `size`, and `size` at most 0x4000000, which
    // bounds the allocation a size in the file can cause. Example: "ab01" with size 4 gives ab 01
    // 00 00.
    if (digits.size() % 2 != 0 || digits.size() / 2 > size || size > 0x4000000)
        throw bad_line{line, std::string("\"") + name + "\" does not fit its size"};
    std::vector<uint8_t> bytes(size, 0);
    for (size_t i = 0; i < digits.size() / 2; ++i) {
        int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0)
            throw bad_line{line, std::string("\"") + name + "\" is not hexadecimal"};
        bytes[i] = uint8_t(hi << 4 | lo);
    }
    return bytes;
}

// Reads a hex member together with its companion "<name>_size", e.g. "sent" and "sent_size".
std::vector<uint8_t> bytes_of(const json &j, const char *name, size_t line) {
    std::string size_name = std::string(name) + "_size";
    return unhex(text(j, name, line), uint64_t(number(j, size_name.c_str(), line)), name, line);
}

// An absent member gives nullopt. A present one needs a length and a 64-character sha256. Bytes
// are kept only when "data" is also present, and they must hash to that digest; otherwise only the
// digest is kept for later comparison.
std::optional<RecordedData> data_of(const json &j, const char *name, size_t line) {
    auto it = j.find(name);
    if (it == j.end())
        return std::nullopt;
    if (!it->is_object())
        throw bad_line{line, std::string("\"") + name + "\" is not an object"};
    RecordedData d;
    d.length = uint64_t(number(*it, "length", line));
    d.sha256 = text(*it, "sha256", line);
    if (d.sha256.size() != 64)
        throw bad_line{line, std::string("\"") + name + "\" has no SHA-256"};
    if (it->contains("data")) {
        d.bytes = unhex(text(*it, "data", line), d.length, name, line);
        if (qel::Sha256::hex(qel::Sha256::of(d.bytes->data(), d.bytes->size())) != d.sha256)
            throw bad_line{line, std::string("\"") + name + "\" does not match its SHA-256"};
    }
    return d;
}

// "\\.\QELDriver0" -> "QELDriver0".
std::string device_of(const std::string &path) {
    // Strips the prefix only when the path starts with it; any other path is returned unchanged.
    const std::string prefix = "\\\\.\\";
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

// ---- Field names ----------------------------------------------------------------------------

struct Field {
    // Byte range and display name of a record field; first_difference uses them to name where two
    // records differ.
    uint32_t offset;
    uint32_t size;
    const char *name;
    bool address = false; // caller memory: differs from run to run, not compared
};

// The four words every record starts with, checked ahead of any opcode-specific field.
const std::vector<Field> &header_fields() {
    static const std::vector<Field> fields = {
        {0, 4, "size"}, {4, 4, "client key"}, {8, 4, "opcode"}, {12, 4, "result"}};
    return fields;
}

// An unknown opcode has no named fields, so its differences outside the header are reported by
// word number.
std::vector<Field> fields_of(uint32_t opcode) {
    switch (opcode) {
    case LUMSTAGE_OP_OPEN:
        return {{16, 4, "openprogram"}, {20, 4, "opentype"}, {24, 4, "client_key"},
                {32, 4, "trace_flags"}, {36, 4, "driver_version"}, {48, 4, "card"},
                {52, 4, "channel"}};
    case LUMSTAGE_OP_QUERY:
        return {{16, 4, "cmd"}, {20, 4, "par"}, {24, 4, "answer"}};
    case LUMSTAGE_OP_VERSION:
        return {{16, 4, "deviceid"}, {20, 4, "moduleindex"}, {24, 4, "devicecount"},
                {28, 4, "modulecount"}, {32, 4, "version"}, {36, 4, "date"},
                {40, 4, "time"}, {44, 4, "flags"}, {48, 32, "module"},
                {80, 64, "description"}};
    case LUMSTAGE_OP_CONTROL:
        return {{16, 4, "command"}, {20, 4, "arg1"}, {24, 4, "arg2"}, {48, 256, "text"}};
    case LUMSTAGE_OP_FLASH:
        return {{16, 8, "image_address", true}, {24, 8, "description_address", true},
                {32, 4, "buffer_length"}, {36, 4, "upgrademode"}, {40, 4, "target"},
                {44, 4, "fwversion"}};
    case LUMSTAGE_OP_TRACE:
        return {{24, 512, "text"}};
    case LUMSTAGE_OP_WINDOW:
        return {{16, 8, "address", true}, {24, 4, "word6"}, {28, 4, "subcode"}};
    case LUMSTAGE_OP_TRANSFER:
        return {{16, 8, "address", true}, {24, 4, "count"}, {28, 4, "read"},
                {36, 4, "offset_low"}, {64, 4, "offset_high"}};
    default:
        return {};
    }
}

// Shows 4-byte fields as signed, 8-byte fields as unsigned and anything else as quoted text; a
// field past the record's end shows as (absent).
std::string shown_value(const std::vector<uint8_t> &rec, const Field &f) {
    if (f.offset + f.size > rec.size())
        return "(absent)";
    if (f.size == 4)
        return std::to_string(geti(rec, f.offset));
    if (f.size == 8)
        return std::to_string(get64(rec, f.offset));
    // A text field: up to its first NUL, quoted, with anything unprintable as \xNN.
    std::string out = "'";
    for (uint32_t i = 0; i < f.size && rec[f.offset + i] != 0; ++i) {
        unsigned char c = rec[f.offset + i];
        if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            // For example, a tab byte shows as \x09.
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out.push_back(char(c));
        }
    }
    return out + "'";
}

} // namespace

// Returns an empty string when the records agree; otherwise it describes the first differing byte.
// Sizes are compared first. Each differing byte is then looked up in the header and opcode fields,
// taking the opcode from the recorded record. A byte in no named field is shown as its word, e.g.
// byte 70 as word 17 (byte 68).
std::string first_difference(const std::vector<uint8_t> &recorded,
                             const std::vector<uint8_t> &sent) {
    if (recorded.size() != sent.size())
        return "size: recorded " + std::to_string(recorded.size()) + ", sent " +
               std::to_string(sent.size());
    std::vector<Field> fields = header_fields();
    for (const Field &f : fields_of(get32(recorded, 8)))
        fields.push_back(f);
    for (size_t i = 0; i < recorded.size(); ++i) {
        if (recorded[i] == sent[i])
            continue;
        for (const Field &f : fields) {
            if (i < f.offset || i >= f.offset + f.size)
                continue;
            // A differing byte inside an address field is not a difference, because caller
            // addresses change between runs; the scan moves on to the next byte.
            if (f.address)
                goto next_byte;
            return std::string(f.name) + ": recorded " + shown_value(recorded, f) + ", sent " +
                   shown_value(sent, f);
        }
        {
            Field word{uint32_t(i / 4 * 4), 4, ""};
            return "word " + std::to_string(i / 4) + " (byte " + std::to_string(word.offset) +
                   "): recorded " + shown_value(recorded, word) + ", sent " +
                   shown_value(sent, word);
        }
    next_byte:;
    }
    return "";
}

// Reads the whole file and parses it line by line. Any fault throws bad_line, and the catch turns
// it into "path: line N: what". The catch also clears the handles and devices collected so far.
bool Replay::load(const std::string &path, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string content = whole.str();
    // A recorded handle id is unique only within one session (one header), so the key pairs the
    // session with the id.
    std::map<std::pair<size_t, int64_t>, size_t> handle_index; // (session, recorded id) -> index
    size_t session = 0;
    int64_t expected_seq = 0;
    try {
        if (content.empty())
            throw bad_line{1, "the file is empty"};
        if (content.back() != '\n') {
            size_t lines = 1;
            for (char c : content)
                lines += c == '\n';
            throw bad_line{lines, "cut short (no line end)"};
        }
        size_t start = 0, line_number = 0;
        while (start < content.size()) {
            size_t end = content.find('\n', start);
            std::string line = content.substr(start, end - start);
            start = end + 1;
            ++line_number;
            // Parses without exceptions; a malformed line comes back discarded.
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object())
                throw bad_line{line_number, "not a JSON object"};
            // A header line starts a new session and resets the expected sequence number to 1.
            if (j.contains("format")) {
                if (text(j, "format", line_number) != "qeloem-recording")
                    throw bad_line{line_number, "not a qeloem recording"};
                int64_t version = number(j, "version", line_number);
                if (version != kRecordingVersion)
                    throw bad_line{line_number, "format version " + std::to_string(version) +
                                                    " (this qelboard reads " +
                                                    std::to_string(kRecordingVersion) + ")"};
                ++session;
                expected_seq = 1;
                continue;
            }
            if (session == 0)
                throw bad_line{line_number, "no recording header before it"};
            int64_t seq = number(j, "seq", line_number);
            // Within a session, sequence numbers must run 1, 2, 3 with no gap or reordering.
            if (seq != expected_seq)
                throw bad_line{line_number, "entry " + std::to_string(seq) + " where " +
                                                std::to_string(expected_seq) +
                                                " belongs (lines missing or out of order)"};
            ++expected_seq;
            const std::string op = text(j, "op", line_number);
            const int64_t h = number(j, "h", line_number);
            if (op == "open") {
                const std::string device = device_of(text(j, "path", line_number));
                // An open that returned 0 failed and creates no handle, so later entries with that
                // id are refused as never opened.
                if (number(j, "returned", line_number) == 0)
                    continue;
                if (handle_index.count({session, h}))
                    throw bad_line{line_number, "handle " + std::to_string(h) + " opened twice"};
                // Handles keep file order across sessions; devices_ records each device name once,
                // in order of first appearance.
                handle_index[{session, h}] = handles_.size();
                handles_.push_back(RecordedHandle{device, {}, 0, false});
                bool known = false;
                for (const auto &d : devices_)
                    known = known || d == device;
                if (!known)
                    devices_.push_back(device);
                continue;
            }
            auto found = handle_index.find({session, h});
            if (found == handle_index.end())
                throw bad_line{line_number, "handle " + std::to_string(h) + " was never opened"};
            RecordedHandle &handle = handles_[found->second];
            // Cancel and close entries only need a known handle; they add no step.
            if (op == "cancel" || op == "close")
                continue;
            // A result searches from the back of the handle's steps for the newest step that is
            // pending and not yet completed.
            if (op == "result") {
                // The answer of the latest request of this handle that went pending.
                RecordedStep *step = nullptr;
                for (auto it = handle.steps.rbegin(); it != handle.steps.rend(); ++it) {
                    if (it->pending && !it->completed) {
                        step = &*it;
                        break;
                    }
                }
                if (step == nullptr)
                    throw bad_line{line_number, "a result with no pending request before it"};
                // Only a nonzero return completes the step and supplies its answer and data; a
                // zero return leaves it pending for a later result.
                if (number(j, "returned", line_number) != 0) {
                    step->completed = true;
                    if (j.contains("answer"))
                        step->answer = bytes_of(j, "answer", line_number);
                    // Data given as a plain hex string with a data_size is kept as bytes with no
                    // digest; an object goes through data_of.
                    if (j.contains("data") && j["data"].is_string())
                        step->data = RecordedData{0, "", bytes_of(j, "data", line_number)};
                    else if (auto d = data_of(j, "data", line_number))
                        step->data = d;
                }
                continue;
            }
            RecordedStep step;
            step.line = line_number;
            step.op = op;
            step.returned = number(j, "returned", line_number);
            step.error = uint32_t(number(j, "error", line_number));
            // A request that returned 0 with error 997 is pending, and its answer comes in a later
            // result line; any other outcome is final at once.
            step.pending = step.returned == 0 && step.error == 997;
            step.completed = !step.pending;
            if (op == "request") {
                step.code = uint32_t(number(j, "code", line_number));
                step.sent = bytes_of(j, "sent", line_number);
                step.answer = bytes_of(j, "answer", line_number);
                // The header must be present, because first_difference and request read the opcode
                // at byte 8.
                if (step.sent.size() < sizeof(lumstage_header))
                    throw bad_line{line_number, "a request shorter than its header"};
                step.image = data_of(j, "image", line_number);
                step.description = data_of(j, "description", line_number);
                step.data = data_of(j, "data", line_number);
            } else if (op == "read" || op == "write") {
                step.offset = uint64_t(number(j, "offset", line_number));
                step.count = uint32_t(number(j, "count", line_number));
                // A read keeps its bytes to hand back; a write keeps a digest to compare with what
                // the caller writes.
                if (op == "read" && j.contains("data"))
                    step.data = RecordedData{0, "", bytes_of(j, "data", line_number)};
                if (op == "write")
                    step.data = data_of(j, "data", line_number);
            } else {
                throw bad_line{line_number, "unknown operation \"" + op + "\""};
            }
            handle.steps.push_back(std::move(step));
        }
        if (session == 0)
            throw bad_line{1, "no recording header"};
    } catch (const bad_line &bad) {
        *error = path + ": line " + std::to_string(bad.line) + ": " + bad.what;
        handles_.clear();
        devices_.clear();
        return false;
    }
    // A recording whose opens all returned 0, or that has none, gives no board to serve.
    if (devices_.empty()) {
        *error = path + ": no device was opened in it";
        return false;
    }
    return true;
}

// Maps each device name back to a family and instance by trying device_name for all three families
// and instances 0 to 99. faults.immediate is set on every board.
std::vector<BoardConfig> Replay::boards() const {
    std::vector<BoardConfig> boards;
    for (const auto &device : devices_) {
        BoardConfig board;
        for (Family f : {Family::PCI, Family::RAW, Family::QUA}) {
            for (int i = 0; i < 100; ++i) {
                if (device_name(f, i) == device) {
                    board.family = f;
                    board.instance = i;
                }
            }
        }
        board.faults.immediate = true;
        boards.push_back(board);
    }
    return boards;
}

// Counts the refusal and prints it on standard error, adding the recorded line when a step is
// known. The log gets the same text without its "qelboard: " prefix. Handles print 1-based, so -1,
// meaning no handle, prints as 0.
void Replay::refuse(const std::string &device, int handle, const RecordedStep *step,
                    const std::string &what, LineSink *log) {
    ++refusals_;
    std::string line = "qelboard: replay: " + device + " handle " + std::to_string(handle + 1);
    if (step != nullptr)
        line += " (recording line " + std::to_string(step->line) + ")";
    line += ": " + what;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (log != nullptr)
        log->line(line.substr(std::string("qelboard: ").size()));
}

// Matches one client request against the next recorded step of the session's handle; on a match,
// the record becomes the recorded answer. Each refusal writes SV_ERROR_PROGRAM into the result
// word at byte 12 and returns Answered, so the client gets an error reply rather than silence.
Outcome Replay::request(const std::string &device, Session &session, uint32_t control_code,
                        std::vector<uint8_t> &record, uint32_t pid, CallerMemory *memory,
                        LineSink *log) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto refuse_with = [&](int handle, const RecordedStep *step, const std::string &what) {
        refuse(device, handle, step, what, log);
        put32(record, 12, uint32_t(SV_ERROR_PROGRAM));
        return Outcome::Answered;
    };
    // A session binds once, on its first request, to the first recorded handle of its device that
    // is untaken and has steps. Sessions therefore pair with recorded handles in the order they
    // first speak.
    if (session.replay_handle < 0) {
        for (size_t i = 0; i < handles_.size(); ++i) {
            RecordedHandle &h = handles_[i];
            if (!h.bound && h.device == device && !h.steps.empty()) {
                h.bound = true;
                session.replay_handle = int(i);
                break;
            }
        }
        if (session.replay_handle < 0)
            return refuse_with(-1, nullptr, "a request on a handle the recording does not have");
    }
    const int index = session.replay_handle;
    RecordedHandle &handle = handles_[size_t(index)];
    // Remembered for block and pends, which get no session and follow the handle that spoke last.
    last_handle_ = index;
    const uint32_t opcode = get32(record, 8);
    if (handle.next >= handle.steps.size())
        return refuse_with(index, nullptr,
                           "opcode " + std::to_string(opcode) + " after the recording's end");
    const RecordedStep &step = handle.steps[handle.next];
    if (step.op != "request")
        return refuse_with(index, &step,
                           "recorded a block " + step.op + ", sent opcode " +
                               std::to_string(opcode));
    if (step.code != control_code)
        return refuse_with(index, &step,
                           "control code: recorded " + std::to_string(step.code) + ", sent " +
                               std::to_string(control_code));
    // The whole sent record must equal the recorded one apart from address fields; only the first
    // difference is reported.
    if (std::string diff = first_difference(step.sent, record); !diff.empty())
        return refuse_with(index, &step,
                           "opcode " + std::to_string(get32(step.sent, 8)) + " " + diff);
    // What a request points to in caller memory: compared by digest.
    struct Pointed {
        const std::optional<RecordedData> *recorded;
        uint64_t address;
        uint64_t length;
        const char *name;
    };
    std::vector<Pointed> pointed;
    // Only flash requests have pointed-to memory compared: buffer_length bytes at the address in
    // byte 16, and 256 description bytes at the address in byte 24.
    if (opcode == LUMSTAGE_OP_FLASH) {
        pointed.push_back({&step.image, get64(record, 16), get32(record, 32), "image"});
        pointed.push_back({&step.description, get64(record, 24), 256, "description"});
    }
    for (const Pointed &p : pointed) {
        // A step recorded without this entry skips its comparison.
        if (!p.recorded->has_value())
            continue;
        const RecordedData &want = **p.recorded;
        std::vector<uint8_t> got(p.length);
        if (memory == nullptr || !memory->read(pid, p.address, got.data(), got.size()))
            return refuse_with(index, &step, std::string(p.name) + ": cannot be read");
        const std::string digest = qel::Sha256::hex(qel::Sha256::of(got.data(), got.size()));
        // Length and digest must both match; failing to read the caller's memory is also a
        // refusal.
        if (digest != want.sha256 || p.length != want.length)
            return refuse_with(index, &step,
                               std::string(p.name) + ": recorded " + std::to_string(want.length) +
                                   " bytes sha256 " + want.sha256 + ", sent " +
                                   std::to_string(p.length) + " bytes sha256 " + digest);
    }
    // The step is consumed only after every check has passed, so a refused request leaves the same
    // step waiting to be matched.
    ++handle.next;
    std::vector<uint8_t> answer = step.answer;
    // The answer is zero-padded or cut to the size the client sent.
    answer.resize(record.size(), 0);
    // The caller's addresses go back as the caller sent them, not as another process had them.
    for (const Field &f : fields_of(opcode))
        if (f.address && f.offset + f.size <= record.size())
            std::copy(record.begin() + f.offset, record.begin() + f.offset + f.size,
                      answer.begin() + f.offset);
    record = answer;
    // Data a block transfer request read from the board goes to the caller's buffer.
    if (opcode == LUMSTAGE_OP_TRANSFER && step.data && step.data->bytes &&
        get32(record, 28) != 0 && memory != nullptr)
        memory->write(pid, get64(record, 16), step.data->bytes->data(),
                      step.data->bytes->size());
    if (log != nullptr)
        log->line("replay: " + device + " handle " + std::to_string(index + 1) + " opcode " +
                  std::to_string(opcode) + " result " + std::to_string(geti(record, 12)));
    // A step that was pending and never got a completing result gives no answer: an open returns
    // KeepPending, and any other request returns Silent.
    if (!step.completed)
        return opcode == LUMSTAGE_OP_OPEN ? Outcome::KeepPending : Outcome::Silent;
    return Outcome::Answered;
}

// Tells in advance whether the request about to be matched was pending in the recording and later
// completed; opens are excluded. It checks the handle that spoke last, then the first unbound
// handle whose next step is a request with this opcode.
bool Replay::pends(const std::vector<uint8_t> &record) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t opcode = get32(record, 8);
    // The request that will be matched: the next one of the handle that spoke last, else of the
    // first handle not yet taken.
    auto next_of = [opcode](const RecordedHandle &h) -> const RecordedStep * {
        if (h.next < h.steps.size() && h.steps[h.next].op == "request" &&
            get32(h.steps[h.next].sent, 8) == opcode)
            return &h.steps[h.next];
        return nullptr;
    };
    if (last_handle_ >= 0)
        if (const RecordedStep *s = next_of(handles_[size_t(last_handle_)]))
            return s->pending && s->completed && opcode != LUMSTAGE_OP_OPEN;
    for (const auto &h : handles_)
        if (!h.bound)
            if (const RecordedStep *s = next_of(h))
                return s->pending && s->completed && opcode != LUMSTAGE_OP_OPEN;
    return false;
}

// Serves a block read or write on the handle that spoke last, because block calls carry no
// session. It compares operation, offset, count and, for a write with recorded data, the digest of
// the bytes sent. A mismatch is refused with SV_ERROR_PROGRAM and leaves the step unconsumed.
int32_t Replay::block(const std::string &device, bool read, uint64_t offset, uint32_t count,
                      std::vector<uint8_t> *data, LineSink *log) {
    std::lock_guard<std::mutex> lock(mutex_);
    const char *op = read ? "read" : "write";
    if (last_handle_ < 0) {
        refuse(device, -1, nullptr, std::string("a block ") + op + " before any request", log);
        return SV_ERROR_PROGRAM;
    }
    RecordedHandle &handle = handles_[size_t(last_handle_)];
    if (handle.next >= handle.steps.size()) {
        refuse(device, last_handle_, nullptr,
               std::string("a block ") + op + " after the recording's end", log);
        return SV_ERROR_PROGRAM;
    }
    const RecordedStep &step = handle.steps[handle.next];
    std::string diff;
    if (step.op != op)
        diff = "recorded " + (step.op == "request" ? "opcode " + std::to_string(get32(step.sent, 8))
                                                   : "a block " + step.op) +
               ", sent a block " + op;
    else if (step.offset != offset)
        diff = "offset: recorded " + std::to_string(step.offset) + ", sent " +
               std::to_string(offset);
    else if (step.count != count)
        diff = "count: recorded " + std::to_string(step.count) + ", sent " + std::to_string(count);
    else if (!read && step.data) {
        const std::string digest = qel::Sha256::hex(qel::Sha256::of(data->data(), data->size()));
        if (digest != step.data->sha256)
            diff = "data: recorded sha256 " + step.data->sha256 + ", sent sha256 " + digest;
    }
    if (!diff.empty()) {
        refuse(device, last_handle_, &step, diff, log);
        return SV_ERROR_PROGRAM;
    }
    ++handle.next;
    if (read) {
        *data = step.data && step.data->bytes ? *step.data->bytes : std::vector<uint8_t>();
        data->resize(count, 0);
    }
    // Succeeds only for a step that completed and either returned nonzero or had first gone
    // pending; a recorded failure replays as SV_ERROR_PROGRAM.
    return step.completed && (step.returned != 0 || step.pending) ? 0 : SV_ERROR_PROGRAM;
}

// Takes the same mutex that request and block hold while they update the count.
size_t Replay::refusals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
}

} // namespace qelboard
