// main() of the test programs that start children: a child plays its role before anything of
// GoogleTest is set up; otherwise the tests run as usual.
#include "child_process.h"

#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char **environ;

namespace qtest {
namespace {

constexpr char kRoleFlag[] = "--child-role";

// Built on first use: roles register from static initialisers of other files.
std::map<std::string, ChildRole> &roles() {
    static std::map<std::string, ChildRole> table;
    return table;
}

std::string self_program() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<size_t>(n));
}

} // namespace

bool register_child_role(const char *name, ChildRole role) {
    return roles().emplace(name, role).second;
}

pid_t start_child(const std::string &name, const std::vector<std::string> &args) {
    if (roles().find(name) == roles().end()) {
        std::fprintf(stderr, "start_child: no child role named %s\n", name.c_str());
        return -1;
    }
    const std::string program = self_program();
    if (program.empty()) return -1;
    std::vector<std::string> words{program, kRoleFlag, name};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace qtest

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], qtest::kRoleFlag) == 0) {
        auto found = qtest::roles().find(argv[2]);
        if (found == qtest::roles().end()) {
            std::fprintf(stderr, "%s: no child role named %s\n", argv[0], argv[2]);
            return 125;
        }
        int status = found->second(std::vector<std::string>(argv + 3, argv + argc));
        // Ends as a forked child would: without running destructors of what the role left open
        // (some roles end holding objects on purpose).
        std::fflush(nullptr);
        _exit(status);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
