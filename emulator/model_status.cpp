// The board's answers to the status and hardware requests: fixed, plausible values, the same on
// every run, so that a client's decoding of each word can be checked.
#include "board_model.h"

#include "lumstage.h"
#include "qeloem.h"
#include "record.h"

#include <array>

namespace qelboard {
namespace {

// One answer word: do_status writes `value` at byte `offset` of the record when the request's
// opcode equals `opcode`.
struct StatusWord {
    uint32_t opcode;
    uint16_t offset;
    uint32_t value;
};

// The array size must match the entry count: 8 + 21 + 16 + 2 + 5 = 52. Fewer initialisers would
// leave trailing entries with opcode 0, and more would not compile. do_status writes every entry
// of the request's opcode, and put32 drops any word past the end of a short record.
constexpr std::array<StatusWord, 52> kStatusWords = {{
    // Video: mode, 1920x1080 at 30/1.001 frames per second.
    {LUMSTAGE_OP_STATUS21, 20, 0x12},
    {LUMSTAGE_OP_STATUS21, 24, 1},
    {LUMSTAGE_OP_STATUS21, 28, 2},
    {LUMSTAGE_OP_STATUS21, LUMSTAGE_STATUS21_XSIZE, 1920},
    {LUMSTAGE_OP_STATUS21, LUMSTAGE_STATUS21_YSIZE, 1080},
    {LUMSTAGE_OP_STATUS21, LUMSTAGE_STATUS21_FPS, 30},
    {LUMSTAGE_OP_STATUS21, 92, 0x20},
    {LUMSTAGE_OP_STATUS21, LUMSTAGE_STATUS21_DROPRATE, 1},
    // Inputs and outputs: a flag word (bit of value 2: genlocked) and its companions.
    {LUMSTAGE_OP_STATUS26, LUMSTAGE_STATUS26_FLAGS, 0x2},
    {LUMSTAGE_OP_STATUS26, 20, 1},
    {LUMSTAGE_OP_STATUS26, LUMSTAGE_STATUS26_TRACED, 0x00010001},
    {LUMSTAGE_OP_STATUS26, 28, 4},
    {LUMSTAGE_OP_STATUS26, 32, 8},
    {LUMSTAGE_OP_STATUS26, 36, 16},
    {LUMSTAGE_OP_STATUS26, 40, 10},
    {LUMSTAGE_OP_STATUS26, 44, 2},
    {LUMSTAGE_OP_STATUS26, 48, 48000},
    {LUMSTAGE_OP_STATUS26, 52, 16},
    {LUMSTAGE_OP_STATUS26, 56, 2},
    {LUMSTAGE_OP_STATUS26, 72, 0x30},
    {LUMSTAGE_OP_STATUS26, 76, 3},
    {LUMSTAGE_OP_STATUS26, 80, 1},
    {LUMSTAGE_OP_STATUS26, 92, 11},
    {LUMSTAGE_OP_STATUS26, 96, 5},
    {LUMSTAGE_OP_STATUS26, 100, 6},
    {LUMSTAGE_OP_STATUS26, 112, 7},
    {LUMSTAGE_OP_STATUS26, 116, 8},
    {LUMSTAGE_OP_STATUS26, 120, 9},
    {LUMSTAGE_OP_STATUS26, 124, 12},
    // Storage and position: 4096 buffers of 2048 bytes, 256 MiB, device kind 23, 25 frames/s.
    {LUMSTAGE_OP_STATUS42, 16, 1},
    {LUMSTAGE_OP_STATUS42, 20, 2},
    {LUMSTAGE_OP_STATUS42, 24, 4096},
    {LUMSTAGE_OP_STATUS42, LUMSTAGE_STATUS42_POSITION, 90061},
    {LUMSTAGE_OP_STATUS42, 32, 3},
    {LUMSTAGE_OP_STATUS42, 36, 4},
    {LUMSTAGE_OP_STATUS42, 40, 5},
    {LUMSTAGE_OP_STATUS42, 44, 6},
    {LUMSTAGE_OP_STATUS42, 48, 7},
    {LUMSTAGE_OP_STATUS42, 52, 2048},
    {LUMSTAGE_OP_STATUS42, 56, 0x10000000},
    {LUMSTAGE_OP_STATUS42, LUMSTAGE_STATUS42_KIND, 23},
    {LUMSTAGE_OP_STATUS42, 80, 8},
    {LUMSTAGE_OP_STATUS42, LUMSTAGE_STATUS42_RATE, 25},
    {LUMSTAGE_OP_STATUS42, 108, 9},
    {LUMSTAGE_OP_STATUS42, 152, 1},
    {LUMSTAGE_OP_STATUS17, 76, 2},
    {LUMSTAGE_OP_STATUS17, 80, 4},
    // Hardware self-check: every part passes.
    {LUMSTAGE_OP_HWVERIFY, 16, 1},
    {LUMSTAGE_OP_HWVERIFY, 20, 1},
    {LUMSTAGE_OP_HWVERIFY, 24, 1},
    {LUMSTAGE_OP_HWVERIFY, 28, 1},
    {LUMSTAGE_OP_HWVERIFY, 32, 1},
}};

// Indexed by the id at byte 16 of a raster request; the count, 6, is reported at byte 20 whatever
// the id is.
constexpr std::array<const char *, 6> kRasters = {
    "PAL 720x576 25i",   "NTSC 720x486 29.97i", "HD 1280x720 50p",
    "HD 1280x720 59.94p", "HD 1920x1080 25i",   "HD 1920x1080 29.97i",
};

// The driver's data sequence: 512 + 512 + 100 bytes, then it starts over.
constexpr uint32_t kDataSequenceLength = 1124;
// The most one driver-data request may ask for; the 1124-byte sequence therefore takes at least
// three requests.
constexpr uint32_t kChunk = 512;

// Gives the same byte for the same selector and position, wrapping modulo 256; for example,
// selector 2 at position 3 gives 3*7 + 2*13 + 1 = 48.
uint8_t sequence_byte(int32_t selector, uint32_t position) {
    return uint8_t(position * 7 + uint32_t(selector) * 13 + 1);
}

} // namespace

// Reads the opcode from byte 8 and lets opcode_fault return a configured error first. It then
// overlays every table word for that opcode. Record bytes not named in the table keep whatever the
// client sent.
int32_t BoardModel::do_status(Session &, std::vector<uint8_t> &rec, uint32_t, std::string *,
                              Outcome *) {
    uint32_t opcode = get32(rec, 8);
    if (auto fault = opcode_fault(opcode))
        return *fault;
    for (const auto &w : kStatusWords) {
        if (w.opcode == opcode)
            put32(rec, w.offset, w.value);
    }
    return 0;
}

int32_t BoardModel::do_raster(Session &, std::vector<uint8_t> &rec, uint32_t, std::string *,
                              Outcome *) {
    if (auto fault = opcode_fault(LUMSTAGE_OP_RASTER))
        return *fault;
    // The count is written before the id is checked, so even a refused id tells the client how
    // many rasters exist.
    int32_t id = geti(rec, 16);
    put32(rec, 20, uint32_t(kRasters.size()));
    if (id < 0 || size_t(id) >= kRasters.size())
        return SV_ERROR_PARAMETER;
    put_text(rec, offsetof(lumstage_raster, description), sizeof(lumstage_raster::description),
             kRasters[size_t(id)]);
    return 0;
}

// Fills the block in three parts: the 8-byte header, a 56-byte name field holding the selector,
// then a pattern from byte 64 to the block's end.
int32_t BoardModel::do_monitor(Session &, std::vector<uint8_t> &rec, uint32_t, std::string *,
                               Outcome *) {
    if (auto fault = opcode_fault(LUMSTAGE_OP_MONITOR))
        return *fault;
    const int32_t selector = geti(rec, 16);
    const size_t block = offsetof(lumstage_monitor, block);
    // A display description block: its fixed 8-byte header, a name, then a filler pattern.
    static const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    for (size_t i = 0; i < 8; ++i)
        rec[block + i] = header[i];
    put_text(rec, block + 8, 56, "MorvaX monitor " + std::to_string(selector));
    // Each byte is (i + selector) truncated to a byte, so different selectors give different
    // contents that repeat from run to run.
    for (size_t i = 64; i < sizeof(lumstage_monitor::block); ++i)
        rec[block + i] = uint8_t(i + size_t(selector));
    return 0;
}

// Always answers the same date and time, as eight consecutive 32-bit words from the answer field
// onward.
int32_t BoardModel::do_clock(Session &, std::vector<uint8_t> &rec, uint32_t, std::string *,
                             Outcome *) {
    if (auto fault = opcode_fault(LUMSTAGE_OP_CLOCK))
        return *fault;
    // Year, month, day, weekday, hours, minutes, seconds, microseconds.
    static const std::array<uint32_t, 8> clock = {2012, 3, 6, 2, 13, 30, 19, 500000};
    for (size_t i = 0; i < clock.size(); ++i)
        put32(rec, offsetof(lumstage_clock, answer) + 4 * i, clock[i]);
    return 0;
}

// Hands out the sequence in chunks and keeps the read position per session. Example: three
// requests for 512 bytes each get 512, 512 and then 100. The short 100 resets the position, so the
// next request starts again at byte 0.
int32_t BoardModel::do_driverdata(Session &session, std::vector<uint8_t> &rec, uint32_t,
                                  std::string *, Outcome *) {
    if (auto fault = opcode_fault(LUMSTAGE_OP_DRIVERDATA))
        return *fault;
    const int32_t wanted = geti(rec, 16);
    const int32_t selector = geti(rec, 20);
    if (wanted < 0 || uint32_t(wanted) > kChunk)
        return SV_ERROR_PARAMETER;
    // A new selector, or a position already at the end, restarts the sequence from 0.
    if (selector != session.data_selector || session.data_position >= kDataSequenceLength) {
        session.data_selector = selector;
        session.data_position = 0;
    }
    // Limits the chunk to what is left, e.g. 1124 - 1024 = 100 at position 1024.
    const uint32_t n = std::min(uint32_t(wanted), kDataSequenceLength - session.data_position);
    const size_t data = offsetof(lumstage_driverdata, data);
    for (uint32_t i = 0; i < n; ++i)
        rec[data + i] = sequence_byte(selector, session.data_position + i);
    // The word at byte 16 changes from the count asked for to the count delivered.
    put32(rec, 16, n);
    session.data_position += n;
    // A request for exactly the bytes left, e.g. 100 at position 1024, leaves the position at
    // 1124; the check above then restarts the sequence on the next call.
    if (n < uint32_t(wanted))
        session.data_position = 0; // the short chunk ended the sequence
    return 0;
}

int32_t BoardModel::do_statuspair(Session &, std::vector<uint8_t> &rec, uint32_t, std::string *,
                                  Outcome *) {
    if (auto fault = opcode_fault(LUMSTAGE_OP_STATUSPAIR))
        return *fault;
    for (size_t half = 0; half < 2; ++half) {
        // Each of the two halves gets 34 words, and word i of half h is 0x1000*(h+1) + i; for
        // example, half 1, word 3 is 0x2003.
        const size_t base = offsetof(lumstage_statuspair, half) + half * sizeof(lumstage_statushalf);
        for (size_t i = 0; i < 34; ++i)
            put32(rec, base + 4 * i, uint32_t(0x1000 * (half + 1) + i));
    }
    return 0;
}

} // namespace qelboard
