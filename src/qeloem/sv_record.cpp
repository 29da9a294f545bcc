// Recording of the device-access layer: when QELOEM_RECORD names a file, a device opened by
// driver_open gets a recording table instead of its plain transport. Each operation of that table
// calls the plain one and then appends one JSON line (what was sent, what came back, the result,
// the Windows error, how long it took). Without QELOEM_RECORD nothing here is on any path but the
// open's one getenv.
//
// The format is described in docs/recording.md. Lines are written here by hand (the library uses
// only the standard library and the OS): numbers, a few fixed words, hexadecimal data and the
// device path, escaped.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "sha256.h"
#include "sv_internal.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int format_version = 1;
constexpr size_t digest_chunk = 0x10000; // caller memory is read for a digest in pieces
constexpr uint32_t description_size = 256;

// ---- Line building ------------------------------------------------------------------------------

const char hex_digits[] = "0123456789abcdef";

void append_hex(std::string *line, const void *data, size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) {
        line->push_back(hex_digits[bytes[i] >> 4]);
        line->push_back(hex_digits[bytes[i] & 15]);
    }
}

// Bytes as a JSON string of hex digits, the zero bytes at the end left out (their number is in
// the matching "_size" member): request records are mostly zero.
void add_bytes(std::string *line, const char *name, const void *data, size_t size) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t kept = size;
    while (kept > 0 && bytes[kept - 1] == 0) --kept;
    *line += ",\"";
    *line += name;
    *line += "\":\"";
    append_hex(line, data, kept);
    *line += "\",\"";
    *line += name;
    *line += "_size\":";
    *line += std::to_string(size);
}

void add_number(std::string *line, const char *name, long long value) {
    *line += ",\"";
    *line += name;
    *line += "\":";
    *line += std::to_string(value);
}

void add_bool(std::string *line, const char *name, bool value) {
    *line += ",\"";
    *line += name;
    *line += value ? "\":true" : "\":false";
}

// A JSON string of arbitrary bytes: quote, backslash and control characters escaped; a byte above
// 127 is written as the code point of the same number (\u0080 to \u00ff), so every byte comes back.
void add_text(std::string *line, const char *name, const char *text) {
    *line += ",\"";
    *line += name;
    *line += "\":\"";
    for (const char *p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            line->push_back('\\');
            line->push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            *line += escape;
        } else {
            line->push_back(static_cast<char>(c));
        }
    }
    line->push_back('"');
}

// ---- The recorder -------------------------------------------------------------------------------

// A request or block transfer that went pending: its answer is taken when `result` reports it.
struct outstanding {
    uint32_t handle;
    uint64_t seq;
    bool block_read; // a pending ReadFile: the data arrives with the completion
    void *out;
    DWORD outsize;
    std::string answer; // the in-place answer recorded with the request (hex), to spot changes
    clock_type::time_point start;
};

class recorder {
public:
    // The file QELOEM_RECORD names now, opened (appending) when it is first named; false when it
    // is not set, or when recording into that file could not start or has stopped. A program that
    // names another file from then on records there.
    bool active() {
        std::lock_guard<std::mutex> guard(mutex_);
        const char *path = std::getenv("QELOEM_RECORD");
        std::string wanted = path != nullptr ? path : "";
        if (!started_ || wanted != path_) {
            if (file_ != nullptr) std::fclose(file_);
            file_ = nullptr;
            // A file begins with its own header and numbering; devices opened before it was named
            // are not in it, so they are recorded no more.
            handles_.clear();
            outstanding_.clear();
            seq_ = 0;
            start(wanted);
        }
        return file_ != nullptr;
    }

