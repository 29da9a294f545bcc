// The server side of the POSIX device services: what a kernel driver is to CreateFileA and
// DeviceIoControl on Windows, a DeviceServer is to the same calls here. The emulator serves its
// boards with it, and tests use it to script a driver's answers.
//
// A server publishes one device name ("QELDriver0" is reached as "\\.\QELDriver0") in the
// namespace of the environment variable QELOEM_NAMESPACE. Clients connect through a Unix-domain
// socket; each CreateFileA is one connection. Opens are exclusive, as the board driver's are: while
// one connection is open, another CreateFileA fails with 5 without reaching the server.
//
// The server learns of everything as events (wait()), from any number of connections, and
// answers requests in any order from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qplat {

enum class DevEventKind {
    Open,   // a client opened the device (informational; see refuse_opens)
    Close,  // the client closed its handle, its process ended, or disconnect(); a Cancel for
            // each request still open comes first
    Ioctl,  // DeviceIoControl: code, data (the input bytes), out_size
    Read,   // ReadFile: offset, out_size (the count)
    Write,  // WriteFile: offset, data
    Cancel, // CancelIo (or close) ended request `req`; answers to it are dropped
};

struct DevEvent {
    DevEventKind kind = DevEventKind::Open;
    uint64_t conn = 0;         // connection id, unique for the life of the server
    uint64_t req = 0;          // request id within the connection (Ioctl, Read, Write, Cancel)
    uint32_t pid = 0;          // the client's process id (for ReadProcessMemory and friends)
    uint32_t code = 0;         // Ioctl control code
    uint32_t out_size = 0;     // Ioctl output buffer size, Read count
    uint64_t offset = 0;       // Read/Write board offset (OffsetHigh:Offset)
    std::vector<uint8_t> data; // Ioctl input bytes, Write data
};

class DeviceServer {
public:
    // Publishes \\.\<name>. Null with a message in *error when the name is served already in this
    // namespace or the socket cannot be made.
    static std::unique_ptr<DeviceServer> create(const std::string &name, std::string *error);
    // The same, but every event goes to `handler` on the server's own I/O thread as it comes,
    // instead of to wait(): an answer given there leaves without waking another thread. The
    // handler must not block (slow work belongs on another thread) and must not call shutdown()
    // or destroy the server; wait() is of no use with a handler.
    using Handler = std::function<void(DevEvent &event)>;
    static std::unique_ptr<DeviceServer> create(const std::string &name, std::string *error,
                                                Handler handler);
    // Unpublishes; connected clients see their pending requests fail with 1167, and so do
    // their later requests.
    ~DeviceServer();

    DeviceServer(const DeviceServer &) = delete;
    DeviceServer &operator=(const DeviceServer &) = delete;

    // Next event; false on timeout (milliseconds, -1 for none) or after shutdown().
    bool wait(DevEvent *event, int timeout_ms = -1);
    // Makes every wait() return false from now on; safe from a signal-free other thread. With a
    // handler: once it returns, the handler runs no more.
    void shutdown();

    // Opens from now on fail with `win32_error` (5 looks like a busy device); 0 accepts again.
    void refuse_opens(uint32_t win32_error);
    // How many opens this server has refused (for refuse_opens, another user, or a device
    // already open).
    uint64_t refused_opens() const;

    // Completes request `req`: `out` (at most the request's out_size bytes for an Ioctl, the data
    // for a Read) is copied into the caller's buffer and the call reports success with
    // bytes_returned = out_len (for a Write pass out = nullptr and out_len = bytes written). A
    // non-zero win32_error fails the request with that error instead, and nothing is copied
    // (259, which reads as "still pending" in an OVERLAPPED, is sent as 31).
    // Answers for requests that were cancelled or whose connection closed are dropped. Returns
    // false when the request is no longer known.
    bool complete(uint64_t conn, uint64_t req, const void *out, uint32_t out_len,
                  uint32_t win32_error = 0);
    // Keeps request `req` pending; the first answer (the in-place answer) is copied into the
    // caller's buffer before its DeviceIoControl returns FALSE with 997. Only the first pend of a
    // request has effect; complete() ends it later.
    bool pend(uint64_t conn, uint64_t req, const void *out, uint32_t out_len);

    // Drops connection `conn` as if the client had closed (its pending requests fail).
    void disconnect(uint64_t conn);

    struct Impl;

private:
    explicit DeviceServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace qplat
