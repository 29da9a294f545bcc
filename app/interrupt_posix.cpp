// Held interrupts on POSIX: a handler that notes the first signal and writes one line.
#include "interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int held_count = sizeof held_signals / sizeof held_signals[0];

// Only lock-free atomics and write(2) are used in the handler: both are safe there.
std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr char held_text[] =
    "Interrupt: the flash areas of this card are being written; the program will stop after "
    "this card.\n";
// On a terminal the line may be shown while standard output is in the middle of a line (the
// seconds of a flash write); a line end first keeps the message whole.
constexpr char held_text_terminal[] =
    "\nInterrupt: the flash areas of this card are being written; the program will stop after "
    "this card.\n";
std::atomic<bool> terminal{false};

struct sigaction earlier[held_count];
bool installed[held_count];
bool holding = false;

void write_all(const char *text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

extern "C" void on_held_signal(int signo) {
    const int saved_errno = errno;
    int none = 0;
    if (first_signal.compare_exchange_strong(none, signo)) {
        if (terminal.load())
            write_all(held_text_terminal, sizeof held_text_terminal - 1);
        else
            write_all(held_text, sizeof held_text - 1);
    }
    errno = saved_errno;
}

} // namespace

const char *const interrupt_stop_text = "Stopped by the interrupt: no further card is visited.\n";

void prepare_interrupts() {}

void hold_interrupts() {
    if (holding) return;
    holding = true;
    terminal.store(isatty(STDERR_FILENO) != 0);
    struct sigaction action {};
    action.sa_handler = on_held_signal;
    // Interrupted reads and writes start again; the held signals do not nest.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo : held_signals) sigaddset(&action.sa_mask, signo);
    for (int i = 0; i < held_count; ++i) {
        installed[i] = false;
        struct sigaction before {};
        if (sigaction(held_signals[i], nullptr, &before) != 0) continue;
        // A signal that was ignored when we started (nohup, a script's trap) stays ignored.
        if (before.sa_handler == SIG_IGN && !(before.sa_flags & SA_SIGINFO)) continue;
        if (sigaction(held_signals[i], &action, &earlier[i]) == 0) installed[i] = true;
    }
}

void release_interrupts() {
    if (!holding) return;
    holding = false;
    for (int i = 0; i < held_count; ++i)
        if (installed[i]) sigaction(held_signals[i], &earlier[i], nullptr);
}

int held_interrupt() { return first_signal.load(); }

int interrupted_exit_status() { return 128 + first_signal.load(); }

void forget_interrupt() { first_signal.store(0); }
