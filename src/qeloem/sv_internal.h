// Private internals of the device access library: the board handle, its lock slots, the
// device-access layer under the driver calls and the simulator connection beside it.
//
// Only the library's own sources (and its white-box tests) include this header.
#pragma once

#include <atomic>
#include <cstdint>

#include "lumstage.h"
#include "qeloem.h"
#include "sv_buildstamp.h"
#include "win32.h"

// ---- The board handle ----------------------------------------------------------------------

constexpr uint32_t SV_CONTEXT_MAGIC = 0x47615743u; // "CWaG" in memory order
constexpr int SV_JACK_COUNT = 16;                  // per-jack slots of each kind
constexpr int SV_WINDOW_COUNT = 3;
constexpr int SV_QELOEM_VERSION_RECORD = 0x7040000; // 4.7.0.0 in the version record packing

// One lock slot: a recursive lock and the completion record of the one request that may be
// outstanding on it. `overlapped.hEvent` is a manual-reset event made at open; the library only
// hands it to the OS, it never sets or resets it itself.
struct lock_slot {
    CRITICAL_SECTION lock;
    OVERLAPPED overlapped;
    int valid; // 1 once the lock and the event are set up; the close releases only such slots
};

// A mapped board window: the three answer words of its mapping request.
struct sv_window_record {
    int mapped;
    uint32_t answer[3];
};

// The status window that the driver (or the simulator) maps into this process.
struct sv_status_window {
    int mapped;
    int use_count;
    uintptr_t base; // address in this process; travels as a 64-bit value in requests
    uint32_t size;
};

struct sv_context {
    uint32_t magic;      // SV_CONTEXT_MAGIC while open; cleared first thing at close
    int32_t trace_flags; // from the open answer; never changed afterwards
    int32_t card;
    HANDLE device;       // driver device or simulator connection; INVALID_HANDLE_VALUE if none
    char devpath[32];    // family prefix and up to eleven characters of instance number
    uint32_t client_key;
    uint32_t driver_version; // driver packing: major 16-23, minor 8-15, patch 0-7, fix 24-31
    uint32_t driver_info[3];
    struct {
        lumstage_open openirp; // kept pending by the driver, which answers in place
    } qeloem;
    struct {
        // The fixed slots, in the order the open creates and the close releases them.
        lock_slot common;
        lock_slot read;
        lock_slot write;
        lock_slot aux_a;
        lock_slot aux_b;
        lock_slot open; // only its completion record is used (the pending open request)
        lock_slot aux_c;
        lock_slot aux_d;
        lock_slot fifo[SV_JACK_COUNT];   // opcode 54; not set up by the open
        lock_slot direct[SV_JACK_COUNT]; // opcode 150; not set up by the open
    } locked;
    // Memory-window bookkeeping (all zero after the open).
    sv_window_record window[SV_WINDOW_COUNT];
    sv_status_window status_window;
};

// SV_OK for an open handle, SV_ERROR_SVNULL for null, SV_ERROR_SVMAGIC for a wrong magic.
int sv_check_handle(const sv_context *sv);

// The trace rule of every traced call: a handle whose trace flags are set traces a failing call,
// and with the bit of value 2 every call. `sv` must not be null.
bool sv_trace_wanted(const sv_context *sv, int status);

// The source path of the transport module, as the assertion and window boxes name it.
const char *sv_sys_source_path();

// One untraced driver query (opcode 74). Stores the record's answer through `answer` (when not
// null) also when the call failed, and returns the status of sv_driver_call unchanged.
int sv_driver_query(sv_context *sv, int *answer, int cmd, int par);

// ---- Device-access layer -------------------------------------------------------------------
//
// Seven thin operations over the OS file and device services. Every operation that receives a
// handle first compares it with `active_simulator`; the simulator connection is served by the
// simulator transport below instead of the OS.

// The simulator connection while one is open (set or cleared by every driver_open, cleared by
// driver_close of that connection); null otherwise.
extern std::atomic<HANDLE> active_simulator;

// CreateFileA. On failure of a path that contains "QELDriver", tries the simulator for the number
// after that word ('X' counts as -1); when that fails too, restores the OS error of CreateFileA.
// Returns the handle, the simulator connection, or INVALID_HANDLE_VALUE (last error set).
HANDLE driver_open(const char *path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file);

