// Held interrupts on Windows: a console control handler. Windows runs it on a thread of its own.
// It stays installed from program start; whether an event is held depends on `holding`.
#include "interrupt.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<int> first_event{0}; // the event plus one
std::atomic<bool> holding{false};
bool installed = false;

constexpr char held_text[] =
    "Interrupt: the flash areas of this card are being written; the program will stop after "
    "this card.\n";

BOOL WINAPI on_console_event(DWORD event) {
    const bool ctrl_c = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    if (!holding.load()) {
        // No board is being written: Ctrl-C ends the program at once, with the status of a
        // program ended by Ctrl-C. Other events go on to Windows' own handling.
        if (ctrl_c) ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
        return FALSE;
    }
    int none = 0;
    if (first_event.compare_exchange_strong(none, static_cast<int>(event) + 1)) {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), held_text, sizeof held_text - 1, &written,
                  nullptr);
    }
    if (ctrl_c) return TRUE;
    // Closing the console window, logging off, shutting down: Windows ends the process as soon
    // as this handler returns, or after its own time limit (some seconds) when it does not. So
    // the handler does not return: the board keeps being written for as long as Windows allows,
    // and when the card is done the program ends itself.
    Sleep(INFINITE);
    return TRUE;
}

void install() {
    if (!installed) installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

} // namespace

const char *const interrupt_stop_text = "Stopped by the interrupt: no further card is visited.\n";

void prepare_interrupts() { install(); }

void hold_interrupts() {
    install();
    holding.store(true);
}

void release_interrupts() { holding.store(false); }

int held_interrupt() { return first_event.load(); }

int interrupted_exit_status() { return static_cast<int>(STATUS_CONTROL_C_EXIT); }

void forget_interrupt() { first_event.store(0); }
