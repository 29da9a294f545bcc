// A DeviceServer with a handler: events are served on the server's own I/O thread.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "device_server.h"
#include "test_support.h"

using namespace qtest;
using qplat::DevEvent;
using qplat::DevEventKind;
using qplat::DeviceServer;

namespace {

// What the handler saw, for the test thread to wait on.
struct Seen {
    // Runs a DeviceServer created with a handler callback and checks, through real device calls,
    // which events the handler sees, on which thread, and what shutdown() does while it runs. Seen
    // is the shared record: the handler appends each event kind and its thread id under the lock
    // and notifies, and the test thread waits, bounded by kBoundMs, for a count. The handler
    // reaches the server through server_raw, set right after create() and before the device is
    // opened, so no event arrives while it is still null.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<DevEventKind> kinds;
    std::vector<std::thread::id> threads;

    void add(const DevEvent &e) {
        std::lock_guard<std::mutex> guard(lock);
        kinds.push_back(e.kind);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    // Returns false if the count is not reached within kBoundMs, so a missing event fails the test
    // rather than hanging it.
    bool wait_for_count(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(kBoundMs),
                                [&] { return kinds.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock);
        return kinds.size();
    }
};

class DeviceHandlerTest : public PlatformTest {};

TEST_F(DeviceHandlerTest, AnswerGivenInTheHandlerCompletesTheCallAtOnce) {
    Seen seen;
    DeviceServer *server_raw = nullptr;
    std::string error;
    auto server = DeviceServer::create(kDeviceName, &error, [&](DevEvent &e) {
        seen.add(e);
        if (e.kind != DevEventKind::Ioctl) return;
        // Answers with the input reversed, completing from inside the handler, so the synchronous
        // call returns 4 bytes.
        std::vector<uint8_t> out(e.data.rbegin(), e.data.rend());
        server_raw->complete(e.conn, e.req, out.data(), static_cast<uint32_t>(out.size()));
    });
    ASSERT_TRUE(server) << error;
    server_raw = server.get();

    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[4] = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(device, 259, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    const uint8_t reversed[4] = {4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(out, reversed, sizeof out), 0);
    ASSERT_TRUE(CloseHandle(device));

    // Open, Ioctl and Close make three; Close follows CloseHandle, so the wait comes before the
    // lists are read.
    ASSERT_TRUE(seen.wait_for_count(3));
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.kinds, (std::vector<DevEventKind>{DevEventKind::Open, DevEventKind::Ioctl,
                                                     DevEventKind::Close}));
    for (std::thread::id id : seen.threads) EXPECT_NE(id, std::this_thread::get_id());
    DevEvent e;
    EXPECT_FALSE(server->wait(&e, 0)); // nothing is queued for wait()
}

TEST_F(DeviceHandlerTest, CancelAndCloseOfAKeptRequestReachTheHandler) {
    Seen seen;
    DeviceServer *server_raw = nullptr;
    std::string error;
    auto server = DeviceServer::create(kDeviceName, &error, [&](DevEvent &e) {
        // pend with no data keeps the request, so the overlapped call stays pending; it runs
        // before add, so the request is kept by the time the test sees the Ioctl.
        if (e.kind == DevEventKind::Ioctl) server_raw->pend(e.conn, e.req, nullptr, 0);
        seen.add(e);
    });
    ASSERT_TRUE(server) << error;
    server_raw = server.get();

    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    uint8_t record[8] = {};
    EXPECT_FALSE(DeviceIoControl(device, 259, record, sizeof record, record, sizeof record,
                                 nullptr, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Cancelling the kept request is the third event; closing the handle then adds Close as the
    // fourth.
    ASSERT_TRUE(CancelIo(device));
    ASSERT_TRUE(seen.wait_for_count(3));
    ASSERT_TRUE(CloseHandle(device));
    ASSERT_TRUE(seen.wait_for_count(4));
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.kinds, (std::vector<DevEventKind>{DevEventKind::Open, DevEventKind::Ioctl,
                                                     DevEventKind::Cancel, DevEventKind::Close}));
}

TEST_F(DeviceHandlerTest, ShutdownWaitsForTheHandlerAndEndsDelivery) {
    Seen seen;
    std::mutex gate_lock;
    std::condition_variable gate_changed;
    bool gate_open = false;
    std::string error;
    auto server = DeviceServer::create(kDeviceName, &error, [&](DevEvent &e) {
        seen.add(e);
        if (e.kind != DevEventKind::Ioctl) return;
        std::unique_lock<std::mutex> guard(gate_lock);
        // Ioctl events block here until the test opens the gate, holding the handler inside the
        // call.
        gate_changed.wait(guard, [&] { return gate_open; });
    });
    ASSERT_TRUE(server) << error;

    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    OVERLAPPED first{};
    uint8_t record[8] = {};
    // The call runs on its own thread so the test thread stays free while the handler is held.
    std::thread caller([&] {
        DeviceIoControl(device, 259, record, sizeof record, record, sizeof record, nullptr, &first);
    });
    ASSERT_TRUE(seen.wait_for_count(2)); // the handler is inside the Ioctl now

    std::atomic<bool> shut{false};
    std::thread stopper([&] {
        server->shutdown();
        shut = true;
    });
    // For these 50 ms shutdown() must still be waiting on the blocked handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(shut) << "shutdown() returned while the handler was still running";
    {
        std::lock_guard<std::mutex> guard(gate_lock);
        gate_open = true;
    }
    gate_changed.notify_all();
    stopper.join();
    EXPECT_TRUE(shut);

    // After shutdown no event may reach the handler: the count taken here must not change after
    // CancelIo.
    size_t before = seen.count();
    CancelIo(device); // would be a Cancel event; the handler must not see it any more
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen.count(), before);
    CloseHandle(device);
    caller.join();
}

} // namespace
