// Which process may read this one's memory: only a server it has open (a device's server, the
// maker of a named object it holds), only while it is open. Checked by what the layer asks of the
// kernel, since Yama (which enforces it) is not on every machine that runs the tests.
#include <memory>
#include <string>

#include "device_server.h"
#include "internal.h"
#include "test_support.h"

using namespace qtest;
using qplat::detail::peer_access_tracer;

namespace {

// Holds the parent's device and its named section; exits with a code for the first thing that
// was not as it should be.
QTEST_CHILD_ROLE(peer_access) {
    if (args.size() != 1) return 9;
    const long parent = static_cast<long>(number(args[0]));
    if (peer_access_tracer() != 0) return 2;
    HANDLE device = CreateFileA("\\\\.\\PeerDev0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return 3;
    if (peer_access_tracer() != parent) return 4;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "PeerMap");
    if (mapping == nullptr) return 5;
    CloseHandle(device);
    if (peer_access_tracer() != parent) return 6; // the section still holds it
    CloseHandle(mapping);
    if (peer_access_tracer() != 0) return 7;
    return 0;
}

TEST(PeerAccess, OnlyTheServerOfAnOpenDeviceOrObjectMayReadUs) {
    isolate_namespace();
    EXPECT_EQ(peer_access_tracer(), 0); // this process serves; it names nobody
    std::string error;
    auto server = qplat::DeviceServer::create("PeerDev0", &error);
    ASSERT_TRUE(server) << error;
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "PeerMap");
    ASSERT_NE(mapping, nullptr);
    pid_t child = start_child("peer_access", {arg(GetCurrentProcessId())});
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(peer_access_tracer(), 0);
    CloseHandle(mapping);
}

} // namespace
