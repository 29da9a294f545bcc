// Named objects whose segment another process has damaged: a header with any kind, section size
// and holder count over a file of any length (the holder entry names this process, so the object
// counts as live). Opening it as a section, event or mutex, mapping every view the layer grants and
// reading all of it must never end in a signal; a segment that cannot hold what its header says is
// refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "win32.h"

namespace {

constexpr uint32_t kMagic = 0x514E4F42;
constexpr size_t kPage = 4096;
constexpr size_t kMaxFile = 1 << 20;
constexpr char kName[] = "FuzzSegment";

// The segment header as the layer lays it out in the first page.
struct Holder {
    uint32_t pid;
    uint32_t count;
    uint64_t start_time;
};
struct Header {
    uint32_t magic;
    uint32_t kind;
    uint64_t section_size;
    uint32_t holder_count;
    uint32_t protect;
    uint32_t creator_pid;
    uint32_t reserved;
    Holder holders[128];
};

uint64_t own_start_time() {
    FILE *f = std::fopen("/proc/self/stat", "r");
    if (f == nullptr) return 0;
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char *p = std::strrchr(buf, ')');
    unsigned long long start = 0;
    if (p == nullptr ||
        std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
                           "%*d %*d %llu", &start) != 1)
        return 0;
    return start;
}

std::string segment_path() {
    const char *ns = std::getenv("QELOEM_NAMESPACE");
    return std::string("/qeloem.") + ns + "." + kName;
}

volatile uint8_t sink;

void read_all(const void *view, size_t length) {
    const auto *bytes = static_cast<const uint8_t *>(view);
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i += 512) sum = static_cast<uint8_t>(sum + bytes[i]);
    if (length > 0) sum = static_cast<uint8_t>(sum + bytes[length - 1]);
    sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string ns = "fuzzseg" + std::to_string(getpid());
    setenv("QELOEM_NAMESPACE", ns.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Header header{};
    header.magic = in.ConsumeBool() ? kMagic : in.ConsumeIntegral<uint32_t>();
    header.kind = in.ConsumeIntegralInRange<uint32_t>(0, 4);
    header.section_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 32 * kPage)
                                           : in.ConsumeIntegral<uint64_t>();
    header.holder_count = in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint32_t>();
    header.protect = PAGE_READWRITE;
    header.holders[0] = Holder{static_cast<uint32_t>(getpid()), in.ConsumeIntegral<uint32_t>(),
                               own_start_time()};
    const size_t file_size = in.ConsumeIntegralInRange<size_t>(0, kMaxFile);
    std::vector<uint8_t> body = in.ConsumeRemainingBytes<uint8_t>();

    const std::string path = segment_path();
    shm_unlink(path.c_str());
    int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    if (ftruncate(fd, static_cast<off_t>(file_size)) == 0 && file_size > 0) {
        std::vector<uint8_t> page(std::min(file_size, kPage), 0);
        std::memcpy(page.data(), &header, std::min(page.size(), sizeof header));
        // The kind's shared state (an event's word, a mutex) follows the header.
        if (page.size() > 2560 && !body.empty())
            std::memcpy(page.data() + 2560, body.data(), std::min(body.size(), page.size() - 2560));
        ssize_t n = pwrite(fd, page.data(), page.size(), 0);
        (void)n;
    }
    close(fd);

    if (HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kName)) {
        if (void *view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) {
            MEMORY_BASIC_INFORMATION info{};
            if (VirtualQuery(view, &info, sizeof info) == sizeof info) read_all(view, info.RegionSize);
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
    }
    if (HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, kName)) {
        WaitForSingleObject(event, 0);
        CloseHandle(event);
    }
    // A mutex is only opened: locking a robust mutex made of fuzzed bytes is the C library's
    // business, not a size the layer could check.
    if (HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kName)) CloseHandle(mutex);
    shm_unlink(path.c_str());
    return 0;
}
