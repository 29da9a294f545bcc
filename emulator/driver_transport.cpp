/*
 * Serves the board model as a driver device. create() publishes the device through a DeviceServer
 * whose I/O thread calls on_event for every open, control request, read, write, cancel and close.
 * Each connection gets a Session in connections_. A control request is refused, answered at once,
 * kept pending, or handed to a worker thread from later(), which runs the model and completes it
 * afterwards. The pending open request is remembered so that its cancel, like a close, ends the
 * model's session; stop() shuts the server down before joining the workers.
 */
#include "driver_transport.h"

#include "device_server.h"
#include "lumstage.h"
#include "qeloem.h"
#include "record.h"
#include "win32.h"

#include <chrono>

namespace qelboard {
namespace {

// How long a request that is not answered at once stays pending.
constexpr auto kLateAnswer = std::chrono::milliseconds(2);

} // namespace

// The transport is built before its server, because the server's callback needs the transport's
// address; on_event therefore waits until serving_ says server_ is set.
std::unique_ptr<DriverTransport> DriverTransport::create(BoardModel &model, std::string *error) {
    const std::string device = device_name(model.config().family, model.config().instance);
    std::unique_ptr<DriverTransport> transport(new DriverTransport(model, device));
    // Requests are served on the server's own I/O thread: an answer given at once then wakes
    // no thread but its caller's.
    DriverTransport *t = transport.get();
    std::string why;
    transport->server_ = qplat::DeviceServer::create(
        device, &why, [t](qplat::DevEvent &event) { t->on_event(event); });
    if (!transport->server_) {
        *error = "cannot serve the board: " + why;
        return nullptr;
    }
    if (model.config().faults.refuse_open)
        transport->server_->refuse_opens(ERROR_ACCESS_DENIED);
    // This release store pairs with the acquire load in on_event, so a handler that passes the
    // wait sees server_ assigned.
    transport->serving_.store(true, std::memory_order_release);
    return transport;
}

DriverTransport::DriverTransport(BoardModel &model, std::string device)
    : model_(model), device_(std::move(device)) {}

DriverTransport::~DriverTransport() { stop(); }

// stopped_ makes a second call do nothing. A transport whose server was never created has nothing
// to stop.
void DriverTransport::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || !server_)
            return;
        stopped_ = true;
    }
    // The model is stopped first so that a worker waiting in a flash delay goes on at once and can
    // be joined below.
    model_.stop();
    // Once this returns, no event is served any more, so no worker is added after the swap below.
    server_->shutdown();
    std::list<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto &w : workers)
        w.thread.join();
}

