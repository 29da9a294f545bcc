// Driver traffic beside sv_driver_call: the asynchronous post/wait pair on the buffered control
// code, block transfers by board offset, and the memory windows with their bookkeeping.
#include <cstring>

#include "sv_internal.h"

namespace {

constexpr uint32_t all_ones = 0xFFFFFFFFu;
constexpr int status_window_first_offset = 4096;

// Source lines that the window failure boxes name, as the field knows them.
constexpr int line_window_map = 1338;
constexpr int line_status_map = 1363;
constexpr int line_status_unmap = 1580;

// Sub-code of the mapping request of each board window, in mapping order.
constexpr int32_t window_subcode[SV_WINDOW_COUNT] = {LUMSTAGE_WINDOW_MAP, LUMSTAGE_WINDOW_MAP,
                                                     LUMSTAGE_WINDOW_MAP_THIRD};

void report_window_failure(int line, int status) {
    sv_error_box("%s:%d\nError:0x%x\n%s\n", sv_sys_source_path(), line,
                 static_cast<unsigned>(status), sv_error_text(nullptr, status));
}

int send_window_request(sv_context *sv, lumstage_window *request, int32_t subcode, uint32_t word4,
                        uint32_t word5, uint32_t word6) {
    lumstage_record_init(request, sizeof *request);
    request->word4 = word4;
    request->word5 = word5;
    request->word6 = word6;
    request->subcode = subcode;
    return sv_driver_call(sv, LUMSTAGE_OP_WINDOW, request);
}

// A block transfer on its own slot's completion record: the board offset travels in the offset
// words, and the two status words start cleared.
int block_transfer(sv_context *sv, bool read, void *buffer, int count, int offset_high,
                   int offset_low) {
    // The handle and the count are checked although no lock is taken: a bad handle or a negative
    // count must not reach the device.
    if (sv_check_handle(sv) != SV_OK || count < 0 || (buffer == nullptr && count > 0)) return -1;
    lock_slot &slot = read ? sv->locked.read : sv->locked.write;
    OVERLAPPED *completion = &slot.overlapped;
    completion->Internal = 0;
    completion->InternalHigh = 0;
    completion->Offset = static_cast<DWORD>(offset_low);
    completion->OffsetHigh = static_cast<DWORD>(offset_high);
    DWORD transferred = 0;
    const DWORD bytes = static_cast<DWORD>(count);
    const sv_transport *t = sv->transport;
    const BOOL done = read ? driver_read(t, sv->device, buffer, bytes, &transferred, completion)
                           : driver_write(t, sv->device, buffer, bytes, &transferred, completion);
    if (done) return static_cast<int>(transferred);
    if (driver_lasterror(t) != ERROR_IO_PENDING) return -1;
    if (!driver_result(t, sv->device, completion, &transferred, TRUE)) return -1;
    return static_cast<int>(transferred);
}

} // namespace

// ---- Asynchronous post and wait --------------------------------------------------------------

extern "C" int sv_driver_post(sv_handle *sv, int opcode, void *request, void *overlapped) {
    int status = sv_check_handle(sv);
    if (status != SV_OK) return status;
    auto *completion = static_cast<OVERLAPPED *>(overlapped);
    if (completion == nullptr) {
        // Taken before the request is looked at and released by the matching sv_driver_wait,
        // whatever this post returns: the wait cannot tell why a post failed.
        EnterCriticalSection(&sv->locked.common.lock);
        completion = &sv->locked.common.overlapped;
    }
    if (request == nullptr) return SV_ERROR_PARAMETER;
    auto *header = static_cast<lumstage_header *>(request);
    if (header->magic != LUMSTAGE_MAGIC) return SV_ERROR_INTERNALMAGIC;
    header->opcode = static_cast<uint32_t>(opcode);
    header->magic = sv->client_key;
    DWORD returned = 0;
    if (driver_ioctl(sv->transport, sv->device, LUMSTAGE_IOCTL_BUFFERED, request, header->size,
                     request, header->size, &returned, completion))
        status = header->result;
    else if (driver_lasterror(sv->transport) == ERROR_IO_PENDING)
        status = SV_ACTIVE;
    else
        status = SV_ERROR_IOCTL_FAILED;
    header->magic = LUMSTAGE_MAGIC;
    return status;
}

