/**
 * @file lumstage.h
 * @brief Request records exchanged with the board driver (and the board simulator), and helpers
 * for the words they carry.
 *
 * Every record begins with lumstage_header. All integers are little-endian 32-bit words unless a
 * field says otherwise; every byte that a record does not name is zero when it is sent. The
 * layouts are fixed by the driver, so every size and offset is checked at compile time.
 *
 * Addresses of caller memory travel as 64-bit values (a 32-bit address fills the low word).
 *
 * A program that only uses the sv_ calls of qeloem.h needs nothing from here but the version
 * helpers (lumstage_version_unpack()); the records matter to one that sends its own requests
 * with sv_driver_call().
 */
#ifndef LUMSTAGE_H
#define LUMSTAGE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
#define LUMSTAGE_ASSERT(cond, what) static_assert(cond, what)
extern "C" {
#else
#define LUMSTAGE_ASSERT(cond, what) _Static_assert(cond, what)
#endif

/** 0x2BC3, the request magic as callers fill it into lumstage_header::magic. */
#define LUMSTAGE_MAGIC 11203u

/**
 * The two ways a version number (major, minor, patch, fix) is packed into 32 bits.
 */
enum lumstage_version_packing {
    /** Major in bits 16-23, minor 8-15, patch 0-7, fix 24-31: the answers to
     *  SV_QUERY_VERSION_QELOEM and SV_QUERY_VERSION_DRIVER, the driver version of the open
     *  answer, the version of a flash request. 4.7.0.0 is 0x40700. */
    LUMSTAGE_PACKING_DRIVER = 0,
    /** Minor in bits 24-31, major 16-23, fix 8-15, patch 0-7: sv_version::version and
     *  sv_version_check(). 4.7.0.0 is 0x7040000. */
    LUMSTAGE_PACKING_RECORD = 1
};

/** The four parts of a version number, printed as "major.minor.patch.fix". */
typedef struct lumstage_version_parts {
    unsigned int major; /**< 0-255 */
    unsigned int minor; /**< 0-255 */
    unsigned int patch; /**< 0-255 */
    unsigned int fix;   /**< 0-255 */
} lumstage_version_parts;

/** Bit position of a part (0 major, 1 minor, 2 patch, 3 fix) in a packing. */
static inline unsigned int lumstage_version_shift_(enum lumstage_version_packing packing,
                                                   unsigned int part) {
    static const unsigned char shifts[2][4] = {{16, 8, 0, 24}, {16, 24, 0, 8}};
    return shifts[packing == LUMSTAGE_PACKING_RECORD][part & 3u];
}

/**
 * Takes a version word apart.
 *
 * @param word    the version word.
 * @param packing how it is packed.
 * @return its four parts.
 */
static inline lumstage_version_parts lumstage_version_unpack(uint32_t word,
                                                             enum lumstage_version_packing packing) {
    lumstage_version_parts parts;
    parts.major = (unsigned int)(word >> lumstage_version_shift_(packing, 0) & 0xFFu);
    parts.minor = (unsigned int)(word >> lumstage_version_shift_(packing, 1) & 0xFFu);
    parts.patch = (unsigned int)(word >> lumstage_version_shift_(packing, 2) & 0xFFu);
    parts.fix = (unsigned int)(word >> lumstage_version_shift_(packing, 3) & 0xFFu);
    return parts;
}

/**
 * Packs a version into a word.
 *
 * @param parts   the four parts; each keeps its low eight bits.
 * @param packing the packing wanted.
 * @return the version word.
 */
static inline uint32_t lumstage_version_pack(lumstage_version_parts parts,
                                             enum lumstage_version_packing packing) {
    return (uint32_t)(parts.major & 0xFFu) << lumstage_version_shift_(packing, 0) |
           (uint32_t)(parts.minor & 0xFFu) << lumstage_version_shift_(packing, 1) |
           (uint32_t)(parts.patch & 0xFFu) << lumstage_version_shift_(packing, 2) |
           (uint32_t)(parts.fix & 0xFFu) << lumstage_version_shift_(packing, 3);
}

/**
 * Repacks a version word (the driver's 0xF02010D for 2.1.13.15 is 0x1020F0D in the record
 * packing).
 *
 * @param word the version word.
 * @param from its packing.
 * @param to   the packing wanted.
 * @return the repacked word.
 */
static inline uint32_t lumstage_version_repack(uint32_t word, enum lumstage_version_packing from,
                                               enum lumstage_version_packing to) {
    return lumstage_version_pack(lumstage_version_unpack(word, from), to);
}

/** @cond driver_records
 * The driver's opcodes and request records: the driver's contract, described by the comments
 * here rather than in the API reference. */

/* Control codes of the driver's device requests. */
#define LUMSTAGE_IOCTL_DIRECT 259u   /* 0x103: the driver works on the record in place */
#define LUMSTAGE_IOCTL_BUFFERED 256u /* 0x100: the same record, buffered */

/* Opcodes. */
enum lumstage_opcode {
    LUMSTAGE_OP_OPEN = 15,
    LUMSTAGE_OP_SPECIAL16 = 16, /* lock slot choice only */
    LUMSTAGE_OP_STATUS17 = 17,
    LUMSTAGE_OP_CONTROL = 18,
    LUMSTAGE_OP_STATUS21 = 21,
    LUMSTAGE_OP_STATUS26 = 26,
    LUMSTAGE_OP_DRIVERDATA = 38,
    LUMSTAGE_OP_TRACE = 39,
    LUMSTAGE_OP_STATUS42 = 42,
    LUMSTAGE_OP_FIFO = 54, /* per-jack slot */
    LUMSTAGE_OP_VERSION = 63,
    LUMSTAGE_OP_RASTER = 64,
    LUMSTAGE_OP_SPECIAL65 = 65,
    LUMSTAGE_OP_QUERY = 74,
    LUMSTAGE_OP_TRANSFER = 77,
    LUMSTAGE_OP_FLASH = 78,
    LUMSTAGE_OP_WINDOW = 79,
    LUMSTAGE_OP_SPECIAL89 = 89,
    LUMSTAGE_OP_SPECIAL95 = 95,
    LUMSTAGE_OP_FIRMWARE = 96,
    LUMSTAGE_OP_MONITOR = 99,
    LUMSTAGE_OP_STATUSPAIR = 100,
    LUMSTAGE_OP_HWVERIFY = 108,
    LUMSTAGE_OP_CLOCK = 128,
    LUMSTAGE_OP_SPECIAL146 = 146,
    LUMSTAGE_OP_DIRECT = 150 /* per-jack slot */
};

/* Control commands carried by LUMSTAGE_OP_CONTROL. */
#define LUMSTAGE_CONTROL_VERSIONCHECK 73
#define LUMSTAGE_CONTROL_TEXT 85
#define LUMSTAGE_CONTROL_87 87

/** @endcond */

/** The four words that begin every request record. */
typedef struct lumstage_header {
    uint32_t size;   /**< length of the whole record in bytes */
    uint32_t magic;  /**< ::LUMSTAGE_MAGIC; the client key while the record is with the driver */
    uint32_t opcode; /**< set by sv_driver_call() */
    int32_t result;  /**< driver status: 0 or an SV_ERROR_* code */
} lumstage_header;

/** @cond driver_records */

/* Opcode 15: the open request; kept pending by the driver for the life of the handle. */
typedef struct lumstage_open {
    lumstage_header header;
    int32_t openprogram;     /* in */
    int32_t opentype;        /* in */
    uint32_t client_key;     /* out; bits 24-27 carry the unit number */
    uint32_t reserved7;
    int32_t trace_flags;     /* out */
    uint32_t driver_version; /* out, driver packing */
    uint32_t driver_info1;   /* out */
    uint32_t driver_info2;   /* out */
    int32_t card;            /* in */
    int32_t channel;         /* in: 0 for none, else channel + 1 */
    uint32_t driver_info3;   /* out */
    uint32_t reserved15;
} lumstage_open;

/* Opcode 74: one-value query. */
typedef struct lumstage_query {
    lumstage_header header;
    int32_t cmd;
    int32_t par;
    int32_t answer;
} lumstage_query;

/* Opcode 63: one version entry. */
typedef struct lumstage_version {
    lumstage_header header;
    int32_t deviceid;
    int32_t moduleindex;  /* moduleid - 1; 0 for moduleid 0 */
    uint32_t devicecount;
    uint32_t modulecount; /* the driver's modules, the library's entry not counted */
    uint32_t version;     /* driver packing */
    uint32_t date;        /* BCD */
    uint32_t time;        /* BCD */
    uint32_t flags;
    char module[32];
    char description[64];
} lumstage_version;

/* Opcode 96: installed and recommended firmware. */
typedef struct lumstage_firmware {
    lumstage_header header;
    uint32_t installed[4];
    uint32_t recommended[4];
    uint32_t kind;
    uint32_t installed_x;
    uint32_t recommended_x;
    uint32_t installed_y;
    uint32_t recommended_y;
    uint32_t installed_z;
    uint32_t recommended_z;
    uint32_t reserved[18];
} lumstage_firmware;

/* Opcode 18: control command (73 prepares the version read-back; 85 carries a text; 87). */
typedef struct lumstage_control {
    lumstage_header header;
    int32_t command;
    int32_t arg1;
    int32_t arg2;
    uint32_t reserved[5];
    char text[256];
} lumstage_control;

/* Opcode 78: write one image into one flash area. */
typedef struct lumstage_flash {
    lumstage_header header;
    uint64_t image_address;       /* caller's transfer buffer */
    uint64_t description_address; /* caller's description text (256 bytes) */
    uint32_t buffer_length;       /* the whole transfer buffer */
    int32_t upgrademode;
    int32_t target;               /* flash area 3 to 8 */
    uint32_t fwversion;           /* driver packing */
    uint32_t reserved[4];
} lumstage_flash;

/* Opcode 39: one trace line for the driver's log. */
typedef struct lumstage_trace {
    lumstage_header header;
    uint32_t reserved[2];
    char text[512];
} lumstage_trace;

/* Opcode 79: memory windows. Words 4-5 carry an address (low, high) where one travels. */
typedef struct lumstage_window {
    lumstage_header header;
    uint32_t word4;
    uint32_t word5;
    uint32_t word6;
    int32_t subcode;
    uint32_t answer[3]; /* words 8-10 */
    uint32_t reserved11;
} lumstage_window;

#define LUMSTAGE_WINDOW_MAP 0
#define LUMSTAGE_WINDOW_UNMAP_STATUS 5
#define LUMSTAGE_WINDOW_MAP_STATUS 6
#define LUMSTAGE_WINDOW_MAP_THIRD 10

/* Opcode 77 on the buffered code: block transfer to or from board memory. */
typedef struct lumstage_transfer {
    lumstage_header header;
    uint32_t address_low;  /* word 4: caller's buffer */
    uint32_t address_high; /* word 5 */
    uint32_t count;        /* word 6 */
    uint32_t read;         /* word 7: nonzero reads from the board */
    uint32_t reserved8;
    uint32_t offset_low;   /* word 9 */
    uint32_t reserved10[6];
    uint32_t offset_high;  /* word 16 */
} lumstage_transfer;

/* Opcodes 54 and 150: per-jack requests (only their jack matters to the library). */
typedef struct lumstage_fifo {
    lumstage_header header;
    int32_t jack;
} lumstage_fifo;

typedef struct lumstage_direct {
    lumstage_header header;
    int32_t jack;
} lumstage_direct;

/* Status and hardware requests. Payload words: word[i] lies at byte offset 16 + 4*i. */
#define LUMSTAGE_WORDS_RECORD(name, bytes)                                                         \
    typedef struct name {                                                                          \
        lumstage_header header;                                                                    \
        int32_t word[((bytes)-16) / 4];                                                            \
    } name
LUMSTAGE_WORDS_RECORD(lumstage_status21, 160);
LUMSTAGE_WORDS_RECORD(lumstage_status26, 128);
LUMSTAGE_WORDS_RECORD(lumstage_status42, 164);
LUMSTAGE_WORDS_RECORD(lumstage_status17, 88);
LUMSTAGE_WORDS_RECORD(lumstage_hwverify, 68);
#undef LUMSTAGE_WORDS_RECORD
/* The answer word at byte offset `offset` of a words record. */
#define LUMSTAGE_WORD(record, offset) ((record).word[((offset)-16) / 4])

/* Answer words of the status requests whose meaning the library knows, by byte offset in the
 * answered record (read with LUMSTAGE_WORD). The other words are the driver's own; the library
 * passes them on by position. */
#define LUMSTAGE_STATUS21_XSIZE 44    /* horizontal size in pixels */
#define LUMSTAGE_STATUS21_YSIZE 48    /* vertical size in lines */
#define LUMSTAGE_STATUS21_FPS 72      /* whole frames per second */
#define LUMSTAGE_STATUS21_DROPRATE 96 /* non-zero: the true rate is FPS / 1.001 */
#define LUMSTAGE_STATUS26_FLAGS 16    /* the board's flag word */
#define LUMSTAGE_STATUS26_TRACED 24   /* the word sv_status() prints in its trace line */
#define LUMSTAGE_STATUS42_POSITION 28 /* position in frames */
#define LUMSTAGE_STATUS42_KIND 60     /* board kind, mapped to a device type by sv_status() */
#define LUMSTAGE_STATUS42_RATE 88     /* frames per second of the position's timecode */

/* Opcode 64: one raster table entry. */
typedef struct lumstage_raster {
    lumstage_header header;
    int32_t rasterid;
    int32_t nrasters;
    int32_t zero;
    uint32_t reserved[7];
    unsigned char description[332];
} lumstage_raster;

/* Opcode 99: monitor information. */
typedef struct lumstage_monitor {
    lumstage_header header;
    int32_t selector;
    uint32_t reserved[7];
    unsigned char block[256];
} lumstage_monitor;

/* Opcode 128: board clock. */
typedef struct lumstage_clock {
    lumstage_header header;
    int32_t zero;
    int32_t selector;
    uint32_t reserved[6];
    int32_t answer[8];
} lumstage_clock;

/* Opcode 38: one chunk of the driver's data sequence. */
typedef struct lumstage_driverdata {
    lumstage_header header;
    int32_t chunk;
    int32_t selector;
    unsigned char data[512];
} lumstage_driverdata;

/* Opcode 100: two status blocks. */
typedef struct lumstage_statushalf {
    int32_t block[34];
    unsigned char rest[128];
} lumstage_statushalf;

typedef struct lumstage_statuspair {
    lumstage_header header;
    lumstage_statushalf half[2];
} lumstage_statuspair;

/** @endcond */

LUMSTAGE_ASSERT(sizeof(lumstage_header) == 16, "header");
LUMSTAGE_ASSERT(offsetof(lumstage_header, magic) == 4, "header magic");
LUMSTAGE_ASSERT(offsetof(lumstage_header, opcode) == 8, "header opcode");
LUMSTAGE_ASSERT(offsetof(lumstage_header, result) == 12, "header result");

LUMSTAGE_ASSERT(sizeof(lumstage_open) == 64, "open");
LUMSTAGE_ASSERT(offsetof(lumstage_open, openprogram) == 16, "open openprogram");
LUMSTAGE_ASSERT(offsetof(lumstage_open, opentype) == 20, "open opentype");
LUMSTAGE_ASSERT(offsetof(lumstage_open, client_key) == 24, "open client key");
LUMSTAGE_ASSERT(offsetof(lumstage_open, trace_flags) == 32, "open trace flags");
LUMSTAGE_ASSERT(offsetof(lumstage_open, driver_version) == 36, "open driver version");
LUMSTAGE_ASSERT(offsetof(lumstage_open, driver_info1) == 40, "open info 1");
LUMSTAGE_ASSERT(offsetof(lumstage_open, driver_info2) == 44, "open info 2");
LUMSTAGE_ASSERT(offsetof(lumstage_open, card) == 48, "open card");
LUMSTAGE_ASSERT(offsetof(lumstage_open, channel) == 52, "open channel");
LUMSTAGE_ASSERT(offsetof(lumstage_open, driver_info3) == 56, "open info 3");

LUMSTAGE_ASSERT(sizeof(lumstage_query) == 28, "query");
LUMSTAGE_ASSERT(offsetof(lumstage_query, cmd) == 16, "query cmd");
LUMSTAGE_ASSERT(offsetof(lumstage_query, par) == 20, "query par");
LUMSTAGE_ASSERT(offsetof(lumstage_query, answer) == 24, "query answer");

LUMSTAGE_ASSERT(sizeof(lumstage_version) == 144, "version");
LUMSTAGE_ASSERT(offsetof(lumstage_version, deviceid) == 16, "version deviceid");
LUMSTAGE_ASSERT(offsetof(lumstage_version, moduleindex) == 20, "version moduleindex");
LUMSTAGE_ASSERT(offsetof(lumstage_version, devicecount) == 24, "version devicecount");
LUMSTAGE_ASSERT(offsetof(lumstage_version, modulecount) == 28, "version modulecount");
LUMSTAGE_ASSERT(offsetof(lumstage_version, version) == 32, "version word");
LUMSTAGE_ASSERT(offsetof(lumstage_version, date) == 36, "version date");
LUMSTAGE_ASSERT(offsetof(lumstage_version, time) == 40, "version time");
LUMSTAGE_ASSERT(offsetof(lumstage_version, flags) == 44, "version flags");
LUMSTAGE_ASSERT(offsetof(lumstage_version, module) == 48, "version module");
LUMSTAGE_ASSERT(offsetof(lumstage_version, description) == 80, "version description");

LUMSTAGE_ASSERT(sizeof(lumstage_firmware) == 148, "firmware");
LUMSTAGE_ASSERT(offsetof(lumstage_firmware, installed) == 16, "firmware installed");
LUMSTAGE_ASSERT(offsetof(lumstage_firmware, recommended) == 32, "firmware recommended");
LUMSTAGE_ASSERT(offsetof(lumstage_firmware, kind) == 48, "firmware kind");
LUMSTAGE_ASSERT(offsetof(lumstage_firmware, installed_x) == 52, "firmware installed x");
LUMSTAGE_ASSERT(offsetof(lumstage_firmware, recommended_x) == 56, "firmware recommended x");
LUMSTAGE_ASSERT(offsetof(lumstage_firmware, installed_y) == 60, "firmware installed y");
LUMSTAGE_ASSERT(offsetof(lumstage_firmware, recommended_y) == 64, "firmware recommended y");
LUMSTAGE_ASSERT(offsetof(lumstage_firmware, installed_z) == 68, "firmware installed z");
LUMSTAGE_ASSERT(offsetof(lumstage_firmware, recommended_z) == 72, "firmware recommended z");

LUMSTAGE_ASSERT(sizeof(lumstage_control) == 304, "control");
LUMSTAGE_ASSERT(offsetof(lumstage_control, command) == 16, "control command");
LUMSTAGE_ASSERT(offsetof(lumstage_control, arg1) == 20, "control arg1");
LUMSTAGE_ASSERT(offsetof(lumstage_control, arg2) == 24, "control arg2");
LUMSTAGE_ASSERT(offsetof(lumstage_control, text) == 48, "control text");

LUMSTAGE_ASSERT(sizeof(lumstage_flash) == 64, "flash");
LUMSTAGE_ASSERT(offsetof(lumstage_flash, image_address) == 16, "flash image address");
LUMSTAGE_ASSERT(offsetof(lumstage_flash, description_address) == 24, "flash description");
LUMSTAGE_ASSERT(offsetof(lumstage_flash, buffer_length) == 32, "flash length");
LUMSTAGE_ASSERT(offsetof(lumstage_flash, upgrademode) == 36, "flash upgrademode");
LUMSTAGE_ASSERT(offsetof(lumstage_flash, target) == 40, "flash target");
LUMSTAGE_ASSERT(offsetof(lumstage_flash, fwversion) == 44, "flash fwversion");
LUMSTAGE_ASSERT(offsetof(lumstage_flash, reserved) == 48, "flash reserved");

LUMSTAGE_ASSERT(sizeof(lumstage_trace) == 536, "trace");
LUMSTAGE_ASSERT(offsetof(lumstage_trace, text) == 24, "trace text");

LUMSTAGE_ASSERT(sizeof(lumstage_window) == 48, "window");
LUMSTAGE_ASSERT(offsetof(lumstage_window, word4) == 16, "window word 4");
LUMSTAGE_ASSERT(offsetof(lumstage_window, word6) == 24, "window word 6");
LUMSTAGE_ASSERT(offsetof(lumstage_window, subcode) == 28, "window subcode");
LUMSTAGE_ASSERT(offsetof(lumstage_window, answer) == 32, "window answers");

LUMSTAGE_ASSERT(sizeof(lumstage_transfer) == 68, "transfer");
LUMSTAGE_ASSERT(offsetof(lumstage_transfer, address_low) == 16, "transfer address");
LUMSTAGE_ASSERT(offsetof(lumstage_transfer, count) == 24, "transfer count");
LUMSTAGE_ASSERT(offsetof(lumstage_transfer, read) == 28, "transfer read");
LUMSTAGE_ASSERT(offsetof(lumstage_transfer, offset_low) == 36, "transfer offset low");
LUMSTAGE_ASSERT(offsetof(lumstage_transfer, offset_high) == 64, "transfer offset high");

LUMSTAGE_ASSERT(offsetof(lumstage_fifo, jack) == 16, "fifo jack");
LUMSTAGE_ASSERT(offsetof(lumstage_direct, jack) == 16, "direct jack");

LUMSTAGE_ASSERT(sizeof(lumstage_status21) == 160, "status 21");
LUMSTAGE_ASSERT(sizeof(lumstage_status26) == 128, "status 26");
LUMSTAGE_ASSERT(sizeof(lumstage_status42) == 164, "status 42");
LUMSTAGE_ASSERT(sizeof(lumstage_status17) == 88, "status 17");
LUMSTAGE_ASSERT(sizeof(lumstage_hwverify) == 68, "hwverify");

LUMSTAGE_ASSERT(sizeof(lumstage_raster) == 388, "raster");
LUMSTAGE_ASSERT(offsetof(lumstage_raster, rasterid) == 16, "raster id");
LUMSTAGE_ASSERT(offsetof(lumstage_raster, nrasters) == 20, "raster count");
LUMSTAGE_ASSERT(offsetof(lumstage_raster, description) == 56, "raster description");

LUMSTAGE_ASSERT(sizeof(lumstage_monitor) == 304, "monitor");
LUMSTAGE_ASSERT(offsetof(lumstage_monitor, selector) == 16, "monitor selector");
LUMSTAGE_ASSERT(offsetof(lumstage_monitor, block) == 48, "monitor block");

LUMSTAGE_ASSERT(sizeof(lumstage_clock) == 80, "clock");
LUMSTAGE_ASSERT(offsetof(lumstage_clock, selector) == 20, "clock selector");
LUMSTAGE_ASSERT(offsetof(lumstage_clock, answer) == 48, "clock answers");

LUMSTAGE_ASSERT(sizeof(lumstage_driverdata) == 536, "driverdata");
LUMSTAGE_ASSERT(offsetof(lumstage_driverdata, chunk) == 16, "driverdata chunk");
LUMSTAGE_ASSERT(offsetof(lumstage_driverdata, selector) == 20, "driverdata selector");
LUMSTAGE_ASSERT(offsetof(lumstage_driverdata, data) == 24, "driverdata data");

LUMSTAGE_ASSERT(sizeof(lumstage_statushalf) == 264, "status half");
LUMSTAGE_ASSERT(sizeof(lumstage_statuspair) == 544, "status pair");
LUMSTAGE_ASSERT(offsetof(lumstage_statuspair, half) == 16, "status pair first half");

/**
 * Sets up a fresh request record: every byte zero, then lumstage_header::size and
 * lumstage_header::magic filled.
 *
 * @param record the record; it begins with lumstage_header.
 * @param size   its length in bytes (sizeof the record).
 */
static inline void lumstage_record_init(void *record, size_t size) {
    lumstage_header *header = (lumstage_header *)record;
    memset(record, 0, size);
    header->size = (uint32_t)size;
    header->magic = LUMSTAGE_MAGIC;
}

/**
 * Reads a little-endian 32-bit word of a record or shared area.
 *
 * @param bytes  the record.
 * @param offset byte offset of the word; need not be aligned.
 * @return the word.
 */
static inline uint32_t lumstage_get32(const void *bytes, size_t offset) {
    const unsigned char *p = (const unsigned char *)bytes + offset;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/**
 * Writes a little-endian 32-bit word into a record or shared area.
 *
 * @param bytes  the record.
 * @param offset byte offset of the word; need not be aligned.
 * @param value  the word.
 */
static inline void lumstage_put32(void *bytes, size_t offset, uint32_t value) {
    unsigned char *p = (unsigned char *)bytes + offset;
    p[0] = (unsigned char)value;
    p[1] = (unsigned char)(value >> 8);
    p[2] = (unsigned char)(value >> 16);
    p[3] = (unsigned char)(value >> 24);
}

#ifdef __cplusplus
}
#endif

#endif /* LUMSTAGE_H */
