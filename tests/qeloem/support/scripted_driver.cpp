/*
 * Implements the scripted driver's helpers and its serving loop. The Reply factories build the
 * four answer kinds, the header helpers read words of a request record, and default_reply builds
 * the standard answers. ServedDevice owns a DeviceServer and a thread running ScriptedDriver::run.
 * That loop waits for each device event, logs it, passes Ioctl requests through the script and
 * apply_reply, then marks the entry settled. Tests read the log through events() and requests(),
 * and block in wait_for, which wakes on each settled entry and on shutdown.
 */
#include "scripted_driver.h"

#include <cstdio>
#include <cstdlib>

namespace qtest {

// Kind already defaults to Complete, so only out needs setting.
Reply Reply::complete(std::vector<uint8_t> out) {
    Reply reply;
    reply.out = std::move(out);
    return reply;
}

Reply Reply::pend(std::vector<uint8_t> out) {
    Reply reply;
    reply.kind = Kind::Pend;
    reply.out = std::move(out);
    return reply;
}

// Both buffers are kept: apply_reply sends first with the pend and final_out with the completion
// that follows it on the same request.
Reply Reply::pend_then_complete(std::vector<uint8_t> first, std::vector<uint8_t> final_out) {
    Reply reply;
    reply.kind = Kind::PendThenComplete;
    reply.out = std::move(first);
    reply.final_out = std::move(final_out);
    return reply;
}

Reply Reply::fail(uint32_t error) {
    Reply reply;
    reply.kind = Kind::Fail;
    reply.error = error;
    return reply;
}

// Reads word number `word` only when the record holds all of it. Word 2 needs at least 12 bytes
// and comes from bytes 8 to 11; a shorter record gives 0, so an event with no data has opcode and
// magic 0.
uint32_t word_of(const qplat::DevEvent &event, int word) {
    if (event.data.size() >= 4u * static_cast<size_t>(word + 1))
        return lumstage_get32(event.data.data(), 4 * static_cast<size_t>(word));
    return 0;
}

uint32_t opcode_of(const qplat::DevEvent &event) { return word_of(event, 2); }
uint32_t magic_of(const qplat::DevEvent &event) { return word_of(event, 1); }

// Copies the whole request and overwrites bytes 12 to 15 with result; a record shorter than
// lumstage_header comes back unchanged.
std::vector<uint8_t> answered(const qplat::DevEvent &event, int32_t result) {
    std::vector<uint8_t> out = event.data;
    if (out.size() >= sizeof(lumstage_header)) std::memcpy(out.data() + 12, &result, sizeof result);
    return out;
}

Reply default_reply(const qplat::DevEvent &event, const OpenAnswer &answer) {
    // Any request other than an open, including one too short to carry an opcode, is completed
    // with its own bytes and result 0.
    if (opcode_of(event) != LUMSTAGE_OP_OPEN) return Reply::complete(answered(event, 0));
    // record_of zero-fills the fields the request's bytes do not reach. The open is pended rather
    // than completed, so the test decides when it finishes.
    auto open = record_of<lumstage_open>(event.data);
    open.client_key = answer.client_key;
    open.trace_flags = answer.trace_flags;
    open.driver_version = answer.driver_version;
    open.driver_info1 = answer.info[0];
    open.driver_info2 = answer.info[1];
    open.driver_info3 = answer.info[2];
    return Reply::pend(bytes_of(open));
}

ServedDevice::ServedDevice(const char *who, const std::string &name, std::function<void()> serve) {
    std::string error;
    // The server must exist before the thread starts, since serve reaches it through server().
    server_ = qplat::DeviceServer::create(name, &error);
    if (!server_) {
        std::fprintf(stderr, "%s: cannot serve %s: %s\n", who, name.c_str(), error.c_str());
        std::abort();
    }
    thread_ = std::thread(std::move(serve));
}

ServedDevice::~ServedDevice() {
    // Shutting down first makes the serving loop's wait return false, so the join below does not
    // block forever.
    server_->shutdown();
    thread_.join();
}

// A null script falls back to default_reply with the default OpenAnswer. device_ is declared last,
// so its thread starts only after script_, the mutex and the log exist.
ScriptedDriver::ScriptedDriver(const std::string &name, Script script)
    : script_(script ? std::move(script) : Script([](const qplat::DevEvent &e) {
          return default_reply(e);
      })),
      device_("ScriptedDriver", name, [this] { run(); }) {}

void ScriptedDriver::run() {
    qplat::DevEvent event;
    while (server().wait(&event)) {
        // Logged before the answer goes out, so a caller that got its answer finds its request in
        // the log; marked settled once answered, so a waiter finds the answer applied.
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            index = log_.size();
            log_.push_back(Entry{event, false});
        }
        // Only Ioctl events are answered; other kinds are logged and marked settled with no reply.
        if (event.kind == qplat::DevEventKind::Ioctl) apply_reply(server(), event, script_(event));
        // The lock is taken again only after the reply went out, so the script never runs under
        // mutex_ and wait_for cannot count an entry before its answer is applied.
        std::lock_guard<std::mutex> lock(mutex_);
        log_[index].settled = true;
        changed_.notify_all();
    }
    // Reached once wait fails, as after shutdown; stopped_ lets any wait_for still blocked return
    // false instead of waiting forever.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

void apply_reply(qplat::DeviceServer &server, const qplat::DevEvent &event, const Reply &reply) {
    // An empty out is passed as a null pointer with length 0.
    const void *out = reply.out.empty() ? nullptr : reply.out.data();
    auto out_len = static_cast<uint32_t>(reply.out.size());
    switch (reply.kind) {
    case Reply::Kind::Complete:
        server.complete(event.conn, event.req, out, out_len);
        break;
    case Reply::Kind::Pend:
        server.pend(event.conn, event.req, out, out_len);
        break;
    case Reply::Kind::PendThenComplete:
        server.pend(event.conn, event.req, out, out_len);
        server.complete(event.conn, event.req, reply.final_out.data(),
                        static_cast<uint32_t>(reply.final_out.size()));
        break;
    case Reply::Kind::Fail:
        // Fail sends no data, only the error code.
        server.complete(event.conn, event.req, nullptr, 0, reply.error);
        break;
    }
}

// Copies under the lock, so callers get a consistent snapshot while the serving thread keeps
// appending.
std::vector<qplat::DevEvent> ScriptedDriver::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<qplat::DevEvent> events;
    for (const Entry &entry : log_) events.push_back(entry.event);
    return events;
}

// Filters a snapshot from events(), so the lock is not held while filtering; requests not yet
// settled are included.
std::vector<qplat::DevEvent> ScriptedDriver::requests(uint32_t opcode) const {
    std::vector<qplat::DevEvent> found;
    for (const qplat::DevEvent &event : events())
        if (event.kind == qplat::DevEventKind::Ioctl && opcode_of(event) == opcode)
            found.push_back(event);
    return found;
}

bool ScriptedDriver::wait_for(const std::function<bool(const qplat::DevEvent &)> &match,
                              size_t count) {
    // match runs while mutex_ is held, so it must not call events() or requests(). The whole log
    // is recounted on each wake, so count means matching settled entries in total, including those
    // settled before the call.
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        size_t seen = 0;
        for (const Entry &entry : log_)
            if (entry.settled && match(entry.event)) ++seen;
        if (seen >= count) return true;
        if (stopped_) return false;
        changed_.wait(lock);
    }
}

} // namespace qtest
