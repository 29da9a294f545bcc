/* Shows the versions of one board: the library and driver, then every entry of the board's
 * version list (module, version, build date, description).
 *
 *   show_versions [open string]      (default: $LUMSTAGE, else PCI,card:0)
 */
#include <stdio.h>

#include <qeloem.h>

static void print_entry(int device, int module, const sv_version *entry) {
    lumstage_version_parts v = lumstage_version_unpack(entry->version, LUMSTAGE_PACKING_RECORD);
    char version[48];
    snprintf(version, sizeof version, "%u.%u.%u.%u", v.major, v.minor, v.patch, v.fix);

    unsigned int year, month, day;
    sv_version_date(entry, &year, &month, &day);
    char date[40] = "";
    if (year != 0) snprintf(date, sizeof date, "%04u-%02u-%02u", year, month, day);

    printf("%d.%-2d %-12s %-10s %-10s %s\n", device, module, entry->module, version, date,
           entry->comment);
}

int main(int argc, char **argv) {
    const char *setup = argc > 1 ? argv[1] : NULL;
    sv_handle *sv = NULL;
    int status = sv_openex(&sv, setup, 1, SV_OPENTYPE_DEFAULT, 0, 0);
    if (status != SV_OK) {
        fprintf(stderr, "open: %s\n", sv_error_text(NULL, status));
        return 1;
    }

    /* Query answers carry versions in the driver packing. */
    int library = 0;
    int driver = 0;
    status = sv_query(sv, SV_QUERY_VERSION_QELOEM, 0, &library);
    if (status == SV_OK) status = sv_query(sv, SV_QUERY_VERSION_DRIVER, 0, &driver);
    if (status == SV_OK) {
        lumstage_version_parts l = lumstage_version_unpack((uint32_t)library, LUMSTAGE_PACKING_DRIVER);
        lumstage_version_parts d = lumstage_version_unpack((uint32_t)driver, LUMSTAGE_PACKING_DRIVER);
        printf("library %u.%u.%u.%u, driver %u.%u.%u.%u\n", l.major, l.minor, l.patch, l.fix,
               d.major, d.minor, d.patch, d.fix);
    }

    /* Entry (0, 0) gives the number of devices, entry (d, 0) the number of modules of device d. */
    sv_version entry;
    unsigned int devices = 0;
    if (status == SV_OK) status = sv_version_status(sv, &entry, sizeof entry, 0, 0, 0);
    if (status == SV_OK) devices = entry.devicecount;
    for (unsigned int device = 0; status == SV_OK && device < devices; ++device) {
        status = sv_version_status(sv, &entry, sizeof entry, (int)device, 0, 0);
        unsigned int modules = status == SV_OK ? entry.modulecount : 0;
        for (unsigned int module = 0; status == SV_OK && module < modules; ++module) {
            status = sv_version_status(sv, &entry, sizeof entry, (int)device, (int)module, 0);
            if (status == SV_OK) print_entry((int)device, (int)module, &entry);
        }
    }

    if (status != SV_OK) fprintf(stderr, "versions: %s\n", sv_error_text(sv, status));
    sv_close(sv);
    return status == SV_OK ? 0 : 1;
}
