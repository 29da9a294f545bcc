// File mappings backed by memory (the paging-file kind): named ones in a shared segment (see
// named.h), unnamed ones in a memfd. Views are mmap()s of the section; a view keeps its section
// alive after the mapping handle is closed, as on Windows.
#include <cerrno>
#include <map>
#include <mutex>

#include <sys/mman.h>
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
          data_offset_(NamedSegment::kDataOffset), size_(segment_->section_size()) {}
    // Unnamed: a memfd of its own.
    MappingObject(int fd, uint64_t size)
        : Object(Kind::Mapping), own_fd_(fd), fd_(fd), data_offset_(0), size_(size) {}
    ~MappingObject() override {
        if (own_fd_ >= 0) close(own_fd_);
    }

    int fd() const { return fd_; }
    uint64_t data_offset() const { return data_offset_; }
    uint64_t size() const { return size_; }

private:
    std::shared_ptr<NamedSegment> segment_;
    int own_fd_ = -1;
    int fd_;
    uint64_t data_offset_;
    uint64_t size_;
};

struct View {
    size_t length;
    bool writable;
    std::shared_ptr<MappingObject> section;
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

} // namespace

// A new section of size_high:size_low bytes (zero-filled), or the existing named one (last error
// 183; its size is kept). file must be INVALID_HANDLE_VALUE (6 otherwise); a size of 0 gives 87;
// a name of another kind 6.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD, DWORD size_high,
                          DWORD size_low, LPCSTR name) {
    if (file != INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE, HANDLE(nullptr));
    uint64_t size = (static_cast<uint64_t>(size_high) << 32) | size_low;
    if (size == 0) return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    if (name != nullptr && *name != '\0') {
        NamedResult r = named_create(name, NamedKind::Mapping, size, [](void *) {});
        if (!r.segment) return fail(r.error, HANDLE(nullptr));
        HANDLE handle = insert_handle(std::make_shared<MappingObject>(r.segment));
        SetLastError(r.error);
        return handle;
    }
    int fd = keep_fd(memfd_create("qeloem-section", MFD_CLOEXEC));
    if (fd < 0) return fail(error_from_errno(errno), HANDLE(nullptr));
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    }
    HANDLE handle = insert_handle(std::make_shared<MappingObject>(fd, size));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// NULL with 2 when no section of that name exists in the namespace, 6 for another kind.
HANDLE OpenFileMappingA(DWORD, BOOL, LPCSTR name) {
    if (name == nullptr || *name == '\0') return fail(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    NamedResult r = named_open(name, NamedKind::Mapping);
    if (!r.segment) return fail(r.error, HANDLE(nullptr));
    return insert_handle(std::make_shared<MappingObject>(r.segment));
}

// Maps `bytes` of the section from the page-aligned offset (0: to the section's end). Read-only
// for FILE_MAP_READ alone, writable otherwise. NULL with 6 for a bad handle, 87 for an offset
// that is not page aligned or a range beyond the section.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes) {
    auto section = find_as<MappingObject>(mapping, Kind::Mapping);
    if (!section) return fail(ERROR_INVALID_HANDLE, LPVOID(nullptr));
    uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
    if (offset % kPage != 0 || offset >= section->size())
        return fail(ERROR_INVALID_PARAMETER, LPVOID(nullptr));
    uint64_t length = bytes == 0 ? section->size() - offset : bytes;
    if (length > section->size() - offset) return fail(ERROR_INVALID_PARAMETER, LPVOID(nullptr));
    bool writable = access != FILE_MAP_READ;
    int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    void *base = mmap(nullptr, length, prot, MAP_SHARED, section->fd(),
                      static_cast<off_t>(section->data_offset() + offset));
    if (base == MAP_FAILED) return fail(error_from_errno(errno), LPVOID(nullptr));
    ViewTable &t = views();
    std::lock_guard<std::mutex> guard(t.lock);
    t.views[reinterpret_cast<uintptr_t>(base)] =
        View{static_cast<size_t>(length), writable, section};
    return base;
}

// address must be a base returned by MapViewOfFile; FALSE with 87 otherwise.
BOOL UnmapViewOfFile(LPCVOID address) {
    View view;
    {
        ViewTable &t = views();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.views.find(reinterpret_cast<uintptr_t>(address));
        if (it == t.views.end()) return fail(ERROR_INVALID_PARAMETER, FALSE);
        view = std::move(it->second);
        t.views.erase(it);
    }
    munmap(const_cast<void *>(address), view.length);
    return TRUE;
}

// Describes the view that contains address: BaseAddress is the address's page, AllocationBase
// the view's base, RegionSize the bytes from that page to the view's page-rounded end. Only views
// are known; another address, or a length below sizeof(*info), gives 0 with 87.
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length) {
    if (info == nullptr || length < sizeof *info) return fail(ERROR_INVALID_PARAMETER, SIZE_T(0));
    auto at = reinterpret_cast<uintptr_t>(address);
    ViewTable &t = views();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.views.upper_bound(at);
    if (it == t.views.begin()) return fail(ERROR_INVALID_PARAMETER, SIZE_T(0));
    --it;
    uintptr_t base = it->first;
    uintptr_t end = base + page_round(it->second.length);
    if (at >= end) return fail(ERROR_INVALID_PARAMETER, SIZE_T(0));
    uintptr_t page = at / kPage * kPage;
    DWORD protect = it->second.writable ? PAGE_READWRITE : PAGE_READONLY;
    info->BaseAddress = reinterpret_cast<PVOID>(page);
    info->AllocationBase = reinterpret_cast<PVOID>(base);
    info->AllocationProtect = protect;
    info->RegionSize = end - page;
    info->State = MEM_COMMIT;
    info->Protect = protect;
    info->Type = MEM_MAPPED;
    return sizeof *info;
}
