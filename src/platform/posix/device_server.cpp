// DeviceServer: the driver's side of a device (see device_server.h and device_wire.h).
//
// One I/O thread accepts connections and reads requests into the event queue (or hands them to
// the handler right there); complete() and pend() write answers from whatever thread calls them.
// The I/O thread waits in epoll, where the connections stay registered from their accept to their
// end: a wait that names every descriptor anew (poll) costs a request about as much again as
// reading it.
// The server remembers each request until it is completed, cancelled or its connection ends, and
// drops answers for any other.
#include "device_server.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device_wire.h"
#include "internal.h"

namespace qplat {

using namespace detail;

namespace {

struct ServerRequest {
    MsgType type;
    uint32_t capacity; // bytes an answer may carry into the caller's buffer
    bool pended;
};

struct Connection {
    uint64_t id = 0;
    int fd = -1;
    uint32_t pid = 0;
    bool ended = false;                         // under Impl::lock
    std::map<uint64_t, ServerRequest> requests; // under Impl::lock
    std::vector<uint8_t> input;                 // I/O thread only
    std::mutex write_lock;                      // one answer at a time on the socket
    ~Connection() {
        if (fd >= 0) close(fd);
    }
};

} // namespace

struct DeviceServer::Impl {
    std::string name;
    int listen_fd = -1;
    int wake_fd = -1;
    int epoll_fd = -1; // wake_fd, listen_fd and every connection not ended yet
    std::thread io;

    Handler handler; // set once, before the I/O thread starts

    std::mutex lock; // everything below
    std::condition_variable events_ready;
    std::condition_variable handled; // a handler call has returned
    bool handling = false;           // the I/O thread is inside the handler
    std::deque<DevEvent> events;
    std::map<uint64_t, std::shared_ptr<Connection>> connections;
    uint64_t next_connection = 1;
    uint32_t refuse_error = 0;
    uint64_t refused = 0; // opens refused so far
    bool waits_off = false; // shutdown()
    bool stopping = false;  // destructor

