// Helpers of the platform tests: a namespace per test, child processes with bounded waits, a
// device served in this process.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "device_server.h"
#include "win32.h"

namespace qtest {

// Generous bound for anything a test waits for; reached only when the code under test is broken.
constexpr DWORD kBoundMs = 10000;

// OVERLAPPED.Internal holds an NTSTATUS when a request has ended, as on Windows.
constexpr ULONG_PTR kStatusUnsuccessful = 0xC0000001u; // error 31
constexpr ULONG_PTR kStatusCancelled = 0xC0000120u;    // error 995

// Gives the running test a namespace of its own (process id and test name), so that named
// objects and devices of tests running in parallel never meet.
inline std::string isolate_namespace() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    // Appended piece by piece: gcc 12 at -O3 misreads a chain of operator+ on a short literal
    // as an overlapping copy (-Wrestrict).
    std::string ns = "t";
    ns += std::to_string(getpid());
    ns += '-';
    ns += info->test_suite_name();
    ns += '-';
    ns += info->name();
    setenv("QELOEM_NAMESPACE", ns.c_str(), 1);
    return ns;
}

class PlatformTest : public testing::Test {
protected:
    void SetUp() override { ns_ = isolate_namespace(); }
    std::string ns_;
};

// A number (a file descriptor, a process id, an address) as a child's argument, and back.
inline std::string arg(unsigned long long n) { return std::to_string(n); }
inline unsigned long long number(const std::string &word) { return std::stoull(word, nullptr, 0); }

// Exit status of child `pid`, or -1 when it did not end within the bound (it is killed then) or
// ended by a signal.
inline int wait_child(pid_t pid, DWORD bound_ms = kBoundMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls cond until it holds or the bound passes.
inline bool eventually(const std::function<bool()> &cond, DWORD bound_ms = kBoundMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The device the device tests serve, by its server name and by the path a client opens.
constexpr char kDeviceName[] = "QELDriver0";
constexpr char kDevicePath[] = "\\\\.\\QELDriver0";

// Serves device `name` from this process (a failure to serve fails the test; null then).
inline std::unique_ptr<qplat::DeviceServer> serve(const char *name = kDeviceName) {
    std::string error;
    auto server = qplat::DeviceServer::create(name, &error);
    EXPECT_TRUE(server) << error;
    return server;
}

// Opens `path` for overlapped requests, as the library does.
inline HANDLE open_device(const char *path = kDevicePath) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// The server's next event other than an Open, within the bound (an Open of connection 0, and a
// failure, when none comes).
inline qplat::DevEvent next_request(qplat::DeviceServer &server) {
    qplat::DevEvent e;
    while (server.wait(&e, kBoundMs))
        if (e.kind != qplat::DevEventKind::Open) return e;
    ADD_FAILURE() << "no event from the server";
    return qplat::DevEvent{};
}

// The server's next DeviceIoControl request, passing over every other event, within the bound.
inline qplat::DevEvent next_ioctl(qplat::DeviceServer &server) {
    qplat::DevEvent e;
    while (server.wait(&e, kBoundMs))
        if (e.kind == qplat::DevEventKind::Ioctl) return e;
    ADD_FAILURE() << "no request reached the server";
    return qplat::DevEvent{};
}

} // namespace qtest
