// The board model's answer to every opcode, without any transport.
#include "fakes.h"
#include "qeloem.h"
#include "sha256.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>

namespace qelboard::test {
namespace {

class ModelTest : public ::testing::Test {
protected:
    // Builds a model with every service, including a clock fixed by now. Memory, store and logs
    // live in the fixture, so calling make again replaces the model but keeps what was lent, saved
    // and logged. session is not reset here.
    void make(BoardConfig config = default_board()) {
        BoardModel::Services services;
        services.memory = &memory;
        services.store = &store;
        services.log = &log;
        services.trace = &trace;
        services.now = [] { return Stamp{bcd_date(2024, 5, 17), bcd_time(9, 41)}; };
        model = std::make_unique<BoardModel>(std::move(config), services);
        std::string error;
        ASSERT_TRUE(model->start(&error)) << error;
    }
    // Every test starts with a started default board; tests that need another config call make
    // again.
    void SetUp() override { make(); }

    // The program number goes at 16, and the magic stays LUMSTAGE_MAGIC, which an open must carry.
    std::vector<uint8_t> open_request(int program = 1) {
        auto r = record(LUMSTAGE_OP_OPEN, sizeof(lumstage_open));
        put32(r, 16, uint32_t(program));
        return r;
    }
    // An accepted open is never answered right away: the model returns KeepPending with result 0
    // and stores the key in session.
    void open() {
        auto r = open_request();
        ASSERT_EQ(model->request(session, LUMSTAGE_IOCTL_DIRECT, r, FakeMemory::kPid),
                  Outcome::KeepPending);
        ASSERT_EQ(geti(r, 12), 0);
    }
    // Sends a record as the library does: with the session's key in `magic`.
    Outcome call(std::vector<uint8_t> &r) {
        // Every request after the open must carry the key in place of the magic. The pid is kPid,
        // so lent buffers are reachable.
        put32(r, 4, session.client_key);
        return model->request(session, LUMSTAGE_IOCTL_DIRECT, r, FakeMemory::kPid);
    }
    // Fails the test if the request went silent or pending, then returns the result word at 12.
    int32_t result_of(std::vector<uint8_t> &r) {
        EXPECT_EQ(call(r), Outcome::Answered);
        return geti(r, 12);
    }
    int32_t query(int32_t cmd, int32_t *answer) {
        auto r = record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
        put32(r, 16, uint32_t(cmd));
        int32_t result = result_of(r);
        *answer = geti(r, 24);
        return result;
    }
    std::vector<uint8_t> version(int32_t device, int32_t module) {
        auto r = record(LUMSTAGE_OP_VERSION, sizeof(lumstage_version));
        put32(r, 16, uint32_t(device));
        put32(r, 20, uint32_t(module));
        // The result is not checked here, so callers read word 12 themselves to see failures.
        call(r);
        return r;
    }
    // A flash request over a lent buffer of `length` bytes with `image` at its start.
    std::vector<uint8_t> flash(int32_t target, const std::vector<uint8_t> &image,
                               uint32_t length, const std::string &desc,
                               uint32_t fwversion = 0x0F02010D) {
        // The image buffer is length zero bytes with image copied to its front, so a short image
        // still gives a full-length buffer and digest. The description buffer is a fixed 256
        // bytes.
        buffers.emplace_back(length, 0);
        std::copy(image.begin(), image.end(), buffers.back().begin());
        descs.emplace_back(256, 0);
        std::copy(desc.begin(), desc.end(), descs.back().begin());
        auto r = record(LUMSTAGE_OP_FLASH, sizeof(lumstage_flash));
        // Both buffers are lent before the request so the model can read them under kPid. They
        // stay alive in the fixture's lists until buffers.clear().
        uint64_t image_at = memory.lend(buffers.back().data(), length);
        uint64_t desc_at = memory.lend(descs.back().data(), 256);
        put32(r, 16, uint32_t(image_at));
        put32(r, 20, uint32_t(image_at >> 32));
        put32(r, 24, uint32_t(desc_at));
        put32(r, 28, uint32_t(desc_at >> 32));
        put32(r, 32, length);
        // Mode 12 is fixed for every flash made through this helper and appears as mode=12 in the
        // log.
        put32(r, 36, 12);
        put32(r, 40, uint32_t(target));
        put32(r, 44, fwversion);
        call(r);
        return r;
    }

