/* Lists the boards the driver offers: open string, model and serial number of each.
 *
 *   list_boards
 */
#include <stdio.h>

#include <qeloem.h>

int main(void) {
    static const char *const families[] = {"PCI", "RAW"};
    int found = 0;

    for (int f = 0; f < 2; ++f) {
        /* Instances of a family are numbered without gaps: the first missing one ends it. */
        for (int card = 0; card < 8; ++card) {
            char setup[32];
            snprintf(setup, sizeof setup, "%s,card:%d", families[f], card);

            sv_handle *sv = NULL;
            int status = sv_openex(&sv, setup, 1, SV_OPENTYPE_DEFAULT, 0, 0);
            if (status == SV_ERROR_DEVICENOTFOUND) break;
            if (status != SV_OK) { /* for example SV_ERROR_DEVICEINUSE */
                printf("%-10s %s\n", setup, sv_error_text(NULL, status));
                continue;
            }

            int devtype = 0;
            int serial = 0;
            status = sv_query(sv, SV_QUERY_DEVTYPE, 0, &devtype);
            if (status == SV_OK) status = sv_query(sv, SV_QUERY_SERIALNUMBER, 0, &serial);
            if (status == SV_OK)
                printf("%-10s type %d (%s), s/n %d\n", setup, devtype,
                       sv_query_value_name(sv, SV_QUERY_DEVTYPE, devtype), serial);
            else
                printf("%-10s %s\n", setup, sv_error_text(sv, status));
            sv_close(sv);
            ++found;
        }
    }

    if (found == 0) {
        fprintf(stderr, "no boards found\n");
        return 1;
    }
    return 0;
}
