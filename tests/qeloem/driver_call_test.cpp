// The driver call: header swap, completion rules, lock slot choice, per-jack slots, failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "scripted_driver.h"
#include "sv_internal.h"
#include "test_env.h"

namespace {

using qplat::DevEvent;
using qplat::DevEventKind;
using qtest::Reply;
using qtest::ScriptedDriver;

// The key the scripted driver hands out in its default open answer. A request must reach the
// driver with this key in its magic field and come back to the caller with LUMSTAGE_MAGIC, which
// is the header swap checked below.
constexpr uint32_t client_key = qtest::OpenAnswer().client_key;

// A request with payload words 4 to 15.
struct words_record {
    // Header followed by twelve words, so word[i] is payload word i + 4. This matches
    // qtest::word_of(e, 4) and qtest::word_of(e, 5) in the scripts, which read word[0] and
    // word[1].
    lumstage_header header;
    int32_t word[12];
};

// Zeroes the record and lets lumstage_record_init fill the header for this size; the opcode stays
// 0, as the refused-magic test relies on. Word 4 carries the jack for opcodes 54 and 150, and
// words 4 and 5 also choose sub-cases for the scripts and the slot table.
words_record make_record(int32_t word4 = 0, int32_t word5 = 0) {
    words_record r{};
    lumstage_record_init(&r, sizeof r);
    r.word[0] = word4;
    r.word[1] = word5;
    return r;
}

class DriverCall : public qtest::LibraryTest {
protected:
    // Opens QELDriver0 served by `script` (open requests get the default answer).
    void open_with(ScriptedDriver::Script script) {
        // Open requests are answered by default_reply so that sv_open succeeds with the default
        // client key; the script sees only the requests after that. The script is captured by
        // value because the driver keeps calling the lambda after open_with returns.
        driver_ = std::make_unique<ScriptedDriver>("QELDriver0", [script](const DevEvent &e) {
            if (qtest::opcode_of(e) == LUMSTAGE_OP_OPEN) return qtest::default_reply(e);
            return script(e);
        });
        sv_ = sv_open(nullptr);
        ASSERT_NE(sv_, nullptr);
    }
    void TearDown() override {
        // The handle is closed while the driver still serves, so the close's cancel and disconnect
        // reach a live server. A test may null sv_ or fail before opening, and then there is
        // nothing to close.
        if (sv_ != nullptr) {
            EXPECT_EQ(sv_close(sv_), SV_OK);
        }
        driver_.reset();
        qtest::LibraryTest::TearDown();
    }
    // Waits until the driver holds a request with this opcode and returns it.
    DevEvent held(uint32_t opcode) {
        // Waits for an ioctl of this opcode, not just any event. back() is the newest request of
        // that opcode, which is the one the caller's pending call has just sent.
        EXPECT_TRUE(driver_->wait_for([opcode](const DevEvent &e) {
            return e.kind == DevEventKind::Ioctl && qtest::opcode_of(e) == opcode;
        }));
        return driver_->requests(opcode).back();
    }

