// Replay of a recording through the board model: matching, answers, refusals, field names.
#include "fakes.h"
#include "qeloem.h"
#include "replay.h"
#include "sha256.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace qelboard::test {
namespace {

// Lowercase, high nibble first: for example, the byte 0x5A becomes "5a".
std::string hex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Serves both as a sent request and as its recorded answer: the command sits at byte 16 and the
// answer at byte 24.
std::vector<uint8_t> query_record(int32_t cmd, uint32_t key, int32_t answer = 0) {
    auto r = record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query), key);
    put32(r, 16, uint32_t(cmd));
    put32(r, 24, uint32_t(answer));
    return r;
}

// One request line: what was sent and what came back.
std::string request_line(int seq, int h, const std::vector<uint8_t> &sent,
                         const std::vector<uint8_t> &answer, bool pending = false,
                         const std::string &extra = "") {
    // A pending line gets returned 0, error 997 and pending true, as the recorded open request
    // does. extra is inserted after sent_size; the flash test uses it to add its digest fields.
    return "{\"seq\":" + std::to_string(seq) + ",\"h\":" + std::to_string(h) +
           ",\"op\":\"request\",\"code\":259,\"sent\":\"" + hex(sent) +
           "\",\"sent_size\":" + std::to_string(sent.size()) + extra +
           ",\"returned\":" + (pending ? "0" : "1") + ",\"error\":" + (pending ? "997" : "0") +
           ",\"pending\":" + (pending ? "true" : "false") + ",\"answer\":\"" + hex(answer) +
           "\",\"answer_size\":" + std::to_string(answer.size()) + ",\"us\":5}";
}

std::string open_line(int seq, int h, const std::string &device = "QELDriver0") {
    return "{\"seq\":" + std::to_string(seq) + ",\"h\":" + std::to_string(h) +
           ",\"op\":\"open\",\"path\":\"\\\\\\\\.\\\\" + device +
           "\",\"transport\":\"device\",\"returned\":1,\"error\":0,\"us\":3}";
}

// The client key carried by requests after the open; first_difference prints it as 257.
constexpr uint32_t kKey = 0x000101;
// Written as the first line of every recording that load() builds.
const char *kHeader =
    "{\"format\":\"qeloem-recording\",\"version\":1,\"library\":\"4.7.0.0\",\"process\":1,"
    "\"data\":\"digest\"}";

class ReplayTest : public ::testing::Test {
protected:
    // Writes the lines (a header first) and loads them; the model answers from them.
    void load(const std::vector<std::string> &lines) {
        std::string path = dir / "recording.jsonl";
        std::ofstream out(path, std::ios::binary);
        out << kHeader << "\n";
        for (const auto &line : lines)
            out << line << "\n";
        out.close();
        std::string error;
        ASSERT_TRUE(replay.load(path, &error)) << error;
        BoardModel::Services services;
        services.memory = &memory;
        services.log = &log;
        services.replay = &replay;
        ASSERT_EQ(replay.boards().size(), 1u);
        model = std::make_unique<BoardModel>(replay.boards().front(), services);
    }

    // The recorded open answer carries kKey at byte 24, and the replayed open is expected to hand
    // it back.
    std::vector<uint8_t> open_answer() {
        auto r = record(LUMSTAGE_OP_OPEN, sizeof(lumstage_open));
        put32(r, 24, kKey);
        return r;
    }

    // Every request goes through the direct ioctl code under the fake memory's process id.
    Outcome send(Session &session, std::vector<uint8_t> &r) {
        return model->request(session, LUMSTAGE_IOCTL_DIRECT, r, FakeMemory::kPid);
    }

    TempDir dir;
    Replay replay;
    FakeMemory memory;
    MemorySink log;
    std::unique_ptr<BoardModel> model;
};

TEST_F(ReplayTest, AnswersEachRequestWithItsRecordedAnswerInOrder) {
    auto open = record(LUMSTAGE_OP_OPEN, sizeof(lumstage_open));
    // Handle 1 is opened and closed without sending anything. The requests that follow belong to
    // handle 2, opened third.
    load({open_line(1, 1),
          "{\"seq\":2,\"h\":1,\"op\":\"close\",\"returned\":1,\"error\":0,\"us\":1}",
          open_line(3, 2), request_line(4, 2, open, open_answer(), true),
          request_line(5, 2, query_record(13, kKey), query_record(13, kKey, 23)),
          request_line(6, 2, query_record(126, kKey), query_record(126, kKey, 23000042))});
    Session session;
    auto r = open;
    // The probe (handle 1) sent nothing: the connection speaks for handle 2.
    EXPECT_EQ(send(session, r), Outcome::KeepPending);
    EXPECT_EQ(get32(r, 24), kKey);
    auto q = query_record(13, kKey);
    EXPECT_EQ(send(session, q), Outcome::Answered);
    EXPECT_EQ(geti(q, 24), 23);
    EXPECT_EQ(geti(q, 12), 0);
    q = query_record(126, kKey);
    EXPECT_EQ(send(session, q), Outcome::Answered);
    EXPECT_EQ(geti(q, 24), 23000042);
    EXPECT_EQ(replay.refusals(), 0u);
    // Past the recording's end every request is refused.
    q = query_record(13, kKey);
    EXPECT_EQ(send(session, q), Outcome::Answered);
    EXPECT_EQ(geti(q, 12), SV_ERROR_PROGRAM);
    EXPECT_EQ(replay.refusals(), 1u);
}

