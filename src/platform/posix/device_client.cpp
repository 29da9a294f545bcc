// The client side of devices: CreateFileA on "\\.\NAME", DeviceIoControl, ReadFile, WriteFile,
// GetOverlappedResult and CancelIo, over one connection to the DeviceServer publishing NAME.
//
// One thread at a time reads a handle's connection and applies the server's answers. A thread
// that waits for an answer does the reading itself, so that an answer wakes the thread it is for
// and no other (each waiting thread sleeps on a condition of its own). Its first look is a plain
// read bounded by the connection's receive timeout, so that a call answered at once costs one
// write and one read; after that it waits in poll, where other threads can wake it. A call that has waited a
// while (a slow request) hands the reading to a newer caller, so that it does not relay every
// answer of quick calls beside it. A background thread per handle takes over once no caller has
// come for a moment, so that answers nobody waits for (a kept request completing, a server going
// away) still arrive. A request is in one of three phases: Await (its call is still inside DeviceIoControl, waiting for the first answer), Pending
// (the call returned FALSE with 997; the answer goes into the caller's buffer and OVERLAPPED when
// it comes) and Done (the calling thread picks up the result). Every write into a caller's buffer
// or OVERLAPPED happens under the handle's lock and only for a request still in the table, which
// is how CancelIo and CloseHandle guarantee that nothing is written after they return.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "device_wire.h"
#include "internal.h"

using namespace qplat::detail;

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr int kHelloTimeoutSeconds = 30; // a live server answers an open at once
// How long callers must have left the connection alone before the background thread reads it.
// Calls in quick succession then never have to take the reading back from it.
constexpr auto kQuietBeforeBackground = std::chrono::milliseconds(2);
// A caller that has read this long for its answer hands the reading to a newer caller.
constexpr auto kLongWait = std::chrono::milliseconds(1);
// A caller's first read for its own answer blocks in the read for at most this long (the
// connection's receive timeout), then waits in poll, where kicks reach it. Most answers come well
// within it, also on a busy machine, where a shorter look would often end just before the answer
// and cost a wake-up more; a hand-over or a cancel waits for it at worst.
constexpr timeval kFirstLook = {0, 2000};
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kInboxKept = 1024 * 1024; // a larger inbox is given back once empty

std::atomic<uint64_t> first_look_misses{0};

enum class Phase { Await, Pending, Done };

struct Request {
    uint64_t id = 0;
    OVERLAPPED *ov = nullptr;
    void *out = nullptr;   // where answers go (Ioctl output, Read buffer); null for Write
    uint32_t capacity = 0; // bytes that fit there
    bool caller_waiting = true;
    bool sent = false; // the call that sends the request has returned
    bool pended = false;
    Phase phase = Phase::Await;
    DWORD status = ERROR_SUCCESS;
    DWORD bytes = 0;
};

void store_word(OVERLAPPED *ov, ULONG_PTR value) {
    // Plain readers (a library testing for STATUS_PENDING without a lock) read this word too.
    __atomic_store_n(&ov->Internal, value, __ATOMIC_RELEASE);
}

void mark_pending(OVERLAPPED *ov) { store_word(ov, STATUS_PENDING); }

// The request's end: Internal holds the status for `error`, as a Windows driver's completion
// leaves it there.
void store_internal(OVERLAPPED *ov, DWORD error) { store_word(ov, ntstatus_from_error(error)); }

ULONG_PTR load_internal(const OVERLAPPED *ov) {
    return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
}

HANDLE ov_event(const OVERLAPPED *ov) {
    // The low bit of hEvent is a flag on Windows, not part of the handle.
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t{1});
}

void signal_ov(const OVERLAPPED *ov) {
    if (ov->hEvent != nullptr) SetEvent(ov_event(ov));
}

// A thread waiting inside a call of the handle, for one request or for an OVERLAPPED's request.
struct Waiter {
    std::condition_variable cv; // woken when its request changes, or when it may read
    uint64_t req = 0;
    const OVERLAPPED *ov = nullptr;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool yielded = false; // handed the reading over; does not read again in this wait
    bool looked = false;  // has read once already: further reads can be woken by a kick
};

