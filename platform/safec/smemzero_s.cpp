/*
 * Forwards to safeclib's memzero_s and hands its result back unchanged.
 */
#include <safec/smemzero_s.h>

extern "C" errno_t smemzero_s(void *dest, rsize_t dmax) { return memzero_s(dest, dmax); }
