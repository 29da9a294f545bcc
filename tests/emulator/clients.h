// Small test clients that speak to an emulated board through the platform services, the way the
// library does: a driver device (DeviceIoControl) and the board simulator (command area).
#pragma once

#include "lumstage.h"
#include "record.h"
#include "win32.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace qelboard::test {

// Gives the calling test its own namespace, so tests can run in parallel.
inline std::string use_fresh_namespace(const std::string &tag) {
    static int counter = 0;
    const std::string ns = "emu-" + tag + "-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++);
    setenv("QELOEM_NAMESPACE", ns.c_str(), 1);
    return ns;
}

// One overlapped request in flight.
struct Pending {
    OVERLAPPED ov{};
    Pending() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Pending() { CloseHandle(ov.hEvent); }
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
};

class DeviceClient {
public:
    ~DeviceClient() { close(); }

    // CreateFileA on \\.\<name>; false with GetLastError() as Windows leaves it.
    bool open(const std::string &name) {
        handle_ = CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        return handle_ != INVALID_HANDLE_VALUE;
    }
    void close() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CancelIo(handle_);
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }
    HANDLE handle() const { return handle_; }

    // The open request; true when the driver keeps it pending with its answer in place.
    bool handshake(int32_t program = 1) {
        open_record_ = std::vector<uint8_t>(sizeof(lumstage_open), 0);
        put32(open_record_, 0, sizeof(lumstage_open));
        put32(open_record_, 4, LUMSTAGE_MAGIC);
        put32(open_record_, 8, LUMSTAGE_OP_OPEN);
        put32(open_record_, 16, uint32_t(program));
        DWORD returned = 0;
        BOOL done = DeviceIoControl(handle_, LUMSTAGE_IOCTL_DIRECT, open_record_.data(),
                                    DWORD(open_record_.size()), open_record_.data(),
                                    DWORD(open_record_.size()), &returned, &open_.ov);
        if (done || GetLastError() != ERROR_IO_PENDING)
            return false;
        key_ = get32(open_record_, 24);
        return true;
    }
    const std::vector<uint8_t> &open_answer() const { return open_record_; }
    Pending &open_request() { return open_; }
    uint32_t key() const { return key_; }

    // Starts a request with the key in `magic`; true when it completed at once.
    bool start(std::vector<uint8_t> &rec, Pending &p, uint32_t code = LUMSTAGE_IOCTL_DIRECT,
               DWORD *error = nullptr) {
        put32(rec, 4, key_);
        DWORD returned = 0;
        BOOL done = DeviceIoControl(handle_, code, rec.data(), DWORD(rec.size()), rec.data(),
                                    DWORD(rec.size()), &returned, &p.ov);
        if (error)
            *error = done ? 0 : GetLastError();
        return done;
    }
    // A whole request as the library makes it; the driver's result, or -1000 - Windows error
    // when the request could not be delivered.
    int32_t call(std::vector<uint8_t> &rec, uint32_t code = LUMSTAGE_IOCTL_DIRECT) {
        Pending p;
        DWORD error = 0;
        if (!start(rec, p, code, &error)) {
            if (error != ERROR_IO_PENDING)
                return -1000 - int32_t(error);
            DWORD transferred = 0;
            if (!GetOverlappedResult(handle_, &p.ov, &transferred, TRUE))
                return -1000 - int32_t(GetLastError());
        }
        put32(rec, 4, LUMSTAGE_MAGIC);
        return geti(rec, 12);
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::vector<uint8_t> open_record_;
    Pending open_;
    uint32_t key_ = 0;
};

// The board simulator's client side: the named objects and one command exchange at a time.
class SimClient {
public:
    static constexpr uint32_t kWaitMs = 20000; // a simulator that never answers fails the test

    ~SimClient() {
        for (HANDLE h : {trigger_, ready_, mutex_, map_})
            if (h)
                CloseHandle(h);
        if (view_)
            UnmapViewOfFile(view_);
    }

