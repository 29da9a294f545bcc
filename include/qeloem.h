/*
 * qeloem: device access library for MorvaX video boards (library version 4.7.0.0).
 *
 * A plain C interface: every call takes the board handle first (where it has one) and returns an
 * int status, SV_OK (0) or an SV_ERROR_* code. Results come back through pointer arguments.
 * Usable from C11 and C++.
 */
#ifndef QELOEM_H
#define QELOEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque board handle; created by sv_open/sv_openex, released by sv_close. */
typedef struct sv_context sv_handle;

/* ---- Status codes ------------------------------------------------------------------------ */

#define SV_OK 0
#define SV_ACTIVE (-1)

enum sv_error_code {
#define SV_ERROR_X(name, code, sentence) name = code,
#include "qeloem_errors.inc"
#undef SV_ERROR_X
    SV_ERROR_LAST_PLUS_ONE_ = 247 /* key of the error table's end marker; never a status */
};

/* ---- Symbolic codes: SV_QUERY_*, SV_OPTION_*, SV_MASTER_*, SV_VTRSLAVE_*, SV_MATRIX_*,
 *      SV_MATRIXTYPE_* ------------------------------------------------------------------- */

enum sv_symbolic_code {
#define SV_CODE_X(family, name, code) name = code,
#include "qeloem_codes.inc"
#undef SV_CODE_X
    SV_CODE_UNUSED_ = -1
};

/* Device type codes answered by SV_QUERY_DEVTYPE (the models this program deals with). */
#define SV_DEVTYPE_UNKNOWN 0
#define SV_DEVTYPE_MORVAPRIME 22 /* sibling model; boards of the 28 serial series upgrade as MorvaX */
#define SV_DEVTYPE_MORVAX 23
#define SV_DEVTYPE_MORVARAW 24

/* Library version 4.7.0.0 in the driver packing (major 16-23, minor 8-15, patch 0-7, fix 24-31). */
#define SV_VERSION_MAJOR 4
#define SV_VERSION_MINOR 7
#define SV_VERSION_PATCH 0
#define SV_VERSION_FIX 0
#define SV_VERSION_WORD 0x40700

/* Open types (sv_openex opentype, or the open string key "type"). */
#define SV_OPENTYPE_DEFAULT 0
#define SV_OPENTYPE_OUTPUT 3
#define SV_OPENTYPE_INPUT 12
#define SV_OPENTYPE_CAPTURE 0x10000
#define SV_OPENTYPE_WAITFORCLOSE 0x20000
#define SV_OPENTYPE_NOIO ((int)0xA0000000u)

/* Open program kinds (sv_openex openprogram); the open string key "openprogram" adds this bit. */
#define SV_OPENPROGRAM_ANY 0x1000000

/* ---- Records exchanged with the caller ----------------------------------------------------- */

/* One entry of the board's version list (144 bytes). The version word uses the record packing:
 * bits 24-31 minor, 16-23 major, 8-15 fix, 0-7 patch. Date and time are BCD. */
typedef struct sv_version {
    uint32_t version;
    uint32_t flags;       /* bit 0: beta build */
    uint32_t beta;        /* always 0 */
    uint32_t date;        /* bits 0-15 year, 16-23 month, 24-31 day */
    uint32_t time;        /* bits 8-15 hours, 16-23 minutes */
    uint32_t devicecount;
    uint32_t modulecount; /* modules of this device, module 0 (the library) included */
    char comment[64];     /* description */
    char module[52];      /* module name */
} sv_version;

/* Summary status record filled by sv_status: 64 words; word i lies at byte offset 4*i. */
typedef struct sv_info {
    int32_t word[64];
} sv_info;

/* Board clock read by sv_realtimeclock (64 bytes). */
typedef struct sv_clock {
    int32_t year, month, day, weekday, hours, minutes, seconds, microseconds;
    int32_t spare[8];
} sv_clock;

/* One status block of sv_status_pair: word 0 is left to the caller, words 1-33 are filled. */
typedef struct sv_statusblock {
    int32_t word[34];
} sv_statusblock;

/* ---- Open and close --------------------------------------------------------------------- */

