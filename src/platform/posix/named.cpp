// Named objects in POSIX shared memory; see named.h for the layout and the lifetime rules.
#include "named.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace qplat::detail {

namespace {

constexpr uint32_t kMagic = 0x514E4F42; // set last, once a segment is fully initialised
constexpr uint32_t kMaxHolders = 128;
constexpr size_t kBodyOffset = 2560;
constexpr size_t kPage = 4096;
constexpr int kRetries = 64; // a segment can only vanish under us a few times in a row

struct Holder {
    uint32_t pid;
    uint32_t count;
    uint64_t start_time;
};

struct SegmentHeader {
    uint32_t magic;
    uint32_t kind;
    uint64_t section_size;
    uint32_t holder_count;
    uint32_t protect; // a section's page protection
    uint32_t creator_pid; // the process that made the object: its server
    uint32_t reserved;
    Holder holders[kMaxHolders];
};
static_assert(sizeof(SegmentHeader) <= kBodyOffset);
static_assert(kBodyOffset + NamedSegment::kBodySize <= NamedSegment::kDataOffset);

// Start time of a running process (clock ticks since boot, from /proc/<pid>/stat), or 0 when
// the process does not exist or has ended (a zombie counts as ended).
uint64_t process_start_time(uint32_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    int fd = keep_fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // The command name (field 2) may hold spaces and parentheses; fields after it are plain.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr) return 0;
    char state = 0;
    unsigned long long start = 0;
    // Fields 3 (state) to 22 (start time).
    if (std::sscanf(p + 1,
                    " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                    "%*d %*d %llu",
                    &state, &start) != 2)
        return 0;
    if (state == 'Z' || state == 'X') return 0;
    return start;
}

uint64_t self_start_time() {
    static const uint64_t start = process_start_time(self_pid());
    static const uint32_t pid = self_pid();
    // After fork() the cached value belongs to the parent.
    return pid == self_pid() ? start : process_start_time(self_pid());
}

bool holder_alive(const Holder &h) {
    return h.start_time != 0 && process_start_time(h.pid) == h.start_time;
}

void prune_dead_holders(SegmentHeader *header) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < header->holder_count && i < kMaxHolders; ++i)
        if (holder_alive(header->holders[i])) header->holders[kept++] = header->holders[i];
    header->holder_count = kept;
}

bool add_holder(SegmentHeader *header) {
    uint32_t pid = self_pid();
    for (uint32_t i = 0; i < header->holder_count; ++i) {
        if (header->holders[i].pid == pid) {
            ++header->holders[i].count;
            return true;
        }
    }
    if (header->holder_count >= kMaxHolders) return false;
    header->holders[header->holder_count++] = Holder{pid, 1, self_start_time()};
    return true;
}

// Removes one registration of this process; true when no holder is left.
bool remove_holder(SegmentHeader *header) {
    uint32_t pid = self_pid();
    for (uint32_t i = 0; i < header->holder_count && i < kMaxHolders; ++i) {
        if (header->holders[i].pid != pid) continue;
        if (--header->holders[i].count == 0)
            header->holders[i] = header->holders[--header->holder_count];
        break;
    }
    prune_dead_holders(header);
    return header->holder_count == 0;
}

// "/qeloem.<namespace>.<name>", or empty when too long for a segment name.
std::string segment_path(const char *name) {
    auto escape = [](const char *text, std::string &out) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (; *text != '\0'; ++text) {
            auto c = static_cast<unsigned char>(*text);
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
            if (plain) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    std::string path;
    path.reserve(96);
    path = "/qeloem.";
    escape(current_namespace().c_str(), path);
    path += '.';
    escape(name, path);
    return path.size() <= 255 ? path : std::string();
}

size_t segment_length(NamedKind kind, uint64_t section_size) {
    if (kind != NamedKind::Mapping) return NamedSegment::kDataOffset;
    return NamedSegment::kDataOffset +
           static_cast<size_t>((section_size + kPage - 1) / kPage * kPage);
}

// True when a segment of `file_size` bytes holds everything a header with this kind and section
// size describes.
bool sizes_fit(NamedKind kind, uint64_t section_size, off_t file_size) {
    if (file_size < static_cast<off_t>(NamedSegment::kDataOffset)) return false;
    if (kind != NamedKind::Mapping) return true;
    const uint64_t room = static_cast<uint64_t>(file_size) - NamedSegment::kDataOffset;
    return section_size != 0 && section_size <= room && (section_size + kPage - 1) / kPage * kPage <= room;
}

// This process's segments by path, so that every handle to one name shares one mapping.
struct LocalRegistry {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<NamedSegment>> segments;
};

LocalRegistry &registry() {
    static LocalRegistry *r = new LocalRegistry; // never destroyed: handles may close at exit
    return *r;
}

} // namespace