    bool connect() {
        map_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "QELSIMULATOR_MAP");
        if (!map_)
            return false;
        view_ = static_cast<uint8_t *>(MapViewOfFile(map_, FILE_MAP_WRITE, 0, 0, 0x10000));
        trigger_ = OpenEventA(EVENT_ALL_ACCESS, FALSE, "QELSIMULATOR_HOST2DEVICE_TRIGGER");
        ready_ = OpenEventA(EVENT_ALL_ACCESS, FALSE, "QELSIMULATOR_HOST2DEVICE_READY");
        mutex_ = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "QELSIMULATOR_HOST2DEVICE_MUTEX");
        return view_ && trigger_ && ready_ && mutex_;
    }
    uint8_t *area() { return view_ + 0x4000; }
    uint32_t word(size_t i) { return lumstage_get32(area(), 4 * i); }
    void set_word(size_t i, uint32_t v) { lumstage_put32(area(), 4 * i, v); }

    // One exchange: `fill` writes the command's own words; true when the simulator answered.
    template <typename Fill> bool exchange(uint32_t letter, Fill fill) {
        DWORD got = WaitForSingleObject(mutex_, kWaitMs);
        if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED)
            return false;
        std::memset(area(), 0, 64);
        set_word(0, letter);
        set_word(1, GetCurrentProcessId());
        set_word(2, GetCurrentThreadId());
        set_word(3, connection_);
        set_word(4, unit_);
        fill();
        ResetEvent(ready_);
        SetEvent(trigger_);
        bool answered = WaitForSingleObject(ready_, kWaitMs) == WAIT_OBJECT_0;
        ReleaseMutex(mutex_);
        return answered;
    }
    // Writes a command and hands it over without waiting for the answer, as a client does whose
    // simulator ends before it answers.
    void hand_over_only(uint32_t letter, const std::vector<uint8_t> &rec) {
        std::memset(area(), 0, 64);
        set_word(0, letter);
        set_word(1, GetCurrentProcessId());
        set_word(2, GetCurrentThreadId());
        set_word(3, connection_);
        set_word(4, unit_);
        std::memcpy(area() + 128, rec.data(), rec.size());
        ResetEvent(ready_);
        SetEvent(trigger_);
    }
    bool open_connection() {
        if (!exchange('O', [] {}))
            return false;
        connection_ = word(3);
        unit_ = 0xFFFFFFFFu;
        return connection_ != 0;
    }
    bool close_connection() { return exchange('C', [] {}); }
    // An 'I' command: the record travels at offset 128 and comes back answered.
    bool request(std::vector<uint8_t> &rec) {
        bool ok = exchange('I', [&] { std::memcpy(area() + 128, rec.data(), rec.size()); });
        if (ok)
            std::memcpy(rec.data(), area() + 128, rec.size());
        return ok;
    }
    bool transfer(bool read, void *buffer, uint32_t count, uint64_t offset) {
        const uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(buffer));
        return exchange(read ? 'R' : 'W', [&] {
            set_word(10, uint32_t(address >> 32));
            set_word(11, uint32_t(address));
            set_word(12, count);
            set_word(13, uint32_t(offset >> 32));
            set_word(14, uint32_t(offset));
        });
    }
    uint32_t connection() const { return connection_; }
    void set_unit(uint32_t unit) { unit_ = unit; }

private:
    HANDLE map_ = nullptr, trigger_ = nullptr, ready_ = nullptr, mutex_ = nullptr;
    uint8_t *view_ = nullptr;
    uint32_t connection_ = 0;
    uint32_t unit_ = 0;
};

inline std::vector<uint8_t> request_record(uint32_t opcode, uint32_t size) {
    std::vector<uint8_t> r(size, 0);
    put32(r, 0, size);
    put32(r, 4, LUMSTAGE_MAGIC);
    put32(r, 8, opcode);
    return r;
}

} // namespace qelboard::test