    void io_loop();
    void accept_all();
    // Reads what a connection has sent; ends it at end of stream or on a broken message. Without
    // `drain` it stops after a short read (poll tells about the rest), saving a read that would
    // only find nothing; with it, it reads on until nothing is left, end of stream included.
    void service(const std::shared_ptr<Connection> &c, bool drain);
    void dispatch(const std::shared_ptr<Connection> &c, const WireHeader &h, const uint8_t *data);
    // Forgets a connection: Cancel for each open request, then Close (under lock).
    void end_locked(const std::shared_ptr<Connection> &c);
    void push_locked(DevEvent event);
    // With a handler: hands it the queued events (I/O thread only).
    void deliver();
    std::shared_ptr<Connection> find_locked(uint64_t conn);
    void wake() {
        uint64_t one = 1;
        ssize_t n = write(wake_fd, &one, sizeof one);
        (void)n;
    }
};

// What epoll reports for the two descriptors that are not connections (a connection is reported
// by its id, which counts up from 1).
constexpr uint64_t kWakeTag = UINT64_MAX;
constexpr uint64_t kListenTag = UINT64_MAX - 1;

bool add_to_epoll(int epoll_fd, int fd, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void DeviceServer::Impl::push_locked(DevEvent event) {
    events.push_back(std::move(event));
    events_ready.notify_all();
}

void DeviceServer::Impl::deliver() {
    if (!handler) return;
    std::unique_lock<std::mutex> guard(lock);
    while (!events.empty() && !waits_off) {
        DevEvent event = std::move(events.front());
        events.pop_front();
        handling = true;
        guard.unlock();
        handler(event);
        guard.lock();
        handling = false;
    }
    handled.notify_all();
}

std::shared_ptr<Connection> DeviceServer::Impl::find_locked(uint64_t conn) {
    auto it = connections.find(conn);
    return it == connections.end() ? nullptr : it->second;
}

void DeviceServer::Impl::end_locked(const std::shared_ptr<Connection> &c) {
    if (c->ended) return;
    c->ended = true;
    for (const auto &entry : c->requests) {
        DevEvent e;
        e.kind = DevEventKind::Cancel;
        e.conn = c->id;
        e.req = entry.first;
        e.pid = c->pid;
        push_locked(std::move(e));
    }
    c->requests.clear();
    DevEvent e;
    e.kind = DevEventKind::Close;
    e.conn = c->id;
    e.pid = c->pid;
    push_locked(std::move(e));
    connections.erase(c->id);
    // The descriptor closes with the last reference; the peer sees the end now. It leaves the
    // epoll set first, where its hang-up would be reported again and again until then.
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::shutdown(c->fd, SHUT_RDWR);
}

void DeviceServer::Impl::dispatch(const std::shared_ptr<Connection> &c, const WireHeader &h,
                                  const uint8_t *data) {
    std::lock_guard<std::mutex> guard(lock);
    if (c->ended) return;
    DevEvent e;
    e.conn = c->id;
    e.req = h.req;
    e.pid = c->pid;
    switch (static_cast<MsgType>(h.type)) {
    case MsgType::Ioctl:
        c->requests[h.req] = ServerRequest{MsgType::Ioctl, h.value, false};
        e.kind = DevEventKind::Ioctl;
        e.code = h.code;
        e.out_size = h.value;
        e.data.assign(data, data + h.length);
        break;
    case MsgType::Read:
        c->requests[h.req] = ServerRequest{MsgType::Read, h.value, false};
        e.kind = DevEventKind::Read;
        e.offset = h.offset;
        e.out_size = h.value;
        break;
    case MsgType::Write:
        c->requests[h.req] = ServerRequest{MsgType::Write, 0, false};
        e.kind = DevEventKind::Write;
        e.offset = h.offset;
        e.data.assign(data, data + h.length);
        break;
    case MsgType::Cancel:
        // A request answered already is not reported again.
        if (c->requests.erase(h.req) == 0) return;
        e.kind = DevEventKind::Cancel;
        break;
    default:
        end_locked(c);
        return;
    }
    push_locked(std::move(e));
}

void DeviceServer::Impl::service(const std::shared_ptr<Connection> &c, bool drain) {
    uint8_t chunk[65536];
    bool open = true;
    for (;;) {
        ssize_t n = read(c->fd, chunk, sizeof chunk);
        if (n > 0) {
            c->input.insert(c->input.end(), chunk, chunk + n);
            if (!drain && static_cast<size_t>(n) < sizeof chunk) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        open = false; // end of stream, or the client vanished
        break;
    }
    size_t used = 0;
    while (c->input.size() - used >= sizeof(WireHeader)) {
        WireHeader h;
        std::memcpy(&h, c->input.data() + used, sizeof h);
        if (h.length > kMaxPayload) {
            open = false;
            break;
        }
        if (c->input.size() - used - sizeof h < h.length) break;
        dispatch(c, h, c->input.data() + used + sizeof h);
        used += sizeof h + h.length;
    }
    c->input.erase(c->input.begin(), c->input.begin() + static_cast<ptrdiff_t>(used));
    if (!open) {
        std::lock_guard<std::mutex> guard(lock);
        end_locked(c);
    }
}

void DeviceServer::Impl::accept_all() {
    for (;;) {
        int fd = keep_fd(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A client that closed and opens again at once must find the device free: take in
        // what the open connections sent (a hang-up included) before judging exclusivity.
        std::vector<std::shared_ptr<Connection>> open_now;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto &entry : connections) open_now.push_back(entry.second);
        }
        for (auto &c : open_now) service(c, true);

        auto c = std::make_shared<Connection>();
        c->fd = fd;
        ucred cred{};
        socklen_t len = sizeof cred;
        const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        if (known) c->pid = static_cast<uint32_t>(cred.pid);
        WireHeader hello;
        hello.type = static_cast<uint32_t>(MsgType::Hello);
        std::unique_lock<std::mutex> guard(lock);
        // Clients of another user (root excepted) find no device here, as on Windows they
        // would find no access to this user's objects.
        hello.value = !known || !trusted_user(cred.uid) ? ERROR_FILE_NOT_FOUND
                      : refuse_error != 0               ? refuse_error
                      : !connections.empty()            ? ERROR_ACCESS_DENIED
                                                        : ERROR_SUCCESS;
        c->id = next_connection;
        // No room for the connection in the epoll set: the open fails as Windows fails it for
        // lack of resources.
        if (hello.value == ERROR_SUCCESS && !add_to_epoll(epoll_fd, fd, c->id))
            hello.value = ERROR_NOT_ENOUGH_MEMORY;
        if (hello.value != ERROR_SUCCESS) {
            ++refused;
            guard.unlock();
            send_message(fd, hello, nullptr);
            continue; // the connection closes with c
        }
        ++next_connection;
        connections[c->id] = c;
        DevEvent e;
        e.kind = DevEventKind::Open;
        e.conn = c->id;
        e.pid = c->pid;
        push_locked(std::move(e));
        guard.unlock();
        std::lock_guard<std::mutex> write_guard(c->write_lock);
        if (!send_message(fd, hello, nullptr)) {
            std::lock_guard<std::mutex> again(lock);
            end_locked(c);
        }
    }
}

void DeviceServer::Impl::io_loop() {
    epoll_event ready[64];
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) return;
        }
        // The next request often comes within microseconds: watched for a moment first, it
        // needs no wake-up (see watch_for).
        int n = 0;
        if (!watch_for([&] { return (n = epoll_wait(epoll_fd, ready, 64, 0)) != 0; }))
            n = epoll_wait(epoll_fd, ready, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bool knocked = false;
        for (int i = 0; i < n; ++i) {
            uint64_t tag = ready[i].data.u64;
            if (tag == kWakeTag) {
                uint64_t count;
                ssize_t got = read(wake_fd, &count, sizeof count);
                (void)got;
            } else if (tag == kListenTag) {
                knocked = true;
            } else {
                std::shared_ptr<Connection> c;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    c = find_locked(tag);
                }
                if (c) service(c, false); // else it ended since the wait returned
            }
        }
        // Accepted after the connections are read, as a close that came before the open must be
        // seen first (see accept_all).
        if (knocked) accept_all();
        deliver();
    }
}

