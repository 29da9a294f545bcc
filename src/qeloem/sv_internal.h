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

struct sv_transport; // the device-access seam, below

// ---- The board handle ----------------------------------------------------------------------

constexpr uint32_t SV_CONTEXT_MAGIC = 0x47615743u; // "CWaG" in memory order
constexpr int SV_JACK_COUNT = 16;                  // per-jack slots of each kind
constexpr int SV_WINDOW_COUNT = 3;
constexpr int SV_QELOEM_VERSION_RECORD = 0x7040000; // 4.7.0.0 in the version record packing
// Trace flag of the open answer: every call is traced, not only the failing ones.
constexpr int32_t SV_TRACE_ALL = 2;

// One lock slot: a recursive lock and the completion record of the one request that may be
// outstanding on it. `overlapped.hEvent` is a manual-reset event made at open; the library only
// hands it to the OS, it never sets or resets it itself.
struct lock_slot {
    CRITICAL_SECTION lock;
    OVERLAPPED overlapped;
    int valid; // 1 once the lock and the event are set up; the close releases only such slots
};

// Holds a slot's lock for one scope; a null slot holds nothing.
class slot_lock {
  public:
    explicit slot_lock(lock_slot *slot) : slot_(slot) {
        if (slot_ != nullptr) EnterCriticalSection(&slot_->lock);
    }
    ~slot_lock() {
        if (slot_ != nullptr) LeaveCriticalSection(&slot_->lock);
    }
    slot_lock(const slot_lock &) = delete;
    slot_lock &operator=(const slot_lock &) = delete;

  private:
    lock_slot *slot_;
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
    const sv_transport *transport; // what `device` was opened with; null while none is open
    char devpath[32];    // family prefix and up to eleven characters of instance number
    uint32_t client_key;
    uint32_t driver_version; // driver packing: major 16-23, minor 8-15, patch 0-7, fix 24-31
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
// A handle reaches its board through one transport: the OS device services (a driver device) or
// the simulator connection. The transport is chosen once, when the device opens, and kept with the
// handle beside the device it opened; nothing process-wide decides where a handle's requests go,
// so any number of handles on either transport may be open at once, and opening, probing or
// closing one never changes what another talks to.
//
// Every operation of a transport works on the device value that the same transport's `open`
// returned. Completion follows the Windows overlapped model for both transports: a request either
// completes at once (nonzero), or returns zero and `last_error` tells whether it is pending (997,
// wait with `result`) or was refused.
struct sv_transport {
    const char *name; // "device" or "simulator", for diagnostics and tests

    // Opens the device path. Returns the device value, or INVALID_HANDLE_VALUE with the thread's
    // last error set (2 no such device, 5 access denied or in use, or the error of the service).
    // The simulator answers only paths naming "QELDriver" with the number 0 after it; for any
    // other path it fails with 2 and opens nothing.
    HANDLE (*open)(const char *path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file);

    // Sends a request record (code 259: in place, 256: buffered). Nonzero: completed at once, the
    // answer is in `out`. Zero: last error 997 when it is pending or (simulator) answered already
    // - `result` then waits for it; any other error means it was not delivered.
    // Simulator: a request it refuses before any exchange (too large: SV_ERROR_BUFFERSIZE) or
    // whose exchange failed (simulator gone, no answer in time: SV_ERROR_TRANSFER) returns that
    // code, nonzero, with the code in the record's `result` and the rest of the record as the
    // caller left it; codes other than 256 and 259 return SV_ERROR_PROGRAM and send nothing.
    BOOL (*request)(HANDLE device, DWORD code, void *in, DWORD insize, void *out, DWORD outsize,
                    DWORD *returned, OVERLAPPED *overlapped);

    // Waits for (wait nonzero) or tests the request of `overlapped`. Nonzero when it completed
    // successfully; zero when it failed, was cancelled (995) or its device went away, with the
    // last error set. Simulator: the request was answered before `request` returned: nonzero.
    BOOL (*result)(HANDLE device, OVERLAPPED *overlapped, DWORD *transferred, BOOL wait);

    // Block transfer of `count` bytes at the board offset in overlapped->Offset/OffsetHigh, with
    // the completion rules of `request`. Simulator: one exchange; nonzero with *transferred set to
    // `count`, or zero with *transferred 0 and last error 31 (general failure) when it failed.
    BOOL (*read)(HANDLE device, void *buffer, DWORD count, DWORD *transferred,
                 OVERLAPPED *overlapped);
    BOOL (*write)(HANDLE device, const void *buffer, DWORD count, DWORD *transferred,
                  OVERLAPPED *overlapped);

    // Ends every request still pending on the device (they complete with 995). Nonzero on
    // success. The simulator keeps nothing pending: nonzero, nothing to do.
    BOOL (*cancel)(HANDLE device);

    // Closes the device; the value is invalid afterwards. Nonzero on success. Simulator: sends
    // the close command (when the simulator still answers) and releases the connection.
    BOOL (*close)(HANDLE device);

