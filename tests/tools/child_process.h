// Running qelinfo and qelboard from tests: each test gets its own scratch folder and its own
// QELOEM_NAMESPACE, so tests can run in parallel.
#ifndef QELINFO_TEST_CHILD_PROCESS_H
#define QELINFO_TEST_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qelinfo_test {

// A fresh folder under the test temp folder, removed with everything in it at the end.
class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A namespace value no other test (or test process) uses.
std::string unique_namespace();

// The environment of this process with QELOEM_NAMESPACE set to `ns`.
std::vector<std::string> environment_for(const std::string &ns);

struct run_result {
    int exit_code = -1; // the program's exit status; -1 when it did not exit normally
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a program to its end with standard input empty; killed after `timeout_seconds`.
run_result run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const scratch_dir &dir, int timeout_seconds = 60);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// A qelboard serving in the background until stop() or destruction.
class board_server {
  public:
    board_server(const std::string &program, const std::vector<std::string> &args,
                 const std::vector<std::string> &env, const scratch_dir &dir);
    ~board_server();
    board_server(const board_server &) = delete;
    board_server &operator=(const board_server &) = delete;

    // True once "qelboard: ready" was printed (waited for, within a bound, by the constructor).
    bool ready() const { return ready_; }
    // What qelboard printed so far, for messages when it did not get ready.
    std::string output() const { return out_ + read_file(err_path_); }
    // Asks it to end (SIGTERM) and returns its exit status, -1 when it had to be killed.
    int stop();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool ready_ = false;
    std::string out_;
    std::string err_path_;
};

} // namespace qelinfo_test

#endif