    std::unique_ptr<ScriptedDriver> driver_;
    sv_handle *sv_ = nullptr;
};

TEST_F(DriverCall, ImmediateResultIsReturnedAsItIsPendingNegativeReadsAsZero) {
    // pend chooses whether the driver first pends the request (word 4 = 1) or answers at once;
    // result is the value the driver finally puts in the header; status is what sv_driver_call
    // must return.
    struct {
        bool pend;
        int32_t result;
        int status;
    } const cases[] = {
        {false, -5, -5}, {true, -5, SV_OK}, {false, 0, SV_OK}, {true, 0, SV_OK},
        {false, SV_ERROR_NOTIMPLEMENTED, SV_ERROR_NOTIMPLEMENTED},
        {true, SV_ERROR_NOTIMPLEMENTED, SV_ERROR_NOTIMPLEMENTED},
    };
    // Traced case {true, -5, SV_OK}: word 4 is 1, so the request pends with result 0 and then
    // completes with -5. The call returns SV_OK, yet r.header.result still shows -5.
    // SV_ERROR_NOTIMPLEMENTED is returned whether it comes at once or after pending.
    open_with([](const DevEvent &e) {
        int32_t result = static_cast<int32_t>(qtest::word_of(e, 5));
        if (qtest::word_of(e, 4) == 1)
            return Reply::pend_then_complete(qtest::answered(e, 0), qtest::answered(e, result));
        return Reply::complete(qtest::answered(e, result));
    });
    for (const auto &c : cases) {
        words_record r = make_record(c.pend ? 1 : 0, c.result);
        EXPECT_EQ(sv_driver_call(sv_, 74, &r), c.status) << c.pend << " " << c.result;
        // The header result is copied back in every case, whatever the status.
        EXPECT_EQ(r.header.result, c.result);
    }
}

TEST_F(DriverCall, ClientKeyTravelsInTheHeaderAndTheMagicComesBack) {
    open_with([](const DevEvent &e) {
        auto r = qtest::record_of<words_record>(e.data);
        // A word set by the driver reaches the caller's record, which shows the answer is copied
        // over the request.
        r.word[2] = 99; // an answer word
        return Reply::complete(qtest::bytes_of(r));
    });
    words_record r = make_record();
    // The caller's opcode is overwritten with the one passed to sv_driver_call (74).
    r.header.opcode = 5;
    ASSERT_EQ(sv_driver_call(sv_, 74, &r), SV_OK);
    EXPECT_EQ(r.header.magic, LUMSTAGE_MAGIC);
    EXPECT_EQ(r.header.opcode, 74u);
    EXPECT_EQ(r.header.size, sizeof r);
    EXPECT_EQ(r.word[2], 99);
    DevEvent sent = driver_->requests(74).at(0);
    EXPECT_EQ(qtest::magic_of(sent), client_key);
    // Sent on LUMSTAGE_IOCTL_DIRECT, with the whole record as both input and output buffer.
    EXPECT_EQ(sent.code, LUMSTAGE_IOCTL_DIRECT);
    EXPECT_EQ(sent.data.size(), sizeof r);
    EXPECT_EQ(sent.out_size, sizeof r);
}

TEST_F(DriverCall, WrongRequestMagicIsRefusedAndNotSent) {
    open_with([](const DevEvent &e) { return Reply::complete(qtest::answered(e, 0)); });
    words_record r = make_record();
    // A request magic other than what lumstage_record_init wrote is refused before the header is
    // touched, so magic and opcode are left as they were.
    r.header.magic = 11202;
    EXPECT_EQ(sv_driver_call(sv_, 74, &r), SV_ERROR_INTERNALMAGIC);
    EXPECT_EQ(r.header.magic, 11202u);
    EXPECT_EQ(r.header.opcode, 0u);
    words_record good = make_record();
    // A good call on another opcode afterwards shows the handle still works and that only this one
    // request reached the driver.
    EXPECT_EQ(sv_driver_call(sv_, 75, &good), SV_OK);
    EXPECT_TRUE(driver_->requests(74).empty());
    EXPECT_EQ(driver_->requests(75).size(), 1u);
}

TEST_F(DriverCall, HandleChecksComeFirst) {
    open_with([](const DevEvent &e) { return Reply::complete(qtest::answered(e, 0)); });
    words_record r = make_record();
    // Order of checks: null handle, then the handle's magic, then the null record. None of the
    // three refusals sends anything.
    EXPECT_EQ(sv_driver_call(nullptr, 74, &r), SV_ERROR_SVNULL);
    sv_->magic = 1;
    EXPECT_EQ(sv_driver_call(sv_, 74, &r), SV_ERROR_SVMAGIC);
    // Restores the magic so that the next check reaches the record test.
    sv_->magic = SV_CONTEXT_MAGIC;
    EXPECT_EQ(sv_driver_call(sv_, 74, nullptr), SV_ERROR_PARAMETER);
    EXPECT_TRUE(driver_->requests(74).empty());
}

TEST_F(DriverCall, ClosedPerJackSlotsRefuseTheirRequests) {
    open_with([](const DevEvent &e) { return Reply::complete(qtest::answered(e, 0)); });
    // After open the per-jack FIFO (54) and direct (150) slots are not set up, so jacks 0 to 15
    // are refused with their own closed status. The header is still swapped back first: the magic
    // and opcode come back filled in.
    struct {
        int opcode;
        int jack;
        int status;
    } const cases[] = {{54, 0, SV_ERROR_FIFOCLOSED},
                       {54, 15, SV_ERROR_FIFOCLOSED},
                       {150, 3, SV_ERROR_DIRECT_CLOSED},
                       {150, 15, SV_ERROR_DIRECT_CLOSED}};
    for (const auto &c : cases) {
        words_record r = make_record(c.jack);
        EXPECT_EQ(sv_driver_call(sv_, c.opcode, &r), c.status);
        EXPECT_EQ(r.header.magic, LUMSTAGE_MAGIC);
        EXPECT_EQ(r.header.opcode, static_cast<uint32_t>(c.opcode));
    }
    EXPECT_TRUE(driver_->requests(54).empty());
    EXPECT_TRUE(driver_->requests(150).empty());
}

TEST_F(DriverCall, JackOutOfRangeShowsTheAssertionAndIsRefused) {
    open_with([](const DevEvent &e) { return Reply::complete(qtest::answered(e, 0)); });
    struct {
        int opcode;
        int jack;
        const char *expression;
        int line;
    } const cases[] = {
        {54, 16, "((lumstage_fifo *) pointer)->jack < arraysize(sv->locked.fifo)", 458},
        {54, -1, "((lumstage_fifo *) pointer)->jack < arraysize(sv->locked.fifo)", 458},
        {150, 16, "((lumstage_direct *) pointer)->jack < arraysize(sv->locked.direct)", 467},
        {150, 1000, "((lumstage_direct *) pointer)->jack < arraysize(sv->locked.direct)", 467},
    };
    for (const auto &c : cases) {
        words_record r = make_record(c.jack);
        // Captures stderr only for this call; the capture ends when err goes out of scope at the
        // end of each pass.
        qtest::StderrCapture err;
        EXPECT_EQ(sv_driver_call(sv_, c.opcode, &r), SV_ERROR_PARAMETER);
        std::string text = err.text();
        EXPECT_NE(text.find("Assert:QELOEM"), std::string::npos) << text;
        std::string body = std::string("Assert Failed\n") + c.expression + "\nFile:'" +
                           sv_sys_source_path() + "':" + std::to_string(c.line);
        EXPECT_NE(text.find(body), std::string::npos) << text;
        EXPECT_EQ(r.header.magic, LUMSTAGE_MAGIC);
    }
    EXPECT_TRUE(driver_->requests(54).empty());
    EXPECT_TRUE(driver_->requests(150).empty());
    EXPECT_EQ(debug_output(), "") << "assertions do not go to the debugger output";
}

using slot_of = std::function<lock_slot *(sv_context *)>;

// One row of the slot table. The opcode and words 4/5 choose the request, slot picks the lock_slot
// the call must use, and locked says whether that slot's lock is held while the request is
// pending.
struct SlotCase {
    const char *label;
    int opcode;
    int32_t word4;
    int32_t word5;
    slot_of slot;
    bool locked;
};

// Rows worth noting: opcode 16 with word 5 set to 5 or 6 uses aux_b or aux_a without locking,
// while any other opcode 16 goes through the locked common slot. Opcode 89 picks aux_b for sub 1
// and 3 and aux_a for sub 2. Opcodes 95 and 146 share aux_c.
const SlotCase slot_cases[] = {
    {"op16_sub5", 16, 0, 5, [](sv_context *s) { return &s->locked.aux_b; }, false},
    {"op16_sub6", 16, 0, 6, [](sv_context *s) { return &s->locked.aux_a; }, false},
    {"op16_other", 16, 5, 7, [](sv_context *s) { return &s->locked.common; }, true},
    {"op54_jack3", 54, 3, 0, [](sv_context *s) { return &s->locked.fifo[3]; }, true},
    {"op65", 65, 0, 0, [](sv_context *s) { return &s->locked.aux_d; }, true},
    {"op89_sub1", 89, 1, 0, [](sv_context *s) { return &s->locked.aux_b; }, true},
    {"op89_sub3", 89, 3, 0, [](sv_context *s) { return &s->locked.aux_b; }, true},
    {"op89_sub2", 89, 2, 0, [](sv_context *s) { return &s->locked.aux_a; }, true},
    {"op95", 95, 0, 0, [](sv_context *s) { return &s->locked.aux_c; }, true},
    {"op146", 146, 0, 0, [](sv_context *s) { return &s->locked.aux_c; }, true},
    {"op150_jack15", 150, 15, 0, [](sv_context *s) { return &s->locked.direct[15]; }, true},
    {"op74", 74, 0, 0, [](sv_context *s) { return &s->locked.common; }, true},
};

class SlotChoice : public DriverCall, public ::testing::WithParamInterface<SlotCase> {};

// The request is held pending by the driver while the test looks at which completion record
// carries it and whether that slot's lock is held.
TEST_P(SlotChoice, UsesItsSlotAndLockOnlyWhereTheTableSays) {
    const SlotCase &c = GetParam();
    open_with([](const DevEvent &e) { return Reply::pend(qtest::answered(e, 0)); });
    // Open leaves these per-jack slots unset, so the test sets them up by hand the way a usable
    // slot looks: lock, manual-reset event and valid flag. Without this, opcodes 54 and 150 would
    // be refused as closed.
    for (lock_slot *slot : {&sv_->locked.fifo[3], &sv_->locked.direct[15]}) {
        InitializeCriticalSection(&slot->lock);
        slot->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        slot->valid = 1;
    }
    lock_slot *expected = c.slot(sv_);
    words_record r = make_record(c.word4, c.word5);
    // The driver keeps the request pending, so the call blocks; it runs on its own thread while
    // this one inspects the slot.
    auto call = std::async(std::launch::async, [&] { return sv_driver_call(sv_, c.opcode, &r); });
    DevEvent request = held(static_cast<uint32_t>(c.opcode));
    // The critical section wraps a pthread mutex. EBUSY from another thread means the pending call
    // holds the slot's lock. If trylock succeeds, the lock is dropped at once so the call is not
    // disturbed.
    int busy = pthread_mutex_trylock(&expected->lock.mutex);
    if (busy == 0) pthread_mutex_unlock(&expected->lock.mutex);
    EXPECT_EQ(busy == EBUSY, c.locked);
    // The completion record handed over is the slot's: its event is the one set at completion.
    ResetEvent(expected->overlapped.hEvent);
    auto answer = qtest::answered(request, 0);
    ASSERT_TRUE(driver_->server().complete(request.conn, request.req, answer.data(),
                                           static_cast<uint32_t>(answer.size())));
    EXPECT_EQ(call.get(), SV_OK);
    EXPECT_EQ(WaitForSingleObject(expected->overlapped.hEvent, 0), WAIT_OBJECT_0);
}

INSTANTIATE_TEST_SUITE_P(Table, SlotChoice, ::testing::ValuesIn(slot_cases),
                         [](const ::testing::TestParamInfo<SlotCase> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(DriverCall, ALongRequestOnOneSlotDoesNotHoldUpCommon) {
    // Opcode 89 pends and holds aux_b's lock, since op89_sub3 in the table is locked. Every other
    // request is answered at once as a query whose answer is 23.
    open_with([](const DevEvent &e) {
        if (qtest::opcode_of(e) == 89) return Reply::pend(qtest::answered(e, 0));
        auto q = qtest::record_of<lumstage_query>(e.data);
        q.answer = 23;
        return Reply::complete(qtest::bytes_of(q));
    });
    words_record r = make_record(3);
    auto call = std::async(std::launch::async, [&] { return sv_driver_call(sv_, 89, &r); });
    DevEvent request = held(89);
    int devtype = 0;
    // The query goes through common and returns while opcode 89 is still pending, so a held aux_b
    // does not block common.
    EXPECT_EQ(sv_query(sv_, SV_QUERY_DEVTYPE, 0, &devtype), SV_OK);
    EXPECT_EQ(devtype, 23);
    // Completing with -3 after pending still yields SV_OK, by the pending rule tested above.
    auto answer = qtest::answered(request, -3);
    driver_->server().complete(request.conn, request.req, answer.data(),
                               static_cast<uint32_t>(answer.size()));
    EXPECT_EQ(call.get(), SV_OK);
    EXPECT_EQ(r.header.magic, LUMSTAGE_MAGIC);
}

TEST_F(DriverCall, RefusedRequestShowsTheErrorBox) {
    // Every request after open fails in the device layer. The error box is written to stderr and
    // also to the debugger output, unlike assertions.
    open_with([](const DevEvent &) { return Reply::fail(ERROR_GEN_FAILURE); });
    words_record r = make_record();
    qtest::StderrCapture err;
    EXPECT_EQ(sv_driver_call(sv_, 74, &r), SV_ERROR_IOCTL_FAILED);
    std::string text = err.text();
    EXPECT_NE(text.find("Error:QELOEM"), std::string::npos) << text;
    EXPECT_NE(text.find("SV_ERROR_IOCTL_FAILED:GetLastError:31"), std::string::npos) << text;
    EXPECT_EQ(debug_output(), "SV_ERROR_IOCTL_FAILED:GetLastError:31");
    // The header is swapped back even when the request fails.
    EXPECT_EQ(r.header.magic, LUMSTAGE_MAGIC);
}

TEST_F(DriverCall, DriverGoneWhileARequestIsPendingIsAFailureNotSuccess) {
    open_with([](const DevEvent &e) { return Reply::pend(qtest::answered(e, 0)); });
    words_record r = make_record();
    qtest::StderrCapture err;
    auto call = std::async(std::launch::async, [&] { return sv_driver_call(sv_, 74, &r); });
    DevEvent request = held(74);
    // Dropping the connection ends the pending request without an answer. The call must report
    // SV_ERROR_IOCTL_FAILED; the OS error code in the text is not pinned.
    driver_->server().disconnect(request.conn);
    EXPECT_EQ(call.get(), SV_ERROR_IOCTL_FAILED);
    EXPECT_NE(err.text().find("SV_ERROR_IOCTL_FAILED:GetLastError:"), std::string::npos);
    EXPECT_EQ(r.header.magic, LUMSTAGE_MAGIC);
}

TEST_F(DriverCall, DeviceLayerLeavesTheOsErrorOfAFailedOpen) {
    // Calls the device layer directly, without sv_openex, against a server that refuses every open
    // with access denied.
    ScriptedDriver driver("QELDriver0");
    driver.server().refuse_opens(ERROR_ACCESS_DENIED);
    const sv_transport *transport = &sv_device_transport;
    HANDLE h = driver_open("\\\\.\\QELDriver0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr, &transport);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    // On failure the transport pointer is cleared. driver_lasterror with that null transport is
    // still expected to report the refusal's OS error.
    EXPECT_EQ(transport, nullptr);
    EXPECT_EQ(driver_lasterror(transport), ERROR_ACCESS_DENIED);
}

} // namespace
