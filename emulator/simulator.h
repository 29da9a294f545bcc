// The board served as the board simulator: the eight "QELSIMULATOR_*" named objects and the
// command area in the main mapping. Uses only the Windows services of win32.h, so it builds for
// Windows as well as on POSIX.
#pragma once

#include "board_model.h"
#include "win32.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qelboard {

class Simulator {
public:
    static constexpr uint32_t kMainSize = 0x10000;
    static constexpr uint32_t kStatusSize = 0x10000;
    static constexpr uint32_t kCommandArea = 0x4000;
    static constexpr uint32_t kDeviceArea = 0x8000;
    static constexpr uint32_t kAreaSize = 0x4000;
    static constexpr uint32_t kRecordOffset = 128; // an 'I' command's request record

    // Creates the named objects. Null with a message when another simulator serves this
    // namespace or they cannot be made. Objects left by a simulator that has ended (its clients
    // may still hold them) are taken over as they are.
    static std::unique_ptr<Simulator> create(BoardModel &model, std::string *error);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Waits up to `timeout_ms` for a command and serves it; false when none came.
    bool serve_once(DWORD timeout_ms);
    // Serves commands until stop() is called. Between commands it sleeps with no time limit: a
    // wait with one costs a timer in the kernel for every command.
    void run();
    // Ends run() from another thread, once the command it serves (if any) is answered; from then
    // on serve_once serves nothing. (The wake-up takes the place of a command: one that arrives
    // in the same moment is not served.)
    void stop();
    // For tests: `end` is called (it ends the process abruptly, as a kill would) when command
    // number `count`, counted from 1 over every command letter, has been handed over, before it
    // is served. 0: never.
    void end_at_command(uint64_t count, void (*end)()) {
        end_at_ = count;
        end_ = end;
    }

private:
    explicit Simulator(BoardModel &model) : model_(model) {}
    bool make(std::string *error);
    void serve(uint8_t *area);
    Session *session(uint32_t id, Session *spare);
    // The board is open for one connection at a time, as a driver device is: true when
    // `connection` may open it now (nobody holds it, or the holder's process has ended).
    bool may_open(uint32_t connection);
    void take(uint32_t connection, uint32_t pid);
    void release(uint32_t connection);

    BoardModel &model_;
    HANDLE map_ = nullptr;
    HANDLE status_map_ = nullptr;
    uint8_t *view_ = nullptr;
    uint8_t *status_view_ = nullptr;
    HANDLE d2h_trigger_ = nullptr, d2h_ready_ = nullptr, d2h_mutex_ = nullptr;
    HANDLE h2d_trigger_ = nullptr, h2d_ready_ = nullptr, h2d_mutex_ = nullptr;
    // The life mutex ("QELSIMULATOR_ALIVE_MUTEX"), held by a thread of its own from creation to
    // destruction, whichever threads create and run the simulator: a second simulator finds it
    // held and refuses; when this one has ended (or died) the next one gets it and takes over.
    bool hold_alive_mutex(std::string *error);
    void let_go_of_alive_mutex();
    HANDLE alive_ = nullptr;
    HANDLE alive_stop_ = nullptr;
    std::thread alive_holder_;
    std::map<uint32_t, Session> sessions_;
    uint32_t next_connection_ = 1;
    std::atomic<bool> stopping_{false}; // stop() was called
    uint64_t commands_ = 0;             // handed over so far
    // The copy of the request being served; its room is kept from one request to the next, so
    // that a query allocates nothing.
    std::vector<uint8_t> record_;
    uint64_t end_at_ = 0;
    void (*end_)() = nullptr;
    uint32_t holder_ = 0;             // the connection that has the board open; 0 for none
    HANDLE holder_process_ = nullptr; // its process, signalled once it has ended
};

} // namespace qelboard
