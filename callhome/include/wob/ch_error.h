/*
 * Call-home result codes: 0 success, 1-61 the call-home service, 1000-1032
 * the signature engine. They pass unchanged to clients.
 */
#ifndef WOB_CH_ERROR_H
#define WOB_CH_ERROR_H

#include <stdint.h>

#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ch_error_code;

/* The fixed text of a code, "Unknown error code." for one without a text.
 * Static: never freed or changed. */
WOB_API const char *ch_get_error_string(unsigned code);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_ERROR_H */
