// Version records of the library, the driver and its modules, and the version checks built on them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sv_internal.h"

namespace {

// Size of the local installed and recommended firmware texts, and the most that copy_out writes
// into a caller's buffer, terminator included.
constexpr size_t firmware_text_limit = 128;
constexpr size_t message_size = 256;

// Packs the lowest `digits` decimal digits of value into nibbles, lowest digit in the lowest
// nibble, and drops any higher digits; for example bcd(2012, 4) is 0x2012 and bcd(123, 2) is 0x23.
uint32_t bcd(unsigned value, int digits) {
    uint32_t word = 0;
    for (int i = 0; i < digits; ++i) {
        word |= (value % 10) << (4 * i);
        value /= 10;
    }
    return word;
}

// A month's number is its index plus one.
constexpr const char *month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The build stamp's date ("Mar  6 2012") and time ("13:30:19") as the version record's BCD words.
void stamp_words(uint32_t *date_word, uint32_t *time_word) {
    // Day and year are read at fixed offsets 4 and 7, minutes at offset 3, and seconds are not
    // stored; "Mar  6 2012" gives the date word 0x06032012 (year low, month bits 16-23, day bits
    // 24-31) and "13:30:19" gives the time word 0x00301300.
    const char *date = qeloem_build_date();
    const char *time = qeloem_build_time();
    unsigned month = 0;
    // Only the first three characters are compared; with no matching name the month stays 0.
    for (unsigned i = 0; i < std::size(month_names); ++i)
        if (std::strncmp(date, month_names[i], 3) == 0) month = i + 1;
    size_t date_length = std::strlen(date);
    unsigned day = date_length > 4 ? static_cast<unsigned>(std::atoi(date + 4)) : 0;
    unsigned year = date_length > 7 ? static_cast<unsigned>(std::atoi(date + 7)) : 0;
    size_t time_length = std::strlen(time);
    unsigned hours = static_cast<unsigned>(std::atoi(time));
    unsigned minutes = time_length > 3 ? static_cast<unsigned>(std::atoi(time + 3)) : 0;
    *date_word = bcd(year, 4) | (bcd(month, 2) << 16) | (bcd(day, 2) << 24);
    *time_word = (bcd(hours, 2) << 8) | (bcd(minutes, 2) << 16);
}

// Copies a driver text that may arrive unterminated, cut to fit `size` with its terminator.
void copy_text(char *to, size_t size, const char *from, size_t from_size) {
    // Stops at the source's size, at one short of the target's size, or at a NUL, whichever comes
    // first; the rest of the target is zero-filled, so any target of non-zero size ends
    // terminated.
    size_t length = 0;
    while (length < from_size && length + 1 < size && from[length] != '\0') ++length;
    std::memcpy(to, from, length);
    std::memset(to + length, 0, size - length);
}

void copy_out(char *buffer, unsigned size, const char *text) {
    // Writes at most 127 characters and a NUL; strncpy pads the rest of the span with NULs, and a
    // buffer of size 10 receives 9 characters.
    if (buffer == nullptr || size == 0) return;
    size_t span = std::min<size_t>(size, firmware_text_limit);
    std::strncpy(buffer, text, span);
    buffer[span - 1] = '\0';
}

int send_firmware_request(sv_context *sv, lumstage_firmware *record) {
    // The record is initialised here, so the caller's record may arrive uninitialised; the result
    // is sv_driver_call's status.
    lumstage_record_init(record, sizeof *record);
    return sv_driver_call(sv, LUMSTAGE_OP_FIRMWARE, record);
}

// Installed major versions 0, 1 and 2 count as one; above that every part must match.
bool versions_differ(const lumstage_firmware &fw) {
    // A major mismatch counts only when either side is above 2: installed 1 against recommended 2
    // passes, 3 against 2 fails.
    if (fw.installed[0] != fw.recommended[0] && (fw.installed[0] > 2 || fw.recommended[0] > 2))
        return true;
    for (int i = 1; i < 4; ++i)
        if (fw.installed[i] != fw.recommended[i]) return true;
    return false;
}

// The firmware text of one kind: the version, then each extra after a '-', an extra split into
// one, two or three numbers joined by '.'.
struct extra_part {
    // Selects the X, Y or Z pair of installed and recommended words.
    char which; // 'X', 'Y', 'Z' or 0 for none
    // With 1 the whole word is printed as one number; with 2 or 3 that many low bytes are printed,
    // highest first.
    int numbers;
};

// The extras that extras_differ compares for a kind.
enum compare_bits : unsigned {
    match_x = 1,
    match_y = 2,
    match_y_if_recommended = 4,
    match_z = 8,
};

// One row of the firmware_kinds table, which firmware_text and extras_differ read.
struct firmware_kind {
    uint32_t kind;
    int z_rule;        // -1: any recommended Z, 1: recommended Z non-zero, 0: zero
    int version_parts; // 3 or 4
    extra_part parts[2];
    unsigned compare;
};

// Kind 8 has two rows, chosen by whether recommended Z is zero; kind 4 prints only three version
// parts and compares no extras; a kind with no row gets empty texts.
constexpr firmware_kind firmware_kinds[] = {
    {4, -1, 3, {{0, 0}, {0, 0}}, 0},
    {5, -1, 4, {{'Y', 1}, {'X', 1}}, match_x | match_y},
    {6, -1, 4, {{'X', 1}, {0, 0}}, match_x},
    {7, -1, 4, {{'X', 2}, {0, 0}}, match_x},
    {8, 1, 4, {{'Z', 3}, {'X', 3}}, match_x | match_y_if_recommended | match_z},
    {8, 0, 4, {{'X', 3}, {0, 0}}, match_x | match_y_if_recommended},
    {9, -1, 4, {{'X', 3}, {0, 0}}, match_x},
};

// The first row with the firmware's kind whose z_rule accepts the recommended Z wins.
const firmware_kind *find_kind(const lumstage_firmware &fw) {
    for (const firmware_kind &kind : firmware_kinds) {
        if (kind.kind != fw.kind) continue;
        if (kind.z_rule == -1 || kind.z_rule == (fw.recommended_z != 0 ? 1 : 0)) return &kind;
    }
    return nullptr;
}

// Any letter other than X or Y reads the Z words.
uint32_t extra_value(const lumstage_firmware &fw, char which, bool installed) {
    switch (which) {
    case 'X': return installed ? fw.installed_x : fw.recommended_x;
    case 'Y': return installed ? fw.installed_y : fw.recommended_y;
    default: return installed ? fw.installed_z : fw.recommended_z;
    }
}

// Appends with snprintf semantics into text[size]; never overflows.
void append(char *text, size_t size, const char *format, int value) {
    // Once the text fills its buffer, later appends write nothing and snprintf cuts the last one.
    size_t used = std::strlen(text);
    if (used + 1 < size) std::snprintf(text + used, size - used, format, value);
}

void firmware_text(const firmware_kind &kind, const lumstage_firmware &fw, bool installed,
                   char *text, size_t size) {
    const uint32_t *version = installed ? fw.installed : fw.recommended;
    text[0] = '\0';
    for (int i = 0; i < kind.version_parts; ++i)
        append(text, size, i == 0 ? "%d" : ".%d", static_cast<int>(version[i]));
    for (const extra_part &part : kind.parts) {
        if (part.which == 0) continue;
        uint32_t value = extra_value(fw, part.which, installed);
        // The first number of an extra is led by '-', the others by '.'.
        for (int n = part.numbers - 1; n >= 0; --n) {
            int number = part.numbers == 1 ? static_cast<int>(value)
                                           : static_cast<int>((value >> (8 * n)) & 0xFF);
            append(text, size, n == part.numbers - 1 ? "-%d" : ".%d", number);
        }
    }
}

bool extras_differ(const firmware_kind &kind, const lumstage_firmware &fw) {
    if ((kind.compare & match_x) && fw.installed_x != fw.recommended_x) return true;
    if ((kind.compare & match_y) && fw.installed_y != fw.recommended_y) return true;
    // Y is compared only when the recommended Y is non-zero.
    if ((kind.compare & match_y_if_recommended) && fw.recommended_y != 0 &&
        fw.installed_y != fw.recommended_y)
        return true;
    if ((kind.compare & match_z) && fw.installed_z != fw.recommended_z) return true;
    return false;
}

int part(uint32_t word, int shift) { return static_cast<int>((word >> shift) & 0xFF); }

// The first mismatch between library, driver and firmware, as a status and a sentence.
int verify_versions(sv_context *sv, const lumstage_firmware &fw, char *message, size_t size) {
    int driver = 0;
    // The driver's version word must equal the library's word exactly before any firmware check
    // runs; the checks stop at the first mismatch.
    int status = sv_driver_query(sv, &driver, SV_QUERY_VERSION_DRIVER, 0);
    if (status != SV_OK) return status;
    auto d = static_cast<uint32_t>(driver);
    if (d != SV_VERSION_WORD) {
        // The message prints bytes 16, 8 and 0 first and byte 24 as the fourth part.
        std::snprintf(message, size, "Driver version = %d.%d.%d.%d != DLL version %d.%d.%d.%d",
                      part(d, 16), part(d, 8), part(d, 0), part(d, 24), SV_VERSION_MAJOR,
                      SV_VERSION_MINOR, SV_VERSION_PATCH, SV_VERSION_FIX);
        return SV_ERROR_DRIVER_MISMATCH;
    }
    const auto *i = fw.installed;
    const auto *r = fw.recommended;
    auto n = [](uint32_t value) { return static_cast<int>(value); };
    // The same major-version rule as versions_differ.
    if (i[0] != r[0] && (i[0] > 2 || r[0] > 2)) {
        std::snprintf(message, size, "Unknown Firmware version %d.%d.%d.%d", n(i[0]), n(i[1]),
                      n(i[2]), n(i[3]));
        return SV_ERROR_FIRMWARE;
    }
    if (i[1] != r[1] || i[2] != r[2] || i[3] != r[3]) {
        std::snprintf(message, size,
                      "Firmware version %d.%d.%d.%d != recommended version %d.%d.%d.%d", n(i[0]),
                      n(i[1]), n(i[2]), n(i[3]), n(r[0]), n(r[1]), n(r[2]), n(r[3]));
        return SV_ERROR_FIRMWARE;
    }
    // Y is printed before X, in the order firmware_text uses for this kind.
    if (fw.kind == 5 && (fw.installed_x != fw.recommended_x || fw.installed_y != fw.recommended_y)) {
        std::snprintf(message, size, "Firmware %d.%d.%d.%d-%d-%d != %d.%d.%d.%d-%d-%d", n(i[0]),
                      n(i[1]), n(i[2]), n(i[3]), n(fw.installed_y), n(fw.installed_x), n(r[0]),
                      n(r[1]), n(r[2]), n(r[3]), n(fw.recommended_y), n(fw.recommended_x));
        return SV_ERROR_PARAMETER;
    }
    if (fw.kind == 6 && fw.installed_x != fw.recommended_x) {
        std::snprintf(message, size, "Firmware spartan version %d != %d", n(fw.installed_x),
                      n(fw.recommended_x));
        return SV_ERROR_FIRMWARE;
    }
    // Only an installed X below the recommended one fails; a higher one passes. X is printed as
    // its bytes from bit 16 down.
    if (fw.kind == 9 && fw.installed_x < fw.recommended_x) {
        uint32_t x = fw.installed_x;
        uint32_t rx = fw.recommended_x;
        std::snprintf(message, size,
                      "Firmware %d.%d.%d.%d_%d.%d.%d recommended version %d.%d.%d.%d_%d.%d.%d",
                      n(i[0]), n(i[1]), n(i[2]), n(i[3]), part(x, 16), part(x, 8), part(x, 0),
                      n(r[0]), n(r[1]), n(r[2]), n(r[3]), part(rx, 16), part(rx, 8), part(rx, 0));
        return SV_ERROR_FIRMWARE;
    }
    // On success the message is left as the caller gave it.
    return SV_OK;
}

} // namespace