std::unique_ptr<DeviceServer> DeviceServer::create(const std::string &name, std::string *error) {
    return create(name, error, nullptr);
}

std::unique_ptr<DeviceServer> DeviceServer::create(const std::string &name, std::string *error,
                                                   Handler handler) {
    auto fail_with = [error](const std::string &text) {
        if (error != nullptr) *error = text;
        return std::unique_ptr<DeviceServer>();
    };
    sockaddr_un address;
    socklen_t length;
    if (!device_address(name, &address, &length)) return fail_with("device name too long: " + name);
    auto impl = std::make_unique<Impl>();
    impl->name = name;
    impl->listen_fd = keep_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (impl->listen_fd < 0) return fail_with(std::string("socket: ") + std::strerror(errno));
    if (bind(impl->listen_fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        int err = errno;
        close(impl->listen_fd);
        if (err == EADDRINUSE)
            return fail_with("\\\\.\\" + name + " is served already in namespace " +
                             current_namespace());
        return fail_with(std::string("bind: ") + std::strerror(err));
    }
    impl->wake_fd = keep_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    impl->epoll_fd = keep_fd(epoll_create1(EPOLL_CLOEXEC));
    if (listen(impl->listen_fd, 16) != 0 || impl->wake_fd < 0 || impl->epoll_fd < 0 ||
        !add_to_epoll(impl->epoll_fd, impl->wake_fd, kWakeTag) ||
        !add_to_epoll(impl->epoll_fd, impl->listen_fd, kListenTag)) {
        int err = errno;
        close(impl->listen_fd);
        if (impl->wake_fd >= 0) close(impl->wake_fd);
        if (impl->epoll_fd >= 0) close(impl->epoll_fd);
        return fail_with(std::string("listen: ") + std::strerror(err));
    }
    impl->handler = std::move(handler);
    Impl *raw = impl.get();
    impl->io = std::thread([raw] { raw->io_loop(); });
    return std::unique_ptr<DeviceServer>(new DeviceServer(std::move(impl)));
}

DeviceServer::DeviceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DeviceServer::~DeviceServer() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->stopping = true;
        impl_->waits_off = true;
        impl_->events_ready.notify_all();
    }
    impl_->wake();
    impl_->io.join();
    close(impl_->listen_fd);
    // Clients see the end of their connections: pending requests fail, later ones at once.
    std::lock_guard<std::mutex> guard(impl_->lock);
    for (auto &entry : impl_->connections) ::shutdown(entry.second->fd, SHUT_RDWR);
    impl_->connections.clear();
    close(impl_->wake_fd);
    close(impl_->epoll_fd);
}

