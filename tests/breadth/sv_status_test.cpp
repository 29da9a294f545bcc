// The status and hardware calls against a scripted driver: what each call sends, and where each
// answer word lands in the caller's structures.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <set>

#include "breadth_support.h"

namespace {

using breadth::pattern_answer;
using breadth::pattern_word;
using qtest::Reply;

// Sentinel written into every info word before a call, so a test can tell the words the call wrote
// from those it left alone.
constexpr uint32_t untouched = 0xEEEEEEEEu;

// What the status script answers: per opcode a result and words that differ from the pattern.
struct StatusAnswers {
    // Result per opcode. An opcode missing here is answered with result 0, because
    // std::map::operator[] in the script value-initializes it; the case table in
    // StatusNamesOneFailureInTheOrder42_26_21_17 expects that to read as SV_OK.
    std::map<uint32_t, int32_t> result;
    // Per opcode, the override keys and values handed to pattern_answer; every position not listed
    // keeps the pattern's own value.
    std::map<uint32_t, std::map<int, uint32_t>> words;
};

// Answer words chosen so that every computed status word shows its rule.
StatusAnswers telling_answers() {
    // Each override has a visible effect in all_succeed. FPS 30 with drop rate 1 gives 29970 at
    // offset 244. Flags 0x6 show at offset 108. Kind 17 gives device type 14 at offset 12 and
    // first family 1 at offset 156. Position 90061 at rate 25 gives 0x01000211 at offset 248.
    StatusAnswers a;
    a.words[21] = {{LUMSTAGE_STATUS21_FPS, 30}, {LUMSTAGE_STATUS21_DROPRATE, 1}};
    a.words[26] = {{LUMSTAGE_STATUS26_FLAGS, 0x6}};
    a.words[42] = {{LUMSTAGE_STATUS42_KIND, 17},
                   {52, 0x40000400},
                   {24, 4},
                   {56, 0xFFF00000},
                   {LUMSTAGE_STATUS42_POSITION, 90061},
                   {LUMSTAGE_STATUS42_RATE, 25}};
    return a;
}

class StatusCalls : public breadth::BoardTest {
  protected:
    // Every request is answered with the pattern for its own opcode, using the result and override
    // words currently set for that opcode; trace_flags goes straight to open_board.
    void open_status_board(int32_t trace_flags = 0) {
        open_board(
            [this](const qplat::DevEvent &e) {
                // The script reads answers_ while set_answers may replace it, so both take mutex_.
                // operator[] below can also insert entries, which is a write.
                std::lock_guard<std::mutex> lock(mutex_);
                const uint32_t op = qtest::opcode_of(e);
                return Reply::complete(pattern_answer(e, answers_.result[op], answers_.words[op]));
            },
            trace_flags);
    }
    // Replaces the whole script, so a test that changes only results must start from a copy of
    // telling_answers() to keep its words.
    void set_answers(const StatusAnswers &answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_ = answers;
    }
    // Fills all words with `untouched` first, so a word that sv_status never writes still reads as
    // the sentinel afterwards. The call's return code goes out through `status`.
    sv_info run_status(int *status) {
        sv_info info;
        for (int32_t &w : info.word) w = static_cast<int32_t>(untouched);
        *status = sv_status(sv_, &info);
        return info;
    }

