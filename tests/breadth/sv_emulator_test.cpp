// The status, hardware, transfer and window calls against the emulator's board model, served once
// as the driver device and once as the board simulator: both transports must give the caller the
// same answers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board_model.h"
#include "driver_transport.h"
#include "process_memory.h"
#include "qeloem.h"
#include "simulator.h"
#include "sv_internal.h"
#include "test_env.h"

namespace {

enum class Transport { Driver, Simulator };

class EmulatedBoard : public qtest::LibraryTest, public ::testing::WithParamInterface<Transport> {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        qelboard::BoardModel::Services services;
        services.memory = &memory_;
        model_ = std::make_unique<qelboard::BoardModel>(qelboard::default_board(), services);
        std::string error;
        ASSERT_TRUE(model_->start(&error)) << error;
        if (GetParam() == Transport::Driver) {
            driver_ = qelboard::DriverTransport::create(*model_, &error);
            ASSERT_NE(driver_, nullptr) << error;
        } else {
            simulator_ = qelboard::Simulator::create(*model_, &error);
            ASSERT_NE(simulator_, nullptr) << error;
            serving_ = std::thread([this] { simulator_->run(); });
        }
        sv_ = sv_open("PCI,card:0");
        ASSERT_NE(sv_, nullptr);
    }
    void TearDown() override {
        if (sv_ != nullptr) {
            EXPECT_EQ(sv_close(sv_), SV_OK);
        }
        if (simulator_) simulator_->stop();
        if (serving_.joinable()) serving_.join();
        if (driver_) driver_->stop();
        driver_.reset();
        simulator_.reset();
        model_.reset();
        LibraryTest::TearDown();
    }

    qelboard::ProcessMemory memory_;
    std::unique_ptr<qelboard::BoardModel> model_;
    std::unique_ptr<qelboard::DriverTransport> driver_;
    std::unique_ptr<qelboard::Simulator> simulator_;
    std::thread serving_;
    sv_handle *sv_ = nullptr;
};

TEST_P(EmulatedBoard, StatusAndHardwareCalls) {
    sv_info info{};
    ASSERT_EQ(sv_status(sv_, &info), SV_OK);
    struct Expect {
        int offset;
        uint32_t value;
    };
    // The model's 1920x1080 board at 30/1.001 frames per second, position 90061 at 25.
    const Expect words[] = {
        {0, 256}, {12, 23},     {16, 1920},   {20, 1080},        {28, 8},
        {76, 1},  {100, 30},    {128, 8192},  {132, 256},        {148, 1},
        {168, 1}, {192, 90061}, {244, 29970}, {248, 0x01000211},
    };
    for (const Expect &e : words)
        EXPECT_EQ(static_cast<uint32_t>(info.word[e.offset / 4]), e.value) << e.offset;

    int hw[6] = {};
    EXPECT_EQ(sv_hwverify(sv_, hw), SV_OK);
    for (int w : hw) EXPECT_EQ(w, 1);

    char raster[400];
    int count = 0;
    EXPECT_EQ(sv_raster_status(sv_, 1, raster, sizeof raster, &count, 0), SV_OK);
    EXPECT_STREQ(raster, "NTSC 720x486 29.97i");
    EXPECT_EQ(count, 6);

    sv_clock clock{};
    EXPECT_EQ(sv_realtimeclock(sv_, 0, &clock, 0), SV_OK);
    EXPECT_EQ(clock.year, 2012);
    EXPECT_EQ(clock.microseconds, 500000);

    unsigned char data[2048];
    EXPECT_EQ(sv_driverdata_read(sv_, data, sizeof data, &count), SV_OK);
    EXPECT_EQ(count, 1124);

    sv_statusblock first{}, second{};
    EXPECT_EQ(sv_status_pair(sv_, &first, &second), SV_OK);
    EXPECT_EQ(first.word[1], 0x2001);
    EXPECT_EQ(second.word[33], 0x1021);
    EXPECT_EQ(sv_command_text(sv_, "hello board"), SV_OK);
}

