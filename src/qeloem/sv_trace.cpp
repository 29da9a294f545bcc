// Developer diagnostics: trace lines (debugger output and the driver's log), error boxes and
// assertion boxes. None of them changes a call's result.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sv_internal.h"

namespace {

constexpr size_t box_size = 256; // at most 255 characters of a box text and the NUL

} // namespace

extern "C" int sv_trace(sv_handle *sv, const char *format, ...) {
    lumstage_trace record;
    lumstage_record_init(&record, sizeof record);
    va_list args;
    va_start(args, format);
    // A longer line is cut to the field.
    std::vsnprintf(record.text, sizeof record.text, format, args);
    va_end(args);
    OutputDebugStringA(record.text);
    if (sv == nullptr) return SV_ERROR_SVNULL;
    // A request still outstanding on the common slot owns its completion record: a new driver
    // request must not start on it.
    auto pending = std::atomic_ref<ULONG_PTR>(sv->locked.common.overlapped.Internal);
    if (pending.load(std::memory_order_relaxed) == STATUS_PENDING) {
        sv_error_box("trying to use sv_trace while driver-call/post is still pending!\nMsg:\"%s\"\n",
                     record.text);
        return SV_ACTIVE;
    }
    return sv_driver_call(sv, LUMSTAGE_OP_TRACE, &record);
}

extern "C" void sv_error_box(const char *format, ...) {
    char text[box_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    MessageBoxA(nullptr, text, "Error:QELOEM", MB_OK | MB_ICONERROR);
    OutputDebugStringA(text);
}

extern "C" void sv_assert_box(const char *expression, const char *file, int line) {
    char text[box_size];
    std::snprintf(text, sizeof text, "Assert Failed\n%s\nFile:'%s':%d", expression, file, line);
    MessageBoxA(nullptr, text, "Assert:QELOEM", MB_OK | MB_ICONERROR);
}
