// How the operator stops qelboard: SIGINT/SIGTERM on POSIX, Ctrl-C or closing the console on
// Windows. Either way the program shuts down cleanly and exits 0.
#pragma once

namespace qelboard {

// Call first thing in main, before any thread starts.
void install_stop_handler();
// Blocks until a stop is asked for.
void wait_for_stop();
// Ends the process at once, as a kill from outside would: nothing is closed or flushed, named
// objects are left to their other holders (tests use it to die at an exact point).
[[noreturn]] void end_abruptly();

} // namespace qelboard
