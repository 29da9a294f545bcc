// The one-value query: local codes, the availability query, answers on failure, handle checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_driver.h"
#include "sv_internal.h"
#include "test_env.h"

namespace {

using qplat::DevEvent;
using qtest::Reply;
using qtest::ScriptedDriver;

// The driver's answers, by query code: {result, answer}.
Reply answer_query(const DevEvent &e) {
    // Works on a copy of the request record, so cmd, par and header are echoed back; codes not
    // listed keep the answer as the library sent it (zero, as asked() checks). Code 77 reports a
    // transfer error yet still carries 555.
    auto q = qtest::record_of<lumstage_query>(e.data);
    switch (q.cmd) {
    case SV_QUERY_DEVTYPE: q.answer = 23; break;
    case SV_QUERY_SERIALNUMBER: q.answer = 0x28001234; break;
    case 40: q.header.result = SV_ERROR_NOTIMPLEMENTED; break;
    case 77: q.header.result = SV_ERROR_TRANSFER; q.answer = 555; break;
    default: break;
    }
    return Reply::complete(qtest::bytes_of(q));
}

class Query : public qtest::LibraryTest {
protected:
    void SetUp() override {
        qtest::LibraryTest::SetUp();
        driver_ = std::make_unique<ScriptedDriver>("QELDriver0", [](const DevEvent &e) {
            // Only query requests are scripted; every other opcode, including the open, gets the
            // default reply.
            if (qtest::opcode_of(e) == LUMSTAGE_OP_QUERY) return answer_query(e);
            return qtest::default_reply(e);
        });
        sv_ = sv_open(nullptr);
        ASSERT_NE(sv_, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(sv_close(sv_), SV_OK);
        driver_.reset();
        qtest::LibraryTest::TearDown();
    }
    // The (cmd, par) pairs the driver was asked, in order.
    std::vector<std::pair<int, int>> asked() const {
        std::vector<std::pair<int, int>> pairs;
        // Reads every query request since the handle opened, so callers compare sizes before and
        // after a call. Each request must be the 28-byte record with its answer word zeroed.
        for (const DevEvent &e : driver_->requests(LUMSTAGE_OP_QUERY)) {
            auto q = qtest::record_of<lumstage_query>(e.data);
            EXPECT_EQ(q.header.size, 28u);
            EXPECT_EQ(q.answer, 0);
            pairs.emplace_back(q.cmd, q.par);
        }
        return pairs;
    }

    std::unique_ptr<ScriptedDriver> driver_;
    sv_handle *sv_ = nullptr;
};

struct QueryCase {
    int cmd;
    int par;
    int status;
    int answer;
    std::vector<std::pair<int, int>> asked;
};

TEST_F(Query, AnswersLocallyOrFromTheDriver) {
    // The version is answered locally and ignores par. The availability query asks the driver
    // (code, 0) only for driver-served codes. It gives 0 only on "not implemented" (40) and 1 even
    // on a transfer error (77).
    const QueryCase cases[] = {
        {SV_QUERY_VERSION_QELOEM, 99, SV_OK, 0x40700, {}},
        {SV_QUERY_DEVTYPE, 0, SV_OK, 23, {{13, 0}}},
        {SV_QUERY_SERIALNUMBER, 3, SV_OK, 0x28001234, {{126, 3}}},
        {SV_QUERY_VALUE_AVAILABLE, SV_QUERY_VERSION_QELOEM, SV_OK, 1, {}},
        {SV_QUERY_VALUE_AVAILABLE, 40, SV_OK, 0, {{40, 0}}},
        {SV_QUERY_VALUE_AVAILABLE, SV_QUERY_DEVTYPE, SV_OK, 1, {{13, 0}}},
        {SV_QUERY_VALUE_AVAILABLE, SV_QUERY_VALUE_AVAILABLE, SV_OK, 1, {{0, 0}}},
        {SV_QUERY_VALUE_AVAILABLE, 77, SV_OK, 1, {{77, 0}}},
        {77, 0, SV_ERROR_TRANSFER, 555, {{77, 0}}},
        {40, 5, SV_ERROR_NOTIMPLEMENTED, 0, {{40, 5}}},
    };
    for (const QueryCase &c : cases) {
        size_t before = asked().size();
        // The sentinel shows that every case writes the answer, including the failing ones.
        int answer = -12345;
        EXPECT_EQ(sv_query(sv_, c.cmd, c.par, &answer), c.status) << c.cmd << "/" << c.par;
        EXPECT_EQ(answer, c.answer) << c.cmd << "/" << c.par;
        auto all = asked();
        // Only this call's requests are compared. The null-answer call below adds its own, which
        // the next pass's before then counts.
        std::vector<std::pair<int, int>> sent(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(sent, c.asked) << c.cmd << "/" << c.par;
        // A null answer pointer changes nothing but the answer's delivery.
        EXPECT_EQ(sv_query(sv_, c.cmd, c.par, nullptr), c.status);
    }
}

TEST_F(Query, QueryOfTheLibraryVersionNeedsNoDriver) {
    // Dropping the handle's open connection leaves the driver unreachable, so a success here shows
    // the version never touches it.
    driver_->server().disconnect(driver_->requests(LUMSTAGE_OP_OPEN).at(0).conn);
    int version = 0;
    EXPECT_EQ(sv_query(sv_, SV_QUERY_VERSION_QELOEM, 0, &version), SV_OK);
    EXPECT_EQ(version, 0x40700);
}

TEST_F(Query, HandleChecks) {
    int answer = 7;
    EXPECT_EQ(sv_query(nullptr, SV_QUERY_DEVTYPE, 0, &answer), SV_ERROR_SVNULL);
    EXPECT_EQ(answer, 7);
    // A cleared magic rejects even the locally answered version query, without writing the answer.
    // It is restored so TearDown's close succeeds.
    sv_->magic = 0;
    EXPECT_EQ(sv_query(sv_, SV_QUERY_DEVTYPE, 0, &answer), SV_ERROR_SVMAGIC);
    EXPECT_EQ(sv_query(sv_, SV_QUERY_VERSION_QELOEM, 0, &answer), SV_ERROR_SVMAGIC);
    EXPECT_EQ(answer, 7);
    sv_->magic = SV_CONTEXT_MAGIC;
    EXPECT_TRUE(asked().empty());
}

TEST_F(Query, InternalDriverQueryStoresTheAnswerAlsoOnFailure) {
    int answer = 0;
    // Unlike sv_query, par goes through unchanged (77, 4), and a failing answer is still stored.
    EXPECT_EQ(sv_driver_query(sv_, &answer, 77, 4), SV_ERROR_TRANSFER);
    EXPECT_EQ(answer, 555);
    EXPECT_EQ(sv_driver_query(sv_, nullptr, SV_QUERY_DEVTYPE, 0), SV_OK);
    EXPECT_EQ(asked(), (std::vector<std::pair<int, int>>{{77, 4}, {13, 0}}));
}

} // namespace