class DeviceObject final : public Object {
public:
    DeviceObject(int fd, int kick, uint32_t server_pid)
        : Object(Kind::Device), fd_(fd), kick_(kick), server_pid_(server_pid) {
        background_ = std::thread([this] { background_loop(); });
        peer_access_begin(server_pid_); // after the one step that can throw
    }
    ~DeviceObject() override { on_close(); }

    // Ends every request with 995, hangs up, and lets go of the connection once nobody reads it.
    void on_close() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_) return;
            closed_ = true;
            end_all(ERROR_OPERATION_ABORTED);
            kick_locked();
            quiet_.notify_all();
        }
        shutdown(fd_, SHUT_RDWR);
        if (background_.joinable()) background_.join();
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return !reading_; });
        std::lock_guard<std::mutex> send_guard(send_lock_);
        close(fd_);
        close(kick_);
        fd_ = -1;
        kick_ = -1;
        peer_access_end(server_pid_);
    }

    BOOL submit(MsgType type, DWORD code, const void *in, DWORD in_size, void *out, DWORD capacity,
                LPDWORD returned, OVERLAPPED *ov);
    BOOL result(OVERLAPPED *ov, LPDWORD transferred, BOOL wait);
    // A request of this handle for ov is still in the table.
    bool owns(const OVERLAPPED *ov) {
        std::lock_guard<std::mutex> guard(lock_);
        return has_request_for(ov);
    }
    BOOL cancel();

private:
    enum class Intake { Nothing, Data, End };

    // Waits under lock_ until `done` holds, reading the connection whenever nobody else does.
    template <class Done>
    void drive(std::unique_lock<std::mutex> &guard, Waiter &waiter, Done done);
    // Takes the reading (lock_ held and nobody reading) for `self` (null: the background thread
    // or a look without waiting), waits up to `timeout_ms` for the connection, applies what came
    // and gives the reading back.
    void read_some(std::unique_lock<std::mutex> &guard, Waiter *self, int timeout_ms);
    // Wakes the waiters of request `r`.
    void wake_waiters_of(const Request &r);
    void wake_all_waiters();
    // Reading held, lock_ not: whatever the connection has now, into the inbox. `first_look`:
    // the caller's first read for its own answer, a plain read bounded by kFirstLook (see there).
    Intake take_in(int timeout_ms, bool first_look);
    // Reading and lock_ held: applies the whole messages in the inbox.
    void apply_inbox(std::unique_lock<std::mutex> &guard);
    void apply(std::unique_lock<std::mutex> &guard, const WireHeader &header, const uint8_t *payload);
    void background_loop();
    // The server is gone (or broke the protocol): whatever is still open fails, and so does
    // every later request.
    void lose_server();
    // Wakes the thread reading the connection, so that it looks at its conditions again.
    void kick_locked();
    bool send(const WireHeader &header, const void *payload);
    // Ends one request with `status` (under lock_): a waiting caller picks it up, otherwise its
    // OVERLAPPED is finished here and the request leaves the table.
    void end_request(std::map<uint64_t, Request>::iterator it, DWORD status);
    void end_all(DWORD status);
    bool has_request_for(const OVERLAPPED *ov) const;

    int fd_;
    int kick_; // eventfd that wakes the reading thread out of its poll
    uint32_t server_pid_; // reads this process's memory while the device is open
    std::thread background_;
    std::mutex send_lock_; // one message at a time on the socket; guards fd_ against close
    std::mutex lock_;      // everything below, and every write into callers' memory
    std::condition_variable changed_; // a request was sent, the reading was given back
    std::condition_variable quiet_;   // wakes the background thread at close
    std::map<uint64_t, Request> requests_;
    std::map<uint64_t, Request>::node_type spare_; // a node taken out of requests_, for reuse
    uint64_t next_id_ = 1;
    bool closed_ = false;
    bool broken_ = false; // the server went away
    bool reading_ = false;            // a thread reads the connection now...
    Waiter *reader_ = nullptr;        // ...for this waiter (null: background thread or a look)
    bool handover_ = false;           // the reader is asked to hand the reading over
    std::vector<Waiter *> waiters_;   // threads waiting in a call, oldest first
    uint64_t activity_ = 0;           // counts the waits; the background thread looks for quiet
    // Bytes read and not yet applied; only the thread that reads touches them.
    std::vector<uint8_t> inbox_;
    size_t inbox_end_ = 0;
    size_t want_ = 0; // size of the message the inbox holds only part of
};