extern "C" int sv_version_status(sv_handle *sv, sv_version *pversion, int versionsize,
                                 int deviceid, int moduleid, int spare) {
    (void)spare;
    // A null handle returns before the trace, which reads the handle.
    if (sv == nullptr) return SV_ERROR_SVNULL;
    lumstage_version request;
    // Local copies let the trace show the driver's texts even when the call failed; they stay
    // empty when a check fails first.
    char module[sizeof request.module] = {};
    char description[sizeof request.description] = {};
    int status = sv_check_handle(sv);
    if (status == SV_OK && pversion == nullptr) status = SV_ERROR_PARAMETER;
    if (status == SV_OK) {
        // The caller's record is cleared only once the handle and pointer checks pass.
        std::memset(pversion, 0, sizeof *pversion);
        lumstage_record_init(&request, sizeof request);
        request.deviceid = deviceid;
        // Module id 0 and 1 both ask the driver for module index 0; id n above 0 asks for index
        // n-1.
        request.moduleindex = moduleid == 0 ? 0 : moduleid - 1;
        status = sv_driver_call(sv, LUMSTAGE_OP_VERSION, &request);
        copy_text(module, sizeof module, request.module, sizeof request.module);
        copy_text(description, sizeof description, request.description,
                  sizeof request.description);
    }
    if (status == SV_OK) {
        pversion->version = lumstage_version_repack(request.version, LUMSTAGE_PACKING_DRIVER,
                                                    LUMSTAGE_PACKING_RECORD);
        pversion->flags = request.flags;
        pversion->date = request.date;
        pversion->time = request.time;
        pversion->devicecount = request.devicecount;
        // The count includes the library itself as module id 0.
        pversion->modulecount = request.modulecount + 1;
        copy_text(pversion->module, sizeof pversion->module, module, sizeof module);
        copy_text(pversion->comment, sizeof pversion->comment, description, sizeof description);
        // For module id 0 the driver's version, names and stamp are replaced by the library's own.
        if (moduleid == 0) {
            pversion->version = SV_QELOEM_VERSION_RECORD;
            copy_text(pversion->module, sizeof pversion->module, "clib-oem", sizeof "clib-oem");
            copy_text(pversion->comment, sizeof pversion->comment, "DebugVersion",
                      sizeof "DebugVersion");
            stamp_words(&pversion->date, &pversion->time);
        }
    }
    if (sv_trace_wanted(sv, status))
        sv_trace(sv,
                 "sv_version_status(sv,pversion{%s,%s},versionsize=%d,deviceid=%d,moduleid=%d,"
                 "spare) = %s\n",
                 module, description, versionsize, deviceid, moduleid, sv_error_text(sv, status));
    return status;
}