TEST_F(ReplayTest, ADifferentRequestIsRefusedAndNamedAndTheRecordingWaitsForTheRightOne) {
    auto open = record(LUMSTAGE_OP_OPEN, sizeof(lumstage_open));
    load({open_line(1, 1), request_line(2, 1, open, open_answer(), true),
          request_line(3, 1, query_record(13, kKey), query_record(13, kKey, 23))});
    Session session;
    auto r = open;
    ASSERT_EQ(send(session, r), Outcome::KeepPending);
    // The refusal names the opcode and the differing field. The recording does not advance, so the
    // right request sent next still gets the recorded answer.
    auto wrong = query_record(14, kKey);
    EXPECT_EQ(send(session, wrong), Outcome::Answered);
    EXPECT_EQ(geti(wrong, 12), SV_ERROR_PROGRAM);
    EXPECT_NE(log.last().find("opcode 74 cmd: recorded 13, sent 14"), std::string::npos)
        << log.last();
    auto right = query_record(13, kKey);
    EXPECT_EQ(send(session, right), Outcome::Answered);
    EXPECT_EQ(geti(right, 24), 23);
}

TEST_F(ReplayTest, AFlashRequestMatchesByTheDigestOfItsBuffers) {
    std::vector<uint8_t> image(4096, 0x5A), description(256, 0);
    description[0] = 'v';
    // Only the addresses, the image length at byte 32 and the target at byte 40 are set. The
    // recorded and the sent request differ only in their addresses.
    auto flash = [&](uint64_t image_at, uint64_t description_at) {
        auto r = record(LUMSTAGE_OP_FLASH, sizeof(lumstage_flash), kKey);
        put32(r, 16, uint32_t(image_at));
        put32(r, 20, uint32_t(image_at >> 32));
        put32(r, 24, uint32_t(description_at));
        put32(r, 28, uint32_t(description_at >> 32));
        put32(r, 32, uint32_t(image.size()));
        put32(r, 40, 3);
        return r;
    };
    auto digest = [](const std::vector<uint8_t> &d) {
        return "{\"length\":" + std::to_string(d.size()) + ",\"sha256\":\"" +
               qel::Sha256::hex(qel::Sha256::of(d.data(), d.size())) + "\"}";
    };
    auto open = record(LUMSTAGE_OP_OPEN, sizeof(lumstage_open));
    // Recorded in another process: other addresses, the same contents.
    auto recorded = flash(0x1000, 0x2000);
    load({open_line(1, 1), request_line(2, 1, open, open_answer(), true),
          request_line(3, 1, recorded, recorded, false,
                       ",\"image\":" + digest(image) + ",\"description\":" + digest(description)),
          request_line(4, 1, recorded, recorded, false,
                       ",\"image\":" + digest(image) + ",\"description\":" + digest(description))});
    Session session;
    auto r = open;
    ASSERT_EQ(send(session, r), Outcome::KeepPending);
    // The fake memory lends the buffers. Changing image after lending changes what the next
    // request is matched against, so the contents are read when the request is served.
    auto sent = flash(memory.lend(image.data(), image.size()),
                      memory.lend(description.data(), description.size()));
    auto first = sent;
    EXPECT_EQ(send(session, first), Outcome::Answered);
    EXPECT_EQ(geti(first, 12), 0);
    // The recording holds the same flash twice. The second copy is refused only because the image
    // digest now differs, and the log names the image.
    image[100] = 0;
    auto second = sent;
    EXPECT_EQ(send(session, second), Outcome::Answered);
    EXPECT_EQ(geti(second, 12), SV_ERROR_PROGRAM);
    EXPECT_NE(log.last().find("image: recorded 4096 bytes sha256 "), std::string::npos)
        << log.last();
}

