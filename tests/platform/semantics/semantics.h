// Helpers of the Windows-semantics tests. These tests run twice: against our POSIX layer, and in
// the Windows build under Wine against the real services, so every expectation in them is what
// Windows does. Two-process cases start this same program again with "--child" (never fork).
#pragma once

#include <string>
#include <vector>

#include "win32.h"

#ifndef EVENT_QUERY_STATE // not in every Windows SDK's headers
#define EVENT_QUERY_STATE 0x0001
#endif

namespace semantics {

// Generous bound for anything a test waits for; reached only when the code under test is broken.
constexpr DWORD kBoundMs = 20000;

// A name no other test (or test program running in parallel) uses.
std::string unique_name(const char *what);

// True under Wine: the few cases where Wine 8 is known to differ from Windows are skipped there
// (each one says why).
bool running_under_wine();

// The kinds of named object.
enum class Kind { Mapping, Event, Mutex };
const char *kind_name(Kind kind);
bool kind_from_name(const std::string &text, Kind *kind);

// This program started again with "--child" and `args`; the child runs child_main.
class Child {
public:
    explicit Child(const std::vector<std::string> &args);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    bool started() const { return started_; }
    // Exit status, or -1 when the child did not end within the bound (it is killed then).
    int wait(DWORD bound_ms = kBoundMs);

private:
    bool started_ = false;
    bool ended_ = false;
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    long pid_ = -1;
#endif
};

// Runs the child command in args (after "--child"); returns the child's exit status (0 when
// everything it checked held).
int child_main(const std::vector<std::string> &args);

} // namespace semantics
