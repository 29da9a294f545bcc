// Developer diagnostics: the debugger output, message boxes and the Windows string formatter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "internal.h"

using qplat::detail::keep_fd;
using qplat::detail::write_all_quietly;

namespace {

constexpr int kFormatLimit = 1024; // wsprintfA's buffer limit on Windows, NUL included

} // namespace

// Appends text to the file named by QELOEM_DEBUG_OUTPUT (created when missing); one write per
// call on an O_APPEND descriptor, so lines of several threads or processes never interleave.
// Nothing happens when the variable is unset or the file cannot be opened.
void OutputDebugStringA(LPCSTR text) {
    const char *path = std::getenv("QELOEM_DEBUG_OUTPUT");
    if (text == nullptr || path == nullptr || *path == '\0') return;
    int fd = keep_fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd < 0) return;
    write_all_quietly(fd, text, std::strlen(text));
    close(fd);
}

// Writes "<title>: <text>\n" to standard error in one piece and returns IDOK at once: there is
// no one to press a button. A missing title reads "Error", as on Windows.
int MessageBoxA(HWND, LPCSTR text, LPCSTR title, UINT) {
    std::string line = title != nullptr ? title : "Error";
    line += ": ";
    line += text != nullptr ? text : "";
    line += '\n';
    // Standard error may be a pipe nobody reads any more: that must not end the program.
    write_all_quietly(STDERR_FILENO, line.data(), line.size());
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