// The registration state of a segment, kept under the registry lock.
struct SegmentAccess {
    static bool registered(const NamedSegment &s) { return s.registered_; }
    static void add_handle(NamedSegment &s) { ++s.handles_; }
    // True when the handle closed was the process's last one.
    static bool drop_handle(NamedSegment &s) {
        if (!s.registered_ || --s.handles_ > 0) return false;
        s.registered_ = false;
        return true;
    }
    static bool unregister(NamedSegment &s) {
        bool was = s.registered_;
        s.registered_ = false;
        return was;
    }
};

namespace {

// A live segment of this process (not one inherited through fork) for `path`, whose name this
// process still holds.
std::shared_ptr<NamedSegment> find_local(const std::string &path) {
    auto &segments = registry().segments;
    auto it = segments.find(path);
    if (it == segments.end()) return nullptr;
    std::shared_ptr<NamedSegment> segment = it->second.lock();
    if (!segment || !SegmentAccess::registered(*segment)) {
        segments.erase(it);
        return nullptr;
    }
    if (segment->owner_pid() != self_pid()) return nullptr;
    return segment;
}

// Descriptor with the segment's flock held; released by the destructor.
class LockedFd {
public:
    explicit LockedFd(int fd) : fd_(fd) {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~LockedFd() {
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);
            close(fd_);
        }
    }
    LockedFd(const LockedFd &) = delete;
    LockedFd &operator=(const LockedFd &) = delete;
    int fd() const { return fd_; }
    // Keeps the descriptor open (the segment owns it now) and drops the lock.
    int release() {
        flock(fd_, LOCK_UN);
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// A segment that belongs to another user (root excepted) is not ours to open: as Windows' default
// security keeps users' objects apart, the name counts as missing for us.
bool foreign(int fd) {
    struct stat st {};
    return fstat(fd, &st) != 0 || !trusted_user(st.st_uid);
}

enum class Found { Live, Stale, Vanished };

// Looks at an opened segment under its lock: still the linked one, and with live holders?
Found inspect(int fd, SegmentHeader **header_out, void **map_out) {
    *header_out = nullptr;
    *map_out = nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) return Found::Vanished;
    if (static_cast<size_t>(st.st_size) < NamedSegment::kDataOffset) return Found::Stale;
    void *map = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return Found::Stale;
    auto *header = static_cast<SegmentHeader *>(map);
    if (header->magic != kMagic) {
        munmap(map, kPage);
        return Found::Stale;
    }
    prune_dead_holders(header);
    if (header->holder_count == 0) {
        munmap(map, kPage);
        return Found::Stale;
    }
    *header_out = header;
    *map_out = map;
    return Found::Live;
}

// Registers this process on a live segment and maps the whole of it.
NamedResult attach(const std::string &path, LockedFd &locked, SegmentHeader *header, NamedKind kind,
                   DWORD success_error) {
    NamedResult result;
    if (header->kind != static_cast<uint32_t>(kind)) {
        result.error = ERROR_INVALID_HANDLE;
        return result;
    }
    uint64_t section = header->section_size;
    // The header is written by other processes: what it claims must be there in the file, or
    // the first touch beyond the file's end would end this process with SIGBUS.
    struct stat st {};
    if (fstat(locked.fd(), &st) != 0 || !sizes_fit(kind, section, st.st_size)) {
        result.error = ERROR_FILE_CORRUPT;
        return result;
    }
    size_t length = segment_length(kind, section);
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, locked.fd(), 0);
    if (base == MAP_FAILED) {
        result.error = ERROR_NOT_ENOUGH_MEMORY;
        return result;
    }
    if (!add_holder(static_cast<SegmentHeader *>(base))) {
        munmap(base, length);
        result.error = ERROR_NOT_ENOUGH_MEMORY;
        return result;
    }
    const uint32_t creator = header->creator_pid;
    result.segment = std::make_shared<NamedSegment>(path, locked.release(), base, length, kind,
                                                    section, header->protect);
    result.segment->serve_peer(creator);
    result.error = success_error;
    registry().segments[path] = result.segment;
    return result;
}

} // namespace

