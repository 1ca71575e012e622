/* The library's version. */
#ifndef QEL_QEL_VERSION_H
#define QEL_QEL_VERSION_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

/* "major.minor.patch.tweak", e.g. "0.10.0.0" */
QEL_API const char *qel_get_version(void);
/* major << 24 | minor << 16 | patch << 8 | tweak, e.g. 0xa0000 */
QEL_API uint32_t qel_get_version_id(void);

QEL_END_DECLS

#endif /* QEL_QEL_VERSION_H */
