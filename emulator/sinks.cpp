/*
 * Implements the file-backed line log and the folder-based flash gate. FileLineSink writes and
 * flushes each line under its mutex, and open may be called again to switch files. DirFlashGate
 * only creates or probes files named dir/board-target.suffix.
 */
#include "sinks.h"

#include <cerrno>
#include <cstring>

namespace qelboard {

FileLineSink::~FileLineSink() {
    if (file_)
        std::fclose(file_);
}

bool FileLineSink::open(const std::string &path, std::string *error) {
    // The new file is opened before the lock is taken, so a failed open leaves the current file
    // and its state as they were.
    std::FILE *f = std::fopen(path.c_str(), "a");
    if (!f) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_)
        std::fclose(file_);
    file_ = f;
    path_ = path;
    // The first failure on the new file is reported again.
    reported_ = false;
    return true;
}

void FileLineSink::line(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_)
        return;
    // Cleared so that a failure that sets no errno is reported as "write failed".
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), file_) == text.size() &&
                         std::fputc('\n', file_) != EOF && std::fflush(file_) == 0;
    if (!written) {
        const int err = errno;
        // Clears the error flag so that later lines are still tried.
        std::clearerr(file_);
        if (!reported_) {
            std::fprintf(stderr, "qelboard: cannot write %s: %s; serving on without it\n",
                         path_.c_str(), err != 0 ? std::strerror(err) : "write failed");
            reported_ = true;
        }
    }
}

std::string DirFlashGate::path(const std::string &board, int target, const char *suffix) const {
    // For example, dir "/tmp/g", board "b", target 2 and ".release" give "/tmp/g/b-2.release".
    return dir_ + "/" + board + "-" + std::to_string(target) + suffix;
}

void DirFlashGate::arrived(const std::string &board, int target) {
    if (std::FILE *f = std::fopen(path(board, target, ".arrived").c_str(), "w"))
        std::fclose(f);
}

bool DirFlashGate::released(const std::string &board, int target) {
    std::FILE *f = std::fopen(path(board, target, ".release").c_str(), "r");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

} // namespace qelboard
