// The firmware release that the updater writes: six images built into the program as constant
// data. Nothing is read from a file at run time.
#ifndef MORVAX_FIRMWARE_IMAGES_H
#define MORVAX_FIRMWARE_IMAGES_H

#include <cstdint>

struct image_entry {
    const unsigned char *data; // first byte of the image (read-only)
    const char *label;         // variant or version of the image; empty for the codec firmware
    int32_t size;              // byte count of the whole image
};

constexpr int firmware_image_count = 6;

// Entries in table order: 0 ct4 Virtex bitstream, 1 ct4 Spartan bitstream, 2 ct4 codec firmware,
// 3 pciid80 Virtex bitstream, 4 pciid80 Spartan bitstream, 5 pciid80 codec firmware.
extern const image_entry firmware_images[firmware_image_count];

// Entry i is written into flash target i + firmware_first_flash_target (targets 3 to 8).
constexpr int firmware_first_flash_target = 3;
constexpr int firmware_flash_target(int entry) { return entry + firmware_first_flash_target; }

// The build date of a bitstream image as yyyymmdd: the first "dddd/dd/dd" that starts within the
// first 256 bytes; 0 when there is none. Reads at most the first 265 bytes.
int bitfile_date(const unsigned char *data);

#endif