bool DeviceObject::send(const WireHeader &header, const void *payload) {
    std::lock_guard<std::mutex> guard(send_lock_);
    return fd_ >= 0 && send_message(fd_, header, payload);
}

void DeviceObject::end_request(std::map<uint64_t, Request>::iterator it, DWORD status) {
    Request &r = it->second;
    if (r.caller_waiting) {
        r.phase = Phase::Done;
        r.status = status;
        r.bytes = 0;
        return;
    }
    r.ov->InternalHigh = 0;
    store_internal(r.ov, status);
    signal_ov(r.ov);
    requests_.erase(it);
}

void DeviceObject::end_all(DWORD status) {
    for (auto it = requests_.begin(); it != requests_.end();) {
        auto next = std::next(it);
        if (it->second.phase != Phase::Done) end_request(it, status);
        it = next;
    }
    wake_all_waiters();
    changed_.notify_all();
}

void DeviceObject::wake_waiters_of(const Request &r) {
    for (Waiter *w : waiters_)
        if (w->req == r.id || (w->ov != nullptr && w->ov == r.ov)) w->cv.notify_one();
}

void DeviceObject::wake_all_waiters() {
    for (Waiter *w : waiters_) w->cv.notify_one();
}

bool DeviceObject::has_request_for(const OVERLAPPED *ov) const {
    return std::any_of(requests_.begin(), requests_.end(),
                       [ov](const auto &entry) { return entry.second.ov == ov; });
}

BOOL DeviceObject::submit(MsgType type, DWORD code, const void *in, DWORD in_size, void *out,
                          DWORD capacity, LPDWORD returned, OVERLAPPED *ov) {
    if (ov != nullptr) {
        ov->InternalHigh = 0;
        mark_pending(ov);
        if (ov->hEvent != nullptr) ResetEvent(ov_event(ov));
    }
    // The connection carries at most kMaxPayload bytes each way per request.
    if ((in != nullptr && in_size > kMaxPayload) || capacity > kMaxPayload) {
        if (ov != nullptr) store_internal(ov, ERROR_INVALID_PARAMETER);
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    uint64_t id;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) return fail(ERROR_INVALID_HANDLE, FALSE);
        if (broken_) {
            if (ov != nullptr) store_internal(ov, ERROR_DEVICE_NOT_CONNECTED);
            return fail(ERROR_DEVICE_NOT_CONNECTED, FALSE);
        }
        id = next_id_++;
        Request r;
        r.id = id;
        r.ov = ov;
        r.out = out;
        r.capacity = capacity;
        // The table's node of the last call is used again: one call after another allocates
        // nothing.
        if (spare_.empty()) {
            requests_.emplace(id, r);
        } else {
            spare_.key() = id;
            spare_.mapped() = r;
            requests_.insert(std::move(spare_));
        }
    }
    WireHeader header;
    header.type = static_cast<uint32_t>(type);
    header.code = code;
    header.req = id;
    if (ov != nullptr && type != MsgType::Ioctl)
        header.offset = (static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset;
    header.value = type == MsgType::Write ? 0 : capacity;
    header.length = in != nullptr ? in_size : 0;
    bool sent = send(header, in);

    std::unique_lock<std::mutex> guard(lock_);
    auto it = requests_.find(id);
    it->second.sent = true;
    changed_.notify_all();
    if (!sent && it->second.phase != Phase::Done) {
        it->second.phase = Phase::Done;
        it->second.status = ERROR_DEVICE_NOT_CONNECTED;
    }
    // Synchronous calls wait for the end; overlapped ones for the first answer.
    Waiter waiter;
    waiter.req = id;
    try {
        drive(guard, waiter, [&] {
            const Request &r = it->second;
            return r.phase == Phase::Done || (ov != nullptr && r.phase == Phase::Pending);
        });
    } catch (...) {
        // No room to wait (the lock is still held, nothing else changed): the request is
        // forgotten, so that a late answer writes nothing into the caller's buffers.
        requests_.erase(it);
        if (ov != nullptr) store_internal(ov, ERROR_NOT_ENOUGH_MEMORY);
        throw;
    }
    Request r = it->second;
    if (r.phase == Phase::Pending) {
        it->second.caller_waiting = false;
        return fail(ERROR_IO_PENDING, FALSE);
    }
    spare_ = requests_.extract(it);
    if (ov != nullptr) {
        ov->InternalHigh = r.bytes;
        store_internal(ov, r.status);
        signal_ov(ov);
        // Once the server kept the request, the call reports it pending even if the end came
        // before the caller woke: callers treat "completed at once" differently.
        if (r.pended) return fail(ERROR_IO_PENDING, FALSE);
    }
    if (returned != nullptr) *returned = r.bytes;
    return r.status == ERROR_SUCCESS ? TRUE : fail(r.status, FALSE);
}

