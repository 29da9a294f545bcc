// The board served as a driver device, driven through the platform's device services as the
// library drives it.
#include "clients.h"
#include "driver_transport.h"
#include "fakes.h"
#include "process_memory.h"
#include "qeloem.h"
#include "sha256.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qelboard::test {
namespace {

class DriverTransportTest : public ::testing::Test {
protected:
    // Builds a model with only memory and log services, starts it, then serves it as a device. A
    // failed ASSERT here returns from serve alone, so the calling test keeps running with a null
    // model or transport. The tests below pass raw pointers to their own vectors in requests
    // without lending them first, since memory is a ProcessMemory over this process.
    void serve(BoardConfig config = default_board()) {
        use_fresh_namespace("drv");
        BoardModel::Services services;
        services.memory = &memory;
        services.log = &log;
        model = std::make_unique<BoardModel>(std::move(config), services);
        std::string error;
        ASSERT_TRUE(model->start(&error)) << error;
        transport = DriverTransport::create(*model, &error);
        ASSERT_TRUE(transport) << error;
    }
    // Closes the handle before destroying the transport that serves it.
    void TearDown() override {
        client.close();
        transport.reset();
    }
    // Opens the default device name, then runs the handshake, which leaves an open request pending
    // on the handle (see open_request) whose answer carries the key later requests use.
    void connect() {
        ASSERT_TRUE(client.open("QELDriver0")) << GetLastError();
        ASSERT_TRUE(client.handshake());
    }
    int32_t query(int32_t cmd, int32_t *answer) {
        auto r = request_record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
        put32(r, 16, uint32_t(cmd));
        // The answer word at 24 is read whatever the result, so after a failure it holds whatever
        // the board left there.
        int32_t result = client.call(r);
        *answer = geti(r, 24);
        return result;
    }

