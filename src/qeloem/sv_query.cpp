// The one-value query: two codes answered here, every other one by the driver.
#include "sv_internal.h"

// Fills a query record with the code and parameter, hands it to the driver, and passes on the
// driver's status; the answer is copied out whatever that status is.
int sv_driver_query(sv_context *sv, int *answer, int cmd, int par) {
    lumstage_query record;
    lumstage_record_init(&record, sizeof record);
    record.cmd = cmd;
    record.par = par;
    int status = sv_driver_call(sv, LUMSTAGE_OP_QUERY, &record);
    if (answer != nullptr) *answer = record.answer;
    return status;
}

extern "C" int sv_query(sv_handle *sv, int cmd, int par, int *presult) {
    if (sv == nullptr) return SV_ERROR_SVNULL;
    int status = SV_OK;
    int answer = 0;
    if (sv->magic != SV_CONTEXT_MAGIC) {
        status = SV_ERROR_SVMAGIC;
    } else {
        if (cmd == SV_QUERY_VERSION_QELOEM) {
            answer = SV_VERSION_WORD;
        } else if (cmd == SV_QUERY_VALUE_AVAILABLE) {
            int nested = 0;
            // Availability is tested by running the queried code itself with parameter 0: any
            // status other than SV_ERROR_NOTIMPLEMENTED, even another error, counts as available
            // (1).
            answer = sv_query(sv, par, 0, &nested) == SV_ERROR_NOTIMPLEMENTED ? 0 : 1;
        } else {
            status = sv_driver_query(sv, &answer, cmd, par);
        }
        // On a magic mismatch *presult is left untouched; otherwise it is written even when the
        // driver failed.
        if (presult != nullptr) *presult = answer;
    }
    if (sv_trace_wanted(sv, status))
        sv_trace(sv, "sv_query(sv,cmd=%d/%s,par=%d,*presult=%d/%08x) = %s\n", cmd,
                 sv_query_name(cmd), par, answer, static_cast<unsigned>(answer),
                 sv_error_text(sv, status));
    return status;
}
