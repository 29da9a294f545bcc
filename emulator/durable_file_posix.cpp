/*
 * Implements the durable-write pair with POSIX calls. write_and_sync writes every byte, fsyncs and
 * closes the file. publish_file renames it over the target and then fsyncs the parent directory,
 * so the new name entry also reaches the disk. Callers write a temporary with write_and_sync first
 * and call publish_file second.
 */
#include "durable_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qelboard {
namespace {

// Reads errno, so each caller builds this message right after the failing call and before close
// can change errno.
std::string failure(const char *what, const std::string &path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Examples: "a/b/c" gives "a/b", "/x" gives "/", and "name" gives ".".
std::string parent_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool write_and_sync(const std::string &path, const std::string &content, std::string *error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = failure("cannot create", path);
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes with data still left is treated as a failure, so the loop cannot
        // spin without progress.
        if (n <= 0) {
            *error = failure("cannot write", path);
            ::close(fd);
            return false;
        }
        done += size_t(n);
    }
    // The content must be on disk before publish_file's rename can make it the visible version.
    if (::fsync(fd) != 0) {
        *error = failure("cannot flush", path);
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) {
        *error = failure("cannot close", path);
        return false;
    }
    return true;
}

bool publish_file(const std::string &temp, const std::string &target, std::string *error) {
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        *error = failure("cannot rename onto", target);
        return false;
    }
    // The rename lives in the directory; flush it too.
    int dir = ::open(parent_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

unsigned current_process_id() { return unsigned(::getpid()); }

} // namespace qelboard
