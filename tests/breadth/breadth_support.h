// Shared pieces of the breadth tests: a fixture that opens a board on a scripted driver, answer
// helpers that fill a request's words with a recognisable pattern, and a small board-memory
// driver that also serves block reads and writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_server.h"
#include "qeloem.h"
#include "scripted_driver.h"
#include "sv_internal.h"
#include "test_env.h"

namespace breadth {

// The pattern answer word at byte offset `offset` of a request with opcode `opcode`.
constexpr uint32_t pattern_word(uint32_t opcode, int offset) {
    return opcode * 1000u + static_cast<uint32_t>(offset);
}

// The request's bytes with every payload word set to its pattern value, then `overrides`
// (byte offset -> value) applied, and the header's result set to `result`.
std::vector<uint8_t> pattern_answer(const qplat::DevEvent &event, int32_t result,
                                    const std::map<int, uint32_t> &overrides = {});

// Reads the 32-bit word at a byte offset of a byte vector.
uint32_t word_at(const std::vector<uint8_t> &bytes, int offset);
void set_word(std::vector<uint8_t> &bytes, int offset, uint32_t value);

// A test with a board on "QELDriver0": every request other than the open request goes to the
// script; the open request is pended with the given trace flags.
class BoardTest : public qtest::LibraryTest {
  protected:
    using Script = std::function<qtest::Reply(const qplat::DevEvent &)>;

    void open_board(Script script, int32_t trace_flags = 0);
    void TearDown() override;

    qtest::ScriptedDriver &driver() { return *driver_; }
    // The scripted requests with this opcode, recorded before each was answered (so a call that
    // has returned is always in the list).
    std::vector<qplat::DevEvent> requests(uint32_t opcode) const;
    size_t sent(uint32_t opcode) const { return requests(opcode).size(); }
    // The opcodes of all scripted requests, in order.
    std::vector<uint32_t> opcodes() const;

    sv_handle *sv_ = nullptr;
    std::unique_ptr<qtest::ScriptedDriver> driver_;

  private:
    mutable std::mutex log_mutex_;
    std::vector<qplat::DevEvent> log_;
};

// A driver device whose requests are answered by a script and whose block reads and writes go to
// a sparse board memory. Transfers complete at once, or stay pending first when `pend_transfers`
// is set, so that both completion paths of the caller are used.
class MemoryDriver {
  public:
    using Script = std::function<qtest::Reply(const qplat::DevEvent &)>;
    MemoryDriver(const std::string &name, Script script, bool pend_transfers);
    MemoryDriver(const MemoryDriver &) = delete;
    MemoryDriver &operator=(const MemoryDriver &) = delete;

    // Byte at a board offset (0 where nothing was written).
    uint8_t at(uint64_t offset) const;
    // Offsets of the transfers seen so far, reads and writes apart.
    std::vector<uint64_t> read_offsets() const;
    std::vector<uint64_t> write_offsets() const;
    // Makes every later transfer fail with this OS error (0: serve them again).
    void fail_transfers(uint32_t error);

  private:
    void run();

    Script script_;
    bool pend_transfers_;
    mutable std::mutex mutex_;
    std::map<uint64_t, uint8_t> memory_;
    std::vector<uint64_t> reads_;
    std::vector<uint64_t> writes_;
    uint32_t transfer_error_ = 0;
    qtest::ServedDevice device_; // last: its thread uses the members above
};

} // namespace breadth
