// The asynchronous post/wait pair, block transfers by board offset and the memory windows, over a
// scripted driver device and over the scripted simulator.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <numeric>

#include "breadth_support.h"
#include "scripted_simulator.h"

namespace {

using breadth::set_word;
using breadth::word_at;
using qtest::Reply;

// The key the default open answer hands out; scripted post requests are expected to carry it as
// their magic.
constexpr uint32_t client_key = qtest::OpenAnswer().client_key;
constexpr uint32_t post_opcode = 120;

// Whether another thread could take the handle's `common` lock right now.
bool common_lock_free(sv_handle *sv) {
    // Probed from a new thread, so the answer describes other threads whatever this thread holds.
    // On success the lock is released at once, leaving it as it was found.
    int result = -1;
    std::thread other([&] {
        result = pthread_mutex_trylock(&sv->locked.common.lock.mutex);
        if (result == 0) pthread_mutex_unlock(&sv->locked.common.lock.mutex);
    });
    other.join();
    // Any result other than success or EBUSY fails the test and counts as not free.
    EXPECT_TRUE(result == 0 || result == EBUSY) << result;
    return result == 0;
}

// A 32-byte record for the post tests: header, then four words.
struct post_record {
    lumstage_header header;
    uint32_t word[4];
};

post_record fresh_record() {
    post_record r{};
    lumstage_record_init(&r, sizeof r);
    // word[0] lies at byte 16, which the driver sees as word 4. Setting it to 5 lets the test
    // check that the caller's payload arrived.
    r.word[0] = 5;
    return r;
}

// The answered record of a post request: result, and word 4 = 99.
std::vector<uint8_t> post_answer(const qplat::DevEvent &e, int32_t result) {
    auto out = qtest::answered(e, result);
    // Byte 16 is the record's word[0], so a caller that received the answer sees 99 there.
    set_word(out, 16, 99);
    return out;
}

class PostWait : public breadth::BoardTest {};

TEST_F(PostWait, PendingPostHoldsTheCommonLockUntilItsWait) {
    // Every request is pended and never completed by the script, so the post stays outstanding
    // until the test completes it.
    open_board([](const qplat::DevEvent &e) { return Reply::pend(qtest::answered(e, 0)); });
    post_record r = fresh_record();
    ASSERT_TRUE(common_lock_free(sv_));
    EXPECT_EQ(sv_driver_post(sv_, post_opcode, &r, nullptr), SV_ACTIVE);
    EXPECT_EQ(r.header.magic, LUMSTAGE_MAGIC);
    EXPECT_EQ(r.header.opcode, post_opcode);
    // No completion record was passed, so the handle's own record in `common` carries the pending
    // request and the lock stays held after the call returns.
    EXPECT_EQ(sv_->locked.common.overlapped.Internal, STATUS_PENDING);
    EXPECT_FALSE(common_lock_free(sv_));

    auto seen = requests(post_opcode);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, LUMSTAGE_IOCTL_BUFFERED);
    EXPECT_EQ(qtest::magic_of(seen[0]), client_key);
    EXPECT_EQ(qtest::word_of(seen[0], 4), 5u);

    auto final_answer = post_answer(seen[0], -5);
    ASSERT_TRUE(driver().server().complete(seen[0].conn, seen[0].req, final_answer.data(),
                                           static_cast<uint32_t>(final_answer.size())));
    // A negative result after a wait counts as success.
    EXPECT_EQ(sv_driver_wait(sv_, &r, nullptr, SV_ACTIVE), SV_OK);
    // The 99 shows that the wait copied the final answer back into the caller's record.
    EXPECT_EQ(r.word[0], 99u);
    EXPECT_EQ(r.header.magic, LUMSTAGE_MAGIC);
    EXPECT_TRUE(common_lock_free(sv_));
}

