// File mappings backed by memory (the paging-file kind): named ones in a shared segment (see
// named.h), unnamed ones in a memfd. Views are mmap()s of the section; a view keeps the section's
// memory after the mapping handle is closed, but not its name, as on Windows.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "named.h"

using namespace qplat::detail;

namespace {

constexpr uint64_t kPage = 4096;

class MappingObject final : public Object {
public:
    // Named: the section lives in the segment after its header page.
    explicit MappingObject(std::shared_ptr<NamedSegment> segment)
        : Object(Kind::Mapping), segment_(std::move(segment)), fd_(segment_->fd()),
          data_offset_(NamedSegment::kDataOffset), size_(segment_->section_size()),
          writable_(segment_->protect() != PAGE_READONLY) {}
    // Unnamed: a memfd of its own.
    MappingObject(int fd, uint64_t size, bool writable)
        : Object(Kind::Mapping), own_fd_(fd), fd_(fd), data_offset_(0), size_(size),
          writable_(writable) {}
    ~MappingObject() override {
        if (own_fd_ >= 0) close(own_fd_);
    }
    void on_close() override {
        if (segment_) segment_->close_handle();
    }

    int fd() const { return fd_; }
    uint64_t data_offset() const { return data_offset_; }
    uint64_t size() const { return size_; }
    bool writable() const { return writable_; } // created with PAGE_READWRITE

private:
    std::shared_ptr<NamedSegment> segment_;
    int own_fd_ = -1;
    int fd_;
    uint64_t data_offset_;
    uint64_t size_;
    bool writable_;
};

// A view holds nothing of its section but the mmap() itself: the memory stays as long as the
// view, the name only as long as the handles.
struct View {
    size_t length;
    DWORD protect;
};

struct ViewTable {
    std::mutex lock;
    std::map<uintptr_t, View> views; // by base address
};

ViewTable &views() {
    static ViewTable *t = new ViewTable; // never destroyed: views may be unmapped at exit
    return *t;
}

uint64_t page_round(uint64_t n) { return (n + kPage - 1) / kPage * kPage; }

// The view containing `at`, or end() (table lock held).
std::map<uintptr_t, View>::iterator view_at(ViewTable &t, uintptr_t at) {
    auto it = t.views.upper_bound(at);
    if (it == t.views.begin()) return t.views.end();
    --it;
    return at < it->first + page_round(it->second.length) ? it : t.views.end();
}

// The highest address a program's memory can have, plus one.
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr uintptr_t kUserSpaceEnd = uintptr_t{1} << 47;
#else
constexpr uintptr_t kUserSpaceEnd = 0xC0000000u;
#endif

// One line of /proc/self/maps, as far as VirtualQuery needs it.
struct Region {
    uintptr_t start = 0, end = 0;
    char perms[5] = {};
    bool file = false; // backed by a file (the program and its libraries, when private)
};

DWORD protect_from_perms(const char *perms) {
    bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    return w ? PAGE_READWRITE : r ? PAGE_READONLY : PAGE_NOACCESS;
}

// Calls `line` with each line of the process's memory map until it returns false. Reads into a
// buffer on the stack: allocating could map memory, even at the address being asked about.
template <class Line> bool each_memory_map_line(Line line) {
    int fd = keep_fd(open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (fd < 0) return false;
    char buffer[4096];
    size_t held = 0;
    bool going = true;
    while (going) {
        ssize_t n = read(fd, buffer + held, sizeof buffer - 1 - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held += static_cast<size_t>(n);
        buffer[held] = '\0';
        char *start = buffer;
        while (going) {
            char *end = static_cast<char *>(std::memchr(start, '\n', held - (start - buffer)));
            if (end == nullptr) break;
            *end = '\0';
            going = line(start);
            start = end + 1;
        }
        held -= static_cast<size_t>(start - buffer);
        std::memmove(buffer, start, held);
        if (held == sizeof buffer - 1) held = 0; // a line longer than the buffer: not one of ours
    }
    close(fd);
    return true;
}

// Describes memory that is no view of ours from the process's memory map: a mapped region as
// committed (reserved when nothing may touch it), a gap as free up to the next region.
bool describe_from_memory_map(uintptr_t at, MEMORY_BASIC_INFORMATION *info) {
    uintptr_t page = at / kPage * kPage;
    uintptr_t free_end = kUserSpaceEnd;
    Region found;
    bool inside = false;
    bool read = each_memory_map_line([&](const char *line) {
        Region r;
        unsigned long inode = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %lu", &r.start, &r.end,
                        r.perms, &inode) < 4)
            return true;
        r.file = inode != 0;
        if (at >= r.start && at < r.end) {
            found = r;
            inside = true;
            return false;
        }
        if (r.start > at) {
            free_end = r.start;
            return false;
        }
        return true;
    });
    if (!read) return false;
    *info = MEMORY_BASIC_INFORMATION{};
    info->BaseAddress = reinterpret_cast<PVOID>(page);
    if (!inside) {
        info->RegionSize = free_end - page;
        info->State = MEM_FREE;
        info->Protect = PAGE_NOACCESS;
        return true;
    }
    DWORD protect = protect_from_perms(found.perms);
    info->AllocationBase = reinterpret_cast<PVOID>(found.start);
    info->AllocationProtect = protect;
    info->RegionSize = found.end - page;
    info->State = protect == PAGE_NOACCESS ? MEM_RESERVE : MEM_COMMIT;
    info->Protect = protect == PAGE_NOACCESS ? 0 : protect;
    info->Type = found.perms[3] == 's' ? MEM_MAPPED : found.file ? MEM_IMAGE : MEM_PRIVATE;
    return true;
}

} // namespace

