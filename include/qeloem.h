/**
 * @file qeloem.h
 * @brief qeloem: device access library for MorvaX video boards (library version 4.7.0.0).
 *
 * A plain C interface, usable from C11 and C++. Every call that works on a board takes the board
 * handle first and returns an int status: ::SV_OK (0), ::SV_ACTIVE (-1) for a request that is
 * still running, or a positive `SV_ERROR_*` code; sv_error_text() turns any of them into a line
 * of text. Results come back through pointer arguments, which the caller owns.
 *
 * A program opens a board with sv_open() or sv_openex(), asks it questions (sv_query(),
 * sv_version_status(), sv_status() ...) and releases it with sv_close(). The board is named by an
 * open string such as `"PCI,card:0"`; see sv_openex() for its grammar and the environment
 * variables that can supply it.
 *
 * Rules shared by every call that takes a handle:
 * - A null handle gives SV_ERROR_SVNULL, a handle that is not open (already closed, or not made
 *   by sv_openex()) gives SV_ERROR_SVMAGIC, before anything else happens. Reading a freed handle
 *   is still undefined: do not use a handle after sv_close().
 * - Failures the driver reports come back unchanged as the call's status; a board that cannot be
 *   reached any more gives SV_ERROR_IOCTL_FAILED.
 * - Several threads may use one handle at once: the handle's locks serialise the requests it
 *   sends. A handle must not be closed while another thread still uses it.
 * - Calls that fill a caller's record may fill it also when they fail; look at the status first.
 *
 * The request records that sv_driver_call() carries, and helpers for the version word packings,
 * are in lumstage.h, which this header includes.
 */
#ifndef QELOEM_H
#define QELOEM_H

#include <stdint.h>

#include "lumstage.h"

/**
 * @def QELOEM_API
 * Marks the library's calls for export from the shared library (and import into its users on
 * Windows: a program linking qeloem.dll is compiled with QELOEM_DLL defined, which the CMake
 * package and qeloem.pc of a shared build do for it).
 */
#if defined(_WIN32)
#if defined(QELOEM_BUILDING_DLL)
#define QELOEM_API __declspec(dllexport)
#elif defined(QELOEM_DLL)
#define QELOEM_API __declspec(dllimport)
#else
#define QELOEM_API
#endif
#elif defined(__GNUC__)
#define QELOEM_API __attribute__((visibility("default")))
#else
#define QELOEM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque board handle: made by sv_open() or sv_openex(), released by sv_close(). */
typedef struct sv_context sv_handle;

/* ---- Status codes ------------------------------------------------------------------------ */

/** The call succeeded. */
#define SV_OK 0
/** An asynchronous request is still running (sv_driver_post()). */
#define SV_ACTIVE (-1)

/**
 * Error status codes, 1 to 246. The full list is in qeloem_errors.inc; sv_error_text() gives the
 * text of each ("SV_ERROR_PARAMETER. Parameter error.").
 */
enum sv_error_code {
#define SV_ERROR_X(name, code, sentence) name = code,
#include "qeloem_errors.inc"
#undef SV_ERROR_X
};

/**
 * Symbolic codes of the families `SV_QUERY_*` (sv_query()), `SV_OPTION_*`, `SV_MASTER_*`,
 * `SV_VTRSLAVE_*`, `SV_MATRIX_*` and `SV_MATRIXTYPE_*`. The full list is in qeloem_codes.inc;
 * sv_query_name() and its siblings give each code's name.
 */
enum sv_symbolic_code {
#define SV_CODE_X(family, name, code) name = code,
#include "qeloem_codes.inc"
#undef SV_CODE_X
};

/** @name Device type codes (the answer to SV_QUERY_DEVTYPE)
 * sv_query_value_name(sv, SV_QUERY_DEVTYPE, code) gives the model's name.
 * @{ */
#define SV_DEVTYPE_UNKNOWN 0     /**< the driver does not know the model */
#define SV_DEVTYPE_MORVAPRIME 22 /**< sibling model; boards of the 28 serial series upgrade as MorvaX */
#define SV_DEVTYPE_MORVAX 23     /**< MorvaX */
#define SV_DEVTYPE_MORVARAW 24   /**< MorvaRAW */
/** @} */

/** @name Library version 4.7.0.0
 * ::SV_VERSION_WORD is the version in the driver packing, as SV_QUERY_VERSION_QELOEM answers it;
 * lumstage_version_unpack() takes it apart.
 * @{ */
