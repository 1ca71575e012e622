/*
 * Gives callers the version text and numeric id fixed at build time.
 */
#include <qel/qel_version.h>

#include "version_text.h"

extern "C" {

QEL_API const char *qel_get_version(void) { return QEL_VERSION_TEXT; }

QEL_API uint32_t qel_get_version_id(void) { return QEL_VERSION_ID; }

}  // extern "C"
