// Test doubles for the board model's seams, and request record builders.
#pragma once

#include "board_model.h"
#include "lumstage.h"
#include "record.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qelboard::test {

// The caller's memory is this process's memory, limited to the ranges a test lends out.
class FakeMemory : public CallerMemory {
public:
    // The only process id whose memory can be read or written; with any other pid every access
    // fails.
    static constexpr uint32_t kPid = 4242;

    // Registers a range the board may reach and returns its address in the form requests carry.
    // Ranges are only ever added, never removed.
    uint64_t lend(void *p, size_t length) {
        ranges_.emplace_back(reinterpret_cast<uintptr_t>(p), length);
        return reinterpret_cast<uintptr_t>(p);
    }
    bool read(uint32_t pid, uint64_t address, void *out, size_t length) override {
        if (!allowed(pid, address, length))
            return false;
        std::memcpy(out, reinterpret_cast<const void *>(uintptr_t(address)), length);
        return true;
    }
    bool write(uint32_t pid, uint64_t address, const void *data, size_t length) override {
        if (!allowed(pid, address, length))
            return false;
        std::memcpy(reinterpret_cast<void *>(uintptr_t(address)), data, length);
        return true;
    }

private:
    // Accepts an access only if it lies wholly inside one lent range, and the subtraction form
    // avoids overflow. For a 100-byte range, address start+90 with length 10 passes, but length 11
    // fails since 11 > 100 - 90.
    bool allowed(uint32_t pid, uint64_t address, size_t length) const {
        if (pid != kPid)
            return false;
        for (const auto &[start, size] : ranges_) {
            if (address >= start && address - start <= size && length <= size - (address - start))
                return true;
        }
        return false;
    }
    std::vector<std::pair<uintptr_t, size_t>> ranges_;
};

// Collects lines from the model. Every access takes the mutex, and lines() returns a copy, so a
// test can read while more lines arrive.
class MemorySink : public LineSink {
public:
    void line(const std::string &text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::string last() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns an empty string when nothing has been logged yet.
        return lines_.empty() ? std::string() : lines_.back();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Stands in for the area store. kept outlives any model built over it, so a rebuilt model loads
// what an earlier one saved.
class MemoryStore : public AreaStore {
public:
    // Copies every kept area of this board into the map by target and always succeeds; the error
    // is never set.
    bool load(const std::string &board, std::map<int, FlashArea> *areas, std::string *) override {
        for (const auto &[key, area] : kept) {
            if (key.first == board)
                (*areas)[key.second] = area;
        }
        return true;
    }
    bool save(const std::string &board, int target, const FlashArea &area,
              std::string *error) override {
        // With refuse set, save fails with "refused" and keeps nothing.
        if (refuse) {
            *error = "refused";
            return false;
        }
        kept[{board, target}] = area;
        return true;
    }
    std::map<std::pair<std::string, int>, FlashArea> kept;
    bool refuse = false;
};

// A zeroed record of `size` bytes with its header filled as a caller fills it.
inline std::vector<uint8_t> record(uint32_t opcode, uint32_t size, uint32_t magic = LUMSTAGE_MAGIC) {
    // The size word at 0 equals the record length, so well_formed accepts it. Callers that need
    // the session key overwrite the magic at 4.
    std::vector<uint8_t> r(size, 0);
    put32(r, 0, size);
    put32(r, 4, magic);
    put32(r, 8, opcode);
    return r;
}

// Reads the text field of width bytes starting at offset through get_text.
inline std::string text_at(const std::vector<uint8_t> &r, size_t offset, size_t width) {
    return get_text(r.data() + offset, width);
}

} // namespace qelboard::test
