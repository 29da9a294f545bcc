// Process and thread ids: kept once asked for, and right again in a forked child.
#include <thread>

#include "test_support.h"

using namespace qtest;

namespace {

// A fresh program (so it has one thread) asks for its ids, then forks: the forked child must
// report its own ids, not the ones its parent kept.
QTEST_CHILD_ROLE(ids_across_fork) {
    DWORD parent_pid = GetCurrentProcessId();
    DWORD parent_tid = GetCurrentThreadId();
    if (parent_pid != static_cast<DWORD>(getpid())) return 5;
    pid_t child = fork();
    if (child < 0) return 6;
    if (child == 0) {
        if (GetCurrentProcessId() != static_cast<DWORD>(getpid())) _exit(1);
        if (GetCurrentProcessId() == parent_pid) _exit(2);
        if (GetCurrentThreadId() != static_cast<DWORD>(gettid())) _exit(3);
        if (GetCurrentThreadId() == parent_tid) _exit(4);
        _exit(0);
    }
    return wait_child(child) == 0 ? 0 : 7;
}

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

    // Asked for before a fork, so the forked child has its parent's ids to forget. The fork
    // happens in a program of its own, which has no other thread.
    pid_t child = start_child("ids_across_fork");
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_child(child), 0);
}

} // namespace
