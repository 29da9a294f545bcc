// Descriptors of the layer never become a program's standard streams, are all close-on-exec, and
// a peer that is gone never ends the process with SIGPIPE. The checks run in stream_probe, a
// program of its own started here with standard input, output and error closed.
#include <fstream>
#include <sstream>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

extern char **environ;

namespace {

std::string read_whole(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StreamsTest, LayerDescriptorsStayOffClosedStandardStreams) {
    std::string ns = qtest::isolate_namespace();
    char folder[] = "/tmp/stream_probe_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string report = std::string(folder) + "/report";
    const std::string debug = std::string(folder) + "/debug";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    std::string program = STREAM_PROBE;
    char *argv[] = {program.data(), const_cast<char *>(report.c_str()),
                    const_cast<char *>(debug.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = qtest::wait_child(pid);
    std::string found = read_whole(report);
    EXPECT_EQ(status, 0) << "the probe ended by a signal or failed (-1: signal or hang)";
    EXPECT_EQ(found, "ok\n");
    EXPECT_EQ(read_whole(debug), "probe\n");
    unlink(report.c_str());
    unlink(debug.c_str());
    rmdir(folder);
}

} // namespace