    std::mutex mutex_;
    StatusAnswers answers_;
};

// Byte offset to word: offset 28 reads info.word[7]. Offsets must be multiples of 4.
uint32_t at(const sv_info &info, int offset) {
    return static_cast<uint32_t>(info.word[offset / 4]);
}

// One expected word of sv_info, keyed by byte offset rather than index so the tables can be read
// against the record layout.
struct Expect {
    int offset;
    uint32_t value;
};

// The whole record when all four requests succeed with telling_answers(), by byte offset. Written
// out in full, apart from the library's tables and names, so that a wrong entry there shows here.
const Expect all_succeed[] = {
    {0, 256},     {4, 0},       {8, 21020},        {12, 14},     {16, 21044},  {20, 21048},
    {24, 21024},  {28, 42080},  {32, 26024},       {36, 26072},  {40, 26020},  {44, 26076},
    {48, 26040},  {52, 26044},  {56, 26036},       {60, 26032},  {64, 26080},  {68, 26100},
    {72, 26028},  {76, 1},      {80, 26048},       {84, 26052},  {88, 26056},  {92, 26096},
    {96, 26092},  {100, 30},    {104, 0},          {108, 6},     {112, 26112}, {116, 26116},
    {120, 26120}, {124, 26124}, {128, 4},          {132, 0xFFF}, {136, 4},     {140, 1},
    {144, 0},     {148, 1},     {152, 42108},      {156, 1},     {160, 0},     {164, 42040},
    {168, 1},     {172, 0},     {176, 17080},      {180, 42044}, {184, 42048}, {188, 0},
    {192, 90061}, {196, 42016}, {200, 42020},      {204, 42032}, {208, 42036}, {212, 1},
    {216, 17076}, {220, 0},     {224, 21028},      {228, 21092}, {232, 0},     {236, 0},
    {240, 0},     {244, 29970}, {248, 0x01000211}, {252, 0},
};

TEST_F(StatusCalls, AllFourSucceedFillsEveryWord) {
    open_status_board();
    set_answers(telling_answers());
    int status = -99;
    sv_info info = run_status(&status);
    EXPECT_EQ(status, SV_OK);
    // 64 entries of 4 bytes cover offsets 0 to 252, the same span the failure test walks, so no
    // word of the record goes unchecked.
    ASSERT_EQ(std::size(all_succeed), 64u);
    for (const Expect &e : all_succeed)
        EXPECT_EQ(at(info, e.offset), e.value) << "offset " << e.offset;

    // Four requests, in this order, each zeroed apart from its header.
    EXPECT_EQ(opcodes(), (std::vector<uint32_t>{21, 26, 42, 17}));
    // Request size per opcode. Word 0 of each request must carry that size, and bytes 4 to 11, the
    // rest of the header, are not checked.
    const std::map<uint32_t, size_t> sizes = {{21, 160}, {26, 128}, {42, 164}, {17, 88}};
    for (const auto &[op, size] : sizes) {
        auto seen = requests(op);
        ASSERT_EQ(seen.size(), 1u);
        const auto &data = seen[0].data;
        EXPECT_EQ(data.size(), size);
        EXPECT_EQ(breadth::word_at(data, 0), size);
        // Starts at byte 12, past the header, so any leftover request content would show as a
        // nonzero byte.
        for (size_t o = 12; o < data.size(); ++o) EXPECT_EQ(data[o], 0) << op << "+" << o;
    }
}

TEST_F(StatusCalls, AllFourFailingGiveDefaultsAndTheFirstFailureByPriority) {
    open_status_board();
    StatusAnswers a = telling_answers();
    // Every request fails with a different code, so the returned status shows which failure wins.
    a.result = {{21, SV_ERROR_NOTIMPLEMENTED},
                {26, SV_ERROR_BUFFERSIZE},
                {42, SV_ERROR_NOTSUPPORTED},
                {17, SV_ERROR_DATALOST}};
    set_answers(a);
    int status = 0;
    sv_info info = run_status(&status);
    // Opcode 42's failure wins here, even though opcode 17's request fails too.
    EXPECT_EQ(status, SV_ERROR_NOTSUPPORTED);
    // The failing opcode-42 request still wrote its words, and offset 28 takes them.
    const Expect written[] = {{0, 256}, {4, 0},  {12, 2},  {16, 720}, {20, 576},
                              {24, 0},  {28, 8}, {168, 1}, {224, 0}};
    // Only these offsets may change when all four fail: defaults such as 2 at offset 12 and
    // 720/576 at offsets 16/20, plus offset 28 from the failed opcode-42 record. The loop below
    // holds every other word at `untouched`.
    std::set<int> seen;
    for (const Expect &e : written) {
        EXPECT_EQ(at(info, e.offset), e.value) << "offset " << e.offset;
        seen.insert(e.offset);
    }
    for (int offset = 0; offset < 256; offset += 4)
        if (!seen.count(offset)) {
            EXPECT_EQ(at(info, offset), untouched) << "offset " << offset;
        }
    // A failure neither stops the remaining requests nor repeats one: each opcode is still sent
    // exactly once.
    EXPECT_EQ(sent(21) + sent(26) + sent(42) + sent(17), 4u);
}

TEST_F(StatusCalls, StatusNamesOneFailureInTheOrder42_26_21_17) {
    open_status_board();
    struct Case {
        std::map<uint32_t, int32_t> result;
        int expected;
    };
    // Priority traced case by case: no failure gives SV_OK. 17 alone gives 9. 21 beats 17. 26
    // beats 21. 42 beats 26. A negative code from 21 is passed through unchanged. The codes are
    // returned as the driver gave them, not mapped to library codes.
    const Case cases[] = {
        {{}, SV_OK},
        {{{17, 9}}, 9},
        {{{21, 3}, {17, 9}}, 3},
        {{{26, 4}, {21, 3}, {17, 9}}, 4},
        {{{42, 41}, {26, 4}}, 41},
        {{{21, -5}}, -5},
    };
    for (const Case &c : cases) {
        // Each case starts from the full telling_answers() so that only the results differ between
        // cases.
        StatusAnswers a = telling_answers();
        a.result = c.result;
        set_answers(a);
        int status = 0;
        run_status(&status);
        EXPECT_EQ(status, c.expected);
    }
}

TEST_F(StatusCalls, Failed42WithGood21TakesOffset28FromWhatThe42RecordHolds) {
    open_status_board();
    StatusAnswers a = telling_answers();
    a.result = {{42, SV_ERROR_NOTSUPPORTED}};
    set_answers(a);
    int status = 0;
    sv_info info = run_status(&status);
    EXPECT_EQ(status, SV_ERROR_NOTSUPPORTED);
    // Offset 28 keeps its success value 42080 even though opcode 42 failed, while the device type
    // falls back to 2 and the opcode-21 word at SV_INFO_XSIZE is still taken.
    EXPECT_EQ(at(info, 28), 42080u);
    EXPECT_EQ(info.word[SV_INFO_DEVTYPE], 2);
    EXPECT_EQ(info.word[SV_INFO_XSIZE], 21044);
    // These words stay at the sentinel when opcode 42 fails. That includes offset 244, whose
    // success value 29970 matches the opcode-21 frame rate.
    for (int offset : {128, 136, 192, 244, 248, 252}) EXPECT_EQ(at(info, offset), untouched);
}

TEST_F(StatusCalls, DeviceKindTable) {
    open_status_board();
    struct Case {
        int32_t kind;
        uint32_t devtype, first_family, second_family;
    };
    // Kind to device type and the two family flags at offsets 156 and 160. Kinds 3, 10, 14, 21, 27
    // and -1 all give device type 2 with both flags 0, the same as kind 0.
    const Case cases[] = {
        {0, 2, 0, 0},   {1, 4, 1, 0},   {2, 0, 0, 1},   {3, 2, 0, 0},   {4, 1, 0, 0},
        {5, 5, 1, 0},   {6, 7, 0, 0},   {7, 8, 1, 0},   {8, 16, 0, 1},  {9, 9, 0, 0},
        {10, 2, 0, 0},  {14, 2, 0, 0},  {15, 12, 0, 0}, {16, 13, 0, 0}, {17, 14, 1, 0},
        {18, 15, 0, 0}, {19, 17, 1, 0}, {20, 18, 1, 0}, {21, 2, 0, 0},  {22, 19, 0, 0},
        {23, 23, 0, 0}, {24, 24, 0, 0}, {25, 25, 0, 0}, {26, 26, 0, 0}, {27, 2, 0, 0},
        {-1, 2, 0, 0},
    };
    for (const Case &c : cases) {
        StatusAnswers a = telling_answers();
        // Only the kind word changes; every other answer stays as in telling_answers(), so the
        // call must still succeed.
        a.words[42][LUMSTAGE_STATUS42_KIND] = static_cast<uint32_t>(c.kind);
        set_answers(a);
        int status = 0;
        sv_info info = run_status(&status);
        ASSERT_EQ(status, SV_OK);
        EXPECT_EQ(at(info, 4 * SV_INFO_DEVTYPE), c.devtype) << "kind " << c.kind;
        EXPECT_EQ(at(info, 156), c.first_family) << "kind " << c.kind;
        EXPECT_EQ(at(info, 160), c.second_family) << "kind " << c.kind;
    }
}

TEST_F(StatusCalls, FrameRateInThousandths) {
    open_status_board();
    struct Case {
        uint32_t fps, drop;
        uint32_t expected;
    };
    // Thousandths of a frame per second. With drop rate 1 the result is fps * 1000 * 1000 / 1001,
    // truncated: 30 gives 29970, 24 gives 23976, 60 gives 59940. With drop rate 0 it is fps *
    // 1000. Zero fps gives 0.
    const Case cases[] = {
        {30, 1, 29970}, {30, 0, 30000}, {60, 1, 59940}, {24, 1, 23976}, {25, 0, 25000}, {0, 1, 0},
    };
    for (const Case &c : cases) {
        StatusAnswers a = telling_answers();
        a.words[21][LUMSTAGE_STATUS21_FPS] = c.fps;
        a.words[21][LUMSTAGE_STATUS21_DROPRATE] = c.drop;
        set_answers(a);
        int status = 0;
        sv_info info = run_status(&status);
        EXPECT_EQ(at(info, 4 * SV_INFO_FRAMERATE), c.expected) << c.fps << "/" << c.drop;
        // The raw fps word is copied unchanged next to the derived rate.
        EXPECT_EQ(at(info, 4 * SV_INFO_FPS), c.fps);
    }
}

TEST_F(StatusCalls, PositionTimecodeWord) {
    open_status_board();
    struct Case {
        int32_t frames, rate;
        uint32_t expected;
    };
    // Hours, minutes, seconds and frames packed as two decimal digits each, one per byte. For
    // 90061 at 25: 90061 / 25 = 3602 s, remainder 11 frames, and 3602 s is 1 h 0 min 2 s, giving
    // 0x01000211. A rate of 0 yields 0 instead of a division.
    const Case cases[] = {
        {90061, 25, 0x01000211u}, // 01:00:02:11
        {0, 25, 0},
        {29, 30, 0x00000029u},
        {30 * 3599 + 29, 30, 0x00595929u}, // 00:59:59:29
        {12345, 0, 0},                     // no rate, no timecode
        // The one quotient that overflows 32 bits must neither trap nor read as garbage.
        {INT32_MIN, -1, 0x43140800u},
    };
    for (const Case &c : cases) {
        StatusAnswers a = telling_answers();
        // The casts keep the bit patterns of negative frame counts and rates, such as INT32_MIN
        // and -1.
        a.words[42][LUMSTAGE_STATUS42_POSITION] = static_cast<uint32_t>(c.frames);
        a.words[42][LUMSTAGE_STATUS42_RATE] = static_cast<uint32_t>(c.rate);
        set_answers(a);
        int status = 0;
        sv_info info = run_status(&status);
        EXPECT_EQ(at(info, 4 * SV_INFO_TIMECODE), c.expected) << c.frames << " at " << c.rate;
        // The position word is the raw frame count whatever the rate, including a zero rate.
        EXPECT_EQ(at(info, 4 * SV_INFO_POSITION), static_cast<uint32_t>(c.frames));
    }
}

TEST_F(StatusCalls, TracedWithTheOpcode26Word) {
    // Trace flags 2 also trace successful calls. The line carries one word from the opcode-26
    // answer as eight zero-padded hex digits.
    open_status_board(2);
    set_answers(telling_answers());
    int status = 0;
    run_status(&status);
    EXPECT_NE(debug_output().find("sv_status(sv,info,000065a8) = SV_OK\n"), std::string::npos)
        << debug_output();
}

TEST_F(StatusCalls, HwverifyFillsSixWordsAlsoOnFailure) {
    // Atomic because the test changes the result between calls while the script reads it.
    std::atomic<int32_t> result{SV_OK};
    open_board([&result](const qplat::DevEvent &e) {
        return Reply::complete(pattern_answer(e, result.load()));
    });
    for (int32_t r : {int32_t{SV_OK}, int32_t{SV_ERROR_NOTSUPPORTED}}) {
        result = r;
        // The seventh element is a guard; it must keep 0x7777, which shows the call writes exactly
        // six ints.
        int words[7] = {0, 0, 0, 0, 0, 0, 0x7777};
        EXPECT_EQ(sv_hwverify(sv_, words), r);
        EXPECT_EQ(words[0], 1);
        // Words 1 to 5 come from the answer at pattern offsets 16 to 32: i = 1 gives 12 + 4 = 16.
        // They are filled whether or not the request failed.
        for (int i = 1; i <= 5; ++i)
            EXPECT_EQ(words[i], static_cast<int>(pattern_word(108, 12 + 4 * i)));
        EXPECT_EQ(words[6], 0x7777);
    }
    ASSERT_EQ(sent(LUMSTAGE_OP_HWVERIFY), 2u);
    EXPECT_EQ(requests(LUMSTAGE_OP_HWVERIFY)[0].data.size(), 68u);
    // A null array is refused before any request, so the count below stays at 2.
    EXPECT_EQ(sv_hwverify(sv_, nullptr), SV_ERROR_PARAMETER);
    EXPECT_EQ(sent(LUMSTAGE_OP_HWVERIFY), 2u);
}

TEST_F(StatusCalls, TraceLinesOfTheSmallCalls) {
    open_board([](const qplat::DevEvent &e) { return Reply::complete(pattern_answer(e, SV_OK)); },
               2);
    int words[6];
    unsigned char buffer[256];
    EXPECT_EQ(sv_hwverify(sv_, words), SV_OK);
    // 100 bytes is below the size sv_monitorinfo accepts; the trace line then shows sv_error_text
    // for the code rather than its name.
    EXPECT_EQ(sv_monitorinfo(sv_, 0, buffer, 100), SV_ERROR_BUFFERSIZE);
    EXPECT_EQ(sv_monitorinfo(sv_, 0, buffer, 256), SV_OK);
    const std::string expected =
        std::string("sv_hwverify(sv,) = SV_OK\n") +
        "sv_monitorinfo(sv,...) = " + sv_error_text(sv_, SV_ERROR_BUFFERSIZE) + "\n" +
        "sv_monitorinfo(sv,...) = SV_OK\n";
    EXPECT_NE(debug_output().find(expected), std::string::npos) << debug_output();
}

// A raster answer whose description bytes are 1, 2, 3 ... and whose raster count is 7.
Reply raster_reply(const qplat::DevEvent &e, int32_t result) {
    auto out = qtest::answered(e, result);
    auto record = qtest::record_of<lumstage_raster>(out);
    record.nrasters = 7;
    for (int i = 0; i < 332; ++i) record.description[i] = static_cast<unsigned char>(i + 1);
    return Reply::complete(qtest::bytes_of(record));
}

TEST_F(StatusCalls, RasterCopiesAtMostTheDescriptionAndZeroesTheRest) {
    open_board([](const qplat::DevEvent &e) { return raster_reply(e, SV_OK); }, 2);
    struct Case {
        unsigned size;
    };
    // Sizes above, equal to, below and at zero against the 332-byte description. For size 400,
    // bytes 0 to 331 are copied and bytes 332 to 399 are zeroed. The 16 guard bytes past `size`
    // must keep 0xAB for every size.
    for (unsigned size : {400u, 332u, 100u, 0u}) {
        std::vector<unsigned char> buffer(size + 16, 0xAB);
        int n = 0;
        EXPECT_EQ(sv_raster_status(sv_, 5, buffer.data(), size, &n, 0), SV_OK);
        EXPECT_EQ(n, 7);
        for (unsigned i = 0; i < size + 16; ++i) {
            const int expected = i < std::min(size, 332u) ? static_cast<int>((i + 1) & 0xFF)
                                 : i < size               ? 0
                                                          : 0xAB;
            ASSERT_EQ(buffer[i], expected) << "size " << size << " byte " << i;
        }
    }
    auto seen = requests(LUMSTAGE_OP_RASTER);
    ASSERT_EQ(seen.size(), 4u);
    // The raster request is 388 bytes, and word 4 carries the raster id passed to the call.
    EXPECT_EQ(seen[0].data.size(), 388u);
    EXPECT_EQ(qtest::word_of(seen[0], 4), 5u);
    EXPECT_NE(debug_output().find(
                  "sv_raster_status(sv,rasterid=5,raster,rastersize,nrasters=7,spare) = SV_OK\n"),
              std::string::npos);
}

TEST_F(StatusCalls, RasterWithoutBufferOrCount) {
    open_board([](const qplat::DevEvent &e) { return raster_reply(e, SV_ERROR_PARAMETER); });
    // A null buffer is refused before sending, although the count pointer is also null.
    EXPECT_EQ(sv_raster_status(sv_, 1, nullptr, 10, nullptr, 0), SV_ERROR_PARAMETER);
    EXPECT_EQ(sent(LUMSTAGE_OP_RASTER), 0u);
    unsigned char buffer[8] = {};
    // A failing request still hands out what the record holds.
    EXPECT_EQ(sv_raster_status(sv_, 1, buffer, sizeof buffer, nullptr, 0), SV_ERROR_PARAMETER);
    // Byte 7 is description byte 8, copied even though the driver reported failure. A null count
    // pointer is accepted once a buffer is given.
    EXPECT_EQ(buffer[7], 8);
    EXPECT_EQ(sent(LUMSTAGE_OP_RASTER), 1u);
}

TEST_F(StatusCalls, MonitorSizeBounds) {
    open_board([](const qplat::DevEvent &e) {
        auto record = qtest::record_of<lumstage_monitor>(qtest::answered(e, SV_OK));
        // Block byte i is 255 - i, so each copied byte shows its own position.
        for (int i = 0; i < 256; ++i) record.block[i] = static_cast<unsigned char>(255 - i);
        return Reply::complete(qtest::bytes_of(record));
    });
    struct Case {
        int size;
        int status;
        int copied;
    };
    // Sizes below 128, including -1, are refused without a request and leave the buffer alone. 128
    // copies 128 bytes, and any size above 256 copies only 256.
    const Case cases[] = {{100, SV_ERROR_BUFFERSIZE, 0},
                          {127, SV_ERROR_BUFFERSIZE, 0},
                          {-1, SV_ERROR_BUFFERSIZE, 0},
                          {128, SV_OK, 128},
                          {256, SV_OK, 256},
                          {1000, SV_OK, 256}};
    size_t expected_requests = 0;
    for (const Case &c : cases) {
        std::vector<unsigned char> buffer(1100, 0xAB);
        EXPECT_EQ(sv_monitorinfo(sv_, 3, buffer.data(), c.size), c.status) << c.size;
        // Only accepted sizes send a request, so the count of requests equals the number of SV_OK
        // cases.
        if (c.status == SV_OK) ++expected_requests;
        for (int i = 0; i < 1100; ++i)
            ASSERT_EQ(buffer[i], i < c.copied ? 255 - i : 0xAB)
                << "size " << c.size << " byte " << i;
    }
    auto seen = requests(LUMSTAGE_OP_MONITOR);
    ASSERT_EQ(seen.size(), expected_requests);
    EXPECT_EQ(seen[0].data.size(), 304u);
    // The 304-byte monitor request carries the monitor index, 3, in word 4.
    EXPECT_EQ(qtest::word_of(seen[0], 4), 3u);
}

TEST_F(StatusCalls, RealtimeclockPassesWrongTimeThroughWithTheValues) {
    std::atomic<int32_t> result{SV_OK};
    open_board(
        [&result](const qplat::DevEvent &e) {
            auto record = qtest::record_of<lumstage_clock>(qtest::answered(e, result.load()));
            // Eight answer words that fill sv_clock's first eight fields in order.
            const int32_t answer[8] = {2024, 3, 6, 3, 12, 34, 56, 789};
            std::memcpy(record.answer, answer, sizeof answer);
            return Reply::complete(qtest::bytes_of(record));
        },
        1);
    struct Case {
        int32_t result;
        bool filled;
    };
    const Case cases[] = {
        {SV_OK, true}, {SV_ERROR_WRONG_TIME, true}, {SV_ERROR_NOTSUPPORTED, false}};
    for (const Case &c : cases) {
        result = c.result;
        sv_clock clock;
        // 0x5A in every byte, padding included, so the memcmp shows whether the call wrote the
        // whole record.
        std::memset(&clock, 0x5A, sizeof clock);
        EXPECT_EQ(sv_realtimeclock(sv_, 99, &clock, 4), c.result);
        const sv_clock expected =
            c.filled ? sv_clock{2024, 3, 6, 3, 12, 34, 56, 789, {}} : sv_clock{};
        EXPECT_EQ(std::memcmp(&clock, &expected, sizeof clock), 0) << c.result;
    }
    auto seen = requests(LUMSTAGE_OP_CLOCK);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].data.size(), 80u);
    // The last argument of sv_realtimeclock travels in word 5 of the 80-byte request.
    EXPECT_EQ(qtest::word_of(seen[0], 5), 4u);
    // Only failures trace under flags 1; the line shows the record's answer words.
    const std::string text = debug_output();
    EXPECT_EQ(text.find("= SV_OK"), std::string::npos);
    // The line formats the record's answer words, leaving out the fourth.
    EXPECT_NE(text.find("sv_realtimeclock(sv,2024/03/06-12:34:56-000789) = SV_ERROR_WRONG_TIME"),
              std::string::npos)
        << text;
    // A null clock is refused without a request, so three requests remain.
    EXPECT_EQ(sv_realtimeclock(sv_, 0, nullptr, 0), SV_ERROR_PARAMETER);
    EXPECT_EQ(sent(LUMSTAGE_OP_CLOCK), 3u);
}

