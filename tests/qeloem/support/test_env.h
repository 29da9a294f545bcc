// Test isolation for library tests: each test gets its own platform namespace (so its devices and
// named objects meet no other test's), a debug output file of its own, no open string from the
// environment, and a way to read what went to standard error (where message boxes go).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qtest {

// Reads standard error into a string between construction and text().
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // Stops capturing (on the first call) and returns everything written meanwhile.
    std::string text();

private:
    int saved_ = -1;
    std::string path_;
    std::string text_;
    bool done_ = false;
};

// Base fixture: sets QELOEM_NAMESPACE to a value unique to this test and process, points
// QELOEM_DEBUG_OUTPUT at a fresh file and clears LUMSTAGE and ZENTAVID_CMD.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Everything written to the debugger output so far.
    std::string debug_output() const;

private:
    std::string debug_path_;
};

// Reads a whole file ("" when it does not exist).
std::string read_file(const std::string &path);

} // namespace qtest
