// A hostile client of the emulator: arbitrary request records handed to the board model, and
// arbitrary command areas handed to the board simulator. Neither may crash, hang or read or write
// outside what it was given; whatever it cannot use it must refuse with a status.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "board_config.h"
#include "board_model.h"
#include "lumstage.h"
#include "simulator.h"
#include "sinks.h"

namespace {

using namespace qelboard;

constexpr int max_steps = 8;
constexpr uint32_t client_memory_size = 0x10000;

// The client's memory: a small arena at a made-up address. Reads and writes outside it fail, as
// they would for addresses a real client never mapped.
class arena_memory : public CallerMemory {
public:
    static constexpr uint64_t base = 0x10000000;
    explicit arena_memory(FuzzedDataProvider &input) : bytes_(client_memory_size) {
        const std::vector<uint8_t> start = input.ConsumeBytes<uint8_t>(256);
        std::copy(start.begin(), start.end(), bytes_.begin());
    }
    bool read(uint32_t, uint64_t address, void *out, size_t length) override {
        if (!inside(address, length)) return false;
        std::memcpy(out, bytes_.data() + (address - base), length);
        return true;
    }
    bool write(uint32_t, uint64_t address, const void *data, size_t length) override {
        if (!inside(address, length)) return false;
        std::memcpy(bytes_.data() + (address - base), data, length);
        return true;
    }

private:
    bool inside(uint64_t address, size_t length) const {
        return address >= base && length <= bytes_.size() && address - base <= bytes_.size() - length;
    }
    std::vector<uint8_t> bytes_;
};

// Lines are formatted (which is what may go wrong) and dropped.
class null_sink : public LineSink {
public:
    void line(const std::string &text) override { total_ += text.size(); }

private:
    size_t total_ = 0;
};

// Addresses in records point into the arena more often than chance would have them.
uint64_t steer_address(FuzzedDataProvider &input) {
    return arena_memory::base + input.ConsumeIntegralInRange<uint64_t>(0, client_memory_size + 16);
}

std::vector<uint8_t> make_record(FuzzedDataProvider &input, const Session &session) {
    std::vector<uint8_t> record = input.ConsumeBytes<uint8_t>(
        input.ConsumeIntegralInRange<size_t>(0, 1024));
    const uint8_t fixes = input.ConsumeIntegral<uint8_t>();
    auto put = [&record](size_t offset, uint32_t value) {
        if (offset + 4 <= record.size()) std::memcpy(record.data() + offset, &value, 4);
    };
    // Without help most records would fail the first checks; let some pass them.
    if (fixes & 1) put(0, uint32_t(record.size()));
    if (fixes & 2) {
        uint32_t opcode = 0;
        if (record.size() >= 12) std::memcpy(&opcode, record.data() + 8, 4);
        put(4, opcode == LUMSTAGE_OP_OPEN ? LUMSTAGE_MAGIC : session.client_key);
    }
    if (fixes & 4) {
        const uint64_t image = steer_address(input);
        const uint64_t description = steer_address(input);
        put(16, uint32_t(image));
        put(20, uint32_t(image >> 32));
        put(24, uint32_t(description));
        put(28, uint32_t(description >> 32));
        put(32, input.ConsumeIntegralInRange<uint32_t>(0, client_memory_size + 16));
    }
    return record;
}

void fuzz_model(FuzzedDataProvider &input, BoardModel &model) {
    Session session;
    for (int step = 0; step < max_steps && input.remaining_bytes() > 0; ++step) {
        std::vector<uint8_t> record = make_record(input, session);
        const uint32_t out_size = uint32_t(record.size()) + input.ConsumeIntegralInRange<uint32_t>(0, 8);
        const uint32_t code = input.ConsumeBool() ? LUMSTAGE_IOCTL_DIRECT : LUMSTAGE_IOCTL_BUFFERED;
        if (!BoardModel::well_formed(record, out_size)) continue;
        const size_t size = record.size();
        model.request(session, code, record, 4242);
        if (record.size() != size) std::abort(); // answered in place, never longer or shorter
        if (input.ConsumeIntegralInRange<int>(0, 7) == 0) model.end_session(session);
    }
}

// The client side of the simulator's objects, held for one input.
struct simulator_client {
    HANDLE map = nullptr;
    uint8_t *view = nullptr;
    HANDLE trigger = nullptr;
    simulator_client() {
        map = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "QELSIMULATOR_MAP");
        if (map) view = static_cast<uint8_t *>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, Simulator::kMainSize));
        trigger = OpenEventA(EVENT_ALL_ACCESS, FALSE, "QELSIMULATOR_HOST2DEVICE_TRIGGER");
        if (!view || !trigger) std::abort();
    }
    ~simulator_client() {
        CloseHandle(trigger);
        UnmapViewOfFile(view);
        CloseHandle(map);
    }
};

void fuzz_simulator(FuzzedDataProvider &input, BoardModel &model) {
    std::string error;
    std::unique_ptr<Simulator> simulator = Simulator::create(model, &error);
    if (!simulator) {
        std::fprintf(stderr, "fuzz_emulator_requests: %s\n", error.c_str());
        std::abort();
    }
    simulator_client client;
    uint8_t *area = client.view + Simulator::kCommandArea;
    uint32_t connection = 0;
    for (int step = 0; step < max_steps && input.remaining_bytes() > 0; ++step) {
        std::vector<uint8_t> command =
            input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, Simulator::kAreaSize));
        if (!command.empty()) std::memcpy(area, command.data(), command.size());
        const uint8_t fixes = input.ConsumeIntegral<uint8_t>();
        if (fixes & 1) std::memcpy(area + 12, &connection, 4); // the connection 'O' gave
        if (fixes & 2) {
            // A request record whose size word fits what was written.
            const uint32_t size = command.size() > Simulator::kRecordOffset
                                      ? uint32_t(command.size() - Simulator::kRecordOffset)
                                      : 16;
            std::memcpy(area + Simulator::kRecordOffset, &size, 4);
        }
        if (!SetEvent(client.trigger)) std::abort();
        if (!simulator->serve_once(0)) std::abort(); // a command that was triggered is served
        uint32_t letter = 0;
        std::memcpy(&letter, area, 4);
        if (letter == 'O') std::memcpy(&connection, area + 12, 4);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string ns = "fuzz_emulator_" + std::to_string(getpid());
    setenv("QELOEM_NAMESPACE", ns.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    const bool through_simulator = input.ConsumeBool();
    arena_memory memory(input);
    null_sink log;
    null_sink trace;
    BoardModel::Services services;
    services.memory = &memory;
    services.log = &log;
    services.trace = &trace;
    services.now = [] { return Stamp{0x06032012, 0x00301300}; };
    BoardModel model(default_board(), services);
    std::string error;
    if (!model.start(&error)) std::abort();
    if (through_simulator)
        fuzz_simulator(input, model);
    else
        fuzz_model(input, model);
    return 0;
}
