// GetOverlappedResult on an OVERLAPPED that no request of the handle uses: it goes by the
// OVERLAPPED alone, whatever the handle, as Windows does.
#include <string>

#include <gtest/gtest.h>

#include "semantics.h"

namespace semantics {
namespace {

constexpr ULONG_PTR kCancelled = 0xC0000120u;         // STATUS_CANCELLED
constexpr ULONG_PTR kNotConnected = 0xC000009Du;      // STATUS_DEVICE_NOT_CONNECTED
constexpr ULONG_PTR kWin32Error1234 = 0xC0070000u | 1234; // a Windows error carried as a status
constexpr ULONG_PTR kBareError = ERROR_OPERATION_ABORTED; // not a status at all
constexpr DWORD kNoErrorForStatus = 317;               // ERROR_MR_MID_NOT_FOUND
constexpr ULONG_PTR kBytes = 0xABCD;
constexpr DWORD kUntouched = 7;

enum class EventUse { Signalled, NotSignalled, SignalledTagged, None };
enum class HandleUse { Null, OtherEvent, SignalledEvent };

struct ResultCase {
    ULONG_PTR internal;
    EventUse event;
    HandleUse handle;
    BOOL wait;
    BOOL result;
    DWORD error;       // when it fails
    DWORD transferred; // what the count says afterwards
    const char *label;
};

class OverlappedResult : public testing::TestWithParam<ResultCase> {};

TEST_P(OverlappedResult, FollowsTheOverlapped) {
    const ResultCase &c = GetParam();
    HANDLE event = CreateEventA(nullptr, TRUE, c.event != EventUse::NotSignalled, nullptr);
    HANDLE other = CreateEventA(nullptr, TRUE, c.handle == HandleUse::SignalledEvent, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(other, nullptr);
    OVERLAPPED ov{};
    ov.Internal = c.internal;
    ov.InternalHigh = kBytes;
    ov.hEvent = c.event == EventUse::None ? nullptr
                : c.event == EventUse::SignalledTagged
                    ? reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1)
                    : event;
    HANDLE handle = c.handle == HandleUse::Null ? nullptr : other;
    DWORD transferred = kUntouched;
    SetLastError(0xDEAD);
    EXPECT_EQ(GetOverlappedResult(handle, &ov, &transferred, c.wait), c.result);
    EXPECT_EQ(GetLastError(), c.result ? 0xDEADu : c.error);
    EXPECT_EQ(transferred, c.transferred);
    CloseHandle(event);
    CloseHandle(other);
}

const ResultCase result_cases[] = {
    // Pending with a signalled event: waits on the event (not the handle) and reports the count.
    {STATUS_PENDING, EventUse::Signalled, HandleUse::Null, TRUE, TRUE, 0, kBytes,
     "PendingNullHandle"},
    {STATUS_PENDING, EventUse::Signalled, HandleUse::OtherEvent, TRUE, TRUE, 0, kBytes,
     "PendingOtherHandle"},
    {STATUS_PENDING, EventUse::SignalledTagged, HandleUse::Null, TRUE, TRUE, 0, kBytes,
     "PendingTaggedEvent"},
    // Without an event it waits on the handle.
    {STATUS_PENDING, EventUse::None, HandleUse::SignalledEvent, TRUE, TRUE, 0, kBytes,
     "PendingNoEventSignalledHandle"},
    {STATUS_PENDING, EventUse::None, HandleUse::Null, TRUE, FALSE, ERROR_INVALID_HANDLE, kUntouched,
     "PendingNoEventNullHandle"},
    // Not waiting while pending: 996, the count untouched.
    {STATUS_PENDING, EventUse::NotSignalled, HandleUse::Null, FALSE, FALSE, ERROR_IO_INCOMPLETE,
     kUntouched, "PendingNoWait"},
    // Over already: no wait, the count and the status's error.
    {0, EventUse::NotSignalled, HandleUse::Null, TRUE, TRUE, 0, kBytes, "Succeeded"},
    {kCancelled, EventUse::NotSignalled, HandleUse::Null, FALSE, FALSE, ERROR_OPERATION_ABORTED,
     kBytes, "Cancelled"},
    {kNotConnected, EventUse::NotSignalled, HandleUse::Null, FALSE, FALSE,
     ERROR_DEVICE_NOT_CONNECTED, kBytes, "NotConnected"},
    {kWin32Error1234, EventUse::NotSignalled, HandleUse::Null, FALSE, FALSE, 1234, kBytes,
     "CarriedWindowsError"},
    {kBareError, EventUse::NotSignalled, HandleUse::Null, FALSE, FALSE, kNoErrorForStatus, kBytes,
     "UnknownStatus"},
};

INSTANTIATE_TEST_SUITE_P(Table, OverlappedResult, testing::ValuesIn(result_cases),
                         [](const testing::TestParamInfo<ResultCase> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
} // namespace semantics
