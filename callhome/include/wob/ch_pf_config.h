/*
 * Start of the platform layer, the persisted configuration document and the
 * parameters of the built-in profile.
 */
#ifndef WOB_CH_PF_CONFIG_H
#define WOB_CH_PF_CONFIG_H

#include <wob/ch_pf_api.h>
#include <wob/ch_pf_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Starts the HTTP transport, then the trust pool; stops at the first failure
 * and returns it (1 or 2 from HTTP, 1 from the trust pool), else 0. Called
 * once, before anything else of the layer.
 */
WOB_PF_API int ch_pf_init(void);

/*
 * Replaces "./ch_config" (mode 0600) with text: written to a temporary file
 * beside it, synced and renamed over it, so that a crash or a failure leaves
 * the previous document whole. A null text writes nothing. First removes the
 * temporary files of earlier saves whose process is gone (killed before its
 * rename); a running save's file stays.
 */
WOB_PF_API void ch_pf_save_config(const char *text);
/* The same save with its result: 0 stored; 1 not (the previous document
 * stays, the failure is traced); 26 a null text. */
WOB_PF_API int ch_pf_save_config_rc(const char *text);
/*
 * *text = a new NUL-terminated copy of "./ch_config" (free it). On any
 * failure, a missing file included, *text is left as it was. Called once at
 * start-up: first removes the stale temporary files of killed saves, as a
 * save does.
 */
WOB_PF_API void ch_pf_load_config(char **text);

/*
 * *block = a new ch_duv_profile_param of the built-in profile "ZarvoDUV-1"
 * followed by its six subscriptions (free it); null when out of memory. The
 * two periodic ones run monthly at times derived from the serial number.
 */
WOB_PF_API void ch_pf_get_duv_profile_param(void **block);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_PF_CONFIG_H */