// DeviceIoControl. Nonzero: completed at once (the answer is in `out`). Zero: see
// driver_lasterror (997: pending, wait with driver_result). For the simulator, code 256 goes to
// the buffered request, 259 to the direct request; both return zero once the simulator has
// answered (the answer is then in `out` already). A request the simulator refuses returns nonzero
// with the refusal code written into the record's `result`. Other codes are not passed on to the
// simulator: the return is 35 (nonzero) and the record is untouched.
BOOL driver_ioctl(HANDLE handle, DWORD code, void *in, DWORD insize, void *out, DWORD outsize,
                  DWORD *returned, OVERLAPPED *overlapped);

// GetOverlappedResult. Nonzero when the request completed successfully; zero when it failed,
// was cancelled (995) or its device went away. For the simulator: nothing to wait for, nonzero.
BOOL driver_result(HANDLE handle, OVERLAPPED *overlapped, DWORD *transferred, BOOL wait);

// ReadFile / WriteFile with the board offset in overlapped->Offset/OffsetHigh. For the simulator:
// one 'R'/'W' exchange; nonzero with *transferred = count on success, zero with *transferred = 0
// on failure.
BOOL driver_read(HANDLE handle, void *buffer, DWORD count, DWORD *transferred,
                 OVERLAPPED *overlapped);
BOOL driver_write(HANDLE handle, const void *buffer, DWORD count, DWORD *transferred,
                  OVERLAPPED *overlapped);

// CloseHandle; for the simulator closes the connection and clears active_simulator.
BOOL driver_close(HANDLE handle);

// 997 whenever a simulator connection is active, otherwise GetLastError.
DWORD driver_lasterror();

// ---- Simulator transport -------------------------------------------------------------------

constexpr uint32_t SIM_VIEW_SIZE = 0x10000;
constexpr uint32_t SIM_HOST2DEVICE_OFFSET = 0x4000;
constexpr uint32_t SIM_DEVICE2HOST_OFFSET = 0x8000;
constexpr uint32_t SIM_AREA_SIZE = 0x4000;
constexpr uint32_t SIM_REQUEST_OFFSET = 128; // a driver request's copy behind the command words
constexpr uint32_t SIM_REQUEST_LIMIT = SIM_AREA_SIZE - SIM_REQUEST_OFFSET; // 16,256 bytes

struct sim_connection {
    int valid;
    uint32_t connection_id; // from the simulator's answer to 'O'
    int32_t unit;           // -1 after 'O'; bits 24-27 of the client key after the open request
    HANDLE mapping;
    uint8_t *view;
    HANDLE status_mapping;
    uint8_t *status_view;
    uint32_t status_size;
    HANDLE host2device_trigger;
    HANDLE host2device_ready;
    HANDLE host2device_mutex;
    uint8_t *command_area;
    uint32_t command_size;
    HANDLE device2host_trigger;
    HANDLE device2host_ready;
    HANDLE device2host_mutex;
    uint8_t *device2host_area;
    uint32_t device2host_size;
};

// A connection when both arguments are 0 and the simulator's objects open; otherwise
// INVALID_HANDLE_VALUE (silently when there is no simulator, with an error box when one of its
// objects would not open).
HANDLE simulator_driver_open(int selector, int instance);
// Sends 'C' and releases everything of the connection.
void simulator_driver_close(HANDLE connection);
// One 'O' or 'C' exchange: 0, or SV_ERROR_TRANSFER when the simulator was not reached.
int simulator_command(sim_connection *connection, int letter);
// Driver request on code 259: 0 once answered (answer copied over the record), or
// SV_ERROR_BUFFERSIZE / SV_ERROR_TRANSFER; for the open request a driver `result` other than 0
// and -1 is returned as it is.
int simulator_request(sim_connection *connection, void *request);
// Driver request on code 256: 0 once answered, or SV_ERROR_BUFFERSIZE / SV_ERROR_TRANSFER.
int simulator_buffered_request(sim_connection *connection, void *request);
// One 'R' (read nonzero) or 'W' exchange: 0 or SV_ERROR_TRANSFER.
int simulator_transfer(sim_connection *connection, int read, void *buffer, uint32_t count,
                       uint32_t offset_high, uint32_t offset_low);
