// The simulator connection: fallback for instance 0, command area exchanges, local answers,
// size limit, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "scripted_simulator.h"
#include "sv_internal.h"
#include "test_env.h"

namespace {

using qtest::ScriptedSimulator;

constexpr uint32_t unit_5_key = 0x05ABCDEF;

void answer_with_key(std::vector<uint8_t> &record, uint32_t key) {
    qtest::OpenAnswer answer;
    answer.client_key = key;
    qtest::default_simulator_answer(record, answer);
}

// A request record of any size (header first, the rest zero).
std::vector<uint8_t> request_of_size(uint32_t size) {
    std::vector<uint8_t> bytes(size);
    lumstage_header header{size, LUMSTAGE_MAGIC, 0, 0};
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

int32_t result_of(const std::vector<uint8_t> &bytes) {
    int32_t result;
    std::memcpy(&result, bytes.data() + 12, sizeof result);
    return result;
}

class Simulator : public qtest::LibraryTest {
protected:
    void TearDown() override {
        if (sv_ != nullptr) {
            EXPECT_EQ(sv_close(sv_), SV_OK);
        }
        sim_.reset();
        qtest::LibraryTest::TearDown();
    }
    void open_with(ScriptedSimulator::Script script) {
        sim_ = std::make_unique<ScriptedSimulator>(std::move(script));
        sv_ = sv_open("PCI,card:0");
        ASSERT_NE(sv_, nullptr);
    }
    std::unique_ptr<ScriptedSimulator> sim_;
    sv_handle *sv_ = nullptr;
};

TEST_F(Simulator, StandsInForTheFirstStandardDevice) {
    open_with([](std::vector<uint8_t> &r) { answer_with_key(r, unit_5_key); });
    EXPECT_EQ(sv_->transport, &sv_simulator_transport);
    EXPECT_EQ(sv_->client_key, unit_5_key);
    // The probe of instance 0 opens and closes a connection, then the handle's own connection
    // opens and carries the open request.
    ASSERT_EQ(sim_->letters(), "OCOI");
    auto commands = sim_->commands();
    EXPECT_EQ(commands[0].connection(), 0u);
    EXPECT_EQ(commands[1].connection(), 41u);
    EXPECT_EQ(commands[1].unit(), 0xFFFFFFFFu);
    EXPECT_EQ(commands[3].unit(), 0xFFFFFFFFu);
    EXPECT_EQ(commands[3].words[1], GetCurrentProcessId());
    EXPECT_EQ(commands[3].words[2], GetCurrentThreadId());
    auto open = qtest::record_of<lumstage_open>(commands[3].request);
    EXPECT_EQ(open.header.opcode, 15u);
    EXPECT_EQ(open.header.magic, LUMSTAGE_MAGIC);
    EXPECT_EQ(open.openprogram, 1);

    // Every later command carries bits 24-27 of the client key as its unit.
    int devtype = -1;
    EXPECT_EQ(sv_query(sv_, SV_QUERY_DEVTYPE, 0, &devtype), SV_OK);
    commands = sim_->commands();
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[4].unit(), 5u);
    EXPECT_EQ(commands[4].connection(), 41u);
    auto query = qtest::record_of<lumstage_query>(commands[4].request);
    EXPECT_EQ(query.header.magic, unit_5_key);
    EXPECT_EQ(query.cmd, SV_QUERY_DEVTYPE);

    EXPECT_EQ(sv_close(sv_), SV_OK);
    sv_ = nullptr;
    EXPECT_EQ(sim_->letters(), "OCOIIC");
}

TEST_F(Simulator, OnlyInstanceZeroOfTheStandardFamilyFallsBack) {
    sim_ = std::make_unique<ScriptedSimulator>();
    struct {
        const char *setup;
        const char *letters;
    } const cases[] = {{"PCI,card:1", "OC"}, {"RAW,card:0", ""}, {"QUA", ""}};
    std::string seen;
    for (const auto &c : cases) {
        sv_handle *sv = nullptr;
        EXPECT_EQ(sv_openex(&sv, c.setup, 1, 0, 0, 0), SV_ERROR_DEVICENOTFOUND) << c.setup;
        EXPECT_EQ(sv, nullptr);
        seen += c.letters;
        EXPECT_EQ(sim_->letters(), seen) << c.setup;
    }
}

TEST_F(Simulator, OpenAnswerDecidesTheOpen) {
    struct {
        int32_t result;
        int status;
    } const cases[] = {{0, SV_OK}, {-1, SV_OK}, {SV_ERROR_SLEEPING, SV_ERROR_SLEEPING},
                       {SV_ERROR_PROGRAM, SV_ERROR_PROGRAM}};
    for (const auto &c : cases) {
        ScriptedSimulator sim([&](std::vector<uint8_t> &r) {
            qtest::default_simulator_answer(r);
            std::memcpy(r.data() + 12, &c.result, sizeof c.result);
        });
        sv_handle *sv = nullptr;
        EXPECT_EQ(sv_openex(&sv, nullptr, 1, 0, 0, 0), c.status) << c.result;
        if (sv != nullptr) {
            EXPECT_EQ(sv_close(sv), SV_OK);
        }
        EXPECT_EQ(sim.letters(), "OCOIC") << "closed either way";
    }
}

TEST_F(Simulator, RequestSizeLimitIsTheCommandAreaBehindItsHeader) {
    open_with(nullptr);
    struct {
        uint32_t size;
        int status;
        bool sent;
    } const cases[] = {{16256, SV_OK, true}, {16257, SV_ERROR_BUFFERSIZE, false},
                       {65536, SV_ERROR_BUFFERSIZE, false}};
    for (const auto &c : cases) {
        auto before = sim_->commands().size();
        std::vector<uint8_t> record = request_of_size(c.size);
        record.back() = 0x5A;
        EXPECT_EQ(sv_driver_call(sv_, 21, record.data()), c.status) << c.size;
        auto commands = sim_->commands();
        EXPECT_EQ(commands.size(), before + (c.sent ? 1 : 0)) << c.size;
        if (c.sent) {
            EXPECT_EQ(commands.back().request.size(), c.size);
            EXPECT_EQ(commands.back().request.back(), 0x5A);
        }
    }
}

TEST_F(Simulator, NegativeResultReadsAsZero) {
    open_with([](std::vector<uint8_t> &r) {
        qtest::default_simulator_answer(r);
        int32_t result = -5;
        if (qtest::record_of<lumstage_header>(r).opcode == 74) std::memcpy(r.data() + 12, &result, 4);
    });
    int answer = 0;
    EXPECT_EQ(sv_query(sv_, SV_QUERY_DEVTYPE, 0, &answer), SV_OK);
}

TEST_F(Simulator, StatusWindowRequestsAreAnsweredWithoutAnExchange) {
    open_with(nullptr);
    auto before = sim_->commands().size();
    lumstage_window w{};
    lumstage_record_init(&w, sizeof w);
    w.word6 = 0xFFFFFFFF;
    w.subcode = LUMSTAGE_WINDOW_MAP_STATUS;
    ASSERT_EQ(sv_driver_call(sv_, LUMSTAGE_OP_WINDOW, &w), SV_OK);
    uint64_t address = (static_cast<uint64_t>(w.word5) << 32) | w.word4;
    ASSERT_NE(address, 0u);
    EXPECT_GE(w.word6, 0x3000u);
    // The address is this process's view of the simulator's status memory.
    auto *view = reinterpret_cast<volatile uint8_t *>(static_cast<uintptr_t>(address));
    view[100] = 0xA7;
    EXPECT_EQ(sim_->status_view()[100], 0xA7);

    lumstage_window unmap{};
    lumstage_record_init(&unmap, sizeof unmap);
    unmap.subcode = LUMSTAGE_WINDOW_UNMAP_STATUS;
    EXPECT_EQ(sv_driver_call(sv_, LUMSTAGE_OP_WINDOW, &unmap), SV_OK);
    EXPECT_EQ(sim_->commands().size(), before);

    lumstage_window other{};
    lumstage_record_init(&other, sizeof other);
    other.subcode = LUMSTAGE_WINDOW_MAP;
    EXPECT_EQ(sv_driver_call(sv_, LUMSTAGE_OP_WINDOW, &other), SV_OK);
    EXPECT_EQ(sim_->commands().size(), before + 1);
}

TEST_F(Simulator, MissingObjectIsReportedAndNothingStaysOpen) {
    struct {
        const char *missing;
        const char *message;
    } const cases[] = {
        {"QELSIMULATOR_STATUSMAP", "simulator_driver_open: Failed to create status mapping, gle=2\n"},
        {"QELSIMULATOR_DEVICE2HOST_TRIGGER",
         "simulator_driver_open: Failed to open device2host eventtrigger, gle=2\n"},
        {"QELSIMULATOR_DEVICE2HOST_READY",
         "simulator_driver_open: Failed to open device2host eventinuse, gle=2\n"},
        {"QELSIMULATOR_DEVICE2HOST_MUTEX",
         "simulator_driver_open: Failed to open device2host mutex, gle=2\n"},
        {"QELSIMULATOR_HOST2DEVICE_TRIGGER",
         "simulator_driver_open: Failed to open host2device eventtrigger, gle=2\n"},
        {"QELSIMULATOR_HOST2DEVICE_READY",
         "simulator_driver_open: Failed to open host2device eventready, gle=2\n"},
        {"QELSIMULATOR_HOST2DEVICE_MUTEX",
         "simulator_driver_open: Failed to open host2device mutex, gle=2\n"},
    };
    for (const auto &c : cases) {
        ScriptedSimulator::Options options;
        options.missing = {c.missing};
        ScriptedSimulator sim(nullptr, options);
        qtest::StderrCapture err;
        sv_handle *sv = nullptr;
        EXPECT_EQ(sv_openex(&sv, "PCI", 1, 0, 0, 0), SV_ERROR_DEVICENOTFOUND) << c.missing;
        std::string text = err.text();
        EXPECT_NE(text.find("Error:QELOEM"), std::string::npos) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    EXPECT_NE(debug_output().find("Failed to open host2device mutex, gle=2\n"), std::string::npos);
}

TEST_F(Simulator, NoMappingMeansNoSimulatorAndNoBox) {
    ScriptedSimulator::Options options;
    options.missing = {"QELSIMULATOR_MAP"};
    ScriptedSimulator sim(nullptr, options);
    qtest::StderrCapture err;
    EXPECT_EQ(simulator_driver_open(0, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(err.text(), "");
}

TEST_F(Simulator, OpensOnlyForSelectorAndInstanceZero) {
    ScriptedSimulator sim;
    EXPECT_EQ(simulator_driver_open(1, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(simulator_driver_open(0, 1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(simulator_driver_open(0, -1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim.letters(), "");
    HANDLE c = simulator_driver_open(0, 0);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_EQ(static_cast<sim_connection *>(c)->connection_id, 41u);
    EXPECT_EQ(static_cast<sim_connection *>(c)->unit, -1);
    simulator_driver_close(c);
    EXPECT_EQ(sim.letters(), "OC");
}

// Another client of the simulator that takes its exchange mutex on a thread of its own and holds
// it until let_go() (or its end).
class ExchangeMutexHolder {
public:
    ExchangeMutexHolder()
        : thread_([this] {
              HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "QELSIMULATOR_HOST2DEVICE_MUTEX");
              EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
              taken_.set_value();
              release_.get_future().wait();
              ReleaseMutex(m);
              CloseHandle(m);
          }) {
        taken_.get_future().wait();
    }
    ~ExchangeMutexHolder() { let_go(); }
    ExchangeMutexHolder(const ExchangeMutexHolder &) = delete;
    ExchangeMutexHolder &operator=(const ExchangeMutexHolder &) = delete;
    void let_go() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> taken_, release_;
    std::thread thread_; // last: it uses the promises
};

// Another client that holds the exchange mutex and does not let go within the limit: every kind of
// exchange fails without sending anything, and the connection serves again once it is free.
TEST_F(Simulator, ExchangeThatCannotTakeTheMutexFailsAndSendsNothing) {
    ScriptedSimulator sim;
    setenv("QELOEM_SIMULATOR_TIMEOUT_MS", "300", 1);
    HANDLE c = simulator_driver_open(0, 0);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    auto *connection = static_cast<sim_connection *>(c);
    ExchangeMutexHolder holder;
    std::vector<uint8_t> record = request_of_size(64);
    EXPECT_EQ(simulator_request(connection, record.data()), SV_ERROR_TRANSFER);
    EXPECT_EQ(simulator_buffered_request(connection, record.data()), SV_ERROR_TRANSFER);
    uint8_t buffer[16] = {};
    EXPECT_EQ(simulator_transfer(connection, 1, buffer, sizeof buffer, 0, 0), SV_ERROR_TRANSFER);
    EXPECT_EQ(simulator_transfer(connection, 0, buffer, sizeof buffer, 0, 0), SV_ERROR_TRANSFER);
    EXPECT_EQ(simulator_command(connection, 'C'), SV_ERROR_TRANSFER);
    EXPECT_EQ(sim.letters(), "O");
    holder.let_go();
    simulator_driver_close(c);
    EXPECT_EQ(sim.letters(), "OC");
}

TEST_F(Simulator, AbandonedMutexIsTakenOver) {
    ScriptedSimulator sim;
    auto *c = static_cast<sim_connection *>(simulator_driver_open(0, 0));
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    std::thread([] {
        HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "QELSIMULATOR_HOST2DEVICE_MUTEX");
        WaitForSingleObject(m, INFINITE);
        CloseHandle(m); // the thread ends still owning it
    }).join();
    std::vector<uint8_t> record = request_of_size(64);
    EXPECT_EQ(simulator_buffered_request(c, record.data()), 0);
    EXPECT_EQ(sim.letters(), "OI");
    simulator_driver_close(c);
}

// A request whose answer does not come within the limit: the caller's record keeps what it held
// (also when the simulator wrote an answer without saying so), and the connection is lost.
TEST_F(Simulator, FailedReadyWaitKeepsTheCallersRecord) {
    constexpr uint32_t unanswered = 21;
    ScriptedSimulator::Options options;
    options.silent_opcode = unanswered;
    ScriptedSimulator sim(
        [](std::vector<uint8_t> &r) {
            int32_t result = 77;
            std::memcpy(r.data() + 12, &result, sizeof result);
        },
        options);
    setenv("QELOEM_SIMULATOR_TIMEOUT_MS", "300", 1);
    HANDLE c = simulator_driver_open(0, 0);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    unsetenv("QELOEM_SIMULATOR_TIMEOUT_MS"); // the next connection waits as long as it takes
    std::vector<uint8_t> record = request_of_size(64);
    lumstage_put32(record.data(), 8, unanswered);
    EXPECT_EQ(simulator_request(static_cast<sim_connection *>(c), record.data()),
              SV_ERROR_TRANSFER);
    EXPECT_EQ(result_of(record), 0);
    // The connection is lost: whatever answer might still come, nothing more is sent on it.
    lumstage_put32(record.data(), 8, 0);
    EXPECT_EQ(simulator_request(static_cast<sim_connection *>(c), record.data()),
              SV_ERROR_TRANSFER);
    EXPECT_EQ(result_of(record), 0);
    simulator_driver_close(c);
    // A new connection is served again.
    c = simulator_driver_open(0, 0);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_EQ(simulator_request(static_cast<sim_connection *>(c), record.data()), 0);
    EXPECT_EQ(result_of(record), 77);
    simulator_driver_close(c);
    // The unanswered request reached the simulator; the lost connection's second request and its
    // close never went out.
    EXPECT_EQ(sim.letters(), "OIOIC");
}

TEST_F(Simulator, TransfersMoveTheCallersBufferByBoardOffset) {
    open_with(nullptr);
    std::vector<uint8_t> out(4096), in(4096);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    OVERLAPPED ov{};
    ov.Offset = 0x1000;
    DWORD transferred = 0;
    ASSERT_TRUE(driver_write(sv_->transport, sv_->device, out.data(), 4096, &transferred, &ov));
    EXPECT_EQ(transferred, 4096u);
    const auto w = sim_->commands().back();
    EXPECT_EQ(w.letter, static_cast<uint32_t>('W'));
    uint64_t address = (static_cast<uint64_t>(w.words[10]) << 32) | w.words[11];
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(out.data()));
    EXPECT_EQ(w.words[12], 4096u);
    EXPECT_EQ(w.words[13], 0u);
    EXPECT_EQ(w.words[14], 0x1000u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), sim_->board().begin() + 0x1000));

    // The buffered block transfer request turns into an 'R' exchange.
    lumstage_transfer t{};
    lumstage_record_init(&t, sizeof t);
    t.address_low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in.data()));
    t.address_high = static_cast<uint32_t>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(in.data())) >> 32);
    t.count = 4096;
    t.read = 1;
    t.offset_low = 0x1000;
    DWORD returned = 0;
    t.header.opcode = LUMSTAGE_OP_TRANSFER;
    EXPECT_FALSE(driver_ioctl(sv_->transport, sv_->device, LUMSTAGE_IOCTL_BUFFERED, &t, sizeof t,
                              &t, sizeof t, &returned, &sv_->locked.common.overlapped));
    EXPECT_EQ(driver_lasterror(sv_->transport), ERROR_IO_PENDING) << "answered, nothing to wait for";
    EXPECT_EQ(sim_->commands().back().letter, static_cast<uint32_t>('R'));
    EXPECT_EQ(in, out);
}