BOOL DeviceObject::result(OVERLAPPED *ov, LPDWORD transferred, BOOL wait) {
    std::unique_lock<std::mutex> guard(lock_);
    auto finished = [&] { return load_internal(ov) != STATUS_PENDING || !has_request_for(ov); };
    // Not waiting: takes in what has come already, if nobody else is reading.
    if (!wait && !finished() && !reading_ && !closed_ && !broken_) read_some(guard, nullptr, 0);
    if (!finished()) {
        if (!wait) return fail(ERROR_IO_INCOMPLETE, FALSE);
        Waiter waiter;
        waiter.ov = ov;
        drive(guard, waiter, finished);
    }
    ULONG_PTR status = load_internal(ov);
    if (transferred != nullptr) *transferred = static_cast<DWORD>(ov->InternalHigh);
    if (status == STATUS_PENDING) return fail(ERROR_IO_INCOMPLETE, FALSE);
    return status == 0 ? TRUE : fail(error_from_ntstatus(status), FALSE);
}

BOOL DeviceObject::cancel() {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) return fail(ERROR_INVALID_HANDLE, FALSE);
        for (auto &entry : requests_)
            if (entry.second.phase != Phase::Done) ids.push_back(entry.first);
        end_all(ERROR_OPERATION_ABORTED);
        kick_locked(); // a caller reading for a request just ended looks again
    }
    // Tells the server, so it drops the requests (it reports them as Cancel events).
    for (uint64_t id : ids) {
        WireHeader header;
        header.type = static_cast<uint32_t>(MsgType::Cancel);
        header.req = id;
        send(header, nullptr);
    }
    return TRUE;
}

void DeviceObject::kick_locked() {
    if (kick_ < 0) return;
    uint64_t one = 1;
    ssize_t n = write(kick_, &one, sizeof one);
    (void)n; // a full counter wakes the reader as well
}

template <class Done>
void DeviceObject::drive(std::unique_lock<std::mutex> &guard, Waiter &waiter, Done done) {
    waiters_.push_back(&waiter); // the one step that can throw (the lock held, nothing changed)
    ++activity_;
    // The background thread, or a caller that has read long for a slow answer, hands the reading
    // over to this newer caller; a caller about to get a quick answer keeps it.
    if (reading_ && (reader_ == nullptr || waiter.since - reader_->since > kLongWait)) {
        handover_ = true;
        kick_locked();
    }
    while (!done()) {
        if (!reading_ && !closed_ && !broken_ && !waiter.yielded)
            read_some(guard, &waiter, -1);
        else
            waiter.cv.wait(guard);
    }
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
}

