// Child processes of a test program, started as programs of their own: the test program itself,
// run again with "--child-role <name> <arguments...>", plays the role registered under that name
// and exits with the role's result. A test never forks from its own process, which may have
// threads (of the code under test, of the sanitizers, or left behind by an earlier test).
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace qtest {

// A role returns its exit status (0 for success); it must not use gtest assertions (they cannot
// reach the parent): it reports through its status.
using ChildRole = int (*)(const std::vector<std::string> &args);

// Registers a role under `name` (through QTEST_CHILD_ROLE, at static initialisation).
bool register_child_role(const char *name, ChildRole role);

// Starts this test program in role `name`, with the given arguments; standard input is
// /dev/null, standard output and error are the parent's, and the environment is the parent's
// (a namespace set with setenv() is inherited). Returns the process id, or -1 when the program
// could not be started.
pid_t start_child(const std::string &name, const std::vector<std::string> &args = {});

} // namespace qtest

// Defines a role: QTEST_CHILD_ROLE(name) { ...; return 0; } with `args` in scope.
#define QTEST_CHILD_ROLE(name)                                                                    \
    static int qtest_child_role_##name(const std::vector<std::string> &args);                    \
    [[maybe_unused]] static const bool qtest_child_role_registered_##name =                       \
        qtest::register_child_role(#name, qtest_child_role_##name);                               \
    static int qtest_child_role_##name([[maybe_unused]] const std::vector<std::string> &args)
