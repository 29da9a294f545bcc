// Status and hardware calls: fixed request records sent through sv_driver_call, and the
// translation of their answer words into the caller's structures.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lumstage.h"
#include "qeloem.h"
#include "sv_internal.h"

namespace {

// Status and hardware calls each fill a fixed request record, send it through sv_driver_call, and
// copy bounded parts of the answer into the caller's structures. sv_status makes four calls
// (opcodes 21, 26, 42, 17) and merges them into a 256-byte word array using copy tables and small
// fill functions. It starts from the caller's own record, so words no table touches keep their
// values. Its result is the first failure in the order 42, 26, 21, 17. sv_driverdata_readex reads
// 512-byte chunks until the caller's size is filled or a short chunk arrives.
constexpr int raster_description_bytes = 332;
constexpr int monitor_block_bytes = 256;
constexpr int monitor_minimum_size = 128;
constexpr int chunk_bytes = 512;
constexpr int status_record_bytes = 256;

// Offsets are byte positions in the record, and word[0] sits at byte 16: offset 24 reads word[2],
// offset 92 reads word[19].
template <typename Record> uint32_t uword(const Record &record, int offset) {
    return static_cast<uint32_t>(record.word[(offset - 16) / 4]);
}

// Board kind reported by opcode 42 -> device type code of the status record.
struct device_kind_entry {
    int32_t kind;
    int32_t devtype;
};
// Kinds not listed here (3, 10 to 14, 21 and any other) fall to the default of 2, the same type
// that kind 0 maps to.
constexpr device_kind_entry device_kind_table[] = {
    {0, 2},   {1, 4},   {2, 0},   {4, 1},   {5, 5},   {6, 7},   {7, 8},
    {8, 16},  {9, 9},   {15, 12}, {16, 13}, {17, 14}, {18, 15}, {19, 17},
    {20, 18}, {22, 19}, {23, 23}, {24, 24}, {25, 25}, {26, 26},
};
constexpr int32_t device_kind_default = 2;

int32_t device_type_of_kind(int32_t kind) {
    for (const auto &entry : device_kind_table)
        if (entry.kind == kind) return entry.devtype;
    return device_kind_default;
}

// Board kinds that count as the first and the second family in the status record.
constexpr int32_t first_family_kinds[] = {1, 5, 7, 17, 19, 20};
constexpr int32_t second_family_kinds[] = {2, 8};

template <size_t N> bool kind_in(const int32_t (&kinds)[N], int32_t kind) {
    return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

// Packs 0 to 99 as two decimal digits in one byte, e.g. 59 becomes 5 * 16 + 9 = 0x59. Larger parts
// spill into the upper nibble and are cut to 8 bits.
uint32_t bcd_byte(int64_t part) {
    return static_cast<uint32_t>((part / 10) * 16 + part % 10) & 0xFFu;
}

// 64-bit arithmetic keeps every frame count and rate (even INT32_MIN / -1) well defined.
uint32_t timecode_word(int32_t frames, int32_t rate) {
    // A zero rate yields an all-zero timecode instead of dividing. Example: 90125 frames at 25
    // gives 3605 seconds, so 1 hour, 0 minutes, 5 seconds and frame 0, which is 0x01000500.
    if (rate == 0) return 0;
    const int64_t n = frames;
    const int64_t r = rate;
    const int64_t seconds = n / r;
    return bcd_byte(seconds / 3600) << 24 | bcd_byte((seconds / 60) % 60) << 16 |
           bcd_byte(seconds % 60) << 8 | bcd_byte(n % r);
}

// Drop rates are scaled by 1000/1001 and truncated, so 30 with drop gives 29970; 25 without drop
// gives 25000.
uint32_t frame_rate_thousandths(uint32_t whole_fps, bool drop_rate) {
    const uint64_t fps = whole_fps;
    return static_cast<uint32_t>(drop_rate ? fps * 1000000u / 1001u : fps * 1000u);
}

// The status record is filled word by word: sv_info::word[i] lies at byte offset 4 * i. Words
// with a meaning go by their qeloem.h name; the others are the driver's, passed on by position.
// The tables say where each answer word lands (status-record word <- answer byte offset).
struct copy_entry {
    int to;
    int from;
};
struct value_entry {
    int word;
    uint32_t value;
};

constexpr int reserved_word = 1;     // always 0
constexpr int handle_done_word = 42; // always 1, also after failures

constexpr copy_entry copies_from_21[] = {
    {2, 20},
    {SV_INFO_XSIZE, LUMSTAGE_STATUS21_XSIZE},
    {SV_INFO_YSIZE, LUMSTAGE_STATUS21_YSIZE},
    {6, 24},
    {56, 28},
    {57, 92},
};
constexpr int word_from_42_with_21 = 7; // taken from opcode 42's record when opcode 21 answered
constexpr int answer_of_42_with_21 = 80;
// What the words of opcode 21 hold when it failed: a 720 x 576 picture.
constexpr value_entry defaults_without_21[] = {
    {SV_INFO_XSIZE, 720}, {SV_INFO_YSIZE, 576}, {6, 0}, {7, 8}, {56, 0},
};

// On success the listed words come from opcode 21 and word 7 from opcode 42's record. On failure
// only the default words are set, and words 2 and 57 keep what the caller passed in.
void fill_from_21(uint32_t *w, int status21, const lumstage_status21 &r21,
                  const lumstage_status42 &r42) {
    if (status21 == SV_OK) {
        for (const auto &c : copies_from_21) w[c.to] = uword(r21, c.from);
        w[word_from_42_with_21] = uword(r42, answer_of_42_with_21);
    } else {
        for (const auto &d : defaults_without_21) w[d.word] = d.value;
    }
}

constexpr copy_entry copies_from_26[] = {
    {8, LUMSTAGE_STATUS26_TRACED},
    {9, 72},
    {10, 20},
    {11, 76},
    {12, 40},
    {13, 44},
    {14, 36},
    {15, 32},
    {16, 80},
    {17, 100},
    {18, 28},
    {20, 48},
    {21, 52},
    {22, 56},
    {23, 96},
    {24, 92},
    {SV_INFO_FLAGS, LUMSTAGE_STATUS26_FLAGS},
    {28, 112},
    {29, 116},
    {30, 120},
    {31, 124},
};
constexpr int flag_bit2_word = 19; // 1 when the flag word has the bit of value 2 set
constexpr int word_after_fps = 26; // 0

// Writes nothing when opcode 26 failed, so all of its words keep the caller's values.
void fill_from_26(uint32_t *w, int status26, const lumstage_status26 &r26,
                  const lumstage_status21 &r21) {
    if (status26 != SV_OK) return;
    for (const auto &c : copies_from_26) w[c.to] = uword(r26, c.from);
    w[flag_bit2_word] = (uword(r26, LUMSTAGE_STATUS26_FLAGS) & 2u) != 0 ? 1u : 0u;
    w[SV_INFO_FPS] = uword(r21, LUMSTAGE_STATUS21_FPS);
    w[word_after_fps] = 0;
}

constexpr copy_entry copies_from_42[] = {
    {34, 24}, {38, 108}, {41, 40}, {45, 44}, {46, 48},
    {SV_INFO_POSITION, LUMSTAGE_STATUS42_POSITION},
    {49, 16}, {50, 20}, {51, 32}, {52, 36},
};
constexpr copy_entry copies_from_17[] = {{44, 80}, {54, 76}}; // written when opcode 42 answered
constexpr value_entry values_after_42[] = {
    {35, 1}, {36, 0}, {43, 0}, {47, 0}, {53, 1}, {55, 0}, {58, 0}, {59, 0}, {60, 0}, {63, 0},
};
// Derived words of opcode 42's answer.
constexpr int product_word = 32; // low 32 bits of +52 x +24, shifted right by 10
constexpr int shifted_word = 33; // +56 shifted right by 20
constexpr int nonzero_word = 37; // 1 when +152 is not 0
constexpr int first_family_word = 39;
constexpr int second_family_word = 40;

void fill_from_42(uint32_t *w, int status42, const lumstage_status42 &r42,
                  const lumstage_status21 &r21, const lumstage_status17 &r17) {
    // A failed opcode 42 sets only the device type; every other word this function fills keeps the
    // caller's value.
    if (status42 != SV_OK) {
        w[SV_INFO_DEVTYPE] = static_cast<uint32_t>(device_kind_default);
        return;
    }
    const int32_t kind = LUMSTAGE_WORD(r42, LUMSTAGE_STATUS42_KIND);
    w[SV_INFO_DEVTYPE] = static_cast<uint32_t>(device_type_of_kind(kind));
    for (const auto &c : copies_from_42) w[c.to] = uword(r42, c.from);
    for (const auto &c : copies_from_17) w[c.to] = uword(r17, c.from);
    for (const auto &v : values_after_42) w[v.word] = v.value;
    // The multiply is 32-bit unsigned and wraps before the shift. Example: 1920 x 1080 = 2073600,
    // shifted right by 10 gives 2025.
    w[product_word] = (uword(r42, 52) * uword(r42, 24)) >> 10;
    w[shifted_word] = uword(r42, 56) >> 20;
    w[nonzero_word] = uword(r42, 152) != 0 ? 1u : 0u;
    w[first_family_word] = kind_in(first_family_kinds, kind) ? 1u : 0u;
    w[second_family_word] = kind_in(second_family_kinds, kind) ? 1u : 0u;
    w[SV_INFO_FRAMERATE] = frame_rate_thousandths(uword(r21, LUMSTAGE_STATUS21_FPS),
                                                  uword(r21, LUMSTAGE_STATUS21_DROPRATE) != 0);
    w[SV_INFO_TIMECODE] = timecode_word(LUMSTAGE_WORD(r42, LUMSTAGE_STATUS42_POSITION),
                                        LUMSTAGE_WORD(r42, LUMSTAGE_STATUS42_RATE));
}

} // namespace

// info must point to at least 256 writable bytes: the whole record is read in and written back.
extern "C" int sv_status(sv_handle *sv, sv_info *info) {
    if (sv == nullptr) return SV_ERROR_SVNULL;
    lumstage_status21 r21;
    lumstage_status26 r26;
    lumstage_status42 r42;
    lumstage_status17 r17;
    // The records are initialised before the handle check because the trace below reads r26 even
    // when no call was made.
    lumstage_record_init(&r21, sizeof r21);
    lumstage_record_init(&r26, sizeof r26);
    lumstage_record_init(&r42, sizeof r42);
    lumstage_record_init(&r17, sizeof r17);

    int status = sv_check_handle(sv);
    if (status == SV_OK && info == nullptr) status = SV_ERROR_PARAMETER;
    if (status == SV_OK) {
        uint32_t w[status_record_bytes / 4];
        std::memcpy(w, info, sizeof w);
        w[SV_INFO_SIZE] = status_record_bytes;
        w[reserved_word] = 0;
        // All four calls are made even when an earlier one fails. Each fill function then decides
        // from its own status whether to copy or use defaults.
        const int s21 = sv_driver_call(sv, LUMSTAGE_OP_STATUS21, &r21);
        const int s26 = sv_driver_call(sv, LUMSTAGE_OP_STATUS26, &r26);
        const int s42 = sv_driver_call(sv, LUMSTAGE_OP_STATUS42, &r42);
        const int s17 = sv_driver_call(sv, LUMSTAGE_OP_STATUS17, &r17);
        fill_from_21(w, s21, r21, r42);
        fill_from_26(w, s26, r26, r21);
        fill_from_42(w, s42, r42, r21, r17);
        // Word 42 and the copy back to info happen whatever the calls returned, so a failed status
        // still leaves a partly filled record.
        w[handle_done_word] = 1;
        std::memcpy(info, w, sizeof w);
        // The first failure in this order decides the result, so an error from opcode 42 hides one
        // from 26, 21 or 17.
        for (int s : {s42, s26, s21, s17}) {
            if (s != SV_OK) {
                status = s;
                break;
            }
        }
    }
    if (sv_trace_wanted(sv, status))
        sv_trace(sv, "sv_status(sv,info,%08x) = %s\n", uword(r26, LUMSTAGE_STATUS26_TRACED),
                 sv_error_text(sv, status));
    return status;
}

// result must hold six ints. result[0] is always set to 1, and words 1 to 5 are copied from the
// record even when the driver call failed.
extern "C" int sv_hwverify(sv_handle *sv, int *result) {
    if (sv == nullptr) return SV_ERROR_SVNULL;
    int status = sv_check_handle(sv);
    if (status == SV_OK && result == nullptr) status = SV_ERROR_PARAMETER;
    if (status == SV_OK) {
        lumstage_hwverify request;
        lumstage_record_init(&request, sizeof request);
        status = sv_driver_call(sv, LUMSTAGE_OP_HWVERIFY, &request);
        result[0] = 1;
        // i from 1 to 5 reads answer offsets 16, 20, 24, 28 and 32.
        for (int i = 1; i <= 5; ++i) result[i] = LUMSTAGE_WORD(request, 12 + 4 * i);
    }
    if (sv_trace_wanted(sv, status))
        sv_trace(sv, "sv_hwverify(sv,) = %s\n", sv_error_text(sv, status));
    return status;
}

// At most 332 bytes of description are copied, and any rest of rastersize is zeroed. This happens
// even after a failed driver call; nrasters is optional.
extern "C" int sv_raster_status(sv_handle *sv, int rasterid, void *raster, unsigned int rastersize,
                                int *nrasters, int /*spare*/) {
    if (sv == nullptr) return SV_ERROR_SVNULL;
    lumstage_raster request;
    lumstage_record_init(&request, sizeof request);
    int status = sv_check_handle(sv);
    if (status == SV_OK && raster == nullptr) status = SV_ERROR_PARAMETER;
    if (status == SV_OK) {
        request.rasterid = rasterid;
        status = sv_driver_call(sv, LUMSTAGE_OP_RASTER, &request);
        auto *out = static_cast<unsigned char *>(raster);
        const unsigned int copied =
            std::min(rastersize, static_cast<unsigned int>(raster_description_bytes));
        std::memcpy(out, request.description, copied);
        if (rastersize > copied) std::memset(out + copied, 0, rastersize - copied);
        if (nrasters != nullptr) *nrasters = request.nrasters;
    }
    if (sv_trace_wanted(sv, status))
        sv_trace(sv, "sv_raster_status(sv,rasterid=%d,raster,rastersize,nrasters=%d,spare) = %s\n",
                 rasterid, request.nrasters, sv_error_text(sv, status));
    return status;
}

// The buffer must declare at least 128 bytes; at most 256 are copied, so a larger buffer keeps its
// bytes beyond that.
extern "C" int sv_monitorinfo(sv_handle *sv, int selector, void *buffer, int size) {
    if (sv == nullptr) return SV_ERROR_SVNULL;
    int status = sv_check_handle(sv);
    if (status == SV_OK && size < monitor_minimum_size) status = SV_ERROR_BUFFERSIZE;
    if (status == SV_OK && buffer == nullptr) status = SV_ERROR_PARAMETER;
    if (status == SV_OK) {
        lumstage_monitor request;
        lumstage_record_init(&request, sizeof request);
        request.selector = selector;
        status = sv_driver_call(sv, LUMSTAGE_OP_MONITOR, &request);
        std::memcpy(buffer, request.block,
                    static_cast<size_t>(std::min(size, monitor_block_bytes)));
    }
    if (sv_trace_wanted(sv, status))
        sv_trace(sv, "sv_monitorinfo(sv,...) = %s\n", sv_error_text(sv, status));
    return status;
}

extern "C" int sv_realtimeclock(sv_handle *sv, int /*unused*/, sv_clock *clock, int selector) {
    if (sv == nullptr) return SV_ERROR_SVNULL;
    // The clock is zeroed first, so any failure leaves the caller with zeros rather than old
    // values.
    if (clock != nullptr) std::memset(clock, 0, sizeof *clock);
    lumstage_clock request;
    lumstage_record_init(&request, sizeof request);
    int status = sv_check_handle(sv);
    if (status == SV_OK && clock == nullptr) status = SV_ERROR_PARAMETER;
    if (status == SV_OK) {
        request.selector = selector;
        status = sv_driver_call(sv, LUMSTAGE_OP_CLOCK, &request);
        // A clock that reports an implausible time still hands out what it read.
        if (status == SV_OK || status == SV_ERROR_WRONG_TIME) {
            const int32_t *a = request.answer;
            *clock = sv_clock{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], {}};
        }
    }
    if (sv_trace_wanted(sv, status)) {
        const int32_t *a = request.answer;
        // The trace prints answer words 0 to 2 and 4 to 7 and leaves out word 3.
        sv_trace(sv, "sv_realtimeclock(sv,%04d/%02d/%02d-%02d:%02d:%02d-%06d) = %s\n", a[0], a[1],
                 a[2], a[4], a[5], a[6], a[7], sv_error_text(sv, status));
    }
    return status;
}