// Each call joins and drops the workers whose done flag is set, so the list holds only running or
// unreaped threads. The flag is set after `work` returns, so such a join waits at most for the
// thread's exit.
template <typename Fn> void DriverTransport::later(Fn work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (*it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    workers_.push_back(Worker{std::thread([work = std::move(work), done]() mutable {
                                  work();
                                  *done = true;
                              }),
                              done});
}

// operator[] creates the Connection and its Session the first time a connection id is seen, which
// is all an Open event needs. The shared pointer keeps the Session alive for workers after
// on_close erases the entry.
std::shared_ptr<Session> DriverTransport::session_of(uint64_t conn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_[conn].session;
}

// Spin until create() has stored server_; see create().
void DriverTransport::on_event(qplat::DevEvent &event) {
    // The server can hand over an event before create() has kept it.
    while (!serving_.load(std::memory_order_acquire))
        std::this_thread::yield();
    switch (event.kind) {
    case qplat::DevEventKind::Open:
        session_of(event.conn);
        break;
    case qplat::DevEventKind::Ioctl:
        on_ioctl(event);
        break;
    case qplat::DevEventKind::Read:
        on_read(event);
        break;
    case qplat::DevEventKind::Write:
        on_write(event);
        break;
    case qplat::DevEventKind::Cancel:
        on_cancel(event);
        break;
    case qplat::DevEventKind::Close:
        on_close(event);
        break;
    }
}

void DriverTransport::on_ioctl(qplat::DevEvent &event) {
    const uint64_t conn = event.conn, req = event.req;
    // The driver knows only its two control codes, and refuses what is no request record.
    if ((event.code != LUMSTAGE_IOCTL_DIRECT && event.code != LUMSTAGE_IOCTL_BUFFERED) ||
        !BoardModel::well_formed(event.data, event.out_size)) {
        server_->complete(conn, req, nullptr, 0, ERROR_INVALID_PARAMETER);
        return;
    }
    std::shared_ptr<Session> session = session_of(conn);
    std::vector<uint8_t> record = std::move(event.data);
    const uint32_t code = event.code, pid = event.pid;
    // The opcode is the 32-bit word at byte offset 8 of the record.
    const bool is_open = get32(record, 8) == LUMSTAGE_OP_OPEN;

    // The open answer is always there at once (in place), so it is never served late; a request
    // that is never answered is logged and kept pending right away.
    if (!is_open && !model_.silent(record) &&
        (model_.slow(record) || !model_.config().faults.immediate)) {
        server_->pend(conn, req, record.data(), uint32_t(record.size()));
        const bool delayed = !model_.config().faults.immediate;
        // The record is captured by value and the lambda is mutable, so the worker answers into
        // its own copy. An outcome other than Answered leaves the request pending.
        later([this, session, record, conn, req, code, pid, delayed]() mutable {
            if (model_.request(*session, code, record, pid) != Outcome::Answered)
                return;
            if (delayed)
                std::this_thread::sleep_for(kLateAnswer);
            server_->complete(conn, req, record.data(), uint32_t(record.size()));
        });
        return;
    }

    switch (model_.request(*session, code, record, pid)) {
    case Outcome::Answered:
        server_->complete(conn, req, record.data(), uint32_t(record.size()));
        break;
    // The request id is kept so that on_cancel ends the session only for a cancel of this open
    // request.
    case Outcome::KeepPending: {
        server_->pend(conn, req, record.data(), uint32_t(record.size()));
        std::lock_guard<std::mutex> lock(mutex_);
        Connection &c = connections_[conn];
        c.open_pending = true;
        c.open_request = req;
        break;
    }
    // Silent requests are pended and never completed here.
    case Outcome::Silent:
        server_->pend(conn, req, record.data(), uint32_t(record.size()));
        break;
    }
}

// A block transfer is answered at once, or kept pending and answered shortly after, as the board
// is configured.
template <typename Fn> void DriverTransport::answer_block(const qplat::DevEvent &event, Fn serve) {
    // With faults.immediate the block is served on the I/O thread; otherwise it is pended and
    // served by a worker after kLateAnswer.
    if (model_.config().faults.immediate) {
        serve();
        return;
    }
    server_->pend(event.conn, event.req, nullptr, 0);
    later([serve] {
        std::this_thread::sleep_for(kLateAnswer);
        serve();
    });
}

// The read length is the caller's output size. A range outside board memory is logged with
// SV_ERROR_PARAMETER and completed with ERROR_INVALID_PARAMETER.
void DriverTransport::on_read(const qplat::DevEvent &event) {
    auto serve = [this, conn = event.conn, req = event.req, offset = event.offset,
                  count = event.out_size] {
        std::vector<uint8_t> data;
        const bool ok = model_.read_block(offset, count, &data);
        model_.log_transfer("read", offset, count, ok ? 0 : SV_ERROR_PARAMETER);
        if (ok)
            server_->complete(conn, req, data.data(), uint32_t(data.size()));
        else
            server_->complete(conn, req, nullptr, 0, ERROR_INVALID_PARAMETER);
    };
    answer_block(event, std::move(serve));
}

void DriverTransport::on_write(const qplat::DevEvent &event) {
    // The written bytes are copied into the lambda so they outlive the event when served later.
    auto serve = [this, conn = event.conn, req = event.req, offset = event.offset,
                  data = event.data] {
        const uint32_t count = uint32_t(data.size());
        const bool ok = model_.write_block(offset, data.data(), count);
        model_.log_transfer("write", offset, count, ok ? 0 : SV_ERROR_PARAMETER);
        if (ok)
            server_->complete(conn, req, nullptr, count);
        else
            server_->complete(conn, req, nullptr, 0, ERROR_INVALID_PARAMETER);
    };
    answer_block(event, std::move(serve));
}

// A cancel of any request other than the pending open one is ignored. The session is copied out so
// end_session runs without holding mutex_.
void DriverTransport::on_cancel(const qplat::DevEvent &event) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(event.conn);
        if (it == connections_.end() || !it->second.open_pending ||
            it->second.open_request != event.req)
            return;
        it->second.open_pending = false;
        session = it->second.session;
    }
    model_.end_session(*session);
}

// The entry is erased before end_session; a worker still holding the session's shared pointer
// keeps it valid.
void DriverTransport::on_close(const qplat::DevEvent &event) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(event.conn);
        if (it == connections_.end())
            return;
        session = it->second.session;
        connections_.erase(it);
    }
    model_.end_session(*session);
}

} // namespace qelboard
