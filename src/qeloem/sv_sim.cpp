// The simulator connection: every driver request travels as a copy through the command area of
// the simulator's shared memory, one exchange at a time under its named mutex.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lumstage.h"
#include "sv_internal.h"

namespace {

constexpr uint32_t command_open = 'O';
constexpr uint32_t command_close = 'C';
constexpr uint32_t command_request = 'I';
constexpr uint32_t command_read = 'R';
constexpr uint32_t command_write = 'W';

// Command record words.
constexpr int word_letter = 0;
constexpr int word_process = 1;
constexpr int word_thread = 2;
constexpr int word_connection = 3;
constexpr int word_unit = 4;
constexpr int word_zero = 5;
constexpr int word_address_high = 10;
constexpr int word_address_low = 11;
constexpr int word_count = 12;
constexpr int word_offset_high = 13;
constexpr int word_offset_low = 14;

void put_word(uint8_t *area, int word, uint32_t value) {
    lumstage_put32(area, 4 * static_cast<size_t>(word), value);
}

uint32_t get_word(const uint8_t *area, int word) {
    return lumstage_get32(area, 4 * static_cast<size_t>(word));
}

uint32_t request_word(const void *request, int word) {
    return get_word(static_cast<const uint8_t *>(request), word);
}

void set_request_word(void *request, int word, uint32_t value) {
    put_word(static_cast<uint8_t *>(request), word, value);
}

// How long the wait for an answer looks at the ready event alone before it also waits for the
// simulator's process: a simulator that ends is noticed at most this much later, as a wait for
// several objects notices any but the first within about that time as well. Long enough that a
// busy machine does not end the look before a quick answer.
constexpr DWORD first_look_ms = 50;

// The limit of one exchange: QELOEM_SIMULATOR_TIMEOUT_MS when it holds a positive decimal number of
// milliseconds (below INFINITE), otherwise none.
DWORD exchange_limit() {
    const char *text = std::getenv("QELOEM_SIMULATOR_TIMEOUT_MS");
    if (text == nullptr || *text < '0' || *text > '9') return INFINITE;
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return INFINITE;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value >= INFINITE) return INFINITE;
    }
    return value == 0 ? INFINITE : static_cast<DWORD>(value);
}

// One exchange with the simulator: holds the exchange mutex from construction to destruction and
// hands one command over. An abandoned exchange mutex (its last owner died mid-exchange) is ours
// now and serves as well: every exchange rewrites the command record it uses.
//
// Each wait also waits for the simulator's process, when the simulator named it: once it has
// ended, the exchange fails and the connection is lost, so later exchanges fail at once. Both
// waits together keep within the connection's limit, when it has one.
class exchange {
public:
    explicit exchange(sim_connection *c) : c_(c) {
        // Only a limit needs the start: no clock is read otherwise.
        if (c_->limit_ms != INFINITE) start_ = std::chrono::steady_clock::now();
        if (c_->lost.load(std::memory_order_acquire)) return;
        DWORD wait = wait_for(c_->host2device_mutex);
        held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0;
    }
    ~exchange() {
        if (held_) ReleaseMutex(c_->host2device_mutex);
    }
    exchange(const exchange &) = delete;
    exchange &operator=(const exchange &) = delete;
    bool held() const { return held_; }

    // Hands the written command to the simulator and waits for its answer. When none comes the
    // command is taken back, so that no simulator serves it after its caller has given up, and
    // the connection is lost: a late answer must not be taken for the answer to a later command.
    bool hand_over() {
        // A simulator that has ended since the last exchange may have been followed by another,
        // which would not know this connection: nothing goes out then. (One that ended with no
        // successor gets the command, and the wait for its answer notices the end and takes the
        // command back.)
        if (succeeded()) {
            c_->lost.store(true, std::memory_order_release);
            return false;
        }
        ResetEvent(c_->host2device_ready);
        SetEvent(c_->host2device_trigger);
        // An answer that comes after the simulator has ended is a successor's, which took over
        // the command area without knowing this connection: not the answer to this command.
        if (wait_for_answer() == WAIT_OBJECT_0 && !succeeded()) return true;
        put_word(c_->command_area, word_letter, 0);
        ResetEvent(c_->host2device_trigger);
        c_->lost.store(true, std::memory_order_release);
        return false;
    }

private:
    // Another simulator has named itself in the place of the one this connection knows, which has
    // therefore ended. Read from the shared memory, so that it costs nothing on every exchange;
    // a simulator that ended with no successor is noticed by the waits instead, which also wait
    // for its process.
    bool succeeded() const {
        return c_->simulator != nullptr &&
               std::memcmp(c_->view + SIM_IDENTITY_OFFSET, c_->identity, SIM_IDENTITY_SIZE) != 0;
    }