// A new section of size_high:size_low bytes (zero-filled), or the existing named one (last error
// 183; its size and protection are kept). file must be INVALID_HANDLE_VALUE (6 otherwise); a size
// of 0 gives 87; a name of another kind 6. PAGE_READONLY makes a section no view may write;
// every other protection a read-write one. The handle has every right of a section.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD size_high,
                          DWORD size_low, LPCSTR name) try {
    if (file != INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE, HANDLE(nullptr));
    uint64_t size = (static_cast<uint64_t>(size_high) << 32) | size_low;
    if (size == 0) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    DWORD rights = map_generic_access(Kind::Mapping, GENERIC_ALL);
    if (name != nullptr && *name != '\0') {
        NamedResult r = named_create(name, NamedKind::Mapping, size, [](void *) {}, protect);
        if (!r.segment) return fail(r.error, HANDLE(nullptr));
        HANDLE handle = insert_handle(std::make_shared<MappingObject>(r.segment), rights);
        SetLastError(r.error);
        return handle;
    }
    int fd = keep_fd(memfd_create("qeloem-section", MFD_CLOEXEC));
    if (fd < 0) return fail(error_from_errno(errno), HANDLE(nullptr));
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    }
    HANDLE handle =
        insert_handle(std::make_shared<MappingObject>(fd, size, protect != PAGE_READONLY), rights);
    SetLastError(ERROR_SUCCESS);
    return handle;
} catch (...) {
    return out_of_resources(HANDLE(nullptr));
}

// NULL with 2 when no section of that name exists in the namespace, 6 for another kind, 5 for
// access 0, 1392 when the segment is damaged (smaller than its header says). The handle has the
// rights asked for (FILE_MAP_READ, FILE_MAP_WRITE, generic ones).
HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) try {
    if (name == nullptr || *name == '\0') return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    NamedResult r = named_open(name, NamedKind::Mapping);
    if (!r.segment) return fail(r.error, HANDLE(nullptr));
    auto object = std::make_shared<MappingObject>(r.segment);
    DWORD rights = map_generic_access(Kind::Mapping, access);
    if (rights == 0) {
        object->on_close();
        return fail(ERROR_ACCESS_DENIED, HANDLE(nullptr));
    }
    return insert_handle(std::move(object), rights);
} catch (...) {
    return out_of_resources(HANDLE(nullptr));
}