#define SV_VERSION_MAJOR 4       /**< major part */
#define SV_VERSION_MINOR 7       /**< minor part */
#define SV_VERSION_PATCH 0       /**< patch part */
#define SV_VERSION_FIX 0         /**< fix part */
#define SV_VERSION_WORD 0x40700  /**< all four, driver packing */
/** @} */

/** @name Open types (sv_openex() `opentype`, or the open string key "type")
 * @{ */
#define SV_OPENTYPE_DEFAULT 0                  /**< "type:default" */
#define SV_OPENTYPE_OUTPUT 3                   /**< "type:output" */
#define SV_OPENTYPE_INPUT 12                   /**< "type:input" */
#define SV_OPENTYPE_CAPTURE 0x10000            /**< "type:capture" */
#define SV_OPENTYPE_WAITFORCLOSE 0x20000       /**< "type:waitforclose" */
#define SV_OPENTYPE_NOIO ((int)0xA0000000u)    /**< "type:noio" */
/** @} */

/** Bit that the open string key "openprogram" adds to its number: any program kind is accepted. */
#define SV_OPENPROGRAM_ANY 0x1000000

/* ---- Records exchanged with the caller ----------------------------------------------------- */

/**
 * One entry of the board's version list (144 bytes), filled by sv_version_status().
 * lumstage_version_unpack(entry.version, LUMSTAGE_PACKING_RECORD) gives the four parts;
 * sv_version_date() and sv_version_time() decode the build date and time.
 */
typedef struct sv_version {
    uint32_t version;     /**< version word, record packing (minor 24-31, major 16-23, fix 8-15, patch 0-7) */
    uint32_t flags;       /**< bit 0: beta build; other bits as the driver reports them */
    uint32_t beta;        /**< always 0 */
    uint32_t date;        /**< build date, BCD: bits 0-15 year, 16-23 month, 24-31 day; 0 when unknown */
    uint32_t time;        /**< build time, BCD: bits 8-15 hours, 16-23 minutes */
    uint32_t devicecount; /**< devices of the board (deviceid runs from 0 to this minus 1) */
    uint32_t modulecount; /**< modules of this device, module 0 (the library) included */
    char comment[64];     /**< description, NUL-terminated (for example the FPGA or firmware) */
    char module[52];      /**< short module name, NUL-terminated ("clib-oem", "flash", "clock" ...) */
} sv_version;

/**
 * Summary status record filled by sv_status(): 64 words; word i lies at byte offset 4*i. The
 * words a program usually reads are named by ::sv_info_word.
 */
typedef struct sv_info {
    int32_t word[64]; /**< the status words */
} sv_info;

/** Index into sv_info::word of the status words with a fixed meaning. */
enum sv_info_word {
    SV_INFO_SIZE = 0,       /**< 256, the record's size in bytes */
    SV_INFO_DEVTYPE = 3,    /**< device type code (SV_DEVTYPE_*); 2 when the board did not answer */
    SV_INFO_XSIZE = 4,      /**< horizontal size in pixels (720 when the board did not answer) */
    SV_INFO_YSIZE = 5,      /**< vertical size in lines (576 when the board did not answer) */
    SV_INFO_FPS = 25,       /**< whole frames per second */
    SV_INFO_FLAGS = 27,     /**< the board's flag word, as the driver gives it */
    SV_INFO_POSITION = 48,  /**< position in frames */
    SV_INFO_FRAMERATE = 61, /**< frame rate in thousandths of a frame per second (29970 for 30/1.001) */
    SV_INFO_TIMECODE = 62   /**< the position as a timecode word (sv_timecode_to_text()) */
};

/** Board clock read by sv_realtimeclock() (64 bytes). */
typedef struct sv_clock {
    int32_t year;         /**< four digits */
    int32_t month;        /**< 1 to 12 */
    int32_t day;          /**< 1 to 31 */
    int32_t weekday;      /**< passed on as the board gives it */
    int32_t hours;        /**< 0 to 23 */
    int32_t minutes;      /**< 0 to 59 */
    int32_t seconds;      /**< 0 to 59 */
    int32_t microseconds; /**< sub-second count */
    int32_t spare[8];     /**< always 0 */
} sv_clock;

/** One status block of sv_status_pair(): word 0 is left to the caller, words 1-33 are filled. */
typedef struct sv_statusblock {
    int32_t word[34]; /**< the block's words */
} sv_statusblock;

/* ---- Open and close --------------------------------------------------------------------- */

/**
 * Opens a board: sv_openex() with openprogram 1, opentype 0, timeout 0 and spare 99999.
 *
 * @param setup open string (see sv_openex()); may be null or empty, then the environment or the
 *              default board (PCI instance 0) is used.
 * @return the new handle, or null when the open failed; the reason is not reported (call
 *         sv_openex() to learn it).
 */
