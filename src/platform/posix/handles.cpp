// Last error, the handle table, critical sections, and the small helpers (time, futex words,
// namespace) that the other parts of the layer share.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

namespace qplat::detail {

namespace {

thread_local DWORD last_error = ERROR_SUCCESS;

// A handle value is kFirstHandle + 4 * (slot + kSlots * generation): the slot of the table it
// names, and how many handles that slot had before. A slot's generation grows each time its
// handle is closed, so a closed handle's value never comes back, and the base keeps small
// integers (a stale or made-up value, a descriptor) from ever naming a handle.
constexpr uintptr_t kFirstHandle = 0x10000;

// Windows keeps the two low bits of a handle value for its callers' own use (tags); a lookup
// ignores them.
constexpr uintptr_t kTagBits = 3;

uintptr_t handle_key(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle) & ~kTagBits; }

// Up to kSlots handles open at once. Slots come in chunks made when needed and never given back
// (handles may be used and closed until the very end of the process). Each chunk is twice the
// size of the one before, so that a program with a few handles makes one small chunk (a short
// run pays for every page it touches) and one with many handles makes few chunks: chunk k holds
// the kFirstChunkSlots << k slots from chunk_first(k) on.
constexpr uintptr_t kSlots = uintptr_t(1) << 20;
constexpr unsigned kFirstChunkBits = 6;
constexpr uintptr_t kFirstChunkSlots = uintptr_t(1) << kFirstChunkBits;
constexpr unsigned kChunkCount = 15; // 64 * (2^15 - 1) slots, more than kSlots

constexpr uintptr_t chunk_first(unsigned k) { return ((uintptr_t(1) << k) - 1) << kFirstChunkBits; }
static_assert(chunk_first(kChunkCount) >= kSlots && chunk_first(kChunkCount - 1) < kSlots);

// The chunk that holds slot `index`: the k with chunk_first(k) <= index < chunk_first(k + 1).
unsigned chunk_of(uintptr_t index) {
    uintptr_t n = (index >> kFirstChunkBits) + 1; // 2^k <= n < 2^(k+1)
    return static_cast<unsigned>(sizeof(unsigned long long) * 8 - 1 - __builtin_clzll(n));
}

// The last chunk holds only what is left of kSlots.
constexpr uintptr_t chunk_size(unsigned k) {
    return std::min(kFirstChunkSlots << k, kSlots - chunk_first(k));
}

// Every service looks its handle up, several times per driver call: a look-up reads the slot
// the value names, under that slot's own lock, and never waits for the table. The lock is held
// for a comparison and the copy of one pointer, so a thread that finds it taken spins briefly
// and then lets the holder run.
struct Slot {
    std::atomic<bool> busy{false};
    uintptr_t value = 0; // the handle in this slot; 0 while it is free
    uintptr_t next = 0;  // the value its next handle gets; 0 before the first
    std::shared_ptr<Object> object;
    DWORD access = 0;

    void lock() {
        for (int tries = 0; busy.exchange(true, std::memory_order_acquire); ++tries) {
            while (busy.load(std::memory_order_relaxed)) {
                if (++tries > 64) {
                    sched_yield();
                    tries = 0;
                }
            }
        }
    }
    void unlock() { busy.store(false, std::memory_order_release); }
};

// Taking a slot and giving one back go through `lock` (the free slots are a list); looking one
// up does not.
struct HandleTable {
    std::atomic<Slot *> chunks[kChunkCount] = {};
    std::mutex lock;
    uintptr_t made = 0;          // slots handed out at least once, in the order of the chunks
    std::vector<uintptr_t> free; // slots whose handle was closed, to be handed out again
};

HandleTable &table() {
    static HandleTable *t = new HandleTable; // never destroyed: handles may be closed at exit
    return *t;
}

uintptr_t slot_index(uintptr_t key) { return ((key - kFirstHandle) >> 2) % kSlots; }

Slot *slot_at(uintptr_t index) {
    unsigned k = chunk_of(index);
    Slot *chunk = table().chunks[k].load(std::memory_order_acquire);
    return chunk != nullptr ? &chunk[index - chunk_first(k)] : nullptr;
}

// The slot `key` names, or null when no chunk holds it (the value was never given out).
Slot *slot_of(uintptr_t key) { return key < kFirstHandle ? nullptr : slot_at(slot_index(key)); }

struct ErrnoEntry {
    int err;
    DWORD error;
};

constexpr ErrnoEntry kErrnoTable[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ECONNREFUSED, ERROR_FILE_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOSPC, ERROR_NOT_ENOUGH_MEMORY},
    {EMFILE, ERROR_NOT_ENOUGH_MEMORY},
    {ENFILE, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENAMETOOLONG, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ECONNRESET, ERROR_DEVICE_NOT_CONNECTED},
    {ENOTCONN, ERROR_DEVICE_NOT_CONNECTED},
    {ESRCH, ERROR_INVALID_PARAMETER},
    {EFAULT, ERROR_PARTIAL_COPY},
    {EEXIST, ERROR_ALREADY_EXISTS},
};