void DeviceObject::read_some(std::unique_lock<std::mutex> &guard, Waiter *self, int timeout_ms) {
    reading_ = true;
    reader_ = self;
    guard.unlock();
    bool first_look = self != nullptr && !self->looked;
    if (self != nullptr) self->looked = true;
    Intake intake = take_in(timeout_ms, first_look);
    guard.lock();
    if (intake == Intake::Data) apply_inbox(guard);
    if (intake == Intake::End) lose_server();
    if (handover_) {
        handover_ = false;
        if (self != nullptr) self->yielded = true;
    }
    reading_ = false;
    reader_ = nullptr;
    // The reading is free: callers that read for themselves take it up.
    for (Waiter *w : waiters_)
        if (w != self && !w->yielded) w->cv.notify_one();
    changed_.notify_all();
}

DeviceObject::Intake DeviceObject::take_in(int timeout_ms, bool first_look) {
    if (!first_look) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {kick_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) <= 0) return Intake::Nothing;
        if (fds[1].revents != 0) {
            uint64_t count;
            ssize_t n = read(kick_, &count, sizeof count);
            (void)n;
        }
        if (fds[0].revents == 0) return Intake::Nothing;
    }
    size_t room = std::max(kReadChunk, want_ > inbox_end_ ? want_ - inbox_end_ : 0);
    // An answer this process has no memory for cannot be taken in, and the stream cannot go on
    // without it: the connection ends as when the server goes away, and every caller hears so.
    // (This runs in the background thread too, where an exception would end the program.)
    try {
        if (inbox_.size() < inbox_end_ + room) inbox_.resize(inbox_end_ + room);
    } catch (...) {
        return Intake::End;
    }
    // The first look watches the connection for a moment (watch_for), then blocks in the read
    // itself, for at most the socket's receive timeout (kFirstLook): one system call where a poll
    // and a read would be two. A kick does not reach it, which delays a cancel, a hand-over or a
    // close by that much at worst (a close's shutdown ends the read at once).
    ssize_t n = -1;
    auto take = [&](int flags) {
        n = recv(fd_, inbox_.data() + inbox_end_, inbox_.size() - inbox_end_, flags);
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    };
    if (!first_look)
        take(MSG_DONTWAIT);
    else if (!watch_for([&] { return take(MSG_DONTWAIT); }))
        take(0);
    if (n > 0) {
        inbox_end_ += static_cast<size_t>(n);
        return Intake::Data;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (first_look) first_look_misses.fetch_add(1, std::memory_order_relaxed);
        return Intake::Nothing;
    }
    return Intake::End;
}

void DeviceObject::apply_inbox(std::unique_lock<std::mutex> &guard) {
    size_t at = 0;
    want_ = 0;
    while (inbox_end_ - at >= sizeof(WireHeader)) {
        WireHeader header;
        std::memcpy(&header, inbox_.data() + at, sizeof header);
        bool known = header.type == static_cast<uint32_t>(MsgType::Pend) ||
                     header.type == static_cast<uint32_t>(MsgType::Complete);
        if (!known || header.length > kMaxPayload) {
            lose_server();
            at = inbox_end_;
            break;
        }
        size_t whole = sizeof header + header.length;
        if (inbox_end_ - at < whole) {
            want_ = whole;
            break;
        }
        apply(guard, header, inbox_.data() + at + sizeof header);
        at += whole;
    }
    if (at > 0) {
        std::memmove(inbox_.data(), inbox_.data() + at, inbox_end_ - at);
        inbox_end_ -= at;
    }
    if (inbox_end_ == 0 && inbox_.size() > kInboxKept) std::vector<uint8_t>().swap(inbox_);
}

void DeviceObject::apply(std::unique_lock<std::mutex> &guard, const WireHeader &header,
                         const uint8_t *payload) {
    auto it = requests_.find(header.req);
    // The answer can overtake the sending thread on its way out of the send call, which may
    // still be reading the input (often the same buffer as the output): wait for it.
    while (it != requests_.end() && !it->second.sent) {
        changed_.wait(guard);
        it = requests_.find(header.req);
    }
    if (it == requests_.end() || it->second.phase == Phase::Done) return; // cancelled or over
    Request &r = it->second;
    size_t n = std::min<size_t>(header.length, r.out != nullptr ? r.capacity : 0);
    if (n > 0) std::memcpy(r.out, payload, n);
    if (header.type == static_cast<uint32_t>(MsgType::Pend)) {
        if (r.phase == Phase::Await) {
            r.phase = Phase::Pending;
            r.pended = true;
        }
    } else if (r.caller_waiting) {
        r.phase = Phase::Done;
        r.status = header.value;
        r.bytes = header.bytes;
    } else {
        r.ov->InternalHigh = header.bytes;
        store_internal(r.ov, header.value);
        signal_ov(r.ov);
        wake_waiters_of(r);
        requests_.erase(it);
        return;
    }
    wake_waiters_of(r);
}

