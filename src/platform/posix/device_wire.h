// What travels on a device connection between CreateFileA's client and a DeviceServer.
//
// One stream socket per open handle, bound in the abstract namespace ("\0qeloem/<ns>/dev/<NAME>",
// so nothing is left on disk when a server dies). Every message is a WireHeader followed by
// `length` payload bytes. The server speaks first: Hello carries 0 (open accepted) or the Windows
// error the open fails with. Then the client sends Ioctl, Read, Write and Cancel; the server
// answers each request with at most one Pend (the in-place answer of a request it keeps) and one
// Complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

namespace qplat::detail {

enum class MsgType : uint32_t {
    Hello = 1,    // server: value = 0 or the open's error
    Ioctl = 2,    // client: code, value = out size, payload = input bytes
    Read = 3,     // client: offset, value = count
    Write = 4,    // client: offset, payload = data
    Cancel = 5,   // client: req
    Pend = 6,     // server: req, payload = in-place answer
    Complete = 7, // server: req, value = Windows error (0 success), bytes, payload = answer
};

struct WireHeader {
    uint32_t type = 0;
    uint32_t code = 0;
    uint64_t req = 0;
    uint64_t offset = 0;
    uint32_t value = 0;
    uint32_t bytes = 0;
    uint32_t length = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(WireHeader) == 40);

// Largest payload either side accepts; a larger one is a broken peer.
constexpr uint32_t kMaxPayload = 64u << 20;

// The abstract socket address of device `name` in the current namespace; false when too long.
bool device_address(const std::string &name, sockaddr_un *address, socklen_t *length);

// Writes the header and the payload whole (also on a non-blocking socket, by waiting for room).
// False when the peer is gone.
bool send_message(int fd, const WireHeader &header, const void *payload);

// Reads exactly `size` bytes from a blocking socket; false on end of stream or error.
bool read_exact(int fd, void *buffer, size_t size);

} // namespace qplat::detail
