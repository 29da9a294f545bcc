// The board served as the board simulator, driven through its named objects and command area as
// the library drives it.
#include "clients.h"
#include "fakes.h"
#include "process_memory.h"
#include "qeloem.h"
#include "simulator.h"

#include <gtest/gtest.h>

#include <thread>

namespace qelboard::test {
namespace {

// Starts a board model and a simulator in a fresh namespace, runs the simulator's loop on its own
// thread and talks to it through a SimClient, the way the library would. Each test calls serve()
// first and usually open(), which performs the open request and keeps the returned key; call()
// then stamps that key into each later record before sending it. Records are raw byte vectors:
// tests write and read 32-bit words at fixed offsets, and the status comes back at offset 12.
// TearDown stops and joins whatever simulator is still there, including one a test has replaced.
class SimulatorTest : public ::testing::Test {
protected:
    // The model is started before a Simulator is built on it, and the loop is running before the
    // client connects. ASSERT_ here only returns from serve(), so a failed step leaves the later
    // members unset, which TearDown tolerates.
    void serve(BoardConfig config = default_board()) {
        use_fresh_namespace("sim");
        BoardModel::Services services;
        services.memory = &memory;
        services.log = &log;
        model = std::make_unique<BoardModel>(std::move(config), services);
        std::string error;
        ASSERT_TRUE(model->start(&error)) << error;
        simulator = Simulator::create(*model, &error);
        ASSERT_TRUE(simulator) << error;
        runner = std::thread([this] { simulator->run(); });
        ASSERT_TRUE(client.connect());
    }
    // Both guards matter when serve() stopped early or a test already joined the runner itself;
    // stop comes before join, the same order the tests that replace the simulator use.
    void TearDown() override {
        if (simulator)
            simulator->stop();
        if (runner.joinable())
            runner.join();
    }
    // Opens a connection and runs the open request through it, as the library does.
    void open() {
        ASSERT_TRUE(client.open_connection());
        auto r = request_record(LUMSTAGE_OP_OPEN, sizeof(lumstage_open));
        // Offset 16 of the open record is set to 1; the answer carries the status at 12 and the
        // client key at 24.
        put32(r, 16, 1);
        ASSERT_TRUE(client.request(r));
        ASSERT_EQ(geti(r, 12), 0);
        key = get32(r, 24);
        // Bits 24 to 27 of the key carry the board's unit: with config.unit = 5 the key holds 5
        // there, as the second test checks.
        client.set_unit((key >> 24) & 0xF);
    }
    // Writes the key at offset 4 so a test fills in only the operation's own words; the record is
    // answered in place, so answer words are read back from the same vector.
    int32_t call(std::vector<uint8_t> &r) {
        put32(r, 4, key);
        EXPECT_TRUE(client.request(r));
        return geti(r, 12);
    }

