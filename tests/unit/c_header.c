/* The public headers must compile as plain C11. */
#include "lumstage.h"
#include "qeloem.h"

int qeloem_c_header_probe(void) {
    lumstage_query query = {{sizeof(lumstage_query), LUMSTAGE_MAGIC, 0, 0}, SV_QUERY_DEVTYPE, 0, 0};
    sv_handle *sv = 0;
    return (int)query.header.size + SV_ERROR_DIRECT_ANC_ALREADY_BOUND + (sv == 0);
}