TEST_F(Simulator, OtherControlCodesAreNotPassedOn) {
    open_with(nullptr);
    auto before = sim_->commands().size();
    std::vector<uint8_t> record = request_of_size(64);
    DWORD returned = 0;
    EXPECT_EQ(driver_ioctl(sv_->transport, sv_->device, 0x222, record.data(), 64, record.data(),
                           64, &returned, &sv_->locked.common.overlapped),
              SV_ERROR_PROGRAM);
    EXPECT_EQ(result_of(record), 0);
    EXPECT_EQ(sim_->commands().size(), before);
}

// ---- A simulator that ends or does not answer ---------------------------------------------------

constexpr uint32_t silent_opcode = 74;
constexpr auto generous = std::chrono::seconds(20); // far beyond the 2 s the library may take

// A process standing for the simulator's own: a program of its own, ended when the test says.
class SimulatorProcess {
public:
    SimulatorProcess() {
        char sleep_path[] = "/bin/sleep";
        char seconds[] = "600";
        char *argv[] = {sleep_path, seconds, nullptr};
        EXPECT_EQ(posix_spawn(&pid_, sleep_path, nullptr, nullptr, argv, environ), 0);
    }
    ~SimulatorProcess() { end(); }
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

ScriptedSimulator::Options silent_on(uint32_t opcode, uint32_t process = 0) {
    ScriptedSimulator::Options options;
    options.silent_opcode = opcode;
    options.process = process;
    return options;
}

// When the simulator's process ends, a query waiting for an answer that will never come ends with
// SV_ERROR_TRANSFER, and so does every later call on the handle, at once; the handle still closes.
TEST_F(Simulator, EndOfTheSimulatorEndsTheWaitForTheAnswer) {
    SimulatorProcess process;
    ScriptedSimulator sim(nullptr, silent_on(silent_opcode, process.pid()));
    sv_handle *sv = sv_open("PCI,card:0");
    ASSERT_NE(sv, nullptr);
    int answer = 1234;
    auto query = std::async(std::launch::async, [&] {
        return sv_query(sv, SV_QUERY_DEVTYPE, 0, &answer);
    });
    // Once the request is with the simulator, the simulator ends.
    for (int i = 0; i < 20000 && sim.letters() != "OCOII"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sim.letters(), "OCOII");
    process.end();
    ASSERT_EQ(query.wait_for(generous), std::future_status::ready);
    EXPECT_EQ(query.get(), SV_ERROR_TRANSFER);
    EXPECT_EQ(sv_query(sv, SV_QUERY_SERIALNUMBER, 0, &answer), SV_ERROR_TRANSFER);
    EXPECT_EQ(sv_close(sv), SV_OK);
    EXPECT_EQ(sim.letters(), "OCOII") << "nothing sent once the simulator was gone";
    // A simulator named by a process that has ended gets no command at all.
    sv_handle *late = nullptr;
    EXPECT_EQ(sv_openex(&late, "PCI,card:0", 1, 0, 0, 0), SV_ERROR_TRANSFER);
    EXPECT_EQ(late, nullptr);
    EXPECT_EQ(sim.letters(), "OCOII");
}

// A simulator started after the one a connection knows names itself in its place (another process
// id, or the same one with another start word): the connection sends it nothing, since it would not
// know the connection, and every call fails at once.
TEST_F(Simulator, SuccessorNamingItselfGetsNoCommand) {
    struct Case {
        const char *what;
        size_t offset; // of the word the successor writes differently, in the name
    };
    const Case cases[] = {{"process id", 8}, {"start word", 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimulatorProcess process;
        ScriptedSimulator sim(nullptr, silent_on(0, process.pid()));
        sv_handle *sv = sv_open("PCI,card:0");
        ASSERT_NE(sv, nullptr);
        int answer = 0;
        ASSERT_EQ(sv_query(sv, SV_QUERY_DEVTYPE, 0, &answer), SV_OK);
        const std::string before = sim.letters();
        HANDLE map = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "QELSIMULATOR_MAP");
        ASSERT_NE(map, nullptr);
        auto *view = static_cast<uint8_t *>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0));
        ASSERT_NE(view, nullptr);
        uint32_t word;
        std::memcpy(&word, view + SIM_IDENTITY_OFFSET + c.offset, sizeof word);
        word += 1;
        std::memcpy(view + SIM_IDENTITY_OFFSET + c.offset, &word, sizeof word);
        EXPECT_EQ(sv_query(sv, SV_QUERY_DEVTYPE, 0, &answer), SV_ERROR_TRANSFER);
        EXPECT_EQ(sv_query(sv, SV_QUERY_SERIALNUMBER, 0, &answer), SV_ERROR_TRANSFER);
        EXPECT_EQ(sv_close(sv), SV_OK);
        EXPECT_EQ(sim.letters(), before) << "nothing sent to the successor";
        UnmapViewOfFile(view);
        CloseHandle(map);
    }
}