extern "C" int sv_driver_wait(sv_handle *sv, void *request, void *overlapped, int posted) {
    int status = sv_check_handle(sv);
    if (status != SV_OK) return status;
    auto *completion = static_cast<OVERLAPPED *>(overlapped);
    if (completion == nullptr) completion = &sv->locked.common.overlapped;
    auto *header = static_cast<lumstage_header *>(request);

    status = posted;
    if (posted == SV_ACTIVE) {
        DWORD returned = 0;
        if (!driver_result(sv->transport, sv->device, completion, &returned, TRUE))
            // The request never completed: its result word is still what the caller sent.
            status = SV_ERROR_IOCTL_FAILED;
        else if (header == nullptr)
            status = SV_ERROR_PARAMETER;
        else
            status = header->result < 0 ? SV_OK : header->result;
        // A late answer brings the client key back in the header; the caller gets its own.
        if (header != nullptr) header->magic = LUMSTAGE_MAGIC;
    }
    if (overlapped == nullptr) LeaveCriticalSection(&sv->locked.common.lock);
    return status;
}

// ---- Block transfers --------------------------------------------------------------------------

extern "C" int sv_driver_read(sv_handle *sv, void *buffer, int count, int offset_high,
                              int offset_low) {
    return block_transfer(sv, true, buffer, count, offset_high, offset_low);
}

extern "C" int sv_driver_write(sv_handle *sv, const void *buffer, int count, int offset_high,
                               int offset_low) {
    return block_transfer(sv, false, const_cast<void *>(buffer), count, offset_high, offset_low);
}

// ---- Memory windows ---------------------------------------------------------------------------

extern "C" int sv_window_map(sv_handle *sv, int window_a, int window_b, int status) {
    int result = sv_check_handle(sv);
    if (result != SV_OK) return result;
    if (window_a != 0 || window_b != 0) return SV_ERROR_PROGRAM;

    // The bookkeeping changes under the same lock as the requests, so that two threads mapping
    // at once neither map a window twice nor lose a use of the status window.
    slot_lock guard(&sv->locked.common);
    lumstage_window request;
    for (int i = 0; i < SV_WINDOW_COUNT; ++i) {
        sv_window_record &window = sv->window[i];
        if (window.mapped) continue;
        result = send_window_request(sv, &request, window_subcode[i], 0, 0, 0);
        if (result != SV_OK) {
            // A refused window stays unmapped (and is asked for again next time); the windows
            // behind it are not asked for, so the failure is the call's result.
            report_window_failure(line_window_map, result);
            return result;
        }
        std::memcpy(window.answer, request.answer, sizeof window.answer);
        window.mapped = 1;
    }
    if (status == 0) return result;
    sv_status_window &sw = sv->status_window;
    if (!sw.mapped) {
        result = send_window_request(sv, &request, LUMSTAGE_WINDOW_MAP_STATUS, 0, 0, all_ones);
        if (result != SV_OK) {
            report_window_failure(line_status_map, result);
            return result;
        }
        sw.base = static_cast<uintptr_t>(static_cast<uint64_t>(request.word4) |
                                         static_cast<uint64_t>(request.word5) << 32);
        sw.size = request.word6;
        sw.mapped = 1;
    }
    ++sw.use_count;
    return result;
}

extern "C" int sv_window_unmap(sv_handle *sv, int /*window_a*/, int /*window_b*/, int status) {
    int result = sv_check_handle(sv);
    if (result != SV_OK) return result;
    slot_lock guard(&sv->locked.common);
    sv_status_window &sw = sv->status_window;
    if (status != 0 && sw.mapped) --sw.use_count;
    if (!sw.mapped || sw.use_count > 0) return SV_OK;
    sw.mapped = 0;
    if (sw.base != 0) {
        // Sign-extended, as a 32-bit address travels in a 64-bit field.
        const auto base =
            static_cast<uint64_t>(static_cast<int64_t>(static_cast<intptr_t>(sw.base)));
        lumstage_window request;
        result = send_window_request(sv, &request, LUMSTAGE_WINDOW_UNMAP_STATUS,
                                     static_cast<uint32_t>(base), static_cast<uint32_t>(base >> 32),
                                     sw.size);
        if (result != SV_OK) report_window_failure(line_status_unmap, result);
        sw.base = 0;
        sw.size = 0;
    }
    return result;
}

extern "C" int sv_window_address(sv_handle *sv, int offset, void **paddress) {
    const int result = sv_check_handle(sv);
    if (result != SV_OK) return result;
    const sv_status_window &sw = sv->status_window;
    if (!sw.mapped) return SV_ERROR_PROGRAM;
    if (offset < status_window_first_offset || static_cast<uint32_t>(offset) > sw.size)
        return SV_ERROR_PARAMETER;
    if (paddress != nullptr)
        *paddress = reinterpret_cast<void *>(sw.base + static_cast<uint32_t>(offset));
    return SV_OK;
}
