// The board served as a driver device (\\.\QELDriver<n>, \\.\MorvaRAW<n>, \\.\Quarzon<n>) through
// the POSIX device services. One client at a time (the devices are exclusive); its requests are
// served concurrently, so a slow request does not hold up the others on the same handle.
#pragma once

#include "board_model.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qplat {
class DeviceServer;
struct DevEvent;
} // namespace qplat

namespace qelboard {

class DriverTransport {
public:
    // Publishes the model's device. Null with a message when the name is served already.
    static std::unique_ptr<DriverTransport> create(BoardModel &model, std::string *error);
    ~DriverTransport();
    DriverTransport(const DriverTransport &) = delete;
    DriverTransport &operator=(const DriverTransport &) = delete;

    const std::string &device() const { return device_; }
    // Stops serving: pending requests end, workers are joined. The device stays published until
    // the transport is destroyed.
    void stop();

private:
    struct Connection {
        std::shared_ptr<Session> session = std::make_shared<Session>();
        bool open_pending = false;
        uint64_t open_request = 0;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    DriverTransport(BoardModel &model, std::string device);
    // Serves one event; runs on the device server's I/O thread.
    void on_event(qplat::DevEvent &event);
    void on_ioctl(qplat::DevEvent &event);
    void on_read(const qplat::DevEvent &event);
    void on_write(const qplat::DevEvent &event);
    void on_cancel(const qplat::DevEvent &event);
    void on_close(const qplat::DevEvent &event);
    std::shared_ptr<Session> session_of(uint64_t conn);
    // Runs `work` on a thread of its own (finished ones are joined on the way).
    template <typename Fn> void later(Fn work);
    template <typename Fn> void answer_block(const qplat::DevEvent &event, Fn serve);

    BoardModel &model_;
    std::unique_ptr<qplat::DeviceServer> server_;
    std::atomic<bool> serving_{false}; // server_ is set: events may be served
    std::string device_;
    std::mutex mutex_;
    std::map<uint64_t, Connection> connections_;
    std::list<Worker> workers_;
    bool stopped_ = false;
};

} // namespace qelboard