    DWORD time_left() const {
        if (c_->limit_ms == INFINITE) return INFINITE;
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start_)
                         .count();
        return spent >= c_->limit_ms ? 0 : c_->limit_ms - static_cast<DWORD>(spent);
    }

    // Most answers come within microseconds: the ready event alone is waited on for a moment
    // first, which asks the system about nothing else, and then together with the simulator's
    // process for as long as it takes.
    DWORD wait_for_answer() {
        if (c_->simulator == nullptr) return wait_for(c_->host2device_ready);
        DWORD first = std::min<DWORD>(first_look_ms, time_left());
        DWORD wait = WaitForSingleObject(c_->host2device_ready, first);
        if (wait != WAIT_TIMEOUT) return wait;
        return wait_for(c_->host2device_ready);
    }

    DWORD wait_for(HANDLE object) {
        if (c_->simulator == nullptr) return WaitForSingleObject(object, time_left());
        HANDLE objects[2] = {object, c_->simulator};
        DWORD wait = WaitForMultipleObjects(2, objects, FALSE, time_left());
        if (wait != WAIT_OBJECT_0 + 1) return wait;
        c_->lost.store(true, std::memory_order_release);
        return WAIT_FAILED;
    }

    sim_connection *c_;
    std::chrono::steady_clock::time_point start_;
    bool held_ = false;
};

// Writes the common command words; the caller adds its own and then hands the command over.
void write_command(sim_connection *c, uint32_t letter) {
    uint8_t *area = c->command_area;
    put_word(area, word_letter, letter);
    put_word(area, word_process, GetCurrentProcessId());
    put_word(area, word_thread, GetCurrentThreadId());
    put_word(area, word_connection, c->connection_id);
    put_word(area, word_unit, static_cast<uint32_t>(c->unit));
    put_word(area, word_zero, 0);
}

uint32_t record_size(const void *request) {
    return static_cast<const lumstage_header *>(request)->size;
}

// Copies the request into the command area, lets the simulator answer it in place and copies the
// answered record back over the caller's (only as many bytes as the caller's record holds).
int request_exchange(sim_connection *c, void *request) {
    uint32_t size = record_size(request);
    exchange ex(c);
    if (!ex.held()) return SV_ERROR_TRANSFER;
    write_command(c, command_request);
    std::memcpy(c->command_area + SIM_REQUEST_OFFSET, request, size);
    if (!ex.hand_over()) return SV_ERROR_TRANSFER;
    std::memcpy(request, c->command_area + SIM_REQUEST_OFFSET, size);
    if (request_word(request, 2) == LUMSTAGE_OP_OPEN) {
        const auto *open = static_cast<const lumstage_open *>(request);
        int32_t result = open->header.result;
        if (result != 0 && result != -1) return result;
        c->unit = static_cast<int32_t>((open->client_key >> 24) & 0xF);
    }
    return 0;
}

bool size_fits(const void *request) {
    uint32_t size = record_size(request);
    return size >= sizeof(lumstage_header) && size <= SIM_REQUEST_LIMIT;
}

// The status window lives in this process already: its requests need no exchange.
bool answer_window_locally(sim_connection *c, void *request) {
    if (request_word(request, 2) != LUMSTAGE_OP_WINDOW || record_size(request) < 32) return false;
    uint32_t subcode = request_word(request, 7);
    if (subcode == LUMSTAGE_WINDOW_UNMAP_STATUS) return true;
    if (subcode != LUMSTAGE_WINDOW_MAP_STATUS) return false;
    uint64_t address = reinterpret_cast<uintptr_t>(c->status_view);
    set_request_word(request, 4, static_cast<uint32_t>(address));
    set_request_word(request, 5, static_cast<uint32_t>(address >> 32));
    set_request_word(request, 6, c->status_size);
    return true;
}

