// Opening and closing a board: the open string, the instance search, the handle with its lock
// slots, and the open request that the driver keeps pending for the life of the handle.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "sv_internal.h"

namespace {

// Passed as `spare` by sv_open, which traces on its own; any other `spare` value lets sv_openex
// write its two trace lines when the handle's trace flags include SV_TRACE_ALL.
constexpr int quiet_spare = 99999; // sv_openex writes no trace lines of its own (sv_open does)
// In open_handshake, a request that completes at once with result 0 counts as an open only for
// this program; for every other program such a completion is turned into SV_ERROR_PROGRAM.
constexpr int32_t program_once = 14; // the one kind whose open may complete at once
// Exact values accepted by program_allowed when SV_OPENPROGRAM_ANY is not set.
constexpr int32_t allowed_programs[] = {1, 2, 3, 4, 7, 11, 12, 13, 14};

struct device_family {
    const char *prefix;
    const char *path_format;
};

// parse_open_string keeps the last prefix that matches, and write_devpath puts the instance number
// into path_format; for example "PCI" with instance 2 gives the QELDriver path ending in 2.
constexpr device_family families[] = {
    {"PCI", "\\\\.\\QELDriver%d"},
    {"RAW", "\\\\.\\MorvaRAW%d"},
    {"QUA", "\\\\.\\Quarzon%d"},
};

struct type_word {
    const char *word;
    int32_t opentype;
};

constexpr type_word type_words[] = {
    {"input", SV_OPENTYPE_INPUT},     {"output", SV_OPENTYPE_OUTPUT},
    {"noio", SV_OPENTYPE_NOIO},       {"default", SV_OPENTYPE_DEFAULT},
    {"capture", SV_OPENTYPE_CAPTURE}, {"waitforclose", SV_OPENTYPE_WAITFORCLOSE},
};

// ZENTAVID_CMD values that name another kind of connection, not an open string of ours.
constexpr const char *foreign_commands[] = {"SHM", "TCPIP", "ETHER", "SCSI", "ASPI"};

enum class open_key { card, channel, type, openprogram };

struct key_word {
    const char *word;
    open_key key;
};

// Matched by prefix against the text after each comma; no word here is a prefix of another, so at
// most one can match.
constexpr key_word key_words[] = {
    {"card", open_key::card},
    {"channel", open_key::channel},
    {"type", open_key::type},
    {"openprogram", open_key::openprogram},
};

// Prefix test; an empty `word` matches any text, and "input" also matches "inputs".
bool begins_with(const char *text, const char *word) {
    return std::strncmp(text, word, std::strlen(word)) == 0;
}

// Decimal after optional white space and sign; no digits read as 0. Out-of-range values are
// clamped rather than overflowing.
int32_t read_number(const char *text) {
    // strtol saturates at the range of long; where long is wider than int32_t, the two checks
    // below clamp to the int range, so "card:99999999999" reads as INT_MAX.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(value);
}

// Defaults when the open string omits a key. sv_openex sets openprogram and opentype from its
// arguments before parsing, so values in the string override the arguments.
struct open_request {
    const device_family *family = &families[0];
    int32_t card = 0;
    int32_t channel = 0; // 0: none; else channel number plus 1
    int32_t openprogram = 0;
    int32_t opentype = 0;
};

// Order of precedence: a non-empty `setup`, then LUMSTAGE, then ZENTAVID_CMD unless it names a
// foreign connection kind. An empty LUMSTAGE is still returned and then matches no family; null
// means every default applies.
const char *choose_open_string(const char *setup) {
    if (setup != nullptr && setup[0] != '\0') return setup;
    if (const char *value = std::getenv("LUMSTAGE")) return value;
    if (const char *value = std::getenv("ZENTAVID_CMD")) {
        for (const char *foreign : foreign_commands)
            if (begins_with(value, foreign)) return nullptr;
        return value;
    }
    return nullptr;
}

int parse_value(open_key key, const char *value, open_request *request) {
    switch (key) {
    case open_key::card:
        request->card = read_number(value);
        return SV_OK;
    case open_key::channel:
        // Stored as the number plus 1 so that 0 can mean no channel ("channel:0" gives 1); the
        // addition is done unsigned, so INT_MAX does not overflow signed arithmetic.
        request->channel = static_cast<int32_t>(static_cast<uint32_t>(read_number(value)) + 1u);
        return SV_OK;
    case open_key::openprogram:
        // A program given in the string always carries SV_OPENPROGRAM_ANY, so program_allowed
        // accepts any number written there.
        request->openprogram = read_number(value) | SV_OPENPROGRAM_ANY;
        return SV_OK;
    case open_key::type:
        // `value` runs to the end of the whole string, so a prefix match is needed: in
        // "type:output,card:1", "output" matches.
        for (const type_word &type : type_words) {
            if (begins_with(value, type.word)) {
                request->opentype = type.opentype;
                return SV_OK;
            }
        }
        return SV_ERROR_SVOPENSTRING;
    }
    return SV_ERROR_SVOPENSTRING;
}

// Example "PCI,card:2,type:input": PCI family, card 2, input type. Text after the prefix that does
// not start with ',' ends the loop and is ignored, so "PCIX" opens like "PCI".
int parse_open_string(const char *text, open_request *request) {
    if (text == nullptr) return SV_OK;
    const device_family *family = nullptr;
    for (const device_family &candidate : families)
        if (begins_with(text, candidate.prefix)) family = &candidate;
    if (family == nullptr) return SV_ERROR_SVOPENSTRING;
    request->family = family;
    const char *p = text + std::strlen(family->prefix);
    while (*p == ',') {
        ++p;
        const key_word *found = nullptr;
        for (const key_word &key : key_words)
            if (begins_with(p, key.word)) found = &key;
        if (found == nullptr) return SV_ERROR_SVOPENSTRING;
        p += std::strlen(found->word);
        // Any single character is skipped as the separator, so "card=2" reads like "card:2".
        if (*p != '\0') ++p; // the separator, normally ':'
        int status = parse_value(found->key, p, request);
        if (status != SV_OK) return status;
        while (*p != '\0' && *p != ',') ++p;
    }
    return SV_OK;
}

bool program_allowed(int32_t openprogram) {
    if ((openprogram & SV_OPENPROGRAM_ANY) != 0) return true;
    for (int32_t allowed : allowed_programs)
        if (openprogram == allowed) return true;
    return false;
}

using locks_t = decltype(sv_context::locked);

// Pointers to the eight fixed members, in declaration order; set_up_fixed_slots and
// release_context walk the same list.
constexpr lock_slot locks_t::*fixed_slots[] = {
    &locks_t::common, &locks_t::read,  &locks_t::write, &locks_t::aux_a,
    &locks_t::aux_b,  &locks_t::open,  &locks_t::aux_c, &locks_t::aux_d,
};

// Only slots marked valid are touched; the open never sets up these slots, so for a handle that
// only opened, this does nothing.
void release_jack_slots(lock_slot *slots) {
    for (int jack = 0; jack < SV_JACK_COUNT; ++jack) {
        lock_slot &slot = slots[jack];
        if (slot.valid != 1) continue;
        if (slot.overlapped.hEvent != nullptr) CloseHandle(slot.overlapped.hEvent);
        slot.overlapped.hEvent = nullptr;
        DeleteCriticalSection(&slot.lock);
        slot.valid = 0;
    }
}

// Releases everything of a handle whose eight fixed locks are initialised; the record itself
// stays (the caller frees it).
void release_context(sv_context *sv) {
    // The cancel must come before the close: the open request stays pending on `device` for the
    // life of the handle.
    if (sv->device != INVALID_HANDLE_VALUE) {
        // Ends the pending open request before the device goes.
        driver_cancel(sv->transport, sv->device);
        driver_close(sv->transport, sv->device);
        sv->device = INVALID_HANDLE_VALUE;
        sv->transport = nullptr;
    }
    // Null events are skipped, so this also releases a handle whose event creation failed
    // part-way.
    for (lock_slot locks_t::*member : fixed_slots) {
        lock_slot &slot = sv->locked.*member;
        if (slot.overlapped.hEvent != nullptr) CloseHandle(slot.overlapped.hEvent);
        slot.overlapped.hEvent = nullptr;
    }
    for (lock_slot locks_t::*member : fixed_slots) {
        DeleteCriticalSection(&(sv->locked.*member).lock);
        (sv->locked.*member).valid = 0;
    }
    release_jack_slots(sv->locked.fifo);
    release_jack_slots(sv->locked.direct);
}

// Used by the deleter of context_ptr; it can run after any failure in open_board because
// set_up_fixed_slots initialises all eight locks before anything can fail.
struct context_release {
    void operator()(sv_context *sv) const {
        release_context(sv);
        delete sv;
    }
};

using context_ptr = std::unique_ptr<sv_context, context_release>;

// Every event is attempted even after one fails, so each hEvent ends up either valid or null for
// release_context; `valid` is set only when all eight exist.
int set_up_fixed_slots(sv_context *sv) {
    for (lock_slot locks_t::*member : fixed_slots)
        InitializeCriticalSection(&(sv->locked.*member).lock);
    int status = SV_OK;
    for (lock_slot locks_t::*member : fixed_slots) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) status = SV_ERROR_MALLOC;
        (sv->locked.*member).overlapped.hEvent = event;
    }
    if (status != SV_OK) return status;
    for (lock_slot locks_t::*member : fixed_slots) (sv->locked.*member).valid = 1;
    return SV_OK;
}