TEST_F(PostWait, ResultsOfImmediateAndPendingRequests) {
    struct Case {
        bool pend;
        int32_t result;
        int posted;
        int waited;
    };
    // An immediate request gives its result from both post and wait. A pending one posts SV_ACTIVE
    // and its wait gives the result, except that a negative result such as -5 becomes SV_OK.
    const Case cases[] = {
        {false, SV_OK, SV_OK, SV_OK},
        {false, SV_ERROR_NOTSUPPORTED, SV_ERROR_NOTSUPPORTED, SV_ERROR_NOTSUPPORTED},
        {false, -5, -5, -5},
        {true, SV_OK, SV_ACTIVE, SV_OK},
        {true, SV_ERROR_NOTSUPPORTED, SV_ACTIVE, SV_ERROR_NOTSUPPORTED},
        {true, -5, SV_ACTIVE, SV_OK},
    };
    // The script runs on the driver thread while the loop switches `current`, so both sides take
    // this mutex.
    std::mutex mutex;
    Case current{};
    open_board([&](const qplat::DevEvent &e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (current.pend)
            return Reply::pend_then_complete(qtest::answered(e, 0), post_answer(e, current.result));
        return Reply::complete(post_answer(e, current.result));
    });
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = c;
        }
        post_record r = fresh_record();
        const int posted = sv_driver_post(sv_, post_opcode, &r, nullptr);
        EXPECT_EQ(posted, c.posted) << c.pend << "/" << c.result;
        // The wait is given whatever the post returned, immediate results included, and must still
        // hand back the answer and release the lock.
        EXPECT_EQ(sv_driver_wait(sv_, &r, nullptr, posted), c.waited) << c.pend << "/" << c.result;
        EXPECT_EQ(r.word[0], 99u);
        EXPECT_EQ(r.header.magic, LUMSTAGE_MAGIC);
        EXPECT_TRUE(common_lock_free(sv_));
    }
}

TEST_F(PostWait, WaitReportsAFailureWhenTheDeviceGoesAway) {
    open_board([](const qplat::DevEvent &e) { return Reply::pend(qtest::answered(e, 0)); });
    post_record r = fresh_record();
    ASSERT_EQ(sv_driver_post(sv_, post_opcode, &r, nullptr), SV_ACTIVE);
    auto seen = requests(post_opcode);
    ASSERT_EQ(seen.size(), 1u);
    // Dropping the connection ends the pending request without an answer.
    driver().server().disconnect(seen[0].conn);
    // The record's result word is still the 0 the caller sent; it must not read as success.
    EXPECT_EQ(sv_driver_wait(sv_, &r, nullptr, SV_ACTIVE), SV_ERROR_IOCTL_FAILED);
    EXPECT_TRUE(common_lock_free(sv_));
}

TEST_F(PostWait, OwnCompletionRecordTakesNoLock) {
    open_board([](const qplat::DevEvent &e) { return Reply::pend(qtest::answered(e, 0)); });
    OVERLAPPED ov{};
    // The event is manual-reset and starts unsignalled.
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ov.hEvent, nullptr);
    post_record r = fresh_record();
    EXPECT_EQ(sv_driver_post(sv_, post_opcode, &r, &ov), SV_ACTIVE);
    // With the caller's own completion record, the post returns without keeping the `common` lock,
    // and the handle's record is left untouched.
    EXPECT_TRUE(common_lock_free(sv_));
    EXPECT_EQ(ov.Internal, STATUS_PENDING);
    EXPECT_NE(sv_->locked.common.overlapped.Internal, STATUS_PENDING);
    auto seen = requests(post_opcode);
    ASSERT_EQ(seen.size(), 1u);
    auto final_answer = post_answer(seen[0], SV_ERROR_NOTSUPPORTED);
    driver().server().complete(seen[0].conn, seen[0].req, final_answer.data(),
                               static_cast<uint32_t>(final_answer.size()));
    EXPECT_EQ(sv_driver_wait(sv_, &r, &ov, SV_ACTIVE), SV_ERROR_NOTSUPPORTED);
    EXPECT_TRUE(common_lock_free(sv_));
    CloseHandle(ov.hEvent);
}