QELOEM_API sv_handle *sv_open(const char *setup);

/**
 * Opens a board and returns its handle through `psv`.
 *
 * **The open string** names the board. It begins with a family prefix, optionally followed by
 * options `,key:value`:
 * - `PCI` (the standard driver devices; with no open string at all, this family), `RAW` (MorvaRAW
 *   devices) or `QUA` (Quarzon devices). Any other start gives SV_ERROR_SVOPENSTRING.
 * - `card:N`: instance number N (default 0). Instances below N are opened and closed in turn
 *   first; the first one that cannot be opened ends the search. `card:-1` gives
 *   SV_ERROR_OBSOLETE.
 * - `channel:N`: channel number, passed to the driver.
 * - `type:WORD`: input, output, noio, default, capture or waitforclose (SV_OPENTYPE_*);
 *   overrides `opentype`.
 * - `openprogram:N`: any program kind N; overrides `openprogram` (::SV_OPENPROGRAM_ANY is added).
 *
 * Keys and type words are case-sensitive and recognised by their leading letters; the character
 * after a key is a separator of any kind (normally ':'). Numbers are decimal with an optional
 * sign. An unknown key or type word gives SV_ERROR_SVOPENSTRING. Parsing stops, successfully,
 * at the first place where a comma is expected and something else stands: `"PCI;card:2"` opens
 * instance 0. Examples: `"PCI,card:1"`, `"RAW,card:0"`, `"PCI,type:input,card:2"`.
 *
 * **Where the open string comes from**: `setup` when it is neither null nor empty; otherwise the
 * environment variable `LUMSTAGE` when set; otherwise `ZENTAVID_CMD` when set and not beginning
 * with SHM, TCPIP, ETHER, SCSI or ASPI; otherwise none (PCI instance 0).
 *
 * When instance 0 of the PCI family has no driver device, the library connects to a running
 * board simulator instead.
 *
 * @param psv         receives the handle; set to null first and left null on failure. Must not
 *                    be null (SV_ERROR_PARAMETER).
 * @param setup       open string, or null.
 * @param openprogram kind of client program told to the driver: 1, 2, 3, 4, 7, 11, 12, 13 or 14
 *                    (others give SV_ERROR_PARAMETER unless the open string sets it). Use 1.
 * @param opentype    resources the program opens (SV_OPENTYPE_*); 0 for none in particular.
 * @param timeout     shown in the trace line only; use 0.
 * @param spare       99999 suppresses this call's own trace lines; use 0.
 * @return ::SV_OK, or SV_ERROR_PARAMETER, SV_ERROR_MALLOC, SV_ERROR_OBSOLETE,
 *         SV_ERROR_SVOPENSTRING, SV_ERROR_DEVICEINUSE (another program holds the board),
 *         SV_ERROR_DEVICENOTFOUND (no such board), SV_ERROR_PROGRAM,
 *         SV_ERROR_IOCTL_FAILED, or the driver's refusal. A failed open leaves nothing
 *         allocated or open.
 *
 * Opening takes no lock; any number of boards may be open at once, from any threads.
 */
QELOEM_API int sv_openex(sv_handle **psv, const char *setup, int openprogram, int opentype,
                         int timeout, int spare);

/**
 * Closes a board: ends the requests the driver keeps for the handle, closes the device and frees
 * the handle. The handle must not be used afterwards, by any thread.
 *
 * @param sv handle from sv_open() or sv_openex().
 * @return ::SV_OK, SV_ERROR_SVNULL or SV_ERROR_SVMAGIC (nothing is released then).
 */
QELOEM_API int sv_close(sv_handle *sv);

/* ---- Driver calls ---------------------------------------------------------------------- */

/**
 * Sends one request record to the board driver and waits for its answer, which the driver writes
 * into the record in place.
 *
 * The caller zeroes the record, sets lumstage_header::size and lumstage_header::magic
 * (::LUMSTAGE_MAGIC) and fills the payload; this call sets the opcode. The record belongs to the
 * caller and must stay valid for the call.
 *
 * @param sv      board handle.
 * @param opcode  the driver's opcode (`LUMSTAGE_OP_*`).
 * @param request the record, beginning with a lumstage_header; must not be null.
 * @return the driver's result word (::SV_OK or an `SV_ERROR_*` code), SV_ERROR_PARAMETER for a
 *         null record, SV_ERROR_INTERNALMAGIC for a record whose magic is not ::LUMSTAGE_MAGIC,
 *         SV_ERROR_IOCTL_FAILED when the request did not reach the driver.
 */
