// Writes one image into one flash area through the driver's flash request.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "lumstage.h"
#include "progress.h"
#include "sha256.h"
#include "upgrade.h"

namespace {

// The whole buffer is announced to the driver for every image; what lies behind the image is zero.
constexpr uint32_t transfer_buffer_size = 0x800000;

constexpr int chip_count = 3;
// Largest image per chip, by flash target modulo 3: A Virtex, B Spartan, C codec processor.
constexpr int32_t chip_limits[chip_count] = {0x600000, 0x100000, 0x100000};

constexpr size_t description_buffer_size = 256;

} // namespace

void program_image(sv_handle *handle, int upgrademode, int target, const image_entry &image,
                   uint32_t fwversion, const char *description, image_write *written) {
    image_write unused;
    image_write &outcome = written != nullptr ? *written : unused;
    const bool want_digest = outcome.want_digest;
    outcome = image_write{};
    outcome.want_digest = want_digest;
    outcome.target = target;

    lumstage_flash record;
    lumstage_record_init(&record, sizeof record);

    // Allocated per image so that only one such buffer exists at a time; released on every path.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[transfer_buffer_size]);
    if (!buffer) {
        std::printf("Buffer malloc failed\n");
        outcome.problem = "Buffer malloc failed";
        return;
    }

    const int chip = (target % chip_count + chip_count) % chip_count;
    if (image.size > chip_limits[chip] || image.size < 0) {
        char line[32];
        std::snprintf(line, sizeof line, "Chip %c to large", 'A' + chip);
        std::printf("%s\n", line);
        outcome.problem = line;
        return;
    }

    std::memset(buffer.get(), 0, transfer_buffer_size);
    if (image.size > 0) std::memcpy(buffer.get(), image.data, static_cast<size_t>(image.size));

    char dbuffer[description_buffer_size] = {};
    if (description != nullptr) std::strncpy(dbuffer, description, sizeof dbuffer - 1);

    record.image_address = reinterpret_cast<uintptr_t>(buffer.get());
    record.description_address = reinterpret_cast<uintptr_t>(dbuffer);
    record.buffer_length = transfer_buffer_size;
    record.upgrademode = upgrademode;
    record.target = target;
    record.fwversion = fwversion;

    // The fix prints as a signed byte (0x8F shows as -113), the others unsigned.
    const lumstage_version_parts v = lumstage_version_unpack(fwversion, LUMSTAGE_PACKING_DRIVER);
    std::printf("Programming %d %d %u.%u.%u.%d %d '%s'\n", upgrademode, target, v.major, v.minor,
                v.patch, static_cast<int>(static_cast<int8_t>(v.fix)),
                static_cast<int>(record.buffer_length), dbuffer);
    // Writing an area takes long: the line is on the screen while the board works.
    std::fflush(stdout);

    outcome.length = record.buffer_length;
    if (want_digest)
        outcome.sha256 = qel::Sha256::hex(qel::Sha256::of(buffer.get(), transfer_buffer_size));

    int res;
    {
        const flash_progress progress(target);
        res = sv_driver_call(handle, LUMSTAGE_OP_FLASH, &record);
    }
    outcome.sent = true;
    outcome.result = res;
    outcome.text = sv_error_text(handle, res);
    if (res != SV_OK) {
        std::printf("program: res=%d '%s', press 'Enter' to continue.\n", res,
                    sv_error_text(handle, res));
        read_answer();
    }
}
