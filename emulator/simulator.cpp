#include "simulator.h"

#include "lumstage.h"
#include "qeloem.h"
#include "record.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace qelboard {
namespace {

// Connections whose client went away without 'C' would pile up; the oldest go first.
constexpr size_t kMaxConnections = 1024;

uint32_t word(const uint8_t *area, size_t index) { return lumstage_get32(area, 4 * index); }

void set_word(uint8_t *area, size_t index, uint32_t v) { lumstage_put32(area, 4 * index, v); }

// Where the simulator names its process, behind the two command areas.
constexpr uint32_t kIdentity = 0xC000;
constexpr char kIdentityMagic[8] = {'Q', 'E', 'L', 'S', 'I', 'M', 'P', 'R'};

uint32_t start_mark() {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count() ^
                     std::chrono::steady_clock::now().time_since_epoch().count();
    const auto mark = uint32_t(now) ^ uint32_t(uint64_t(now) >> 32);
    return mark != 0 ? mark : 1;
}

struct NamedObject {
    const char *name;
    HANDLE Simulator::*slot;
    enum { Event, Mutex } kind;
    BOOL manual_reset;
};

} // namespace

std::unique_ptr<Simulator> Simulator::create(BoardModel &model, std::string *error) {
    std::unique_ptr<Simulator> sim(new Simulator(model));
    if (!sim->make(error))
        return nullptr;
    return sim;
}

bool Simulator::make(std::string *error) {
    auto failed = [error](const char *what, const char *name) {
        *error = std::string(what) + " \"" + name + "\" (error " + std::to_string(GetLastError()) +
                 ")";
        return false;
    };
    // First the life mutex: of two simulators starting at once only one gets it, and none while
    // another one lives.
    if (!hold_alive_mutex(error))
        return false;
    map_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMainSize,
                              "QELSIMULATOR_MAP");
    if (!map_)
        return failed("cannot create", "QELSIMULATOR_MAP");
    const bool taken_over = GetLastError() == ERROR_ALREADY_EXISTS;
    view_ = static_cast<uint8_t *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, kMainSize));
    if (!view_)
        return failed("cannot map", "QELSIMULATOR_MAP");
    // Existing names that carry no process name belong to a simulator of another kind, which may
    // well be running. Names that do are a dead simulator's (a live one would hold the life
    // mutex): its clients still hold them, and they are served again as they are.
    if (taken_over && std::memcmp(view_ + kIdentity, kIdentityMagic, sizeof kIdentityMagic) != 0) {
        *error = "a board simulator already serves this namespace (\"QELSIMULATOR_MAP\" exists)";
        return false;
    }
    if (!taken_over)
        std::memset(view_, 0, kMainSize);

    status_map_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     kStatusSize, "QELSIMULATOR_STATUSMAP");
    if (!status_map_)
        return failed("cannot create", "QELSIMULATOR_STATUSMAP");
    status_view_ =
        static_cast<uint8_t *>(MapViewOfFile(status_map_, FILE_MAP_ALL_ACCESS, 0, 0, kStatusSize));
    if (!status_view_)
        return failed("cannot map", "QELSIMULATOR_STATUSMAP");
    // Status memory: a recognisable header, then a counting pattern.
    std::memset(status_view_, 0, kStatusSize);
    std::memcpy(status_view_, "QELSTAT", 8);
    set_word(status_view_, 2, kStatusSize);
    for (uint32_t i = 4; i < kStatusSize / 4; ++i)
        set_word(status_view_, i, i);

    // The host waits on trigger and ready events one command at a time: the trigger resets
    // itself when the simulator wakes up, the ready event is reset by the host.
    static const std::array<NamedObject, 6> objects = {{
        {"QELSIMULATOR_DEVICE2HOST_TRIGGER", &Simulator::d2h_trigger_, NamedObject::Event, FALSE},
        {"QELSIMULATOR_DEVICE2HOST_READY", &Simulator::d2h_ready_, NamedObject::Event, TRUE},
        {"QELSIMULATOR_DEVICE2HOST_MUTEX", &Simulator::d2h_mutex_, NamedObject::Mutex, FALSE},
        {"QELSIMULATOR_HOST2DEVICE_TRIGGER", &Simulator::h2d_trigger_, NamedObject::Event, FALSE},
        {"QELSIMULATOR_HOST2DEVICE_READY", &Simulator::h2d_ready_, NamedObject::Event, TRUE},
        {"QELSIMULATOR_HOST2DEVICE_MUTEX", &Simulator::h2d_mutex_, NamedObject::Mutex, FALSE},
    }};
    for (const auto &o : objects) {
        HANDLE h = o.kind == NamedObject::Event ? CreateEventA(nullptr, o.manual_reset, FALSE, o.name)
                                                : CreateMutexA(nullptr, FALSE, o.name);
        if (!h)
            return failed("cannot create", o.name);
        this->*o.slot = h;
        if (GetLastError() == ERROR_ALREADY_EXISTS && !taken_over)
            return failed("already exists:", o.name);
    }
    if (taken_over) {
        // A command handed to the predecessor and never served belongs to a client that takes
        // no answer from a successor (it watches the predecessor's process). Served now, its
        // answer could wake a new client in the middle of that client's own exchange: it goes.
        ResetEvent(h2d_trigger_);
        set_word(view_ + kCommandArea, 0, 0);
    }
    // Clients wait for this process to end beside each answer: a simulator that dies is noticed
    // at once, also after another one has taken its place. Named last: until then a client
    // finds the predecessor's process, which has ended, and does not send.
    std::memcpy(view_ + kIdentity, kIdentityMagic, sizeof kIdentityMagic);
    set_word(view_ + kIdentity, 2, GetCurrentProcessId());
    // And a word of this start's own, so that clients also tell a successor apart that happens to
    // get the same process id.
    set_word(view_ + kIdentity, 3, start_mark());
    return true;
}