QELOEM_API int sv_driver_call(sv_handle *sv, int opcode, void *request);

/**
 * Starts a request on the driver's buffered control code without waiting for it; finish it with
 * sv_driver_wait(), in the same thread when `overlapped` is null.
 *
 * @param sv         board handle.
 * @param opcode     the driver's opcode.
 * @param request    record prepared as for sv_driver_call(); it must stay valid until
 *                   sv_driver_wait() returns.
 * @param overlapped a Windows OVERLAPPED of the caller's, or null: then the handle's own
 *                   completion record is used, and it stays locked for this thread until the
 *                   matching sv_driver_wait() (which must be called, whatever this call returns).
 * @return ::SV_ACTIVE while the request runs, the driver's result when it answered at once,
 *         SV_ERROR_PARAMETER, SV_ERROR_INTERNALMAGIC or SV_ERROR_IOCTL_FAILED.
 */
QELOEM_API int sv_driver_post(sv_handle *sv, int opcode, void *request, void *overlapped);

/**
 * Waits for a request started by sv_driver_post().
 *
 * @param sv         board handle.
 * @param request    the record given to sv_driver_post(); receives the answer.
 * @param overlapped the same value given to sv_driver_post().
 * @param posted     what sv_driver_post() returned; anything but ::SV_ACTIVE is returned as it
 *                   is, without waiting.
 * @return the driver's result, or SV_ERROR_IOCTL_FAILED when the request never completed.
 */
QELOEM_API int sv_driver_wait(sv_handle *sv, void *request, void *overlapped, int posted);

/**
 * Reads `count` bytes of board memory at the given byte offset.
 *
 * @param sv          board handle.
 * @param buffer      receives the bytes; may be null only when `count` is 0.
 * @param count       bytes to read, not negative.
 * @param offset_high high 32 bits of the board offset.
 * @param offset_low  low 32 bits of the board offset.
 * @return the number of bytes read, or -1 (bad handle or arguments, or the transfer failed).
 *         Not a status code.
 */
QELOEM_API int sv_driver_read(sv_handle *sv, void *buffer, int count, int offset_high,
                              int offset_low);

/**
 * Writes `count` bytes to board memory at the given byte offset.
 *
 * @param sv          board handle.
 * @param buffer      the bytes; may be null only when `count` is 0.
 * @param count       bytes to write, not negative.
 * @param offset_high high 32 bits of the board offset.
 * @param offset_low  low 32 bits of the board offset.
 * @return the number of bytes written, or -1 (as sv_driver_read()).
 */
QELOEM_API int sv_driver_write(sv_handle *sv, const void *buffer, int count, int offset_high,
                               int offset_low);

/**
 * Maps the board's memory windows, and with `status` non-zero also the status window (counted:
 * each such map needs its own unmap).
 *
 * @param sv       board handle.
 * @param window_a must be 0 (SV_ERROR_PROGRAM otherwise).
 * @param window_b must be 0 (SV_ERROR_PROGRAM otherwise).
 * @param status   non-zero to map the status window too.
 * @return ::SV_OK or the driver's refusal (a message box also reports it).
 */
QELOEM_API int sv_window_map(sv_handle *sv, int window_a, int window_b, int status);

/**
 * Gives back one use of the status window (when `status` is non-zero); the last use unmaps it.
 *
 * @param sv       board handle.
 * @param window_a ignored.
 * @param window_b ignored.
 * @param status   non-zero for a map made with a non-zero `status`.
 * @return ::SV_OK or the driver's refusal.
 */
QELOEM_API int sv_window_unmap(sv_handle *sv, int window_a, int window_b, int status);

/**
 * Address of a byte offset in the mapped status window.
 *
 * @param sv       board handle.
 * @param offset   4096 up to the window's size.
 * @param paddress receives the address; may be null.
 * @return ::SV_OK, SV_ERROR_PROGRAM when the status window is not mapped, SV_ERROR_PARAMETER
 *         for an offset outside it.
 */
QELOEM_API int sv_window_address(sv_handle *sv, int offset, void **paddress);

/* ---- Queries, status and versions ------------------------------------------------------ */