TEST_P(EmulatedBoard, BlockTransfersAndWindows) {
    std::vector<uint8_t> out(4096), back(4096, 0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + 1);
    EXPECT_EQ(sv_driver_write(sv_, out.data(), 4096, 0, 0x1000), 4096);
    EXPECT_EQ(sv_driver_read(sv_, back.data(), 4096, 0, 0x1000), 4096);
    EXPECT_EQ(back, out);

    EXPECT_EQ(sv_window_map(sv_, 0, 0, 1), SV_OK);
    void *address = nullptr;
    EXPECT_EQ(sv_window_address(sv_, 4095, &address), SV_ERROR_PARAMETER);
    EXPECT_EQ(sv_window_address(sv_, 4096, &address), SV_OK);
    EXPECT_NE(address, nullptr);
    EXPECT_EQ(sv_window_unmap(sv_, 0, 0, 1), SV_OK);
    EXPECT_EQ(sv_window_address(sv_, 4096, &address), SV_ERROR_PROGRAM);
}

// Two boards in one namespace, one served as the simulator (standing in for the first standard
// device) and one as a driver device: both handles stay open together and each keeps talking to
// its own board, whatever other handles open, probe and close meanwhile, also on other threads.
class BothTransports : public qtest::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        qelboard::BoardModel::Services services;
        services.memory = &memory_;
        qelboard::BoardConfig raw = qelboard::default_board();
        raw.family = qelboard::Family::RAW;
        raw.devtype = 24;
        raw.serial = raw_serial;
        qelboard::BoardConfig qua = qelboard::default_board();
        qua.family = qelboard::Family::QUA;
        qua.serial = qua_serial;
        sim_model_ = std::make_unique<qelboard::BoardModel>(qelboard::default_board(), services);
        raw_model_ = std::make_unique<qelboard::BoardModel>(raw, services);
        qua_model_ = std::make_unique<qelboard::BoardModel>(qua, services);
        std::string error;
        ASSERT_TRUE(sim_model_->start(&error)) << error;
        ASSERT_TRUE(raw_model_->start(&error)) << error;
        ASSERT_TRUE(qua_model_->start(&error)) << error;
        driver_ = qelboard::DriverTransport::create(*raw_model_, &error);
        ASSERT_NE(driver_, nullptr) << error;
        other_driver_ = qelboard::DriverTransport::create(*qua_model_, &error);
        ASSERT_NE(other_driver_, nullptr) << error;
        simulator_ = qelboard::Simulator::create(*sim_model_, &error);
        ASSERT_NE(simulator_, nullptr) << error;
        serving_ = std::thread([this] { simulator_->run(); });
    }
    void TearDown() override {
        if (simulator_) simulator_->stop();
        if (serving_.joinable()) serving_.join();
        if (driver_) driver_->stop();
        if (other_driver_) other_driver_->stop();
        driver_.reset();
        other_driver_.reset();
        simulator_.reset();
        raw_model_.reset();
        qua_model_.reset();
        sim_model_.reset();
        LibraryTest::TearDown();
    }

    static constexpr int sim_serial = 23000042; // the built-in board's
    static constexpr int raw_serial = 28000500;
    static constexpr int qua_serial = 23000777;

    qelboard::ProcessMemory memory_;
    std::unique_ptr<qelboard::BoardModel> sim_model_, raw_model_, qua_model_;
    std::unique_ptr<qelboard::DriverTransport> driver_, other_driver_;
    std::unique_ptr<qelboard::Simulator> simulator_;
    std::thread serving_;
};

// One round of work on a handle: its board's identity, and a block written and read back at an
// offset of its own.
void expect_board(sv_handle *sv, int devtype, int serial, uint32_t offset, uint8_t seed) {
    int answer = -1;
    EXPECT_EQ(sv_query(sv, SV_QUERY_DEVTYPE, 0, &answer), SV_OK);
    EXPECT_EQ(answer, devtype);
    EXPECT_EQ(sv_query(sv, SV_QUERY_SERIALNUMBER, 0, &answer), SV_OK);
    EXPECT_EQ(answer, serial);
    std::vector<uint8_t> out(2048), back(2048, 0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + seed);
    EXPECT_EQ(sv_driver_write(sv, out.data(), 2048, 0, static_cast<int>(offset)), 2048);
    EXPECT_EQ(sv_driver_read(sv, back.data(), 2048, 0, static_cast<int>(offset)), 2048);
    EXPECT_EQ(back, out);
}

