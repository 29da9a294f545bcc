// Internals shared by the POSIX implementation of win32.h: the handle table, error helpers,
// deadlines, futex waits and the namespace. Nothing above the platform layer includes this, except
// the platform's own tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "win32.h"

namespace qplat::detail {

// ---- Handles ------------------------------------------------------------------------------

enum class Kind { Event, Mutex, Mapping, Device, Process };

// Every handle of this layer refers to one Object. Objects are shared: a wait or a device call in
// one thread keeps its object alive while another thread closes the handle.
class Object {
public:
    explicit Object(Kind kind) : kind_(kind) {}
    virtual ~Object() = default;
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;
    Kind kind() const { return kind_; }
    // Called once when the handle is closed, before the table lets go of the object. Devices
    // end their requests here; other kinds release everything in their destructors.
    virtual void on_close() {}
    // WaitForSingleObject on this object: WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT, or
    // WAIT_FAILED with the last error set. Objects that cannot be waited on fail with 6.
    virtual DWORD wait(DWORD milliseconds);

private:
    Kind kind_;
};

// Every right a handle can carry; what handles get when nobody asked for less (creators of an
// object, devices).
constexpr DWORD kAllRights = 0xFFFFFFFFu;

// Enters the object into the table and returns its new handle value (never NULL, never
// INVALID_HANDLE_VALUE, never reused in the life of the process). `access` is what the handle
// was opened with, after generic rights were mapped (map_generic_access); the services check it.
HANDLE insert_handle(std::shared_ptr<Object> object, DWORD access = kAllRights);
// The object behind `handle` when it is of kind `kind`; null otherwise. The two low bits of a
// handle value are ignored, as Windows ignores them. `access`, when given, receives the rights
// the handle was opened with.
std::shared_ptr<Object> find_handle(HANDLE handle, Kind kind, DWORD *access = nullptr);
// The object behind `handle` whatever its kind; null for an unknown handle.
std::shared_ptr<Object> find_any_handle(HANDLE handle, DWORD *access = nullptr);

template <class T> std::shared_ptr<T> find_as(HANDLE handle, Kind kind, DWORD *access = nullptr) {
    return std::static_pointer_cast<T>(find_handle(handle, kind, access));
}

// The specific rights that `access` asks for on an object of `kind`: the generic rights
// (GENERIC_READ, _WRITE, _EXECUTE, _ALL) become the kind's own, as Windows maps them, and
// MAXIMUM_ALLOWED becomes everything (a caller owns every object of its namespace).
DWORD map_generic_access(Kind kind, DWORD access);

// ---- Errors -------------------------------------------------------------------------------

// Sets the last error and returns `result`, so a failing path is one line.
template <class R> R fail(DWORD error, R result) {
    SetLastError(error);
    return result;
}

// What a service gives back when the standard library inside it could not get memory or a thread
// (it threw): the service's failure value, with 8 (ERROR_NOT_ENOUGH_MEMORY) as the last error, as
// Windows reports a shortage. Every service of this layer ends in it, so no exception ever leaves
// one: its callers are C code, and the library's callers see a status code instead of an abort.
template <class R> R out_of_resources(R failure) noexcept {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failure;
}

// Windows error number for an errno value (one table, in handles.cpp).
DWORD error_from_errno(int err);

// ---- Descriptors -------------------------------------------------------------------------

// Every descriptor the layer makes goes through this as soon as it exists. A program started with
// standard input, output or error closed would otherwise get our socket or segment as its 0, 1 or
// 2, read its answers from a device or print over a segment's header. `fd` is close-on-exec
// already (made with the flag). Returns a close-on-exec descriptor above 2 for it (the same one
// when it is there already), or -1 with errno set (`fd` is closed then). -1 in gives -1 out,
// errno untouched.
int keep_fd(int fd);

// Writes the whole of `size` bytes to `fd` (a pipe or socket whose reader is gone included)
// without the process receiving SIGPIPE; false when not everything could be written. The signal
// is held back for the calling thread only, and only for this write.
bool write_all_quietly(int fd, const void *data, size_t size);

// OVERLAPPED.Internal holds an NTSTATUS, as on Windows: the status for a Windows error number
// and back (one table; other errors travel as 0xC007xxxx, as Windows carries them).
ULONG_PTR ntstatus_from_error(DWORD error);
DWORD error_from_ntstatus(ULONG_PTR status);

// ---- Time ---------------------------------------------------------------------------------

// A point on the monotonic clock, or none for INFINITE.
struct Deadline {
    bool infinite = true;
    int64_t ns = 0; // CLOCK_MONOTONIC nanoseconds
    static Deadline after_ms(DWORD milliseconds);
    // Time left, clamped at zero; only meaningful when not infinite.
    int64_t remaining_ns() const;
};

int64_t monotonic_ns();

// ---- Watching before sleeping ---------------------------------------------------------------

// A thread that waits for another one often gets its answer within microseconds. When that one
// runs on another processor, a waiter that went to sleep must be woken through a processor that
// has gone idle, which on a virtual machine costs tens of microseconds (several times the whole
// exchange). So a waiter first watches for the answer for up to kWatchNs, but only when this
// process may run on more than one processor: with one, the thread it waits for cannot run while
// it watches.
constexpr int64_t kWatchNs = 50000;
bool watching_pays();

// Calls `ready` until it returns true (then true) or kWatchNs have passed (then false); false at
// once when watching does not pay.
template <class Ready> bool watch_for(Ready ready) {
    if (!watching_pays()) return false;
    const int64_t end = monotonic_ns() + kWatchNs;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        if (monotonic_ns() >= end) return false;
    }
}

// ---- Futex words (events) ----------------------------------------------------------------

// Sleeps while *word == expected, until woken or the deadline; works across processes when
// the word is in shared memory. Returns false when the deadline passed.
bool futex_wait(uint32_t *word, uint32_t expected, const Deadline &deadline);
void futex_wake_all(uint32_t *word);

// ---- Namespace and peers ------------------------------------------------------------------

// QELOEM_NAMESPACE, or "default-<uid>" (the effective user's) when unset or empty, so that users
// never meet each other's boards unless they choose one namespace. Read at every use so that a
// test can switch namespaces with setenv.
std::string current_namespace();

// True when a peer (a server, or the owner of a named object) running as `uid` may be trusted by
// this process: the same user, or root. Everything else is treated as not there.
bool trusted_user(uint32_t uid);

// While a driver stand-in or simulator of another process serves this one, it reads and writes
// this process's memory as a kernel driver reads a caller's buffers. Where Yama restricts ptrace,
// that process must be named as our tracer; nobody else is. begin/end count per peer process: one
// peer is named as the tracer, several at once (rare) need any, and none clears it again.
void peer_access_begin(uint32_t pid);
void peer_access_end(uint32_t pid);
// The tracer last asked for: 0 none, a process id, or -1 for any. For tests.
long peer_access_tracer();

// Device calls whose first look at the connection (a read bounded by the receive timeout) ended
// without the answer, so that they went on waiting in poll. For tests.
uint64_t device_first_look_misses();

// Process id and thread id of the caller.
uint32_t self_pid();
uint32_t self_tid();

} // namespace qplat::detail
