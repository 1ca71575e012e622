#include <qel/qel_version.h>

extern "C" {

QEL_API const char *qel_get_version(void) { return "0.10.0.0"; }

QEL_API uint32_t qel_get_version_id(void) { return 0xa0000; }

}  // extern "C"