    ProcessMemory memory;
    MemorySink log;
    std::unique_ptr<BoardModel> model;
    std::unique_ptr<DriverTransport> transport;
    DeviceClient client;
};

// The open's answer is already in place while its request stays pending. Unit 3 lands in bits 24
// to 27 of the key word at 24, the trace flags at 32 and the driver version at 36.
TEST_F(DriverTransportTest, OpenStaysPendingWithItsAnswerInPlace) {
    BoardConfig config = default_board();
    config.unit = 3;
    config.trace_flags = 2;
    serve(config);
    connect();
    const auto &answer = client.open_answer();
    EXPECT_EQ(geti(answer, 12), 0);
    EXPECT_EQ((get32(answer, 24) >> 24) & 0xF, 3u);
    EXPECT_EQ(geti(answer, 32), 2);
    EXPECT_EQ(get32(answer, 36), 0x40700u);
    EXPECT_EQ(client.open_request().ov.Internal, ULONG_PTR(STATUS_PENDING));
    int32_t devtype = 0;
    EXPECT_EQ(query(SV_QUERY_DEVTYPE, &devtype), 0);
    EXPECT_EQ(devtype, 23);
    // Still pending after other requests came and went.
    DWORD transferred = 0;
    // With bWait FALSE, GetOverlappedResult on a request still in flight fails with
    // ERROR_IO_INCOMPLETE instead of blocking, which shows the open outlived the query.
    EXPECT_FALSE(GetOverlappedResult(client.handle(), &client.open_request().ov, &transferred, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
}

// CancelIo aborts the pending open, and ending the open also ends its key. Queries then fail the
// key check until a new handshake.
TEST_F(DriverTransportTest, CancelEndsTheOpenAndItsKey) {
    serve();
    connect();
    ASSERT_TRUE(CancelIo(client.handle()));
    DWORD transferred = 0;
    EXPECT_FALSE(GetOverlappedResult(client.handle(), &client.open_request().ov, &transferred, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    int32_t devtype = -1;
    EXPECT_EQ(query(SV_QUERY_DEVTYPE, &devtype), SV_ERROR_SVMAGIC);
    // A new open on the same handle gets a new key.
    const uint32_t old_key = client.key();
    ASSERT_TRUE(client.handshake());
    EXPECT_NE(client.key(), old_key);
    EXPECT_EQ(query(SV_QUERY_DEVTYPE, &devtype), 0);
}

// Only one client may hold the device open. A second one is refused with ERROR_ACCESS_DENIED until
// the first closes.
TEST_F(DriverTransportTest, DeviceIsExclusive) {
    serve();
    connect();
    DeviceClient second;
    EXPECT_FALSE(second.open("QELDriver0"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    client.close();
    EXPECT_TRUE(second.open("QELDriver0")) << GetLastError();
    EXPECT_TRUE(second.handshake());
}

// The refuse_open fault gives the same error as a device already held by another client, so a
// caller cannot tell the two apart.
TEST_F(DriverTransportTest, RefusedOpenLooksLikeABusyDevice) {
    BoardConfig config = default_board();
    config.faults.refuse_open = true;
    serve(config);
    EXPECT_FALSE(client.open("QELDriver0"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The served name follows family and instance: RAW family with instance 2 is served as MorvaRAW2,
// and the default QELDriver0 name does not exist at all.
TEST_F(DriverTransportTest, FamiliesHaveTheirDeviceNames) {
    BoardConfig config = default_board();
    config.family = Family::RAW;
    config.instance = 2;
    serve(config);
    EXPECT_FALSE(client.open("QELDriver0"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(client.open("MorvaRAW2")) << GetLastError();
    EXPECT_EQ(transport->device(), "MorvaRAW2");
}

// A second transport for a board already served fails, and its error text names the device.
TEST_F(DriverTransportTest, SecondServerForTheSameDeviceIsRefused) {
    serve();
    std::string error;
    EXPECT_FALSE(DriverTransport::create(*model, &error));
    EXPECT_NE(error.find("QELDriver0"), std::string::npos) << error;
}

// The pattern i % 251 + 1 is never zero, so the first 403026 bytes differ from the zero tail. The
// digest still covers all 8388608 bytes of the buffer.
TEST_F(DriverTransportTest, FlashReadsImageAndDescriptionFromTheCaller) {
    serve();
    connect();
    std::vector<uint8_t> buffer(8388608, 0), desc(256, 0);
    for (size_t i = 0; i < 403026; ++i)
        buffer[i] = uint8_t(i % 251 + 1);
    const std::string text = "spartan  20110628 2.0.19";
    std::copy(text.begin(), text.end(), desc.begin());
    auto r = request_record(LUMSTAGE_OP_FLASH, sizeof(lumstage_flash));
    const uint64_t image = reinterpret_cast<uintptr_t>(buffer.data());
    const uint64_t description = reinterpret_cast<uintptr_t>(desc.data());
    // Each 64-bit address is split into low and high words. Word 32 holds the buffer length, 36
    // the mode, 40 the target area and 44 the firmware version, the same fields the log line
    // reports.
    put32(r, 16, uint32_t(image));
    put32(r, 20, uint32_t(image >> 32));
    put32(r, 24, uint32_t(description));
    put32(r, 28, uint32_t(description >> 32));
    put32(r, 32, 8388608);
    put32(r, 36, 12);
    put32(r, 40, 4);
    put32(r, 44, 0x0F02010D);
    EXPECT_EQ(client.call(r), 0);
    EXPECT_EQ(get32(r, 4), uint32_t(LUMSTAGE_MAGIC));
    const std::string digest = qel::Sha256::hex(qel::Sha256::of(buffer.data(), buffer.size()));
    // Area 4 took the digest of the whole buffer and the description text, and the log line
    // carries each field of the request.
    EXPECT_EQ(model->area(4).sha256, digest);
    EXPECT_EQ(model->area(4).description, text);
    EXPECT_EQ(log.last(), "board=PCI0 op=78 target=4 mode=12 fwversion=0x0f02010d length=8388608 "
                          "sha256=" + digest + " desc='" + text + "' result=0");
}

// A flash held back by the flash_delay_ms fault stays pending while three queries on the same
// handle are answered. The transport therefore has to keep serving other requests while one is
// still in flight.
TEST_F(DriverTransportTest, SlowFlashDoesNotHoldUpOtherRequestsOnTheHandle) {
    BoardConfig config = default_board();
    config.faults.flash_delay_ms = 600000; // ended by stop() below
    serve(config);
    connect();
    std::vector<uint8_t> buffer(64, 1), desc(256, 0);
    auto flash = request_record(LUMSTAGE_OP_FLASH, sizeof(lumstage_flash));
    put32(flash, 16, uint32_t(reinterpret_cast<uintptr_t>(buffer.data())));
    put32(flash, 20, uint32_t(uint64_t(reinterpret_cast<uintptr_t>(buffer.data())) >> 32));
    put32(flash, 24, uint32_t(reinterpret_cast<uintptr_t>(desc.data())));
    put32(flash, 28, uint32_t(uint64_t(reinterpret_cast<uintptr_t>(desc.data())) >> 32));
    // Mode at 36 is left zero here; only the buffers, length and target 5 matter.
    put32(flash, 32, 64);
    put32(flash, 40, 5);
    Pending pending;
    DWORD error = 0;
    // start issues the request overlapped; false with ERROR_IO_PENDING means it is in flight.
    ASSERT_FALSE(client.start(flash, pending, LUMSTAGE_IOCTL_DIRECT, &error));
    ASSERT_EQ(error, ERROR_IO_PENDING);

    for (int i = 0; i < 3; ++i) {
        int32_t serial = 0;
        EXPECT_EQ(query(SV_QUERY_SERIALNUMBER, &serial), 0);
        EXPECT_EQ(serial, 23000042);
    }
    EXPECT_EQ(pending.ov.Internal, ULONG_PTR(STATUS_PENDING)); // the flash is still being written

    model->stop(); // the board finishes writing now
    DWORD transferred = 0;
    // Waits for the flash to complete. The result word at 12 is then read from the same record,
    // which also served as the output buffer.
    ASSERT_TRUE(GetOverlappedResult(client.handle(), &pending.ov, &transferred, TRUE));
    EXPECT_EQ(geti(flash, 12), 0);
    EXPECT_TRUE(model->area(5).flashed);
}

// With immediate off, even a query goes pending first, and its answer arrives only through the
// overlapped wait.
TEST_F(DriverTransportTest, BoardThatIsNotImmediateAnswersEveryRequestLater) {
    BoardConfig config = default_board();
    config.faults.immediate = false;
    serve(config);
    connect();
    auto r = request_record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
    put32(r, 16, SV_QUERY_HW_EPLDTYPE);
    Pending p;
    DWORD error = 0;
    EXPECT_FALSE(client.start(r, p, LUMSTAGE_IOCTL_DIRECT, &error));
    EXPECT_EQ(error, ERROR_IO_PENDING);
    DWORD transferred = 0;
    ASSERT_TRUE(GetOverlappedResult(client.handle(), &p.ov, &transferred, TRUE));
    EXPECT_EQ(geti(r, 12), 0);
    EXPECT_EQ(geti(r, 24), 0x10010);
}

// Opcode 63 is listed as silent, so the version request is never answered. Other requests still go
// through, only CancelIo ends the silent one, and the log records result=none for it.
TEST_F(DriverTransportTest, SilentRequestPendsUntilCancelled) {
    BoardConfig config = default_board();
    config.faults.silent = {63};
    serve(config);
    connect();
    auto r = request_record(LUMSTAGE_OP_VERSION, sizeof(lumstage_version));
    Pending p;
    DWORD error = 0;
    ASSERT_FALSE(client.start(r, p, LUMSTAGE_IOCTL_DIRECT, &error));
    EXPECT_EQ(error, ERROR_IO_PENDING);
    int32_t devtype = 0;
    EXPECT_EQ(query(SV_QUERY_DEVTYPE, &devtype), 0); // the handle still works
    ASSERT_TRUE(CancelIo(client.handle()));
    DWORD transferred = 0;
    EXPECT_FALSE(GetOverlappedResult(client.handle(), &p.ov, &transferred, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "board=PCI0 op=63 device=0 module=0 result=none"), lines.end());
}

// Cases 1 and 2 have a size word that disagrees with the record length, case 3 is shorter than the
// 16-byte header, and case 4 is a well-formed record under an unknown control code. Whether
// DeviceIoControl fails at once or goes pending and fails on the wait, each must end with
// ERROR_INVALID_PARAMETER. The handle must still serve a good query afterwards.
TEST_F(DriverTransportTest, MalformedRequestsAreRefused) {
    serve();
    connect();
    struct Case {
        const char *what;
        uint32_t code;
        uint32_t size_word;
        uint32_t bytes;
    } cases[] = {
        {"size word larger than the record", LUMSTAGE_IOCTL_DIRECT, 64, 28},
        {"size word smaller than the record", LUMSTAGE_IOCTL_DIRECT, 20, 28},
        {"shorter than a header", LUMSTAGE_IOCTL_DIRECT, 8, 8},
        {"unknown control code", 0x104, 28, 28},
    };
    // Each case sends the same vector as input and output buffer, carrying the client's real key
    // so only the named flaw is wrong.
    for (const auto &c : cases) {
        std::vector<uint8_t> r(c.bytes, 0);
        put32(r, 0, c.size_word);
        put32(r, 4, client.key());
        put32(r, 8, LUMSTAGE_OP_QUERY);
        Pending p;
        DWORD returned = 0;
        BOOL done = DeviceIoControl(client.handle(), c.code, r.data(), DWORD(r.size()), r.data(),
                                    DWORD(r.size()), &returned, &p.ov);
        DWORD error = done ? 0 : GetLastError();
        // A pending request is waited for, so a refusal that comes late is judged the same as one
        // that comes at once.
        if (!done && error == ERROR_IO_PENDING) {
            done = GetOverlappedResult(client.handle(), &p.ov, &returned, TRUE);
            error = done ? 0 : GetLastError();
        }
        EXPECT_FALSE(done) << c.what;
        EXPECT_EQ(error, ERROR_INVALID_PARAMETER) << c.what;
    }
    int32_t devtype = 0;
    EXPECT_EQ(query(SV_QUERY_DEVTYPE, &devtype), 0);
}

// The buffered control code carries the same record layout as the direct one and gets the same
// answer.
TEST_F(DriverTransportTest, BufferedCodeCarriesTheSameRecords) {
    serve();
    connect();
    auto r = request_record(LUMSTAGE_OP_QUERY, sizeof(lumstage_query));
    put32(r, 16, SV_QUERY_HW_FLASHSIZE);
    EXPECT_EQ(client.call(r, LUMSTAGE_IOCTL_BUFFERED), 0);
    EXPECT_EQ(geti(r, 24), 33554432);
}

// Transfer fields are the address at 16 and 20, the count at 24, the direction at 28 with 1
// meaning read, and the board offset at 36. Writing out and then reading into in at the same
// offset 0x20000 must return the bytes written.
TEST_F(DriverTransportTest, TransferRequestMovesDataThroughTheCallersBuffer) {
    serve();
    connect();
    std::vector<uint8_t> out(70000), in(70000, 0);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i * 5 + 3);
    auto send = [&](std::vector<uint8_t> &buf, bool read) {
        auto r = request_record(LUMSTAGE_OP_TRANSFER, sizeof(lumstage_transfer));
        const uint64_t at = reinterpret_cast<uintptr_t>(buf.data());
        put32(r, 16, uint32_t(at));
        put32(r, 20, uint32_t(at >> 32));
        put32(r, 24, uint32_t(buf.size()));
        put32(r, 28, read ? 1 : 0);
        put32(r, 36, 0x20000);
        return client.call(r, LUMSTAGE_IOCTL_BUFFERED);
    };
    EXPECT_EQ(send(out, false), 0);
    EXPECT_EQ(send(in, true), 0);
    EXPECT_EQ(in, out);
}

TEST_F(DriverTransportTest, ReadFileAndWriteFileByOffset) {
    serve();
    connect();
    std::vector<uint8_t> out(100000), in(100000, 0);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i * 7 + 1);
    // The file offset travels in the OVERLAPPED's Offset and OffsetHigh. A pending call is waited
    // for, so ok reports the final outcome.
    auto io = [&](bool read, std::vector<uint8_t> &buf, uint64_t offset, DWORD *count) {
        Pending p;
        p.ov.Offset = DWORD(offset);
        p.ov.OffsetHigh = DWORD(offset >> 32);
        BOOL ok = read ? ReadFile(client.handle(), buf.data(), DWORD(buf.size()), count, &p.ov)
                       : WriteFile(client.handle(), buf.data(), DWORD(buf.size()), count, &p.ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(client.handle(), &p.ov, count, TRUE);
        return ok;
    };
    DWORD count = 0;
    ASSERT_TRUE(io(false, out, 0xF00000, &count));
    EXPECT_EQ(count, out.size());
    ASSERT_TRUE(io(true, in, 0xF00000, &count));
    EXPECT_EQ(count, in.size());
    EXPECT_EQ(in, out);
    // Reading 100000 bytes from 10 bytes before the end would run past board memory, so the read
    // fails.
    EXPECT_FALSE(io(true, in, BoardMemory::kSize - 10, &count)); // leaves board memory
    // An offset of 1 << 32 needs OffsetHigh. The log shows the whole 64-bit offset 4294967296
    // reached the board before the write was refused.
    EXPECT_FALSE(io(false, out, uint64_t(1) << 32, &count));
    EXPECT_EQ(log.last(), "board=PCI0 op=write offset=4294967296 count=100000 result=1");
}

} // namespace
} // namespace qelboard::test
