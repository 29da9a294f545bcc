// Named objects (events, mutexes, file mappings) shared between the processes of one namespace.
//
// Each name is one POSIX shared memory segment, "/qeloem.<namespace>.<name>" (characters other
// than letters, digits, '_' and '-' escaped as %XX). The segment starts with a header that lists
// the processes holding the object (pid, start time and handle count); the kind's shared state
// follows in the first page, and a file mapping's section data starts at the second page.
//
// Lifetime, as on Windows: the name lives while any process holds a handle to it. A process
// registers once per object (all its handles to one name share one segment mapping and one
// count of handles) and lets go when it closes its last handle; the last process that lets go
// removes the name, even while views of a section or waits on an event are still going on
// (they keep their memory, not the name). A process that dies without closing leaves its entry
// behind (Windows closes a dead process's handles; here nobody can); every
// create or open first drops the entries of processes that are gone (pid no longer running, or
// running with another start time), and a name whose holders are all gone counts as missing:
// Open fails with 2, Create removes it and makes a fresh object. Header changes happen under
// flock() on the segment, which the kernel releases when a holder dies, so no dead process can
// leave the name locked. The first create of each process also removes the leftovers of such
// processes in every namespace, so killed programs and tests do not fill /dev/shm.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "win32.h"

namespace qplat::detail {

enum class NamedKind : uint32_t { Event = 1, Mutex = 2, Mapping = 3 };

class NamedSegment {
public:
    // Offset of a mapping's section data within the segment (page aligned).
    static constexpr size_t kDataOffset = 4096;
    // Room for the kind's shared state.
    static constexpr size_t kBodySize = 1024;

    NamedSegment(std::string path, int fd, void *base, size_t length, NamedKind kind,
                 uint64_t section_size, uint32_t protect);
    ~NamedSegment(); // unmaps (and lets go of the name if a handle was never closed)
    NamedSegment(const NamedSegment &) = delete;
    NamedSegment &operator=(const NamedSegment &) = delete;

    NamedKind kind() const { return kind_; }
    void *body() const; // kBodySize bytes of the kind's shared state
    int fd() const { return fd_; }
    uint64_t section_size() const { return section_size_; }
    uint32_t protect() const { return protect_; } // a section's page protection at creation
    uint32_t owner_pid() const { return owner_pid_; }
    // The object was made by process `pid`, a server that reads this process's memory while
    // the object is held (see peer_access_begin); the access ends with the segment.
    void serve_peer(uint32_t pid);

    // Called once for every handle closed that named_create or named_open gave out for this
    // segment. The last one of the process lets go of the name: the last holder of all removes
    // it, so that an open fails with 2 and a create makes a fresh object from then on.
    void close_handle();

    // Mutex acquisitions by threads of this process not yet released. While non-zero the segment
    // stays mapped even after the last handle closes: the C library's list of robust mutexes held
    // by a thread points into it. Shared, since an owning thread outlives the segment object.
    const std::shared_ptr<std::atomic<int>> acquisitions = std::make_shared<std::atomic<int>>(0);

private:
    std::string path_;
    int fd_;
    void *base_;
    size_t length_;
    NamedKind kind_;
    uint64_t section_size_;
    uint32_t protect_;
    uint32_t owner_pid_; // a forked child does not let go of its parent's registration
    friend struct SegmentAccess;
    int handles_ = 1;        // this process's open handles to the name (under the registry lock)
    bool registered_ = true; // this process still holds the name
    uint32_t peer_pid_ = 0;
};

struct NamedResult {
    std::shared_ptr<NamedSegment> segment; // null on failure
    DWORD error = ERROR_SUCCESS;           // failure, or ERROR_ALREADY_EXISTS / 0 on success
};

// Creates `name` or, when it exists, opens it; each success is one handle (see close_handle).
// `init` fills the body of a new object; `protect` is kept with a new section.
// Errors: 6 when the name belongs to an object of another kind, 87 for a name too long, 8 when
// the segment cannot be made.
NamedResult named_create(const char *name, NamedKind kind, uint64_t section_size,
                         const std::function<void(void *body)> &init, uint32_t protect = 0);
// Opens an existing object: 2 when missing (or all its holders are gone), 6 for another kind,
// 1392 when the segment is smaller than its header says (damaged; never mapped).
NamedResult named_open(const char *name, NamedKind kind);

// Removes the segments of every namespace whose holders are all gone (processes killed, or
// ended without closing). Segments locked at the moment are in use and skipped. Done by the first
// named_create of each process.
void sweep_stale_segments();

} // namespace qplat::detail
