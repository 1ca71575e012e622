/*
 * Platform operations: TTYs and commands on the network OS, scripts, the
 * identity of the system and its modules, limits, paths and the trust pool.
 * This Linux layer has no network OS behind it: the TTY, command, script and
 * identity operations give fixed answers. All may be called from any thread.
 */
#ifndef WOB_CH_PF_OPS_H
#define WOB_CH_PF_OPS_H

#include <stdint.h>

#include <wob/ch_event.h>
#include <wob/ch_pf_api.h>
#include <wob/ch_pf_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a TTY: 0 and its handle in *tty (here always 0), else non-zero. */
WOB_PF_API int ch_pf_create_tty(int *tty);
/* Closes a TTY after its last command. */
WOB_PF_API void ch_pf_destory_tty(int tty);
/*
 * Runs a command (type 0) or reads a file (type 1) on the TTY; *out gets the
 * output (free it), or stays untouched when there is none (set it to null
 * first). event is the triggering event or null; data_privacy_level is the
 * configuration's and is passed on to the platform.
 */
WOB_PF_API void ch_pf_run_event_action(int tty, const ch_event_action *action, ch_pf_action_output **out,
                                       const ch_event *event, uint16_t data_privacy_level);
/* Runs a script (0 TCL, 1 PYTHON, 2 SHELL): 0 when it ran. */
WOB_PF_API int ch_pf_run_script(int type, const char *script);
WOB_PF_API void ch_pf_get_support_feature(uint8_t *flag);
/* limits[0]: default message size limit; limits[1]: most throttle entries
 * per event type. */
WOB_PF_API void ch_pf_get_rlimit(uint32_t limits[2]);
/* The signature directory, cut so that text and NUL fit size bytes. */
WOB_PF_API void ch_pf_get_ds_path(char *buf, uint32_t size);
/* The debug log file, below the tunable "wob.pf.root" (default empty), cut
 * so that text and NUL fit size bytes. */
WOB_PF_API void ch_pf_get_dbg_file_path(char *buf, uint32_t size);
WOB_PF_API void ch_pf_get_sys_info(ch_pf_sys_info *out);
/* Identity of the module at the location: 0, or non-zero when none is there. */
WOB_PF_API int ch_pf_get_module_info(const char *location, ch_pf_sys_info *out);
/* *count cards in a new *array (free it); 0 and null when there are none. */
WOB_PF_API void ch_pf_get_all_module_info(int *count, ch_pf_card_info **array);

/* Trust pool: 0 on success; init and download give 1 on failure, import and
 * removal 61 ("Trustpool error."). */
WOB_PF_API int ch_pf_tp_init(void);
WOB_PF_API int ch_pf_tp_auto_download(void);
WOB_PF_API int ch_pf_tp_import_private_bundle(const char *path);
WOB_PF_API int ch_pf_tp_remove_private_bundle(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_PF_OPS_H */
