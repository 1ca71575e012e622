/*
 * Settings of the trust-pool stand-in, for tests: where its store lives and
 * what the download (which has no network here) answers.
 */
#ifndef TP_TP_CONTROL_H
#define TP_TP_CONTROL_H

#include <tp/tp_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Store directory (default "/var/lib/tp"); copied. */
TP_API void tp_control_set_store(const char *dir);
/* Result of every later tp_api_auto_download (default 0). */
TP_API void tp_control_set_download_result(int result);
/* Number of tp_api_auto_download calls so far. */
TP_API int tp_control_download_calls(void);

#ifdef __cplusplus
}
#endif

#endif /* TP_TP_CONTROL_H */