    FakeMemory memory;
    MemoryStore store;
    MemorySink log, trace;
    std::unique_ptr<BoardModel> model;
    Session session;
    std::list<std::vector<uint8_t>> buffers, descs;
};

// An open is accepted from pid 1 as well as kPid. The log shows the program, type, card and
// channel fields taken from offsets 16, 20, 48 and 52.
TEST_F(ModelTest, OpenAnswersKeyVersionAndInformationAndStaysPending) {
    BoardConfig config = default_board();
    config.unit = 5;
    config.trace_flags = 3;
    config.driver_version = pack_version(4, 7, 0, 1);
    make(config);
    auto r = open_request(14);
    put32(r, 20, 12);
    put32(r, 48, 0);
    put32(r, 52, 3);
    EXPECT_EQ(model->request(session, LUMSTAGE_IOCTL_DIRECT, r, 1), Outcome::KeepPending);
    EXPECT_EQ(geti(r, 12), 0);
    // Unit 5 fills bits 24 to 27 of the key and the top four bits stay clear. The same word is the
    // key stored in the session.
    EXPECT_EQ((get32(r, 24) >> 24) & 0xF, 5u);
    EXPECT_EQ(get32(r, 24) >> 28, 0u);
    EXPECT_EQ(get32(r, 24), session.client_key);
    EXPECT_EQ(geti(r, 32), 3);
    // pack_version(4, 7, 0, 1) is answered as the word 0x01040700.
    EXPECT_EQ(get32(r, 36), 0x01040700u);
    EXPECT_EQ(geti(r, 40), 23);
    EXPECT_EQ(geti(r, 44), 23000042);
    EXPECT_EQ(get32(r, 56), 0x10010u);
    EXPECT_EQ(get32(r, 4), uint32_t(LUMSTAGE_MAGIC)); // the driver leaves the header's magic
    EXPECT_EQ(log.last(), "board=PCI0 op=15 program=14 type=12 card=0 channel=3 result=0");
}

// Two sessions opened on one model get different keys.
TEST_F(ModelTest, EachOpenGetsItsOwnKey) {
    open();
    Session other;
    auto r = open_request();
    ASSERT_EQ(model->request(other, LUMSTAGE_IOCTL_DIRECT, r, 1), Outcome::KeepPending);
    EXPECT_NE(other.client_key, session.client_key);
}

// A second open on a session already open is answered at once with SV_ERROR_ALREADY_OPENED rather
// than kept pending.
TEST_F(ModelTest, SecondOpenOnOneHandleIsRefused) {
    open();
    auto r = open_request();
    EXPECT_EQ(model->request(session, LUMSTAGE_IOCTL_DIRECT, r, 1), Outcome::Answered);
    EXPECT_EQ(geti(r, 12), SV_ERROR_ALREADY_OPENED);
}

// Each case starts from an empty session and reaches the query without a valid key: no open, the
// plain magic, a key with its low bit flipped, or a key whose session was ended. All get the same
// refusal with answer 0 and an identical log line.
TEST_F(ModelTest, RequestsNeedTheKeyOfTheirOpen) {
    struct Case {
        const char *what;
        std::function<void(Session &, std::vector<uint8_t> &)> prepare;
    } cases[] = {
        {"no open yet", [](Session &, std::vector<uint8_t> &) {}},
        {"plain magic", [this](Session &, std::vector<uint8_t> &r) {
             open();
             put32(r, 4, LUMSTAGE_MAGIC);
         }},
        {"another key", [this](Session &, std::vector<uint8_t> &r) {
             open();
             put32(r, 4, session.client_key ^ 1);
         }},
        {"open cancelled", [this](Session &, std::vector<uint8_t> &r) {
             open();
             put32(r, 4, session.client_key);
             model->end_session(session);
         }},
    };
    for (const auto &c : cases) {
        session = Session{};
        auto r = record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
        put32(r, 16, SV_QUERY_DEVTYPE);
        // The lambdas act on the fixture's session, which is the one just reset, so open() inside
        // them opens the very session the query then uses.
        c.prepare(session, r);
        EXPECT_EQ(model->request(session, LUMSTAGE_IOCTL_DIRECT, r, 1), Outcome::Answered) << c.what;
        EXPECT_EQ(geti(r, 12), SV_ERROR_SVMAGIC) << c.what;
        EXPECT_EQ(geti(r, 24), 0) << c.what;
        EXPECT_EQ(log.last(), "board=PCI0 op=74 cmd=13 par=0 answer=0 result=11") << c.what;
    }
    // An open whose magic is not LUMSTAGE_MAGIC is refused with the key error and leaves the
    // session closed.
    auto r = open_request();
    put32(r, 4, 11202);
    session = Session{};
    EXPECT_EQ(model->request(session, LUMSTAGE_IOCTL_DIRECT, r, 1), Outcome::Answered);
    EXPECT_EQ(geti(r, 12), SV_ERROR_SVMAGIC);
    EXPECT_FALSE(session.open);
}

// well_formed needs at least the 16-byte header, a size word equal to the record length and an
// output size at least that long. The cases accept 0x10000 bytes and refuse 0x10004, so the upper
// bound lies between the two.
TEST_F(ModelTest, WellFormedNeedsHeaderMatchingSizeAndRoomForTheAnswer) {
    struct Case {
        uint32_t bytes;
        uint32_t size_word;
        uint32_t out_size;
        bool ok;
    } cases[] = {
        {28, 28, 28, true},         {28, 28, 27, false},   {28, 29, 28, false},
        {28, 27, 28, false},        {15, 15, 15, false},   {16, 16, 16, true},
        {0x10000, 0x10000, 0x10000, true}, {0x10004, 0x10004, 0x10004, false},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> r(c.bytes, 0);
        put32(r, 0, c.size_word);
        EXPECT_EQ(BoardModel::well_formed(r, c.out_size), c.ok) << c.bytes << " " << c.size_word;
    }
}

// A 20-byte record passes the header check but is shorter than each listed opcode's record, so
// every one is refused with SV_ERROR_BUFFERSIZE.
TEST_F(ModelTest, RecordsShorterThanTheirOpcodeAreRefused) {
    open();
    const uint32_t opcodes[] = {74, 63, 96, 78, 18, 39, 79, 77, 21, 26, 42, 17, 108, 64, 99, 128, 38, 100};
    for (uint32_t op : opcodes) {
        auto r = record(op, 20);
        EXPECT_EQ(result_of(r), SV_ERROR_BUFFERSIZE) << op;
    }
    // An open record cut to 60 bytes, with its size word made to match so well_formed still
    // passes, is refused the same way even on a fresh session.
    auto r = open_request();
    r.resize(60);
    put32(r, 0, 60);
    Session fresh;
    EXPECT_EQ(model->request(fresh, LUMSTAGE_IOCTL_DIRECT, r, 1), Outcome::Answered);
    EXPECT_EQ(geti(r, 12), SV_ERROR_BUFFERSIZE);
}

// The 64-byte records pass the header check, so the refusal here comes from the opcode, not the
// size.
TEST_F(ModelTest, UnknownAndLockOnlyOpcodesAreNotImplemented) {
    open();
    for (uint32_t op : {0u, 16u, 54u, 65u, 89u, 95u, 146u, 150u, 1000u}) {
        auto r = record(op, 64);
        EXPECT_EQ(result_of(r), SV_ERROR_NOTIMPLEMENTED) << op;
    }
}

// config.queries adds or overrides answers, and faults.query forces the result of one command.
// Every failing case expects 0 in the answer word, not the -7 planted before the call.
TEST_F(ModelTest, QueriesAnswerTheBoardsValues) {
    BoardConfig config = default_board();
    config.queries[87] = 41;
    config.queries[13] = 24; // the board file may override a built-in answer
    config.faults.query[126] = SV_ERROR_NOTIMPLEMENTED;
    make(config);
    open();
    struct Case {
        int32_t cmd;
        int32_t result;
        int32_t answer;
    } cases[] = {
        {SV_QUERY_VERSION_DRIVER, 0, 0x40700},
        {SV_QUERY_DEVTYPE, 0, 24},
        {SV_QUERY_SERIALNUMBER, SV_ERROR_NOTIMPLEMENTED, 0},
        {SV_QUERY_HW_FLASHSIZE, 0, 33554432},
        {SV_QUERY_HW_EPLDTYPE, 0, 0x10010},
        {87, 0, 41},
        {40, SV_ERROR_NOTIMPLEMENTED, 0},
    };
    for (const auto &c : cases) {
        int32_t answer = -7;
        EXPECT_EQ(query(c.cmd, &answer), c.result) << c.cmd;
        EXPECT_EQ(answer, c.answer) << c.cmd;
    }
    int32_t answer = 0;
    query(SV_QUERY_HW_EPLDTYPE, &answer);
    // The log prints the command and answer in decimal, so 0x10010 appears as 65552.
    EXPECT_EQ(log.last(), "board=PCI0 op=74 cmd=132 par=0 answer=65552 result=0");
}

// Device 0 lists modules 0 to 8. Every entry answers 1 at 24 and 9 at 28, a name in 32 bytes at 48
// and a description in 64 bytes at 80. Each also has a nonzero stamp at 36 and zero at 44.
TEST_F(ModelTest, VersionListIsDriverRunningVersionsAndSixFlashAreas) {
    open();
    struct Case {
        int32_t module;
        const char *name;
        uint32_t version;
        const char *description;
    } cases[] = {
        {0, "qeldriver", 0x40700, "QELDriver PCI0"},
        {1, "pciversion", 0x0502010C, "pci 2.1.12.5"},
        {2, "clock", 0x00020012, "clock 2.0.18"},
        {3, "flash", 0x0502010C, "virtex   20110913 ct3"},
        {4, "flash", 0x0502010C, "spartan  20101215 2.0.18"},
        {5, "flash", 0x0502010C, "firmware"},
        {6, "flash", 0x0502010C, "virtex   20110606 pciid79"},
        {7, "flash", 0x0502010C, "spartan  20101215 1.10.3"},
        {8, "flash", 0x0502010C, "firmware"},
    };
    for (const auto &c : cases) {
        auto r = version(0, c.module);
        ASSERT_EQ(geti(r, 12), 0) << c.module;
        EXPECT_EQ(get32(r, 24), 1u);
        EXPECT_EQ(get32(r, 28), 9u);
        EXPECT_EQ(get32(r, 32), c.version) << c.module;
        EXPECT_EQ(text_at(r, 48, 32), c.name) << c.module;
        EXPECT_EQ(text_at(r, 80, 64), c.description) << c.module;
        EXPECT_NE(get32(r, 36), 0u) << c.module;
        EXPECT_EQ(get32(r, 44), 0u);
    }
    auto area3 = version(0, 3);
    EXPECT_EQ(get32(area3, 36), 0x13092011u); // day 13, month 09, year 2011
    EXPECT_EQ(get32(area3, 40), 0x00021000u); // 10:02
    EXPECT_EQ(log.last(), "board=PCI0 op=63 device=0 module=3 result=0");
}

TEST_F(ModelTest, VersionListEndsWithParameterError) {
    open();
    // Module 9 is one past the last entry, and 0 is the only device, so each of these pairs is a
    // parameter error.
    for (auto [device, module] : {std::pair{0, 9}, {0, -1}, {1, 0}, {-1, 0}}) {
        auto r = version(device, module);
        EXPECT_EQ(geti(r, 12), SV_ERROR_PARAMETER) << device << "," << module;
    }
}

// The version_error entry names device 0, module 3 and result 83, and it changes only that entry;
// its neighbours still answer 0.
TEST_F(ModelTest, VersionFaultAnswersOneEntryWithItsResult) {
    BoardConfig config = default_board();
    config.faults.version_error.push_back({0, 3, 83});
    make(config);
    open();
    EXPECT_EQ(geti(version(0, 3), 12), 83);
    EXPECT_EQ(geti(version(0, 2), 12), 0);
    EXPECT_EQ(geti(version(0, 4), 12), 0);
}

// The answer puts the installed and recommended versions first and then the other Firmware fields
// in order. The struct's first value 9 therefore moves to the ninth word, and word i sits at 16 +
// 4 * i.
TEST_F(ModelTest, FirmwareAnswerCarriesInstalledRecommendedAndExtras) {
    BoardConfig config = default_board();
    config.firmware = Firmware{9, {2, 1, 13, 15}, {2, 1, 13, 14}, 0x010203, 0x010202, 5, 6, 7, 8};
    make(config);
    open();
    auto r = record(LUMSTAGE_OP_FIRMWARE, sizeof(lumstage_firmware));
    ASSERT_EQ(result_of(r), 0);
    const uint32_t expected[] = {2, 1, 13, 15, 2, 1, 13, 14, 9, 0x010203, 0x010202, 5, 6, 7, 8};
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(get32(r, 16 + 4 * i), expected[i]) << i;
}

// Every byte of the image has its low bit set, so none is zero. The image fills 4923827 of the
// 8388608 lent bytes, and the digest covers all of them, padding included.
TEST_F(ModelTest, FlashStoresVersionDescriptionDigestAndReportsThem) {
    open();
    std::vector<uint8_t> image(4923827);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 31 + 7) | 1;
    std::string desc = "virtex   20120305 ct4";
    auto r = flash(3, image, 8388608, desc);
    ASSERT_EQ(geti(r, 12), 0);