/**
 * Asks the board one question and gets one 32-bit answer.
 *
 * SV_QUERY_VERSION_QELOEM is answered by the library (::SV_VERSION_WORD);
 * SV_QUERY_VALUE_AVAILABLE answers 1 when the query code `par` is implemented, 0 when not, and
 * always returns ::SV_OK. Every other code goes to the driver: for example SV_QUERY_DEVTYPE
 * (SV_DEVTYPE_*), SV_QUERY_SERIALNUMBER, SV_QUERY_VERSION_DRIVER (driver packing, see
 * lumstage_version_unpack()), SV_QUERY_HW_FLASHSIZE (bytes), SV_QUERY_HW_EPLDTYPE.
 *
 * @param sv      board handle.
 * @param cmd     query code (`SV_QUERY_*`).
 * @param par     parameter of the query; 0 for the codes above.
 * @param presult receives the answer, also when the driver refused (then it is usually 0); may be
 *                null.
 * @return ::SV_OK, SV_ERROR_NOTIMPLEMENTED for a code the driver does not know, another driver
 *         refusal, or SV_ERROR_IOCTL_FAILED.
 */
QELOEM_API int sv_query(sv_handle *sv, int cmd, int par, int *presult);

/**
 * Fills the summary status record (size, raster, frame rate, position ...) from four driver
 * requests. Words that no answer reaches keep what the caller had: clear the record first.
 *
 * @param sv   board handle.
 * @param info record to fill; must not be null (SV_ERROR_PARAMETER).
 * @return ::SV_OK, or the first failure among the four requests (the record is filled anyway,
 *         with defaults where a request failed).
 */
QELOEM_API int sv_status(sv_handle *sv, sv_info *info);

/**
 * Runs the board's hardware check.
 *
 * @param sv     board handle.
 * @param result six words: word 0 is set to 1, words 1-5 receive the check's answer; must not
 *               be null.
 * @return ::SV_OK, SV_ERROR_PARAMETER or the driver's result (the words are filled anyway).
 */
QELOEM_API int sv_hwverify(sv_handle *sv, int *result /* six words */);

/**
 * Reads one entry of the board's raster table.
 *
 * @param sv         board handle.
 * @param rasterid   entry number, from 0.
 * @param raster     receives the 332-byte description, then zeros up to `rastersize`; must not
 *                   be null.
 * @param rastersize bytes at `raster`.
 * @param nrasters   receives the number of rasters; may be null.
 * @param spare      ignored.
 * @return ::SV_OK, SV_ERROR_PARAMETER or the driver's result (outputs are filled anyway).
 */
QELOEM_API int sv_raster_status(sv_handle *sv, int rasterid, void *raster,
                                unsigned int rastersize, int *nrasters, int spare);

/**
 * Reads the monitor information block.
 *
 * @param sv       board handle.
 * @param selector which monitor information.
 * @param buffer   receives up to 256 bytes; must not be null.
 * @param size     bytes at `buffer`, at least 128 (SV_ERROR_BUFFERSIZE otherwise).
 * @return ::SV_OK, SV_ERROR_BUFFERSIZE, SV_ERROR_PARAMETER or the driver's result.
 */
QELOEM_API int sv_monitorinfo(sv_handle *sv, int selector, void *buffer, int size);

/**
 * Reads the board's real-time clock.
 *
 * @param sv       board handle.
 * @param unused   ignored.
 * @param clock    cleared, then filled; must not be null.
 * @param selector which clock, passed to the driver.
 * @return ::SV_OK, SV_ERROR_PARAMETER, SV_ERROR_WRONG_TIME (the values are still filled) or
 *         another driver result.
 */
QELOEM_API int sv_realtimeclock(sv_handle *sv, int unused, sv_clock *clock, int selector);

/**
 * Reads the driver's data sequence in 512-byte chunks until it ends or the buffer is full.
 *
 * @param sv     board handle.
 * @param buffer receives the data; may be null only when `size` is 0.
 * @param size   bytes at `buffer`.
 * @param count  receives the number of bytes read; may be null.
 * @return ::SV_OK, SV_ERROR_PARAMETER or the driver's result.
 */
QELOEM_API int sv_driverdata_read(sv_handle *sv, void *buffer, int size, int *count);

/**
 * As sv_driverdata_read(), for the data sequence named by `selector`.
 *
 * @param sv       board handle.
 * @param selector which data sequence (sv_driverdata_read() reads sequence 0).
 * @param buffer   receives the data; may be null only when `size` is 0.
 * @param size     bytes at `buffer`.
 * @param count    receives the number of bytes read; may be null.
 * @return SV_OK, SV_ERROR_PARAMETER or the driver's result.
 */
QELOEM_API int sv_driverdata_readex(sv_handle *sv, int selector, void *buffer, int size,
                                    int *count);

/**
 * Sends a text command to the driver. Texts containing "proxy" or "?" are not sent and succeed.
 *
 * @param sv   board handle.
 * @param text NUL-terminated, at most 255 characters; must not be null.
 * @return ::SV_OK, SV_ERROR_PARAMETER or the driver's result.
 */
QELOEM_API int sv_command_text(sv_handle *sv, const char *text);