TEST_F(StatusCalls, RealtimeclockClearsTheRecordForAWrongHandle) {
    sv_context stale{}; // magic 0, as after a close
    sv_clock clock;
    std::memset(&clock, 0x5A, sizeof clock);
    // A wrong magic is refused without a request, yet the clock record is still cleared.
    EXPECT_EQ(sv_realtimeclock(&stale, 0, &clock, 0), SV_ERROR_SVMAGIC);
    const sv_clock cleared{};
    EXPECT_EQ(std::memcmp(&clock, &cleared, sizeof clock), 0);
}

// A driver data sequence: chunk i delivers lengths[i] bytes of value (i + 1); beyond the list the
// driver answers with an empty chunk.
class DriverData : public breadth::BoardTest {
  protected:
    // Each request takes the next chunk index from next_. The whole data area is filled with index
    // + 1 whatever the chunk length, so a read past the chunk would show. fail_at marks one index
    // as SV_ERROR_DATALOST.
    void serve(std::vector<int32_t> lengths, int32_t fail_at = -1) {
        open_board([this, lengths, fail_at](const qplat::DevEvent &e) {
            const int index = next_++;
            auto record = qtest::record_of<lumstage_driverdata>(qtest::answered(e, SV_OK));
            if (index == fail_at) record.header.result = SV_ERROR_DATALOST;
            record.chunk = index < static_cast<int>(lengths.size()) ? lengths[index] : 0;
            std::memset(record.data, index + 1, sizeof record.data);
            return Reply::complete(qtest::bytes_of(record));
        });
    }
    // Atomic because the script bumps it while the test resets it between reads; each read must
    // start again at chunk 0.
    std::atomic<int> next_{0};
};

