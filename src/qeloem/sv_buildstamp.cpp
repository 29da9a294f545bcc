// Kept in its own small module so that every user of the stamp (version text, version entries)
// reports the same moment, whatever order the other modules were compiled in.
#include "sv_buildstamp.h"

const char *qeloem_build_date() { return __DATE__; }

const char *qeloem_build_time() { return __TIME__; }
