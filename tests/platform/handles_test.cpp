// Last error, handle validity and critical sections.
#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "test_support.h"

using namespace qtest;

namespace {

class HandlesTest : public PlatformTest {};

TEST_F(HandlesTest, LastErrorBelongsToEachThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seen_in_thread = 12345;
    std::thread other([&] {
        seen_in_thread = GetLastError();
        SetLastError(ERROR_OPERATION_ABORTED);
    });
    other.join();
    EXPECT_EQ(seen_in_thread, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(HandlesTest, ClosingWhatIsNotAnOpenHandleFailsWithInvalidHandle) {
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1000), closed};
    for (HANDLE h : bad) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h)) << h;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
    }
}

TEST_F(HandlesTest, HandleValuesAreNotReused) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(first);
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetEvent(first));
    CloseHandle(second);
}

HANDLE with_tag(HANDLE handle, uintptr_t tag) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(handle) | tag);
}

// The two low bits are the caller's: any tag names the same handle, also once it is closed.
TEST_F(HandlesTest, TagBitsAreIgnored) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    for (uintptr_t tag : {1u, 2u, 3u}) {
        ASSERT_TRUE(ResetEvent(event));
        EXPECT_TRUE(SetEvent(with_tag(event, tag))) << tag;
        EXPECT_EQ(WaitForSingleObject(with_tag(event, tag), 0), WAIT_OBJECT_0) << tag;
    }
    ASSERT_TRUE(CloseHandle(with_tag(event, 3)));
    SetLastError(0);
    EXPECT_FALSE(SetEvent(with_tag(event, 1)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Threads making, using and closing handles at once: every handle reaches its own object, no
// two handles ever share a value, and a closed one stays closed while others are made.
TEST_F(HandlesTest, HandlesMadeAndClosedInManyThreadsStayApart) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::vector<uintptr_t>> seen(kThreads);
    std::vector<int> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen, &faults] {
            HANDLE previous = nullptr;
            for (int i = 0; i < kRounds; ++i) {
                HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                if (event == nullptr || WaitForSingleObject(event, 0) != WAIT_TIMEOUT ||
                    !SetEvent(event) || WaitForSingleObject(event, 0) != WAIT_OBJECT_0 ||
                    (previous != nullptr && SetEvent(previous)) || !CloseHandle(event))
                    ++faults[t];
                seen[t].push_back(reinterpret_cast<uintptr_t>(event));
                previous = event;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    std::vector<uintptr_t> all;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(faults[t], 0) << "thread " << t;
        all.insert(all.end(), seen[t].begin(), seen[t].end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a handle value came back";
}

// With every handle of the process in use, a new one is refused as Windows refuses it for lack
// of resources, and the named object it would have named is not kept for it: once a handle is
// closed, the same name makes a new object.
TEST_F(HandlesTest, FullTableRefusesHandlesAndHoldsNoName) {
    std::vector<HANDLE> held;
    for (;;) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) break;
        held.push_back(event);
    }
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_GT(held.size(), 1000000u);
    // Each slot of every chunk held its own handle: none was lost to a neighbour.
    size_t lost = 0;
    for (HANDLE event : held)
        if (!SetEvent(event) || WaitForSingleObject(event, 0) != WAIT_OBJECT_0) ++lost;
    EXPECT_EQ(lost, 0u);
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "FullTableEvent"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    ASSERT_TRUE(CloseHandle(held.back()));
    held.pop_back();
    HANDLE named = CreateEventA(nullptr, TRUE, FALSE, "FullTableEvent");
    EXPECT_NE(named, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS); // made anew, not found held
    if (named != nullptr) CloseHandle(named);
    for (HANDLE event : held) CloseHandle(event);
}

TEST_F(HandlesTest, HandleOfAnotherKindIsRefused) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(MapViewOfFile(event, FILE_MAP_ALL_ACCESS, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x4444), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
    CloseHandle(mutex);
}

TEST_F(HandlesTest, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs); // the owner may enter again
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);

    long counter = 0; // unprotected but for the critical section
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&cs);
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&cs);
}

} // namespace