sv_handle *sv_open(const char *setup);
int sv_openex(sv_handle **psv, const char *setup, int openprogram, int opentype, int timeout,
              int spare);
int sv_close(sv_handle *sv);

/* ---- Driver calls ---------------------------------------------------------------------- */

/* Sends a request record (beginning with lumstage_header, magic 11203) with the given opcode and
 * returns the driver's status. */
int sv_driver_call(sv_handle *sv, int opcode, void *request);

/* Asynchronous pair on the buffered control code. `overlapped` is a Windows OVERLAPPED or null
 * (then the handle's own completion record is used and kept locked until the wait). */
int sv_driver_post(sv_handle *sv, int opcode, void *request, void *overlapped);
int sv_driver_wait(sv_handle *sv, void *request, void *overlapped, int posted);

/* Block transfers by board offset; return the byte count transferred or -1. */
int sv_driver_read(sv_handle *sv, void *buffer, int count, int offset_high, int offset_low);
int sv_driver_write(sv_handle *sv, const void *buffer, int count, int offset_high, int offset_low);

/* Memory windows. */
int sv_window_map(sv_handle *sv, int window_a, int window_b, int status);
int sv_window_unmap(sv_handle *sv, int window_a, int window_b, int status);
int sv_window_address(sv_handle *sv, int offset, void **paddress);

/* ---- Queries, status and versions ------------------------------------------------------ */

int sv_query(sv_handle *sv, int cmd, int par, int *presult);

int sv_status(sv_handle *sv, sv_info *info);
int sv_hwverify(sv_handle *sv, int *result /* six words */);
int sv_raster_status(sv_handle *sv, int rasterid, void *raster, unsigned int rastersize,
                     int *nrasters, int spare);
int sv_monitorinfo(sv_handle *sv, int selector, void *buffer, int size);
int sv_realtimeclock(sv_handle *sv, int unused, sv_clock *clock, int selector);
int sv_driverdata_read(sv_handle *sv, void *buffer, int size, int *count);
int sv_driverdata_readex(sv_handle *sv, int selector, void *buffer, int size, int *count);
int sv_command_text(sv_handle *sv, const char *text);
int sv_command_87(sv_handle *sv);
int sv_status_pair(sv_handle *sv, sv_statusblock *first, sv_statusblock *second);

int sv_version_status(sv_handle *sv, sv_version *pversion, int versionsize, int deviceid,
                      int moduleid, int spare);
int sv_version_check(sv_handle *sv, int major, int minor, int patch, int fix);
int sv_version_firmware(sv_handle *sv, char *installed, unsigned int installed_size,
                        char *recommended, unsigned int recommended_size);
int sv_version_verify(sv_handle *sv, char *message, int size);

/* ---- Errors, trace and boxes ----------------------------------------------------------- */

const char *sv_error_text(sv_handle *sv, int code);
void sv_print_error(sv_handle *sv, int code);

int sv_trace(sv_handle *sv, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
void sv_error_box(const char *format, ...);
void sv_assert_box(const char *expression, const char *file, int line);

/* ---- Names and labels ------------------------------------------------------------------ */

const char *sv_query_name(int code);
const char *sv_option_name(int code);
const char *sv_master_name(int code);
const char *sv_vtrslave_name(int code);
const char *sv_matrix_name(int code);
const char *sv_matrixtype_name(int code);
const char *sv_option_value_name(sv_handle *sv, int option, int value);
const char *sv_query_value_name(sv_handle *sv, int query, int value);

/* ---- Timecode, version text, sleep ----------------------------------------------------- */

int sv_timecode_to_text(sv_handle *sv, uint32_t timecode, char *buffer /* >= 13 bytes */);
int sv_timecode_from_text(sv_handle *sv, const char *text, uint32_t *ptimecode);
/* `version` receives "4.7.0.0" (>= 16 bytes), `stamp` the build stamp "Mmm dd yyyy  hh:mm:ss"
 * (>= 24 bytes). */
int sv_version_text(sv_handle *sv, char *version, char *stamp);
int sv_sleep_us(sv_handle *sv, int microseconds);

#ifdef __cplusplus
}
#endif

#endif /* QELOEM_H */
