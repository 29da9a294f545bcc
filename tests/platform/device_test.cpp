// Devices: CreateFileA/DeviceIoControl/ReadFile/WriteFile/GetOverlappedResult/CancelIo against a
// DeviceServer in this process, in another process, and with clients in other processes.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <dirent.h>

#include "device_server.h"
#include "internal.h"
#include "test_support.h"

using namespace qtest;
using qplat::DevEvent;
using qplat::DevEventKind;
using qplat::DeviceServer;

namespace {

// Runs fn on another thread and gives up (failing the whole test program) when it does not
// return within the bound, so a hang shows as a failure. The thread is joined once its result
// is in: no test leaves a thread behind for the next one.
template <class F> auto bounded(F fn) {
    // The task is held through a shared_ptr that the helper's lambda copies, so the task stays
    // alive for as long as the helper runs, even when the helper is detached and this frame is
    // gone.
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(fn);
    auto result = task->get_future();
    std::thread helper([task] { (*task)(); });
    // A call that does not finish within kBoundMs aborts the whole program, so a hang in the call
    // under test fails quickly instead of stalling the run.
    if (result.wait_for(std::chrono::milliseconds(kBoundMs)) != std::future_status::ready) {
        helper.detach(); // stuck in the call; the program ends here anyway
        ADD_FAILURE() << "call did not return";
        std::abort();
    }
    // The future is ready, so the helper has finished or is about to, and join returns promptly. A
    // thread that is still joinable when it is destroyed would call std::terminate.
    helper.join();
    return result.get();
}

// Holds a call's result together with the last error, so one thread can hand both back to another.
struct Outcome {
    BOOL ok;
    DWORD error; // the waiting thread's last error
};

// GetOverlappedResult with wait TRUE, bounded.
Outcome wait_result(HANDLE device, OVERLAPPED *ov, DWORD *transferred) {
    // Captures by value so the helper holds copies of the handle and pointers rather than
    // references to this function's parameters. The last error is read inside the helper because
    // it belongs to the thread that made the call.
    return bounded([=] {
        BOOL ok = GetOverlappedResult(device, ov, transferred, TRUE);
        return Outcome{ok, GetLastError()};
    });
}

// Owns a manual-reset event that starts unsignalled and is closed on destruction. signalled()
// polls it with a zero timeout, so it never blocks.
struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(ov.hEvent); }
    bool signalled() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
};

// Serves the device, holds every request pending (answering "held"), and says so with a byte on
// file descriptor args[0], once when serving and once per request, until it is killed.
QTEST_CHILD_ROLE(holding_server) {
    // args[0] is the write end of the parent's pipe, passed as a number.
    const int ready = static_cast<int>(number(args.at(0)));
    auto server = DeviceServer::create(kDeviceName, nullptr);
    // Exit codes 1, 2 and 3 tell the parent which step failed.
    if (!server) return 1;
    // The first byte goes out only after create succeeded, so the parent can open the device as
    // soon as it reads it.
    char c = 'r';
    if (write(ready, &c, 1) != 1) return 2;
    DevEvent e;
    // The loop ends when no event arrives within kBoundMs, which is a bound if the parent never
    // kills this child.
    while (server->wait(&e, kBoundMs)) {
        if (e.kind == DevEventKind::Ioctl) {
            // The in-place answer "held" reaches the caller's buffer at once. The byte written
            // next tells the parent the request is pending, so it kills this child only after that
            // point.
            server->pend(e.conn, e.req, "held", 4);
            if (write(ready, &c, 1) != 1) return 3;
        }
    }
    return 0;
}

// Opens the device, sends one request and ends with it pending and the handle open.
QTEST_CHILD_ROLE(dying_client) {
    HANDLE device = open_device();
    if (device == INVALID_HANDLE_VALUE) return 1;
    // Static, so the buffer and OVERLAPPED stay valid while the request is still pending as the
    // process exits.
    static char buffer[4];
    static OVERLAPPED ov;
    // The handle is left open and the request unanswered on purpose: the server should see the
    // process exit itself as a cancel and a close.
    DeviceIoControl(device, 259, buffer, 4, buffer, 4, nullptr, &ov);
    return 0;
}