void DeviceObject::lose_server() {
    broken_ = true;
    if (!closed_) end_all(ERROR_DEVICE_NOT_CONNECTED);
    quiet_.notify_all();
}

void DeviceObject::background_loop() {
    std::unique_lock<std::mutex> guard(lock_);
    uint64_t seen = activity_;
    auto callers_read = [this] {
        return std::any_of(waiters_.begin(), waiters_.end(), [](Waiter *w) { return !w->yielded; });
    };
    while (!closed_ && !broken_) {
        if (!reading_ && !callers_read() && activity_ == seen) {
            read_some(guard, nullptr, -1);
            continue;
        }
        // Callers are at it: look again once they have left the connection alone for a while.
        seen = activity_;
        quiet_.wait_for(guard, kQuietBeforeBackground);
    }
}

std::shared_ptr<DeviceObject> find_device(HANDLE handle) {
    return find_as<DeviceObject>(handle, Kind::Device);
}

// A socket whose connection was refused can try another name: the next open takes it instead of
// making one (looking for boards that are not there is mostly refused connections, and making and
// closing a socket costs more than the refusal). A forked child lets go of its copy, which it
// shares with its parent.
std::atomic<int> spare_socket{-1};

void drop_spare_socket() {
    int fd = spare_socket.exchange(-1);
    if (fd >= 0) close(fd);
}

int take_socket() {
    int fd = spare_socket.exchange(-1);
    if (fd >= 0) return fd;
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, drop_spare_socket); });
    return keep_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// After a failed connect: keeps `fd` for the next open when the failure left it as it was made.
void give_back_socket(int fd, int connect_errno) {
    if (connect_errno != ECONNREFUSED && connect_errno != ENOENT) {
        close(fd);
        return;
    }
    int old = spare_socket.exchange(fd);
    if (old >= 0) close(old);
}

} // namespace

uint64_t qplat::detail::device_first_look_misses() {
    return first_look_misses.load(std::memory_order_relaxed);
}

