// What one driver request costs through the library, against what the same exchange costs with
// nothing in between: the query round trip over a driver device and over the board simulator,
// each beside a bare pair that moves the same 28-byte record the same way, and the lock slots
// of two threads on one handle.
//
// Every server runs in a child process (this program started again with --serve), as the board
// driver and the simulator are outside the updater. The handles are opened once, before the
// benchmarks run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "lumstage.h"
#include "qeloem.h"
#include "servers.h"
#include "support.h"

#ifndef QBENCH_QELBOARD
#error "QBENCH_QELBOARD must name the qelboard program"
#endif

namespace {

using namespace qbench;

// Everything the benchmarks talk to; set up in main before they run.
struct World {
    std::string state_dir;
    Child emulator_driver;    // qelboard serving a driver device
    Child emulator_simulator; // qelboard serving the board simulator
    Child slots;              // the platform device server answering at once (servers.cpp)
    Child wire_echo;          // the device connection answered with nothing but reads and writes
    Child floor_socket;
    Child floor_shm;
    sv_handle *driver = nullptr;    // through qelboard's driver device
    sv_handle *slot_handle = nullptr; // through the slot server
    sv_handle *wire_handle = nullptr; // through the bare wire server
    sv_handle *simulator = nullptr; // through qelboard's simulator
    int floor_fd = -1;
    SharedExchange *exchange = nullptr;
};

World world;

[[noreturn]] void die(const std::string &message) {
    std::fprintf(stderr, "transport_bench: %s\n", message.c_str());
    std::exit(2);
}

sv_handle *open_in(const std::string &name_space) {
    setenv("QELOEM_NAMESPACE", name_space.c_str(), 1);
    sv_handle *handle = sv_open("PCI,card:0");
    if (handle == nullptr) die("sv_open failed in namespace " + name_space);
    return handle;
}

void start_emulator(Child &child, const std::string &transport, const std::string &name_space) {
    std::string error;
    std::vector<std::string> argv = {QBENCH_QELBOARD, "--transport", transport, "--state",
                                     world.state_dir + "/" + transport};
    if (!child.start(argv, {"QELOEM_NAMESPACE=" + name_space}, "qelboard: ready", &error))
        die(error);
}

void set_up() {
    unsetenv("LUMSTAGE");
    unsetenv("ZENTAVID_CMD");
    char dir[] = "/tmp/qelbench.XXXXXX";
    if (mkdtemp(dir) == nullptr) die("mkdtemp failed");
    world.state_dir = dir;

    // Driver handles first: opening a driver device clears the process's simulator marker.
    std::string ns = unique_namespace("drv");
    start_emulator(world.emulator_driver, "driver", ns);
    world.driver = open_in(ns);

    ns = unique_namespace("slots");
    std::string error;
    if (!world.slots.start({self_path(), "--serve", "slots"}, {"QELOEM_NAMESPACE=" + ns}, "ready",
                           &error))
        die(error);
    world.slot_handle = open_in(ns);

    ns = unique_namespace("wire");
    if (!world.wire_echo.start({self_path(), "--serve", "wire-echo"}, {"QELOEM_NAMESPACE=" + ns},
                               "ready", &error))
        die(error);
    world.wire_handle = open_in(ns);

    ns = unique_namespace("sim");
    start_emulator(world.emulator_simulator, "simulator", ns);
    world.simulator = open_in(ns);

    std::string name = bare_socket_name(unique_namespace("floor"), "socket");
    if (!world.floor_socket.start({self_path(), "--serve", "floor-socket", name}, {}, "ready",
                                  &error))
        die(error);
    world.floor_fd = bare_connect(name);
    if (world.floor_fd < 0) die("cannot reach the bare socket server");

    int memory = memfd_create("qelbench-exchange", 0);
    if (memory < 0 || ftruncate(memory, kExchangeSize) != 0) die("memfd_create failed");
    void *view = mmap(nullptr, kExchangeSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (view == MAP_FAILED) die("mmap failed");
    world.exchange = static_cast<SharedExchange *>(view);
    if (!world.floor_shm.start({self_path(), "--serve", "floor-shm", std::to_string(memory)}, {},
                               "ready", &error))
        die(error);
    close(memory);
}

void tear_down() {
    sv_close(world.simulator);
    sv_close(world.slot_handle);
    sv_close(world.wire_handle);
    sv_close(world.driver);
    close(world.floor_fd);
    __atomic_store_n(&world.exchange->stop, 1u, __ATOMIC_RELEASE);
    __atomic_store_n(&world.exchange->trigger, 1u, __ATOMIC_RELEASE);
    futex_wake_word(&world.exchange->trigger);
    world.floor_shm.stop();
    world.floor_socket.stop();
    world.emulator_simulator.stop();
    world.emulator_driver.stop();
    world.slots.stop();
    world.wire_echo.stop();
    std::string command = "rm -rf '" + world.state_dir + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", world.state_dir.c_str());
}

lumstage_query query_record() {
    lumstage_query record{};
    lumstage_record_init(&record, sizeof record);
    record.header.opcode = LUMSTAGE_OP_QUERY;
    record.cmd = SV_QUERY_DEVTYPE;
    return record;
}

// ---- The two sides of a figure ---------------------------------------------------------------

// `count` round trips one way or the other; false when one failed.
using Batch = std::function<bool(int count)>;

struct Side {
    Batch run;
    const Child *server; // whose CPU time counts with this side
};

Batch library_queries(sv_handle *const *handle) {
    return [handle](int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (sv_query(*handle, SV_QUERY_DEVTYPE, 0, &value) != SV_OK) return false;
            benchmark::DoNotOptimize(value);
        }
        return true;
    };
}

bool bare_socket_queries(int count) {
    lumstage_query record = query_record();
    for (int i = 0; i < count; ++i) {
        if (!write_all(world.floor_fd, &record, sizeof record) ||
            !read_all(world.floor_fd, &record, sizeof record))
            return false;
        benchmark::DoNotOptimize(record.answer);
    }
    return true;
}

bool bare_shared_memory_queries(int count) {
    SharedExchange *x = world.exchange;
    lumstage_query record = query_record();
    for (int i = 0; i < count; ++i) {
        std::memcpy(x->area + kExchangeRecordOffset, &record, sizeof record);
        __atomic_store_n(&x->ready, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&x->trigger, 1u, __ATOMIC_RELEASE);
        futex_wake_word(&x->trigger);
        while (__atomic_load_n(&x->ready, __ATOMIC_ACQUIRE) == 0) futex_wait_word(&x->ready, 0);
        std::memcpy(&record, x->area + kExchangeRecordOffset, sizeof record);
        benchmark::DoNotOptimize(record.answer);
    }
    return true;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Totals of one side over a run.
struct Tally {
    std::vector<double> per_op_us; // wall time per round trip, one entry per batch
    double cpu_us = 0;             // client and server CPU time, summed
    int64_t ops = 0;
};

bool timed_batch(const Side &side, int count, Tally *tally) {
    uint64_t server_before = process_cpu_ns(side.server->pid());
    uint64_t client_before = process_cpu_ns(0);
    auto start = std::chrono::steady_clock::now();
    bool ok = side.run(count);
    auto wall = std::chrono::steady_clock::now() - start;
    uint64_t client_after = process_cpu_ns(0);
    uint64_t server_after = process_cpu_ns(side.server->pid());
    tally->per_op_us.push_back(std::chrono::duration<double, std::micro>(wall).count() / count);
    tally->cpu_us += static_cast<double>((client_after - client_before) + (server_after - server_before)) / 1000.0;
    tally->ops += count;
    return ok;
}

constexpr int kBatch = 64; // round trips per side and iteration
// Beside a held request: the first quick call takes the reading over from the slow call's
// thread once; a longer batch shows the rate that holds for the rest of a slow request.
constexpr int kBesideBatch = 512;

// One iteration runs a batch on each side, the order alternating, so that both meet the same
// load from the rest of the machine. The counters are medians over the iterations: the time of
// one round trip on each side and their ratio (ours / floor), and the CPU time per round trip.
void paired(benchmark::State &state, const Side &ours, const Side &floor, int batch = kBatch,
            const std::function<void()> &before_ours = {}, const std::function<void()> &after_ours = {}) {
    Tally a, b;
    std::vector<double> ratios;
    bool ours_first = true;
    for (auto _ : state) {
        bool ok = true;
        auto run_ours = [&] {
            if (before_ours) before_ours();
            ok = timed_batch(ours, batch, &a) && ok;
            if (after_ours) after_ours();
        };
        auto run_floor = [&] { ok = timed_batch(floor, batch, &b) && ok; };
        if (ours_first) {
            run_ours();
            run_floor();
        } else {
            run_floor();
            run_ours();
        }
        ours_first = !ours_first;
        if (!ok) {
            state.SkipWithError("a round trip failed");
            break;
        }
        ratios.push_back(a.per_op_us.back() / b.per_op_us.back());
        state.SetIterationTime((a.per_op_us.back() + b.per_op_us.back()) * batch / 1e6);
    }
    state.counters["ours_us"] = median(a.per_op_us);
    state.counters["floor_us"] = median(b.per_op_us);
    state.counters["ratio"] = median(ratios);
    state.counters["ours_cpu_us"] = a.ops > 0 ? a.cpu_us / static_cast<double>(a.ops) : 0;
    state.counters["floor_cpu_us"] = b.ops > 0 ? b.cpu_us / static_cast<double>(b.ops) : 0;
}

// ---- Figures -------------------------------------------------------------------------------

// sv_query through the driver device served by qelboard, against the bare socket pair.
void driver_emulator(benchmark::State &state) {
    paired(state, {library_queries(&world.driver), &world.emulator_driver},
           {bare_socket_queries, &world.floor_socket});
}

// The same library calls against the platform's device server answering at once, and against
// bare reads and writes of the device connection's messages: where the time goes.
void driver_device_server(benchmark::State &state) {
    paired(state, {library_queries(&world.slot_handle), &world.slots},
           {bare_socket_queries, &world.floor_socket});
}

void driver_bare_server(benchmark::State &state) {
    paired(state, {library_queries(&world.wire_handle), &world.wire_echo},
           {bare_socket_queries, &world.floor_socket});
}

// sv_query through the board simulator served by qelboard, against the bare shared-memory pair.
void simulator_emulator(benchmark::State &state) {
    paired(state, {library_queries(&world.simulator), &world.emulator_simulator},
           {bare_shared_memory_queries, &world.floor_shm});
}

// One request on `aux_a` that the slot server keeps until released; a second thread sends it.
class HeldAuxA {
public:
    HeldAuxA() {
        thread_ = std::thread([this] {
            struct {
                lumstage_header header;
                int32_t subcode;
                int32_t spare[3];
            } record{};
            lumstage_record_init(&record, sizeof record);
            result_ = sv_driver_call(world.slot_handle, LUMSTAGE_OP_SPECIAL89, &record);
        });
        std::string line;
        if (!world.slots.read_line(&line) || line != "held 89") die("opcode 89 was not held");
        // A slow request is one that has been waiting a while when the quick calls come.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~HeldAuxA() {
        int ignored = 0;
        sv_query(world.slot_handle, kReleaseHeld, 0, &ignored);
        thread_.join();
    }
    HeldAuxA(const HeldAuxA &) = delete;
    HeldAuxA &operator=(const HeldAuxA &) = delete;

private:
    std::thread thread_;
    int result_ = 0;
};

// Queries on `common` while another thread's request waits on `aux_a`, against the same queries
// with nothing else going on.
void slots_beside_aux_a(benchmark::State &state) {
    std::unique_ptr<HeldAuxA> held;
    paired(state, {library_queries(&world.slot_handle), &world.slots},
           {library_queries(&world.slot_handle), &world.slots}, kBesideBatch,
           [&held] { held = std::make_unique<HeldAuxA>(); }, [&held] { held.reset(); });
}

// A query on `common` while another thread's query holds `common` for kHoldMilliseconds: the
// time it waits, against the hold. Serialised calls wait for nearly the whole hold.
void slots_behind_common(benchmark::State &state) {
    std::vector<double> waits;
    for (auto _ : state) {
        int held_value = 0;
        std::thread holder([&held_value] {
            sv_query(world.slot_handle, kHoldQuery, 0, &held_value);
        });
        std::string line;
        if (!world.slots.read_line(&line) || line != "held query") die("the query was not held");
        auto start = std::chrono::steady_clock::now();
        int value = 0;
        sv_query(world.slot_handle, SV_QUERY_DEVTYPE, 0, &value);
        auto waited = std::chrono::steady_clock::now() - start;
        holder.join();
        double seconds = std::chrono::duration<double>(waited).count();
        waits.push_back(seconds * 1000.0);
        state.SetIterationTime(seconds);
    }
    state.counters["ours_us"] = median(waits) * 1000.0;
    state.counters["floor_us"] = kHoldMilliseconds * 1000.0;
    state.counters["ratio"] = median(waits) / kHoldMilliseconds;
}

void register_all(bool quick) {
    auto pair = [quick](const char *name, void (*fn)(benchmark::State &)) {
        benchmark::RegisterBenchmark(name, fn)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(quick ? 0.02 : 0.5);
    };
    pair("driver/emulator", driver_emulator);
    pair("driver/device_server", driver_device_server);
    pair("driver/bare_server", driver_bare_server);
    pair("simulator/emulator", simulator_emulator);
    pair("slots/beside_aux_a", slots_beside_aux_a);
    benchmark::RegisterBenchmark("slots/behind_common", slots_behind_common)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(quick ? 2 : 10);
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return qbench::serve(argc - 2, argv + 2);
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    set_up();
    register_all(quick);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tear_down();
    return 0;
}
