/*
 * Helpers for the breadth tests: bounds-checked word access, pattern answers built from a request,
 * BoardTest's scripted board with a request log, and MemoryDriver's sparse board memory. BoardTest
 * answers open and trace requests itself and logs every other request under log_mutex_ before
 * passing it to the script, so the test thread can read the log while the driver thread appends to
 * it. MemoryDriver::run runs on the served device's thread: ioctls go to the script, and reads and
 * writes use memory_ under mutex_ before they are completed, pended first when asked.
 */
#include "breadth_support.h"

#include "lumstage.h"

namespace breadth {

// An offset that is negative or leaves fewer than four bytes gives 0 instead of reading; a 20-byte
// vector allows offsets 0 to 16, and offset 17 gives 0.
uint32_t word_at(const std::vector<uint8_t> &bytes, int offset) {
    if (offset >= 0 && bytes.size() >= static_cast<size_t>(offset) + 4)
        return lumstage_get32(bytes.data(), static_cast<size_t>(offset));
    return 0;
}

// Offsets out of range are ignored, so an override past the end of a short record has no effect.
void set_word(std::vector<uint8_t> &bytes, int offset, uint32_t value) {
    if (offset >= 0 && bytes.size() >= static_cast<size_t>(offset) + 4)
        lumstage_put32(bytes.data(), static_cast<size_t>(offset), value);
}

std::vector<uint8_t> pattern_answer(const qplat::DevEvent &event, int32_t result,
                                    const std::map<int, uint32_t> &overrides) {
    std::vector<uint8_t> out = qtest::answered(event, result);
    const uint32_t opcode = qtest::opcode_of(event);
    // Starts at byte 16 so the header keeps what answered() set, and stops at the last whole word.
    // For opcode 120 and a 30-byte record, offsets 16, 20 and 24 get 120016, 120020 and 120024,
    // and bytes 28 and 29 stay as they were.
    for (int offset = 16; static_cast<size_t>(offset) + 4 <= out.size(); offset += 4)
        set_word(out, offset, pattern_word(opcode, offset));
    // Overrides are applied after the pattern, so they win.
    for (const auto &[offset, value] : overrides) set_word(out, offset, value);
    return out;
}

void BoardTest::open_board(Script script, int32_t trace_flags) {
    qtest::OpenAnswer answer;
    answer.trace_flags = trace_flags;
    driver_ = std::make_unique<qtest::ScriptedDriver>(
        "QELDriver0", [this, script, answer](const qplat::DevEvent &event) {
            // Open and trace requests get the default reply with the chosen trace flags and are
            // never logged, so requests(), sent() and opcodes() see only scripted traffic.
            if (qtest::opcode_of(event) == LUMSTAGE_OP_OPEN ||
                qtest::opcode_of(event) == LUMSTAGE_OP_TRACE)
                return qtest::default_reply(event, answer);
            {
                // The driver thread appends here while the test thread may be reading through
                // requests() or opcodes().
                std::lock_guard<std::mutex> lock(log_mutex_);
                log_.push_back(event);
            }
            return script(event);
        });
    // The driver is created first so that a server is in place to answer the open request.
    sv_ = sv_open("PCI,card:0");
    ASSERT_NE(sv_, nullptr);
}

std::vector<qplat::DevEvent> BoardTest::requests(uint32_t opcode) const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::vector<qplat::DevEvent> found;
    for (const auto &event : log_)
        if (qtest::opcode_of(event) == opcode) found.push_back(event);
    return found;
}

std::vector<uint32_t> BoardTest::opcodes() const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::vector<uint32_t> found;
    for (const auto &event : log_) found.push_back(qtest::opcode_of(event));
    return found;
}

void BoardTest::TearDown() {
    // The handle is closed before the driver is destroyed, and the base fixture is torn down last.
    if (sv_ != nullptr) sv_close(sv_);
    sv_ = nullptr;
    driver_.reset();
    LibraryTest::TearDown();
}

MemoryDriver::MemoryDriver(const std::string &name, Script script, bool pend_transfers)
    : script_(std::move(script)), pend_transfers_(pend_transfers),
      device_("MemoryDriver", name, [this] { run(); }) {}

uint8_t MemoryDriver::at(uint64_t offset) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = memory_.find(offset);
    return it == memory_.end() ? 0 : it->second;
}

std::vector<uint64_t> MemoryDriver::read_offsets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
}

std::vector<uint64_t> MemoryDriver::write_offsets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

void MemoryDriver::fail_transfers(uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    transfer_error_ = error;
}

void MemoryDriver::run() {
    qplat::DevEvent event;
    // Serves events until wait() reports that the server is shutting down.
    while (device_.server().wait(&event)) {
        switch (event.kind) {
        case qplat::DevEventKind::Ioctl: {
            // Open requests get the default reply; every other ioctl is answered by the script.
            qtest::apply_reply(device_.server(), event,
                               qtest::opcode_of(event) == LUMSTAGE_OP_OPEN
                                   ? qtest::default_reply(event)
                                   : script_(event));
            break;
        }
        case qplat::DevEventKind::Read:
        case qplat::DevEventKind::Write: {
            std::vector<uint8_t> data;
            uint32_t error;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The error is read under the same lock as the memory, so a transfer sees one
                // consistent setting. The offset is recorded even when the transfer fails.
                error = transfer_error_;
                if (event.kind == qplat::DevEventKind::Read) {
                    reads_.push_back(event.offset);
                    // Gathers out_size bytes, with 0 for bytes never written.
                    for (uint32_t i = 0; i < event.out_size; ++i) {
                        auto it = memory_.find(event.offset + i);
                        data.push_back(it == memory_.end() ? 0 : it->second);
                    }
                } else {
                    writes_.push_back(event.offset);
                    // A failing write is still logged but leaves memory unchanged.
                    if (error == 0)
                        for (size_t i = 0; i < event.data.size(); ++i)
                            memory_[event.offset + i] = event.data[i];
                }
            }
            qplat::DeviceServer &server = device_.server();
            // Pending first sends the caller down its pending-completion path before the
            // completion arrives.
            if (pend_transfers_) server.pend(event.conn, event.req, nullptr, 0);
            const bool read = event.kind == qplat::DevEventKind::Read;
            // A read reports the bytes it gathered and a write reports the bytes it received, so a
            // 3000-byte write completes with length 3000 and no data.
            const auto length = static_cast<uint32_t>(read ? data.size() : event.data.size());
            server.complete(event.conn, event.req, read ? data.data() : nullptr, length, error);
            break;
        }
        default:
            break;
        }
    }
}

} // namespace breadth