class DeviceTest : public PlatformTest {};

TEST_F(DeviceTest, OpenOfAMissingDeviceFailsWithFileNotFound) {
    // Clearing the last error first keeps a stale ERROR_FILE_NOT_FOUND from passing the check.
    SetLastError(0);
    EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A bare name without the device prefix is not found either.
    EXPECT_EQ(CreateFileA("QELDriver0", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceTest, DeviceIsGoneWithItsServer) {
    auto server = serve();
    // Destroying the server withdraws the name at once.
    server.reset();
    EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    server = serve(); // and the name can be served again
    HANDLE device = open_device();
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

// The descriptors open in this process now.
std::set<int> open_descriptors() {
    // Each entry under /proc/self/fd names one open descriptor. If the directory cannot be opened,
    // the result is empty.
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
    // opendir holds a descriptor of its own, which also appears in the listing. It is removed so
    // the set holds only the caller's descriptors.
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}

TEST_F(DeviceTest, MissingDevicesKeepOneSocketAndAForkedChildLetsGoOfIt) {
    // The first miss creates the socket that later misses keep and reuse.
    EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
    // The snapshot is taken after that first miss, so it already includes the kept socket.
    const std::set<int> kept = open_descriptors();
    // Sixteen further misses must leave the descriptor set unchanged, which shows that no socket
    // leaks per attempt.
    for (int i = 0; i < 16; ++i) {
        SetLastError(0);
        EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(open_descriptors(), kept); // the refused socket tries the next name

    // The kept socket is shared with a forked child: the child must not connect it under its
    // parent, so it closes its copy.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child must have exactly one descriptor fewer, namely the kept socket, than the parent's
    // snapshot. _exit skips the parent's exit handlers and test teardown in the child.
    if (child == 0) _exit(open_descriptors().size() + 1 == kept.size() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // And the parent's kept socket still opens a device.
    auto server = serve();
    HANDLE device = open_device();
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

TEST_F(DeviceTest, NameTooLongForASocketAddressIsRefused) {
    // 200 characters are more than a socket address can hold, so both the client and the server
    // refuse the name rather than truncate it.
    std::string path = "\\\\.\\" + std::string(200, 'N');
    EXPECT_EQ(open_device(path.c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    std::string error;
    EXPECT_FALSE(DeviceServer::create(std::string(200, 'N'), &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(DeviceTest, ServerSeesOpenAndCloseOfEachConnection) {
    auto server = serve();
    // Starting at 0 also requires the first connection id to be nonzero.
    uint64_t previous = 0;
    for (int i = 0; i < 2; ++i) {
        HANDLE device = open_device();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        CloseHandle(device);
        DevEvent open, close;
        // Open and Close arrive in that order, one after the other, for a single connection.
        ASSERT_TRUE(server->wait(&open, kBoundMs));
        ASSERT_TRUE(server->wait(&close, kBoundMs));
        EXPECT_EQ(open.kind, DevEventKind::Open);
        EXPECT_EQ(close.kind, DevEventKind::Close);
        EXPECT_EQ(open.conn, close.conn);
        EXPECT_NE(open.conn, previous); // ids are not reused
        previous = open.conn;
    }
}

TEST_F(DeviceTest, ShutdownEndsEveryWait) {
    auto server = serve();
    // A wait with timeout -1 has no bound. Only shutdown can end it, and it must then return
    // false.
    std::thread waiter([&] {
        DevEvent e;
        EXPECT_FALSE(server->wait(&e, -1));
    });
    server->shutdown();
    waiter.join();
    HANDLE device = open_device(); // still published; only the waits are over
    DevEvent e;
    // After shutdown, wait returns false even though the open above has just happened.
    EXPECT_FALSE(server->wait(&e, 0));
    CloseHandle(device);
}

TEST_F(DeviceTest, DeviceOfAnotherNamespaceIsNotSeen) {
    auto server = serve();
    // Only the client's lookup changes namespace. The server was published under ns_ before this
    // line.
    setenv("QELOEM_NAMESPACE", (ns_ + "-other").c_str(), 1);
    EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceTest, SecondServerOfTheSameNameIsRefused) {
    auto server = serve();
    std::string error;
    EXPECT_FALSE(DeviceServer::create(kDeviceName, &error));
    // The refusal message must say that the name is served already.
    EXPECT_NE(error.find("served already"), std::string::npos) << error;
}

TEST_F(DeviceTest, OpenIsExclusiveAndFreeAgainRightAfterClose) {
    auto server = serve();
    HANDLE first = open_device();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    DevEvent e;
    ASSERT_TRUE(server->wait(&e, kBoundMs));
    EXPECT_EQ(e.kind, DevEventKind::Open);
    // The Open event carries the pid of the opening process.
    EXPECT_EQ(e.pid, static_cast<uint32_t>(getpid()));

    // A second open while the first handle is still open is refused with ERROR_ACCESS_DENIED.
    EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // The library's instance search closes and reopens at once; the close must be seen first.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(CloseHandle(first));
        first = open_device();
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << "round " << i << " error " << GetLastError();
    }
    EXPECT_TRUE(CloseHandle(first));
}

TEST_F(DeviceTest, RefusedOpensFailWithTheServersErrorAndAreNotReported) {
    auto server = serve();
    const uint32_t errors[] = {ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE};
    for (uint32_t error : errors) {
        // refuse_opens sets the error that later opens fail with. Passing 0 below lets opens
        // through again.
        server->refuse_opens(error);
        EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), error);
    }
    server->refuse_opens(0);
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    DevEvent e;
    ASSERT_TRUE(server->wait(&e, kBoundMs));
    EXPECT_EQ(e.kind, DevEventKind::Open);
    // Only the one accepted open produced an event.
    EXPECT_FALSE(server->wait(&e, 0)); // the refused ones left no trace
    CloseHandle(device);
}

TEST_F(DeviceTest, RequestCompletedAtOnceFillsTheAnswerAndTheOverlapped) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // The driver answers from another thread while DeviceIoControl blocks. Because the server
    // completes rather than pends, the call returns TRUE even though an OVERLAPPED is given.
    std::thread driver([&] {
        DevEvent e = next_request(*server);
        EXPECT_EQ(e.kind, DevEventKind::Ioctl);
        EXPECT_EQ(e.code, 259u);
        EXPECT_EQ(e.out_size, 16u);
        EXPECT_EQ(std::string(e.data.begin(), e.data.end()), std::string("question", 8));
        // The 19-byte answer is longer than the 16-byte output buffer: only "answer-is-forty-"
        // fits, and returned reports 16.
        EXPECT_TRUE(server->complete(e.conn, e.req, "answer-is-forty-two", 19));
    });
    char buffer[16] = "question";
    Overlapped o;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, 259, buffer, 8, buffer, sizeof buffer, &returned, &o.ov));
    driver.join();
    EXPECT_EQ(returned, 16u); // clipped to the output buffer
    EXPECT_EQ(std::string(buffer, 16), std::string("answer-is-forty-"));
    // Internal holds the status and InternalHigh the byte count. Both are filled on immediate
    // completion, and the event is set.
    EXPECT_EQ(o.ov.Internal, 0u);
    EXPECT_EQ(o.ov.InternalHigh, 16u);
    EXPECT_TRUE(o.signalled());
    CloseHandle(device);
}

TEST_F(DeviceTest, ServerErrorFailsTheRequestWithoutTouchingTheBuffer) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::thread driver([&] {
        DevEvent e = next_request(*server);
        // The error completion carries a payload "xxxx" that must not be copied out.
        EXPECT_TRUE(server->complete(e.conn, e.req, "xxxx", 4, ERROR_GEN_FAILURE));
    });
    char buffer[4] = {'a', 'b', 'c', 'd'};
    Overlapped o;
    // Starts at 7 so that any write to it could be seen. Its value after the call is not checked.
    DWORD returned = 7;
    EXPECT_FALSE(DeviceIoControl(device, 259, buffer, 4, buffer, 4, &returned, &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    driver.join();
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(o.ov.Internal, kStatusUnsuccessful); // what Windows leaves there for error 31
    CloseHandle(device);
}

TEST_F(DeviceTest, PendingRequestShowsItsInPlaceAnswerAtOnceAndItsFinalAnswerLater) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    DevEvent request;
    std::thread driver([&] {
        request = next_request(*server);
        // The first pend's data is written into the caller's buffer right away. A second pend on
        // the same request is accepted but changes nothing.
        EXPECT_TRUE(server->pend(request.conn, request.req, "inplace!", 8));
        EXPECT_TRUE(
            server->pend(request.conn, request.req, "ignored!", 8)); // only the first counts
    });
    char buffer[8] = {};
    Overlapped o;
    EXPECT_FALSE(DeviceIoControl(device, 259, buffer, 8, buffer, 8, nullptr, &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    driver.join();
    EXPECT_EQ(std::string(buffer, 8), "inplace!");
    // While pending, Internal is STATUS_PENDING and the event is unset. A non-waiting
    // GetOverlappedResult reports ERROR_IO_INCOMPLETE.
    EXPECT_EQ(o.ov.Internal, STATUS_PENDING);
    EXPECT_FALSE(o.signalled());
    DWORD transferred = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &o.ov, &transferred, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    std::thread later([&] {
        // The delay lets GetOverlappedResult reach its blocking wait before the answer arrives in
        // most runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(server->complete(request.conn, request.req, "final", 5));
    });
    EXPECT_TRUE(wait_result(device, &o.ov, &transferred).ok);
    later.join();
    EXPECT_EQ(transferred, 5u);
    // The 5-byte final answer overwrites only the first 5 bytes of "inplace!", leaving "finalce!".
    EXPECT_EQ(std::string(buffer, 8), std::string("finalce!"));
    EXPECT_EQ(o.ov.Internal, 0u);
    EXPECT_TRUE(o.signalled());
    // A request answered once cannot be completed again.
    EXPECT_FALSE(server->complete(request.conn, request.req, "again", 5)); // answered already
    CloseHandle(device);
}

TEST_F(DeviceTest, SynchronousCallWaitsThroughAPendingAnswer) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::thread driver([&] {
        DevEvent e = next_request(*server);
        // Without an OVERLAPPED the call does not return on the pend. It waits for the completion,
        // and returned reports the 6 bytes of "second".
        server->pend(e.conn, e.req, "first", 5);
        server->complete(e.conn, e.req, "second", 6);
    });
    char buffer[8] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, 256, buffer, 8, buffer, 8, &returned, nullptr));
    driver.join();
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(std::string(buffer, 6), "second");
    CloseHandle(device);
}

// A caller first waits for its answer in a plain read bounded by the connection's receive
// timeout, and then in poll. An answer that comes only once that first look is over reaches the
// caller all the same, and the handle goes on with quick answers afterwards.
TEST_F(DeviceTest, AnswerAfterTheFirstLookReachesTheCaller) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Counts calls whose first timed read at the connection found no answer. The snapshot lets the
    // test wait for a rise caused by this call.
    const uint64_t misses = qplat::detail::device_first_look_misses();
    std::thread driver([&] {
        DevEvent e = next_request(*server);
        // Holding the answer back until the counter rises means the answer can only be received by
        // the poll phase.
        EXPECT_TRUE(eventually([&] { return qplat::detail::device_first_look_misses() > misses; }));
        server->complete(e.conn, e.req, "late", 4);
        // A second request, answered at once, checks that the connection is still in step after
        // the late answer.
        e = next_request(*server);
        server->complete(e.conn, e.req, "quick", 5);
    });
    char buffer[8] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, 256, buffer, 8, buffer, 8, &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(std::string(buffer, 4), "late");
    EXPECT_TRUE(DeviceIoControl(device, 256, buffer, 8, buffer, 8, &returned, nullptr));
    driver.join();
    EXPECT_EQ(returned, 5u);
    EXPECT_EQ(std::string(buffer, 5), "quick");
    CloseHandle(device);
}

// CancelIo from another thread ends a synchronous call that waits for an answer, whether the call
// is still in its first look at the connection or already waiting in poll; CloseHandle likewise.
TEST_F(DeviceTest, CancelIoAndCloseHandleEndASynchronousCallWhereverItWaits) {
    // Cancel or close, each either right away or only after the call has moved past its first look
    // into poll.
    enum class End { CancelAtOnce, CancelAfterFirstLook, CloseAtOnce, CloseAfterFirstLook };
    for (End end : {End::CancelAtOnce, End::CancelAfterFirstLook, End::CloseAtOnce,
                    End::CloseAfterFirstLook}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto server = serve();
        HANDLE device = open_device();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        const uint64_t misses = qplat::detail::device_first_look_misses();
        // std::async with launch::async runs the blocking call on its own thread. The handle is
        // captured by value.
        auto call = std::async(std::launch::async, [device] {
            char buffer[8] = {};
            DWORD returned = 0;
            BOOL ok = DeviceIoControl(device, 256, buffer, 8, buffer, 8, &returned, nullptr);
            return Outcome{ok, GetLastError()};
        });
        // Waiting for the request to reach the server ensures the cancel or close comes after the
        // call has sent it.
        next_request(*server); // never answered
        if (end == End::CancelAfterFirstLook || end == End::CloseAfterFirstLook) {
            ASSERT_TRUE(eventually(
                [&] { return qplat::detail::device_first_look_misses() > misses; }));
        }
        const bool cancel = end == End::CancelAtOnce || end == End::CancelAfterFirstLook;
        // Close ends the handle, so only the cancel cases close it afterwards.
        EXPECT_TRUE(cancel ? CancelIo(device) : CloseHandle(device));
        ASSERT_EQ(call.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
        Outcome outcome = call.get();
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, ERROR_OPERATION_ABORTED);
        if (cancel) CloseHandle(device);
    }
}

// Pends one request and returns its event; the caller's DeviceIoControl has returned 997.
DevEvent pend_one(DeviceServer &server, HANDLE device, char *buffer, DWORD size, OVERLAPPED *ov) {
    // The driver writes request, and this thread reads it only after join, which orders the two
    // accesses.
    DevEvent request;
    std::thread driver([&] {
        request = next_request(server);
        // Pending with no in-place data leaves the caller's buffer as it was.
        server.pend(request.conn, request.req, nullptr, 0);
    });
    BOOL ok = DeviceIoControl(device, 259, buffer, size, buffer, size, nullptr, ov);
    // Read before join so that nothing else on this thread can change the last error first.
    DWORD error = GetLastError();
    driver.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, ERROR_IO_PENDING);
    return request;
}

TEST_F(DeviceTest, CancelIoEndsPendingRequestsAndDropsLaterAnswers) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    char buffer[4] = {'k', 'e', 'e', 'p'};
    Overlapped o;
    DevEvent request = pend_one(*server, device, buffer, 4, &o.ov);

    EXPECT_TRUE(CancelIo(device));
    // CancelIo completes the pending request itself: the status becomes kStatusCancelled and the
    // event is set, so the waiting GetOverlappedResult below returns at once with
    // ERROR_OPERATION_ABORTED.
    EXPECT_EQ(o.ov.Internal, kStatusCancelled);
    EXPECT_TRUE(o.signalled());
    DWORD transferred = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &o.ov, &transferred, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    // The server learns of the cancel as an event with the same request id, and a later completion
    // of that id returns false.
    DevEvent e = next_request(*server);
    EXPECT_EQ(e.kind, DevEventKind::Cancel);
    EXPECT_EQ(e.req, request.req);
    EXPECT_FALSE(server->complete(request.conn, request.req, "late", 4));
    // The handle stays usable.
    std::thread driver([&] {
        DevEvent next = next_request(*server);
        server->complete(next.conn, next.req, "ok", 2);
    });
    // The server completes rather than pends, so the call returns TRUE. The 2-byte answer "ok"
    // overwrites the start of "keep", giving "okep".
    EXPECT_TRUE(DeviceIoControl(device, 259, buffer, 4, buffer, 4, nullptr, &o.ov));
    driver.join();
    EXPECT_EQ(std::string(buffer, 4), "okep");
    CloseHandle(device);
}

TEST_F(DeviceTest, CloseHandleEndsPendingRequestsAndTheServerSeesCancelThenClose) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    char buffer[4] = {};
    Overlapped o;
    DevEvent request = pend_one(*server, device, buffer, 4, &o.ov);
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_EQ(o.ov.Internal, kStatusCancelled);
    EXPECT_TRUE(o.signalled());
    // Closing with a request pending shows up at the server as Cancel for that request and then
    // Close for the connection, in that order.
    DevEvent cancel = next_request(*server);
    EXPECT_EQ(cancel.kind, DevEventKind::Cancel);
    EXPECT_EQ(cancel.req, request.req);
    DevEvent close = next_request(*server);
    EXPECT_EQ(close.kind, DevEventKind::Close);
    EXPECT_EQ(close.conn, request.conn);
    EXPECT_FALSE(server->complete(request.conn, request.req, "late", 4));
    // The handle is already gone, so a second close fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(device));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceTest, ServerGoingAwayFailsPendingAndLaterRequests) {
    enum class End { Destroyed, Disconnected };
    for (End end : {End::Destroyed, End::Disconnected}) {
        auto server = serve();
        HANDLE device = open_device();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        char buffer[4] = {};
        Overlapped o;
        DevEvent request = pend_one(*server, device, buffer, 4, &o.ov);
        // Destroying the server and disconnecting the single connection are both checked, and both
        // must end the same way.
        if (end == End::Destroyed)
            server.reset();
        else
            server->disconnect(request.conn);
        DWORD transferred;
        // The pending request ends with ERROR_DEVICE_NOT_CONNECTED. So does every later request on
        // the same handle, but CloseHandle still succeeds.
        Outcome outcome = wait_result(device, &o.ov, &transferred);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_TRUE(o.signalled());
        EXPECT_FALSE(DeviceIoControl(device, 259, buffer, 4, buffer, 4, nullptr, &o.ov));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_TRUE(CloseHandle(device));
    }
}