/**
 * Sends the driver's control command 87.
 *
 * @param sv board handle.
 * @return ::SV_OK or the driver's result.
 */
QELOEM_API int sv_command_87(sv_handle *sv);

/**
 * Fetches the board's two status blocks.
 *
 * @param sv     board handle.
 * @param first  receives the first block in words 1-33; may be null.
 * @param second receives the second block in words 1-33; may be null.
 * @return ::SV_OK or the driver's result (nothing is written then).
 */
QELOEM_API int sv_status_pair(sv_handle *sv, sv_statusblock *first, sv_statusblock *second);

/**
 * Fills one entry of the board's version list. Device 0, module 0 is the library itself
 * ("clib-oem", 4.7.0.0); its sv_version::devicecount tells how many devices there are, and the
 * entry (device d, module 0) tells in sv_version::modulecount how many modules device d has.
 *
 * @param sv          board handle.
 * @param pversion    record to fill (all 144 bytes are cleared first); must not be null.
 * @param versionsize shown in the trace line only; pass sizeof(sv_version).
 * @param deviceid    device, from 0.
 * @param moduleid    module, from 0.
 * @param spare       ignored.
 * @return ::SV_OK, SV_ERROR_PARAMETER (null record, or a device or module the board does not
 *         have), or the driver's result; on failure the record stays cleared.
 */
QELOEM_API int sv_version_status(sv_handle *sv, sv_version *pversion, int versionsize,
                                 int deviceid, int moduleid, int spare);

/**
 * Checks that the library and the driver's first module both have exactly this version.
 *
 * @param sv    board handle.
 * @param major expected major part.
 * @param minor expected minor part.
 * @param patch expected patch part.
 * @param fix   expected fix part.
 * @return ::SV_OK, SV_ERROR_PARAMETER when either differs, or the failure of the version
 *         request.
 */
QELOEM_API int sv_version_check(sv_handle *sv, int major, int minor, int patch, int fix);

/**
 * Writes the board's installed and recommended firmware versions as texts ("2.1.12.5" and the
 * like; empty for a firmware kind the library does not know).
 *
 * @param sv               board handle.
 * @param installed        receives the installed version text; may be null.
 * @param installed_size   bytes at `installed`; at most 128 are written, zero-padded (the text
 *                         is cut, unterminated, when the size is smaller than the text).
 * @param recommended      receives the recommended version text; may be null.
 * @param recommended_size bytes at `recommended`, as above.
 * @return ::SV_OK, SV_ERROR_PARAMETER when the two versions differ (the texts are written
 *         anyway), or the driver's result (buffers untouched).
 */
QELOEM_API int sv_version_firmware(sv_handle *sv, char *installed, unsigned int installed_size,
                                   char *recommended, unsigned int recommended_size);

/**
 * Checks library, driver and firmware for consistency and explains the first mismatch.
 *
 * @param sv      board handle.
 * @param message receives the explanation (empty when all agree), cut to `size` - 1 characters
 *                and terminated; may be null.
 * @param size    bytes at `message`.
 * @return ::SV_OK, SV_ERROR_DRIVER_MISMATCH, SV_ERROR_FIRMWARE, SV_ERROR_PARAMETER, or the
 *         failure of a driver request.
 */
QELOEM_API int sv_version_verify(sv_handle *sv, char *message, int size);

/* ---- Errors, trace and boxes ----------------------------------------------------------- */

/**
 * Text of a status code: "SV_OK", "SV_ERROR_PARAMETER. Parameter error." and so on; "Sorry, no
 * error text available." for a value that is no status code. Safe from any thread.
 *
 * @param sv   not looked at; may be null or closed.
 * @param code any int.
 * @return a constant text, never null; do not free it.
 */
QELOEM_API const char *sv_error_text(sv_handle *sv, int code);

/**
 * Writes sv_error_text() of the code and a line feed on standard error.
 *
 * @param sv   not looked at; may be null.
 * @param code any int.
 */
QELOEM_API void sv_print_error(sv_handle *sv, int code);

/**
 * Writes a trace line (printf format) to the debugger output and then sends it to the driver's
 * log. The library traces its own calls this way when the driver's trace flags ask for it.
 *
 * @param sv     board handle, or null for the debugger output only.
 * @param format printf format; the line is cut at 511 characters.
 * @return the driver's result for the log request; SV_ERROR_SVNULL for a null handle (the line
 *         still reaches the debugger output); ::SV_ACTIVE, with an error box, while a
 *         sv_driver_post() on the handle's own completion record is unfinished.
 */