    std::vector<uint8_t> whole(8388608, 0);
    std::copy(image.begin(), image.end(), whole.begin());
    const std::string digest = qel::Sha256::hex(qel::Sha256::of(whole.data(), whole.size()));
    EXPECT_EQ(log.last(), "board=PCI0 op=78 target=3 mode=12 fwversion=0x0f02010d length=8388608 "
                          "sha256=" + digest + " desc='virtex   20120305 ct4' result=0");

    // The flash updates the model's area, saves it to the store under board name and target, and
    // the version entry then reports the new version and description.
    FlashArea a = model->area(3);
    EXPECT_EQ(a.version, 0x0F02010Du);
    EXPECT_EQ(a.description, desc);
    EXPECT_EQ(a.sha256, digest);
    EXPECT_EQ(a.upgrademode, 12);
    EXPECT_TRUE(a.flashed);
    EXPECT_EQ(store.kept.at({"PCI0", 3}).sha256, digest);

    auto v = version(0, 3);
    EXPECT_EQ(get32(v, 32), 0x0F02010Du);
    EXPECT_EQ(text_at(v, 80, 64), desc);
    // Words 36 and 40 are the fixed stamp from now in BCD, laid out as for area 3 in the version
    // list test.
    EXPECT_EQ(get32(v, 36), 0x17052024u);
    EXPECT_EQ(get32(v, 40), 0x00410900u);
    EXPECT_EQ(text_at(version(0, 4), 80, 64), "spartan  20101215 2.0.18"); // others unchanged
}

// The last nonzero byte of each image is byte image_size, which is the length the limit is checked
// against even though the buffer is 8388608 bytes. Targets 3 and 6, whose default descriptions
// name virtex, take up to 6291456 bytes; 4, 5, 7 and 8 take 1048576. Only 3 to 8 are valid
// targets.
TEST_F(ModelTest, FlashChecksTargetAndTheImageLimitOfItsChip) {
    open();
    struct Case {
        int32_t target;
        uint32_t image_size; // up to the last non-zero byte
        int32_t result;
    } cases[] = {
        {3, 6291456, 0},
        {6, 6291457, SV_ERROR_FLASH_WRITE},
        {4, 1048576, 0},
        {4, 1048577, SV_ERROR_FLASH_WRITE},
        {5, 1048577, SV_ERROR_FLASH_WRITE},
        {7, 1048577, SV_ERROR_FLASH_WRITE},
        {8, 1048576, 0},
        {2, 16, SV_ERROR_PARAMETER},
        {9, 16, SV_ERROR_PARAMETER},
        {-3, 16, SV_ERROR_PARAMETER},
    };
    for (const auto &c : cases) {
        const FlashArea before = model->area(c.target);
        std::vector<uint8_t> image(c.image_size, 0);
        image.back() = 0x5A; // zeros in the middle still count, only the tail is padding
        auto r = flash(c.target, image, 8388608, "firmware", 0x0F02010D);
        EXPECT_EQ(geti(r, 12), c.result) << c.target << " " << c.image_size;
        // A refused flash leaves the area's digest as it was and saves nothing new to the store.
        if (c.result != 0) {
            EXPECT_EQ(model->area(c.target).sha256, before.sha256) << c.target;
            auto kept = store.kept.find({"PCI0", c.target});
            EXPECT_TRUE(kept == store.kept.end() || kept->second.sha256 == before.sha256)
                << c.target;
        } else {
            EXPECT_EQ(model->area(c.target).version, 0x0F02010Du) << c.target;
        }
        // Frees the 8388608-byte buffer before the next case.
        buffers.clear();
    }
}

// A 200-character description fits the 256-byte buffer, so the cut to 63 is made by the model,
// both in the area and in the version entry.
TEST_F(ModelTest, FlashDescriptionIsCutTo63Characters) {
    open();
    std::string desc(200, 'd');
    desc.replace(0, 6, "virtex");
    auto r = flash(3, {1, 2, 3}, 4096, desc);
    ASSERT_EQ(geti(r, 12), 0);
    EXPECT_EQ(model->area(3).description, desc.substr(0, 63));
    EXPECT_EQ(text_at(version(0, 3), 80, 64), desc.substr(0, 63));
}

// Address 0x1000 was never lent, so reading the image fails with SV_ERROR_TRANSFER. The logged
// digest is then 64 zeros and the area stays unflashed.
TEST_F(ModelTest, FlashThatCannotReadTheCallersBuffersFails) {
    open();
    auto r = record(LUMSTAGE_OP_FLASH, sizeof(lumstage_flash));
    put32(r, 16, 0x1000);
    put32(r, 32, 8388608);
    put32(r, 40, 3);
    EXPECT_EQ(result_of(r), SV_ERROR_TRANSFER);
    EXPECT_NE(log.last().find("sha256=" + std::string(64, '0')), std::string::npos);
    EXPECT_FALSE(model->area(3).flashed);

    // Over kMaxFlashBuffer the result becomes SV_ERROR_PARAMETER even though the buffer is still
    // unreadable, so the length is checked before caller memory is read.
    put32(r, 32, BoardModel::kMaxFlashBuffer + 1);
    EXPECT_EQ(result_of(r), SV_ERROR_PARAMETER);
}

// A flash_target fault fails only its own target; other targets still flash.
TEST_F(ModelTest, FlashFaultsLeaveTheAreaUnchanged) {
    BoardConfig config = default_board();
    config.faults.flash_target[5] = SV_ERROR_FLASH_VERIFY;
    make(config);
    open();
    EXPECT_EQ(geti(flash(5, {1}, 64, "firmware"), 12), SV_ERROR_FLASH_VERIFY);
    EXPECT_FALSE(model->area(5).flashed);
    EXPECT_EQ(geti(flash(4, {1}, 64, "spartan"), 12), 0);

    store.refuse = true; // the board cannot keep what it wrote
    // The store's refusal becomes SV_ERROR_FLASH_WRITE, and the area is not marked flashed.
    EXPECT_EQ(geti(flash(6, {1}, 64, "virtex"), 12), SV_ERROR_FLASH_WRITE);
    EXPECT_FALSE(model->area(6).flashed);
}

// An opcode fault answers each request of that opcode with its result, logged with the request's
// fields, and leaves other opcodes alone.
TEST_F(ModelTest, OpcodeFaultAnswersEveryRequestOfThatOpcode) {
    BoardConfig config = default_board();
    config.faults.opcode[18] = 83;
    config.faults.opcode[78] = SV_ERROR_FLASH_ERASETIMEOUT;
    make(config);
    open();
    auto c = record(LUMSTAGE_OP_CONTROL, sizeof(lumstage_control));
    put32(c, 16, 73);
    EXPECT_EQ(result_of(c), 83);
    EXPECT_EQ(log.last(), "board=PCI0 op=18 command=73 result=83");
    EXPECT_EQ(geti(flash(3, {1}, 64, "virtex"), 12), SV_ERROR_FLASH_ERASETIMEOUT);
    EXPECT_FALSE(model->area(3).flashed);
    int32_t answer = 0;
    EXPECT_EQ(query(SV_QUERY_DEVTYPE, &answer), 0);

    // Faulting opcode 15 makes the open itself answered at once with SV_ERROR_DEVICEINUSE instead
    // of pending.
    BoardConfig refused = default_board();
    refused.faults.opcode[15] = SV_ERROR_DEVICEINUSE;
    make(refused);
    auto r = open_request();
    EXPECT_EQ(model->request(session, LUMSTAGE_IOCTL_DIRECT, r, 1), Outcome::Answered);
    EXPECT_EQ(geti(r, 12), SV_ERROR_DEVICEINUSE);
}

// Control commands 73, 85 and 87 succeed, while 74 is not implemented.
TEST_F(ModelTest, ControlCommands) {
    open();
    for (auto [command, result] : {std::pair{73, 0}, {85, 0}, {87, 0}, {74, SV_ERROR_NOTIMPLEMENTED}}) {
        auto r = record(LUMSTAGE_OP_CONTROL, sizeof(lumstage_control));
        put32(r, 16, uint32_t(command));
        EXPECT_EQ(result_of(r), result) << command;
    }
}

// The text field starts at 24 and is 512 bytes wide. A trailing newline is dropped from the trace
// line, and a field filled to the end with no terminator still gives one 512-character line. The
// main log shows only opcode and result.
TEST_F(ModelTest, TraceTextsGoToTheTraceLogOnePerLine) {
    open();
    auto r = record(LUMSTAGE_OP_TRACE, sizeof(lumstage_trace));
    put_text(r, 24, 512, "sv_query(sv,cmd=13/SV_QUERY_DEVTYPE,par=0,*presult=23/00000017) = SV_OK\n");
    EXPECT_EQ(result_of(r), 0);
    auto unterminated = record(LUMSTAGE_OP_TRACE, sizeof(lumstage_trace));
    std::fill(unterminated.begin() + 24, unterminated.end(), 'x');
    EXPECT_EQ(result_of(unterminated), 0);
    ASSERT_EQ(trace.lines().size(), 2u);
    EXPECT_EQ(trace.lines()[0], "sv_query(sv,cmd=13/SV_QUERY_DEVTYPE,par=0,*presult=23/00000017) = SV_OK");
    EXPECT_EQ(trace.lines()[1], std::string(512, 'x'));
    EXPECT_EQ(log.last(), "board=PCI0 op=39 result=0");
}

// The subcode goes at 28 and the inputs at 16, 20 and 24. Subcode 5 accepts the base 0x40000000
// that subcode 6 answers and refuses 0x40001000; subcode 7 is not implemented.
TEST_F(ModelTest, MemoryWindows) {
    open();
    struct Case {
        int32_t subcode;
        uint32_t in4, in5, in6;
        int32_t result;
        std::vector<std::pair<size_t, uint32_t>> words;
    } cases[] = {
        {0, 0, 0, 0, 0, {{32, 0xD0000000u}, {36, 0x1000000u}, {40, 1}}},
        {10, 0, 0, 0, 0, {{32, 0xDF000000u}, {36, 0x10000u}, {40, 3}}},
        {6, 0, 0, 0xFFFFFFFFu, 0, {{16, 0x40000000u}, {20, 0}, {24, 0x10000u}}},
        {5, 0x40000000u, 0, 0x10000u, 0, {}},
        {5, 0x40001000u, 0, 0x10000u, SV_ERROR_PARAMETER, {}},
        {7, 0, 0, 0, SV_ERROR_NOTIMPLEMENTED, {}},
    };
    for (const auto &c : cases) {
        auto r = record(LUMSTAGE_OP_WINDOW, sizeof(lumstage_window));
        put32(r, 16, c.in4);
        put32(r, 20, c.in5);
        put32(r, 24, c.in6);
        put32(r, 28, uint32_t(c.subcode));
        EXPECT_EQ(result_of(r), c.result) << c.subcode;
        for (auto [offset, value] : c.words)
            EXPECT_EQ(get32(r, offset), value) << c.subcode << " +" << offset;
    }
}

// Each send lends the buffer again and puts the board offset's low word at 36 and its high word at
// 64.
TEST_F(ModelTest, TransferMovesDataBetweenCallerAndBoardMemory) {
    open();
    std::vector<uint8_t> out(100000), in(100000, 0);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i * 13);
    auto send = [&](std::vector<uint8_t> &buf, bool read, uint64_t offset, uint32_t count) {
        uint64_t at = memory.lend(buf.data(), buf.size());
        auto r = record(LUMSTAGE_OP_TRANSFER, sizeof(lumstage_transfer));
        put32(r, 16, uint32_t(at));
        put32(r, 20, uint32_t(at >> 32));
        put32(r, 24, count);
        put32(r, 28, read ? 1 : 0);
        put32(r, 36, uint32_t(offset));
        put32(r, 64, uint32_t(offset >> 32));
        return result_of(r);
    };
    EXPECT_EQ(send(out, false, 0x123456, 100000), 0);
    EXPECT_EQ(send(in, true, 0x123456, 100000), 0);
    EXPECT_EQ(in, out);
    // Eleven bytes from kSize - 10 would end one byte past board memory, and an offset of 1 << 32
    // is past it entirely; both are parameter errors. A count beyond the 100000 lent bytes instead
    // fails in caller memory, as a transfer error.
    EXPECT_EQ(send(in, true, BoardMemory::kSize - 10, 11), SV_ERROR_PARAMETER);
    EXPECT_EQ(send(in, true, uint64_t(1) << 32, 1), SV_ERROR_PARAMETER);
    EXPECT_EQ(send(in, true, 0, 100001), SV_ERROR_TRANSFER); // beyond the caller's buffer
}