TEST_F(DeviceTest, ServerProcessKilledEndsPendingRequestsWithAnError) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child gets the write end of the pipe and reports through it.
    pid_t child = start_child("holding_server", {arg(ready[1])});
    close(ready[1]); // the child's copy is the only writer: its early end shows as end of file
    ASSERT_GT(child, 0);
    char c;
    // The first byte says the child is serving the device.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    char buffer[4] = {};
    Overlapped o;
    EXPECT_FALSE(DeviceIoControl(device, 259, buffer, 4, buffer, 4, nullptr, &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The child's pend put its in-place answer "held" into the buffer before DeviceIoControl
    // returned.
    EXPECT_EQ(std::string(buffer, 4), "held");
    // The second byte says the request is held, so the kill comes after the pend.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(child, SIGKILL);
    DWORD transferred;
    Outcome outcome = wait_result(device, &o.ov, &transferred);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(DeviceIoControl(device, 259, buffer, 4, buffer, 4, nullptr, &o.ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(device);
    // This also reaps the killed child.
    EXPECT_EQ(wait_child(child), -1); // killed
    close(ready[0]);
}

TEST_F(DeviceTest, ClientProcessDyingIsSeenAsCancelAndClose) {
    auto server = serve();
    pid_t child = start_child("dying_client");
    ASSERT_GT(child, 0);
    DevEvent open;
    // The first event must be the child's open, carrying the child's pid.
    ASSERT_TRUE(server->wait(&open, kBoundMs));
    EXPECT_EQ(open.kind, DevEventKind::Open);
    EXPECT_EQ(open.pid, static_cast<uint32_t>(child));
    DevEvent request = next_request(*server);
    EXPECT_EQ(request.kind, DevEventKind::Ioctl);
    EXPECT_EQ(request.pid, static_cast<uint32_t>(child));
    // Kept pending with no data, so the request is still outstanding when the child exits.
    server->pend(request.conn, request.req, nullptr, 0);
    // The child returns 0 without closing its handle. Its exit alone must produce the Cancel and
    // Close events below.
    EXPECT_EQ(wait_child(child), 0);
    DevEvent cancel = next_request(*server);
    EXPECT_EQ(cancel.kind, DevEventKind::Cancel);
    EXPECT_EQ(cancel.req, request.req);
    EXPECT_EQ(next_request(*server).kind, DevEventKind::Close);
    // The device is free for the next client.
    HANDLE device = open_device();
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

TEST_F(DeviceTest, ReadFileAndWriteFileCarryTheBoardOffset) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::thread driver([&] {
        DevEvent w = next_request(*server);
        EXPECT_EQ(w.kind, DevEventKind::Write);
        // Offset 0x200 with OffsetHigh 1 combine into (1 << 32) + 0x200 = 0x100000200.
        EXPECT_EQ(w.offset, 0x100000200ull);
        EXPECT_EQ(std::string(w.data.begin(), w.data.end()), "block");
        // A completion with no data but a size of 5 reports 5 bytes written.
        server->complete(w.conn, w.req, nullptr, 5);
        DevEvent r = next_request(*server);
        EXPECT_EQ(r.kind, DevEventKind::Read);
        EXPECT_EQ(r.offset, 0x300ull);
        EXPECT_EQ(r.out_size, 6u);
        // Pend and then complete: the 8-byte "readback" is clipped to the 6-byte buffer, giving
        // "readba".
        server->pend(r.conn, r.req, nullptr, 0);
        server->complete(r.conn, r.req, "readback", 8);
    });
    Overlapped o;
    o.ov.Offset = 0x200;
    o.ov.OffsetHigh = 1;
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(device, "block", 5, &done, &o.ov));
    EXPECT_EQ(done, 5u);
    char buffer[6] = {};
    o.ov.Offset = 0x300;
    o.ov.OffsetHigh = 0;
    BOOL ok = ReadFile(device, buffer, sizeof buffer, &done, &o.ov);
    // Accepts either outcome: pending, then waited for, or already complete when ReadFile returns.
    if (!ok) {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_TRUE(GetOverlappedResult(device, &o.ov, &done, TRUE));
    }
    driver.join();
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(std::string(buffer, 6), "readba");
    CloseHandle(device);
}

// Messages up to 1 KiB of payload leave in one piece from a copy, larger ones in two; a large
// answer fills the server's socket and leaves in several sends.
TEST_F(DeviceTest, RequestsAndAnswersOfEverySizeArriveWhole) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Sizes straddle the 1 KiB payload boundary and include 3 MiB (3 << 20 = 3145728 bytes) for
    // the multi-send case.
    for (size_t size : {size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{3} << 20}) {
        std::vector<uint8_t> question(size), answer(size);
        // The byte pattern depends on both the index and the size, so data from a different size
        // or offset would not match.
        for (size_t i = 0; i < size; ++i) question[i] = static_cast<uint8_t>(i * 7 + size);
        std::thread driver([&] {
            DevEvent e = next_request(*server);
            EXPECT_EQ(e.data, question) << size;
            // The answer is the request reversed, so a piece that arrives out of place shows up as
            // a mismatch.
            std::vector<uint8_t> reply(e.data.rbegin(), e.data.rend());
            server->complete(e.conn, e.req, reply.data(), static_cast<uint32_t>(reply.size()));
        });
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(device, 259, question.data(), static_cast<DWORD>(size),
                                    answer.data(), static_cast<DWORD>(size), &returned, nullptr));
        driver.join();
        EXPECT_EQ(returned, size);
        EXPECT_TRUE(std::equal(answer.begin(), answer.end(), question.rbegin())) << size;
    }
    CloseHandle(device);
}

