/*
 * Implements the shared benchmark helpers. Child::start spawns a program with posix_spawn, with
 * its standard output on a pipe, and blocks until the child writes the agreed ready line.
 * Child::read_line takes later lines from the same buffer and pipe, and Child::stop sends SIGTERM
 * and reaps the child. The rest are plain helpers: CPU time read from the clock or /proc, futex
 * waits and wakes on shared words, whole reads and writes that retry on EINTR, and listening or
 * connecting sockets on abstract Unix addresses.
 */
#include "support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qbench {

std::string unique_namespace(const std::string &tag) {
    // The pid keeps names apart between processes and the counter keeps them apart between calls
    // in one process, e.g. "bench_x_4021_0", then "bench_x_4021_1".
    static std::atomic<int> counter{0};
    return "bench_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

Child::~Child() { stop(); }

Child::Child(Child &&other) noexcept
    : pid_(other.pid_), out_(other.out_), pending_(std::move(other.pending_)) {
    // With -1 left behind, the moved-from object's stop finds nothing to kill or close.
    other.pid_ = -1;
    other.out_ = -1;
}

Child &Child::operator=(Child &&other) noexcept {
    if (this != &other) {
        // Stops the child this object already owns, so it is not left running unreaped.
        stop();
        pid_ = other.pid_;
        out_ = other.out_;
        pending_ = std::move(other.pending_);
        other.pid_ = -1;
        other.out_ = -1;
    }
    return *this;
}

bool Child::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                  const std::string &ready_line, std::string *error) {
    stop();
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; only the dup2'd standard output is
    // inherited.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The environment: ours, with the given entries replacing those of the same name.
    std::vector<std::string> entries;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // For an entry without '=', find gives npos and the whole entry counts as the name.
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &extra : env)
            if (extra.substr(0, extra.find('=')) == name) replaced = true;
        if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char *> envp, args;
    for (std::string &e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Copied so that data() gives writable char pointers that stay alive through posix_spawn.
    std::vector<std::string> argv_copy = argv;
    for (std::string &a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    // args[0] is used as a path, with no PATH search.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the write end, or read_line would never see end of file when the child
    // exits.
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    out_ = pipe_fds[0];
    std::string line;
    // Lines written before the ready line are read and dropped.
    while (read_line(&line))
        if (line == ready_line) return true;
    *error = argv[0] + " ended before it was ready";
    stop();
    return false;
}

bool Child::read_line(std::string *line) {
    for (;;) {
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            *line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        char chunk[256];
        // A Child that was never started or is stopped reads as end of output.
        ssize_t n = out_ >= 0 ? read(out_, chunk, sizeof chunk) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

void Child::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Retries waitpid only on EINTR; the exit status is not used.
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_ >= 0) close(out_);
    pid_ = -1;
    out_ = -1;
    pending_.clear();
}

uint64_t process_cpu_ns(int pid) {
    if (pid == 0) {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    // The first field of each thread's schedstat is its time on a CPU in nanoseconds.
    uint64_t total = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    while (dirent *entry = readdir(dir)) {
        // Skips "." and "..". A thread that ends before its schedstat is opened is simply left out
        // of the total.
        if (entry->d_name[0] == '.') continue;
        FILE *f = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
        if (f == nullptr) continue;
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) total += ns;
        std::fclose(f);
    }
    closedir(dir);
    return total;
}

std::string self_path() {
    char path[PATH_MAX];
    // readlink writes no terminating NUL, so only the n bytes it returns are used; on failure the
    // path is empty.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<size_t>(n));
}

void futex_wait_word(uint32_t *word, uint32_t expected) {
    // Returns at once if the word no longer holds expected. Without FUTEX_PRIVATE_FLAG it also
    // works on words mapped into several processes.
    syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void futex_wake_word(uint32_t *word) {
    // INT_MAX wakes every waiter on the word.
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool write_all(int fd, const void *data, size_t size) {
    const auto *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        // A return of zero means no progress, and is treated as failure so the loop cannot spin.
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *data, size_t size) {
    auto *at = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed before size bytes came, which is reported as failure.
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string bare_socket_name(const std::string &name_space, const std::string &what) {
    return "qeloem-bench/" + name_space + "/" + what;
}

namespace {

socklen_t abstract_address(const std::string &name, sockaddr_un *address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The memset leaves sun_path[0] as NUL, which makes the address abstract. Names longer than
    // the rest of sun_path are cut short.
    size_t length = std::min(name.size(), sizeof address->sun_path - 1);
    std::memcpy(address->sun_path + 1, name.data(), length);
    // Only the used bytes are counted, with no trailing NUL. For example, "ab" gives offsetof + 1
    // + 2.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

} // namespace

int bare_listen(const std::string &name) {
    sockaddr_un address;
    socklen_t length = abstract_address(name, &address);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Closes the socket on failure so that callers only have to check for -1.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int bare_connect(const std::string &name) {
    sockaddr_un address;
    socklen_t length = abstract_address(name, &address);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace qbench