// Each record is zeroed and sized for its opcode, the checked words are fixed answers, and the log
// gives only opcode and result.
TEST_F(ModelTest, StatusAndHardwareWords) {
    open();
    struct Case {
        uint32_t opcode;
        uint32_t size;
        std::vector<std::pair<size_t, uint32_t>> words;
    } cases[] = {
        {21, 160, {{44, 1920}, {48, 1080}, {72, 30}, {96, 1}}},
        {26, 128, {{16, 2}, {24, 0x00010001}}},
        {42, 164, {{60, 23}, {28, 90061}, {88, 25}, {24, 4096}, {52, 2048}}},
        {17, 88, {{76, 2}, {80, 4}}},
        {108, 68, {{16, 1}, {20, 1}, {24, 1}, {28, 1}, {32, 1}}},
    };
    for (const auto &c : cases) {
        auto r = record(c.opcode, c.size);
        EXPECT_EQ(result_of(r), 0) << c.opcode;
        for (auto [offset, value] : c.words)
            EXPECT_EQ(get32(r, offset), value) << c.opcode << " +" << offset;
        EXPECT_EQ(log.last(), "board=PCI0 op=" + std::to_string(c.opcode) + " result=0");
    }
}

// Raster index 4 answers 6 at 20 and a name at 56. Index 6 is refused as a parameter error, yet 6
// is still written at 20.
TEST_F(ModelTest, RasterMonitorClockAndStatusPair) {
    open();
    auto raster = record(LUMSTAGE_OP_RASTER, sizeof(lumstage_raster));
    put32(raster, 16, 4);
    EXPECT_EQ(result_of(raster), 0);
    EXPECT_EQ(geti(raster, 20), 6);
    EXPECT_EQ(text_at(raster, 56, 332), "HD 1920x1080 25i");
    put32(raster, 16, 6);
    EXPECT_EQ(result_of(raster), SV_ERROR_PARAMETER);
    EXPECT_EQ(geti(raster, 20), 6);

    // Monitor 2 answers bytes 48 and 49 and a name at 56.
    auto monitor = record(LUMSTAGE_OP_MONITOR, sizeof(lumstage_monitor));
    put32(monitor, 16, 2);
    EXPECT_EQ(result_of(monitor), 0);
    EXPECT_EQ(monitor[48], 0x00);
    EXPECT_EQ(monitor[49], 0xFF);
    EXPECT_EQ(text_at(monitor, 56, 56), "MorvaX monitor 2");

    // The clock answers eight words starting at 48.
    auto clock = record(LUMSTAGE_OP_CLOCK, sizeof(lumstage_clock));
    EXPECT_EQ(result_of(clock), 0);
    const uint32_t expected[] = {2012, 3, 6, 2, 13, 30, 19, 500000};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(get32(clock, 48 + 4 * i), expected[i]) << i;

    auto pair = record(LUMSTAGE_OP_STATUSPAIR, sizeof(lumstage_statuspair));
    EXPECT_EQ(result_of(pair), 0);
    EXPECT_EQ(get32(pair, 16 + 4), 0x1001u);
    EXPECT_EQ(get32(pair, 280 + 4 * 33), 0x2021u);
}

