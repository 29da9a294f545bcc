// For tests of what runs with no memory left: a child process caps its address space and takes
// every byte the allocator will give, then calls what is under test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace qtest {

// Caps the address space at what is mapped now plus `room` bytes.
inline bool cap_address_space(size_t room) {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return false;
    unsigned long pages = 0;
    int got = std::fscanf(f, "%lu", &pages);
    std::fclose(f);
    if (got != 1) return false;
    rlim_t cap = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
    rlimit limit{cap, cap};
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Takes every block the allocator gives, large ones first, then every small size in turn (free
// chunks of one size serve no other size). `blocks` must have its capacity reserved beforehand.
inline void exhaust(std::vector<void *> *blocks) {
    auto take = [blocks](size_t size) {
        while (blocks->size() < blocks->capacity()) {
            void *p = std::malloc(size);
            if (p == nullptr) return;
            blocks->push_back(p);
        }
    };
    for (size_t size = size_t(1) << 24; size > 4096; size /= 2) take(size);
    for (size_t size = 4096; size >= 8; size -= 8) take(size);
}

inline void give_back(std::vector<void *> *blocks) {
    for (void *p : *blocks) std::free(p);
    blocks->clear();
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QTEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QTEST_SANITIZED)
constexpr bool kSanitized = true; // the sanitizers' shadow memory does not fit under a cap
#else
constexpr bool kSanitized = false;
#endif

} // namespace qtest
