/*
 * Gives each test its own environment. SetUp sets QELOEM_NAMESPACE and QELOEM_DEBUG_OUTPUT to
 * names built from the process id and a hash of the running test's full name, clears three other
 * variables, and TearDown deletes the debug file. StderrCapture points file descriptor 2 at a
 * temporary file from construction until the first text() call, which restores the saved
 * descriptor, reads the file and deletes it. The destructor calls text(), so the redirection ends
 * with the object at the latest.
 */
#include "test_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace qtest {

namespace {

// Short enough for socket paths: the process id and a hash of the test's full name.
std::string unique_name(const char *kind) {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info != nullptr
                           ? std::string(info->test_suite_name()) + "." + info->name()
                           : std::string();
    char name[64];
    // For kind "ns" this gives "qns-<pid>-<hash in hex>"; the process id keeps two runs of the
    // same test apart, and the hash keeps tests of one run apart.
    std::snprintf(name, sizeof name, "q%s-%d-%zx", kind, static_cast<int>(getpid()),
                  std::hash<std::string>{}(test));
    return name;
}

std::string temp_dir() {
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

} // namespace

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

StderrCapture::StderrCapture() : path_(temp_dir() + "/" + unique_name("stderr")) {
    // Flushing first keeps output that was buffered before the capture out of the file.
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
    if (!done_) {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        text_ = read_file(path_);
        unlink(path_.c_str());
        done_ = true;
    }
    return text_;
}

void LibraryTest::SetUp() {
    setenv("QELOEM_NAMESPACE", unique_name("ns").c_str(), 1);
    debug_path_ = temp_dir() + "/" + unique_name("debug");
    // Removing a leftover file makes debug_output() start empty for this test.
    unlink(debug_path_.c_str());
    setenv("QELOEM_DEBUG_OUTPUT", debug_path_.c_str(), 1);
    unsetenv("LUMSTAGE");
    unsetenv("ZENTAVID_CMD");
    unsetenv("QELOEM_SIMULATOR_TIMEOUT_MS");
}

void LibraryTest::TearDown() { unlink(debug_path_.c_str()); }

std::string LibraryTest::debug_output() const { return read_file(debug_path_); }

} // namespace qtest
