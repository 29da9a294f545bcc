// Helpers shared by the benchmark programs: child processes that serve, unique namespaces, futex
// words and whole reads and writes on sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qbench {

// A QELOEM_NAMESPACE value no other run on this machine uses.
std::string unique_namespace(const std::string &tag);

// A serving child process. It is started with its standard output on a pipe and counts as ready
// once it has written `ready_line`; the destructor stops it with SIGTERM and reaps it.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;

    // Starts argv[0] with the given arguments and extra environment ("NAME=value" entries that
    // replace or add to this process's). Descriptors without close-on-exec are inherited. False
    // with a message when it could not be started or ended before it was ready.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &ready_line, std::string *error);
    // The next line the child writes (without its end); false at end of output.
    bool read_line(std::string *line);
    void stop();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// CPU time (nanoseconds) spent so far by all threads of process `pid`, or of this process for 0.
uint64_t process_cpu_ns(int pid);

// Path of the running program, for starting it again in a serving mode.
std::string self_path();

// futex(2) on a word in memory shared between processes.
void futex_wait_word(uint32_t *word, uint32_t expected);
void futex_wake_word(uint32_t *word);

bool write_all(int fd, const void *data, size_t size);
bool read_all(int fd, void *data, size_t size);

// An abstract Unix socket address of its own for a bare server.
std::string bare_socket_name(const std::string &name_space, const std::string &what);
int bare_listen(const std::string &name);
int bare_connect(const std::string &name);

} // namespace qbench
