// Little helpers for reading and writing the 32-bit little-endian words of a request record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lumstage.h"

namespace qelboard {

// A word beyond the record reads as 0.
inline uint32_t get32(const std::vector<uint8_t> &rec, size_t offset) {
    return offset + 4 <= rec.size() ? lumstage_get32(rec.data(), offset) : 0;
}

inline int32_t geti(const std::vector<uint8_t> &rec, size_t offset) {
    return int32_t(get32(rec, offset));
}

// A word beyond the record is not written.
inline void put32(std::vector<uint8_t> &rec, size_t offset, uint32_t value) {
    if (offset + 4 <= rec.size())
        lumstage_put32(rec.data(), offset, value);
}

inline uint64_t get64(const std::vector<uint8_t> &rec, size_t offset) {
    return uint64_t(get32(rec, offset)) | uint64_t(get32(rec, offset + 4)) << 32;
}

// Copies `text` into a fixed field of `width` bytes, always NUL-terminated and zero-padded.
inline void put_text(std::vector<uint8_t> &rec, size_t offset, size_t width,
                     const std::string &text) {
    if (offset + width > rec.size() || width == 0)
        return;
    std::memset(rec.data() + offset, 0, width);
    std::memcpy(rec.data() + offset, text.data(), std::min(text.size(), width - 1));
}

// The NUL-terminated text of a field of `width` bytes (the whole field when it has no NUL).
inline std::string get_text(const uint8_t *field, size_t width) {
    size_t n = 0;
    while (n < width && field[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char *>(field), n);
}

} // namespace qelboard