// No separate null check on sv: sv_check_handle decides. A size of 0 or less makes no driver call
// and reports a count of 0.
extern "C" int sv_driverdata_readex(sv_handle *sv, int selector, void *buffer, int size,
                                    int *count) {
    int status = sv_check_handle(sv);
    if (status == SV_OK && buffer == nullptr && size > 0) status = SV_ERROR_PARAMETER;
    int position = 0;
    // Starting at a full chunk lets the loop run once. A chunk shorter than 512 then means the
    // driver has no more data. Example: size 1200 takes 512, 512 and then 176 of a full third
    // chunk, so position ends at 1200.
    int delivered = chunk_bytes;
    auto *out = static_cast<unsigned char *>(buffer);
    while (status == SV_OK && position < size && delivered == chunk_bytes) {
        lumstage_driverdata request;
        lumstage_record_init(&request, sizeof request);
        request.chunk = chunk_bytes;
        request.selector = selector;
        status = sv_driver_call(sv, LUMSTAGE_OP_DRIVERDATA, &request);
        if (status != SV_OK) break;
        // The driver's length is trusted only within the chunk, and the copy only within the
        // caller's size: the last chunk may end in the middle of it.
        delivered = std::clamp(request.chunk, 0, chunk_bytes);
        const int copied = std::min(delivered, size - position);
        std::memcpy(out + position, request.data, static_cast<size_t>(copied));
        position += copied;
    }
    // The count is 0 after any error, even when earlier chunks were already copied into the
    // buffer.
    if (count != nullptr) *count = status == SV_OK ? position : 0;
    return status;
}

