// Internal: marks memory that a cache keeps for reuse as unaddressable
// under AddressSanitizer, so a use after it was given back is still caught;
// nothing otherwise.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QEL_MEM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QEL_MEM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QEL_MEM_POISON(p, n) ((void)(p), (void)(n))
#define QEL_MEM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
