// Opening and closing boards: open string, its sources, instance search, open answers, close.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "scripted_driver.h"
#include "sv_internal.h"
#include "test_env.h"

namespace {

using qplat::DevEvent;
using qplat::DevEventKind;
using qtest::ScriptedDriver;

bool is_kind(const DevEvent &event, DevEventKind kind) { return event.kind == kind; }

// Counts logged events of one kind, such as device-level opens (connections), closes or cancels.
size_t count_kind(const ScriptedDriver &driver, DevEventKind kind) {
    size_t n = 0;
    for (const DevEvent &event : driver.events()) n += is_kind(event, kind) ? 1 : 0;
    return n;
}

void wait_kind(ScriptedDriver &driver, DevEventKind kind, size_t count) {
    // ASSERT_TRUE inside a void helper only leaves the helper, so the calling test goes on after a
    // failed wait.
    ASSERT_TRUE(driver.wait_for([kind](const DevEvent &e) { return is_kind(e, kind); }, count));
}

// A machine with several boards in the test's namespace.
class Boards {
public:
    // Each board is a ScriptedDriver with its default script, so open requests are answered and
    // sv_openex can succeed on any of them.
    explicit Boards(std::initializer_list<const char *> names) {
        for (const char *name : names) drivers_[name] = std::make_unique<ScriptedDriver>(name);
    }
    // at() throws on a name that was not served, instead of adding a board.
    ScriptedDriver &operator[](const std::string &name) { return *drivers_.at(name); }
    // The device names that received an open request.
    std::vector<std::string> opened() const {
        // Only boards that got a LUMSTAGE_OP_OPEN request are listed, in the map's sorted order. A
        // board that was merely connected to and closed again is not listed.
        std::vector<std::string> names;
        for (const auto &[name, driver] : drivers_)
            if (!driver->requests(LUMSTAGE_OP_OPEN).empty()) names.push_back(name);
        return names;
    }
    // Counts connections made to any board (Open events), not open requests. Zero proves no device
    // was touched at all.
    size_t opens() const {
        size_t n = 0;
        for (const auto &entry : drivers_) n += count_kind(*entry.second, DevEventKind::Open);
        return n;
    }

private:
    std::map<std::string, std::unique_ptr<ScriptedDriver>> drivers_;
};

// Fields: setup is the string given to sv_openex; lumstage and zentavid are values for LUMSTAGE
// and ZENTAVID_CMD (null leaves the variable unset); openprogram and opentype are the arguments;
// device is null when the open must fail; the sent_ fields are the words expected in the open
// request.
struct OpenCase {
    const char *label;
    const char *setup;
    const char *lumstage;
    const char *zentavid;
    int openprogram;
    int opentype;
    int status;
    const char *device; // the device that receives the open request
    int32_t sent_openprogram;
    int32_t sent_opentype;
    int32_t sent_card;
    int32_t sent_channel;
};

constexpr int ok = SV_OK;
constexpr int syntax = SV_ERROR_SVOPENSTRING;
// Marks an unset environment variable or "no device" in the tables.
const char *const none = nullptr;

// Worked rows: channel:N is sent as N + 1 and no channel as 0, so channel:3 sends 4 and " +2"
// sends 3. A key's value may follow any separator, with trailing text ignored ("card=1xyz").
// Without a comma after the prefix the rest is not parsed ("PCI;card:2" opens card 0). type values
// match by leading letters ("inputs" is input), and type:default overrides an opentype argument of
// 7 with 0. A later key beats an earlier one. The openprogram argument 5 is refused but 14 is
// accepted, while the key openprogram:5 is sent as 0x1000005.
const OpenCase open_cases[] = {
    {"no_string", none, none, none, 1, 0, ok, "QELDriver0", 1, 0, 0, 0},
    {"empty_string", "", none, none, 1, 0, ok, "QELDriver0", 1, 0, 0, 0},
    {"pci_only", "PCI", none, none, 1, 0, ok, "QELDriver0", 1, 0, 0, 0},
    {"card_1", "PCI,card:1", none, none, 1, 0, ok, "QELDriver1", 1, 0, 1, 0},
    {"card_2", "PCI,card:2", none, none, 1, 0, ok, "QELDriver2", 1, 0, 2, 0},
    {"raw", "RAW,card:0", none, none, 1, 0, ok, "MorvaRAW0", 1, 0, 0, 0},
    {"quarzon", "QUA", none, none, 1, 0, ok, "Quarzon0", 1, 0, 0, 0},
    {"card_minus_1", "PCI,card:-1", none, none, 1, 0, SV_ERROR_OBSOLETE, none, 0, 0, 0, 0},
    {"unknown_prefix", "XYZ", none, none, 1, 0, syntax, none, 0, 0, 0, 0},
    {"prefix_is_case_sensitive", "pci", none, none, 1, 0, syntax, none, 0, 0, 0, 0},
    {"unknown_key", "PCI,speed:2", none, none, 1, 0, syntax, none, 0, 0, 0, 0},
    {"unknown_type", "PCI,type:fast", none, none, 1, 0, syntax, none, 0, 0, 0, 0},
    {"empty_key", "PCI,", none, none, 1, 0, syntax, none, 0, 0, 0, 0},
    {"no_comma_ends_parsing", "PCI;card:2", none, none, 1, 0, ok, "QELDriver0", 1, 0, 0, 0},
    {"channel_0", "PCI,channel:0", none, none, 1, 0, ok, "QELDriver0", 1, 0, 0, 1},
    {"channel_3", "PCI,channel:3", none, none, 1, 0, ok, "QELDriver0", 1, 0, 0, 4},
    {"blank_and_sign", "PCI,channel: +2", none, none, 1, 0, ok, "QELDriver0", 1, 0, 0, 3},
    {"any_separator_rest_ignored", "PCI,card=1xyz,channel 2", none, none, 1, 0, ok, "QELDriver1",
     1, 0, 1, 3},
    {"key_at_end", "PCI,card", none, none, 1, 0, ok, "QELDriver0", 1, 0, 0, 0},
    {"openprogram_key", "PCI,openprogram:5", none, none, 1, 0, ok, "QELDriver0", 0x1000005, 0, 0,
     0},
    {"openprogram_argument_refused", "PCI", none, none, 5, 0, SV_ERROR_PARAMETER, none, 0, 0, 0,
     0},
    {"openprogram_argument_14", "PCI", none, none, 14, 0, ok, "QELDriver0", 14, 0, 0, 0},
    {"opentype_argument", "PCI", none, none, 1, 7, ok, "QELDriver0", 1, 7, 0, 0},
    {"type_input_card_2", "PCI,type:input,card:2", none, none, 1, 0, ok, "QELDriver2", 1, 12, 2,
     0},
    {"later_key_wins", "PCI,card:2,card:0", none, none, 1, 0, ok, "QELDriver0", 1, 0, 0, 0},
    {"type_output", "PCI,type:output", none, none, 1, 0, ok, "QELDriver0", 1, 3, 0, 0},
    {"type_noio", "PCI,type:noio", none, none, 1, 0, ok, "QELDriver0", 1, SV_OPENTYPE_NOIO, 0, 0},
    {"type_default", "PCI,type:default", none, none, 1, 7, ok, "QELDriver0", 1, 0, 0, 0},
    {"type_capture", "PCI,type:capture", none, none, 1, 0, ok, "QELDriver0", 1, 0x10000, 0, 0},
    {"type_waitforclose", "PCI,type:waitforclose", none, none, 1, 0, ok, "QELDriver0", 1, 0x20000,
     0, 0},
    {"type_by_leading_letters", "PCI,type:inputs", none, none, 1, 0, ok, "QELDriver0", 1, 12, 0,
     0},
    {"lumstage", none, "RAW", none, 1, 0, ok, "MorvaRAW0", 1, 0, 0, 0},
    {"lumstage_before_zentavid", none, "QUA", "RAW", 1, 0, ok, "Quarzon0", 1, 0, 0, 0},
    {"lumstage_syntax", none, "XYZ", none, 1, 0, syntax, none, 0, 0, 0, 0},
    {"zentavid", none, none, "RAW,card:0", 1, 0, ok, "MorvaRAW0", 1, 0, 0, 0},
    {"zentavid_shm_ignored", none, none, "SHM:1", 1, 0, ok, "QELDriver0", 1, 0, 0, 0},
    {"zentavid_tcpip_ignored", none, none, "TCPIP,host", 1, 0, ok, "QELDriver0", 1, 0, 0, 0},
    {"zentavid_ether_ignored", none, none, "ETHER0", 1, 0, ok, "QELDriver0", 1, 0, 0, 0},
    {"zentavid_scsi_ignored", none, none, "SCSI", 1, 0, ok, "QELDriver0", 1, 0, 0, 0},
    {"zentavid_aspi_ignored", none, none, "ASPI", 1, 0, ok, "QELDriver0", 1, 0, 0, 0},
    {"argument_before_environment", "QUA", "RAW", "RAW", 1, 0, ok, "Quarzon0", 1, 0, 0, 0},
    {"empty_argument_uses_environment", "", "RAW", none, 1, 0, ok, "MorvaRAW0", 1, 0, 0, 0},
};

class OpenString : public qtest::LibraryTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenString, ReachesTheRightDeviceWithTheRightWords) {
    const OpenCase &c = GetParam();
    // LUMSTAGE is read before ZENTAVID_CMD, and both only when the argument is null or empty.
    // ZENTAVID_CMD values starting with SHM, TCPIP, ETHER, SCSI or ASPI are ignored, so the
    // default QELDriver0 is opened.
    if (c.lumstage != nullptr) setenv("LUMSTAGE", c.lumstage, 1);
    if (c.zentavid != nullptr) setenv("ZENTAVID_CMD", c.zentavid, 1);
    // All five devices are served, so opening a wrong one shows up in opened().
    Boards boards{"QELDriver0", "QELDriver1", "QELDriver2", "MorvaRAW0", "Quarzon0"};
    // Starts non-null so that the test can see a failed open write nullptr back.
    sv_handle *sv = reinterpret_cast<sv_handle *>(1);
    int status = sv_openex(&sv, c.setup, c.openprogram, c.opentype, 0, 0);
    ASSERT_EQ(status, c.status);
    if (c.device == nullptr) {
        EXPECT_EQ(sv, nullptr);
        // Failing cases are decided before any connection is made, by the open string, the
        // arguments or the environment.
        EXPECT_EQ(boards.opens(), 0u) << "no device is touched";
        return;
    }
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(boards.opened(), std::vector<std::string>{c.device});
    auto open = qtest::record_of<lumstage_open>(boards[c.device].requests(LUMSTAGE_OP_OPEN)[0].data);
    // The open request is always a 64-byte record with opcode 15 and the library's own magic, not
    // a client key, since none has been given out yet.
    EXPECT_EQ(open.header.size, 64u);
    EXPECT_EQ(open.header.magic, LUMSTAGE_MAGIC);
    EXPECT_EQ(open.header.opcode, 15u);
    EXPECT_EQ(open.openprogram, c.sent_openprogram);
    EXPECT_EQ(open.opentype, c.sent_opentype);
    EXPECT_EQ(open.card, c.sent_card);
    EXPECT_EQ(open.channel, c.sent_channel);
    // devpath is the device name behind the "\\.\" prefix.
    EXPECT_EQ(std::string(sv->devpath), std::string("\\\\.\\") + c.device);
    EXPECT_EQ(sv_close(sv), SV_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenString, ::testing::ValuesIn(open_cases),
                         [](const ::testing::TestParamInfo<OpenCase> &info) {
                             return std::string(info.param.label);
                         });

class Open : public qtest::LibraryTest {};

TEST_F(Open, SearchOpensAndClosesEveryLowerInstanceFirst) {
    // QELDriver3 is served too, so the test can show the search never goes past the requested
    // card.
    Boards boards{"QELDriver0", "QELDriver1", "QELDriver2", "QELDriver3"};
    sv_handle *sv = sv_open("PCI,card:2");
    ASSERT_NE(sv, nullptr);
    // Instances 0 and 1 are only probed: connected and closed with no open request. Instance 2 is
    // connected twice, once as the probe and once for the connection that is kept.
    wait_kind(boards["QELDriver0"], DevEventKind::Close, 1);
    wait_kind(boards["QELDriver1"], DevEventKind::Close, 1);
    wait_kind(boards["QELDriver2"], DevEventKind::Close, 1);
    EXPECT_EQ(count_kind(boards["QELDriver0"], DevEventKind::Open), 1u);
    EXPECT_EQ(count_kind(boards["QELDriver1"], DevEventKind::Open), 1u);
    EXPECT_EQ(count_kind(boards["QELDriver2"], DevEventKind::Open), 2u);
    EXPECT_EQ(count_kind(boards["QELDriver3"], DevEventKind::Open), 0u);
    EXPECT_TRUE(boards["QELDriver0"].requests(LUMSTAGE_OP_OPEN).empty());
    EXPECT_TRUE(boards["QELDriver1"].requests(LUMSTAGE_OP_OPEN).empty());
    ASSERT_EQ(boards["QELDriver2"].requests(LUMSTAGE_OP_OPEN).size(), 1u);
    // The open request travels on the second connection, the one kept.
    uint64_t first_conn = 0;
    // The first Open event on QELDriver2 is the probe's connection.
    for (const DevEvent &e : boards["QELDriver2"].events())
        if (e.kind == DevEventKind::Open && first_conn == 0) first_conn = e.conn;
    EXPECT_NE(boards["QELDriver2"].requests(LUMSTAGE_OP_OPEN)[0].conn, first_conn);
    EXPECT_EQ(sv_close(sv), SV_OK);
}

TEST_F(Open, SearchStopsAtTheFirstMissingInstance) {
    // QELDriver1 is missing, so the search for card 2 ends there with not found, and QELDriver2 is
    // never connected to, even though it is served.
    Boards boards{"QELDriver0", "QELDriver2"};
    sv_handle *sv = nullptr;
    EXPECT_EQ(sv_openex(&sv, "PCI,card:2", 1, 0, 0, 0), SV_ERROR_DEVICENOTFOUND);
    EXPECT_EQ(sv, nullptr);
    // The driver's thread logs the probe's open after the open has been answered.
    wait_kind(boards["QELDriver0"], DevEventKind::Open, 1);
    EXPECT_EQ(count_kind(boards["QELDriver0"], DevEventKind::Open), 1u);
    EXPECT_EQ(count_kind(boards["QELDriver2"], DevEventKind::Open), 0u);
}

TEST_F(Open, NoDeviceAndNoSimulatorIsNotFoundWithoutABox) {
    // With no board served the failure is silent: nothing at all is written to stderr.
    qtest::StderrCapture err;
    sv_handle *sv = nullptr;
    EXPECT_EQ(sv_openex(&sv, "PCI,card:0", 1, 0, 0, 0), SV_ERROR_DEVICENOTFOUND);
    EXPECT_EQ(sv, nullptr);
    EXPECT_EQ(err.text(), "");
}

TEST_F(Open, RefusedOpensTellInUseFromNotFound) {
    // ERROR_ACCESS_DENIED becomes SV_ERROR_DEVICEINUSE; every other refusal tried here becomes
    // SV_ERROR_DEVICENOTFOUND.
    struct {
        uint32_t error;
        int status;
    } const cases[] = {{ERROR_ACCESS_DENIED, SV_ERROR_DEVICEINUSE},
                       {ERROR_FILE_NOT_FOUND, SV_ERROR_DEVICENOTFOUND},
                       {ERROR_GEN_FAILURE, SV_ERROR_DEVICENOTFOUND}};
    ScriptedDriver driver("QELDriver0");
    for (const auto &c : cases) {
        // The same server is reused for every case, so the refusal count is read before each call
        // and only the difference is checked.
        driver.server().refuse_opens(c.error);
        const uint64_t refused = driver.server().refused_opens();
        sv_handle *sv = nullptr;
        EXPECT_EQ(sv_openex(&sv, "PCI", 1, 0, 0, 0), c.status) << c.error;
        EXPECT_EQ(sv, nullptr);
        // The search's probe failed: the same path is not tried a second time.
        EXPECT_EQ(driver.server().refused_opens() - refused, 1u) << c.error;
    }
    // Refused connections never carry an open request in any case.
    EXPECT_TRUE(driver.requests(LUMSTAGE_OP_OPEN).empty());
}

TEST_F(Open, InstanceHeldByAnotherProgramStopsTheSearchThere) {
    Boards boards{"QELDriver0", "QELDriver1"};
    // Share mode 0 makes this an exclusive holder. The library's probe of instance 0 is then
    // refused, counted in refused_opens, and reported as in use, so the search stops before
    // QELDriver1.
    HANDLE held = CreateFileA("\\\\.\\QELDriver0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    sv_handle *sv = nullptr;
    EXPECT_EQ(sv_openex(&sv, "PCI,card:1", 1, 0, 0, 0), SV_ERROR_DEVICEINUSE);
    EXPECT_EQ(sv, nullptr);
    EXPECT_EQ(count_kind(boards["QELDriver1"], DevEventKind::Open), 0u);
    EXPECT_EQ(boards["QELDriver0"].server().refused_opens(), 1u);
    CloseHandle(held);
}

// kind chooses how the driver answers the open request: at once with result, left pending, or
// failed in the device layer.
struct AnswerCase {
    const char *label;
    const char *setup;
    int openprogram;
    enum { complete, pend, fail } kind;
    int32_t result;
    int status;
};

// An immediate result of 0 is accepted only with the openprogram argument 14; with 1, or with the
// openprogram:14 key, it is SV_ERROR_PROGRAM. A result of -1 is a program error either way, and
// other codes come back unchanged. A pending open is SV_OK whatever its result, and a failed
// delivery is SV_ERROR_IOCTL_FAILED.
const AnswerCase answer_cases[] = {
    {"at_once_0_program_1", "PCI", 1, AnswerCase::complete, 0, SV_ERROR_PROGRAM},
    {"at_once_0_program_14", "PCI", 14, AnswerCase::complete, 0, SV_OK},
    {"at_once_0_program_key_14", "PCI,openprogram:14", 1, AnswerCase::complete, 0,
     SV_ERROR_PROGRAM},
    {"at_once_minus_1_program_1", "PCI", 1, AnswerCase::complete, -1, SV_ERROR_PROGRAM},
    {"at_once_minus_1_program_14", "PCI", 14, AnswerCase::complete, -1, SV_ERROR_PROGRAM},
    {"at_once_sleeping", "PCI", 1, AnswerCase::complete, SV_ERROR_SLEEPING, SV_ERROR_SLEEPING},
    {"at_once_other_code", "PCI", 14, AnswerCase::complete, SV_ERROR_VERSION, SV_ERROR_VERSION},
    {"pending", "PCI", 1, AnswerCase::pend, 0, SV_OK},
    {"pending_result_not_looked_at", "PCI", 1, AnswerCase::pend, SV_ERROR_VERSION, SV_OK},
    {"not_delivered", "PCI", 1, AnswerCase::fail, 0, SV_ERROR_IOCTL_FAILED},
};

class OpenAnswer : public qtest::LibraryTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OpenAnswer, DecidesTheOpen) {
    const AnswerCase &c = GetParam();
    qtest::OpenAnswer words;
    // Distinct non-zero values make it visible that the handle copies them from the answer.
    words.client_key = 0x05123456;
    words.trace_flags = 0;
    words.driver_version = 0x0F02010D;
    // The script answers every request this way; c and words are captured by reference and outlive
    // the driver, which ends with the test body.
    ScriptedDriver driver("QELDriver0", [&](const DevEvent &e) {
        auto open = qtest::record_of<lumstage_open>(e.data);
        open.header.result = c.result;
        open.client_key = words.client_key;
        open.driver_version = words.driver_version;
        open.trace_flags = words.trace_flags;
        if (c.kind == AnswerCase::fail) return qtest::Reply::fail(ERROR_GEN_FAILURE);
        if (c.kind == AnswerCase::pend) return qtest::Reply::pend(qtest::bytes_of(open));
        return qtest::Reply::complete(qtest::bytes_of(open));
    });
    // Starts non-null so that a failure writing nullptr back can be seen.
    sv_handle *sv = reinterpret_cast<sv_handle *>(1);
    ASSERT_EQ(sv_openex(&sv, c.setup, c.openprogram, 0, 0, 0), c.status);
    if (c.status != SV_OK) {
        EXPECT_EQ(sv, nullptr);
        // A refused open must still close its device connection.
        wait_kind(driver, DevEventKind::Close, 1); // nothing stays open
        return;
    }
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(sv->magic, SV_CONTEXT_MAGIC);
    EXPECT_EQ(sv->client_key, words.client_key);
    EXPECT_EQ(sv->driver_version, words.driver_version);
    EXPECT_EQ(sv->card, 0);
    // After a successful open every fixed slot is set up with an event. The per-jack slots and the
    // status window are left unset, which is why other tests prepare per-jack slots by hand.
    for (const lock_slot *slot : {&sv->locked.common, &sv->locked.read, &sv->locked.write,
                                  &sv->locked.aux_a, &sv->locked.aux_b, &sv->locked.open,
                                  &sv->locked.aux_c, &sv->locked.aux_d}) {
        EXPECT_EQ(slot->valid, 1);
        EXPECT_NE(slot->overlapped.hEvent, nullptr);
    }
    for (int jack = 0; jack < SV_JACK_COUNT; ++jack) {
        EXPECT_EQ(sv->locked.fifo[jack].valid, 0);
        EXPECT_EQ(sv->locked.direct[jack].valid, 0);
    }
    EXPECT_EQ(sv->status_window.mapped, 0);
    EXPECT_EQ(sv_close(sv), SV_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenAnswer, ::testing::ValuesIn(answer_cases),
                         [](const ::testing::TestParamInfo<AnswerCase> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(Open, TraceFlagsComeFromTheOpenAnswer) {
    qtest::OpenAnswer words;
    words.trace_flags = 1;
    // default_reply with trace_flags set to 1, so the handle's value can only have come from the
    // answer.
    ScriptedDriver driver("QELDriver0", [&](const DevEvent &e) { return qtest::default_reply(e, words); });
    sv_handle *sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(sv->trace_flags, 1);
    EXPECT_EQ(sv_close(sv), SV_OK);
}

TEST_F(Open, NullHandlePointerIsAParameterError) {
    EXPECT_EQ(sv_openex(nullptr, "PCI", 1, 0, 0, 0), SV_ERROR_PARAMETER);
}

TEST_F(Open, CloseCancelsTheOpenRequestAndClosesTheDevice) {
    // Only the default script runs, so the open request stays pending for as long as the handle is
    // open.
    ScriptedDriver driver("QELDriver0");
    sv_handle *sv = sv_open("PCI,card:0");
    ASSERT_NE(sv, nullptr);
    ASSERT_EQ(driver.requests(LUMSTAGE_OP_OPEN).size(), 1u);
    uint64_t open_req = driver.requests(LUMSTAGE_OP_OPEN)[0].req;
    uint64_t conn = driver.requests(LUMSTAGE_OP_OPEN)[0].conn;
    EXPECT_EQ(sv_close(sv), SV_OK);
    ASSERT_TRUE(driver.wait_for([&](const DevEvent &e) {
        return e.kind == DevEventKind::Close && e.conn == conn;
    }));
    // The pending open request is cancelled on the same connection the handle used, before or
    // around the close that the wait above saw.
    bool cancelled = false;
    for (const DevEvent &e : driver.events())
        cancelled |= e.kind == DevEventKind::Cancel && e.req == open_req && e.conn == conn;
    EXPECT_TRUE(cancelled);
    // The device is free again.
    sv = sv_open("PCI,card:0");
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(sv_close(sv), SV_OK);
}

TEST_F(Open, CloseReleasesPerJackSlotsThatWereSetUp) {
    ScriptedDriver driver("QELDriver0");
    sv_handle *sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    // These per-jack slots are set up by hand as in the slot tests. Close must release them as
    // well as the fixed ones.
    for (lock_slot *slot : {&sv->locked.fifo[2], &sv->locked.direct[15]}) {
        InitializeCriticalSection(&slot->lock);
        slot->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        slot->valid = 1;
    }
    // The handle is saved now, because sv is not read after sv_close.
    HANDLE event = sv->locked.fifo[2].overlapped.hEvent;
    EXPECT_EQ(sv_close(sv), SV_OK);
    // The slot's event is gone with the handle.
    EXPECT_FALSE(SetEvent(event));
}

TEST_F(Open, CloseChecksTheHandle) {
    EXPECT_EQ(sv_close(nullptr), SV_ERROR_SVNULL);
    ScriptedDriver driver("QELDriver0");
    sv_handle *sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    // A wrong magic makes close refuse without releasing anything: no cancel reaches the driver.
    sv->magic = 0x12345678;
    EXPECT_EQ(sv_close(sv), SV_ERROR_SVMAGIC);
    EXPECT_EQ(count_kind(driver, DevEventKind::Cancel), 0u) << "nothing released";
    // With the magic restored the handle still answers a query, then closes properly, so nothing
    // stays open.
    sv->magic = SV_CONTEXT_MAGIC;
    int answer = 0;
    EXPECT_EQ(sv_query(sv, SV_QUERY_DEVTYPE, 0, &answer), SV_OK) << "still usable";
    EXPECT_EQ(sv_close(sv), SV_OK);
}

} // namespace
