/*
 * Reads and writes the board's sparse memory: each call is bounds-checked as a whole, then split
 * at page boundaries. Reads zero-fill pages that were never written, without creating them. Writes
 * allocate a zeroed page the first time they touch it.
 */
#include "board_memory.h"

#include <algorithm>
#include <cstring>

namespace qelboard {

bool BoardMemory::in_range(uint64_t offset, uint64_t count) {
    // Compares against kSize - offset so that offset + count can never wrap around.
    return offset <= kSize && count <= kSize - offset;
}

bool BoardMemory::read(uint64_t offset, uint8_t *out, uint32_t count) const {
    if (!in_range(offset, count))
        return false;
    while (count > 0) {
        uint64_t page = offset / kPage;
        uint32_t within = uint32_t(offset % kPage);
        // A step never crosses a page: offset 65530 with count 100 copies 6 bytes, then 94 from
        // page 1.
        uint32_t take = std::min(count, kPage - within);
        auto it = pages_.find(page);
        if (it == pages_.end())
            std::memset(out, 0, take);
        else
            std::memcpy(out, it->second.get() + within, take);
        out += take;
        offset += take;
        count -= take;
    }
    return true;
}

bool BoardMemory::write(uint64_t offset, const uint8_t *data, uint32_t count) {
    if (!in_range(offset, count))
        return false;
    while (count > 0) {
        uint64_t page = offset / kPage;
        uint32_t within = uint32_t(offset % kPage);
        uint32_t take = std::min(count, kPage - within);
        auto &slot = pages_[page];
        if (!slot) {
            slot.reset(new uint8_t[kPage]);
            std::memset(slot.get(), 0, kPage);
        }
        std::memcpy(slot.get() + within, data, take);
        data += take;
        offset += take;
        count -= take;
    }
    return true;
}

} // namespace qelboard
