// The record file on disk: opened once for appending, each line written in one piece and forced
// to the disk before the program goes on.
#include "record.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>

namespace {
std::string windows_error(DWORD code) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    char number[32];
    std::snprintf(number, sizeof number, "Windows error %lu", static_cast<unsigned long>(code));
    return message.empty() ? std::string(number) : message + " (" + number + ")";
}
} // namespace

record_file::~record_file() {
    if (file_ != nullptr) CloseHandle(static_cast<HANDLE>(file_));
}

bool record_file::open(const char *path, std::string *error) {
    // Append-only access: every write goes to the end, also when another program appends too.
    HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = windows_error(GetLastError());
        return false;
    }
    file_ = h;
    return true;
}

bool record_file::append(const std::string &line, std::string *error) {
    const std::string whole = line + "\n";
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(file_), whole.data(), static_cast<DWORD>(whole.size()),
                   &written, nullptr) ||
        written != whole.size()) {
        *error = windows_error(GetLastError());
        return false;
    }
    if (!FlushFileBuffers(static_cast<HANDLE>(file_))) {
        *error = windows_error(GetLastError());
        return false;
    }
    return true;
}

#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

record_file::~record_file() {
    if (fd_ >= 0) ::close(fd_);
}

bool record_file::open(const char *path, std::string *error) {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    fd_ = fd;
    return true;
}

bool record_file::append(const std::string &line, std::string *error) {
    // One write for the whole line: with O_APPEND it lands at the end in one piece.
    const std::string whole = line + "\n";
    size_t done = 0;
    while (done < whole.size()) {
        const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    while (::fsync(fd_) != 0) {
        if (errno == EINTR) continue;
        *error = std::strerror(errno);
        return false;
    }
    return true;
}
#endif