TEST_F(DeviceTest, ReadAndWriteWithoutOverlappedAreSynchronousAtOffsetZero) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::thread driver([&] {
        DevEvent w = next_request(*server);
        // Without an OVERLAPPED, the request is sent at offset 0.
        EXPECT_EQ(w.offset, 0u);
        // The synchronous WriteFile waits through the pend, and the 3 given on completion becomes
        // its byte count.
        server->pend(w.conn, w.req, nullptr, 0);
        server->complete(w.conn, w.req, nullptr, 3);
        DevEvent r = next_request(*server);
        EXPECT_EQ(r.offset, 0u);
        // An error completion makes the synchronous ReadFile return FALSE with that error.
        server->complete(r.conn, r.req, nullptr, 0, ERROR_GEN_FAILURE);
    });
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(device, "abc", 3, &done, nullptr));
    EXPECT_EQ(done, 3u);
    char buffer[3];
    EXPECT_FALSE(ReadFile(device, buffer, 3, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    driver.join();
    CloseHandle(device);
}

TEST_F(DeviceTest, ThreadsShareOneHandleEachWithItsOwnOverlapped) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    constexpr int kThreads = 6;
    // The driver keeps every request pending and answers them in reverse order, each with the
    // number its input carried plus one.
    std::thread driver([&] {
        // Collects all six requests pending before answering any, so every caller is waiting at
        // the same time.
        std::vector<DevEvent> held;
        while (held.size() < kThreads) {
            DevEvent e = next_request(*server);
            if (e.kind != DevEventKind::Ioctl) return;
            server->pend(e.conn, e.req, nullptr, 0);
            held.push_back(e);
        }
        // Reverse order means each answer arrives in a different order from its request. A caller
        // gets i + 1001 only if answers are matched by request rather than by arrival.
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            int32_t word;
            // Each request carries a 4-byte word, and memcpy reads it without any alignment
            // assumption.
            std::memcpy(&word, it->data.data(), 4);
            ++word;
            server->complete(it->conn, it->req, &word, 4);
        }
    });
    std::atomic<int> good{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kThreads; ++i) {
        callers.emplace_back([&, i] {
            // Each thread has its own OVERLAPPED and event, so the completions do not signal one
            // another.
            Overlapped o;
            int32_t word = i + 1000;
            BOOL ok = DeviceIoControl(device, 259, &word, 4, &word, 4, nullptr, &o.ov);
            if (!ok && GetLastError() == ERROR_IO_PENDING) {
                DWORD n;
                ok = GetOverlappedResult(device, &o.ov, &n, TRUE);
            }
            if (ok && word == i + 1001) ++good;
        });
    }
    for (auto &t : callers) t.join();
    driver.join();
    EXPECT_EQ(good.load(), kThreads);
    CloseHandle(device);
}

