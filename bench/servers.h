// The serving side of the transport benchmarks, run as child processes of the benchmark program
// (it starts itself again with "--serve <kind> ..."), so that client and server never share a
// process, as the updater and the board driver do not.
#pragma once

#include <cstdint>

#include "lumstage.h"

namespace qbench {

// The record of one query round trip: 28 bytes, as sv_query sends it.
static_assert(sizeof(lumstage_query) == 28);

// What the bare servers answer to every query.
constexpr int32_t kBareAnswer = 23;

// Queries with these codes steer the slot server (see serve_slots).
constexpr int32_t kReleaseHeld = 0x7001; // completes the held opcode 89 request, then answers
constexpr int32_t kHoldQuery = 0x7002;   // kept for kHoldMilliseconds, then answered
constexpr int kHoldMilliseconds = 20;

// Shared memory of the bare simulator pair: a wake-up word each way and a command area laid out
// as the simulator's (request copy 128 bytes into the area).
struct SharedExchange {
    uint32_t trigger; // 1: a command waits for the server
    uint32_t ready;   // 1: the server has answered
    uint32_t stop;
    uint32_t reserved;
    uint8_t padding[0x4000 - 16];
    uint8_t area[0x4000];
};
constexpr uint32_t kExchangeRecordOffset = 128;
constexpr uint32_t kExchangeSize = 0x10000;
static_assert(sizeof(SharedExchange) <= kExchangeSize);

// Runs the server named by argv[0] ("floor-socket NAME", "floor-shm FD", "slots"); writes "ready"
// on standard output once it serves. Returns the exit status.
int serve(int argc, char **argv);

} // namespace qbench