// Maps `bytes` of the section from the page-aligned offset (0: to the section's end). With
// FILE_MAP_WRITE in access (FILE_MAP_ALL_ACCESS has it) the view is read-write and needs a handle
// with FILE_MAP_WRITE and a read-write section; with FILE_MAP_READ alone it is read-only and
// needs FILE_MAP_READ; with neither it may not be touched at all. NULL with 5 for too few
// rights, 6 for a bad handle, 87 for an offset that is not page aligned or a range beyond the
// section, 1392 when the segment no longer holds the range.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes) try {
    DWORD rights = 0;
    auto section = find_as<MappingObject>(mapping, Kind::Mapping, &rights);
    if (!section) return fail(ERROR_INVALID_HANDLE, LPVOID(nullptr));
    DWORD protect = (access & FILE_MAP_WRITE) ? PAGE_READWRITE
                    : (access & FILE_MAP_READ) ? PAGE_READONLY
                                               : PAGE_NOACCESS;
    bool allowed = protect == PAGE_READWRITE  ? (rights & FILE_MAP_WRITE) && section->writable()
                   : protect == PAGE_READONLY ? (rights & FILE_MAP_READ) != 0
                                              : true;
    if (!allowed) return fail(ERROR_ACCESS_DENIED, LPVOID(nullptr));
    uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
    if (offset % kPage != 0 || offset >= section->size())
        return fail(ERROR_INVALID_PARAMETER, LPVOID(nullptr));
    uint64_t length = bytes == 0 ? section->size() - offset : bytes;
    if (length > section->size() - offset) return fail(ERROR_INVALID_PARAMETER, LPVOID(nullptr));
    // Another process may have cut the segment short since it was opened; a view past the end
    // of the file would end this process with SIGBUS at the first touch.
    struct stat st {};
    if (fstat(section->fd(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < section->data_offset() + offset + length)
        return fail(ERROR_FILE_CORRUPT, LPVOID(nullptr));
    int prot = protect == PAGE_READWRITE  ? PROT_READ | PROT_WRITE
               : protect == PAGE_READONLY ? PROT_READ
                                          : PROT_NONE;
    void *base = mmap(nullptr, length, prot, MAP_SHARED, section->fd(),
                      static_cast<off_t>(section->data_offset() + offset));
    if (base == MAP_FAILED) return fail(error_from_errno(errno), LPVOID(nullptr));
    ViewTable &t = views();
    std::lock_guard<std::mutex> guard(t.lock);
    t.views[reinterpret_cast<uintptr_t>(base)] = View{static_cast<size_t>(length), protect};
    return base;
} catch (...) {
    return out_of_resources(LPVOID(nullptr));
}

// Unmaps the view that contains address (its base or any address within it, as Windows does).
// FALSE with 487 when address is in no view.
BOOL UnmapViewOfFile(LPCVOID address) try {
    uintptr_t base;
    View view;
    {
        ViewTable &t = views();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = view_at(t, reinterpret_cast<uintptr_t>(address));
        if (it == t.views.end()) return fail(ERROR_INVALID_ADDRESS, FALSE);
        base = it->first;
        view = it->second;
        t.views.erase(it);
    }
    munmap(reinterpret_cast<void *>(base), view.length);
    return TRUE;
} catch (...) {
    return out_of_resources(FALSE);
}

// Describes the memory at address. In a view: BaseAddress is the address's page, AllocationBase
// the view's base, RegionSize the bytes from that page to the view's page-rounded end, State
// MEM_COMMIT, Type MEM_MAPPED, Protect as mapped. Elsewhere the process's memory map answers: a
// gap (an address just unmapped, say) is MEM_FREE with PAGE_NOACCESS up to the next mapping;
// other memory is committed (MEM_PRIVATE, or MEM_IMAGE for the program and its libraries), where
// AllocationBase is where the system's mapping starts (Windows would tell its own allocations
// apart more finely). 0 with 24 for a length below sizeof(*info), 87 for an address beyond the
// program's address space.
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length) try {
    if (info == nullptr) return fail(ERROR_INVALID_PARAMETER, SIZE_T(0));
    if (length < sizeof *info) return fail(ERROR_BAD_LENGTH, SIZE_T(0));
    auto at = reinterpret_cast<uintptr_t>(address);
    if (at >= kUserSpaceEnd) return fail(ERROR_INVALID_PARAMETER, SIZE_T(0));
    {
        ViewTable &t = views();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = view_at(t, at);
        if (it != t.views.end()) {
            uintptr_t base = it->first;
            uintptr_t end = base + page_round(it->second.length);
            uintptr_t page = at / kPage * kPage;
            DWORD protect = it->second.protect;
            info->BaseAddress = reinterpret_cast<PVOID>(page);
            info->AllocationBase = reinterpret_cast<PVOID>(base);
            info->AllocationProtect = protect;
            info->RegionSize = end - page;
            info->State = MEM_COMMIT;
            info->Protect = protect;
            info->Type = MEM_MAPPED;
            return sizeof *info;
        }
    }
    if (!describe_from_memory_map(at, info)) return fail(ERROR_NOT_ENOUGH_MEMORY, SIZE_T(0));
    return sizeof *info;
} catch (...) {
    return out_of_resources(SIZE_T(0));
}