TEST_F(BothTransports, HandlesKeepTheirTransportWhileOthersOpenAndClose) {
    sv_handle *sim = sv_open("PCI,card:0");
    ASSERT_NE(sim, nullptr);
    sv_handle *raw = sv_open("RAW,card:0");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(sim->transport, &sv_simulator_transport);
    EXPECT_EQ(raw->transport, &sv_device_transport);
    expect_board(sim, 23, sim_serial, 0x1000, 1);
    expect_board(raw, 24, raw_serial, 0x1000, 2);

    // Opens that probe or fail on either transport, among them a second simulator open, which the
    // simulator refuses while the first is open, as a driver device does, and a third board that
    // comes and goes: neither open handle notices.
    struct {
        const char *setup;
        int status;
    } const others[] = {
        {"PCI,card:1", SV_ERROR_DEVICENOTFOUND}, // probes the simulator, then finds no instance 1
        {"RAW,card:0", SV_ERROR_DEVICEINUSE},    // the driver device is exclusive
        {"RAW,card:1", SV_ERROR_DEVICEINUSE},    // its probe stops at the busy instance 0
        {"QUA,card:1", SV_ERROR_DEVICENOTFOUND},
        {"QUA,card:0", SV_OK},                   // a third board, on a driver device of its own
        {"PCI,card:0", SV_ERROR_DEVICEINUSE},    // the simulator serves one open at a time
    };
    for (const auto &other : others) {
        sv_handle *sv = nullptr;
        EXPECT_EQ(sv_openex(&sv, other.setup, 1, 0, 0, 0), other.status) << other.setup;
        expect_board(sim, 23, sim_serial, 0x3000, 3);
        expect_board(raw, 24, raw_serial, 0x3000, 4);
        if (sv != nullptr) {
            expect_board(sv, 23, qua_serial, 0x5000, 5);
            EXPECT_EQ(sv_close(sv), SV_OK);
        }
        expect_board(sim, 23, sim_serial, 0x7000, 6);
        expect_board(raw, 24, raw_serial, 0x7000, 7);
    }

    // The same on three threads at once: the two handles worked on while a third thread opens
    // and closes others.
    std::atomic<bool> done{false};
    auto work = [&done](sv_handle *sv, int devtype, int serial, uint8_t seed) {
        for (int round = 0; round < 20 || !done; ++round)
            expect_board(sv, devtype, serial, 0x9000, seed);
    };
    std::thread on_sim(work, sim, 23, sim_serial, 8);
    std::thread on_raw(work, raw, 24, raw_serial, 9);
    for (int round = 0; round < 10; ++round) {
        for (const auto &other : others) {
            sv_handle *sv = nullptr;
            EXPECT_EQ(sv_openex(&sv, other.setup, 1, 0, 0, 0), other.status) << other.setup;
            if (sv != nullptr) {
                EXPECT_EQ(sv_close(sv), SV_OK);
            }
        }
    }
    done = true;
    on_sim.join();
    on_raw.join();

    EXPECT_EQ(sv_close(raw), SV_OK);
    expect_board(sim, 23, sim_serial, 0xB000, 10);
    EXPECT_EQ(sv_close(sim), SV_OK);
}

INSTANTIATE_TEST_SUITE_P(Transports, EmulatedBoard,
                         ::testing::Values(Transport::Driver, Transport::Simulator),
                         [](const ::testing::TestParamInfo<Transport> &info) {
                             return info.param == Transport::Driver ? std::string("Driver")
                                                                    : std::string("Simulator");
                         });

} // namespace