// Each request asks for 512 bytes in word 16, and the length actually returned comes back in the
// same word. The first three answer 512, 512 and 100; the fourth starts over with the same bytes
// as the first.
TEST_F(ModelTest, DataSequenceComesIn512512And100ByteChunksThenStartsOver) {
    open();
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> first;
    for (int i = 0; i < 4; ++i) {
        auto r = record(LUMSTAGE_OP_DRIVERDATA, sizeof(lumstage_driverdata));
        put32(r, 16, 512);
        ASSERT_EQ(result_of(r), 0);
        lengths.push_back(get32(r, 16));
        if (i == 0)
            first.assign(r.begin() + 24, r.end());
        if (i == 3) {
            EXPECT_EQ(std::vector<uint8_t>(r.begin() + 24, r.end()), first);
        }
    }
    EXPECT_EQ(lengths, (std::vector<uint32_t>{512, 512, 100, 512}));

    // Asking for more than 512 bytes is a parameter error.
    auto bad = record(LUMSTAGE_OP_DRIVERDATA, sizeof(lumstage_driverdata));
    put32(bad, 16, 513);
    EXPECT_EQ(result_of(bad), SV_ERROR_PARAMETER);
}

// silent() picks out records of silent opcodes without needing a session. request then returns
// Silent, leaves the record exactly as sent, and logs result=none.
TEST_F(ModelTest, SilentOpcodesAreNeverAnswered) {
    BoardConfig config = default_board();
    config.faults.silent = {74};
    make(config);
    open();
    auto r = record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
    put32(r, 16, SV_QUERY_DEVTYPE);
    put32(r, 4, session.client_key);
    const auto sent = r;
    EXPECT_TRUE(model->silent(r));
    EXPECT_FALSE(model->slow(r));
    EXPECT_EQ(model->request(session, LUMSTAGE_IOCTL_DIRECT, r, 1), Outcome::Silent);
    EXPECT_EQ(r, sent);
    EXPECT_EQ(log.last(), "board=PCI0 op=74 cmd=13 par=0 result=none");
}

