// The board model: answers every request record of the driver contract, whichever transport
// (driver device or board simulator) carried it. It knows nothing of sockets, shared memory or
// threads; the transports hand it the record, the caller's process id and a session.
#pragma once

#include "board_config.h"
#include "board_memory.h"
#include "sinks.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qelboard {

class Replay;

// What one client connection (a device handle, a simulator connection id) has with the board.
struct Session {
    bool open = false;         // an open request was answered and not yet cancelled
    uint32_t client_key = 0;   // handed out in the open answer; every later request carries it
    uint32_t data_position = 0; // where the next chunk of the data sequence starts
    int32_t data_selector = 0;
    int replay_handle = -1; // replay: the recorded handle this connection speaks for, once known
};

enum class Outcome {
    Answered,    // the record holds the answer: complete the request
    KeepPending, // the open request: the record holds the answer, but it stays pending
    Silent,      // never answer it
};

struct Stamp {
    uint32_t date = 0; // BCD
    uint32_t time = 0; // BCD
};

class BoardModel {
public:
    static constexpr uint32_t kMaxRecord = 0x10000;      // larger request records are refused
    static constexpr uint32_t kMaxFlashBuffer = 0x1000000; // largest flash transfer buffer read
    static constexpr uint32_t kGatePollMs = 5;             // how often a held flash request looks

    struct Services {
        CallerMemory *memory = nullptr; // required for flash requests and block transfers
        AreaStore *store = nullptr;     // null: nothing persists
        LineSink *log = nullptr;        // request log
        LineSink *trace = nullptr;      // texts of trace requests
        FlashGate *flash_gate = nullptr; // holds flash requests until released (tests)
        std::function<Stamp()> now;     // when a flash area is written; default: local time
        // A recording to answer from instead of the model (replay.h); the board's own state is
        // then never used.
        Replay *replay = nullptr;
    };

    BoardModel(BoardConfig config, Services services);
    BoardModel(const BoardModel &) = delete;
    BoardModel &operator=(const BoardModel &) = delete;

    // Loads the areas kept in the store. False with a message when the kept state is damaged.
    bool start(std::string *error);
    // Makes a waiting flash request go on at once; used at shutdown.
    void stop();

    const BoardConfig &config() const { return config_; }
    const std::string &id() const { return id_; }

    // True when `record` (the input bytes) can be a request at all: at least a header, the
    // header's size equal to the bytes received, within kMaxRecord and within `out_size`.
    // Transports refuse anything else as Windows refuses a malformed device request.
    static bool well_formed(const std::vector<uint8_t> &record, uint32_t out_size);
    // Whether the request will take a while (a delayed flash): the driver transport then keeps
    // it pending and serves it from a worker.
    bool slow(const std::vector<uint8_t> &record) const;
    // Whether the request will never be answered.
    bool silent(const std::vector<uint8_t> &record) const;

    // Performs one request in place (the record must be well_formed). `pid` is the caller's
    // process, whose memory flash requests and transfers read and write.
    // Both control codes carry the same records and get the same answers.
    Outcome request(Session &session, uint32_t control_code, std::vector<uint8_t> &record,
                    uint32_t pid);
    // The open request of `session` was cancelled (or its handle closed): its key is void.
    void end_session(Session &session);

    // Block transfers by board offset. False when the range leaves board memory (nothing moved).
    bool read_block(uint64_t offset, uint32_t count, std::vector<uint8_t> *out);
    bool write_block(uint64_t offset, const uint8_t *data, uint32_t count);
    // The same between board memory and a caller's buffer; 0 or an SV error code.
    int32_t transfer(bool to_caller, uint32_t pid, uint64_t address, uint64_t offset,
                     uint32_t count);
    // Logs one block transfer that did not come as a request record.
    void log_transfer(const char *op, uint64_t offset, uint32_t count, int32_t result);

    // The current state of a flash area (for tests and diagnostics).
    FlashArea area(int target) const;

private:
    struct Handler;
    static const Handler *handler_for(uint32_t opcode);

    int32_t serve(Session &session, uint32_t opcode, std::vector<uint8_t> &record, uint32_t pid,
                  std::string *fields, Outcome *outcome);
    int32_t do_open(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_query(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_version(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_firmware(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_flash(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_control(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_trace(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_window(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_transfer(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_status(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_raster(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_monitor(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_clock(Session &, std::vector<uint8_t> &, uint32_t, std::string *, Outcome *);
    int32_t do_driverdata(Session &, std::vector<uint8_t> &, uint32_t, std::string *,
                          Outcome *);
    int32_t do_statuspair(Session &, std::vector<uint8_t> &, uint32_t, std::string *,
                          Outcome *);

    std::optional<int32_t> opcode_fault(uint32_t opcode) const;
    int32_t transfer_locked(bool to_caller, uint32_t pid, uint64_t address, uint64_t offset,
                            uint32_t count);
    void log(uint32_t opcode, const std::string &fields, const std::string &result);
    bool wait_delay(uint32_t ms);
    FlashArea area_locked(int target) const;

    BoardConfig config_;
    Services services_;
    std::string id_;

    mutable std::mutex mutex_; // areas, sessions' words, board memory, key counter
    std::map<int, FlashArea> areas_;
    uint32_t running_pciversion_;
    uint32_t running_clock_;
    uint32_t next_key_ = 0x000101;
    BoardMemory memory_;

    std::mutex delay_mutex_;
    std::condition_variable delay_cv_;
    bool stopping_ = false;
};

} // namespace qelboard