bool Simulator::hold_alive_mutex(std::string *error) {
    // A simulator that is still starting up or shutting down holds it only briefly.
    constexpr DWORD kTakeMs = 2000;
    alive_ = CreateMutexA(nullptr, FALSE, "QELSIMULATOR_ALIVE_MUTEX");
    alive_stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE decided = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!alive_ || !alive_stop_ || !decided) {
        if (decided)
            CloseHandle(decided);
        *error = "cannot create \"QELSIMULATOR_ALIVE_MUTEX\" (error " +
                 std::to_string(GetLastError()) + ")";
        return false;
    }
    std::atomic<bool> held{false};
    try {
        alive_holder_ = std::thread([this, decided, &held] {
            DWORD wait = WaitForSingleObject(alive_, kTakeMs);
            const bool mine = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
            held = mine;
            SetEvent(decided);
            if (!mine)
                return;
            WaitForSingleObject(alive_stop_, INFINITE);
            ReleaseMutex(alive_);
        });
    } catch (const std::system_error &e) {
        CloseHandle(decided);
        *error = std::string("cannot start a thread: ") + e.what();
        return false;
    }
    WaitForSingleObject(decided, INFINITE);
    CloseHandle(decided);
    if (!held) {
        *error = "a board simulator already serves this namespace (it holds "
                 "\"QELSIMULATOR_ALIVE_MUTEX\")";
        return false;
    }
    return true;
}

void Simulator::let_go_of_alive_mutex() {
    if (alive_holder_.joinable()) {
        SetEvent(alive_stop_);
        alive_holder_.join();
    }
    for (HANDLE *h : {&alive_, &alive_stop_}) {
        if (*h)
            CloseHandle(*h);
        *h = nullptr;
    }
}

Simulator::~Simulator() {
    // Clients waiting for an answer learn at once that none will come.
    let_go_of_alive_mutex();
    release(holder_);
    for (HANDLE *h : {&h2d_trigger_, &h2d_ready_, &h2d_mutex_, &d2h_trigger_, &d2h_ready_,
                      &d2h_mutex_}) {
        if (*h)
            CloseHandle(*h);
        *h = nullptr;
    }
    if (status_view_)
        UnmapViewOfFile(status_view_);
    if (status_map_)
        CloseHandle(status_map_);
    if (view_)
        UnmapViewOfFile(view_);
    if (map_)
        CloseHandle(map_);
}

void Simulator::run() {
    while (!stopping_)
        serve_once(INFINITE);
}

void Simulator::stop() {
    stopping_ = true;
    SetEvent(h2d_trigger_);
}

bool Simulator::serve_once(DWORD timeout_ms) {
    if (WaitForSingleObject(h2d_trigger_, timeout_ms) != WAIT_OBJECT_0)
        return false;
    if (stopping_)
        return false;
    uint8_t *area = view_ + kCommandArea;
    if (++commands_ == end_at_ && end_ != nullptr) {
        std::fprintf(stderr, "qelboard: ending abruptly at command %llu ('%c')\n",
                     static_cast<unsigned long long>(commands_),
                     static_cast<char>(word(area, 0) & 0x7F));
        std::fflush(stderr);
        end_();
    }
    serve(area);
    return true;
}

