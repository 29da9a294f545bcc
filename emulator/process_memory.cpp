/*
 * Implements CallerMemory on Windows. Each call opens the target process, copies the bytes with
 * ReadProcessMemory or WriteProcessMemory, and closes the handle through the Process wrapper when
 * the call returns. to_pointer first refuses ranges that do not fit this build's pointer width. A
 * call succeeds only if the handle opened, the copy call succeeded and the full length was copied.
 */
#include "process_memory.h"

#include "win32.h"

#include <cstdint>

namespace qelboard {
namespace {

// An address the caller's process cannot have (beyond this build's pointers) is refused.
bool to_pointer(uint64_t address, size_t length, uintptr_t *out) {
    // The range check catches wrap-around: on a 32-bit build, address 0xFFFFFFF0 with length 0x20
    // would run past UINTPTR_MAX and is refused.
    if (address > UINTPTR_MAX || length > UINTPTR_MAX - uintptr_t(address))
        return false;
    *out = uintptr_t(address);
    return true;
}

class Process {
public:
    Process(uint32_t pid, DWORD access) : handle_(OpenProcess(access, FALSE, pid)) {}
    ~Process() {
        if (valid())
            CloseHandle(handle_);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    // OpenProcess reports failure as null, and the destructor closes only a handle that passes
    // this check.
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

} // namespace

bool ProcessMemory::read(uint32_t pid, uint64_t address, void *out, size_t length) {
    uintptr_t at = 0;
    if (!to_pointer(address, length, &at))
        return false;
    Process process(pid, PROCESS_VM_READ | PROCESS_QUERY_INFORMATION);
    SIZE_T done = 0;
    return process.valid() &&
           ReadProcessMemory(process.get(), reinterpret_cast<LPCVOID>(at), out, length, &done) &&
           done == length;
}

bool ProcessMemory::write(uint32_t pid, uint64_t address, const void *data, size_t length) {
    uintptr_t at = 0;
    if (!to_pointer(address, length, &at))
        return false;
    Process process(pid, PROCESS_VM_WRITE | PROCESS_VM_OPERATION | PROCESS_QUERY_INFORMATION);
    SIZE_T done = 0;
    return process.valid() &&
           WriteProcessMemory(process.get(), reinterpret_cast<LPVOID>(at), data, length, &done) &&
           done == length;
}

} // namespace qelboard
