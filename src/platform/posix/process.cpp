// Process handles and another process's memory (process_vm_readv/writev), ids and Sleep.
#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "internal.h"

using namespace qplat::detail;

namespace {

class ProcessObject final : public Object {
public:
    ProcessObject(pid_t pid, int pidfd) : Object(Kind::Process), pid_(pid), pidfd_(pidfd) {}
    ~ProcessObject() override { close(pidfd_); }

    pid_t pid() const { return pid_; }

    // Signalled once the process has ended.
    DWORD wait(DWORD milliseconds) override {
        Deadline deadline = Deadline::after_ms(milliseconds);
        for (;;) {
            int timeout = -1;
            if (!deadline.infinite) {
                int64_t left = deadline.remaining_ns();
                timeout = static_cast<int>((left + 999999) / 1000000);
            }
            pollfd p{pidfd_, POLLIN, 0};
            int rc = poll(&p, 1, timeout);
            if (rc > 0) return WAIT_OBJECT_0;
            if (rc == 0) return WAIT_TIMEOUT;
            if (errno != EINTR) return fail(error_from_errno(errno), WAIT_FAILED);
        }
    }

private:
    pid_t pid_;
    int pidfd_;
};

// Moves `size` bytes between this process and `process`; `remote` is the other process's
// address. FALSE with 299 when only part was moved, 5 when the system refuses or the handle lacks
// the right (PROCESS_VM_READ to read, PROCESS_VM_WRITE and PROCESS_VM_OPERATION to write).
BOOL transfer(HANDLE process, void *remote, void *local, SIZE_T size, SIZE_T *done, bool write) {
    if (done != nullptr) *done = 0;
    DWORD access = 0;
    auto object = find_as<ProcessObject>(process, Kind::Process, &access);
    if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
    DWORD needed = write ? PROCESS_VM_WRITE | PROCESS_VM_OPERATION : PROCESS_VM_READ;
    if ((access & needed) != needed) return fail(ERROR_ACCESS_DENIED, FALSE);
    SIZE_T moved = 0;
    while (moved < size) {
        iovec here{static_cast<char *>(local) + moved, size - moved};
        iovec there{static_cast<char *>(remote) + moved, size - moved};
        ssize_t n = write ? process_vm_writev(object->pid(), &here, 1, &there, 1, 0)
                          : process_vm_readv(object->pid(), &here, 1, &there, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (done != nullptr) *done = moved;
            DWORD error = moved > 0 || n == 0 || errno == EFAULT ? ERROR_PARTIAL_COPY
                                                                 : error_from_errno(errno);
            return fail(error, FALSE);
        }
        moved += static_cast<SIZE_T>(n);
    }
    if (done != nullptr) *done = moved;
    return TRUE;
}

} // namespace

// A handle for process `pid` with the rights asked for (the memory calls and waits check them).
// NULL with 87 when no such process exists.
HANDLE OpenProcess(DWORD access, BOOL, DWORD pid) try {
    int pidfd = keep_fd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (pidfd < 0) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    return insert_handle(std::make_shared<ProcessObject>(static_cast<pid_t>(pid), pidfd),
                         map_generic_access(Kind::Process, access));
} catch (...) {
    return out_of_resources(HANDLE(nullptr));
}

BOOL ReadProcessMemory(HANDLE process, LPCVOID base, LPVOID buffer, SIZE_T size, SIZE_T *done) try {
    return transfer(process, const_cast<void *>(base), buffer, size, done, false);
} catch (...) {
    return out_of_resources(FALSE);
}

BOOL WriteProcessMemory(HANDLE process, LPVOID base, LPCVOID buffer, SIZE_T size, SIZE_T *done) try {
    return transfer(process, base, const_cast<void *>(buffer), size, done, true);
} catch (...) {
    return out_of_resources(FALSE);
}

DWORD GetCurrentProcessId(void) { return self_pid(); }
DWORD GetCurrentThreadId(void) { return self_tid(); }

void Sleep(DWORD milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}
