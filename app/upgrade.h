// morvaxup: writes firmware release 2.1.13.15 into the flash of MorvaX boards.
//
// The card loop (main.cpp) visits the boards and hands each MorvaX to upgrade_card, which owns
// the handle from then on and closes it on every exit. upgrade_card writes the six images with
// program_image and reports the versions before and after with show_versions.
#ifndef MORVAXUP_UPGRADE_H
#define MORVAXUP_UPGRADE_H

#include <cstddef>
#include <cstdint>

#include "card_class.h"
#include "card_report.h"
#include "firmware_images.h"
#include "qeloem.h"

// The release this program installs.
constexpr int release_major = 2;
constexpr int release_minor = 1;
constexpr int release_patch = 13;
constexpr int release_fix = 15;
constexpr const char *release_label = "20120306 2.1.13.15 2.0.19";
// The release as it travels in every flash request: major 16-23, minor 8-15, patch 0-7, fix 24-31.
constexpr uint32_t release_fwversion = (uint32_t(release_fix) << 24) | (release_major << 16) |
                                       (release_minor << 8) | release_patch;
static_assert(release_fwversion == 0x0F02010Du);

// Set by the answer 'a': the remaining boards of this run are upgraded without a question.
extern bool allcards;

// One console line; the result is its first non-NUL character, the line end itself for an empty
// line, or EOF at the end of input. The rest of the line is consumed. A CR ends the line at once;
// a LF that directly follows it is skipped by the next read.
int read_answer();

// One character of standard input (a LF left over from an answer's CR LF is skipped first).
int read_key();

// Drops the memory of an answer that ended with CR (for a new input stream).
void forget_line_end();

// `text` (a text the board or its driver sent) as it may reach the console: every control
// character, escape and line end included, becomes '?', so that a board cannot move the cursor,
// retitle the terminal or forge lines. Printable text stays as it is. The result lives in
// `buffer` (cut to its size) and is returned.
const char *console_text(const char *text, char *buffer, size_t size);

// "\nERROR: " on standard output, then the status text on standard error. Standard output is
// flushed in between so that the two streams reach a shared screen in this order.
void report_error(sv_handle *handle, int code);

// The whole upgrade dialogue for one board; closes `handle` before it returns. 0 when it ran to
// the end (whatever programming and verification gave), -1 when it stopped early. When `report`
// is given it is filled with what happened (for the record file). From the "Upgrading card"
// lines on, interrupts are held (interrupt.h); the caller releases them.
int upgrade_card(sv_handle *handle, int upgrademode, card_report *report = nullptr);

// Writes one image into flash area `target` (3 to 8). Reports every failure itself. When
// `written` is given it tells what was sent and how the driver answered.
void program_image(sv_handle *handle, int upgrademode, int target, const image_entry &image,
                   uint32_t fwversion, const char *description, image_write *written = nullptr);

// Asks the driver to prepare the version read-back; the driver's status.
int prepare_version_check(sv_handle *handle);

// mode 0: completes the "Currently installed firmware: " line; otherwise lists the flash areas
// and checks that enough of them carry the release. 1 for success, 0 for failure. When `report`
// is given, mode 0 keeps the summary text in it and the other mode the flash entries read back.
int show_versions(sv_handle *handle, int mode, card_report *report = nullptr);

#endif
