// Trace lines (debugger output and the driver's log), the trace rule of the calls, and the boxes.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "scripted_driver.h"
#include "sv_internal.h"
#include "test_env.h"

namespace {

using qplat::DevEvent;
using qtest::Reply;
using qtest::ScriptedDriver;

constexpr const char *ok_text = "SV_OK";
constexpr const char *notimpl_text =
    "SV_ERROR_NOTIMPLEMENTED. A not implemented function was called.";

// Each test serves QELDriver0 itself before opening, because the trace flags reach the library in
// the answer to the open request.
class Trace : public qtest::LibraryTest {
protected:
    // Serves QELDriver0 with the given trace flags; queries of code 40 are not implemented, and
    // queries with parameter 1 are held pending until the test completes them.
    void serve(int32_t trace_flags, uint32_t driver_version = 0x40700) {
        qtest::OpenAnswer answer;
        answer.trace_flags = trace_flags;
        answer.driver_version = driver_version;
        driver_ = std::make_unique<ScriptedDriver>("QELDriver0", [answer](const DevEvent &e) {
            // Queries are answered by echoing the request with its result changed; every other
            // request, the open included, gets the default answer carrying the chosen flags and
            // driver version.
            if (qtest::opcode_of(e) == LUMSTAGE_OP_QUERY) {
                auto q = qtest::record_of<lumstage_query>(e.data);
                if (q.cmd == 40) q.header.result = SV_ERROR_NOTIMPLEMENTED;
                if (q.par == 1) return Reply::pend(qtest::bytes_of(q));
                return Reply::complete(qtest::bytes_of(q));
            }
            return qtest::default_reply(e, answer);
        });
    }
    // The texts of the trace requests the driver received.
    std::vector<std::string> driver_lines() const {
        std::vector<std::string> lines;
        // Each trace request must be a 536-byte record whose header repeats its size and carries
        // the default client key as magic, with zero reserved words and a terminator at byte 511,
        // so its text can be read as a C string.
        for (const DevEvent &e : driver_->requests(LUMSTAGE_OP_TRACE)) {
            auto t = qtest::record_of<lumstage_trace>(e.data);
            EXPECT_EQ(e.data.size(), 536u);
            EXPECT_EQ(t.header.size, 536u);
            EXPECT_EQ(t.header.magic, qtest::OpenAnswer().client_key);
            EXPECT_EQ(t.reserved[0], 0u);
            EXPECT_EQ(t.reserved[1], 0u);
            EXPECT_EQ(t.text[511], 0);
            lines.emplace_back(t.text);
        }
        return lines;
    }
    std::unique_ptr<ScriptedDriver> driver_;
};

// The answer appears twice, in decimal and as eight hex digits: answer 0 gives
// "*presult=0/00000000".
std::string query_line(int cmd, const char *name, int par, int answer, const char *status) {
    char line[512];
    std::snprintf(line, sizeof line, "sv_query(sv,cmd=%d/%s,par=%d,*presult=%d/%08x) = %s\n", cmd,
                  name, par, answer, static_cast<unsigned>(answer), status);
    return line;
}

// With flags 0 even the failing call writes no line to either output.
TEST_F(Trace, FlagsZeroTraceNothing) {
    serve(0);
    sv_handle *sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    int answer = 0;
    EXPECT_EQ(sv_query(sv, 40, 0, &answer), SV_ERROR_NOTIMPLEMENTED);
    EXPECT_EQ(sv_close(sv), SV_OK);
    EXPECT_EQ(debug_output(), "");
    EXPECT_TRUE(driver_lines().empty());
}

// With flags 1 the successful query is left out and only the failing one goes to both outputs;
// code 40 has no name and is shown as "?".
TEST_F(Trace, FlagsOneTraceOnlyFailingCalls) {
    serve(1);
    sv_handle *sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    int answer = 0;
    EXPECT_EQ(sv_query(sv, SV_QUERY_DEVTYPE, 0, &answer), SV_OK);
    EXPECT_EQ(sv_query(sv, 40, 5, &answer), SV_ERROR_NOTIMPLEMENTED);
    EXPECT_EQ(sv_close(sv), SV_OK);
    std::string line = query_line(40, "?", 5, 0, notimpl_text);
    EXPECT_EQ(debug_output(), line);
    EXPECT_EQ(driver_lines(), std::vector<std::string>{line});
}

// With flags 2 every call is traced, and sv_close writes one line before it acts and one after.
TEST_F(Trace, FlagsTwoTraceEveryCallOpenAndClose) {
    serve(2);
    sv_handle *sv = sv_open("PCI,card:0");
    ASSERT_NE(sv, nullptr);
    int answer = 0;
    EXPECT_EQ(sv_query(sv, SV_QUERY_DEVTYPE, 0, &answer), SV_OK);
    // The open line is built only after sv_open returns, because it prints the handle's address
    // with %p.
    char open_line[128];
    std::snprintf(open_line, sizeof open_line, "sv_open(setup='PCI,card:0') = %p\n",
                  static_cast<void *>(sv));
    EXPECT_EQ(sv_close(sv), SV_OK);
    std::string query = query_line(SV_QUERY_DEVTYPE, sv_query_name(SV_QUERY_DEVTYPE), 0, 0, ok_text);
    EXPECT_EQ(debug_output(), std::string(open_line) + query + "sv_close(sv)\n" +
                                  "sv_close(sv) = SV_OK\n");
    // The closing line cannot reach the driver any more.
    EXPECT_EQ(driver_lines(), (std::vector<std::string>{open_line, query, "sv_close(sv)\n"}));
}

TEST_F(Trace, OpenexWritesItsTwoLinesUnlessQuiet) {
    serve(3, 0x0F02010D);
    struct {
        const char *setup;
        int spare;
        std::string lines;
    } const cases[] = {
        {"PCI", 0,
         "sv_openex(setup='PCI',openprogram=1,opentype=12,timeout=7,spare) = SV_OK\n"
         "sv_openex: qeloem 4.7.0.0 driver 2.1.13.15\n"},
        {nullptr, 0,
         "sv_openex(setup='(null)',openprogram=1,opentype=12,timeout=7,spare) = SV_OK\n"
         "sv_openex: qeloem 4.7.0.0 driver 2.1.13.15\n"},
        {"PCI", 99999, ""},
    };
    for (const auto &c : cases) {
        // The debug file grows across the cases, so each case compares only what was appended
        // after `before`.
        std::string before = debug_output();
        sv_handle *sv = nullptr;
        ASSERT_EQ(sv_openex(&sv, c.setup, 1, 12, 7, c.spare), SV_OK);
        EXPECT_EQ(debug_output().substr(before.size()), c.lines);
        EXPECT_EQ(sv_close(sv), SV_OK);
    }
}

TEST_F(Trace, VersionCallsTraceTheirLines) {
    serve(2);
    sv_handle *sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    // Only lines written after the open are compared, since flags 2 also trace the open.
    std::string before = debug_output();
    // The second and third expected lines come from inside sv_version_check, which reads the
    // library entry (module 0) and the first driver module (module 1) before it reports its
    // mismatch.
    EXPECT_EQ(sv_version_status(sv, nullptr, 144, 0, 0, 0), SV_ERROR_PARAMETER);
    EXPECT_EQ(sv_version_check(sv, 4, 7, 0, 0), SV_ERROR_PARAMETER);
    EXPECT_EQ(debug_output().substr(before.size()),
              "sv_version_status(sv,pversion{,},versionsize=144,deviceid=0,moduleid=0,spare) = "
              "SV_ERROR_PARAMETER. Parameter error.\n"
              "sv_version_status(sv,pversion{,},versionsize=144,deviceid=0,moduleid=0,spare) = "
              "SV_OK\n"
              "sv_version_status(sv,pversion{,},versionsize=144,deviceid=0,moduleid=1,spare) = "
              "SV_OK\n"
              "sv_version_check(sv,major=4,minor=7,patch=0,fix=0) = SV_ERROR_PARAMETER. Parameter "
              "error.\n");
    EXPECT_EQ(sv_close(sv), SV_OK);
}

TEST_F(Trace, WrongMagicIsTracedWithAnswerZero) {
    serve(1);
    sv_handle *sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    // A zeroed magic makes the call fail before any request; it is restored before closing so
    // sv_close can still succeed.
    sv->magic = 0;
    // The trace is expected to show answer 0, not the caller's 9.
    int answer = 9;
    EXPECT_EQ(sv_query(sv, SV_QUERY_DEVTYPE, 0, &answer), SV_ERROR_SVMAGIC);
    EXPECT_EQ(debug_output(), query_line(SV_QUERY_DEVTYPE, sv_query_name(SV_QUERY_DEVTYPE), 0, 0,
                                         "SV_ERROR_SVMAGIC. Invalid SV magic number."));
    sv->magic = SV_CONTEXT_MAGIC;
    EXPECT_TRUE(driver_lines().empty()) << "a handle with a wrong magic reaches no driver";
    EXPECT_EQ(sv_close(sv), SV_OK);
}

TEST_F(Trace, PendingRequestOnCommonSendsTheLineToTheBoxInstead) {
    serve(0);
    sv_handle *sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    int answer = 0;
    // Parameter 1 makes the script hold this query pending, so the call blocks on its own thread
    // while the main thread traces.
    auto call = std::async(std::launch::async, [&] { return sv_query(sv, SV_QUERY_DEVTYPE, 1, &answer); });
    // Waiting until the driver has seen the query makes sure the request is pending before
    // sv_trace runs.
    ASSERT_TRUE(driver_->wait_for([](const DevEvent &e) { return qtest::opcode_of(e) == LUMSTAGE_OP_QUERY; }));
    qtest::StderrCapture err;
    EXPECT_EQ(sv_trace(sv, "hello %d\n", 5), SV_ACTIVE);
    std::string text = err.text();
    const std::string box =
        "trying to use sv_trace while driver-call/post is still pending!\nMsg:\"hello 5\n\"\n";
    EXPECT_NE(text.find("Error:QELOEM"), std::string::npos) << text;
    EXPECT_NE(text.find(box), std::string::npos) << text;
    // While the request is pending, the line and the box message go only to the debug output and
    // standard error, not to the driver.
    EXPECT_EQ(debug_output(), "hello 5\n" + box);
    EXPECT_TRUE(driver_lines().empty());
    DevEvent held = driver_->requests(LUMSTAGE_OP_QUERY).at(0);
    // Completing the held request with result 0 lets the blocked sv_query return SV_OK.
    auto done = qtest::answered(held, 0);
    driver_->server().complete(held.conn, held.req, done.data(), static_cast<uint32_t>(done.size()));
    EXPECT_EQ(call.get(), SV_OK);
    // With nothing pending, trace lines reach the driver again.
    EXPECT_EQ(sv_trace(sv, "after\n"), SV_OK);
    EXPECT_EQ(driver_lines(), std::vector<std::string>{"after\n"});
    EXPECT_EQ(sv_close(sv), SV_OK);
}

TEST_F(Trace, LongTextsAreCutToTheirFields) {
    serve(0);
    sv_handle *sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    std::string long_text(700, 'a');
    // The 700 characters are cut to the 511 that fit a 512-byte text field with its terminator, in
    // the debug output as in the driver record.
    sv_trace(sv, "%s", long_text.c_str());
    EXPECT_EQ(debug_output(), std::string(511, 'a'));
    EXPECT_EQ(driver_lines(), std::vector<std::string>{std::string(511, 'a')});
    EXPECT_EQ(sv_close(sv), SV_OK);

    std::string before = debug_output();
    qtest::StderrCapture err;
    // The formatted text is 400 'b's followed by ":5"; only its first 255 characters survive, so
    // ":5" is lost from standard error and from the debug output alike.
    sv_error_box("%s:%d", std::string(400, 'b').c_str(), 5);
    std::string text = err.text();
    EXPECT_NE(text.find(std::string(255, 'b')), std::string::npos);
    EXPECT_EQ(text.find(std::string(256, 'b')), std::string::npos);
    EXPECT_EQ(debug_output().substr(before.size()), std::string(255, 'b'));
}

TEST_F(Trace, TraceReturnsTheDriversStatus) {
    qtest::OpenAnswer answer;
    driver_ = std::make_unique<ScriptedDriver>("QELDriver0", [answer](const DevEvent &e) {
        // Trace requests are answered with result 3, and sv_trace hands that result back as its
        // status while the debug line is still written.
        if (qtest::opcode_of(e) == LUMSTAGE_OP_TRACE) return Reply::complete(qtest::answered(e, 3));
        return qtest::default_reply(e, answer);
    });
    sv_handle *sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(sv_trace(sv, "line\n"), SV_ERROR_NOTIMPLEMENTED);
    EXPECT_EQ(debug_output(), "line\n");
    EXPECT_EQ(sv_close(sv), SV_OK);
    EXPECT_EQ(sv_trace(nullptr, "no handle\n"), SV_ERROR_SVNULL);
}

// The box tests need no fixture, since boxes take no handle and only standard error is inspected.
TEST(Boxes, AssertionBoxShowsExpressionFileAndLine) {
    qtest::StderrCapture err;
    sv_assert_box("a < b", "src/qeloem/sv_sys.cpp", 458);
    std::string text = err.text();
    EXPECT_NE(text.find("Assert:QELOEM"), std::string::npos) << text;
    EXPECT_NE(text.find("Assert Failed\na < b\nFile:'src/qeloem/sv_sys.cpp':458"), std::string::npos)
        << text;
}

TEST(Boxes, ErrorBoxFormatsItsArguments) {
    qtest::StderrCapture err;
    // The format arguments are expanded into the box body under the title "Error:QELOEM".
    sv_error_box("%s:%d\nError:0x%x\n", "file", 1338, 0x53);
    std::string text = err.text();
    EXPECT_NE(text.find("Error:QELOEM"), std::string::npos) << text;
    EXPECT_NE(text.find("file:1338\nError:0x53\n"), std::string::npos) << text;
}

} // namespace
