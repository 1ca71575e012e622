/* Zeroes dmax bytes at dest: libsafec's memzero_s codes (0, ESNULLP for a
 * null dest, ESZEROL for 0, ESLEMAX above RSIZE_MAX_MEM). Not exported. */
#ifndef QEL_SAFEC_SMEMZERO_S_H
#define QEL_SAFEC_SMEMZERO_S_H

#include <safeclib/safe_mem_lib.h>

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("hidden"))) errno_t smemzero_s(void *dest, rsize_t dmax);

#ifdef __cplusplus
}
#endif

#endif