TEST_F(DriverData, ChunksUpToTheSizeAndNeverPastIt) {
    serve({512, 512, 100});
    struct Case {
        int size;
        int count;
        size_t requests;
    };
    // Chunks of 512, 512 and 100 total 1124 bytes. Reading stops on a short chunk (100 < 512), so
    // a 2048-byte buffer takes three requests. It also stops once the buffer is full: 1000 takes
    // 512 + 488 in two requests. Size 0 sends nothing.
    const Case cases[] = {
        {2048, 1124, 3}, {1124, 1124, 3}, {1024, 1024, 2}, {1000, 1000, 2},
        {512, 512, 1},   {10, 10, 1},     {0, 0, 0},
    };
    size_t total = 0;
    for (const Case &c : cases) {
        next_ = 0;
        std::vector<unsigned char> buffer(2048 + 16, 0xAB);
        int count = -1;
        EXPECT_EQ(sv_driverdata_read(sv_, buffer.data(), c.size, &count), SV_OK);
        EXPECT_EQ(count, c.count) << "size " << c.size;
        for (int i = 0; i < 2048 + 16; ++i) {
            // Byte i came from chunk i / 512, so it holds i / 512 + 1; bytes at or past the count
            // keep 0xAB.
            const int expected = i < c.count ? i / 512 + 1 : 0xAB;
            ASSERT_EQ(buffer[i], expected) << "size " << c.size << " byte " << i;
        }
        total += c.requests;
        EXPECT_EQ(sent(LUMSTAGE_OP_DRIVERDATA), total) << "size " << c.size;
    }
    auto seen = requests(LUMSTAGE_OP_DRIVERDATA);
    EXPECT_EQ(seen[0].data.size(), 536u);
    // Each 536-byte request asks for 512 bytes in word 4. The plain read sends selector 0 in word
    // 5.
    EXPECT_EQ(qtest::word_of(seen[0], 4), 512u);
    EXPECT_EQ(qtest::word_of(seen[0], 5), 0u);
}