extern "C" int sv_version_check(sv_handle *sv, int major, int minor, int patch, int fix) {
    int status = sv_check_handle(sv);
    if (status != SV_OK) return status;
    lumstage_version_parts wanted;
    wanted.major = static_cast<unsigned>(major);
    wanted.minor = static_cast<unsigned>(minor);
    wanted.patch = static_cast<unsigned>(patch);
    wanted.fix = static_cast<unsigned>(fix);
    const uint32_t expected = lumstage_version_pack(wanted, LUMSTAGE_PACKING_RECORD);
    // Checks the library's record (id 0) and then the driver's first module (id 1); both must
    // equal the packed wanted version, and a mismatch gives SV_ERROR_PARAMETER.
    for (int moduleid = 0; moduleid < 2 && status == SV_OK; ++moduleid) {
        sv_version entry;
        status = sv_version_status(sv, &entry, sizeof entry, 0, moduleid, 0);
        if (status == SV_OK && entry.version != expected) status = SV_ERROR_PARAMETER;
    }
    if (sv_trace_wanted(sv, status))
        sv_trace(sv, "sv_version_check(sv,major=%d,minor=%d,patch=%d,fix=%d) = %s\n", major,
                 minor, patch, fix, sv_error_text(sv, status));
    return status;
}

extern "C" int sv_version_firmware(sv_handle *sv, char *installed, unsigned int installed_size,
                                   char *recommended, unsigned int recommended_size) {
    int status = sv_check_handle(sv);
    if (status != SV_OK) return status;
    lumstage_firmware fw;
    status = send_firmware_request(sv, &fw);
    // A failed request returns without touching either caller buffer.
    if (status != SV_OK) return status;
    if (versions_differ(fw)) status = SV_ERROR_PARAMETER;
    char installed_text[firmware_text_limit] = {};
    char recommended_text[firmware_text_limit] = {};
    // The texts are built even when the versions differ, so the caller sees both alongside
    // SV_ERROR_PARAMETER.
    if (const firmware_kind *kind = find_kind(fw)) {
        firmware_text(*kind, fw, true, installed_text, sizeof installed_text);
        firmware_text(*kind, fw, false, recommended_text, sizeof recommended_text);
        if (extras_differ(*kind, fw)) status = SV_ERROR_PARAMETER;
    }
    copy_out(installed, installed_size, installed_text);
    copy_out(recommended, recommended_size, recommended_text);
    return status;
}

extern "C" int sv_version_verify(sv_handle *sv, char *message, int size) {
    int status = sv_check_handle(sv);
    if (status != SV_OK) return status;
    char text[message_size] = {};
    lumstage_firmware fw;
    status = send_firmware_request(sv, &fw);
    // When the firmware request fails, the message is left empty.
    if (status == SV_OK) status = verify_versions(sv, fw, text, sizeof text);
    if (message != nullptr && size > 0) {
        // The copy keeps at most size-1 characters, and strncpy pads the rest with NULs.
        std::strncpy(message, text, static_cast<size_t>(size) - 1);
        message[size - 1] = '\0';
    }
    return status;
}