extern "C" int sv_driverdata_read(sv_handle *sv, void *buffer, int size, int *count) {
    return sv_driverdata_readex(sv, 0, buffer, size, count);
}

namespace {

// Copies the text's characters without its terminator. sv_command_text keeps texts shorter than
// the field, so at least one byte of the field follows the text.
int send_control(sv_handle *sv, int command, const char *text) {
    lumstage_control request;
    lumstage_record_init(&request, sizeof request);
    request.command = command;
    if (text != nullptr) std::memcpy(request.text, text, std::strlen(text));
    return sv_driver_call(sv, LUMSTAGE_OP_CONTROL, &request);
}

} // namespace

extern "C" int sv_command_text(sv_handle *sv, const char *text) {
    const int status = sv_check_handle(sv);
    if (status != SV_OK) return status;
    if (text == nullptr) return SV_ERROR_PARAMETER;
    // Texts meant for a proxy, or asking a question, are not the driver's business.
    if (std::strchr(text, '?') != nullptr || std::strstr(text, "proxy") != nullptr) return SV_OK;
    // The length is checked only after the filter above, so a long text that is ignored still
    // returns SV_OK.
    if (std::strlen(text) >= sizeof(lumstage_control::text)) return SV_ERROR_PARAMETER;
    return send_control(sv, LUMSTAGE_CONTROL_TEXT, text);
}

// Sends the fixed control command with no text.
extern "C" int sv_command_87(sv_handle *sv) {
    const int status = sv_check_handle(sv);
    if (status != SV_OK) return status;
    return send_control(sv, LUMSTAGE_CONTROL_87, nullptr);
}

// Either output may be null, in which case that half is skipped. Both are skipped when the driver
// call fails.
extern "C" int sv_status_pair(sv_handle *sv, sv_statusblock *first, sv_statusblock *second) {
    int status = sv_check_handle(sv);
    if (status != SV_OK) return status;
    lumstage_statuspair request;
    lumstage_record_init(&request, sizeof request);
    status = sv_driver_call(sv, LUMSTAGE_OP_STATUSPAIR, &request);
    if (status != SV_OK) return status;
    // The first structure takes the second half's block and the other way round; word 0 of each
    // belongs to the caller.
    const struct {
        sv_statusblock *out;
        const lumstage_statushalf &half;
    } routes[] = {{first, request.half[1]}, {second, request.half[0]}};
    for (const auto &route : routes)
        if (route.out != nullptr)
            std::memcpy(&route.out->word[1], &route.half.block[1], 33 * sizeof(int32_t));
    return status;
}