TEST_F(DriverData, SelectorTravelsInEveryChunk) {
    serve({512, 7});
    unsigned char buffer[1024];
    int count = 0;
    EXPECT_EQ(sv_driverdata_readex(sv_, 6, buffer, sizeof buffer, &count), SV_OK);
    // 512 + 7 bytes: the short second chunk ends the read.
    EXPECT_EQ(count, 519);
    auto seen = requests(LUMSTAGE_OP_DRIVERDATA);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto &r : seen) {
        EXPECT_EQ(qtest::word_of(r, 5), 6u);
        EXPECT_EQ(qtest::word_of(r, 4), 512u);
    }
}

TEST_F(DriverData, FailureCountsNothing) {
    serve({512, 512, 512}, 1);
    unsigned char buffer[2048];
    int count = -1;
    EXPECT_EQ(sv_driverdata_read(sv_, buffer, sizeof buffer, &count), SV_ERROR_DATALOST);
    // One failing chunk sets the count to 0, although the first chunk had already delivered 512
    // bytes. The read stops at the failing request, so only two are sent.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(sent(LUMSTAGE_OP_DRIVERDATA), 2u);
    next_ = 0;
    // A null count pointer is accepted; the failure is still returned.
    EXPECT_EQ(sv_driverdata_read(sv_, buffer, sizeof buffer, nullptr), SV_ERROR_DATALOST);
}