// Share mode 0 asks for exclusive access; a device already held elsewhere fails to open, typically
// with access denied, which open_board reports as SV_ERROR_DEVICEINUSE.
HANDLE open_device(const char *path, const sv_transport **transport) {
    return driver_open(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr, transport);
}

void write_devpath(sv_context *sv, const device_family *family, int instance) {
    std::snprintf(sv->devpath, sizeof sv->devpath, family->path_format, instance);
}

// Opens and closes every lower instance in turn; the first one that does not open ends the
// search. devpath keeps the last path tried. False when that path did not open: its error is
// still the last one (driver_lasterror).
bool search_instance(sv_context *sv, const device_family *family) {
    // Any failed probe returns at once, so `opened` always equals `i` and `found` is true at i ==
    // card. For card 2, instances 0, 1 and 2 are each opened and closed, and devpath ends as
    // instance 2.
    for (int i = 0, opened = 0; i <= sv->card; ++i) {
        write_devpath(sv, family, i);
        const sv_transport *transport = nullptr;
        HANDLE probe = open_device(sv->devpath, &transport);
        if (probe == INVALID_HANDLE_VALUE) return false;
        bool found = opened == sv->card;
        driver_close(transport, probe);
        ++opened;
        if (found) return true;
    }
    return true;
}

