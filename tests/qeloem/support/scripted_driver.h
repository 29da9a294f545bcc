// A scripted board driver for library tests: publishes one driver device (for example
// "QELDriver0") in the test's namespace and answers each device request the way the test's script
// says, on a thread of its own. Every event the device sees is logged for the test to inspect.
//
//   qtest::ScriptedDriver driver("QELDriver0");                 // pends the open, answers 0
//   qtest::ScriptedDriver driver("QELDriver0", [](const qplat::DevEvent &e) {
//       if (qtest::opcode_of(e) == 74) return qtest::Reply::complete(...);
//       return qtest::default_reply(e);
//   });
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_server.h"
#include "lumstage.h"

namespace qtest {

// What the driver does with one request.
struct Reply {
    enum class Kind {
        Complete,         // completes at once with `out` as the answered record
        Pend,             // keeps it pending with `out` as the in-place answer (test completes it)
        PendThenComplete, // pends with `out`, then completes with `final_out`
        Fail,             // fails it at once with OS error `error`
    };
    Kind kind = Kind::Complete;
    std::vector<uint8_t> out;
    std::vector<uint8_t> final_out;
    uint32_t error = 0;

    static Reply complete(std::vector<uint8_t> out);
    static Reply pend(std::vector<uint8_t> out);
    static Reply pend_then_complete(std::vector<uint8_t> first, std::vector<uint8_t> final_out);
    static Reply fail(uint32_t error);
};

// How the default script answers the open request (opcode 15).
struct OpenAnswer {
    uint32_t client_key = 0x0A5C1E00;
    int32_t trace_flags = 0;
    uint32_t driver_version = 0x40700;
    uint32_t info[3] = {0x11, 0x22, 0x33};
};

// Record helpers: the bytes of a record, a record from a request's bytes, the header fields.
template <class T> std::vector<uint8_t> bytes_of(const T &record) {
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

template <class T> T record_of(const std::vector<uint8_t> &bytes) {
    T record{};
    std::memcpy(&record, bytes.data(), bytes.size() < sizeof record ? bytes.size() : sizeof record);
    return record;
}

// Header words of an Ioctl event (0 when the event carries no record).
uint32_t opcode_of(const qplat::DevEvent &event);
uint32_t magic_of(const qplat::DevEvent &event);
uint32_t word_of(const qplat::DevEvent &event, int word);

// The request's bytes with the header's result set to `result`.
std::vector<uint8_t> answered(const qplat::DevEvent &event, int32_t result);

// Pends an open request with `answer`'s words; completes every other request with result 0.
Reply default_reply(const qplat::DevEvent &event, const OpenAnswer &answer = OpenAnswer());

// Answers Ioctl request `event` on `server` as `reply` says.
void apply_reply(qplat::DeviceServer &server, const qplat::DevEvent &event, const Reply &reply);

// The part every scripted device server shares: publishes \\.\<name> (or aborts the test program,
// naming `who`, since no test could run without it), runs `serve` on a thread of its own until the
// server shuts down, and on destruction shuts the server down and joins that thread. A server
// class holds it as its last member, so the thread has ended before the members it uses go.
class ServedDevice {
public:
    ServedDevice(const char *who, const std::string &name, std::function<void()> serve);
    ~ServedDevice();
    ServedDevice(const ServedDevice &) = delete;
    ServedDevice &operator=(const ServedDevice &) = delete;

    qplat::DeviceServer &server() { return *server_; }

private:
    std::unique_ptr<qplat::DeviceServer> server_;
    std::thread thread_;
};

class ScriptedDriver {
public:
    using Script = std::function<Reply(const qplat::DevEvent &)>;

    // Publishes \\.\<name>; aborts the test program when the name cannot be served.
    explicit ScriptedDriver(const std::string &name, Script script = nullptr);
    ScriptedDriver(const ScriptedDriver &) = delete;
    ScriptedDriver &operator=(const ScriptedDriver &) = delete;

    // The server, for completing held requests, refusing opens or dropping connections.
    qplat::DeviceServer &server() { return device_.server(); }

    // Every event so far, in the order the device saw them (a request is in the log before its
    // answer reaches the caller).
    std::vector<qplat::DevEvent> events() const;
    // The Ioctl events with the given opcode.
    std::vector<qplat::DevEvent> requests(uint32_t opcode) const;
    // Waits until `count` logged events match `match` and have been answered as the script said
    // (a pended request is pending by then); returns false when the device stops first
    // (never on a clock: a test that waits for something that never comes is ended by CTest).
    bool wait_for(const std::function<bool(const qplat::DevEvent &)> &match, size_t count = 1);

private:
    struct Entry {
        qplat::DevEvent event;
        bool settled;
    };
    void run();

    Script script_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> log_;
    bool stopped_ = false;
    ServedDevice device_; // last: its thread uses the members above
};

} // namespace qtest