TEST_F(DriverData, OverlongChunkIsHeldToTheChunk) {
    serve({4096, 3});
    std::vector<unsigned char> buffer(2048, 0xAB);
    int count = 0;
    EXPECT_EQ(sv_driverdata_read(sv_, buffer.data(), 2048, &count), SV_OK);
    // The driver's claimed 4096 is cut to 512 for the first chunk. The second chunk adds 3, so
    // byte 514 holds chunk 1's value and byte 515 stays 0xAB.
    EXPECT_EQ(count, 515);
    EXPECT_EQ(buffer[514], 2);
    EXPECT_EQ(buffer[515], 0xAB);
}

class Commands : public breadth::BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        open_board([](const qplat::DevEvent &e) {
            // Control requests whose word 4 is 87 get result 41; every other control request gets
            // result 0.
            return Reply::complete(qtest::answered(e, qtest::word_of(e, 4) == 87 ? 41 : 0));
        });
    }
};

TEST_F(Commands, TextsForAProxyOrWithAQuestionMarkAreNotSent) {
    const std::string long_proxy = "proxy" + std::string(300, 'x');
    const std::string long_question = std::string(300, 'x') + "?";
    // Any text containing "proxy" or a question mark returns SV_OK unsent, even past 255
    // characters, so the length limit applies only to texts that are sent.
    for (const std::string &text : {std::string("proxy"), std::string("?"), std::string("a?b"),
                                    std::string("use proxy now"), long_proxy, long_question})
        EXPECT_EQ(sv_command_text(sv_, text.c_str()), SV_OK) << text;
    EXPECT_EQ(sent(LUMSTAGE_OP_CONTROL), 0u);
}