void close_object(HANDLE *handle) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
}

// Opens the process the simulator names behind the command areas, to wait for its end. Without
// a name (or when the system does not let us open it) there is nothing to wait for; a named
// process that no longer exists means the simulator is gone: the connection is lost at once.
void watch_simulator(sim_connection *c) {
    const uint8_t *identity = c->view + SIM_IDENTITY_OFFSET;
    if (std::memcmp(identity, SIM_IDENTITY_MAGIC, sizeof SIM_IDENTITY_MAGIC) != 0) return;
    uint32_t pid = get_word(identity + sizeof SIM_IDENTITY_MAGIC, 0);
    if (pid == 0) return;
    std::memcpy(c->identity, identity, SIM_IDENTITY_SIZE);
    DWORD error = GetLastError();
    c->simulator = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (c->simulator == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
        c->lost.store(true, std::memory_order_release);
    SetLastError(error);
}

struct named_object {
    const char *name;
    bool mutex;
    HANDLE sim_connection::*member;
    const char *failure;
};

constexpr named_object sync_objects[] = {
    {"QELSIMULATOR_DEVICE2HOST_TRIGGER", false, &sim_connection::device2host_trigger,
     "simulator_driver_open: Failed to open device2host eventtrigger, gle=%d\n"},
    {"QELSIMULATOR_DEVICE2HOST_READY", false, &sim_connection::device2host_ready,
     "simulator_driver_open: Failed to open device2host eventinuse, gle=%d\n"},
    {"QELSIMULATOR_DEVICE2HOST_MUTEX", true, &sim_connection::device2host_mutex,
     "simulator_driver_open: Failed to open device2host mutex, gle=%d\n"},
    {"QELSIMULATOR_HOST2DEVICE_TRIGGER", false, &sim_connection::host2device_trigger,
     "simulator_driver_open: Failed to open host2device eventtrigger, gle=%d\n"},
    {"QELSIMULATOR_HOST2DEVICE_READY", false, &sim_connection::host2device_ready,
     "simulator_driver_open: Failed to open host2device eventready, gle=%d\n"},
    {"QELSIMULATOR_HOST2DEVICE_MUTEX", true, &sim_connection::host2device_mutex,
     "simulator_driver_open: Failed to open host2device mutex, gle=%d\n"},
};

bool report(const char *message) {
    sv_error_box(message, static_cast<int>(GetLastError()));
    return false;
}

// Opens and maps the simulator's objects. False when one is missing (an error box for all but the
// first, whose absence only means that no simulator runs).
bool open_objects(sim_connection *c) {
    c->mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "QELSIMULATOR_MAP");
    // Missing only means that no simulator runs; a mapping that is there and will not open (a
    // damaged one) is worth a word.
    if (c->mapping == nullptr)
        return GetLastError() == ERROR_FILE_NOT_FOUND
                   ? false
                   : report("simulator_driver_open: Failed to open mapping, gle=%d\n");
    c->view = static_cast<uint8_t *>(MapViewOfFile(c->mapping, FILE_MAP_WRITE, 0, 0, SIM_VIEW_SIZE));
    if (c->view == nullptr)
        return report("simulator_driver_open: Failed to map mapping, gle=%d\n");
    c->status_mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "QELSIMULATOR_STATUSMAP");
    if (c->status_mapping == nullptr)
        return report("simulator_driver_open: Failed to create status mapping, gle=%d\n");
    c->status_view = static_cast<uint8_t *>(MapViewOfFile(c->status_mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (c->status_view == nullptr)
        return report("simulator_driver_open: Failed to map mapping, gle=%d\n");
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(c->status_view, &info, sizeof info) < sizeof info)
        return report("simulator_driver_open: VirtualQuery to statusmap, gle=%d\n");
    c->status_size = static_cast<uint32_t>(info.RegionSize);
    for (const named_object &object : sync_objects) {
        HANDLE handle = object.mutex ? OpenMutexA(MUTEX_ALL_ACCESS, FALSE, object.name)
                                     : OpenEventA(EVENT_ALL_ACCESS, FALSE, object.name);
        c->*object.member = handle;
        if (handle == nullptr) return report(object.failure);
    }
    watch_simulator(c);
    return true;
}

} // namespace

