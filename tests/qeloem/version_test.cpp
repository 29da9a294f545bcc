// Version records, the version check, the firmware texts and the version verification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "scripted_driver.h"
#include "sv_internal.h"
#include "test_env.h"

namespace {

using qplat::DevEvent;
using qtest::Reply;
using qtest::ScriptedDriver;

// What the scripted driver reports; tests change it before their calls.
struct Board {
    uint32_t module_version = 0x0F02010D; // 2.1.13.15 in the driver packing
    // Each result field becomes the header result of its kind of reply, so a test makes one kind
    // of request fail by setting a nonzero status.
    int32_t version_result = 0;
    lumstage_firmware firmware{};
    int32_t firmware_result = 0;
    uint32_t driver_version = 0x40700;
    int32_t query_result = 0;
};

// Echoes the request with fixed counts, date, time and flags; device 7 gets its text fields filled
// to the end with no terminator, any other device gets "flash<moduleindex>" and "device
// <deviceid>".
Reply answer_version(const Board &board, const DevEvent &e) {
    auto v = qtest::record_of<lumstage_version>(e.data);
    v.header.result = board.version_result;
    v.devicecount = 2;
    v.modulecount = 3;
    v.version = board.module_version;
    v.date = 0x24031999;
    v.time = 0x00451200;
    v.flags = 0x81;
    if (v.deviceid == 7) {
        std::memset(v.module, 'M', sizeof v.module);
        std::memset(v.description, 'D', sizeof v.description);
    } else {
        std::snprintf(v.module, sizeof v.module, "flash%d", v.moduleindex);
        std::snprintf(v.description, sizeof v.description, "device %d", v.deviceid);
    }
    return Reply::complete(qtest::bytes_of(v));
}

class Versions : public qtest::LibraryTest {
protected:
    void SetUp() override {
        qtest::LibraryTest::SetUp();
        // The script captures this and reads board_ on the driver's thread at each request, so a
        // change to board_ between calls applies to the next request.
        driver_ = std::make_unique<ScriptedDriver>("QELDriver0", [this](const DevEvent &e) {
            switch (qtest::opcode_of(e)) {
            case LUMSTAGE_OP_VERSION:
                return answer_version(board_, e);
            case LUMSTAGE_OP_FIRMWARE: {
                lumstage_firmware fw = board_.firmware;
                // The request's header replaces the canned one so size and magic match what was
                // sent; only the result comes from the board.
                fw.header = qtest::record_of<lumstage_header>(e.data);
                fw.header.result = board_.firmware_result;
                return Reply::complete(qtest::bytes_of(fw));
            }
            case LUMSTAGE_OP_QUERY: {
                auto q = qtest::record_of<lumstage_query>(e.data);
                // Only the driver-version query takes the board's value, but every query gets
                // board_.query_result.
                if (q.cmd == SV_QUERY_VERSION_DRIVER) q.answer = static_cast<int32_t>(board_.driver_version);
                q.header.result = board_.query_result;
                return Reply::complete(qtest::bytes_of(q));
            }
            default:
                return qtest::default_reply(e);
            }
        });
        sv_ = sv_open(nullptr);
        ASSERT_NE(sv_, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(sv_close(sv_), SV_OK);
        // The driver is released only after sv_close, so the close still reaches it.
        driver_.reset();
        qtest::LibraryTest::TearDown();
    }
    // Counts every version request so far, so tests compare differences rather than totals.
    size_t version_requests() const { return driver_->requests(LUMSTAGE_OP_VERSION).size(); }

    // Written before the driver thread reads it, and only between calls.
    Board board_;
    std::unique_ptr<ScriptedDriver> driver_;
    sv_handle *sv_ = nullptr;
};

// Reads `digits` nibbles, highest first: from_bcd(0x1999, 4) gives 1999 and from_bcd(0x24, 2)
// gives 24.
unsigned from_bcd(uint32_t word, int digits) {
    unsigned value = 0;
    for (int i = digits - 1; i >= 0; --i) value = value * 10 + ((word >> (4 * i)) & 0xF);
    return value;
}

TEST_F(Versions, LibraryEntryCarriesTheLibraryAndTheDriversCounts) {
    sv_version v;
    std::memset(&v, 0xCC, sizeof v);
    ASSERT_EQ(sv_version_status(sv_, &v, sizeof v, 0, 0, 0), SV_OK);
    EXPECT_EQ(v.version, 0x7040000u);
    EXPECT_STREQ(v.module, "clib-oem");
    EXPECT_STREQ(v.comment, "DebugVersion");
    EXPECT_EQ(v.devicecount, 2u);
    // The library adds its own entry to the driver's three modules, giving 4.
    EXPECT_EQ(v.modulecount, 4u);
    EXPECT_EQ(v.beta, 0u);
    EXPECT_EQ(v.flags, 0x81u);
    // Date and time come from the build stamp, in BCD.
    const char *date = qeloem_build_date();
    // The offsets assume a date of the form "Mmm dd yyyy" and a time of the form "hh:mm:ss"; the
    // record keeps the year in the low 16 bits, the month in bits 16 to 23, the day in the top
    // byte, hours in bits 8 to 15 and minutes in bits 16 to 23.
    const char *time = qeloem_build_time();
    const char *months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // The month is its offset in `months` divided by three plus one: "Mar" sits at offset 6,
    // giving 3.
    unsigned month = static_cast<unsigned>((std::strstr(months, std::string(date, 3).c_str()) - months) / 3 + 1);
    EXPECT_EQ(from_bcd(v.date, 4), static_cast<unsigned>(std::atoi(date + 7)));
    EXPECT_EQ(from_bcd(v.date >> 16, 2), month);
    EXPECT_EQ(from_bcd(v.date >> 24, 2), static_cast<unsigned>(std::atoi(date + 4)));
    EXPECT_EQ(from_bcd(v.time >> 8, 2), static_cast<unsigned>(std::atoi(time)));
    EXPECT_EQ(from_bcd(v.time >> 16, 2), static_cast<unsigned>(std::atoi(time + 3)));
    EXPECT_EQ(v.time & 0xFF0000FFu, 0u);
    // Even the library entry sends one request, for device 0 and module index 0 with a 144-byte
    // record, which supplies the counts and flags.
    auto sent = qtest::record_of<lumstage_version>(driver_->requests(LUMSTAGE_OP_VERSION).at(0).data);
    EXPECT_EQ(sent.header.size, 144u);
    EXPECT_EQ(sent.deviceid, 0);
    EXPECT_EQ(sent.moduleindex, 0);
}

// Driver module ids count from 1 while the request's index counts from 0, so moduleid 3 is sent as
// index 2.
TEST_F(Versions, DriverModuleEntryIsConverted) {
    struct {
        int deviceid;
        int moduleid;
        int sent_index;
        const char *module;
        const char *description;
    } const cases[] = {{0, 1, 0, "flash0", "device 0"}, {1, 3, 2, "flash2", "device 1"}};
    for (const auto &c : cases) {
        sv_version v;
        std::memset(&v, 0xCC, sizeof v);
        // A versionsize of 16 is smaller than the record, yet the whole record is written.
        ASSERT_EQ(sv_version_status(sv_, &v, 16, c.deviceid, c.moduleid, 0), SV_OK);
        // The driver's 0x0F02010D has the bytes 13, 1, 2, 15 from the low end (patch, minor,
        // major, fourth part) and is repacked into patch, fourth part, major, minor: 0x1020F0D.
        EXPECT_EQ(v.version, 0x1020F0Du);
        const uint8_t bytes[4] = {13, 15, 2, 1};
        EXPECT_EQ(std::memcmp(&v.version, bytes, 4), 0) << "bytes in memory: patch, fix, major, minor";
        EXPECT_EQ(v.date, 0x24031999u);
        EXPECT_EQ(v.time, 0x00451200u);
        EXPECT_EQ(v.flags, 0x81u);
        EXPECT_EQ(v.devicecount, 2u);
        EXPECT_EQ(v.modulecount, 4u);
        EXPECT_STREQ(v.module, c.module);
        EXPECT_STREQ(v.comment, c.description);
        EXPECT_EQ(v.module[51], 0) << "versionsize does not shorten what is written";
        auto sent = qtest::record_of<lumstage_version>(driver_->requests(LUMSTAGE_OP_VERSION).back().data);
        EXPECT_EQ(sent.deviceid, c.deviceid);
        EXPECT_EQ(sent.moduleindex, c.sent_index);
    }
}

TEST_F(Versions, UnterminatedDriverTextsAreCutToTheirFields) {
    sv_version v;
    ASSERT_EQ(sv_version_status(sv_, &v, sizeof v, 7, 1, 0), SV_OK);
    // The unterminated 'M' and 'D' fields come back cut to 31 and 63 characters plus a terminator.
    EXPECT_EQ(std::string(v.module), std::string(31, 'M'));
    EXPECT_EQ(std::string(v.comment), std::string(63, 'D'));
}

TEST_F(Versions, FailedRequestLeavesTheRecordCleared) {
    board_.version_result = SV_ERROR_WRONG_HARDWARE;
    // Both the library entry (moduleid 0) and a driver module must leave every byte zero, the 0xCC
    // fill included.
    for (int moduleid : {0, 1}) {
        sv_version v;
        std::memset(&v, 0xCC, sizeof v);
        EXPECT_EQ(sv_version_status(sv_, &v, sizeof v, 0, moduleid, 0), SV_ERROR_WRONG_HARDWARE);
        sv_version zero{};
        EXPECT_EQ(std::memcmp(&v, &zero, sizeof v), 0) << moduleid;
    }
}

// A null handle, a null record and a wrong magic are all refused before any version or firmware
// request reaches the driver, and the text buffer keeps "keep".
TEST_F(Versions, ChecksComeBeforeAnyRequest) {
    sv_version v{};
    EXPECT_EQ(sv_version_status(nullptr, &v, sizeof v, 0, 0, 0), SV_ERROR_SVNULL);
    EXPECT_EQ(sv_version_status(sv_, nullptr, sizeof v, 0, 0, 0), SV_ERROR_PARAMETER);
    sv_->magic = 3;
    EXPECT_EQ(sv_version_status(sv_, &v, sizeof v, 0, 0, 0), SV_ERROR_SVMAGIC);
    EXPECT_EQ(sv_version_check(sv_, 4, 7, 0, 0), SV_ERROR_SVMAGIC);
    char text[8] = "keep";
    EXPECT_EQ(sv_version_firmware(sv_, text, sizeof text, nullptr, 0), SV_ERROR_SVMAGIC);
    EXPECT_EQ(sv_version_verify(sv_, text, sizeof text), SV_ERROR_SVMAGIC);
    EXPECT_STREQ(text, "keep");
    sv_->magic = SV_CONTEXT_MAGIC;
    EXPECT_EQ(sv_version_check(nullptr, 4, 7, 0, 0), SV_ERROR_SVNULL);
    EXPECT_EQ(sv_version_firmware(nullptr, nullptr, 0, nullptr, 0), SV_ERROR_SVNULL);
    EXPECT_EQ(sv_version_verify(nullptr, nullptr, 0), SV_ERROR_SVNULL);
    EXPECT_EQ(version_requests(), 0u);
    EXPECT_TRUE(driver_->requests(LUMSTAGE_OP_FIRMWARE).empty());
}

TEST_F(Versions, CheckComparesLibraryThenFirstDriverModule) {
    struct {
        uint32_t module_version;
        int major, minor, patch, fix;
        int status;
        size_t requests;
    } const cases[] = {
        {0x40700, 4, 7, 0, 0, SV_OK, 2},
        {0x40701, 4, 7, 0, 0, SV_ERROR_PARAMETER, 2},
        {0x01040700, 4, 7, 0, 0, SV_ERROR_PARAMETER, 2},
        {0x40700, 4, 7, 0, 1, SV_ERROR_PARAMETER, 1},
        {0x0F02010D, 2, 1, 13, 15, SV_ERROR_PARAMETER, 1},
    };
    for (const auto &c : cases) {
        board_.module_version = c.module_version;
        // Requests are counted as the difference from before each call.
        size_t before = version_requests();
        EXPECT_EQ(sv_version_check(sv_, c.major, c.minor, c.patch, c.fix), c.status);
        EXPECT_EQ(version_requests() - before, c.requests);
    }
    // A failing version request's status is returned unchanged.
    board_.version_result = SV_ERROR_HARDWARELOAD;
    EXPECT_EQ(sv_version_check(sv_, 4, 7, 0, 0), SV_ERROR_HARDWARELOAD);
}

lumstage_firmware firmware(uint32_t kind, std::initializer_list<uint32_t> installed,
                           std::initializer_list<uint32_t> recommended, uint32_t ix = 0,
                           uint32_t rx = 0, uint32_t iy = 0, uint32_t ry = 0, uint32_t iz = 0,
                           uint32_t rz = 0) {
    // Only the supplied components are copied; all other fields of the record stay zero.
    lumstage_firmware fw{};
    std::copy(installed.begin(), installed.end(), fw.installed);
    std::copy(recommended.begin(), recommended.end(), fw.recommended);
    fw.kind = kind;
    fw.installed_x = ix;
    fw.recommended_x = rx;
    fw.installed_y = iy;
    fw.recommended_y = ry;
    fw.installed_z = iz;
    fw.recommended_z = rz;
    return fw;
}

struct FirmwareCase {
    lumstage_firmware fw;
    const char *installed;
    const char *recommended;
    int status;
};

TEST_F(Versions, FirmwareTextsByKind) {
    const FirmwareCase cases[] = {
        {firmware(4, {1, 2, 3, 4}, {1, 2, 3, 4}), "1.2.3", "1.2.3", SV_OK},
        {firmware(4, {1, 2, 3, 4}, {2, 2, 3, 4}), "1.2.3", "2.2.3", SV_OK},
        {firmware(4, {3, 2, 3, 4}, {2, 2, 3, 4}), "3.2.3", "2.2.3", SV_ERROR_PARAMETER},
        {firmware(4, {1, 2, 3, 5}, {1, 2, 3, 4}), "1.2.3", "1.2.3", SV_ERROR_PARAMETER},
        {firmware(5, {2, 1, 13, 15}, {2, 1, 13, 15}, 7, 7, 9, 9), "2.1.13.15-9-7",
         "2.1.13.15-9-7", SV_OK},
        {firmware(5, {2, 1, 13, 15}, {2, 1, 13, 15}, 7, 7, 9, 8), "2.1.13.15-9-7",
         "2.1.13.15-8-7", SV_ERROR_PARAMETER},
        {firmware(6, {2, 1, 13, 15}, {2, 1, 13, 15}, 3, 4), "2.1.13.15-3", "2.1.13.15-4",
         SV_ERROR_PARAMETER},
        {firmware(6, {2, 1, 13, 15}, {2, 1, 13, 15}, 3, 3, 1, 2), "2.1.13.15-3", "2.1.13.15-3",
         SV_OK},
        {firmware(7, {2, 1, 13, 15}, {2, 1, 13, 15}, 0x0102, 0x0102), "2.1.13.15-1.2",
         "2.1.13.15-1.2", SV_OK},
        {firmware(8, {2, 1, 13, 15}, {2, 1, 13, 15}, 0x040506, 0x040506, 0, 0, 0x010203, 0x010203),
         "2.1.13.15-1.2.3-4.5.6", "2.1.13.15-1.2.3-4.5.6", SV_OK},
        {firmware(8, {2, 1, 13, 15}, {2, 1, 13, 15}, 0x040506, 0x040506, 0, 0, 0x010204, 0x010203),
         "2.1.13.15-1.2.4-4.5.6", "2.1.13.15-1.2.3-4.5.6", SV_ERROR_PARAMETER},
        {firmware(8, {2, 1, 13, 15}, {2, 1, 13, 15}, 0x040506, 0x040506, 5, 0), "2.1.13.15-4.5.6",
         "2.1.13.15-4.5.6", SV_OK},
        {firmware(8, {2, 1, 13, 15}, {2, 1, 13, 15}, 0x040506, 0x040506, 5, 6), "2.1.13.15-4.5.6",
         "2.1.13.15-4.5.6", SV_ERROR_PARAMETER},
        {firmware(9, {2, 1, 13, 15}, {2, 1, 13, 15}, 0x010203, 0x010202), "2.1.13.15-1.2.3",
         "2.1.13.15-1.2.2", SV_ERROR_PARAMETER},
        {firmware(3, {2, 1, 13, 15}, {2, 1, 13, 15}), "", "", SV_OK},
    };
    for (const FirmwareCase &c : cases) {
        board_.firmware = c.fw;
        char installed[200];
        char recommended[200];
        // Both buffers start filled with 'x' so the checks show exactly how far the call wrote.
        std::memset(installed, 'x', sizeof installed);
        std::memset(recommended, 'x', sizeof recommended);
        EXPECT_EQ(sv_version_firmware(sv_, installed, sizeof installed, recommended,
                                      sizeof recommended),
                  c.status)
            << c.installed;
        EXPECT_STREQ(installed, c.installed);
        EXPECT_STREQ(recommended, c.recommended);
        // The first 128 bytes are padded with zeros; nothing beyond them is written.
        EXPECT_EQ(installed[127], 0);
        EXPECT_EQ(installed[128], 'x');
    }
}

TEST_F(Versions, FirmwareTextsAlwaysEndInsideTheGivenSize) {
    board_.firmware = firmware(5, {2, 1, 13, 15}, {2, 1, 13, 15}, 7, 7, 9, 9);
    char installed[8];
    std::memset(installed, 'x', sizeof installed);
    char one[1] = {'x'};
    // A size of 4 leaves room for "2.1" and its terminator, a size of 1 for the terminator only;
    // installed[4] stays 'x'.
    EXPECT_EQ(sv_version_firmware(sv_, installed, 4, one, 1), SV_OK);
    EXPECT_STREQ(installed, "2.1");
    EXPECT_EQ(installed[4], 'x');
    EXPECT_EQ(one[0], 0);
    // Null buffers are skipped without an error.
    EXPECT_EQ(sv_version_firmware(sv_, nullptr, 100, nullptr, 100), SV_OK);
    board_.firmware_result = SV_ERROR_HARDWARELOAD;
    // A failed firmware request leaves the caller's buffer as it was.
    char untouched[4] = "abc";
    EXPECT_EQ(sv_version_firmware(sv_, untouched, sizeof untouched, nullptr, 0),
              SV_ERROR_HARDWARELOAD);
    EXPECT_STREQ(untouched, "abc");
}

struct VerifyCase {
    uint32_t driver_version;
    lumstage_firmware fw;
    const char *message;
    int status;
};

TEST_F(Versions, VerifyNamesTheFirstMismatch) {
    const VerifyCase cases[] = {
        {0x40700, firmware(4, {2, 1, 13, 15}, {2, 1, 13, 15}), "", SV_OK},
        {0x0F02010D, firmware(4, {2, 1, 13, 15}, {2, 1, 13, 15}),
         "Driver version = 2.1.13.15 != DLL version 4.7.0.0", SV_ERROR_DRIVER_MISMATCH},
        {0x40700, firmware(4, {3, 2, 3, 4}, {2, 2, 3, 4}), "Unknown Firmware version 3.2.3.4",
         SV_ERROR_FIRMWARE},
        {0x40700, firmware(4, {1, 2, 3, 4}, {2, 2, 3, 4}), "", SV_OK},
        {0x40700, firmware(4, {2, 1, 13, 14}, {2, 1, 13, 15}),
         "Firmware version 2.1.13.14 != recommended version 2.1.13.15", SV_ERROR_FIRMWARE},
        {0x40700, firmware(5, {2, 1, 13, 15}, {2, 1, 13, 15}, 7, 8, 9, 9),
         "Firmware 2.1.13.15-9-7 != 2.1.13.15-9-8", SV_ERROR_PARAMETER},
        {0x40700, firmware(6, {2, 1, 13, 15}, {2, 1, 13, 15}, 3, 4),
         "Firmware spartan version 3 != 4", SV_ERROR_FIRMWARE},
        {0x40700, firmware(9, {2, 1, 13, 15}, {2, 1, 13, 15}, 0x010202, 0x010203),
         "Firmware 2.1.13.15_1.2.2 recommended version 2.1.13.15_1.2.3", SV_ERROR_FIRMWARE},
        {0x40700, firmware(9, {2, 1, 13, 15}, {2, 1, 13, 15}, 0x010203, 0x010202), "", SV_OK},
        {0x40700, firmware(8, {2, 1, 13, 15}, {2, 1, 13, 15}, 1, 2, 3, 4, 5, 6), "", SV_OK},
    };
    for (const VerifyCase &c : cases) {
        board_.driver_version = c.driver_version;
        board_.firmware = c.fw;
        char message[256];
        // With the buffer prefilled, an empty expected text on success shows that a terminator is
        // written at its start.
        std::memset(message, 'x', sizeof message);
        EXPECT_EQ(sv_version_verify(sv_, message, sizeof message), c.status) << c.message;
        EXPECT_STREQ(message, c.message);
    }
}

TEST_F(Versions, VerifyMessageIsCutAndTerminated) {
    board_.driver_version = 0x0F02010D;
    char message[10];
    std::memset(message, 'x', sizeof message);
    // Size 10 keeps 9 characters and a terminator, size 1 only the terminator; a null buffer still
    // gets the status.
    EXPECT_EQ(sv_version_verify(sv_, message, 10), SV_ERROR_DRIVER_MISMATCH);
    EXPECT_STREQ(message, "Driver ve");
    EXPECT_EQ(sv_version_verify(sv_, message, 1), SV_ERROR_DRIVER_MISMATCH);
    EXPECT_STREQ(message, "");
    EXPECT_EQ(sv_version_verify(sv_, nullptr, 100), SV_ERROR_DRIVER_MISMATCH);
}

TEST_F(Versions, VerifyStopsAtAFailingRequest) {
    struct {
        int32_t firmware_result;
        int32_t query_result;
        int status;
    } const cases[] = {{SV_ERROR_HARDWARELOAD, 0, SV_ERROR_HARDWARELOAD},
                       {0, SV_ERROR_NOTIMPLEMENTED, SV_ERROR_NOTIMPLEMENTED}};
    // The driver version mismatches, so an answered query would write a message; both cases expect
    // an empty one because a failing request ends the verification first, the firmware request in
    // the first case and the query in the second.
    board_.driver_version = 0x0F02010D;
    for (const auto &c : cases) {
        board_.firmware_result = c.firmware_result;
        board_.query_result = c.query_result;
        char message[64];
        std::memset(message, 'x', sizeof message);
        EXPECT_EQ(sv_version_verify(sv_, message, sizeof message), c.status);
        EXPECT_STREQ(message, "");
    }
    EXPECT_EQ(driver_->requests(LUMSTAGE_OP_QUERY).size(), 1u) << "no query after a failed firmware request";
}

} // namespace
