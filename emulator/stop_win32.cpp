/*
 * A console handler sets a flag on any console event, and wait_for_stop polls that flag every 100
 * ms.
 */
#include "stop.h"

#include <atomic>

#include "win32.h"

namespace qelboard {
namespace {

std::atomic<bool> g_stop{false};

BOOL WINAPI on_console_event(DWORD) {
    g_stop = true;
    // TRUE marks the event as handled, so the default handler is not called.
    return TRUE;
}

} // namespace

void install_stop_handler() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void wait_for_stop() {
    while (!g_stop)
        Sleep(100);
}

void end_abruptly() {
    TerminateProcess(GetCurrentProcess(), 137);
    ExitProcess(137); // not reached
}

} // namespace qelboard
