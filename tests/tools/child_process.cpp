/*
 * Starts the programs under test as child processes and keeps each test's files and shared names
 * apart from other tests. scratch_dir makes a private temp folder and deletes it again, and
 * unique_namespace with environment_for build an environment whose QELOEM_NAMESPACE belongs to one
 * test alone. run_program sends a child's standard output and error to files named in that folder,
 * polls waitpid until a deadline, kills the child if it overruns, and then reads both files back.
 * board_server starts qelboard with standard output on a pipe and reads until the ready line
 * appears. Callers are expected to check ready() before use; stop() or the destructor then ends
 * the server.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// The process environment, which environment_for copies entry by entry.
extern char **environ;

namespace qelinfo_test {

namespace {

using clock_type = std::chrono::steady_clock;

// Bounds how long the board_server constructor waits for the ready line.
constexpr auto ready_timeout = std::chrono::seconds(20);
// After SIGTERM, stop() waits this long before it falls back to SIGKILL.
constexpr auto stop_timeout = std::chrono::seconds(10);
// Sleep between WNOHANG checks in wait_until, so a waiting child is checked about 200 times a
// second.
constexpr auto poll_step = std::chrono::milliseconds(5);
// The newline is part of the match, so a ready line that has only partly arrived does not count.
constexpr const char *ready_line = "qelboard: ready\n";

// The pointers borrow the strings' storage, so they are valid only while `strings` is alive and
// unchanged; the trailing nullptr ends the list as argv and envp need.
std::vector<char *> c_strings(const std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (const std::string &s : strings) out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

int exit_code_of(int wait_status) {
    // A child ended by a signal has no exit status and gives -1, the same value run_result uses
    // for "did not exit normally".
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Waits for the child until the deadline; true with its status once it has ended.
bool wait_until(pid_t pid, clock_type::time_point deadline, int &wait_status) {
    while (true) {
        // A return of 0 means the child is still running. An error such as "no such child" gives
        // false, which callers handle the same way as a timeout.
        const pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) return true;
        if (done < 0) return false;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_step);
    }
}

// Spawns `argv` with standard input from /dev/null, standard output to `out_path` or to the
// write end `out_pipe`, and standard error to `err_path`.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &out_path, int out_pipe, int out_pipe_read,
            const std::string &err_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a child that reads input gets end of file at once
    // and cannot hang the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_pipe >= 0) {
        // After the dup2, the child closes both original pipe ends, so fd 1 is its only handle on
        // the pipe.
        posix_spawn_file_actions_adddup2(&actions, out_pipe, 1);
        posix_spawn_file_actions_addclose(&actions, out_pipe);
        posix_spawn_file_actions_addclose(&actions, out_pipe_read);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char *> args = c_strings(argv);
    std::vector<char *> envp = c_strings(env);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so args[0] must be a usable path. The child's environment
    // is exactly `env`. The function returns an error code rather than setting errno.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace

scratch_dir::scratch_dir() {
    // mkdtemp replaces the XXXXXX in place. gtest's TempDir ends with a separator, so the plain
    // concatenation forms a path.
    std::string pattern = testing::TempDir() + "qelinfo-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::string unique_namespace() {
    static std::atomic<int> counter{0};
    // The pid keeps parallel test processes apart and the counter keeps tests within one process
    // apart, e.g. "qelinfo-4242-0", then "qelinfo-4242-1".
    return "qelinfo-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

std::vector<std::string> environment_for(const std::string &ns) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QELOEM_NAMESPACE=", 17) != 0) env.emplace_back(*e);
    env.push_back("QELOEM_NAMESPACE=" + ns);
    return env;
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

run_result run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const scratch_dir &dir, int timeout_seconds) {
    // Each call gets its own stem (run0, run1, ...), so several runs in the same folder never
    // overwrite each other's output.
    static std::atomic<int> counter{0};
    const std::string stem = dir.file("run" + std::to_string(counter++));
    run_result result;
    // Passing -1 for both pipe ends makes spawn write standard output to the file.
    const pid_t pid = spawn(argv, env, stem + ".out", -1, -1, stem + ".err");
    if (pid < 0) {
        // The result keeps exit_code -1 and timed_out false.
        ADD_FAILURE() << "cannot start " << argv[0];
        return result;
    }
    int status = 0;
    if (!wait_until(pid, clock_type::now() + std::chrono::seconds(timeout_seconds), status)) {
        result.timed_out = true;
        // The blocking waitpid after SIGKILL reaps the child, so the output files are final before
        // they are read and no zombie is left.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    result.exit_code = result.timed_out ? -1 : exit_code_of(status);
    result.out = read_file(stem + ".out");
    result.err = read_file(stem + ".err");
    return result;
}

board_server::board_server(const std::string &program, const std::vector<std::string> &args,
                           const std::vector<std::string> &env, const scratch_dir &dir)
    : err_path_(dir.file("qelboard.err")) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child except the fd 1 that spawn duplicates.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, env, {}, fds[1], fds[0], err_path_);
    // The parent must drop its write end; otherwise read would never see end of file once qelboard
    // exits.
    close(fds[1]);
    // The read end is kept even if the spawn fails, so the destructor closes it.
    out_fd_ = fds[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << program;
        return;
    }
    const auto deadline = clock_type::now() + ready_timeout;
    while (!ready_ && clock_type::now() < deadline) {
        pollfd p{out_fd_, POLLIN, 0};
        // Poll timeouts and poll errors both just retry until the deadline.
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) break; // it ended without getting ready
        out_.append(buffer, static_cast<std::size_t>(n));
        // The search runs over everything read so far, because the ready line can be split across
        // reads.
        ready_ = out_.find(ready_line) != std::string::npos;
    }
}

int board_server::stop() {
    // Returns -1 if never started or already stopped. This makes a second stop(), and the
    // destructor after an explicit stop(), do nothing.
    if (pid_ < 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    int code = -1;
    if (wait_until(pid_, clock_type::now() + stop_timeout, status)) {
        code = exit_code_of(status);
    } else {
        kill(pid_, SIGKILL);
        // The code stays -1 when qelboard had to be killed.
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return code;
}

board_server::~board_server() {
    // The child is stopped before its pipe is closed.
    stop();
    if (out_fd_ >= 0) close(out_fd_);
}

} // namespace qelinfo_test
