// The board's memory for block transfers: 16 MiB, held sparsely (untouched pages read as zero).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace qelboard {

class BoardMemory {
public:
    static constexpr uint64_t kSize = 16u << 20;
    static constexpr uint32_t kPage = 64u << 10;

    // True when [offset, offset + count) lies inside the memory.
    static bool in_range(uint64_t offset, uint64_t count);
    bool read(uint64_t offset, uint8_t *out, uint32_t count) const;
    bool write(uint64_t offset, const uint8_t *data, uint32_t count);

private:
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
};

} // namespace qelboard