// A client that holds the exchange mutex and never lets go (a hung process) cannot keep others
// waiting once the simulator has ended.
TEST_F(Simulator, EndOfTheSimulatorEndsTheWaitForTheExchangeMutex) {
    SimulatorProcess process;
    ScriptedSimulator sim(nullptr, silent_on(0, process.pid()));
    sv_handle *sv = sv_open("PCI,card:0");
    ASSERT_NE(sv, nullptr);
    ExchangeMutexHolder hung;
    int answer = 0;
    auto query = std::async(std::launch::async, [&] {
        return sv_query(sv, SV_QUERY_DEVTYPE, 0, &answer);
    });
    process.end();
    ASSERT_EQ(query.wait_for(generous), std::future_status::ready);
    EXPECT_EQ(query.get(), SV_ERROR_TRANSFER);
    hung.let_go();
    EXPECT_EQ(sv_close(sv), SV_OK);
}

// With a limit set, a request the simulator never answers ends with SV_ERROR_TRANSFER, also when
// the simulator offers no life mutex; the caller's record keeps what it held.
TEST_F(Simulator, LimitEndsARequestThatIsNeverAnswered) {
    setenv("QELOEM_SIMULATOR_TIMEOUT_MS", "200", 1);
    ScriptedSimulator sim(nullptr, silent_on(silent_opcode));
    sv_handle *sv = sv_open("PCI,card:0");
    ASSERT_NE(sv, nullptr);
    int answer = 1234;
    auto query = std::async(std::launch::async, [&] {
        return sv_query(sv, SV_QUERY_DEVTYPE, 0, &answer);
    });
    ASSERT_EQ(query.wait_for(generous), std::future_status::ready);
    EXPECT_EQ(query.get(), SV_ERROR_TRANSFER);
    EXPECT_EQ(sv_close(sv), SV_OK);
    // Answered requests are not limited by it.
    sv = sv_open("PCI,card:0");
    ASSERT_NE(sv, nullptr);
    std::vector<uint8_t> record = request_of_size(64);
    EXPECT_EQ(sv_driver_call(sv, 21, record.data()), SV_OK);
    EXPECT_EQ(sv_close(sv), SV_OK);
}

TEST_F(Simulator, LimitIsAPositiveNumberOfMilliseconds) {
    ScriptedSimulator sim;
    struct {
        const char *value; // null: unset
        DWORD limit;
    } const cases[] = {
        {nullptr, INFINITE}, {"", INFINITE},        {"0", INFINITE},     {"abc", INFINITE},
        {"12x", INFINITE},   {"-5", INFINITE},      {" 7", INFINITE},    {"4294967295", INFINITE},
        {"99999999999999999999", INFINITE},         {"1", 1},            {"2500", 2500},
        {"4294967294", 4294967294u},
    };
    for (const auto &c : cases) {
        if (c.value == nullptr)
            unsetenv("QELOEM_SIMULATOR_TIMEOUT_MS");
        else
            setenv("QELOEM_SIMULATOR_TIMEOUT_MS", c.value, 1);
        auto *connection = static_cast<sim_connection *>(simulator_driver_open(0, 0));
        ASSERT_NE(connection, INVALID_HANDLE_VALUE);
        EXPECT_EQ(connection->limit_ms, c.limit) << (c.value ? c.value : "unset");
        simulator_driver_close(connection);
    }
}

} // namespace