    ProcessMemory memory;
    MemorySink log;
    std::unique_ptr<BoardModel> model;
    std::unique_ptr<Simulator> simulator;
    std::thread runner;
    SimClient client;
    uint32_t key = 0;
};

// Two opens around a close must yield different, non-zero connection ids.
TEST_F(SimulatorTest, OpenCommandsHandOutConnectionIds) {
    serve();
    ASSERT_TRUE(client.open_connection());
    const uint32_t first = client.connection();
    ASSERT_TRUE(client.close_connection());
    ASSERT_TRUE(client.open_connection());
    EXPECT_NE(first, 0u);
    EXPECT_NE(client.connection(), first);
}

TEST_F(SimulatorTest, RequestsArePerformedInPlaceWithTheClientKey) {
    BoardConfig config = default_board();
    config.unit = 5;
    serve(config);
    open();
    EXPECT_EQ((key >> 24) & 0xF, 5u);
    auto q = request_record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
    put32(q, 16, SV_QUERY_SERIALNUMBER);
    EXPECT_EQ(call(q), 0);
    EXPECT_EQ(geti(q, 24), 23000042);

    auto v = request_record(LUMSTAGE_OP_VERSION, sizeof(lumstage_version));
    put32(v, 20, 1);
    EXPECT_EQ(call(v), 0);
    EXPECT_EQ(get_text(v.data() + 48, 32), "pciversion");

    auto w = request_record(LUMSTAGE_OP_WINDOW, sizeof(lumstage_window));
    put32(w, 28, LUMSTAGE_WINDOW_MAP_THIRD);
    EXPECT_EQ(call(w), 0);
    EXPECT_EQ(get32(w, 40), 3u);

    // Resending q with the bare magic at offset 4 instead of the key must be refused;
    // client.request is used directly because call() would put the key back.
    put32(q, 4, LUMSTAGE_MAGIC); // without the key
    ASSERT_TRUE(client.request(q));
    EXPECT_EQ(geti(q, 12), SV_ERROR_SVMAGIC);
}

TEST_F(SimulatorTest, RequestsOfAConnectionItNeverOpenedGetNoKey) {
    serve();
    open();
    ASSERT_TRUE(client.close_connection());
    auto q = request_record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
    put32(q, 16, SV_QUERY_DEVTYPE);
    // call() still writes the old key, but after close_connection it no longer counts and the
    // request is answered SV_ERROR_SVMAGIC.
    EXPECT_EQ(call(q), SV_ERROR_SVMAGIC);
}

TEST_F(SimulatorTest, RefusedOpenAnswersDeviceInUse) {
    BoardConfig config = default_board();
    config.faults.refuse_open = true;
    serve(config);
    ASSERT_TRUE(client.open_connection());
    auto r = request_record(LUMSTAGE_OP_OPEN, sizeof(lumstage_open));
    ASSERT_TRUE(client.request(r));
    EXPECT_EQ(geti(r, 12), SV_ERROR_DEVICEINUSE);
}

TEST_F(SimulatorTest, ReadAndWriteMoveDataThroughTheCallersBuffer) {
    serve();
    open();
    // Byte i holds (i*3+11) mod 256, e.g. byte 0 is 11 and byte 100 is 55 (311 - 256), so the
    // comparison checks each byte against a varying value.
    std::vector<uint8_t> out(300000), in(300000, 0);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i * 3 + 11);
    ASSERT_TRUE(client.transfer(false, out.data(), uint32_t(out.size()), 0x400000));
    ASSERT_TRUE(client.transfer(true, in.data(), uint32_t(in.size()), 0x400000));
    EXPECT_EQ(in, out);
    // The log gives the offset in decimal: 0x400000 is 4194304; result=0 here stands against
    // result=1 for the oversized read below.
    EXPECT_EQ(log.last(), "board=PCI0 op=read offset=4194304 count=300000 result=0");
    // Counts beyond board memory move nothing and still get their answer.
    std::vector<uint8_t> untouched(16, 0xEE);
    // A count of 0xFFFFFFFF (logged as 4294967295) is passed with a 16-byte buffer, which must
    // come back unchanged.
    ASSERT_TRUE(client.transfer(true, untouched.data(), 0xFFFFFFFFu, 0));
    EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(log.last(), "board=PCI0 op=read offset=0 count=4294967295 result=1");
}

TEST_F(SimulatorTest, FlashReadsTheImageFromTheCallingProcess) {
    serve();
    open();
    std::vector<uint8_t> buffer(8388608, 0), desc(256, 0);
    buffer[100] = 7;
    const std::string text = "virtex   20110913 pciid80";
    std::copy(text.begin(), text.end(), desc.begin());
    auto r = request_record(LUMSTAGE_OP_FLASH, sizeof(lumstage_flash));
    // The 64-bit addresses of both buffers go in as low word then high word (16/20 for the image,
    // 24/28 for the description), since the simulator reads them from this process.
    put32(r, 16, uint32_t(reinterpret_cast<uintptr_t>(buffer.data())));
    put32(r, 20, uint32_t(uint64_t(reinterpret_cast<uintptr_t>(buffer.data())) >> 32));
    put32(r, 24, uint32_t(reinterpret_cast<uintptr_t>(desc.data())));
    put32(r, 28, uint32_t(uint64_t(reinterpret_cast<uintptr_t>(desc.data())) >> 32));
    // Offset 32 holds the image size, 8388608 bytes (8 MiB); 40 picks area 6, which is checked
    // afterwards together with the version word from 44.
    put32(r, 32, uint32_t(buffer.size()));
    put32(r, 36, 12);
    put32(r, 40, 6);
    put32(r, 44, 0x0F02010D);
    EXPECT_EQ(call(r), 0);
    // The description is stored without the zero padding that follows the text in the 256-byte
    // block.
    EXPECT_EQ(model->area(6).description, text);
    EXPECT_EQ(model->area(6).version, 0x0F02010Du);
}

TEST_F(SimulatorTest, OversizedRecordsAreRefused) {
    serve();
    open();
    // 0x4000 - 128 is 16256, so the size word claims 16257 bytes while the vector holds only 28:
    // it is the claimed size that is refused.
    auto r = request_record(LUMSTAGE_OP_QUERY, 28);
    put32(r, 0, 0x4000 - 128 + 1); // more than the command area holds behind its header
    EXPECT_EQ(call(r), SV_ERROR_BUFFERSIZE);
    auto ok = request_record(LUMSTAGE_OP_TRACE, 0x4000 - 128); // the largest that fits
    // Everything after the first 24 bytes is filled, so the whole 16256-byte record is sent as
    // content.
    std::fill(ok.begin() + 24, ok.end(), 'x');
    EXPECT_EQ(call(ok), 0);
}

TEST_F(SimulatorTest, StatusMappingIsThere) {
    serve();
    // The status mapping, events and mutex exist as soon as serve() returns; no open is needed to
    // find them.
    HANDLE status = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "QELSIMULATOR_STATUSMAP");
    ASSERT_TRUE(status);
    void *view = MapViewOfFile(status, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_TRUE(view);
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(view, &info, sizeof info), sizeof info);
    // VirtualQuery reports whole pages, so this equality also requires kStatusSize to be a page
    // multiple.
    EXPECT_EQ(info.RegionSize, Simulator::kStatusSize);
    // Eight bytes compare the seven letters and the terminating NUL.
    EXPECT_EQ(std::memcmp(view, "QELSTAT", 8), 0);
    UnmapViewOfFile(view);
    CloseHandle(status);
    for (const char *name : {"QELSIMULATOR_DEVICE2HOST_TRIGGER", "QELSIMULATOR_DEVICE2HOST_READY"}) {
        HANDLE e = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
        EXPECT_TRUE(e) << name;
        CloseHandle(e);
    }
    HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "QELSIMULATOR_DEVICE2HOST_MUTEX");
    EXPECT_TRUE(m);
    CloseHandle(m);
}

