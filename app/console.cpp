// Console helpers shared by the card loop and the upgrade dialogue.
#include <cstdio>

#include "upgrade.h"

bool allcards = false;

namespace {

// A line that ended with a CR may be followed by the LF of a CR LF line end. That LF is not
// waited for (an operator or a script that sends a bare CR gets the answer taken at once); the
// next read skips it instead, so that it does not count as an empty line.
bool skip_line_feed = false;

// The next character of standard input, past a LF that completes an earlier CR.
int next_character() {
    int c = std::getchar();
    if (skip_line_feed) {
        skip_line_feed = false;
        if (c == '\n') c = std::getchar();
    }
    return c;
}

} // namespace

void forget_line_end() { skip_line_feed = false; }

int read_key() {
    std::fflush(stdout);
    return next_character();
}

int read_answer() {
    // The question is on the screen before we wait for its answer.
    std::fflush(stdout);
    int first = 0;
    for (;;) {
        const int c = next_character();
        if (c == EOF) return first != 0 ? first : EOF;
        if (first == 0 && c != '\0') first = c;
        if (c == '\n') return first != 0 ? first : c;
        if (c == '\r') {
            skip_line_feed = true;
            return first != 0 ? first : c;
        }
    }
}

const char *console_text(const char *text, char *buffer, size_t size) {
    if (size == 0) return buffer;
    size_t n = 0;
    for (; text[n] != '\0' && n + 1 < size; ++n) {
        const auto c = static_cast<unsigned char>(text[n]);
        buffer[n] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    buffer[n] = '\0';
    return buffer;
}

void report_error(sv_handle *handle, int code) {
    std::printf("\nERROR: ");
    std::fflush(stdout);
    sv_print_error(handle, code);
}