// slow() is true only for flash records while flash_delay_ms is set, and a slow flash is not
// silent. Through request the delayed flash still completes with result 0.
TEST_F(ModelTest, DelayedFlashIsSlowOtherRequestsAreNot) {
    BoardConfig config = default_board();
    config.faults.flash_delay_ms = 50;
    make(config);
    EXPECT_TRUE(model->slow(record(LUMSTAGE_OP_FLASH, 64)));
    EXPECT_FALSE(model->slow(record(LUMSTAGE_OP_QUERY, 28)));
    EXPECT_FALSE(model->silent(record(LUMSTAGE_OP_FLASH, 64)));
    open();
    EXPECT_EQ(geti(flash(4, {9}, 16, "spartan"), 12), 0);
}

// After areas 3 and 4 are flashed, the model is rebuilt twice over the same store with a fresh
// session each time. Both times the flashed areas load back.
TEST_F(ModelTest, RestartKeepsFlashedAreasAndCanReportThemAsRunning) {
    open();
    ASSERT_EQ(geti(flash(3, {1}, 16, "virtex   20120305 ct4"), 12), 0);
    ASSERT_EQ(geti(flash(4, {1}, 16, "spartan  20110628 2.0.19", 0x1300002), 12), 0);

    for (bool report : {false, true}) {
        BoardConfig config = default_board();
        config.report_flashed_after_restart = report;
        make(config);
        session = Session{};
        open();
        EXPECT_EQ(text_at(version(0, 3), 80, 64), "virtex   20120305 ct4");
        EXPECT_EQ(get32(version(0, 4), 32), 0x1300002u);
        // Area 3 was flashed with the default fwversion 0x0F02010D and area 4 with 0x1300002.
        // Modules 1 and 2 report these only when report_flashed_after_restart is set, and their
        // defaults otherwise.
        EXPECT_EQ(get32(version(0, 1), 32), report ? 0x0F02010Du : 0x0502010Cu) << report;
        EXPECT_EQ(get32(version(0, 2), 32), report ? 0x1300002u : 0x00020012u) << report;
    }
}

// Block access needs no open. Reads and writes must end at or before kSize, and memory never
// written reads as zeros.
TEST_F(ModelTest, BlockTransfersStayInsideBoardMemory) {
    std::vector<uint8_t> data(5000, 0xAB), back;
    EXPECT_TRUE(model->write_block(BoardMemory::kSize - 5000, data.data(), 5000));
    EXPECT_TRUE(model->read_block(BoardMemory::kSize - 5000, 5000, &back));
    EXPECT_EQ(back, data);
    EXPECT_TRUE(model->read_block(0, 16, &back));
    EXPECT_EQ(back, std::vector<uint8_t>(16, 0)); // never written: zeros
    EXPECT_FALSE(model->write_block(BoardMemory::kSize - 4999, data.data(), 5000));
    EXPECT_FALSE(model->read_block(BoardMemory::kSize, 1, &back));
    // A count of 0xFFFFFFFF from offset 0 runs past board memory and fails.
    EXPECT_FALSE(model->read_block(0, 0xFFFFFFFFu, &back));
}

} // namespace
} // namespace qelboard::test