    uint32_t add_device(HANDLE device) {
        std::lock_guard<std::mutex> guard(mutex_);
        uint32_t id = ++last_handle_;
        handles_[device] = id;
        return id;
    }
    uint32_t handle_of(HANDLE device) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = handles_.find(device);
        return it != handles_.end() ? it->second : 0;
    }
    // The device is closed: its id and outstanding requests are forgotten (a new device may get
    // the same value).
    void drop_device(HANDLE device) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = handles_.find(device);
        if (it == handles_.end()) return;
        for (auto o = outstanding_.begin(); o != outstanding_.end();)
            o = o->first.first == device ? outstanding_.erase(o) : std::next(o);
        handles_.erase(it);
    }

    uint64_t next_seq() {
        std::lock_guard<std::mutex> guard(mutex_);
        return ++seq_;
    }

    void remember(HANDLE device, OVERLAPPED *overlapped, outstanding entry) {
        std::lock_guard<std::mutex> guard(mutex_);
        outstanding_[{device, overlapped}] = std::move(entry);
    }
    bool take(HANDLE device, OVERLAPPED *overlapped, outstanding *entry) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = outstanding_.find({device, overlapped});
        if (it == outstanding_.end()) return false;
        *entry = std::move(it->second);
        outstanding_.erase(it);
        return true;
    }

    bool whole_data() const { return whole_data_; }

    // A recording step ran out of memory (or could not take a lock): recording ends for the rest
    // of the process, as when the file cannot be written, and the call goes on unchanged.
    void give_up() noexcept {
        try {
            std::lock_guard<std::mutex> guard(mutex_);
            if (file_ != nullptr) stop("cannot be written (no memory left)");
        } catch (...) {
            // stop() closes the file before it words its message, so a failure here leaves
            // recording stopped all the same; the message is what is lost.
        }
    }

    // Appends one line (given without its braces' closing part: `line` begins with "{\"seq\":...").
    void write(std::string line) {
        line += "}\n";
        std::lock_guard<std::mutex> guard(mutex_);
        if (file_ == nullptr) return;
        if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
            std::fflush(file_) != 0)
            stop("cannot be written");
    }

private:
    void start(const std::string &path) {
        started_ = true;
        path_ = path;
        if (path.empty()) return;
        const char *data = std::getenv("QELOEM_RECORD_DATA");
        whole_data_ = data != nullptr && std::strcmp(data, "1") == 0;
        file_ = std::fopen(path.c_str(), "ab");
        if (file_ == nullptr) {
            say("cannot be opened");
            return;
        }
        std::string line = "{\"format\":\"qeloem-recording\"";
        add_number(&line, "version", format_version);
        // Built piece by piece: gcc 12 at -O3 warns (-Wrestrict) about chains of + on strings.
        line += ",\"library\":\"";
        line += std::to_string(SV_VERSION_MAJOR);
        line += '.';
        line += std::to_string(SV_VERSION_MINOR);
        line += '.';
        line += std::to_string(SV_VERSION_PATCH);
        line += '.';
        line += std::to_string(SV_VERSION_FIX);
        line += '"';
        add_number(&line, "process", static_cast<long long>(GetCurrentProcessId()));
        line += whole_data_ ? ",\"data\":\"whole\"}\n" : ",\"data\":\"digest\"}\n";
        if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
            std::fflush(file_) != 0)
            stop("cannot be written");
    }

    // Recording ends for the rest of the process; the program goes on as if it had never begun.
    void stop(const char *why) {
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
        say(why);
    }

    void say(const char *why) {
        std::string text = "qeloem: the recording file '";
        text += path_;
        text += "' ";
        text += why;
        text += "; nothing more is recorded\n";
        OutputDebugStringA(text.c_str());
    }

    std::mutex mutex_;
    bool started_ = false;
    bool whole_data_ = false;
    std::string path_;
    FILE *file_ = nullptr;
    uint32_t last_handle_ = 0;
    uint64_t seq_ = 0;
    std::map<HANDLE, uint32_t> handles_;
    std::map<std::pair<HANDLE, OVERLAPPED *>, outstanding> outstanding_;
};

recorder &the_recorder() {
    static recorder instance;
    return instance;
}

// Runs one step of recording (building a line, keeping track of a device or a pending request).
// Recording must never change what a call does or returns, and no C++ exception may leave an sv_
// call: a step that throws ends recording instead. False when the step did not complete.
template <typename Step> bool recording_step(Step &&step) noexcept {
    try {
        step();
        return true;
    } catch (...) {
        the_recorder().give_up();
        return false;
    }
}

// Keeps the calling thread's last error as the recorded operation left it: the caller reads it
// after the operation, and the recording's own work must not change it.
class error_keeper {
public:
    error_keeper() : error_(GetLastError()) {}
    ~error_keeper() { SetLastError(error_); }
    error_keeper(const error_keeper &) = delete;
    error_keeper &operator=(const error_keeper &) = delete;
    DWORD error() const { return error_; }

private:
    DWORD error_;
};

long long micros_since(clock_type::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start)
        .count();
}

std::string begin_line(uint64_t seq, uint32_t handle, const char *op) {
    std::string line = "{\"seq\":";
    line += std::to_string(seq);
    add_number(&line, "h", handle);
    line += ",\"op\":\"";
    line += op;
    line += '"';
    return line;
}