TEST_F(DeviceTest, BuffersBeyondTheConnectionsLimitAreRefusedAndTheHandleStaysUsable) {
    auto server = serve();
    HANDLE device = open_device();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // (64 << 20) + 1 = 67108865 bytes, one over the limit that the test name refers to.
    std::vector<char> big((64u << 20) + 1);
    DWORD size = static_cast<DWORD>(big.size());
    SetLastError(0);
    // An oversized input buffer is refused before anything is sent.
    EXPECT_FALSE(DeviceIoControl(device, 259, big.data(), size, big.data(), 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    // An oversized read buffer is refused the same way.
    EXPECT_FALSE(ReadFile(device, big.data(), size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    std::thread driver([&] {
        DevEvent e = next_request(*server);
        server->complete(e.conn, e.req, "fine", 4);
    });
    char small[4];
    // After both refusals, a normal-sized request still completes on the same handle.
    EXPECT_TRUE(DeviceIoControl(device, 259, small, 4, small, 4, nullptr, nullptr));
    driver.join();
    CloseHandle(device);
}

TEST_F(DeviceTest, CallsOnABadHandleFailWithInvalidHandle) {
    char buffer[4];
    OVERLAPPED ov{};
    DWORD n;
    // An arbitrary value that was never returned as a handle.
    HANDLE bad = reinterpret_cast<HANDLE>(0x1234);
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(bad, 259, buffer, 4, buffer, 4, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A request still pending without an event is waited for on the handle itself.
    ov.Internal = STATUS_PENDING;
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(bad, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    // A null handle is refused with the same error.
    EXPECT_FALSE(CancelIo(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(ReadFile(bad, buffer, 4, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