// Reads the answer words that the driver wrote into the open record.
void take_open_answer(sv_context *sv) {
    const lumstage_open &irp = sv->qeloem.openirp;
    sv->client_key = irp.client_key;
    sv->driver_version = irp.driver_version;
    sv->trace_flags = irp.trace_flags;
}

// The record is both input and output, and it uses the open slot's completion record, so the
// driver can answer in place while the request stays pending.
int open_handshake(sv_context *sv, const open_request &request) {
    lumstage_open &irp = sv->qeloem.openirp;
    lumstage_record_init(&irp, sizeof irp);
    irp.header.opcode = LUMSTAGE_OP_OPEN;
    irp.opentype = request.opentype;
    irp.openprogram = request.openprogram;
    irp.card = request.card;
    irp.channel = request.channel;
    DWORD returned = 0;
    if (driver_ioctl(sv->transport, sv->device, LUMSTAGE_IOCTL_DIRECT, &irp, sizeof irp, &irp,
                     sizeof irp, &returned, &sv->locked.open.overlapped)) {
        // An immediate completion means the driver did not keep the request; a nonzero result
        // other than -1 is passed back as the status.
        int32_t result = irp.header.result;
        if (result == 0 && request.openprogram == program_once) {
            take_open_answer(sv);
            return SV_OK;
        }
        if (result == 0 || result == -1) return SV_ERROR_PROGRAM;
        return result;
    }
    if (driver_lasterror(sv->transport) != ERROR_IO_PENDING) return SV_ERROR_IOCTL_FAILED;
    // Stays pending with the driver; its answer words are in the record already.
    take_open_answer(sv);
    return SV_OK;
}