TEST_F(PostWait, RefusedRequestsAreNotSentAndTheirWaitStillUnlocks) {
    open_board([](const qplat::DevEvent &e) { return Reply::complete(qtest::answered(e, 0)); });
    post_record r = fresh_record();
    r.header.magic = LUMSTAGE_MAGIC - 1;
    const int posted = sv_driver_post(sv_, post_opcode, &r, nullptr);
    EXPECT_EQ(posted, SV_ERROR_INTERNALMAGIC);
    EXPECT_EQ(r.header.magic, LUMSTAGE_MAGIC - 1);
    EXPECT_EQ(sv_driver_wait(sv_, &r, nullptr, posted), SV_ERROR_INTERNALMAGIC);
    EXPECT_EQ(r.header.magic, LUMSTAGE_MAGIC - 1);
    EXPECT_TRUE(common_lock_free(sv_));
    EXPECT_EQ(sent(post_opcode), 0u);

    // A zeroed context fails the magic check, while a null handle is caught before that check.
    sv_context stale{};
    EXPECT_EQ(sv_driver_post(nullptr, post_opcode, &r, nullptr), SV_ERROR_SVNULL);
    EXPECT_EQ(sv_driver_post(&stale, post_opcode, &r, nullptr), SV_ERROR_SVMAGIC);
    EXPECT_EQ(sv_driver_wait(nullptr, &r, nullptr, 0), SV_ERROR_SVNULL);
    EXPECT_EQ(sv_driver_wait(&stale, &r, nullptr, 0), SV_ERROR_SVMAGIC);
}

std::vector<uint8_t> byte_pattern(size_t size, int seed) {
    std::vector<uint8_t> bytes(size);
    // Byte i is (i*7 + seed) mod 256; seed 3 gives 3, 10, 17 and so on. The seed makes each test's
    // data distinct.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) & 0xFF);
    return bytes;
}

// Block transfers on a driver device, with transfers that complete at once and ones that pend.
class DriverTransfers : public qtest::LibraryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DriverTransfers, RoundTripThroughBoardMemory) {
    breadth::MemoryDriver board(
        "QELDriver0",
        [](const qplat::DevEvent &e) { return Reply::complete(qtest::answered(e, 0)); },
        GetParam());
    sv_handle *sv = sv_open("PCI,card:0");
    ASSERT_NE(sv, nullptr);
    // The transfer calls take the high half and then the low half of the offset, so (1, 0x10)
    // means board offset 0x100000010.
    const uint64_t offset = (uint64_t{1} << 32) | 0x10;
    const auto data = byte_pattern(3000, 3);
    EXPECT_EQ(sv_driver_write(sv, data.data(), 3000, 1, 0x10), 3000);
    // Every 97th byte is sampled.
    for (size_t i = 0; i < data.size(); i += 97) ASSERT_EQ(board.at(offset + i), data[i]) << i;
    std::vector<uint8_t> back(3000, 0);
    EXPECT_EQ(sv_driver_read(sv, back.data(), 3000, 1, 0x10), 3000);
    EXPECT_EQ(back, data);
    // Each 3000-byte call reaches the driver as a single transfer at the requested offset.
    EXPECT_EQ(board.write_offsets(), std::vector<uint64_t>{offset});
    EXPECT_EQ(board.read_offsets(), std::vector<uint64_t>{offset});

    // A read and a write each on their own completion record.
    EXPECT_EQ(sv->locked.read.overlapped.Offset, 0x10u);
    EXPECT_EQ(sv->locked.read.overlapped.OffsetHigh, 1u);
    EXPECT_EQ(sv->locked.write.overlapped.OffsetHigh, 1u);

    // Once transfers fail, both calls return -1.
    board.fail_transfers(ERROR_GEN_FAILURE);
    EXPECT_EQ(sv_driver_read(sv, back.data(), 16, 0, 0), -1);
    EXPECT_EQ(sv_driver_write(sv, data.data(), 16, 0, 0), -1);
    EXPECT_EQ(sv_close(sv), SV_OK);
}

INSTANTIATE_TEST_SUITE_P(Completion, DriverTransfers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("Pending") : std::string("AtOnce");
                         });

TEST(TransferArguments, BadHandleOrCountSendsNothing) {
    sv_context stale{};
    uint8_t buffer[16] = {};
    // No board is opened, and both a null handle and a zeroed context make each call return -1.
    EXPECT_EQ(sv_driver_read(nullptr, buffer, 16, 0, 0), -1);
    EXPECT_EQ(sv_driver_write(nullptr, buffer, 16, 0, 0), -1);
    EXPECT_EQ(sv_driver_read(&stale, buffer, 16, 0, 0), -1);
    EXPECT_EQ(sv_driver_write(&stale, buffer, 16, 0, 0), -1);
}

