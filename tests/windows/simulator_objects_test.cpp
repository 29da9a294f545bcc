// The library against the board simulator through the real Windows named objects: there is no
// \\.\QELDriver0 under Wine, so every open of the standard family's instance 0 tries the
// simulator. The names are fixed and global to the Wine session (there is no namespace as in our
// POSIX layer), so CTest runs these tests one at a time with everything else that uses them.
#include "board_model.h"
#include "process_memory.h"
#include "qeloem.h"
#include "simulator.h"
#include "win32.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

int open_board(const char *setup, sv_handle **sv) {
    return sv_openex(sv, setup, 1, 0, 0, 99999);
}

struct OpenCase {
    const char *setup;
    int result;
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << '"' << c.setup << '"'; }

class NoSimulator : public ::testing::TestWithParam<OpenCase> {};

// With no driver and no simulator every family ends in "device not found"; no message box is
// reached on the way (a missing main mapping means "no simulator", silently).
TEST_P(NoSimulator, OpenFailsAndLeavesNoHandle) {
    sv_handle *sv = reinterpret_cast<sv_handle *>(&sv);
    EXPECT_EQ(open_board(GetParam().setup, &sv), GetParam().result);
    EXPECT_EQ(sv, nullptr);
}

const OpenCase no_simulator_cases[] = {
    {"PCI,card:0", SV_ERROR_DEVICENOTFOUND}, {"PCI,card:1", SV_ERROR_DEVICENOTFOUND},
    {"RAW,card:0", SV_ERROR_DEVICENOTFOUND}, {"QUA,card:0", SV_ERROR_DEVICENOTFOUND},
    {"PCI,card:-1", SV_ERROR_OBSOLETE},
};

std::string case_name(const ::testing::TestParamInfo<OpenCase> &info) {
    std::string name;
    for (const char *c = info.param.setup; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Families, NoSimulator, ::testing::ValuesIn(no_simulator_cases),
                         case_name);

// A simulator that made its main mapping and nothing else: the library shows its error box
// (which returns at once without a desktop), releases what it opened and reports the device
// as not found, as it would without any simulator.
TEST(BrokenSimulator, MissingStatusMappingFailsTheOpenCleanly) {
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x10000,
                                    "QELSIMULATOR_MAP");
    ASSERT_NE(map, nullptr);
    ASSERT_NE(GetLastError(), ERROR_ALREADY_EXISTS) << "another simulator is running";
    sv_handle *sv = nullptr;
    EXPECT_EQ(open_board("PCI,card:0", &sv), SV_ERROR_DEVICENOTFOUND);
    EXPECT_EQ(sv, nullptr);
    // A second try meets the same state: the first one left nothing behind that changes it.
    EXPECT_EQ(open_board("PCI,card:0", &sv), SV_ERROR_DEVICENOTFOUND);
    CloseHandle(map);
}

// The emulator's simulator on a thread of this process, serving the default board.
class ServedSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        qelboard::BoardModel::Services services;
        services.memory = &memory_;
        model_ = std::make_unique<qelboard::BoardModel>(qelboard::default_board(), services);
        std::string error;
        ASSERT_TRUE(model_->start(&error)) << error;
        simulator_ = qelboard::Simulator::create(*model_, &error);
        ASSERT_TRUE(simulator_) << error;
        runner_ = std::thread([this] { simulator_->run(); });
    }
    void TearDown() override {
        if (simulator_)
            simulator_->stop();
        if (runner_.joinable())
            runner_.join();
        if (model_)
            model_->stop();
    }

private:
    qelboard::ProcessMemory memory_;
    std::unique_ptr<qelboard::BoardModel> model_;
    std::unique_ptr<qelboard::Simulator> simulator_;
    std::thread runner_;
};

TEST_F(ServedSimulator, QueriesReachTheBoardThroughTheNamedObjects) {
    sv_handle *sv = nullptr;
    ASSERT_EQ(open_board("PCI,card:0", &sv), SV_OK);
    ASSERT_NE(sv, nullptr);
    struct {
        int query;
        int expected;
    } const cases[] = {{SV_QUERY_DEVTYPE, SV_DEVTYPE_MORVAX}, {SV_QUERY_SERIALNUMBER, 23000042}};
    for (const auto &c : cases) {
        int value = -1;
        EXPECT_EQ(sv_query(sv, c.query, 0, &value), SV_OK) << "query " << c.query;
        EXPECT_EQ(value, c.expected) << "query " << c.query;
    }
    EXPECT_EQ(sv_close(sv), SV_OK);
}

// Block transfers make the simulator move the data itself, with ReadProcessMemory and
// WriteProcessMemory on this process.
TEST_F(ServedSimulator, BlockTransfersMoveTheCallersBytes) {
    sv_handle *sv = nullptr;
    ASSERT_EQ(open_board("PCI,card:0", &sv), SV_OK);
    std::vector<uint8_t> out(70000), in(out.size(), 0);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i * 7 + 3);
    const int count = static_cast<int>(out.size());
    EXPECT_EQ(sv_driver_write(sv, out.data(), count, 0, 0x10000), count);
    EXPECT_EQ(sv_driver_read(sv, in.data(), count, 0, 0x10000), count);
    EXPECT_EQ(in, out);
    EXPECT_EQ(sv_close(sv), SV_OK);
}

// Only instance 0 of the standard family falls back to the simulator.
TEST_F(ServedSimulator, OtherInstancesAndFamiliesHaveNoFallback) {
    for (const char *setup : {"PCI,card:1", "RAW,card:0"}) {
        sv_handle *sv = nullptr;
        EXPECT_EQ(open_board(setup, &sv), SV_ERROR_DEVICENOTFOUND) << setup;
        EXPECT_EQ(sv, nullptr) << setup;
    }
}

} // namespace
