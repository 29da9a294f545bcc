// Console helpers shared by the card loop and the upgrade dialogue.
#include <cstdio>

#include "upgrade.h"

bool allcards = false;

int read_answer() {
    // The question is on the screen before we wait for its answer.
    std::fflush(stdout);
    int first = 0;
    for (;;) {
        const int c = std::getchar();
        if (c == EOF) return first != 0 ? first : EOF;
        if (first == 0 && c != '\0') first = c;
        if (c == '\n') return first != 0 ? first : c;
        if (c == '\r') {
            // A CR LF line end is one line end, or the LF would answer the next question.
            const int next = std::getchar();
            if (next != '\n' && next != EOF) std::ungetc(next, stdin);
            return first != 0 ? first : c;
        }
    }
}

void report_error(sv_handle *handle, int code) {
    std::printf("\nERROR: ");
    std::fflush(stdout);
    sv_print_error(handle, code);
}
