// Recording of the device-access layer (QELOEM_RECORD): what is written, and that nothing the
// library does or returns changes with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "child_process.h"
#include "low_memory.h"
#include "scripted_driver.h"
#include "sha256.h"
#include "sv_internal.h"
#include "test_env.h"

namespace {

using qplat::DevEvent;
using qtest::Reply;
using qtest::ScriptedDriver;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool has(const std::string &line, const std::string &part) {
    return line.find(part) != std::string::npos;
}

class Recording : public qtest::LibraryTest {
protected:
    void SetUp() override {
        qtest::LibraryTest::SetUp();
        path_ = testing::TempDir() + "record-" + std::getenv("QELOEM_NAMESPACE") + ".jsonl";
        std::remove(path_.c_str());
    }
    void TearDown() override {
        unsetenv("QELOEM_RECORD");
        unsetenv("QELOEM_RECORD_DATA");
        std::remove(path_.c_str());
        qtest::LibraryTest::TearDown();
    }
    void record_to(const std::string &path) { setenv("QELOEM_RECORD", path.c_str(), 1); }
    std::vector<std::string> recorded() const { return lines_of(qtest::read_file(path_)); }

    std::string path_;
};

// What a program sees of one query: status, answer, and the device's view of the request.
struct Seen {
    int status;
    int answer;
    size_t requests;
};

Seen query_once(const std::function<Reply(const DevEvent &)> &answer_query) {
    ScriptedDriver driver("QELDriver0", [&](const DevEvent &e) {
        if (qtest::opcode_of(e) == LUMSTAGE_OP_QUERY) return answer_query(e);
        return qtest::default_reply(e);
    });
    sv_handle *sv = sv_open(nullptr);
    EXPECT_NE(sv, nullptr);
    if (sv == nullptr) return {-100, 0, 0};
    int answer = -7;
    int status = sv_query(sv, SV_QUERY_SERIALNUMBER, 0, &answer);
    EXPECT_EQ(sv_close(sv), SV_OK);
    return {status, answer, driver.requests(LUMSTAGE_OP_QUERY).size()};
}

std::vector<uint8_t> with_answer(const DevEvent &e, int32_t result, int32_t answer) {
    std::vector<uint8_t> out = qtest::answered(e, result);
    lumstage_put32(out.data(), 24, static_cast<uint32_t>(answer));
    return out;
}

TEST_F(Recording, TheProgramSeesTheSameWithAndWithoutIt) {
    struct Case {
        const char *what;
        std::function<Reply(const DevEvent &)> reply;
    } const cases[] = {
        {"answered at once", [](const DevEvent &e) { return Reply::complete(with_answer(e, 0, 4711)); }},
        {"refused by the driver",
         [](const DevEvent &e) { return Reply::complete(with_answer(e, SV_ERROR_NOTIMPLEMENTED, 3)); }},
        {"pending, then answered",
         [](const DevEvent &e) {
             return Reply::pend_then_complete(qtest::answered(e, 0), with_answer(e, 0, 99));
         }},
        {"failed by the OS", [](const DevEvent &) { return Reply::fail(ERROR_GEN_FAILURE); }},
    };
    for (const Case &c : cases) {
        unsetenv("QELOEM_RECORD");
        qtest::StderrCapture plain_boxes;
        Seen plain = query_once(c.reply);
        std::string plain_said = plain_boxes.text();
        record_to(path_);
        qtest::StderrCapture recorded_boxes;
        Seen with = query_once(c.reply);
        EXPECT_EQ(recorded_boxes.text(), plain_said) << c.what;
        EXPECT_EQ(with.status, plain.status) << c.what;
        EXPECT_EQ(with.answer, plain.answer) << c.what;
        EXPECT_EQ(with.requests, plain.requests) << c.what;
        std::vector<std::string> lines = recorded();
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_TRUE(has(lines.front(), "\"format\":\"qeloem-recording\",\"version\":1")) << c.what;
        std::remove(path_.c_str());
    }
}

TEST_F(Recording, WritesTheOpenEachRequestWithItsAnswerTheResultOfAPendingOneAndTheClose) {
    record_to(path_);
    Seen seen = query_once([](const DevEvent &e) {
        return Reply::pend_then_complete(qtest::answered(e, 0), with_answer(e, 0, 23000042));
    });
    ASSERT_EQ(seen.status, SV_OK);
    std::vector<std::string> lines = recorded();
    std::vector<std::string> ops;
    for (const std::string &line : lines) {
        size_t at = line.find("\"op\":\"");
        if (at != std::string::npos) ops.push_back(line.substr(at + 6, line.find('"', at + 6) - at - 6));
    }
    // The instance search's probe, then the handle: its open request (pending for its life), the
    // query (pending, then its result), the cancel of the open request and the close.
    const std::vector<std::string> expected = {"open",   "close",  "open",   "request",
                                               "request", "result", "cancel", "close"};
    ASSERT_EQ(ops, expected) << qtest::read_file(path_);
    EXPECT_TRUE(has(lines[1], "\"path\":\"\\\\\\\\.\\\\QELDriver0\",\"transport\":\"device\""))
        << lines[1];
    EXPECT_TRUE(has(lines[4], "\"pending\":true")) << lines[4]; // the open request
    EXPECT_TRUE(has(lines[5], "\"code\":259")) << lines[5];
    EXPECT_TRUE(has(lines[5], "\"pending\":true")) << lines[5];
    // 23000042 is 0x015EF3EA: the answer word of the query, little-endian, in the result line.
    EXPECT_TRUE(has(lines[6], "\"op\":\"result\"")) << lines[6];
    EXPECT_TRUE(has(lines[6], "eaf35e01")) << lines[6];
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(has(lines[i], "{\"seq\":" + std::to_string(i) + ",")) << lines[i];
}

TEST_F(Recording, AFlashBufferIsKeptAsItsDigestOrWholeWhenAskedFor) {
    std::vector<uint8_t> image(100000, 0);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    char description[256] = "virtex   20120305 ct4";
    const std::string digest =
        qel::Sha256::hex(qel::Sha256::of(image.data(), image.size()));
    for (bool whole : {false, true}) {
        // A file of its own each time: the library keeps appending to a file it has begun.
        const std::string path = path_ + (whole ? ".whole" : ".digest");
        std::remove(path.c_str());
        record_to(path);
        if (whole)
            setenv("QELOEM_RECORD_DATA", "1", 1);
        else
            unsetenv("QELOEM_RECORD_DATA");
        ScriptedDriver driver("QELDriver0");
        sv_handle *sv = sv_open(nullptr);
        ASSERT_NE(sv, nullptr);
        lumstage_flash flash;
        lumstage_record_init(&flash, sizeof flash);
        flash.image_address = reinterpret_cast<uintptr_t>(image.data());
        flash.description_address = reinterpret_cast<uintptr_t>(description);
        flash.buffer_length = static_cast<uint32_t>(image.size());
        flash.target = 3;
        EXPECT_EQ(sv_driver_call(sv, LUMSTAGE_OP_FLASH, &flash), SV_OK);
        EXPECT_EQ(sv_close(sv), SV_OK);
        std::string text = qtest::read_file(path);
        unsetenv("QELOEM_RECORD");
        std::remove(path.c_str());
        EXPECT_TRUE(has(text, "\"image\":{\"length\":100000,\"sha256\":\"" + digest + "\""))
            << whole;
        EXPECT_EQ(has(text, "\"sha256\":\"" + digest + "\",\"data\":\"01080f"), whole);
        // The description is small and always kept: "virtex" in hex.
        EXPECT_TRUE(has(text, "\"data\":\"766972746578")) << text.substr(0, 2000);
    }
}

TEST_F(Recording, AFileThatCannotBeMadeIsSaidOnceAndChangesNothingElse) {
    const std::string nowhere = testing::TempDir() + "no-such-folder-" +
                                std::getenv("QELOEM_NAMESPACE") + "/recording.jsonl";
    record_to(nowhere);
    for (int i = 0; i < 2; ++i) {
        Seen seen = query_once([](const DevEvent &e) {
            return Reply::complete(with_answer(e, 0, 5));
        });
        EXPECT_EQ(seen.status, SV_OK);
        EXPECT_EQ(seen.answer, 5);
    }
    const std::string line =
        "qeloem: the recording file '" + nowhere + "' cannot be opened; nothing more is recorded\n";
    std::string said = debug_output();
    size_t first = said.find(line);
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
}

TEST_F(Recording, ADeviceOpenedWithoutItKeepsItsPlainTransport) {
    ScriptedDriver driver("QELDriver0");
    sv_handle *sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(sv->transport, &sv_device_transport);
    EXPECT_EQ(sv_close(sv), SV_OK);
    record_to(path_);
    sv = sv_open(nullptr);
    ASSERT_NE(sv, nullptr);
    EXPECT_NE(sv->transport, &sv_device_transport);
    EXPECT_STREQ(sv->transport->name, "device");
    EXPECT_EQ(sv_close(sv), SV_OK);
}

} // namespace

// With no memory left, the recorder's own allocations fail: recording stops, and the call still
// returns its status instead of letting an exception out of the sv_ call, which would end the
// program. The close is the call: the device is served in this process, and a close asks nothing
// of its server that needs memory.
QTEST_CHILD_ROLE(close_recorded_without_memory) {
    setenv("QELOEM_RECORD", args.at(0).c_str(), 1);
    ScriptedDriver driver("QELDriver0");
    sv_handle *sv = sv_open(nullptr);
    if (sv == nullptr) return 90;
    std::vector<void *> blocks;
    blocks.reserve(1 << 20);
    if (!qtest::cap_address_space(size_t(64) << 20)) return 91;
    qtest::exhaust(&blocks);
    int status = sv_close(sv);
    qtest::give_back(&blocks);
    return status == SV_OK ? 0 : 92;
}

namespace {

TEST_F(Recording, NoMemoryForTheRecorderStopsRecordingAndTheCallStillReturns) {
    if (qtest::kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the cap";
    // 90: no open; 91: no cap; 92: the close failed. An exception out of sv_close ends in abort,
    // a signal.
    pid_t child = qtest::start_child("close_recorded_without_memory", {path_});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
