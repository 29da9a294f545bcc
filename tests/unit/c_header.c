/* The public headers must compile as plain C11. */
#include "lumstage.h"
#include "qeloem.h"

int qeloem_c_header_probe(void) {
    lumstage_query query;
    sv_handle *sv = 0;
    lumstage_record_init(&query, sizeof query);
    query.cmd = SV_QUERY_DEVTYPE;
    return (int)query.header.size + SV_ERROR_DIRECT_ANC_ALREADY_BOUND + (sv == 0);
}