struct StatusEntry {
    ULONG_PTR status;
    DWORD error;
};

constexpr StatusEntry kStatusTable[] = {
    {0x00000000u, ERROR_SUCCESS},
    {0xC0000001u, ERROR_GEN_FAILURE},          // STATUS_UNSUCCESSFUL
    {0xC0000008u, ERROR_INVALID_HANDLE},       // STATUS_INVALID_HANDLE
    {0xC000000Du, ERROR_INVALID_PARAMETER},    // STATUS_INVALID_PARAMETER
    {0xC0000017u, ERROR_NOT_ENOUGH_MEMORY},    // STATUS_NO_MEMORY
    {0xC0000022u, ERROR_ACCESS_DENIED},        // STATUS_ACCESS_DENIED
    {0xC0000034u, ERROR_FILE_NOT_FOUND},       // STATUS_OBJECT_NAME_NOT_FOUND
    {0xC000009Du, ERROR_DEVICE_NOT_CONNECTED}, // STATUS_DEVICE_NOT_CONNECTED
    {0xC0000120u, ERROR_OPERATION_ABORTED},    // STATUS_CANCELLED
    {0xC000014Bu, ERROR_BROKEN_PIPE},          // STATUS_PIPE_BROKEN
    {0x80000005u, ERROR_MORE_DATA},            // STATUS_BUFFER_OVERFLOW
};

// The status of a Windows error that has no status of its own (FACILITY_NTWIN32).
constexpr ULONG_PTR kWin32Status = 0xC0070000u;
// The error Windows reports for a status it has no error for.
constexpr DWORD kNoErrorForStatus = 317; // ERROR_MR_MID_NOT_FOUND

// Generic rights of each kind, in the order read, write, execute, all.
struct GenericMapping {
    Kind kind;
    DWORD read, write, execute, all;
};

constexpr DWORD kStandardRead = 0x00020000u; // READ_CONTROL; the same for write and execute
constexpr DWORD kStandardRequired = 0x000F0000u;

constexpr GenericMapping kGenericMappings[] = {
    {Kind::Event, kStandardRead | EVENT_QUERY_STATE, kStandardRead | EVENT_MODIFY_STATE,
     kStandardRead | SYNCHRONIZE, EVENT_ALL_ACCESS},
    {Kind::Mutex, kStandardRead | MUTANT_QUERY_STATE, kStandardRead, kStandardRead | SYNCHRONIZE,
     MUTEX_ALL_ACCESS},
    {Kind::Mapping, kStandardRead | SECTION_QUERY | FILE_MAP_READ, kStandardRead | FILE_MAP_WRITE,
     kStandardRead | SECTION_MAP_EXECUTE, FILE_MAP_ALL_ACCESS},
    {Kind::Process, kStandardRead | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION,
     kStandardRead | PROCESS_VM_OPERATION | PROCESS_VM_WRITE, kStandardRead | SYNCHRONIZE,
     kStandardRequired | SYNCHRONIZE | 0xFFFFu},
};

} // namespace

DWORD Object::wait(DWORD) { return fail(ERROR_INVALID_HANDLE, WAIT_FAILED); }