// The card check comes after the slot setup so that the deleter always finds initialised locks.
int open_board(sv_context *sv, const open_request &request) {
    int status = set_up_fixed_slots(sv);
    if (status == SV_OK && sv->card == -1) status = SV_ERROR_OBSOLETE;
    if (status != SV_OK) return status;
    // A path the search just failed to open is not tried again: the same error would come back
    // (with a board missing, a whole run of morvaxup is mostly such tries).
    if (search_instance(sv, request.family)) sv->device = open_device(sv->devpath, &sv->transport);
    // driver_open and search_instance both leave the OS error of the failed device open as the
    // last error.
    if (sv->device == INVALID_HANDLE_VALUE)
        return driver_lasterror(nullptr) == ERROR_ACCESS_DENIED ? SV_ERROR_DEVICEINUSE
                                                                : SV_ERROR_DEVICENOTFOUND;
    return open_handshake(sv, request);
}

const char *shown(const char *text) { return text != nullptr ? text : "(null)"; }

} // namespace

// `timeout` is only traced. On any failure, *psv stays null and context_ptr releases whatever
// open_board set up.
extern "C" int sv_openex(sv_handle **psv, const char *setup, int openprogram, int opentype,
                         int timeout, int spare) {
    if (psv == nullptr) return SV_ERROR_PARAMETER;
    *psv = nullptr;
    open_request request;
    request.openprogram = openprogram;
    request.opentype = opentype;
    int status = parse_open_string(choose_open_string(setup), &request);
    if (status != SV_OK) return status;
    if (!program_allowed(request.openprogram)) return SV_ERROR_PARAMETER;

    sv_context *raw = new (std::nothrow) sv_context();
    if (raw == nullptr) return SV_ERROR_MALLOC;
    raw->magic = SV_CONTEXT_MAGIC;
    raw->card = request.card;
    raw->device = INVALID_HANDLE_VALUE;
    context_ptr sv(raw);
    status = open_board(sv.get(), request);
    if (status != SV_OK) return status;

    *psv = sv.release();
    sv_context *handle = *psv;
    if ((handle->trace_flags & SV_TRACE_ALL) != 0 && spare != quiet_spare) {
        sv_trace(handle,
                 "sv_openex(setup='%s',openprogram=%d,opentype=%d,timeout=%d,spare) = %s\n",
                 shown(setup), request.openprogram, request.opentype, timeout,
                 sv_error_text(handle, status));
        const lumstage_version_parts v =
            lumstage_version_unpack(handle->driver_version, LUMSTAGE_PACKING_DRIVER);
        sv_trace(handle, "sv_openex: qeloem %d.%d.%d.%d driver %u.%u.%u.%u\n", SV_VERSION_MAJOR,
                 SV_VERSION_MINOR, SV_VERSION_PATCH, SV_VERSION_FIX, v.major, v.minor, v.patch,
                 v.fix);
    }
    return SV_OK;
}

// Opens with program 1 and the default type; any failure gives null, and the status is not passed
// back.
extern "C" sv_handle *sv_open(const char *setup) {
    sv_handle *sv = nullptr;
    sv_openex(&sv, setup, 1, SV_OPENTYPE_DEFAULT, 0, quiet_spare);
    if (sv != nullptr && (sv->trace_flags & SV_TRACE_ALL) != 0)
        sv_trace(sv, "sv_open(setup='%s') = %p\n", shown(setup), static_cast<void *>(sv));
    return sv;
}

extern "C" int sv_close(sv_handle *sv) {
    int status = sv_check_handle(sv);
    if (status != SV_OK) return status;
    int32_t flags = sv->trace_flags;
    if ((flags & SV_TRACE_ALL) != 0) sv_trace(sv, "sv_close(sv)\n");
    // Clearing magic before releasing makes sv_check_handle reject the handle from this point on;
    // flags were copied first because the closing trace still needs them.
    sv->magic = 0;
    release_context(sv);
    if ((flags & SV_TRACE_ALL) != 0) sv_trace(sv, "sv_close(sv) = %s\n", sv_error_text(sv, status));
    delete sv;
    return SV_OK;
}
