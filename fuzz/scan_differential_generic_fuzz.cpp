/* SPDX-License-Identifier: MIT */
/* The differential target of scan_differential_fuzz.cpp once more, against
 * the scanners built for a C library whose stream buffer cannot be seen
 * (ORVANE_STREAM_GENERIC: every character through getc_unlocked). The
 * build compiles the scanners into this target with that definition, in
 * place of the library's own. */
#include "scan_differential_fuzz.cpp"
