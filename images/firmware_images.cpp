// The image table and the date search in a bitstream's header.
#include "firmware_images.h"

#include "image_symbols.h"

const image_entry firmware_images[firmware_image_count] = {
    {firmware_image_0, "ct4", 4923827},
    {firmware_image_1, "2.0.19", 403026},
    {firmware_image_2, "", 196608},
    {firmware_image_3, "pciid80", 4923868},
    {firmware_image_4, "1.10.3", 403026},
    {firmware_image_5, "", 163840},
};

namespace {

// The search may start a date at any of the first 256 bytes, so it reads at most 265.
constexpr int last_start = 255;

// Where the eight digits of "dddd/dd/dd" lie, in reading order.
constexpr int digit_positions[] = {0, 1, 2, 3, 5, 6, 8, 9};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// "dddd/dd/dd" at p.
bool is_date(const unsigned char *p) {
    if (p[4] != '/' || p[7] != '/') return false;
    for (int i : digit_positions)
        if (!is_digit(p[i])) return false;
    return true;
}

} // namespace

int bitfile_date(const unsigned char *data) {
    if (data == nullptr) return 0;
    for (int start = 0; start <= last_start; ++start) {
        const unsigned char *p = data + start;
        if (!is_date(p)) continue;
        int date = 0;
        for (int i : digit_positions) date = date * 10 + (p[i] - '0');
        return date;
    }
    return 0;
}
