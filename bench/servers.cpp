#include "servers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device_server.h"
#include "device_wire.h"
#include "support.h"

namespace qbench {

namespace {

void announce(const char *line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The bare driver: one connection, one 28-byte record in, the same record answered out.
int serve_floor_socket(const std::string &name) {
    int listener = bare_listen(name);
    if (listener < 0) return 2;
    announce("ready");
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return 2;
    lumstage_query record;
    while (read_all(fd, &record, sizeof record)) {
        record.header.result = 0;
        record.answer = kBareAnswer;
        if (!write_all(fd, &record, sizeof record)) break;
    }
    close(fd);
    close(listener);
    return 0;
}

// The bare simulator: waits on the trigger word, answers the record in the command area in
// place, raises the ready word. The same futex wake-ups as the simulator's named events.
int serve_floor_shm(int fd) {
    void *view = mmap(nullptr, kExchangeSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return 2;
    auto *x = static_cast<SharedExchange *>(view);
    announce("ready");
    for (;;) {
        uint32_t one = 1;
        while (!__atomic_compare_exchange_n(&x->trigger, &one, 0u, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
            futex_wait_word(&x->trigger, 0);
            one = 1;
        }
        if (__atomic_load_n(&x->stop, __ATOMIC_ACQUIRE) != 0) break;
        lumstage_query record;
        std::memcpy(&record, x->area + kExchangeRecordOffset, sizeof record);
        record.header.result = 0;
        record.answer = kBareAnswer;
        std::memcpy(x->area + kExchangeRecordOffset, &record, sizeof record);
        __atomic_store_n(&x->ready, 1u, __ATOMIC_RELEASE);
        futex_wake_word(&x->ready);
    }
    munmap(view, kExchangeSize);
    return 0;
}

std::vector<uint8_t> answered(const qplat::DevEvent &event, int32_t answer_word) {
    std::vector<uint8_t> out = event.data;
    if (out.size() >= sizeof(lumstage_query)) {
        lumstage_query q;
        std::memcpy(&q, out.data(), sizeof q);
        q.header.result = 0;
        q.answer = answer_word;
        std::memcpy(out.data(), &q, sizeof q);
    } else if (out.size() >= sizeof(lumstage_header)) {
        int32_t zero = 0;
        std::memcpy(out.data() + offsetof(lumstage_header, result), &zero, sizeof zero);
    }
    return out;
}

uint32_t word_at(const std::vector<uint8_t> &data, size_t word) {
    return data.size() >= 4 * (word + 1) ? lumstage_get32(data.data(), 4 * word) : 0;
}

// A driver device on the platform's device server, served on its I/O thread as the emulator's
// is: it answers queries at once, keeps one opcode 89 request until told to let it go, and keeps
// a query of kHoldQuery for a while. It says "held 89" and "held query" on standard output when
// such a request has arrived.
class SlotServer {
public:
    int run() {
        std::string error;
        server_ = qplat::DeviceServer::create("QELDriver0", &error,
                                              [this](qplat::DevEvent &event) { handle(event); });
        if (!server_) {
            std::fprintf(stderr, "bench server: %s\n", error.c_str());
            return 2;
        }
        announce("ready");
        // Serves until SIGTERM ends the process.
        for (;;) pause();
    }

private:
    void handle(qplat::DevEvent &event) {
        if (event.kind != qplat::DevEventKind::Ioctl) return;
        uint32_t opcode = word_at(event.data, 2);
        if (opcode == LUMSTAGE_OP_OPEN && event.data.size() >= sizeof(lumstage_open)) {
            lumstage_open open;
            std::memcpy(&open, event.data.data(), sizeof open);
            open.client_key = 0x01000100;
            open.driver_version = 0x40700;
            std::vector<uint8_t> out = event.data;
            std::memcpy(out.data(), &open, sizeof open);
            server_->pend(event.conn, event.req, out.data(), static_cast<uint32_t>(out.size()));
            return;
        }
        if (opcode == LUMSTAGE_OP_SPECIAL89 && !holding_) {
            holding_ = true;
            held_conn_ = event.conn;
            held_req_ = event.req;
            held_record_ = answered(event, 0);
            announce("held 89");
            return;
        }
        auto cmd = static_cast<int32_t>(word_at(event.data, 4));
        if (opcode == LUMSTAGE_OP_QUERY && cmd == kReleaseHeld && holding_) {
            server_->complete(held_conn_, held_req_, held_record_.data(),
                              static_cast<uint32_t>(held_record_.size()));
            holding_ = false;
        }
        std::vector<uint8_t> out = answered(event, kBareAnswer);
        if (opcode == LUMSTAGE_OP_QUERY && cmd == kHoldQuery) {
            announce("held query");
            // Answered from a thread of its own, so that the I/O thread serves on meanwhile.
            std::thread([server = server_.get(), conn = event.conn, req = event.req, out] {
                std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMilliseconds));
                server->complete(conn, req, out.data(), static_cast<uint32_t>(out.size()));
            }).detach();
            return;
        }
        server_->complete(event.conn, event.req, out.data(), static_cast<uint32_t>(out.size()));
    }

    std::unique_ptr<qplat::DeviceServer> server_;
    bool holding_ = false;
    uint64_t held_conn_ = 0, held_req_ = 0;
    std::vector<uint8_t> held_record_;
};

// The device connection's own messages, answered by one thread with blocking reads and nothing
// else: what the platform's client costs, without the platform's server. A read takes what has
// come (a whole request, as a rule), as the floor's server takes its record in one read.
int serve_wire_echo() {
    using namespace qplat::detail;
    sockaddr_un address;
    socklen_t length;
    if (!device_address("QELDriver0", &address, &length)) return 2;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener, 4) != 0)
        return 2;
    announce("ready");
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return 2;
        WireHeader hello;
        hello.type = static_cast<uint32_t>(MsgType::Hello);
        send_message(fd, hello, nullptr);
        WireHeader h;
        std::vector<uint8_t> data;
        std::vector<uint8_t> input(64 * 1024);
        size_t have = 0;
        // The next whole message into h and data; false at the end of the connection.
        auto next_message = [&] {
            for (;;) {
                if (have >= sizeof h) {
                    std::memcpy(&h, input.data(), sizeof h);
                    if (h.length > kMaxPayload) return false;
                    size_t whole = sizeof h + h.length;
                    if (have >= whole) {
                        data.assign(input.begin() + sizeof h, input.begin() + whole);
                        std::memmove(input.data(), input.data() + whole, have - whole);
                        have -= whole;
                        return true;
                    }
                    if (input.size() < whole) input.resize(whole);
                }
                ssize_t n = recv(fd, input.data() + have, input.size() - have, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                have += static_cast<size_t>(n);
            }
        };
        while (next_message()) {
            if (h.type != static_cast<uint32_t>(MsgType::Ioctl)) continue;
            WireHeader answer;
            answer.req = h.req;
            answer.length = std::min<uint32_t>(h.length, h.value);
            answer.bytes = answer.length;
            if (data.size() >= sizeof(lumstage_query) && word_at(data, 2) == LUMSTAGE_OP_QUERY) {
                int32_t result = 0, value = kBareAnswer;
                std::memcpy(data.data() + offsetof(lumstage_header, result), &result, 4);
                std::memcpy(data.data() + offsetof(lumstage_query, answer), &value, 4);
            }
            if (word_at(data, 2) == LUMSTAGE_OP_OPEN && data.size() >= sizeof(lumstage_open)) {
                lumstage_open open;
                std::memcpy(&open, data.data(), sizeof open);
                open.client_key = 0x01000100;
                open.driver_version = 0x40700;
                std::memcpy(data.data(), &open, sizeof open);
                answer.type = static_cast<uint32_t>(MsgType::Pend);
            } else {
                answer.type = static_cast<uint32_t>(MsgType::Complete);
            }
            send_message(fd, answer, data.data());
        }
        close(fd);
    }
}

} // namespace

int serve(int argc, char **argv) {
    std::string kind = argc > 0 ? argv[0] : "";
    if (kind == "floor-socket" && argc == 2) return serve_floor_socket(argv[1]);
    if (kind == "floor-shm" && argc == 2) return serve_floor_shm(std::atoi(argv[1]));
    if (kind == "slots" && argc == 1) return SlotServer().run();
    if (kind == "wire-echo" && argc == 1) return serve_wire_echo();
    std::fprintf(stderr, "bench server: unknown mode '%s'\n", kind.c_str());
    return 2;
}

} // namespace qbench
