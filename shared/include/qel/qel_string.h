/* Bounded string copy used throughout the library. */
#ifndef QEL_QEL_STRING_H
#define QEL_QEL_STRING_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

/* Copies at most size - 1 characters of src and always terminates dst (size
 * 0 writes nothing; a NULL src gives ""). Returns dst. */
QEL_API char *sstrncpy(char *dst, const char *src, size_t size);

QEL_END_DECLS

#endif /* QEL_QEL_STRING_H */