void sweep_stale_segments() {
    int dir_fd = keep_fd(open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *dir = dir_fd >= 0 ? fdopendir(dir_fd) : nullptr;
    if (dir == nullptr) {
        if (dir_fd >= 0) close(dir_fd);
        return;
    }
    while (dirent *entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "qeloem.", 7) != 0) continue;
        std::string path = std::string("/") + entry->d_name;
        int fd = keep_fd(shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0));
        if (fd < 0) continue;
        if (!foreign(fd) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            SegmentHeader *header = nullptr;
            void *page = nullptr;
            Found found = inspect(fd, &header, &page);
            if (found == Found::Stale) shm_unlink(path.c_str());
            if (page != nullptr) munmap(page, kPage);
            flock(fd, LOCK_UN);
        }
        close(fd);
    }
    closedir(dir);
}

NamedSegment::NamedSegment(std::string path, int fd, void *base, size_t length, NamedKind kind,
                           uint64_t section_size, uint32_t protect)
    : path_(std::move(path)), fd_(fd), base_(base), length_(length), kind_(kind),
      section_size_(section_size), protect_(protect), owner_pid_(self_pid()) {}

namespace {

// Takes this process's entry off the segment and removes the name when no holder is left. Under
// the segment's lock, so that a process opening the name at the same moment either registers
// before (and keeps it) or finds it unlinked (and starts again).
void let_go(const std::string &path, int fd, void *base) {
    LockedFd locked(fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (locked.fd() < 0) return;
    struct stat st {};
    bool linked = fstat(locked.fd(), &st) == 0 && st.st_nlink > 0;
    if (remove_holder(static_cast<SegmentHeader *>(base)) && linked) shm_unlink(path.c_str());
}

} // namespace

void NamedSegment::close_handle() {
    if (owner_pid_ != self_pid()) return; // a forked child's copy of its parent's handle
    std::lock_guard<std::mutex> guard(registry().lock);
    if (!SegmentAccess::drop_handle(*this)) return;
    auto &segments = registry().segments;
    auto it = segments.find(path_);
    if (it != segments.end() && it->second.lock().get() == this) segments.erase(it);
    let_go(path_, fd_, base_);
}

void NamedSegment::serve_peer(uint32_t pid) {
    if (peer_pid_ != 0 || pid == 0 || pid == owner_pid_) return;
    peer_pid_ = pid;
    peer_access_begin(pid);
}

NamedSegment::~NamedSegment() {
    if (owner_pid_ == self_pid() && peer_pid_ != 0) peer_access_end(peer_pid_);
    if (owner_pid_ == self_pid() && SegmentAccess::unregister(*this)) let_go(path_, fd_, base_);
    if (acquisitions->load() == 0) munmap(base_, length_);
    close(fd_);
}

void *NamedSegment::body() const { return static_cast<char *>(base_) + kBodyOffset; }

NamedResult named_create(const char *name, NamedKind kind, uint64_t section_size,
                         const std::function<void(void *body)> &init, uint32_t protect) {
    static std::once_flag swept;
    std::call_once(swept, sweep_stale_segments);
    NamedResult result;
    std::string path = segment_path(name);
    if (path.empty()) {
        result.error = ERROR_INVALID_PARAMETER;
        return result;
    }
    std::lock_guard<std::mutex> guard(registry().lock);
    if (std::shared_ptr<NamedSegment> local = find_local(path)) {
        if (local->kind() != kind) {
            result.error = ERROR_INVALID_HANDLE;
            return result;
        }
        SegmentAccess::add_handle(*local);
        result.segment = local;
        result.error = ERROR_ALREADY_EXISTS;
        return result;
    }
    for (int attempt = 0; attempt < kRetries; ++attempt) {
        int fd = keep_fd(shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (fd < 0) {
            result.error = error_from_errno(errno);
            return result;
        }
        if (foreign(fd)) {
            // Another user's object holds the name: it cannot be ours, nor made afresh.
            close(fd);
            result.error = ERROR_ACCESS_DENIED;
            return result;
        }
        LockedFd locked(fd);
        SegmentHeader *header = nullptr;
        void *page = nullptr;
        Found found = inspect(fd, &header, &page);
        if (found == Found::Vanished) continue;
        if (found == Found::Live) {
            result = attach(path, locked, header, kind, ERROR_ALREADY_EXISTS);
            munmap(page, kPage);
            return result;
        }
        struct stat st {};
        fstat(fd, &st);
        if (st.st_size != 0) {
            // Left by processes that are all gone: start over with a fresh segment.
            shm_unlink(path.c_str());
            continue;
        }
        size_t length = segment_length(kind, section_size);
        if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
            shm_unlink(path.c_str());
            result.error = ERROR_NOT_ENOUGH_MEMORY;
            return result;
        }
        void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) {
            shm_unlink(path.c_str());
            result.error = ERROR_NOT_ENOUGH_MEMORY;
            return result;
        }
        auto *fresh = static_cast<SegmentHeader *>(base);
        fresh->kind = static_cast<uint32_t>(kind);
        fresh->section_size = section_size;
        fresh->protect = protect;
        fresh->holder_count = 0;
        fresh->creator_pid = self_pid();
        add_holder(fresh);
        init(static_cast<char *>(base) + kBodyOffset);
        fresh->magic = kMagic;
        result.segment = std::make_shared<NamedSegment>(path, locked.release(), base, length, kind,
                                                        section_size, protect);
        result.error = ERROR_SUCCESS;
        registry().segments[path] = result.segment;
        return result;
    }
    result.error = ERROR_GEN_FAILURE;
    return result;
}

