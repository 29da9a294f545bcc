// The library's build stamp, taken once from the compiler when this module is built.
#ifndef QELOEM_SV_BUILDSTAMP_H
#define QELOEM_SV_BUILDSTAMP_H

// "Mmm dd yyyy" (day right-aligned in two places, e.g. "Mar  6 2012").
const char *qeloem_build_date();
// "hh:mm:ss".
const char *qeloem_build_time();

#endif
