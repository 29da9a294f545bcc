// Process handles, another process's memory, ids and Sleep.
#include <cstring>
#include <thread>

#include <sys/mman.h>
#include <sys/prctl.h>

#include "internal.h"
#include "test_support.h"

using namespace qtest;

namespace {

// Reads the text at `shown` in process `pid` and writes a reply at `written` there.
QTEST_CHILD_ROLE(peer_memory) {
    if (args.size() != 3) return 9;
    HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION, FALSE,
                                 static_cast<DWORD>(number(args[0])));
    if (process == nullptr) return 2;
    auto *shown = reinterpret_cast<const void *>(number(args[1]));
    auto *written = reinterpret_cast<void *>(number(args[2]));
    char buffer[32] = {};
    SIZE_T done = 0;
    if (!ReadProcessMemory(process, shown, buffer, sizeof buffer, &done)) return 3;
    if (done != sizeof buffer || std::strcmp(buffer, "from parent") != 0) return 4;
    const char reply[] = "from child";
    if (!WriteProcessMemory(process, written, reply, sizeof reply, &done)) return 5;
    CloseHandle(process);
    return 0;
}

QTEST_CHILD_ROLE(exit_at_once) { return 0; }

// Ends once a byte arrives on file descriptor args[0].
QTEST_CHILD_ROLE(exit_on_byte) {
    char c;
    return read(static_cast<int>(number(args.at(0))), &c, 1) == 1 ? 0 : 1;
}

class ProcessTest : public PlatformTest {};

TEST_F(ProcessTest, ChildReadsAndWritesTheParentsMemoryByPidAndAddress) {
    // The child is no server of ours, so the layer names no tracer for it: the test does.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    // Static, so that the compiler keeps them in memory where the child can find them; set
    // afresh on each run of the test.
    static char shown[32];
    static char written[32];
    std::strcpy(shown, "from parent");
    std::strcpy(written, "untouched");
    pid_t child = start_child("peer_memory", {arg(GetCurrentProcessId()),
                                              arg(reinterpret_cast<uintptr_t>(shown)),
                                              arg(reinterpret_cast<uintptr_t>(written))});
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_STREQ(written, "from child");
}

TEST_F(ProcessTest, ReadingUnmappedMemoryIsAPartialCopy) {
    HANDLE self = OpenProcess(PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    // Two pages, the second one unmapped: the copy stops at the boundary.
    auto *pages = static_cast<char *>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    munmap(pages + 4096, 4096);
    std::memset(pages, 'x', 4096);
    char buffer[200];
    SIZE_T done = 99;
    SetLastError(0);
    EXPECT_FALSE(ReadProcessMemory(self, pages + 4000, buffer, sizeof buffer, &done));
    EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
    EXPECT_EQ(done, 96u);
    EXPECT_EQ(buffer[95], 'x');
    munmap(pages, 4096);
    CloseHandle(self);
}

TEST_F(ProcessTest, OpeningAProcessThatDoesNotExistFails) {
    pid_t child = start_child("exit_at_once");
    ASSERT_GT(child, 0);
    ASSERT_EQ(wait_child(child), 0); // reaped: the pid names no process now
    SetLastError(0);
    EXPECT_EQ(OpenProcess(PROCESS_VM_READ, FALSE, static_cast<DWORD>(child)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    char buffer[4];
    EXPECT_FALSE(ReadProcessMemory(nullptr, buffer, buffer, 4, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ProcessTest, ProcessHandleIsSignalledWhenTheProcessEnds) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = start_child("exit_on_byte", {arg(go[0])});
    ASSERT_GT(child, 0);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(WaitForSingleObject(process, kBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(wait_child(child), 0);
    CloseHandle(process);
    close(go[0]);
    close(go[1]);
}

TEST_F(ProcessTest, IdsAreTheSystemsOwn) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
    DWORD other = 0;
    std::thread t([&] { other = GetCurrentThreadId(); });
    t.join();
    EXPECT_NE(other, GetCurrentThreadId());
    EXPECT_NE(other, 0u);
}

TEST_F(ProcessTest, SleepWaitsAtLeastTheTimeAsked) {
    auto start = std::chrono::steady_clock::now();
    Sleep(15);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

} // namespace
