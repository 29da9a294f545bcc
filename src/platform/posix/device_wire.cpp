// Framing helpers of the device connection (see device_wire.h).
#include "device_wire.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "internal.h"

namespace qplat::detail {

// Builds the address in place and counts only the bytes written, with no terminator: abstract
// names are compared by length. For namespace "ns" and name "A", 1 + 7 + 2 + 5 + 1 = 16 bytes of
// sun_path are used.
bool device_address(const std::string &name, sockaddr_un *address, socklen_t *length) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace. The path "qeloem/<namespace>/dev/<name>" is
    // written in place (a board search makes one address per name it tries).
    char *at = address->sun_path + 1;
    char *const end = address->sun_path + sizeof address->sun_path;
    auto put = [&](const char *text, size_t size) {
        // A piece that does not fit in what is left of sun_path is refused whole, so `at` never
        // passes `end`.
        if (size > static_cast<size_t>(end - at)) return false;
        std::memcpy(at, text, size);
        at += size;
        return true;
    };
    const std::string name_space = current_namespace();
    if (!put("qeloem/", 7) || !put(name_space.data(), name_space.size()) || !put("/dev/", 5) ||
        !put(name.data(), name.size()))
        return false;
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (at - address->sun_path));
    return true;
}

bool send_message(int fd, const WireHeader &header, const void *payload) {
    // With a null payload only the header goes out, whatever `length` says.
    const size_t payload_size = payload != nullptr ? header.length : 0;
    iovec parts[2] = {{const_cast<WireHeader *>(&header), sizeof header},
                      {const_cast<void *>(payload), payload_size}};
    // A small message (every request record is one) goes out as one piece from a copy: a plain
    // send costs the kernel less than gathering two pieces.
    constexpr size_t kCopiedUpTo = 1024;
    uint8_t whole[sizeof(WireHeader) + kCopiedUpTo];
    // On this path the second piece is emptied, so the loop below uses a plain send.
    if (payload_size <= kCopiedUpTo) {
        std::memcpy(whole, &header, sizeof header);
        if (payload_size > 0) std::memcpy(whole + sizeof header, payload, payload_size);
        parts[0] = {whole, sizeof header + payload_size};
        parts[1] = {nullptr, 0};
    }
    int first = 0;
    while (first < 2) {
        ssize_t n;
        // An empty second piece means one contiguous buffer is left; otherwise sendmsg gathers
        // from the first piece not yet fully sent.
        if (parts[1].iov_len == 0) {
            n = send(fd, parts[0].iov_base, parts[0].iov_len, MSG_NOSIGNAL);
        } else {
            msghdr msg{};
            msg.msg_iov = parts + first;
            msg.msg_iovlen = static_cast<size_t>(2 - first);
            n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full non-blocking socket waits, with no limit, until it has room; a poll
            // interrupted by a signal simply tries again.
            if (errno != EAGAIN) return false;
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            continue;
        }
        auto sent = static_cast<size_t>(n);
        // Skips the pieces sent whole and trims the one cut short. For 40 header bytes, 2000
        // payload bytes and 1000 sent, the payload goes on from its byte 960 with 1040 left.
        while (first < 2 && sent >= parts[first].iov_len) {
            sent -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + sent;
            parts[first].iov_len -= sent;
        }
    }
    return true;
}

bool read_exact(int fd, void *buffer, size_t size) {
    auto *at = static_cast<char *>(buffer);
    while (size > 0) {
        ssize_t n = recv(fd, at, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is end of stream; bytes read before it stay in the buffer.
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace qplat::detail
