// The date search over the first bytes of a bitstream image. It may read the first 265 bytes and
// no more; what it returns is 0 or a date whose "yyyy/mm/dd" text lies in the searched range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "firmware_images.h"

namespace {

constexpr size_t searched_bytes = 265; // start positions 0 to 255, ten bytes each

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly the bytes the search may read: one more is an overflow.
    std::unique_ptr<unsigned char[]> image(new unsigned char[searched_bytes]);
    std::memset(image.get(), 0, searched_bytes);
    std::memcpy(image.get(), data, size < searched_bytes ? size : searched_bytes);

    const int date = bitfile_date(image.get());
    if (date == 0) return 0;
    if (date < 0 || date > 99999999) std::abort();
    char text[16];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d", date / 10000, date / 100 % 100, date % 100);
    const unsigned char *end = image.get() + searched_bytes;
    for (const unsigned char *p = image.get(); p + 10 <= end; ++p)
        if (std::memcmp(p, text, 10) == 0) return 0;
    std::abort(); // a date that is not in the image
}
