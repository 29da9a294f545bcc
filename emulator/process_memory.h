// The caller's memory through the Windows process services (ReadProcessMemory and friends), as
// the driver and the simulator reach flash images and block buffers in place.
#pragma once

#include "sinks.h"

namespace qelboard {

class ProcessMemory : public CallerMemory {
public:
    bool read(uint32_t pid, uint64_t address, void *out, size_t length) override;
    bool write(uint32_t pid, uint64_t address, const void *data, size_t length) override;
};

} // namespace qelboard