TEST_F(ReplayTest, BlockTransfersGiveBackTheRecordedDataAndMatchWritesByDigest) {
    std::vector<uint8_t> written(512, 0x33), read(256, 0);
    for (size_t i = 0; i < read.size(); ++i) read[i] = static_cast<uint8_t>(i + 1);
    const std::string digest = qel::Sha256::hex(qel::Sha256::of(written.data(), written.size()));
    auto open = record(LUMSTAGE_OP_OPEN, sizeof(lumstage_open));
    // The write is recorded as a digest, and the first read as hex data. The last read has an
    // empty data string with data_size 16, which the model is expected to answer with 16 zero
    // bytes.
    load({open_line(1, 1), request_line(2, 1, open, open_answer(), true),
          "{\"seq\":3,\"h\":1,\"op\":\"write\",\"offset\":4096,\"count\":512,\"data\":"
          "{\"length\":512,\"sha256\":\"" + digest +
              "\"},\"returned\":1,\"error\":0,\"pending\":false,\"transferred\":512,\"us\":4}",
          "{\"seq\":4,\"h\":1,\"op\":\"read\",\"offset\":4096,\"count\":256,"
          "\"returned\":1,\"error\":0,\"pending\":false,\"transferred\":256,\"data\":\"" +
              hex(read) + "\",\"data_size\":256,\"us\":4}",
          "{\"seq\":5,\"h\":1,\"op\":\"read\",\"offset\":0,\"count\":16,"
          "\"returned\":1,\"error\":0,\"pending\":false,\"transferred\":16,\"data\":\"\","
          "\"data_size\":16,\"us\":4}"});
    Session session;
    auto r = open;
    ASSERT_EQ(send(session, r), Outcome::KeepPending);
    // Other data than recorded is refused, and the recording waits for the right one.
    std::vector<uint8_t> other(512, 0x34);
    EXPECT_FALSE(model->write_block(4096, other.data(), 512));
    EXPECT_NE(log.last().find("data: recorded sha256 " + digest), std::string::npos) << log.last();
    EXPECT_TRUE(model->write_block(4096, written.data(), 512));
    std::vector<uint8_t> got;
    // Reading at the wrong offset is refused and logged with both offsets, without consuming the
    // recorded read.
    EXPECT_FALSE(model->read_block(8192, 256, &got));
    EXPECT_NE(log.last().find("offset: recorded 4096, sent 8192"), std::string::npos)
        << log.last();
    EXPECT_TRUE(model->read_block(4096, 256, &got));
    EXPECT_EQ(got, read);
    EXPECT_TRUE(model->read_block(0, 16, &got));
    EXPECT_EQ(got, std::vector<uint8_t>(16, 0));
    EXPECT_FALSE(model->read_block(0, 16, &got)); // past the recording's end
}

// One change to a copied record, with the text first_difference should give for it.
struct DifferenceCase {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> change;
    std::string expected; // empty: no difference
};

TEST(ReplayDifference, NamesTheFirstDifferingFieldWithBothValues) {
    auto flash = record(LUMSTAGE_OP_FLASH, sizeof(lumstage_flash), kKey);
    const DifferenceCase cases[] = {
        {"same", [](std::vector<uint8_t> &) {}, ""},
        {"query cmd", [](std::vector<uint8_t> &r) { put32(r, 16, 5); }, "cmd: recorded 0, sent 5"},
        {"query par", [](std::vector<uint8_t> &r) { put32(r, 20, 7); }, "par: recorded 0, sent 7"},
        {"client key", [](std::vector<uint8_t> &r) { put32(r, 4, 9); },
         "client key: recorded 257, sent 9"},
        {"result word", [](std::vector<uint8_t> &r) { put32(r, 12, 1); },
         "result: recorded 0, sent 1"},
        {"size", [](std::vector<uint8_t> &r) { r.resize(32); }, "size: recorded 28, sent 32"},
    };
    for (const auto &c : cases) {
        auto recorded = query_record(0, kKey);
        auto sent = recorded;
        c.change(sent);
        EXPECT_EQ(first_difference(recorded, sent), c.expected) << c.what;
    }
    // Addresses of caller memory differ between runs and are not compared; what follows is.
    auto sent = flash;
    put32(sent, 16, 0x1234);
    put32(sent, 28, 0x7F);
    EXPECT_EQ(first_difference(flash, sent), "");
    put32(sent, 36, 12);
    EXPECT_EQ(first_difference(flash, sent), "upgrademode: recorded 0, sent 12");
    // A text field is shown as text.
    auto control = record(LUMSTAGE_OP_CONTROL, sizeof(lumstage_control), kKey);
    auto said = control;
    put_text(said, 48, 256, "hello");
    EXPECT_EQ(first_difference(control, said), "text: recorded '', sent 'hello'");
    // A word no field names is shown by its number.
    auto status = record(LUMSTAGE_OP_STATUS21, 160, kKey);
    auto other = status;
    put32(other, 40, 3);
    EXPECT_EQ(first_difference(status, other), "word 10 (byte 40): recorded 0, sent 3");
}

} // namespace
} // namespace qelboard::test
