// Interrupts while a board is being written. Once the "Upgrading card" lines are out, six flash
// areas are rewritten one after the other; a program that dies half-way leaves a board that
// carries parts of two releases. From that point until the board's procedure has returned,
// Ctrl-C and its kin are noted instead of obeyed (POSIX: SIGINT, SIGTERM, SIGHUP, SIGQUIT;
// Windows: the console control events). The first one says on standard error that the program
// will stop after this card; later ones are silent. The card loop then ends the run.
//
// Outside the hold an interrupt ends the program as it always did.
#ifndef MORVAXUP_INTERRUPT_H
#define MORVAXUP_INTERRUPT_H

// Called once at program start. On POSIX it does nothing: each signal's default action ends the
// program. On Windows it installs the console control handler, which outside a hold ends the
// program on Ctrl-C and Ctrl-Break with STATUS_CONTROL_C_EXIT, as Windows' own last handler
// does; so a script sees that status also where a Windows stand-in (Wine) would end the program
// with 0, which reads as success.
void prepare_interrupts();

// Starts holding interrupts (nothing happens when they are held already).
void hold_interrupts();

// Gives interrupts back their earlier behaviour (nothing happens when none are held). An
// interrupt noted during the hold stays noted.
void release_interrupts();

// 0 when no interrupt came during a hold; otherwise the first one (a signal number on POSIX,
// the console event plus one on Windows).
int held_interrupt();

// The exit status of a console program ended by that interrupt: 128 + the signal number on
// POSIX, STATUS_CONTROL_C_EXIT on Windows.
int interrupted_exit_status();

// The line the card loop prints on standard error when it ends the run for a held interrupt.
extern const char *const interrupt_stop_text;

// Forgets a noted interrupt (for a test that starts over in the same process).
void forget_interrupt();

#endif
