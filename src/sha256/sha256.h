// SHA-256 (FIPS 180-4), small and dependency-free: the one implementation that morvaxup, the
// emulator, the tools and the tests share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel {

class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    void update(const void *data, size_t length);
    // Finishes the hash; the object must be reset() before it is used again.
    Digest finish();
    void reset();

    static Digest of(const void *data, size_t length);
    static std::string hex(const Digest &digest); // 64 lower-case hex digits

private:
    void block(const uint8_t *chunk);

    std::array<uint32_t, 8> state_{};
    std::array<uint8_t, 64> buffer_{};
    size_t buffered_ = 0;
    uint64_t total_ = 0;
};

} // namespace qel
