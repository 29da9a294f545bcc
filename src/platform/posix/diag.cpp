// Developer diagnostics: the debugger output, message boxes and the Windows string formatter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "internal.h"

namespace {

constexpr int kFormatLimit = 1024; // wsprintfA's buffer limit on Windows, NUL included

void write_whole(int fd, const char *text, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

// Appends text to the file named by QELOEM_DEBUG_OUTPUT (created when missing); one write per
// call on an O_APPEND descriptor, so lines of several threads or processes never interleave.
// Nothing happens when the variable is unset or the file cannot be opened.
void OutputDebugStringA(LPCSTR text) {
    const char *path = std::getenv("QELOEM_DEBUG_OUTPUT");
    if (text == nullptr || path == nullptr || *path == '\0') return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t size = std::strlen(text);
    ssize_t n = write(fd, text, size);
    (void)n;
    close(fd);
}

// Writes "<title>: <text>\n" to standard error in one piece and returns IDOK at once: there is
// no one to press a button. A missing title reads "Error", as on Windows.
int MessageBoxA(HWND, LPCSTR text, LPCSTR title, UINT) {
    std::string line = title != nullptr ? title : "Error";
    line += ": ";
    line += text != nullptr ? text : "";
    line += '\n';
    write_whole(STDERR_FILENO, line.data(), line.size());
    return IDOK;
}

// printf formatting into at most 1024 bytes (NUL included); returns the characters stored.
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args) {
    int n = std::vsnprintf(buffer, kFormatLimit, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return n < kFormatLimit ? n : kFormatLimit - 1;
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    int n = wvsprintfA(buffer, format, args);
    va_end(args);
    return n;
}