// The outcome of an operation that follows the overlapped model.
void add_outcome(std::string *line, BOOL returned, DWORD error) {
    add_number(line, "returned", returned);
    add_number(line, "error", returned ? 0 : error);
    add_bool(line, "pending", !returned && error == ERROR_IO_PENDING);
}

// Caller memory named by a request, read through the OS (as the driver reads it), so that a
// wrong address only leaves the data out of the recording.
bool digest_memory(uint64_t address, uint64_t size, bool whole, std::string *line,
                   const char *name) {
    if (address == 0 || address > UINTPTR_MAX) return false;
    HANDLE self = OpenProcess(PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    if (self == nullptr) return false;
    qel::Sha256 hash;
    std::string data;
    std::string chunk(digest_chunk, '\0');
    bool ok = true;
    for (uint64_t done = 0; done < size && ok;) {
        size_t piece = static_cast<size_t>(size - done < digest_chunk ? size - done : digest_chunk);
        SIZE_T got = 0;
        ok = ReadProcessMemory(self, reinterpret_cast<const void *>(
                                         static_cast<uintptr_t>(address + done)),
                               chunk.data(), piece, &got) &&
             got == piece;
        if (!ok) break;
        hash.update(chunk.data(), piece);
        if (whole) append_hex(&data, chunk.data(), piece);
        done += piece;
    }
    CloseHandle(self);
    if (!ok) return false;
    *line += ",\"";
    *line += name;
    *line += "\":{\"length\":";
    *line += std::to_string(size);
    *line += ",\"sha256\":\"";
    *line += qel::Sha256::hex(hash.finish());
    *line += '"';
    if (whole) {
        // As with records, the zero bytes at the end are left out ("length" counts them).
        while (data.size() >= 2 && data.compare(data.size() - 2, 2, "00") == 0)
            data.resize(data.size() - 2);
        *line += ",\"data\":\"";
        *line += data;
        *line += '"';
    }
    *line += "}";
    return true;
}

uint32_t word_at(const void *record, size_t offset) { return lumstage_get32(record, offset); }

// What a request record points to in caller memory: a flash request's image buffer and
// description, a block transfer's data (written: before it goes; read: once answered).
void add_flash_data(std::string *line, const void *record, DWORD size) {
    if (size < sizeof(lumstage_flash) || word_at(record, 8) != LUMSTAGE_OP_FLASH) return;
    lumstage_flash flash;
    std::memcpy(&flash, record, sizeof flash);
    const bool whole = the_recorder().whole_data();
    digest_memory(flash.image_address, flash.buffer_length, whole, line, "image");
    digest_memory(flash.description_address, description_size, true, line, "description");
}

bool is_transfer(const void *record, DWORD size) {
    return size >= sizeof(lumstage_transfer) && word_at(record, 8) == LUMSTAGE_OP_TRANSFER;
}

void add_transfer_data(std::string *line, const void *record, bool answered) {
    lumstage_transfer t;
    std::memcpy(&t, record, sizeof t);
    uint64_t address = static_cast<uint64_t>(t.address_high) << 32 | t.address_low;
    // Data read from the board is kept whole: a replay must give it back.
    if (t.read != 0 && answered) digest_memory(address, t.count, true, line, "data");
    if (t.read == 0 && !answered)
        digest_memory(address, t.count, the_recorder().whole_data(), line, "data");
}

// ---- The recording operations -------------------------------------------------------------------

const sv_transport *plain_transport(int which) {
    return which == 0 ? &sv_device_transport : &sv_simulator_transport;
}

template <int which>
BOOL rec_request(HANDLE device, DWORD code, void *in, DWORD insize, void *out, DWORD outsize,
                 DWORD *returned, OVERLAPPED *overlapped) {
    const sv_transport *t = plain_transport(which);
    recorder &r = the_recorder();
    uint32_t handle = 0;
    std::string line;
    bool ready = recording_step([&] {
        handle = r.handle_of(device);
        if (handle == 0) return;
        line = begin_line(r.next_seq(), handle, "request");
        add_number(&line, "code", code);
        add_bytes(&line, "sent", in, insize);
        add_flash_data(&line, in, insize);
        if (code == LUMSTAGE_IOCTL_BUFFERED && is_transfer(in, insize))
            add_transfer_data(&line, in, false);
    });
    auto start = clock_type::now();
    BOOL done = t->request(device, code, in, insize, out, outsize, returned, overlapped);
    if (!ready || handle == 0) return done;
    error_keeper keep;
    DWORD error = t->last_error();
    long long spent = micros_since(start);
    recording_step([&] {
        add_outcome(&line, done, error);
        std::string answer_start = line;
        add_bytes(&line, "answer", out, outsize);
        if (done && code == LUMSTAGE_IOCTL_BUFFERED && is_transfer(out, outsize))
            add_transfer_data(&line, out, true);
        add_number(&line, "us", spent);
        if (!done && error == ERROR_IO_PENDING && overlapped != nullptr) {
            outstanding o{handle, 0, false, out, outsize, line.substr(answer_start.size()), start};
            r.remember(device, overlapped, std::move(o));
        }
        r.write(std::move(line));
    });
    return done;
}

template <int which>
BOOL rec_result(HANDLE device, OVERLAPPED *overlapped, DWORD *transferred, BOOL wait) {
    const sv_transport *t = plain_transport(which);
    BOOL done = t->result(device, overlapped, transferred, wait);
    recorder &r = the_recorder();
    error_keeper keep;
    DWORD error = t->last_error();
    // A test that found the request still running changes nothing: it is recorded once it ends.
    if (!done && error == ERROR_IO_INCOMPLETE) return done;
    recording_step([&] {
        outstanding o;
        if (!r.take(device, overlapped, &o)) return;
        std::string line = begin_line(r.next_seq(), o.handle, "result");
        add_number(&line, "returned", done);
        add_number(&line, "error", done ? 0 : error);
        add_number(&line, "transferred", transferred != nullptr ? *transferred : 0);
        if (o.block_read) {
            if (done && transferred != nullptr && *transferred <= o.outsize)
                add_bytes(&line, "data", o.out, *transferred);
        } else {
            std::string answer;
            add_bytes(&answer, "answer", o.out, o.outsize);
            // The answer is left out when it is the one already recorded with the request.
            if (answer != o.answer) line += answer;
            if (done && is_transfer(o.out, o.outsize)) add_transfer_data(&line, o.out, true);
        }
        add_number(&line, "us", micros_since(o.start));
        r.write(std::move(line));
    });
    return done;
}

template <int which>
BOOL rec_read(HANDLE device, void *buffer, DWORD count, DWORD *transferred,
              OVERLAPPED *overlapped) {
    const sv_transport *t = plain_transport(which);
    recorder &r = the_recorder();
    uint32_t handle = 0;
    uint64_t seq = 0;
    bool ready = recording_step([&] {
        handle = r.handle_of(device);
        seq = handle != 0 ? r.next_seq() : 0;
    });
    auto start = clock_type::now();
    BOOL done = t->read(device, buffer, count, transferred, overlapped);
    if (!ready || handle == 0) return done;
    error_keeper keep;
    DWORD error = t->last_error();
    recording_step([&] {
        std::string line = begin_line(seq, handle, "read");
        uint64_t offset = overlapped == nullptr ? 0
                                                : static_cast<uint64_t>(overlapped->OffsetHigh)
                                                          << 32 |
                                                      overlapped->Offset;
        add_number(&line, "offset", static_cast<long long>(offset));
        add_number(&line, "count", count);
        add_outcome(&line, done, error);
        if (done) {
            DWORD got = transferred != nullptr ? *transferred : 0;
            add_number(&line, "transferred", got);
            if (got <= count) add_bytes(&line, "data", buffer, got);
        }
        add_number(&line, "us", micros_since(start));
        if (!done && error == ERROR_IO_PENDING && overlapped != nullptr)
            r.remember(device, overlapped,
                       outstanding{handle, seq, true, buffer, count, {}, start});
        r.write(std::move(line));
    });
    return done;
}

template <int which>
BOOL rec_write(HANDLE device, const void *buffer, DWORD count, DWORD *transferred,
               OVERLAPPED *overlapped) {
    const sv_transport *t = plain_transport(which);
    recorder &r = the_recorder();
    uint32_t handle = 0;
    std::string line;
    bool ready = recording_step([&] {
        handle = r.handle_of(device);
        if (handle == 0) return;
        line = begin_line(r.next_seq(), handle, "write");
        uint64_t offset = overlapped != nullptr ? static_cast<uint64_t>(overlapped->OffsetHigh)
                                                          << 32 |
                                                      overlapped->Offset
                                                : 0;
        add_number(&line, "offset", static_cast<long long>(offset));
        add_number(&line, "count", count);
        qel::Sha256 hash;
        hash.update(buffer, count);
        line += ",\"data\":{\"length\":";
        line += std::to_string(count);
        line += ",\"sha256\":\"";
        line += qel::Sha256::hex(hash.finish());
        line += '"';
        if (r.whole_data()) {
            line += ",\"data\":\"";
            append_hex(&line, buffer, count);
            line += "\"";
        }
        line += "}";
    });
    auto start = clock_type::now();
    BOOL done = t->write(device, buffer, count, transferred, overlapped);
    if (!ready || handle == 0) return done;
    error_keeper keep;
    DWORD error = t->last_error();
    recording_step([&] {
        add_outcome(&line, done, error);
        if (done) add_number(&line, "transferred", transferred != nullptr ? *transferred : 0);
        add_number(&line, "us", micros_since(start));
        if (!done && error == ERROR_IO_PENDING && overlapped != nullptr)
            r.remember(device, overlapped, outstanding{handle, 0, false, nullptr, 0, {}, start});
        r.write(std::move(line));
    });
    return done;
}

// Cancel and close: recorded with their outcome, nothing sent or answered.
void record_plain(HANDLE device, const char *op, BOOL done, DWORD error,
                  clock_type::time_point start) {
    recorder &r = the_recorder();
    uint32_t handle = r.handle_of(device);
    if (handle == 0) return;
    std::string line = begin_line(r.next_seq(), handle, op);
    add_number(&line, "returned", done);
    add_number(&line, "error", done ? 0 : error);
    add_number(&line, "us", micros_since(start));
    r.write(std::move(line));
}

template <int which> BOOL rec_cancel(HANDLE device) {
    const sv_transport *t = plain_transport(which);
    auto start = clock_type::now();
    BOOL done = t->cancel(device);
    error_keeper keep;
    DWORD error = t->last_error();
    recording_step([&] { record_plain(device, "cancel", done, error, start); });
    return done;
}

template <int which> BOOL rec_close(HANDLE device) {
    const sv_transport *t = plain_transport(which);
    auto start = clock_type::now();
    // Recorded before the value goes: another open may get the same one at once.
    recorder &r = the_recorder();
    BOOL done = t->close(device);
    error_keeper keep;
    DWORD error = t->last_error();
    recording_step([&] { record_plain(device, "close", done, error, start); });
    recording_step([&] { r.drop_device(device); });
    return done;
}

DWORD rec_last_error() { return GetLastError(); }

HANDLE no_open(const char *, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

const sv_transport recording_transports[2] = {
    {"device", no_open, rec_request<0>, rec_result<0>, rec_read<0>, rec_write<0>, rec_cancel<0>,
     rec_close<0>, rec_last_error},
    {"simulator", no_open, rec_request<1>, rec_result<1>, rec_read<1>, rec_write<1>,
     rec_cancel<1>, rec_close<1>, rec_last_error},
};

} // namespace

bool sv_recording_wanted() {
    bool wanted = false;
    recording_step([&] { wanted = the_recorder().active(); });
    return wanted;
}

HANDLE sv_recorded_open(const char *path, DWORD access, DWORD share,
                        LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                        HANDLE template_file, const sv_transport **transport) {
    recorder &r = the_recorder();
    auto start = clock_type::now();
    HANDLE device = sv_plain_open(path, access, share, security, disposition, flags,
                                  template_file, transport);
    error_keeper keep;
    recording_step([&] {
        uint32_t handle = 0;
        if (device != INVALID_HANDLE_VALUE) {
            handle = r.add_device(device);
            *transport = &recording_transports[*transport == &sv_device_transport ? 0 : 1];
        }
        std::string line = begin_line(r.next_seq(), handle, "open");
        add_text(&line, "path", path);
        if (device != INVALID_HANDLE_VALUE) line += std::string(",\"transport\":\"") +
                                                     plain_transport(*transport ==
                                                                     &recording_transports[0]
                                                                         ? 0
                                                                         : 1)
                                                         ->name +
                                                     "\"";
        add_number(&line, "returned", device != INVALID_HANDLE_VALUE ? 1 : 0);
        add_number(&line, "error", device != INVALID_HANDLE_VALUE ? 0 : keep.error());
        add_number(&line, "us", micros_since(start));
        r.write(std::move(line));
    });
    return device;
}
