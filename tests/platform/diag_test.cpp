// Debugger output, message boxes and the bounded formatter.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using namespace qtest;

namespace {

// Gives each test its own output file, removed before and after the test, and clears
// QELOEM_DEBUG_OUTPUT on teardown so no later test keeps writing to it.
class DiagTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // The pid and the test name go into the path, so concurrent runs and different tests never
        // share a file, e.g. "debug-4242-LinesOfSeveralThreadsStayWhole.txt" under the temp
        // directory.
        path_ = testing::TempDir() + "debug-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        // A file left over from an earlier run would otherwise add its lines to what contents()
        // reads back.
        std::remove(path_.c_str());
    }
    void TearDown() override {
        unsetenv("QELOEM_DEBUG_OUTPUT");
        std::remove(path_.c_str());
    }
    // Reads the whole file as it is now; the tests compare it byte for byte, line feeds included.
    std::string contents() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path_;
};

TEST_F(DiagTest, DebugOutputIsAppendedToTheNamedFile) {
    setenv("QELOEM_DEBUG_OUTPUT", path_.c_str(), 1);
    OutputDebugStringA("sv_open(setup='PCI,card:0') = 0x1\n");
    OutputDebugStringA("no line feed");
    // An empty message adds nothing, and no line feed is ever supplied, so the file ends with "no
    // line feed" exactly.
    OutputDebugStringA("");
    EXPECT_EQ(contents(), "sv_open(setup='PCI,card:0') = 0x1\nno line feed");
}

TEST_F(DiagTest, DebugOutputGoesNowhereWithoutTheVariable) {
    unsetenv("QELOEM_DEBUG_OUTPUT");
    OutputDebugStringA("lost\n");
    std::ifstream in(path_);
    EXPECT_FALSE(in.good());
}

TEST_F(DiagTest, LinesOfSeveralThreadsStayWhole) {
    setenv("QELOEM_DEBUG_OUTPUT", path_.c_str(), 1);
    const std::string line(200, 'a');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) OutputDebugStringA((line + "\n").c_str());
        });
    for (auto &t : threads) t.join();
    std::istringstream in(contents());
    std::string got;
    int count = 0;
    // 4 threads of 50 lines each give 200 lines; a write cut into by another thread would show up
    // as a line that is not exactly 200 'a's, or as a wrong count.
    while (std::getline(in, got)) {
        EXPECT_EQ(got, line);
        ++count;
    }
    EXPECT_EQ(count, 200);
}

TEST_F(DiagTest, MessageBoxWritesTitleAndTextToStandardErrorAndReturnsAtOnce) {
    testing::internal::CaptureStderr();
    // With MB_OK the call answers IDOK without waiting for anyone; the captured text is "title:
    // text" plus a line feed.
    int answer = MessageBoxA(nullptr, "SV_ERROR_IOCTL_FAILED:GetLastError:6", "Error:QELOEM",
                             MB_OK | MB_ICONERROR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(err, "Error:QELOEM: SV_ERROR_IOCTL_FAILED:GetLastError:6\n");
}

TEST_F(DiagTest, FormatterIsBoundedTo1024Bytes) {
    char buffer[2048];
    // "gle=5 x ff" is 10 characters, and the returned count leaves out the terminator.
    EXPECT_EQ(wsprintfA(buffer, "gle=%d %s %x", 5, "x", 255), 10);
    EXPECT_STREQ(buffer, "gle=5 x ff");
    std::string long_text(3000, 'z');
    std::memset(buffer, '#', sizeof buffer);
    // A 3000-byte argument stops at 1024 bytes: 1023 'z' plus the terminator, so the string reads
    // back 1023 long while the return is 1024.
    EXPECT_EQ(wsprintfA(buffer, "%s", long_text.c_str()), 1024); // "the buffer is full"
    EXPECT_EQ(std::string(buffer), std::string(1023, 'z'));
    EXPECT_EQ(buffer[1024], '#'); // nothing written past the limit
}

} // namespace