Session *Simulator::session(uint32_t id, Session *spare) {
    auto it = sessions_.find(id);
    return it != sessions_.end() ? &it->second : spare;
}

bool Simulator::may_open(uint32_t connection) {
    if (holder_ == 0 || holder_ == connection)
        return true;
    const bool ended = holder_process_ != nullptr &&
                       WaitForSingleObject(holder_process_, 0) == WAIT_OBJECT_0;
    if (!ended && sessions_.count(holder_) != 0)
        return false;
    // Its process died without closing: the board is free, and that connection is over.
    sessions_.erase(holder_);
    release(holder_);
    return true;
}

void Simulator::take(uint32_t connection, uint32_t pid) {
    if (holder_ == connection || sessions_.count(connection) == 0)
        return; // a connection never opened cannot hold the board
    holder_ = connection;
    holder_process_ = OpenProcess(SYNCHRONIZE, FALSE, pid);
}

void Simulator::release(uint32_t connection) {
    if (connection == 0 || connection != holder_)
        return;
    if (holder_process_ != nullptr)
        CloseHandle(holder_process_);
    holder_process_ = nullptr;
    holder_ = 0;
}

void Simulator::serve(uint8_t *area) {
    // The area is shared with every client: take one copy of the command words and (below) of
    // the request record, and work on those. The rest of the area is not the command's.
    std::array<uint8_t, kRecordOffset> command;
    std::memcpy(command.data(), area, command.size());
    const uint8_t *c = command.data();
    const uint32_t letter = word(c, 0);
    const uint32_t pid = word(c, 1);
    const uint32_t connection = word(c, 3);

    switch (letter) {
    case 'O': {
        if (sessions_.size() >= kMaxConnections) {
            release(sessions_.begin()->first);
            sessions_.erase(sessions_.begin());
        }
        const uint32_t id = next_connection_;
        next_connection_ = next_connection_ == 0xFFFFFFFFu ? 1 : next_connection_ + 1;
        sessions_[id] = Session{};
        set_word(area, 3, id);
        break;
    }
    case 'C':
        release(connection);
        sessions_.erase(connection);
        break;
    case 'I': {
        const uint32_t size = word(area, kRecordOffset / 4);
        if (size < sizeof(lumstage_header) || size > kAreaSize - kRecordOffset) {
            set_word(area, kRecordOffset / 4 + 3, uint32_t(SV_ERROR_BUFFERSIZE));
            break;
        }
        std::vector<uint8_t> &record = record_;
        record.assign(area + kRecordOffset, area + kRecordOffset + size);
        // Whatever a client writes into the area meanwhile, the copy carries the size checked.
        set_word(record.data(), 0, size);
        const bool opening = word(record.data(), 2) == LUMSTAGE_OP_OPEN;
        if (opening && !may_open(connection)) {
            // Busy, as a driver device open by someone else is: refused before the board sees it.
            set_word(area, kRecordOffset / 4 + 3, uint32_t(SV_ERROR_DEVICEINUSE));
            break;
        }
        Session transient; // a connection the simulator never opened keeps nothing
        Outcome outcome =
            model_.request(*session(connection, &transient), LUMSTAGE_IOCTL_DIRECT, record, pid);
        if (outcome == Outcome::Silent)
            return; // never answered: the host waits as for a simulator that hangs
        const auto result = int32_t(word(record.data(), 3));
        if (opening && (result == 0 || result == -1))
            take(connection, pid);
        std::memcpy(area + kRecordOffset, record.data(), record.size());
        break;
    }
    case 'R':
    case 'W': {
        const uint64_t address = uint64_t(word(c, 10)) << 32 | word(c, 11);
        const uint32_t count = word(c, 12);
        const uint64_t offset = uint64_t(word(c, 13)) << 32 | word(c, 14);
        const bool read = letter == 'R';
        const int32_t result = model_.transfer(read, pid, address, offset, count);
        model_.log_transfer(read ? "read" : "write", offset, count, result);
        break;
    }
    default:
        break; // not a command: answered with nothing, so the host does not hang
    }
    SetEvent(h2d_ready_);
}

} // namespace qelboard
