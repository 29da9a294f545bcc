// Replay of a recording made by the library (QELOEM_RECORD): the recorded boards answer each
// request with the answer recorded for it, as long as the request is the one recorded next for its
// handle. A request that differs is refused (SV_ERROR_PROGRAM) and said on standard error and in
// the request log with the first field that differs, recorded and sent side by side.
//
// The recording names the devices that were opened; a replay serves those. Each connection that
// sends a request takes the next recorded handle of its device that sent any (handles that were
// opened only to look for a board send nothing and are passed over).
#pragma once

#include "board_config.h"
#include "board_model.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qelboard {

constexpr int kRecordingVersion = 1;

// Caller memory named by a request, as the recording describes it.
struct RecordedData {
    uint64_t length = 0;
    std::string sha256;              // 64 hex digits
    std::optional<std::vector<uint8_t>> bytes; // when the recording kept the data
};

struct RecordedStep {
    size_t line = 0;
    std::string op; // "request", "read", "write"
    uint32_t code = 0;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> answer; // the answer as the caller got it in the end
    bool pending = false;        // answered later than the request returned
    bool completed = true;       // false: never answered (pending until cancelled)
    int64_t returned = 0;
    uint32_t error = 0;
    std::optional<RecordedData> image, description, data;
    uint64_t offset = 0; // block transfers
    uint32_t count = 0;
};

struct RecordedHandle {
    std::string device; // e.g. "QELDriver0"
    std::vector<RecordedStep> steps;
    size_t next = 0;
    bool bound = false;
};

class Replay {
public:
    // Reads a recording. False with one line naming the line and the fault when the file is
    // missing, damaged, cut short or of another format version.
    bool load(const std::string &path, std::string *error);

    // The devices the recording opened, in the order first opened.
    std::vector<BoardConfig> boards() const;

    // Answers one request of `session` on `device`: the recorded answer, or a refusal.
    Outcome request(const std::string &device, Session &session, uint32_t control_code,
                    std::vector<uint8_t> &record, uint32_t pid, CallerMemory *memory,
                    LineSink *log);
    // Whether the request recorded next with this opcode went pending before its answer came.
    bool pends(const std::vector<uint8_t> &record) const;

    // Block transfers (driver device reads and writes, simulator 'R'/'W'): matched with the next
    // recorded block transfer of the handle that spoke last. `data` is the data written (write) or
    // receives the data read. 0 or SV_ERROR_PROGRAM.
    int32_t block(const std::string &device, bool read, uint64_t offset, uint32_t count,
                  std::vector<uint8_t> *data, LineSink *log);

    // How many refusals there were (for tests and the closing line).
    size_t refusals() const;

private:
    void refuse(const std::string &device, int handle, const RecordedStep *step,
                const std::string &what, LineSink *log);

    mutable std::mutex mutex_;
    std::vector<RecordedHandle> handles_;
    std::vector<std::string> devices_;
    int last_handle_ = -1;
    size_t refusals_ = 0;
};

// The first field in which two request records differ ("cmd: recorded 3, sent 5"); empty when they
// match. Addresses of caller memory are not compared (they differ from run to run); the memory
// they name is compared by digest elsewhere.
std::string first_difference(const std::vector<uint8_t> &recorded,
                             const std::vector<uint8_t> &sent);

} // namespace qelboard
