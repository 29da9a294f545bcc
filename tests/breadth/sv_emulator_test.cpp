// The status, hardware, transfer and window calls against the emulator's board model, served once
// as the driver device and once as the board simulator: both transports must give the caller the
// same answers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "board_model.h"
#include "driver_transport.h"
#include "process_memory.h"
#include "qeloem.h"
#include "simulator.h"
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
            serving_ = std::thread([this] { simulator_->run(stop_); });
        }
        sv_ = sv_open("PCI,card:0");
        ASSERT_NE(sv_, nullptr);
    }
    void TearDown() override {
        if (sv_ != nullptr) {
            EXPECT_EQ(sv_close(sv_), SV_OK);
        }
        stop_ = true;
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
    std::atomic<bool> stop_{false};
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

INSTANTIATE_TEST_SUITE_P(Transports, EmulatedBoard,
                         ::testing::Values(Transport::Driver, Transport::Simulator),
                         [](const ::testing::TestParamInfo<Transport> &info) {
                             return info.param == Transport::Driver ? std::string("Driver")
                                                                    : std::string("Simulator");
                         });

} // namespace