class SimulatorTest : public qtest::LibraryTest {
  protected:
    // The open, answered like a plain board; other requests are left alone by default.
    static void plain(std::vector<uint8_t> &record) { qtest::default_simulator_answer(record); }
};

TEST_F(SimulatorTest, BlockTransfersTravelAsReadAndWriteCommands) {
    qtest::ScriptedSimulator sim(plain);
    sv_handle *sv = sv_open("PCI,card:0");
    ASSERT_NE(sv, nullptr);
    const auto data = byte_pattern(3000, 11);
    EXPECT_EQ(sv_driver_write(sv, data.data(), 3000, 0, 0x100), 3000);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(sim.board()[0x100 + i], data[i]) << i;
    // Changing the simulator's board directly proves that the read below fetches board memory.
    sim.board()[0x100] ^= 0xFF;
    std::vector<uint8_t> back(3000, 0);
    EXPECT_EQ(sv_driver_read(sv, back.data(), 3000, 0, 0x100), 3000);
    auto expected = data;
    expected[0] ^= 0xFF;
    EXPECT_EQ(back, expected);

    auto commands = sim.commands();
    ASSERT_GE(commands.size(), 2u);
    // The write and the read are the last two commands sent.
    const auto &write = commands[commands.size() - 2];
    const auto &read = commands.back();
    EXPECT_EQ(write.letter, uint32_t{'W'});
    EXPECT_EQ(read.letter, uint32_t{'R'});
    for (const auto *c : {&write, &read}) {
        // Words 12, 13 and 14 carry the count and the high and low halves of the board offset.
        EXPECT_EQ(c->words[12], 3000u);
        EXPECT_EQ(c->words[13], 0u);
        EXPECT_EQ(c->words[14], 0x100u);
    }
    const auto address = reinterpret_cast<uintptr_t>(back.data());
    // The read command carries the caller's buffer address, low half in word 11 and high half in
    // word 10.
    EXPECT_EQ(read.words[11], static_cast<uint32_t>(address));
    EXPECT_EQ(read.words[10], static_cast<uint32_t>(static_cast<uint64_t>(address) >> 32));
    EXPECT_EQ(sv_close(sv), SV_OK);
}

TEST_F(SimulatorTest, PostedTransferRequestMovesBoardMemory) {
    qtest::ScriptedSimulator sim(plain);
    sv_handle *sv = sv_open("PCI,card:0");
    ASSERT_NE(sv, nullptr);
    const auto data = byte_pattern(512, 5);
    struct Case {
        bool read;
        uint32_t offset;
    };
    // The write runs first, so the read at the same offset must return the written data.
    for (const Case &c : {Case{false, 0x2000}, Case{true, 0x2000}}) {
        std::vector<uint8_t> buffer = c.read ? std::vector<uint8_t>(512, 0) : data;
        lumstage_transfer t{};
        lumstage_record_init(&t, sizeof t);
        const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer.data()));
        // The buffer address is split into 32-bit halves, as the record holds it.
        t.address_low = static_cast<uint32_t>(address);
        t.address_high = static_cast<uint32_t>(address >> 32);
        t.count = 512;
        t.read = c.read ? 1 : 0;
        t.offset_low = c.offset;
        const int posted = sv_driver_post(sv, LUMSTAGE_OP_TRANSFER, &t, nullptr);
        // Whatever the post returned is handed to the wait, and the `common` lock must be free
        // afterwards.
        EXPECT_EQ(sv_driver_wait(sv, &t, nullptr, posted), SV_OK);
        EXPECT_TRUE(common_lock_free(sv));
        if (c.read)
            EXPECT_EQ(buffer, data);
        else
            EXPECT_TRUE(std::equal(data.begin(), data.end(), sim.board().begin() + c.offset));
    }
    // The two posted transfers reach the simulator as a write command and then a read command.
    EXPECT_EQ(sim.letters().substr(sim.letters().size() - 2), "WR");
    EXPECT_EQ(sv_close(sv), SV_OK);
}

} // namespace
