// The library against a driver that answers with hostile bytes: texts without terminators, huge
// counts, negative and unknown results, short answers, failed and late completions. The driver is
// an in-process device served on a thread of this program; each input opens a handle, makes a few
// calls whose every request gets the next answer of the input, and closes the handle.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "device_server.h"
#include "lumstage.h"
#include "qeloem.h"

namespace {

constexpr uint32_t os_error_gone = 1167; // a device that is no longer there
constexpr int max_calls = 6;
constexpr int max_answers = 24;

enum class answer_kind { complete, pend_then_complete, fail, pend_then_fail };

struct answer {
    answer_kind kind = answer_kind::complete;
    uint32_t offset = 12;        // where the fuzzed bytes go into the request's own record
    std::vector<uint8_t> bytes;  // from `offset` on; the rest echoes the request
    uint32_t length_cut = 0;     // answer this many bytes fewer than the record holds
};

// The driver: the open request is kept pending with the input's open answer; every other
// request gets the next answer of the input, or an ordinary "no such entry" once they run out.
class fuzz_driver {
public:
    fuzz_driver() {
        std::string error;
        server_ = qplat::DeviceServer::create("QELDriver0", &error);
        if (!server_) {
            std::fprintf(stderr, "fuzz_driver_answers: %s\n", error.c_str());
            std::abort();
        }
        thread_ = std::thread([this] { run(); });
    }

    void prepare(const lumstage_open &open_answer, bool open_at_once, std::deque<answer> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_answer_ = open_answer;
        open_at_once_ = open_at_once;
        answers_ = std::move(answers);
    }

    // Waits until the server has seen every connection of this input closed, so that the next
    // input's open is not refused as a second opener.
    void wait_closed() {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_.wait(lock, [this] { return connections_ == 0; });
    }

private:
    void run() {
        qplat::DevEvent event;
        while (server_->wait(&event)) {
            switch (event.kind) {
            case qplat::DevEventKind::Open: {
                std::lock_guard<std::mutex> lock(mutex_);
                ++connections_;
                break;
            }
            case qplat::DevEventKind::Close: {
                std::lock_guard<std::mutex> lock(mutex_);
                --connections_;
                closed_.notify_all();
                break;
            }
            case qplat::DevEventKind::Ioctl:
                on_ioctl(event);
                break;
            default:
                break;
            }
        }
    }

    void on_ioctl(const qplat::DevEvent &event) {
        std::vector<uint8_t> record = event.data;
        record.resize(event.out_size);
        uint32_t opcode = 0;
        if (event.data.size() >= sizeof(lumstage_header))
            std::memcpy(&opcode, event.data.data() + 8, sizeof opcode);
        std::unique_lock<std::mutex> lock(mutex_);
        if (opcode == LUMSTAGE_OP_OPEN && record.size() >= sizeof(lumstage_open)) {
            lumstage_open open = open_answer_;
            std::memcpy(&open.header, record.data(), sizeof open.header);
            open.header.result = open_answer_.header.result;
            std::memcpy(record.data(), &open, sizeof open);
            const bool at_once = open_at_once_;
            lock.unlock();
            if (at_once)
                server_->complete(event.conn, event.req, record.data(), uint32_t(record.size()));
            else
                server_->pend(event.conn, event.req, record.data(), uint32_t(record.size()));
            return;
        }
        answer next;
        if (answers_.empty()) {
            next.bytes = {SV_ERROR_PARAMETER, 0, 0, 0};
        } else {
            next = std::move(answers_.front());
            answers_.pop_front();
        }
        lock.unlock();
        for (size_t i = 0; i < next.bytes.size() && next.offset + i < record.size(); ++i)
            record[next.offset + i] = next.bytes[i];
        const uint32_t length =
            uint32_t(record.size()) - std::min<uint32_t>(next.length_cut, uint32_t(record.size()));
        switch (next.kind) {
        case answer_kind::complete:
            server_->complete(event.conn, event.req, record.data(), length);
            break;
        case answer_kind::pend_then_complete:
            server_->pend(event.conn, event.req, event.data.data(), uint32_t(event.data.size()));
            server_->complete(event.conn, event.req, record.data(), length);
            break;
        case answer_kind::fail:
            server_->complete(event.conn, event.req, nullptr, 0, os_error_gone);
            break;
        case answer_kind::pend_then_fail:
            server_->pend(event.conn, event.req, record.data(), length);
            server_->complete(event.conn, event.req, nullptr, 0, os_error_gone);
            break;
        }
    }