QELOEM_API int sv_trace(sv_handle *sv, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/**
 * Shows a message box titled "Error:QELOEM" with a text in printf format (cut at 255 characters).
 * On Windows it returns when the box is closed; on POSIX the title and text go to standard error
 * and it returns at once.
 *
 * @param format printf format, followed by its arguments.
 */
QELOEM_API void sv_error_box(const char *format, ...);

/**
 * Shows a message box titled "Assert:QELOEM" naming a broken assertion and where it is, as
 * sv_error_box() does.
 *
 * @param expression the assertion's text.
 * @param file       source file.
 * @param line       source line.
 */
QELOEM_API void sv_assert_box(const char *expression, const char *file, int line);

/* ---- Names and labels ------------------------------------------------------------------ */

/**
 * Name of an `SV_QUERY_*` code ("SV_QUERY_DEVTYPE" ...). Safe from any thread, as are the other
 * name calls.
 *
 * @param code the code.
 * @return a constant text, "?" for a code without a name; never null.
 */
QELOEM_API const char *sv_query_name(int code);

/** Name of an `SV_OPTION_*` code, as sv_query_name(). @param code the code. @return the name. */
QELOEM_API const char *sv_option_name(int code);

/** Name of an `SV_MASTER_*` code, as sv_query_name(). @param code the code. @return the name. */
QELOEM_API const char *sv_master_name(int code);

/** Name of an `SV_VTRSLAVE_*` code (its low eight bits count), as sv_query_name().
 *  @param code the code. @return the name. */
QELOEM_API const char *sv_vtrslave_name(int code);

/** Name of an `SV_MATRIX_*` code (its low eight bits count), as sv_query_name().
 *  @param code the code. @return the name. */
QELOEM_API const char *sv_matrix_name(int code);

/** Name of an `SV_MATRIXTYPE_*` code (its low eight bits count), as sv_query_name().
 *  @param code the code. @return the name. */
QELOEM_API const char *sv_matrixtype_name(int code);

/**
 * Label of an option's value ("sdi", "dvi" ...), or "?".
 *
 * @param sv     not looked at; may be null.
 * @param option `SV_OPTION_*` code.
 * @param value  the option's value.
 * @return a constant text, never null.
 */
QELOEM_API const char *sv_option_value_name(sv_handle *sv, int option, int value);

/**
 * Label of a query's answer, or "?": for SV_QUERY_DEVTYPE the model's name ("MorvaX"), for
 * others such as SV_QUERY_VERSION_DRIVER a fixed label ("Driver").
 *
 * @param sv    not looked at; may be null.
 * @param query `SV_QUERY_*` code.
 * @param value the query's answer.
 * @return a constant text, never null.
 */
QELOEM_API const char *sv_query_value_name(sv_handle *sv, int query, int value);

/* ---- Timecode, version text, sleep ----------------------------------------------------- */

/**
 * Formats a timecode word as "hh:mm:ss:ff" (a full stop before the frames when bit 6 is set, an
 * asterisk after them when bit 7 is set).
 *
 * @param sv       not looked at; may be null.
 * @param timecode the packed word (see sv_timecode_pack()).
 * @param buffer   at least 13 bytes; must not be null (SV_ERROR_PARAMETER).
 * @return ::SV_OK or SV_ERROR_PARAMETER.
 */
QELOEM_API int sv_timecode_to_text(sv_handle *sv, uint32_t timecode, char *buffer /* >= 13 bytes */);

/**
 * Reads a timecode text into a timecode word. With separators (':', '.', ';' or '+') the fields
 * fill from the hours ("12:34" is 12 hours 34 minutes); without, the digits fill from the frames
 * ("1234" is 00:00:12:34). Never fails on bad text: what cannot be read is 0.
 *
 * @param sv        not looked at; may be null.
 * @param text      NUL-terminated text; must not be null (SV_ERROR_PARAMETER).
 * @param ptimecode receives the word; may be null.
 * @return ::SV_OK or SV_ERROR_PARAMETER.
 */
QELOEM_API int sv_timecode_from_text(sv_handle *sv, const char *text, uint32_t *ptimecode);

/**
 * The library's version and build stamp as texts.
 *
 * @param sv      not looked at; may be null.
 * @param version receives "4.7.0.0"; at least 16 bytes.
 * @param stamp   receives the build stamp "Mmm dd yyyy  hh:mm:ss"; at least 24 bytes.
 * @return ::SV_OK, or SV_ERROR_PARAMETER when either buffer is null.
 */
QELOEM_API int sv_version_text(sv_handle *sv, char *version, char *stamp);

/**
 * Sleeps for `microseconds` / 1000 milliseconds (under 1000 only yields the processor; a
 * negative count does not sleep).
 *
 * @param sv           not looked at; may be null.
 * @param microseconds time to sleep.
 * @return ::SV_OK.
 */
QELOEM_API int sv_sleep_us(sv_handle *sv, int microseconds);

/* ---- Helpers for packed words (inline; nothing to link) --------------------------------- */

/** @name Timecode word
 * Hours in bits 24-29, minutes 16-22, seconds 8-14, frames 0-5, each as two BCD digits (the
 * timecode 01:00:00:00 is 0x01000000); bit 6 asks for a full stop before the frames, bit 7 for a
 * trailing asterisk.
 * @{ */
#define SV_TIMECODE_FLAG_PERIOD 0x40u /**< text shows a full stop before the frames */
#define SV_TIMECODE_FLAG_MARK 0x80u   /**< text ends in an asterisk */

/**
 * Decodes BCD digits.
 *
 * @param bcd up to eight BCD digits, four bits each.
 * @return their decimal value (0x1234 gives 1234).
 */
static inline unsigned int sv_bcd_to_uint(uint32_t bcd) {
    unsigned int value = 0, scale = 1;
    while (bcd != 0) {
        value += (unsigned int)(bcd & 0xFu) * scale;
        scale *= 10u;
        bcd >>= 4;
    }
    return value;
}

/**
 * Encodes a value as two BCD digits.
 *
 * @param value 0 to 99; a larger value keeps its last two decimal digits.
 * @return the two digits (42 gives 0x42).
 */
static inline uint32_t sv_uint_to_bcd2(unsigned int value) {
    value %= 100u;
    return (uint32_t)((value / 10u) << 4 | (value % 10u));
}

/**
 * Packs a timecode into a timecode word (no flags).
 *
 * @param hours   0 to 23.
 * @param minutes 0 to 59.
 * @param seconds 0 to 59.
 * @param frames  0 to 39.
 * @return the timecode word.
 */
static inline uint32_t sv_timecode_pack(unsigned int hours, unsigned int minutes,
                                        unsigned int seconds, unsigned int frames) {
    return (sv_uint_to_bcd2(hours) & 0x3Fu) << 24 | (sv_uint_to_bcd2(minutes) & 0x7Fu) << 16 |
           (sv_uint_to_bcd2(seconds) & 0x7Fu) << 8 | (sv_uint_to_bcd2(frames) & 0x3Fu);
}

/**
 * Takes a timecode word apart (the flags are left out).
 *
 * @param timecode the timecode word.
 * @param hours    receives the hours; may be null.
 * @param minutes  receives the minutes; may be null.
 * @param seconds  receives the seconds; may be null.
 * @param frames   receives the frames; may be null.
 */
static inline void sv_timecode_unpack(uint32_t timecode, unsigned int *hours,
                                      unsigned int *minutes, unsigned int *seconds,
                                      unsigned int *frames) {
    if (hours) *hours = sv_bcd_to_uint(timecode >> 24 & 0x3Fu);
    if (minutes) *minutes = sv_bcd_to_uint(timecode >> 16 & 0x7Fu);
    if (seconds) *seconds = sv_bcd_to_uint(timecode >> 8 & 0x7Fu);
    if (frames) *frames = sv_bcd_to_uint(timecode & 0x3Fu);
}
/** @} */

/**
 * Build date of a version entry (all 0 when the entry has none).
 *
 * @param entry the entry; must not be null.
 * @param year  receives the year (four digits); may be null.
 * @param month receives the month, 1 to 12; may be null.
 * @param day   receives the day, 1 to 31; may be null.
 */
static inline void sv_version_date(const sv_version *entry, unsigned int *year,
                                   unsigned int *month, unsigned int *day) {
    if (year) *year = sv_bcd_to_uint(entry->date & 0xFFFFu);
    if (month) *month = sv_bcd_to_uint(entry->date >> 16 & 0xFFu);
    if (day) *day = sv_bcd_to_uint(entry->date >> 24 & 0xFFu);
}

/**
 * Build time of a version entry.
 *
 * @param entry   the entry; must not be null.
 * @param hours   receives the hours; may be null.
 * @param minutes receives the minutes; may be null.
 */
static inline void sv_version_time(const sv_version *entry, unsigned int *hours,
                                   unsigned int *minutes) {
    if (hours) *hours = sv_bcd_to_uint(entry->time >> 8 & 0xFFu);
    if (minutes) *minutes = sv_bcd_to_uint(entry->time >> 16 & 0xFFu);
}

#ifdef __cplusplus
}
#endif

#endif /* QELOEM_H */