TEST_F(Commands, TextIsSentWithCommand85UpTo255Characters) {
    const std::string longest(255, 't');
    EXPECT_EQ(sv_command_text(sv_, "hello"), SV_OK);
    EXPECT_EQ(sv_command_text(sv_, longest.c_str()), SV_OK);
    // 256 characters and a null text are refused, so only two requests reach the driver.
    EXPECT_EQ(sv_command_text(sv_, std::string(256, 't').c_str()), SV_ERROR_PARAMETER);
    EXPECT_EQ(sv_command_text(sv_, nullptr), SV_ERROR_PARAMETER);
    auto seen = requests(LUMSTAGE_OP_CONTROL);
    ASSERT_EQ(seen.size(), 2u);
    const auto first = qtest::record_of<lumstage_control>(seen[0].data);
    EXPECT_EQ(seen[0].data.size(), 304u);
    EXPECT_EQ(first.command, 85);
    EXPECT_STREQ(first.text, "hello");
    const auto second = qtest::record_of<lumstage_control>(seen[1].data);
    EXPECT_EQ(std::string(second.text, 255), longest);
    // A 255-character text fills the field and is followed by a NUL at index 255.
    EXPECT_EQ(second.text[255], '\0');
}

TEST_F(Commands, Command87ReturnsTheDriversStatus) {
    // The driver's result is returned unchanged as the call's value.
    EXPECT_EQ(sv_command_87(sv_), 41);
    auto seen = requests(LUMSTAGE_OP_CONTROL);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(qtest::word_of(seen[0], 4), 87u);
}

