// Loaded into morvaxup with LD_PRELOAD: counts the transfer-sized blocks (8 MiB and more) that
// are alive at the same time and writes the largest such count, and how many there were in all,
// to the file named by QBENCH_ALLOC_REPORT when the program ends.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);
}

namespace {

constexpr size_t kTransferSize = 0x800000;
constexpr int kSlots = 64;

std::mutex lock;
void *alive[kSlots];
int alive_count = 0;
int most_alive = 0;
int total = 0;

void noted(void *pointer, size_t size) {
    if (pointer == nullptr || size < kTransferSize) return;
    std::lock_guard<std::mutex> guard(lock);
    ++total;
    for (void *&slot : alive) {
        if (slot == nullptr) {
            slot = pointer;
            break;
        }
    }
    if (++alive_count > most_alive) most_alive = alive_count;
}

void forgotten(void *pointer) {
    if (pointer == nullptr) return;
    std::lock_guard<std::mutex> guard(lock);
    for (void *&slot : alive) {
        if (slot == pointer) {
            slot = nullptr;
            --alive_count;
            return;
        }
    }
}

__attribute__((destructor)) void report() {
    const char *path = std::getenv("QBENCH_ALLOC_REPORT");
    if (path == nullptr) return;
    if (FILE *f = std::fopen(path, "w")) {
        std::fprintf(f, "most_alive=%d total=%d\n", most_alive, total);
        std::fclose(f);
    }
}

} // namespace

extern "C" {

void *malloc(size_t size) {
    void *pointer = __libc_malloc(size);
    noted(pointer, size);
    return pointer;
}

void *calloc(size_t count, size_t size) {
    void *pointer = __libc_calloc(count, size);
    if (count != 0 && size <= static_cast<size_t>(-1) / count) noted(pointer, count * size);
    return pointer;
}

void *realloc(void *pointer, size_t size) {
    forgotten(pointer);
    void *moved = __libc_realloc(pointer, size);
    noted(moved, size);
    return moved;
}

void free(void *pointer) {
    forgotten(pointer);
    __libc_free(pointer);
}

} // extern "C"