NamedResult named_open(const char *name, NamedKind kind) {
    NamedResult result;
    std::string path = segment_path(name);
    if (path.empty()) {
        result.error = ERROR_INVALID_PARAMETER;
        return result;
    }
    std::lock_guard<std::mutex> guard(registry().lock);
    if (std::shared_ptr<NamedSegment> local = find_local(path)) {
        if (local->kind() != kind) {
            result.error = ERROR_INVALID_HANDLE;
            return result;
        }
        SegmentAccess::add_handle(*local);
        result.segment = local;
        return result;
    }
    for (int attempt = 0; attempt < kRetries; ++attempt) {
        int fd = keep_fd(shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0));
        // Another user's object, open to us or not, is not there for us.
        if (fd < 0) {
            result.error = errno == ENOENT || errno == EACCES ? ERROR_FILE_NOT_FOUND
                                                             : error_from_errno(errno);
            return result;
        }
        if (foreign(fd)) {
            close(fd);
            result.error = ERROR_FILE_NOT_FOUND;
            return result;
        }
        LockedFd locked(fd);
        SegmentHeader *header = nullptr;
        void *page = nullptr;
        Found found = inspect(fd, &header, &page);
        if (found == Found::Vanished) continue;
        if (found == Found::Stale) {
            // Either every holder is gone or a creator died half-way: the name is free.
            shm_unlink(path.c_str());
            result.error = ERROR_FILE_NOT_FOUND;
            return result;
        }
        result = attach(path, locked, header, kind, ERROR_SUCCESS);
        munmap(page, kPage);
        return result;
    }
    result.error = ERROR_GEN_FAILURE;
    return result;
}

} // namespace qplat::detail