    // The last error of the calling thread's latest operation on this transport.
    DWORD (*last_error)();
};

extern const sv_transport sv_device_transport;
extern const sv_transport sv_simulator_transport;

// Opens `path` on the first transport that serves it: the OS device, else (for the standard
// family's device names) the simulator. Stores the transport in *transport and returns the device
// value; on failure stores null and returns INVALID_HANDLE_VALUE with the OS error of the device
// open as the last error (the simulator's absence does not hide why the device did not open).
HANDLE driver_open(const char *path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file,
                   const sv_transport **transport);

// driver_open without recording.
HANDLE sv_plain_open(const char *path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                     DWORD disposition, DWORD flags, HANDLE template_file,
                     const sv_transport **transport);

// Recording (sv_record.cpp). True when QELOEM_RECORD names a file and recording has not stopped:
// driver_open then opens through sv_recorded_open, which records the open and hands out a
// recording table that does what the plain transport does and appends each operation to the
// file. A device opened without recording keeps its plain table for its life.
bool sv_recording_wanted();
HANDLE sv_recorded_open(const char *path, DWORD access, DWORD share,
                        LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                        HANDLE template_file, const sv_transport **transport);

// The operations of a device opened by driver_open, on the transport it was opened with.
inline BOOL driver_ioctl(const sv_transport *t, HANDLE device, DWORD code, void *in, DWORD insize,
                         void *out, DWORD outsize, DWORD *returned, OVERLAPPED *overlapped) {
    return t->request(device, code, in, insize, out, outsize, returned, overlapped);
}
inline BOOL driver_result(const sv_transport *t, HANDLE device, OVERLAPPED *overlapped,
                          DWORD *transferred, BOOL wait) {
    return t->result(device, overlapped, transferred, wait);
}
inline BOOL driver_read(const sv_transport *t, HANDLE device, void *buffer, DWORD count,
                        DWORD *transferred, OVERLAPPED *overlapped) {
    return t->read(device, buffer, count, transferred, overlapped);
}
inline BOOL driver_write(const sv_transport *t, HANDLE device, const void *buffer, DWORD count,
                         DWORD *transferred, OVERLAPPED *overlapped) {
    return t->write(device, buffer, count, transferred, overlapped);
}
inline BOOL driver_cancel(const sv_transport *t, HANDLE device) { return t->cancel(device); }
inline BOOL driver_close(const sv_transport *t, HANDLE device) { return t->close(device); }
// The last error of the transport; with no transport (after a failed driver_open) the OS's.
inline DWORD driver_lasterror(const sv_transport *t) {
    return t != nullptr ? t->last_error() : GetLastError();
}

// ---- Simulator transport -------------------------------------------------------------------

constexpr uint32_t SIM_VIEW_SIZE = 0x10000;
constexpr uint32_t SIM_HOST2DEVICE_OFFSET = 0x4000;
constexpr uint32_t SIM_DEVICE2HOST_OFFSET = 0x8000;
constexpr uint32_t SIM_AREA_SIZE = 0x4000;
constexpr uint32_t SIM_REQUEST_OFFSET = 128; // a driver request's copy behind the command words
constexpr uint32_t SIM_REQUEST_LIMIT = SIM_AREA_SIZE - SIM_REQUEST_OFFSET; // 16,256 bytes
// Behind the two command areas a simulator may name its process: eight bytes "QELSIMPR", then
// its process id (32 bits). One that does is known to be gone when that process has ended, also
// when another simulator has taken its place since; one that does not is waited for as long as
// it takes.
constexpr uint32_t SIM_IDENTITY_OFFSET = 0xC000;
constexpr char SIM_IDENTITY_MAGIC[8] = {'Q', 'E', 'L', 'S', 'I', 'M', 'P', 'R'};
// The name read back on every exchange: the magic, the process id and the word after it (which
// our simulator makes different at every start, so that a successor that got the same process id
// still reads as another simulator).
constexpr uint32_t SIM_IDENTITY_SIZE = 16;

struct sim_connection {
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
    uint8_t *command_area; // the host-to-device area of the view; requests go through it
    HANDLE device2host_trigger;
    HANDLE device2host_ready;
    HANDLE device2host_mutex;
    // The simulator's process, when the simulator names it (see SIM_IDENTITY_OFFSET); null
    // otherwise. Every wait of an exchange also waits for it to end.
    HANDLE simulator;
    // The simulator's name as it stood at the open (see SIM_IDENTITY_OFFSET). A simulator that
    // takes over the names of one that died writes its own before it serves anything, so a name
    // that differs means that the simulator this connection knows has ended.
    uint8_t identity[SIM_IDENTITY_SIZE];
    DWORD limit_ms; // the time one exchange may take (QELOEM_SIMULATOR_TIMEOUT_MS), or INFINITE
    // Set once the simulator was found gone or did not answer in time: the connection sends
    // nothing more, and its later exchanges fail at once.
    std::atomic<bool> lost;
};

// A connection when both arguments are 0 and the simulator's objects open; otherwise
// INVALID_HANDLE_VALUE (silently when there is no simulator, with an error box when one of its
// objects would not open).
HANDLE simulator_driver_open(int selector, int instance);
// Sends 'C' and releases everything of the connection.
void simulator_driver_close(HANDLE connection);
// Every exchange waits for the exchange mutex and then for the ready event, each time also for the
// simulator's end (see `simulator`) and within the connection's limit. A wait that ends otherwise ends
// the exchange with SV_ERROR_TRANSFER: the command is taken back and the caller's record is left
// as it was.
//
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
