// The services with no memory left: each fails as Windows fails for a shortage (its failure value,
// last error 8) or still succeeds, and none lets an exception out into its C callers (which would
// end the program). A child process caps its address space, takes every byte the allocator will
// give, and then calls them.
#include <cstdio>
#include <functional>
#include <vector>

#include "low_memory.h"
#include "test_support.h"

namespace {

using qtest::cap_address_space;
using qtest::exhaust;
using qtest::kSanitized;

struct Call {
    const char *name;
    std::function<HANDLE()> open;
    DWORD other_error; // the error when it fails for another reason than memory (0: none)
};

} // namespace

QTEST_CHILD_ROLE(services_without_memory) {
    std::vector<void *> blocks;
    blocks.reserve(1 << 20);
    if (!cap_address_space(size_t(64) << 20)) return 90;
    exhaust(&blocks);

    const Call calls[] = {
        {"unnamed event", [] { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }, 0},
        {"named event", [] { return CreateEventA(nullptr, TRUE, FALSE, "lowmem-event"); }, 0},
        {"unnamed mutex", [] { return CreateMutexA(nullptr, FALSE, nullptr); }, 0},
        {"named mutex", [] { return CreateMutexA(nullptr, FALSE, "lowmem-mutex"); }, 0},
        {"missing event", [] { return OpenEventA(EVENT_ALL_ACCESS, FALSE, "lowmem-none"); },
         ERROR_FILE_NOT_FOUND},
        {"mapping",
         [] {
             return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536,
                                       "lowmem-map");
         },
         0},
        {"own process", [] { return OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId()); }, 0},
        {"device",
         [] {
             return CreateFileA("\\\\.\\QELDriver0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
         },
         ERROR_FILE_NOT_FOUND},
    };
    int short_of_memory = 0;
    for (const Call &call : calls) {
        SetLastError(0);
        HANDLE h = call.open();
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            continue;
        }
        DWORD error = GetLastError();
        if (error == ERROR_NOT_ENOUGH_MEMORY) {
            ++short_of_memory;
        } else if (error != call.other_error || error == 0) {
            std::fprintf(stderr, "%s failed with %lu\n", call.name, static_cast<unsigned long>(error));
            return 91;
        }
    }
    SetLastError(0);
    int box = MessageBoxA(nullptr, "a box with no memory left", "low memory test", MB_OK);
    if (box != IDOK && GetLastError() != ERROR_NOT_ENOUGH_MEMORY) return 92;
    // The cap took effect: a service that needs a little memory found none.
    if (short_of_memory == 0) return 93;

    for (void *p : blocks) std::free(p);
    HANDLE again = CreateEventA(nullptr, TRUE, FALSE, "lowmem-event");
    if (again == nullptr) return 94;
    CloseHandle(again);
    return 0;
}

namespace {

class LowMemoryTest : public qtest::PlatformTest {};

TEST_F(LowMemoryTest, ServicesFailWithErrorEightInsteadOfThrowing) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the cap";
    pid_t child = qtest::start_child("services_without_memory");
    ASSERT_GT(child, 0);
    // 90: no cap; 91: a failure with another error; 92: the message box; 93: nothing ran short;
    // 94: no recovery once memory is back; -1: ended by a signal (an exception ends in abort).
    EXPECT_EQ(qtest::wait_child(child, 60000), 0);
}

} // namespace
