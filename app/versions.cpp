// The installed-version report before the upgrade and the verification after it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lumstage.h"
#include "upgrade.h"

namespace {

// At least this many flash areas must report the release; six are written.
constexpr int required_matches = 3;
// Words of which one marks a description as one of ours.
constexpr const char *description_words[] = {"virtex", "spartan", "firmware"};

bool is_release(const lumstage_version_parts &v) {
    return v.major == static_cast<unsigned>(release_major) &&
           v.minor == static_cast<unsigned>(release_minor) &&
           v.patch == static_cast<unsigned>(release_patch) &&
           v.fix == static_cast<unsigned>(release_fix);
}

// A case-sensitive substring search: "xspartanx" and "my virtex" count, "Virtex c" does not.
bool names_our_image(const char *description) {
    for (const char *word : description_words)
        if (std::strstr(description, word) != nullptr) return true;
    return false;
}

// BCD fields print as decimal digits through hexadecimal conversion.
unsigned byte_field(uint32_t word, int shift) {
    // The byte at `shift` is sign-extended through int8_t. 0x13 prints under %02x as "13", while
    // 0x80 prints as "ffffff80".
    return static_cast<unsigned>(static_cast<int>(static_cast<int8_t>((word >> shift) & 0xff)));
}

// Prints this entry's part of the summary line and adds it to `kept` (when given).
void print_summary_part(const sv_version &version, const lumstage_version_parts &v,
                        std::string *kept) {
    // Big enough for four unsigned numbers and their separators.
    char part[64];
    // Prefix comparisons, so "pciversion2" and "clockB" also count. The pci part ends in '_' and
    // the clock part ends the line; any other module adds nothing. Without a clock entry the line
    // stays open.
    if (std::strncmp(version.module, "pciversion", 10) == 0)
        std::snprintf(part, sizeof part, "%u.%u.%u.%u_", v.major, v.minor, v.patch, v.fix);
    else if (std::strncmp(version.module, "clock", 5) == 0)
        std::snprintf(part, sizeof part, "%u.%u.%u\n", v.major, v.minor, v.patch);
    else
        return;
    std::fputs(part, stdout);
    if (kept != nullptr) kept->append(part);
}

void print_flash_line(const sv_version &version, const char *tmp) {
    char module[sizeof version.module];
    char comment[sizeof version.comment];
    // The module name is padded to 15 columns; the version is right-aligned in 10.
    std::printf("%-15s: %10s ", console_text(version.module, module, sizeof module), tmp);
    // Bit 0 of flags marks a beta; the beta number follows in parentheses.
    if (version.flags & 1) std::printf("beta (%d) ", static_cast<int>(version.beta));
    // Printed when either word is non-zero. The low 16 bits of date are the year, sign-extended
    // through int16_t. Trace: 0x06032012 / 0x00301300 give 2012/03/06 13:30.
    if (version.date != 0 || version.time != 0)
        std::printf("%04x/%02x/%02x %02x:%02x ",
                    static_cast<unsigned>(static_cast<int>(static_cast<int16_t>(version.date & 0xffff))),
                    byte_field(version.date, 16), byte_field(version.date, 24),
                    byte_field(version.time, 8), byte_field(version.time, 16));
    std::printf("%s\n", console_text(version.comment, comment, sizeof comment));
}

} // namespace

int prepare_version_check(sv_handle *handle) {
    lumstage_control record;
    // The record is set up for its own size before the command goes in.
    lumstage_record_init(&record, sizeof record);
    record.command = LUMSTAGE_CONTROL_VERSIONCHECK;
    // The driver's status is returned unexamined; upgrade_card decides what to do with it.
    return sv_driver_call(handle, LUMSTAGE_OP_CONTROL, &record);
}

int show_versions(sv_handle *handle, int mode, card_report *report) {
    const bool verify = mode != 0;
    // The report's list is cleared and marked known before the walk, so a walk that fails at once
    // still leaves an empty, known result.
    if (report != nullptr) {
        if (verify) {
            report->firmware_after.clear();
            report->after_known = true;
        } else {
            report->firmware_before.clear();
            report->before_known = true;
        }
    }
    int status = SV_OK;
    // Both counts start at 1 so the first call is made; the first entry then replaces them.
    int devicecount = 1;
    int modulecount = 1;
    int matches = 0;

    // Each loop also checks the status, so a failing call ends the whole walk and not just the
    // current device.
    for (int deviceid = 0; status == SV_OK && deviceid < devicecount; ++deviceid) {
        for (int moduleid = 0; status == SV_OK && moduleid < modulecount; ++moduleid) {
            sv_version version{};
            status = sv_version_status(handle, &version, sizeof version, deviceid, moduleid, 0);
            if (status != SV_OK) break;
            // The texts come from the driver; keep them terminated whatever it sent.
            version.comment[sizeof version.comment - 1] = '\0';
            version.module[sizeof version.module - 1] = '\0';
            if (moduleid == 0) {
                // The device count comes only from device 0, while each device's first entry sets
                // its own module count.
                if (deviceid == 0) devicecount = static_cast<int>(version.devicecount);
                modulecount = static_cast<int>(version.modulecount);
            }
            const lumstage_version_parts v =
                lumstage_version_unpack(version.version, LUMSTAGE_PACKING_RECORD);
            char tmp[32];
            std::snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", v.major, v.minor, v.patch, v.fix);
            if (!verify) {
                print_summary_part(version, v, report != nullptr ? &report->firmware_before : nullptr);
            } else if (std::strcmp(version.module, "flash") == 0) {
                if (names_our_image(version.comment) && is_release(v)) ++matches;
                print_flash_line(version, tmp);
                if (report != nullptr) report->firmware_after.push_back({tmp, version.comment});
            }
        }
    }

    // The verdict is printed before the status check. Fewer than three matches returns 0 without
    // an error line, while enough matches print "complete" and can still return 0 below.
    if (verify) {
        if (matches < required_matches) {
            std::printf("Verification failed.\n");
            return 0;
        }
        std::printf("Verification complete.\n");
    }
    // SV_ERROR_PARAMETER is how the driver ends the list.
    if (status != SV_OK && status != SV_ERROR_PARAMETER) {
        std::printf("Error %d '%s'\n", status, sv_error_text(handle, status));
        return 0;
    }
    return 1;
}
