// Who reads a handle's connection: the threads waiting for answers, and a background thread for
// answers nobody waits for. Each answer must reach its own request whoever reads it, and a
// thread reading for a call that ends otherwise (cancelled, closed) must let go.
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "device_server.h"
#include "test_support.h"

using namespace qtest;
using qplat::DevEvent;
using qplat::DevEventKind;
using qplat::DeviceServer;

namespace {

struct CallResult {
    BOOL ok;
    DWORD error;
    std::string answer;
};

// A synchronous DeviceIoControl with an 8-byte record, on a thread of its own.
std::future<CallResult> call_async(HANDLE device, const char *record) {
    return std::async(std::launch::async, [device, text = std::string(record, 8)] {
        char buffer[8];
        std::memcpy(buffer, text.data(), 8);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(device, 259, buffer, 8, buffer, 8, &returned, nullptr);
        DWORD error = GetLastError();
        return CallResult{ok, error, std::string(buffer, ok ? returned : 0)};
    });
}

bool within_bound(std::future<CallResult> &call) {
    return call.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
}

class DeviceReadingTest : public PlatformTest {};

TEST_F(DeviceReadingTest, AnswerNobodyWaitsForStillSignalsItsEvent) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buffer[8] = {};
    std::thread driver([&] {
        DevEvent e = next_ioctl(*server);
        server->pend(e.conn, e.req, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server->complete(e.conn, e.req, "answered", 8);
    });
    EXPECT_FALSE(DeviceIoControl(device, 259, buffer, 8, buffer, 8, nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    // No call of this handle from here on: the answer has to come in by itself.
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, kBoundMs), WAIT_OBJECT_0);
    driver.join();
    EXPECT_EQ(ov.Internal, 0u);
    EXPECT_EQ(ov.InternalHigh, 8u);
    EXPECT_EQ(std::string(buffer, 8), "answered");
    CloseHandle(ov.hEvent);
    CloseHandle(device);
}

TEST_F(DeviceReadingTest, AnswersInTheOtherOrderReachTheirOwnCallers) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    auto first = call_async(device, "first...");
    DevEvent a = next_ioctl(*server);
    auto second = call_async(device, "second..");
    DevEvent b = next_ioctl(*server);
    // Whichever thread reads, the second answer goes to the second caller first.
    server->complete(b.conn, b.req, "answer-b", 8);
    ASSERT_TRUE(within_bound(second));
    server->complete(a.conn, a.req, "answer-a", 8);
    ASSERT_TRUE(within_bound(first));
    CallResult ra = first.get(), rb = second.get();
    EXPECT_TRUE(ra.ok);
    EXPECT_TRUE(rb.ok);
    EXPECT_EQ(ra.answer, "answer-a");
    EXPECT_EQ(rb.answer, "answer-b");
    CloseHandle(device);
}

TEST_F(DeviceReadingTest, SlowCallThatHandedTheReadingOverStillGetsItsAnswer) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    auto slow = call_async(device, "slow....");
    DevEvent a = next_ioctl(*server);
    // Long enough for the slow call to hand the reading to the next caller.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) {
        auto quick = call_async(device, "quick...");
        DevEvent b = next_ioctl(*server);
        server->complete(b.conn, b.req, "quick-ok", 8);
        ASSERT_TRUE(within_bound(quick));
        EXPECT_EQ(quick.get().answer, "quick-ok");
    }
    // Nobody else calls any more: the answer still has to reach the slow call.
    server->complete(a.conn, a.req, "slow--ok", 8);
    ASSERT_TRUE(within_bound(slow));
    EXPECT_EQ(slow.get().answer, "slow--ok");
    CloseHandle(device);
}

TEST_F(DeviceReadingTest, CallWaitingForAnAnswerEndsWhenCancelledOrClosed) {
    enum class End { Cancel, Close };
    for (End end : {End::Cancel, End::Close}) {
        auto server = serve();
        HANDLE device = open_device();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        auto call = call_async(device, "never...");
        next_ioctl(*server); // never answered
        // Time for the caller to settle into reading the connection for its answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (end == End::Cancel)
            EXPECT_TRUE(CancelIo(device));
        else
            EXPECT_TRUE(CloseHandle(device));
        ASSERT_TRUE(within_bound(call)) << "the waiting call did not end";
        CallResult r = call.get();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, ERROR_OPERATION_ABORTED);
        if (end == End::Cancel) {
            // The handle goes on working.
            std::thread driver([&] {
                DevEvent e = next_ioctl(*server);
                server->complete(e.conn, e.req, "again...", 8);
            });
            auto again = call_async(device, "request.");
            ASSERT_TRUE(within_bound(again));
            driver.join();
            EXPECT_EQ(again.get().answer, "again...");
            CloseHandle(device);
        }
    }
}

} // namespace
