/* Random numbers from the C library's process-wide generator (rand/srand). */
#ifndef QEL_QEL_RANDOM_H
#define QEL_QEL_RANDOM_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

QEL_API void qel_random_set_seed(uint32_t seed);
/* 0..2147483647. */
QEL_API uint32_t qel_random_uint32(void);
/* low + random % (high - low): low..high-1; low when high <= low. */
QEL_API uint32_t qel_random_bounded_uint32(uint32_t low, uint32_t high);

QEL_END_DECLS

#endif /* QEL_QEL_RANDOM_H */
