// The upgrade dialogue for one board: identify, check the chips, show what is installed, ask,
// write the six images, verify.
#include <cstdio>

#include "interrupt.h"
#include "upgrade.h"

namespace {

// The one chip combination this release is made for: Virtex 0x100, Spartan 0x10.
constexpr int supported_virtex = 0x100;
constexpr int supported_spartan = 0x10;
constexpr int supported_chips = supported_virtex * 256 + supported_spartan;

constexpr int description_slot_size = 64;
constexpr int description_slots = 3;
constexpr int images_per_group = 3;
constexpr int image_groups = firmware_image_count / images_per_group;
static_assert(image_groups * images_per_group == firmware_image_count);

// How each slot of a group describes its image: Virtex, Spartan, codec firmware. The two FPGA
// images carry their build date and label behind the name.
struct slot_description {
    const char *name;
    bool dated;
};
constexpr slot_description slot_descriptions[description_slots] = {
    {"virtex  ", true}, {"spartan ", true}, {"firmware", false}};

// Writes one description, cut to the slot (63 characters and the NUL).
void describe(char *slot, const slot_description &how, const image_entry &image) {
    if (how.dated)
        std::snprintf(slot, description_slot_size, "%s %d %s", how.name, bitfile_date(image.data),
                      image.label);
    else
        std::snprintf(slot, description_slot_size, "%s", how.name);
}

struct card_facts {
    int version = 0; // asked for, but not used
    int chipversion = 0;
    int flashsize = 0;
    int serial = 0;
};

// Ends the procedure early: the handle is the procedure's to close.
int stop(sv_handle *handle) {
    sv_close(handle);
    return -1;
}

// Asks for this board's confirmation unless all cards were confirmed already. False: aborted.
bool confirmed(int serial) {
    if (allcards) return true;
    std::printf("Upgrade MorvaX card s/n %d to firmware %d.%d.%d.%d ?\n", serial, release_major,
                release_minor, release_patch, release_fix);
    std::printf("\n");
    std::printf("Press 'y' (one card) or 'a' (all cards) and 'Enter' to continue,\n");
    std::printf("or any other key and 'Enter' to abort: ");
    switch (read_answer()) {
    case 'a':
    case 'A':
        allcards = true;
        return true;
    case 'y':
    case 'Y':
        return true;
    default:
        std::printf("\n");
        std::printf("Update aborted\n");
        return false;
    }
}

void program_all_images(sv_handle *handle, int upgrademode, const image_entry (&table)[firmware_image_count],
                        card_report &report) {
    char desc[256] = {};
    for (int group = 0; group < image_groups; ++group) {
        for (int slot = 0; slot < description_slots; ++slot)
            describe(desc + slot * description_slot_size, slot_descriptions[slot],
                     table[group * images_per_group + slot]);
        for (int slot = 0; slot < images_per_group; ++slot) {
            const int entry = group * images_per_group + slot;
            image_write written;
            written.want_digest = report.want_digests;
            program_image(handle, upgrademode, firmware_flash_target(entry), table[entry],
                          release_fwversion, desc + slot * description_slot_size, &written);
            report.writes.push_back(written);
        }
    }
}

} // namespace

int upgrade_card(sv_handle *handle, int upgrademode, card_report *report) {
    card_report unused;
    card_report &r = report != nullptr ? *report : unused;
    r.verdict = card_verdict::stopped;
    card_facts facts;
    const struct {
        int code;
        int *value;
    } queries[] = {
        {SV_QUERY_VERSION_DRIVER, &facts.version},
        {SV_QUERY_HW_EPLDTYPE, &facts.chipversion},
        {SV_QUERY_HW_FLASHSIZE, &facts.flashsize},
        {SV_QUERY_SERIALNUMBER, &facts.serial},
    };
    for (const auto &query : queries) {
        const int res = sv_query(handle, query.code, 0, query.value);
        if (res != SV_OK) {
            report_error(handle, res);
            return stop(handle);
        }
    }

    std::printf("Card has %d byte flash\n", facts.flashsize);
    r.chipversion = facts.chipversion;
    r.chips_known = true;

    if (facts.chipversion != supported_chips) {
        // Printed as two's complement bytes, as the board reports them.
        std::printf("ERROR: This upgrade does not support fx%02x / sp%02x chips\n",
                    static_cast<unsigned>(facts.chipversion / 256),
                    static_cast<unsigned>(facts.chipversion % 256));
        r.verdict = card_verdict::unsupported;
        return stop(handle);
    }
    std::printf("Upgrades MorvaX vi%02x-sp%02x to %s\n", supported_virtex, supported_spartan,
                release_label);

    std::printf("\n");
    std::printf("Checking versions before upgrade, This takes 30s\n");
    std::printf("Currently installed firmware: ");
    std::fflush(stdout);

    const int res = prepare_version_check(handle);
    if (res != SV_OK) report_error(handle, res);
    if (show_versions(handle, 0, &r) == 0) return stop(handle);
    std::printf("\n");

    if (!confirmed(facts.serial)) {
        r.verdict = card_verdict::aborted;
        return stop(handle);
    }

    // From here on the board is written: an interrupt waits until this board is done. The card
    // loop releases the hold once it has dealt with the board.
    hold_interrupts();

    std::printf("\n");
    std::printf("Upgrading card s/n %d to firmware %d.%d.%d.%d. This may take several minutes.\n",
                facts.serial, release_major, release_minor, release_patch, release_fix);
    std::printf("Please make sure the computer is NOT powered down during the upgrade procedure.\n");
    std::printf("\n");

    program_all_images(handle, upgrademode, firmware_images, r);

    std::printf("\n");
    std::printf("Checking versions after upgrade, This takes 30s\n");
    std::fflush(stdout);

    prepare_version_check(handle);
    r.verified = show_versions(handle, 1, &r) != 0;
    // The verification is content with three areas of six; a board with an area that was not
    // written is not upgraded, whatever it says.
    const int failed = r.failed_writes();
    if (failed != 0) {
        std::printf("\n");
        std::printf("Upgrade to firmware %d.%d.%d.%d incomplete: %d of %d flash areas were not "
                    "written, please run the upgrade again\n",
                    release_major, release_minor, release_patch, release_fix, failed,
                    firmware_image_count);
        std::printf("before you power down the system.\n");
    } else if (r.verified) {
        std::printf("\n");
        std::printf("Upgrade to firmware %d.%d.%d.%d successful, please completely power down\n",
                    release_major, release_minor, release_patch, release_fix);
        std::printf("and then restart your system.\n");
    }
    if (failed == 0 && r.verified)
        r.verdict = card_verdict::upgraded;
    else if (failed > 0 && failed < firmware_image_count)
        r.verdict = card_verdict::partial;
    else
        r.verdict = card_verdict::failed;
    sv_close(handle);
    return 0;
}