HANDLE insert_handle(std::shared_ptr<Object> object, DWORD access) {
    HandleTable &t = table();
    Slot *slot = nullptr;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        uintptr_t index;
        if (!t.free.empty()) {
            index = t.free.back();
            t.free.pop_back();
        } else {
            // As many handles as the table holds are open: refused as for lack of memory (the
            // object goes with its last reference, a named object's name with it).
            if (t.made == kSlots) throw std::bad_alloc();
            index = t.made;
            if (slot_at(index) == nullptr) {
                unsigned k = chunk_of(index);
                t.chunks[k].store(new Slot[chunk_size(k)], std::memory_order_release);
            }
            ++t.made;
        }
        slot = slot_at(index);
        if (slot->next == 0) slot->next = kFirstHandle + 4 * index;
    }
    slot->lock();
    uintptr_t value = slot->next;
    slot->value = value;
    slot->object = std::move(object);
    slot->access = access;
    slot->unlock();
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> find_any_handle(HANDLE handle, DWORD *access) {
    uintptr_t key = handle_key(handle);
    Slot *slot = slot_of(key);
    if (slot == nullptr) return nullptr;
    slot->lock();
    if (slot->value != key) {
        slot->unlock();
        return nullptr;
    }
    std::shared_ptr<Object> object = slot->object;
    if (access != nullptr) *access = slot->access;
    slot->unlock();
    return object;
}

std::shared_ptr<Object> find_handle(HANDLE handle, Kind kind, DWORD *access) {
    std::shared_ptr<Object> object = find_any_handle(handle, access);
    if (!object || object->kind() != kind) return nullptr;
    return object; // moved out, not copied: no second count on the object
}

DWORD map_generic_access(Kind kind, DWORD access) {
    if (access & MAXIMUM_ALLOWED) return kAllRights;
    for (const GenericMapping &m : kGenericMappings) {
        if (m.kind != kind) continue;
        DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
        if (access & GENERIC_READ) mapped |= m.read;
        if (access & GENERIC_WRITE) mapped |= m.write;
        if (access & GENERIC_EXECUTE) mapped |= m.execute;
        if (access & GENERIC_ALL) mapped |= m.all;
        return mapped;
    }
    return access;
}

ULONG_PTR ntstatus_from_error(DWORD error) {
    for (const StatusEntry &e : kStatusTable)
        if (e.error == error) return e.status;
    return kWin32Status | (error & 0xFFFFu);
}

DWORD error_from_ntstatus(ULONG_PTR status) {
    for (const StatusEntry &e : kStatusTable)
        if (e.status == status) return e.error;
    ULONG_PTR facility = status & 0xFFFF0000u;
    if (facility == kWin32Status || facility == 0x80070000u || facility == 0xC0010000u)
        return static_cast<DWORD>(status & 0xFFFFu);
    return kNoErrorForStatus;
}

DWORD error_from_errno(int err) {
    for (const ErrnoEntry &e : kErrnoTable)
        if (e.err == err) return e.error;
    return ERROR_GEN_FAILURE;
}

