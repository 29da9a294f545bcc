#include "simulator.h"

#include "lumstage.h"
#include "qeloem.h"
#include "record.h"

#include <array>
#include <cstring>
#include <vector>

namespace qelboard {
namespace {

// Connections whose client went away without 'C' would pile up; the oldest go first.
constexpr size_t kMaxConnections = 1024;

uint32_t word(const uint8_t *area, size_t index) {
    uint32_t v;
    std::memcpy(&v, area + 4 * index, 4);
    return v;
}

void set_word(uint8_t *area, size_t index, uint32_t v) { std::memcpy(area + 4 * index, &v, 4); }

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
    map_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMainSize,
                              "QELSIMULATOR_MAP");
    if (!map_)
        return failed("cannot create", "QELSIMULATOR_MAP");
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        *error = "a board simulator already serves this namespace (\"QELSIMULATOR_MAP\" exists)";
        return false;
    }
    view_ = static_cast<uint8_t *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, kMainSize));
    if (!view_)
        return failed("cannot map", "QELSIMULATOR_MAP");
    std::memset(view_, 0, kMainSize);

    status_map_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     kStatusSize, "QELSIMULATOR_STATUSMAP");
    if (!status_map_ || GetLastError() == ERROR_ALREADY_EXISTS)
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
        if (GetLastError() == ERROR_ALREADY_EXISTS)
            return failed("already exists:", o.name);
    }
    return true;
}

Simulator::~Simulator() {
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

void Simulator::run(const std::atomic<bool> &stop) {
    while (!stop)
        serve_once(100);
}

bool Simulator::serve_once(DWORD timeout_ms) {
    if (WaitForSingleObject(h2d_trigger_, timeout_ms) != WAIT_OBJECT_0)
        return false;
    uint8_t *area = view_ + kCommandArea;
    serve(area);
    return true;
}

Session *Simulator::session(uint32_t id, Session *spare) {
    auto it = sessions_.find(id);
    return it != sessions_.end() ? &it->second : spare;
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
        if (sessions_.size() >= kMaxConnections)
            sessions_.erase(sessions_.begin());
        const uint32_t id = next_connection_;
        next_connection_ = next_connection_ == 0xFFFFFFFFu ? 1 : next_connection_ + 1;
        sessions_[id] = Session{};
        set_word(area, 3, id);
        break;
    }
    case 'C':
        sessions_.erase(connection);
        break;
    case 'I': {
        const uint32_t size = word(area, kRecordOffset / 4);
        if (size < sizeof(lumstage_header) || size > kAreaSize - kRecordOffset) {
            set_word(area, kRecordOffset / 4 + 3, uint32_t(SV_ERROR_BUFFERSIZE));
            break;
        }
        std::vector<uint8_t> record(area + kRecordOffset, area + kRecordOffset + size);
        // Whatever a client writes into the area meanwhile, the copy carries the size checked.
        set_word(record.data(), 0, size);
        Session transient; // a connection the simulator never opened keeps nothing
        Outcome outcome =
            model_.request(*session(connection, &transient), LUMSTAGE_IOCTL_DIRECT, record, pid);
        if (outcome == Outcome::Silent)
            return; // never answered: the host waits as for a simulator that hangs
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
