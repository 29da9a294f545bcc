// What happened to one board in upgrade_card, for the record file: what was found, what each
// flash request carried and how the driver answered, what was read back, and the verdict.
#ifndef MORVAXUP_CARD_REPORT_H
#define MORVAXUP_CARD_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

enum class card_verdict {
    upgraded,    // six writes succeeded and the verification passed
    partial,     // some writes succeeded, some did not
    failed,      // no write succeeded, or the verification failed
    aborted,     // the operator declined
    unsupported, // the chip check refused the board
    stopped,     // a query or the version report before the upgrade failed
    interrupted, // an interrupt came while the board was written; the run ends after it
};

const char *verdict_name(card_verdict verdict);

// One program_image call.
struct image_write {
    bool want_digest = false; // set by the caller: compute `sha256` (8 MiB each, so only on demand)
    int target = 0;
    bool sent = false;       // false: refused before any request (no memory, image too large)
    int result = 0;          // the driver's answer when sent
    std::string text;        // its text
    std::string problem;     // what was printed when nothing was sent
    uint32_t length = 0;     // the length announced in the request
    std::string sha256;      // of the buffer sent, 64 hex digits; empty unless asked for

    bool written() const { return sent && result == 0; }
};

// One "flash" entry read back after the upgrade.
struct flash_readback {
    std::string version;
    std::string description;
};

struct card_report {
    bool want_digests = false; // compute the SHA-256 of every buffer sent

    int chipversion = 0;
    bool chips_known = false;
    std::string firmware_before; // the summary text as printed; empty until read
    bool before_known = false;
    std::vector<image_write> writes;
    std::vector<flash_readback> firmware_after;
    bool after_known = false;
    bool verified = false;
    card_verdict verdict = card_verdict::stopped;

    int failed_writes() const {
        int failed = 0;
        for (const image_write &w : writes) failed += w.written() ? 0 : 1;
        return failed;
    }
};

#endif