    std::unique_ptr<qplat::DeviceServer> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable closed_;
    int connections_ = 0;
    lumstage_open open_answer_{};
    bool open_at_once_ = false;
    std::deque<answer> answers_;
};

fuzz_driver *driver = nullptr;
int quiet_fd = -1;
int stderr_fd = -1;

// Transport failures show a message box, which goes to standard error here; thousands of them
// would drown the fuzzer's own report. Sanitizer reports keep the real standard error.
class quiet_stderr {
public:
    quiet_stderr() { dup2(quiet_fd, STDERR_FILENO); }
    ~quiet_stderr() { dup2(stderr_fd, STDERR_FILENO); }
};

std::deque<answer> read_answers(FuzzedDataProvider &input) {
    std::deque<answer> answers;
    const int count = input.ConsumeIntegralInRange<int>(0, max_answers);
    for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        answer a;
        a.kind = static_cast<answer_kind>(input.ConsumeIntegralInRange<int>(0, 3));
        a.offset = input.ConsumeIntegralInRange<uint32_t>(12, 160);
        a.length_cut = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(0, 160) : 0;
        a.bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 160));
        answers.push_back(std::move(a));
    }
    return answers;
}

void call(FuzzedDataProvider &input, sv_handle *sv) {
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: {
        sv_version entry;
        const int device = input.ConsumeIntegralInRange<int>(-2, 9);
        const int module = input.ConsumeIntegralInRange<int>(-2, 9);
        sv_version_status(sv, &entry, input.ConsumeIntegral<int>(), device, module, 0);
        if (std::memchr(entry.module, 0, sizeof entry.module) == nullptr) std::abort();
        if (std::memchr(entry.comment, 0, sizeof entry.comment) == nullptr) std::abort();
        break;
    }
    case 1: {
        const auto installed_size = input.ConsumeIntegralInRange<unsigned>(0, 200);
        const auto recommended_size = input.ConsumeIntegralInRange<unsigned>(0, 200);
        // Buffers of exactly the sizes given, so that writing past them is caught.
        std::unique_ptr<char[]> installed(new char[installed_size + 1]);
        std::unique_ptr<char[]> recommended(new char[recommended_size + 1]);
        const bool null_buffers = input.ConsumeBool();
        sv_version_firmware(sv, null_buffers ? nullptr : installed.get(), installed_size,
                            null_buffers ? nullptr : recommended.get(), recommended_size);
        break;
    }
    case 2: {
        const int size = input.ConsumeIntegralInRange<int>(-1, 300);
        std::unique_ptr<char[]> message(new char[size > 0 ? size : 1]);
        sv_version_verify(sv, size > 0 ? message.get() : nullptr, size);
        if (size > 0 && std::memchr(message.get(), 0, size_t(size)) == nullptr) std::abort();
        break;
    }
    case 3:
        sv_version_check(sv, input.ConsumeIntegral<int>(), input.ConsumeIntegral<int>(),
                         input.ConsumeIntegral<int>(), input.ConsumeIntegral<int>());
        break;
    case 4: {
        int value = 0;
        sv_query(sv, input.ConsumeIntegralInRange<int>(-1, 300), input.ConsumeIntegral<int>(),
                 &value);
        break;
    }
    case 5: {
        sv_info info;
        std::memset(&info, 0, sizeof info);
        sv_status(sv, &info);
        break;
    }
    case 6: {
        int words[6];
        sv_hwverify(sv, words);
        break;
    }
    default: {
        lumstage_control control{};
        lumstage_record_init(&control, sizeof control);
        control.command = LUMSTAGE_CONTROL_VERSIONCHECK;
        sv_driver_call(sv, LUMSTAGE_OP_CONTROL, &control);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string ns = "fuzz_answers_" + std::to_string(getpid());
    setenv("QELOEM_NAMESPACE", ns.c_str(), 1);
    unsetenv("QELOEM_DEBUG_OUTPUT");
    unsetenv("LUMSTAGE");
    unsetenv("ZENTAVID_CMD");
    quiet_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    stderr_fd = dup(STDERR_FILENO);
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(stderr_fd)));
    driver = new fuzz_driver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    lumstage_open open_answer{};
    open_answer.header.result = input.ConsumeIntegral<int32_t>();
    open_answer.client_key = input.ConsumeIntegral<uint32_t>();
    open_answer.trace_flags = input.ConsumeIntegral<int32_t>();
    open_answer.driver_version = input.ConsumeIntegral<uint32_t>();
    const bool open_at_once = input.ConsumeBool();
    const int program = open_at_once && input.ConsumeBool() ? 14 : 1;
    const int calls = input.ConsumeIntegralInRange<int>(0, max_calls);
    const std::vector<uint8_t> call_bytes = input.ConsumeBytes<uint8_t>(calls * 16);
    driver->prepare(open_answer, open_at_once, read_answers(input));

    {
        quiet_stderr quiet;
        sv_handle *sv = nullptr;
        if (sv_openex(&sv, "PCI,card:0", program, 0, 0, 0) == SV_OK) {
            FuzzedDataProvider call_input(call_bytes.data(), call_bytes.size());
            for (int i = 0; i < calls; ++i) call(call_input, sv);
            if (sv_close(sv) != SV_OK) std::abort();
        } else if (sv != nullptr) {
            std::abort();
        }
    }
    driver->wait_closed();
    return 0;
}
