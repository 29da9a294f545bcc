// Small text helpers: timecode word <-> text, the library version as text, and a sleep.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qeloem.h"
#include "sv_buildstamp.h"
#include "win32.h"

namespace {

// A timecode word holds BCD digits: hours in bits 24-29, minutes 16-22, seconds 8-14, frames
// 0-5, bit 6 asks for a full stop before the frames, bit 7 for a trailing asterisk.
constexpr uint32_t separator_flag = 0x40;
constexpr uint32_t marker_flag = 0x80;

// "hh:mm:ss.ff*" and its NUL.
constexpr std::size_t timecode_text_size = 13;
constexpr std::size_t version_text_size = 16;
constexpr std::size_t stamp_text_size = 24;

constexpr int timecode_digits = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_field_separator(char c) { return c == ':' || c == '.' || c == ';' || c == '+'; }

// Reads a separated text into eight digits, two per field from the hours on. Each field keeps
// its first two digits, right-aligned, so "5" reads as "05"; reading ends after the frames.
void read_separated(const char *text, char (&digits)[timecode_digits + 1]) {
    std::memset(digits, '0', timecode_digits);
    digits[timecode_digits] = '\0';
    int field = 0;
    int taken = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (is_digit(*p)) {
            if (taken < 2) {
                digits[2 * field] = digits[2 * field + 1];
                digits[2 * field + 1] = *p;
                ++taken;
            }
        } else if (is_field_separator(*p)) {
            if (++field == timecode_digits / 2) break;
            taken = 0;
        }
    }
}

// Up to eight characters as they stand; a shorter text stops at its end.
void read_unseparated(const char *text, char (&digits)[timecode_digits + 1]) {
    std::size_t n = 0;
    while (n < timecode_digits && text[n] != '\0') {
        digits[n] = text[n];
        ++n;
    }
    digits[n] = '\0';
}

uint32_t to_bcd(long two_digits) {
    return static_cast<uint32_t>((two_digits / 10) << 4 | (two_digits % 10));
}

} // namespace

extern "C" int sv_timecode_to_text(sv_handle * /*sv*/, uint32_t timecode, char *buffer) {
    if (buffer == nullptr) return SV_ERROR_PARAMETER;
    // Without the marker the last %c writes a NUL, so the text ends right after the frames.
    std::snprintf(buffer, timecode_text_size, "%02x:%02x:%02x%c%02x%c",
                  static_cast<unsigned>((timecode >> 24) & 0x3F),
                  static_cast<unsigned>((timecode >> 16) & 0x7F),
                  static_cast<unsigned>((timecode >> 8) & 0x7F),
                  (timecode & separator_flag) != 0 ? '.' : ':',
                  static_cast<unsigned>(timecode & 0x3F),
                  (timecode & marker_flag) != 0 ? '*' : '\0');
    return SV_OK;
}

extern "C" int sv_timecode_from_text(sv_handle * /*sv*/, const char *text, uint32_t *ptimecode) {
    if (text == nullptr) {
        if (ptimecode != nullptr) *ptimecode = 0;
        return SV_ERROR_PARAMETER;
    }
    char digits[timecode_digits + 1];
    if (std::strpbrk(text, ":.;+") != nullptr)
        read_separated(text, digits);
    else
        read_unseparated(text, digits);

    // Blanks and a sign may lead; at most eight digits follow, so the number always fits.
    long number = std::labs(std::strtol(digits, nullptr, 10));
    uint32_t word = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        word |= to_bcd(number % 100) << shift;
        number /= 100;
    }
    if (ptimecode != nullptr) *ptimecode = word;
    return SV_OK;
}

extern "C" int sv_version_text(sv_handle * /*sv*/, char *version, char *stamp) {
    if (version == nullptr || stamp == nullptr) return SV_ERROR_PARAMETER;
    std::snprintf(version, version_text_size, "%d.%d.%d.%d", SV_VERSION_MAJOR, SV_VERSION_MINOR,
                  SV_VERSION_PATCH, SV_VERSION_FIX);
    std::snprintf(stamp, stamp_text_size, "%s  %s", qeloem_build_date(), qeloem_build_time());
    return SV_OK;
}

extern "C" int sv_sleep_us(sv_handle * /*sv*/, int microseconds) {
    // A negative count would become an almost endless wait once turned unsigned.
    Sleep(microseconds > 0 ? static_cast<DWORD>(microseconds / 1000) : 0);
    return SV_OK;
}
