// The transport: the driver call with its lock slot choice, and the device-access layer with its
// two transports, the OS device services and the simulator connection.
#include <cstdlib>
#include <cstring>

#include "sv_internal.h"

namespace {

// ---- The OS device services -------------------------------------------------------------------

HANDLE device_open(const char *path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
    return CreateFileA(path, access, share, security, disposition, flags, template_file);
}

// The OS services are called through plain functions: on 32-bit Windows they use another calling
// convention than the table's.
BOOL device_request(HANDLE device, DWORD code, void *in, DWORD insize, void *out, DWORD outsize,
                    DWORD *returned, OVERLAPPED *overlapped) {
    return DeviceIoControl(device, code, in, insize, out, outsize, returned, overlapped);
}

BOOL device_result(HANDLE device, OVERLAPPED *overlapped, DWORD *transferred, BOOL wait) {
    return GetOverlappedResult(device, overlapped, transferred, wait);
}

BOOL device_read(HANDLE device, void *buffer, DWORD count, DWORD *transferred,
                 OVERLAPPED *overlapped) {
    return ReadFile(device, buffer, count, transferred, overlapped);
}

BOOL device_write(HANDLE device, const void *buffer, DWORD count, DWORD *transferred,
                  OVERLAPPED *overlapped) {
    return WriteFile(device, buffer, count, transferred, overlapped);
}

BOOL device_cancel(HANDLE device) { return CancelIo(device); }

BOOL device_close(HANDLE device) { return CloseHandle(device); }

DWORD thread_last_error() { return GetLastError(); }

// ---- The simulator connection ------------------------------------------------------------------

sim_connection *as_connection(HANDLE device) { return static_cast<sim_connection *>(device); }

// The number written after "QELDriver" in a device path; a letter 'X' there counts as -1.
int device_number(const char *text) {
    if (*text == 'X') return -1;
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

HANDLE simulator_open(const char *path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                      HANDLE) {
    const char *word = std::strstr(path, "QELDriver");
    HANDLE connection = word != nullptr
                            ? simulator_driver_open(0, device_number(word + std::strlen("QELDriver")))
                            : INVALID_HANDLE_VALUE;
    if (connection == INVALID_HANDLE_VALUE) SetLastError(ERROR_FILE_NOT_FOUND);
    return connection;
}

// The simulator answers within the call; the callers' overlapped path then finds the answer in
// the record, so an answered request reads as pending (997) and `result` has nothing to wait for.
BOOL simulator_send(HANDLE device, DWORD code, void *in, DWORD, void *, DWORD, DWORD *,
                    OVERLAPPED *) {
    int status;
    if (code == LUMSTAGE_IOCTL_DIRECT)
        status = simulator_request(as_connection(device), in);
    else if (code == LUMSTAGE_IOCTL_BUFFERED)
        status = simulator_buffered_request(as_connection(device), in);
    else
        return SV_ERROR_PROGRAM;
    // A refusal must not read as the driver's success: the caller takes a request that completed
    // at once by its result word, so the refusal code goes there.
    if (status != 0) {
        static_cast<lumstage_header *>(in)->result = status;
        return status;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL simulator_result(HANDLE, OVERLAPPED *, DWORD *, BOOL) { return TRUE; }

BOOL simulator_move(HANDLE device, bool read, void *buffer, DWORD count, DWORD *transferred,
                    OVERLAPPED *overlapped) {
    int status = simulator_transfer(as_connection(device), read ? 1 : 0, buffer, count,
                                    overlapped->OffsetHigh, overlapped->Offset);
    *transferred = status == 0 ? count : 0;
    if (status != 0) SetLastError(ERROR_GEN_FAILURE);
    return status == 0;
}

BOOL simulator_read(HANDLE device, void *buffer, DWORD count, DWORD *transferred,
                    OVERLAPPED *overlapped) {
    return simulator_move(device, true, buffer, count, transferred, overlapped);
}

BOOL simulator_write(HANDLE device, const void *buffer, DWORD count, DWORD *transferred,
                     OVERLAPPED *overlapped) {
    // The simulator only reads from this buffer, through the process id and address given.
    return simulator_move(device, false, const_cast<void *>(buffer), count, transferred,
                          overlapped);
}

BOOL simulator_cancel(HANDLE) { return TRUE; }

BOOL simulator_close(HANDLE device) {
    simulator_driver_close(device);
    return TRUE;
}

} // namespace

// ---- Device-access layer -------------------------------------------------------------------

const sv_transport sv_device_transport = {
    "device",     device_open,   device_request, device_result,    device_read,
    device_write, device_cancel, device_close,   thread_last_error,
};

const sv_transport sv_simulator_transport = {
    "simulator",     simulator_open,   simulator_send,  simulator_result,  simulator_read,
    simulator_write, simulator_cancel, simulator_close, thread_last_error,
};

HANDLE driver_open(const char *path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file,
                   const sv_transport **transport) {
    if (sv_recording_wanted())
        return sv_recorded_open(path, access, share, security, disposition, flags, template_file,
                                transport);
    return sv_plain_open(path, access, share, security, disposition, flags, template_file,
                         transport);
}

HANDLE sv_plain_open(const char *path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                     DWORD disposition, DWORD flags, HANDLE template_file,
                     const sv_transport **transport) {
    *transport = nullptr;
    HANDLE device = sv_device_transport.open(path, access, share, security, disposition, flags,
                                             template_file);
    if (device != INVALID_HANDLE_VALUE) {
        *transport = &sv_device_transport;
        return device;
    }
    DWORD error = GetLastError();
    device = sv_simulator_transport.open(path, access, share, security, disposition, flags,
                                         template_file);
    if (device != INVALID_HANDLE_VALUE) {
        *transport = &sv_simulator_transport;
        return device;
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// ---- Handle checks --------------------------------------------------------------------------

int sv_check_handle(const sv_context *sv) {
    if (sv == nullptr) return SV_ERROR_SVNULL;
    if (sv->magic != SV_CONTEXT_MAGIC) return SV_ERROR_SVMAGIC;
    return SV_OK;
}

bool sv_trace_wanted(const sv_context *sv, int status) {
    return sv->trace_flags != 0 && (status != SV_OK || (sv->trace_flags & SV_TRACE_ALL) != 0);
}

const char *sv_sys_source_path() { return __FILE__; }

// ---- Lock slot choice -----------------------------------------------------------------------

namespace {

enum class slot_family { fixed, fifo, direct };

using locks_t = decltype(sv_context::locked);

// One row of the slot table. A row matches its opcode when it names no sub-code word, or when
// that payload word holds one of its two values. The first matching row wins; an opcode with no
// row uses `common`.
struct slot_rule {
    uint32_t opcode;
    int word;           // payload word index of the sub-code, 0 for none
    int32_t value_a;
    int32_t value_b;
    slot_family family;
    lock_slot locks_t::*slot; // fixed family only
    bool take_lock;
};

constexpr slot_rule slot_table[] = {
    {16, 5, 5, 5, slot_family::fixed, &locks_t::aux_b, false},
    {16, 5, 6, 6, slot_family::fixed, &locks_t::aux_a, false},
    {54, 0, 0, 0, slot_family::fifo, nullptr, true},
    {65, 0, 0, 0, slot_family::fixed, &locks_t::aux_d, true},
    {89, 4, 1, 3, slot_family::fixed, &locks_t::aux_b, true},
    {89, 0, 0, 0, slot_family::fixed, &locks_t::aux_a, true},
    {95, 0, 0, 0, slot_family::fixed, &locks_t::aux_c, true},
    {146, 0, 0, 0, slot_family::fixed, &locks_t::aux_c, true},
    {150, 0, 0, 0, slot_family::direct, nullptr, true},
};

constexpr slot_rule common_rule = {0, 0, 0, 0, slot_family::fixed, &locks_t::common, true};

// A payload word of the request; a word beyond the record's size reads as 0.
int32_t payload_word(const void *request, int word) {
    uint32_t size = static_cast<const lumstage_header *>(request)->size;
    if (size < 4u * static_cast<uint32_t>(word + 1)) return 0;
    return static_cast<int32_t>(lumstage_get32(request, 4 * static_cast<size_t>(word)));
}

const slot_rule &find_rule(uint32_t opcode, const void *request) {
    for (const slot_rule &rule : slot_table) {
        if (rule.opcode != opcode) continue;
        if (rule.word == 0) return rule;
        int32_t value = payload_word(request, rule.word);
        if (value == rule.value_a || value == rule.value_b) return rule;
    }
    return common_rule;
}

struct slot_choice {
    lock_slot *slot = nullptr;
    bool take_lock = false;
    int status = SV_OK;
};

// The per-jack requests name their jack in payload word 4.
slot_choice choose_jack_slot(sv_context *sv, slot_family family, const void *request) {
    slot_choice choice;
    int32_t jack = payload_word(request, 4);
    bool fifo = family == slot_family::fifo;
    if (jack < 0 || jack >= SV_JACK_COUNT) {
        if (fifo)
            sv_assert_box("((lumstage_fifo *) pointer)->jack < arraysize(sv->locked.fifo)",
                          sv_sys_source_path(), 458);
        else
            sv_assert_box("((lumstage_direct *) pointer)->jack < arraysize(sv->locked.direct)",
                          sv_sys_source_path(), 467);
        choice.status = SV_ERROR_PARAMETER;
        return choice;
    }
    lock_slot *slot = fifo ? &sv->locked.fifo[jack] : &sv->locked.direct[jack];
    if (slot->valid != 1) {
        choice.status = fifo ? SV_ERROR_FIFOCLOSED : SV_ERROR_DIRECT_CLOSED;
        return choice;
    }
    choice.slot = slot;
    choice.take_lock = true;
    return choice;
}

slot_choice choose_slot(sv_context *sv, uint32_t opcode, const void *request) {
    const slot_rule &rule = find_rule(opcode, request);
    if (rule.family != slot_family::fixed) return choose_jack_slot(sv, rule.family, request);
    slot_choice choice;
    choice.slot = &(sv->locked.*rule.slot);
    choice.take_lock = rule.take_lock;
    return choice;
}

// Holds the request's header swapped (opcode and client key) for the life of one call and puts
// the caller's magic back on every way out.
class header_swap {
public:
    header_swap(lumstage_header *header, uint32_t opcode, uint32_t client_key)
        : header_(header), magic_(header->magic) {
        header_->opcode = opcode;
        header_->magic = client_key;
    }
    ~header_swap() { header_->magic = magic_; }
    header_swap(const header_swap &) = delete;
    header_swap &operator=(const header_swap &) = delete;

private:
    lumstage_header *header_;
    uint32_t magic_;
};

} // namespace

// ---- Driver call ----------------------------------------------------------------------------

extern "C" int sv_driver_call(sv_handle *sv, int opcode, void *request) {
    int status = sv_check_handle(sv);
    if (status != SV_OK) return status;
    if (request == nullptr) return SV_ERROR_PARAMETER;
    auto *header = static_cast<lumstage_header *>(request);
    if (header->magic != LUMSTAGE_MAGIC) return SV_ERROR_INTERNALMAGIC;

    header_swap swap(header, static_cast<uint32_t>(opcode), sv->client_key);
    slot_choice choice = choose_slot(sv, static_cast<uint32_t>(opcode), request);
    if (choice.status != SV_OK) return choice.status;
    slot_lock guard(choice.take_lock ? choice.slot : nullptr);

    DWORD returned = 0;
    OVERLAPPED *completion = &choice.slot->overlapped;
    if (driver_ioctl(sv->transport, sv->device, LUMSTAGE_IOCTL_DIRECT, request, header->size,
                     request, header->size, &returned, completion))
        return header->result;
    DWORD error = driver_lasterror(sv->transport);
    if (error == ERROR_IO_PENDING) {
        if (driver_result(sv->transport, sv->device, completion, &returned, TRUE))
            return header->result < 0 ? SV_OK : header->result;
        // The request never completed (cancelled, or the device went away): its result word
        // still holds what the caller sent, which must not read as the driver's success.
        error = GetLastError();
    }
    sv_error_box("SV_ERROR_IOCTL_FAILED:GetLastError:%d", static_cast<int>(error));
    return SV_ERROR_IOCTL_FAILED;
}