int keep_fd(int fd) {
    if (fd < 0) return fd;
    // Every descriptor is made close-on-exec where it is made (a test looks at all of them), so
    // only one that landed on 0, 1 or 2 costs a system call here.
    if (fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int err = errno;
    close(fd);
    errno = err;
    return moved;
}

bool write_all_quietly(int fd, const void *data, size_t size) {
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const auto *at = static_cast<const char *>(data);
    bool whole = true;
    bool broke = false;
    while (size > 0) {
        ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broke = n < 0 && errno == EPIPE;
            whole = false;
            break;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    if (broke && !was_pending) {
        // Takes back the SIGPIPE this write raised, so it is not delivered once unblocked.
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return whole;
}

Deadline Deadline::after_ms(DWORD milliseconds) {
    Deadline d;
    if (milliseconds == INFINITE) return d;
    d.infinite = false;
    d.ns = monotonic_ns() + static_cast<int64_t>(milliseconds) * 1000000;
    return d;
}

int64_t Deadline::remaining_ns() const {
    int64_t left = ns - monotonic_ns();
    return left > 0 ? left : 0;
}

bool watching_pays() {
    // Asked once: the processors a process may use are set when it starts, as a rule.
    static const bool pays = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
    }();
    return pays;
}

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool futex_wait(uint32_t *word, uint32_t expected, const Deadline &deadline) {
    timespec rel{};
    timespec *timeout = nullptr;
    if (!deadline.infinite) {
        int64_t left = deadline.remaining_ns();
        if (left == 0) return false;
        rel.tv_sec = static_cast<time_t>(left / 1000000000);
        rel.tv_nsec = static_cast<long>(left % 1000000000);
        timeout = &rel;
    }
    // Not FUTEX_PRIVATE: named events live in memory shared between processes.
    long rc = syscall(SYS_futex, word, FUTEX_WAIT, expected, timeout, nullptr, 0);
    return !(rc == -1 && errno == ETIMEDOUT);
}

void futex_wake_all(uint32_t *word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

std::string current_namespace() {
    const char *ns = std::getenv("QELOEM_NAMESPACE");
    if (ns != nullptr && *ns != '\0') return ns;
    return "default-" + std::to_string(geteuid());
}

bool trusted_user(uint32_t uid) { return uid == geteuid() || uid == 0; }

namespace {

struct PeerAccess {
    std::mutex lock;
    std::map<uint32_t, int> peers; // process id -> connections and objects open to it
    long tracer = 0;
};

PeerAccess &peer_access() {
    static PeerAccess *p = new PeerAccess; // never destroyed: handles may close at exit
    return *p;
}

// Under the lock: names the tracer the open peers need (a failure means Yama is not there, and
// then nothing needs naming).
void apply_tracer(PeerAccess &p) {
    long wanted = p.peers.empty() ? 0 : p.peers.size() == 1 ? long(p.peers.begin()->first) : -1;
    if (wanted == p.tracer) return;
    p.tracer = wanted;
    unsigned long value = wanted == -1 ? PR_SET_PTRACER_ANY : static_cast<unsigned long>(wanted);
    prctl(PR_SET_PTRACER, value, 0, 0, 0);
}

} // namespace

void peer_access_begin(uint32_t pid) {
    if (pid == 0 || pid == self_pid()) return; // a process reads itself without asking
    PeerAccess &p = peer_access();
    std::lock_guard<std::mutex> guard(p.lock);
    ++p.peers[pid];
    apply_tracer(p);
}

void peer_access_end(uint32_t pid) {
    if (pid == 0 || pid == self_pid()) return;
    PeerAccess &p = peer_access();
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.peers.find(pid);
    if (it == p.peers.end()) return;
    if (--it->second == 0) p.peers.erase(it);
    apply_tracer(p);
}

long peer_access_tracer() {
    PeerAccess &p = peer_access();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.tracer;
}

// Both ids are asked for on every simulator exchange, and each asking is a system call: they are
// kept once known. A forked child forgets them (it has new ones; its only thread is the one that
// forked).
namespace {

std::atomic<uint32_t> known_pid{0};
thread_local uint32_t known_tid = 0;

void forget_ids_in_child() {
    known_pid.store(0, std::memory_order_relaxed);
    known_tid = 0;
}

} // namespace

uint32_t self_pid() {
    uint32_t pid = known_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_ids_in_child); });
        pid = static_cast<uint32_t>(getpid());
        known_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

uint32_t self_tid() {
    if (known_tid == 0) known_tid = static_cast<uint32_t>(gettid());
    return known_tid;
}

} // namespace qplat::detail

using namespace qplat::detail;

// ---- Errors -------------------------------------------------------------------------------

DWORD GetLastError(void) { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

// ---- Handles ------------------------------------------------------------------------------

// TRUE once the handle is gone from the table; its object lives on while a call in another thread
// still uses it. FALSE with 6 for a value that is not an open handle (tag bits ignored).
BOOL CloseHandle(HANDLE handle) try {
    uintptr_t key = handle_key(handle);
    Slot *slot = slot_of(key);
    if (slot == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    std::shared_ptr<Object> object;
    slot->lock();
    if (slot->value != key) {
        slot->unlock();
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    object = std::move(slot->object);
    slot->value = 0;
    // The slot's next handle gets a value of its own; a slot whose values have run out (not
    // within the life of any process on 64 bits) is not handed out again.
    const bool reusable = key <= UINTPTR_MAX - 4 * kSlots;
    slot->next = reusable ? key + 4 * kSlots : 0;
    slot->unlock();
    if (reusable) {
        HandleTable &t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        try {
            t.free.push_back(slot_index(key));
        } catch (const std::bad_alloc &) {
            // Without room in the list the slot is simply not used again; the handle is closed.
        }
    }
    // Outside every lock: closing a device joins its reader thread, which sets events.
    object->on_close();
    return TRUE;
} catch (...) {
    return out_of_resources(FALSE);
}

// ---- Critical sections --------------------------------------------------------------------

// Recursive, as Windows critical sections are: a thread may enter again what it holds.
void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->mutex); }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->mutex); }
void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->mutex); }