TEST_F(SimulatorTest, SecondSimulatorInTheNamespaceIsRefused) {
    serve();
    std::string error;
    // The first simulator still lives, so a second create on the same model fails with an error
    // naming the conflict.
    EXPECT_FALSE(Simulator::create(*model, &error));
    EXPECT_NE(error.find("already serves"), std::string::npos) << error;
}

// A simulator that has ended leaves its names to the clients that still hold them; the next one
// serves them again at once, and is itself refused to a third while it lives.
TEST_F(SimulatorTest, NextSimulatorServesTheNamesItsPredecessorsClientsHold) {
    serve();
    open();
    // The loop is stopped, its thread joined and the object destroyed before the replacement is
    // created, so only one simulator exists when create() runs.
    simulator->stop();
    runner.join();
    simulator.reset();
    std::string error;
    simulator = Simulator::create(*model, &error);
    ASSERT_TRUE(simulator) << error;
    runner = std::thread([this] { simulator->run(); });
    open(); // the same client, on the same objects
    auto q = request_record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
    put32(q, 16, SV_QUERY_DEVTYPE);
    EXPECT_EQ(call(q), 0);
    EXPECT_EQ(geti(q, 24), 23);
    // Once the replacement lives, a third create is refused just as in the previous test.
    EXPECT_FALSE(Simulator::create(*model, &error));
    EXPECT_NE(error.find("already serves"), std::string::npos) << error;
}

// A command handed to a simulator that ended before serving it is its client's alone (the client
// takes no answer from another simulator): the next simulator drops it, so that no answer of
// it can wake a new client in the middle of that client's own exchange.
TEST_F(SimulatorTest, NextSimulatorDropsACommandItsPredecessorNeverServed) {
    serve();
    open();
    simulator->stop();
    runner.join();
    simulator.reset();
    auto left = request_record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
    put32(left, 4, key);
    put32(left, 16, SV_QUERY_SERIALNUMBER);
    // With no simulator running, the record is placed in the command area under 'I' without
    // waiting for an answer.
    client.hand_over_only('I', left);
    std::string error;
    simulator = Simulator::create(*model, &error);
    ASSERT_TRUE(simulator) << error;
    EXPECT_FALSE(simulator->serve_once(0)); // nothing pending
    EXPECT_EQ(client.word(0), 0u);          // and the command is gone
    // No log line may mention cmd=126, so the dropped command left no trace in the log either.
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find("cmd=126"), std::string::npos) << line;
    runner = std::thread([this] { simulator->run(); });
    // After dropping the stale command the new simulator must still open and answer normally.
    open();
    auto q = request_record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
    put32(q, 16, SV_QUERY_DEVTYPE);
    EXPECT_EQ(call(q), 0);
    EXPECT_EQ(geti(q, 24), 23);
}

TEST_F(SimulatorTest, UnknownCommandsAreAnsweredWithNothing) {
    serve();
    // An unknown command letter still completes the exchange.
    EXPECT_TRUE(client.exchange('Z', [] {}));
    open(); // still serving
}

} // namespace
} // namespace qelboard::test