TEST_F(StatusCalls, StatusPairCrossesTheHalves) {
    std::atomic<int32_t> result{SV_OK};
    open_board([&result](const qplat::DevEvent &e) {
        auto record = qtest::record_of<lumstage_statuspair>(qtest::answered(e, result.load()));
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 34; ++i) record.half[h].block[i] = (h + 1) * 100 + i;
        return Reply::complete(qtest::bytes_of(record));
    });
    sv_statusblock first, second;
    first.word[0] = second.word[0] = -7;
    EXPECT_EQ(sv_status_pair(sv_, &first, &second), SV_OK);
    // Word 0 of each block keeps -7: only words 1 to 33 are copied.
    EXPECT_EQ(first.word[0], -7);
    EXPECT_EQ(second.word[0], -7);
    for (int i = 1; i < 34; ++i) {
        // The halves cross: the driver's half 1 lands in `first` and half 0 in `second`.
        EXPECT_EQ(first.word[i], 200 + i);
        EXPECT_EQ(second.word[i], 100 + i);
    }
    // A null block is allowed and still sends a request, which makes three requests in all.
    EXPECT_EQ(sv_status_pair(sv_, nullptr, &second), SV_OK);
    result = SV_ERROR_NOTSUPPORTED;
    sv_statusblock untouched_block;
    for (int32_t &w : untouched_block.word) w = 5;
    EXPECT_EQ(sv_status_pair(sv_, &untouched_block, nullptr), SV_ERROR_NOTSUPPORTED);
    // A failed request leaves the given block untouched.
    for (int32_t w : untouched_block.word) EXPECT_EQ(w, 5);
    auto seen = requests(LUMSTAGE_OP_STATUSPAIR);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].data.size(), 544u);
}

// Every call refuses a null handle and one whose magic is wrong, before any request.
TEST(StatusHandles, NullAndWrongMagic) {
    sv_context stale{};
    sv_info info{};
    int words[6];
    unsigned char buffer[512];
    sv_clock clock;
    sv_statusblock block;
    int count = 0;
    // Arguments are valid for each call, so the only reason to refuse is the handle. No board is
    // opened, so any request sent would have no driver behind it.
    const std::function<int(sv_handle *)> calls[] = {
        [&](sv_handle *sv) { return sv_status(sv, &info); },
        [&](sv_handle *sv) { return sv_hwverify(sv, words); },
        [&](sv_handle *sv) { return sv_raster_status(sv, 0, buffer, 332, nullptr, 0); },
        [&](sv_handle *sv) { return sv_monitorinfo(sv, 0, buffer, 256); },
        [&](sv_handle *sv) { return sv_realtimeclock(sv, 0, &clock, 0); },
        [&](sv_handle *sv) { return sv_driverdata_read(sv, buffer, 512, &count); },
        [&](sv_handle *sv) { return sv_driverdata_readex(sv, 1, buffer, 512, &count); },
        [&](sv_handle *sv) { return sv_command_text(sv, "x"); },
        [&](sv_handle *sv) { return sv_command_87(sv); },
        [&](sv_handle *sv) { return sv_status_pair(sv, &block, &block); },
    };
    for (const auto &call : calls) {
        EXPECT_EQ(call(nullptr), SV_ERROR_SVNULL);
        EXPECT_EQ(call(&stale), SV_ERROR_SVMAGIC);
    }
}

} // namespace