HANDLE simulator_driver_open(int selector, int instance) {
    auto *c = new (std::nothrow) sim_connection();
    if (c == nullptr) return INVALID_HANDLE_VALUE;
    c->limit_ms = exchange_limit();
    bool opened = selector == 0 && instance == 0 && open_objects(c);
    if (c->view != nullptr) c->command_area = c->view + SIM_HOST2DEVICE_OFFSET;
    if (!opened) {
        simulator_driver_close(c);
        return INVALID_HANDLE_VALUE;
    }
    simulator_command(c, command_open);
    return c;
}

void simulator_driver_close(HANDLE connection) {
    auto *c = static_cast<sim_connection *>(connection);
    if (c->command_area != nullptr && c->host2device_trigger != nullptr &&
        c->host2device_ready != nullptr && c->host2device_mutex != nullptr)
        simulator_command(c, command_close);
    close_object(&c->host2device_trigger);
    close_object(&c->host2device_ready);
    close_object(&c->host2device_mutex);
    close_object(&c->device2host_trigger);
    close_object(&c->device2host_ready);
    close_object(&c->device2host_mutex);
    close_object(&c->simulator);
    // The status view is released with the connection as well: each probe of an instance search
    // opens a connection, and nothing may keep using the view once its handle is closed.
    if (c->status_view != nullptr) UnmapViewOfFile(c->status_view);
    close_object(&c->status_mapping);
    if (c->view != nullptr) UnmapViewOfFile(c->view);
    close_object(&c->mapping);
    delete c;
}

int simulator_command(sim_connection *c, int letter) {
    exchange ex(c);
    if (!ex.held()) return SV_ERROR_TRANSFER;
    write_command(c, static_cast<uint32_t>(letter));
    if (!ex.hand_over()) return SV_ERROR_TRANSFER;
    if (static_cast<uint32_t>(letter) == command_open) {
        c->connection_id = get_word(c->command_area, word_connection);
        c->unit = -1;
    }
    return 0;
}

int simulator_request(sim_connection *c, void *request) {
    if (!size_fits(request)) return SV_ERROR_BUFFERSIZE;
    if (answer_window_locally(c, request)) return 0;
    return request_exchange(c, request);
}

int simulator_buffered_request(sim_connection *c, void *request) {
    if (!size_fits(request)) return SV_ERROR_BUFFERSIZE;
    if (request_word(request, 2) == LUMSTAGE_OP_TRANSFER &&
        record_size(request) >= sizeof(lumstage_transfer)) {
        const auto *transfer = static_cast<const lumstage_transfer *>(request);
        uint64_t address = (static_cast<uint64_t>(transfer->address_high) << 32) |
                           transfer->address_low;
        return simulator_transfer(c, transfer->read != 0,
                                  reinterpret_cast<void *>(static_cast<uintptr_t>(address)),
                                  transfer->count, transfer->offset_high, transfer->offset_low);
    }
    return request_exchange(c, request);
}

int simulator_transfer(sim_connection *c, int read, void *buffer, uint32_t count,
                       uint32_t offset_high, uint32_t offset_low) {
    exchange ex(c);
    if (!ex.held()) return SV_ERROR_TRANSFER;
    write_command(c, read ? command_read : command_write);
    // The address travels sign-extended to 64 bits, as the simulator expects of 32-bit callers.
    auto address = static_cast<uint64_t>(static_cast<int64_t>(reinterpret_cast<intptr_t>(buffer)));
    put_word(c->command_area, word_address_high, static_cast<uint32_t>(address >> 32));
    put_word(c->command_area, word_address_low, static_cast<uint32_t>(address));
    put_word(c->command_area, word_count, count);
    put_word(c->command_area, word_offset_high, offset_high);
    put_word(c->command_area, word_offset_low, offset_low);
    return ex.hand_over() ? 0 : SV_ERROR_TRANSFER;
}