bool DeviceServer::wait(DevEvent *event, int timeout_ms) {
    std::unique_lock<std::mutex> guard(impl_->lock);
    auto ready = [this] { return impl_->waits_off || !impl_->events.empty(); };
    if (timeout_ms < 0)
        impl_->events_ready.wait(guard, ready);
    else if (!impl_->events_ready.wait_for(guard, std::chrono::milliseconds(timeout_ms), ready))
        return false;
    if (impl_->waits_off) return false;
    *event = std::move(impl_->events.front());
    impl_->events.pop_front();
    return true;
}

void DeviceServer::shutdown() {
    std::unique_lock<std::mutex> guard(impl_->lock);
    impl_->waits_off = true;
    impl_->events_ready.notify_all();
    if (impl_->handler && std::this_thread::get_id() != impl_->io.get_id())
        impl_->handled.wait(guard, [this] { return !impl_->handling; });
}

void DeviceServer::refuse_opens(uint32_t win32_error) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->refuse_error = win32_error;
}

uint64_t DeviceServer::refused_opens() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->refused;
}

bool DeviceServer::complete(uint64_t conn, uint64_t req, const void *out, uint32_t out_len,
                            uint32_t win32_error) {
    std::shared_ptr<Connection> c;
    ServerRequest r;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        c = impl_->find_locked(conn);
        if (!c) return false;
        auto it = c->requests.find(req);
        if (it == c->requests.end()) return false;
        r = it->second;
        c->requests.erase(it);
    }
    // STATUS_PENDING's number would read as "still pending" in the caller's OVERLAPPED.
    if (win32_error == STATUS_PENDING) win32_error = ERROR_GEN_FAILURE;
    WireHeader h;
    h.type = static_cast<uint32_t>(MsgType::Complete);
    h.req = req;
    h.value = win32_error;
    bool carries = win32_error == 0 && out != nullptr;
    h.length = carries ? std::min(out_len, r.capacity) : 0;
    h.bytes = win32_error != 0 ? 0 : out != nullptr ? h.length : out_len;
    std::lock_guard<std::mutex> write_guard(c->write_lock);
    send_message(c->fd, h, carries ? out : nullptr);
    return true;
}

bool DeviceServer::pend(uint64_t conn, uint64_t req, const void *out, uint32_t out_len) {
    std::shared_ptr<Connection> c;
    uint32_t capacity;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        c = impl_->find_locked(conn);
        if (!c) return false;
        auto it = c->requests.find(req);
        if (it == c->requests.end()) return false;
        if (it->second.pended) return true;
        it->second.pended = true;
        capacity = it->second.capacity;
    }
    WireHeader h;
    h.type = static_cast<uint32_t>(MsgType::Pend);
    h.req = req;
    h.length = out != nullptr ? std::min(out_len, capacity) : 0;
    std::lock_guard<std::mutex> write_guard(c->write_lock);
    send_message(c->fd, h, h.length > 0 ? out : nullptr);
    return true;
}

void DeviceServer::disconnect(uint64_t conn) {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        std::shared_ptr<Connection> c = impl_->find_locked(conn);
        if (!c) return;
        impl_->end_locked(c);
    }
    impl_->wake();
}

} // namespace qplat
