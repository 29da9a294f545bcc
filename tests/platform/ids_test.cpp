// Process and thread ids: kept once asked for, and right again in a forked child.
#include <thread>

#include "test_support.h"

using namespace qtest;

namespace {

class IdsTest : public PlatformTest {};

TEST_F(IdsTest, EachThreadAndEachProcessHasItsOwnIds) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());

    DWORD other_pid = 0, other_tid = 0, other_kernel_tid = 0;
    std::thread([&] {
        other_pid = GetCurrentProcessId();
        other_tid = GetCurrentThreadId();
        other_kernel_tid = static_cast<DWORD>(gettid());
    }).join();
    EXPECT_EQ(other_pid, GetCurrentProcessId());
    EXPECT_EQ(other_tid, other_kernel_tid);
    EXPECT_NE(other_tid, GetCurrentThreadId());

    // Asked for before the fork, so the child has the parent's ids to forget.
    DWORD parent_pid = GetCurrentProcessId();
    DWORD parent_tid = GetCurrentThreadId();
    pid_t child = fork_child([&] {
        if (GetCurrentProcessId() != static_cast<DWORD>(getpid())) return 1;
        if (GetCurrentProcessId() == parent_pid) return 2;
        if (GetCurrentThreadId() != static_cast<DWORD>(gettid())) return 3;
        if (GetCurrentThreadId() == parent_tid) return 4;
        return 0;
    });
    EXPECT_EQ(wait_child(child), 0);
}

} // namespace
