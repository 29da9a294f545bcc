/* Reads a board's status: model, raster, frame rate, position and the board's clock.
 *
 *   board_status [open string]       (default: $LUMSTAGE, else PCI,card:0)
 */
#include <stdio.h>
#include <string.h>

#include <qeloem.h>

int main(int argc, char **argv) {
    const char *setup = argc > 1 ? argv[1] : NULL;
    sv_handle *sv = NULL;
    int status = sv_openex(&sv, setup, 1, SV_OPENTYPE_DEFAULT, 0, 0);
    if (status != SV_OK) {
        fprintf(stderr, "open: %s\n", sv_error_text(NULL, status));
        return 1;
    }

    /* sv_status leaves the words no answer reaches as they were: start from zeros. */
    sv_info info;
    memset(&info, 0, sizeof info);
    status = sv_status(sv, &info);
    if (status == SV_OK) {
        const int devtype = info.word[SV_INFO_DEVTYPE];
        const int rate = info.word[SV_INFO_FRAMERATE]; /* thousandths of a frame per second */
        char timecode[13];
        sv_timecode_to_text(sv, (uint32_t)info.word[SV_INFO_TIMECODE], timecode);

        printf("model       %s (type %d)\n", sv_query_value_name(sv, SV_QUERY_DEVTYPE, devtype),
               devtype);
        printf("raster      %d x %d\n", info.word[SV_INFO_XSIZE], info.word[SV_INFO_YSIZE]);
        printf("frame rate  %d.%03d frames per second\n", rate / 1000, rate % 1000);
        printf("position    frame %d, timecode %s\n", info.word[SV_INFO_POSITION], timecode);
    } else {
        fprintf(stderr, "status: %s\n", sv_error_text(sv, status));
    }

    sv_clock clock;
    int clock_status = sv_realtimeclock(sv, 0, &clock, 0);
    if (clock_status == SV_OK)
        printf("board clock %04d-%02d-%02d %02d:%02d:%02d\n", clock.year, clock.month, clock.day,
               clock.hours, clock.minutes, clock.seconds);
    else
        fprintf(stderr, "clock: %s\n", sv_error_text(sv, clock_status));

    sv_close(sv);
    return status == SV_OK && clock_status == SV_OK ? 0 : 1;
}