// Connects to the DeviceServer publishing NAME in this namespace. INVALID_HANDLE_VALUE with 2
// when none does (or the name is not a "\\.\" device name), 5 when the device is open already or
// the server refuses, 87 for a name too long for a socket address.
HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) try {
    size_t prefix = sizeof kDevicePrefix - 1;
    if (name == nullptr || std::strncmp(name, kDevicePrefix, prefix) != 0 || name[prefix] == '\0')
        return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    sockaddr_un address;
    socklen_t length;
    if (!device_address(name + prefix, &address, &length))
        return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    int fd = take_socket();
    if (fd < 0) return fail(error_from_errno(errno), INVALID_HANDLE_VALUE);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        int connect_errno = errno;
        give_back_socket(fd, connect_errno);
        return fail(error_from_errno(connect_errno), INVALID_HANDLE_VALUE);
    }
    // Only a server of this user or root is trusted with requests (and with reading this
    // process's memory); another user's server is not there for us.
    ucred server{};
    socklen_t cred_length = sizeof server;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &cred_length) != 0 ||
        !trusted_user(server.uid)) {
        close(fd);
        return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    timeval timeout{kHelloTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    WireHeader hello;
    bool answered = read_exact(fd, &hello, sizeof hello) &&
                    hello.type == static_cast<uint32_t>(MsgType::Hello) && hello.length == 0;
    timeval first_look = kFirstLook;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &first_look, sizeof first_look);
    if (!answered || hello.value != ERROR_SUCCESS) {
        close(fd);
        // A server that hangs up without a word is going away: as good as none.
        return fail(answered ? hello.value : ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
    int kick = keep_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (kick < 0) {
        DWORD error = error_from_errno(errno);
        close(fd);
        return fail(error, INVALID_HANDLE_VALUE);
    }
    // Without memory or a thread for the connection the open fails as Windows fails it for lack
    // of resources; nothing may throw through this C interface.
    std::shared_ptr<DeviceObject> device;
    try {
        device = std::make_shared<DeviceObject>(fd, kick, static_cast<uint32_t>(server.pid));
    } catch (...) {
        close(fd);
        close(kick);
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
    try {
        return insert_handle(std::move(device));
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE); // the device lets go of both
    }
} catch (...) {
    return out_of_resources(INVALID_HANDLE_VALUE);
}

// See win32.h: TRUE when completed at once, FALSE with 997 when the server keeps the request (the
// in-place answer is already in out), FALSE with the server's error, 995 when cancelled, 1167
// when the server is gone, 6 for a bad handle, 87 for buffers over 64 MiB.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED ov) try {
    auto object = find_device(device);
    if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
    return object->submit(MsgType::Ioctl, code, in, in_size, out, out_size, returned, ov);
} catch (...) {
    return out_of_resources(FALSE);
}

// Waits (or tests) for the request of ov. TRUE with *transferred when it succeeded; FALSE with
// 996 while pending and not waiting, or with the request's error (995 cancelled, 1167 server
// gone, or the server's own error).
// For any other OVERLAPPED (or handle) it does what Windows does, from the OVERLAPPED alone: while
// Internal is STATUS_PENDING it fails with 996 or waits on hEvent (on the handle itself when
// hEvent is NULL), then reports InternalHigh and the error of Internal's status.
BOOL GetOverlappedResult(HANDLE device, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) try {
    if (ov == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    auto object = find_device(device);
    // A request of ours still under way: its device answers, reading the connection itself
    // instead of waiting for the background thread to set the event.
    if (object && object->owns(ov)) return object->result(ov, transferred, wait);
    ULONG_PTR status = load_internal(ov);
    if (status == STATUS_PENDING) {
        if (!wait) return fail(ERROR_IO_INCOMPLETE, FALSE);
        DWORD waited = WaitForSingleObject(ov->hEvent != nullptr ? ov->hEvent : device, INFINITE);
        if (waited == WAIT_FAILED) return FALSE;
        if (waited != WAIT_OBJECT_0) return fail(waited, FALSE);
        status = load_internal(ov);
        if (status == STATUS_PENDING) status = 0; // the event said it is over
    }
    if (transferred != nullptr) *transferred = static_cast<DWORD>(ov->InternalHigh);
    return status == 0 ? TRUE : fail(error_from_ntstatus(status), FALSE);
} catch (...) {
    return out_of_resources(FALSE);
}

// Ends every request of the handle with 995 and tells the server; afterwards nothing is written
// into the callers' buffers or OVERLAPPEDs for them.
BOOL CancelIo(HANDLE device) try {
    auto object = find_device(device);
    if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
    return object->cancel();
} catch (...) {
    return out_of_resources(FALSE);
}

// Reads `count` bytes at the board offset ov->OffsetHigh:Offset (0 without ov).
BOOL ReadFile(HANDLE device, LPVOID buffer, DWORD count, LPDWORD transferred, LPOVERLAPPED ov) try {
    auto object = find_device(device);
    if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
    return object->submit(MsgType::Read, 0, nullptr, 0, buffer, count, transferred, ov);
} catch (...) {
    return out_of_resources(FALSE);
}

// Writes `count` bytes at the board offset ov->OffsetHigh:Offset (0 without ov).
BOOL WriteFile(HANDLE device, LPCVOID buffer, DWORD count, LPDWORD transferred, LPOVERLAPPED ov) try {
    auto object = find_device(device);
    if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
    return object->submit(MsgType::Write, 0, buffer, count, nullptr, 0, transferred, ov);
} catch (...) {
    return out_of_resources(FALSE);
}
