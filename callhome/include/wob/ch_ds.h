/*
 * The diagnostic-signature engine's face towards the call-home service, the
 * client requests and the high-availability apply handlers.
 *
 * Results are call-home result codes (0 success) unless a comment says
 * otherwise. Arrays handed out are calloc'ed, one element per entry, and
 * freed by the caller with free; with no entries, or on failure, the array
 * is NULL and the count 0. Text handed out (nvconfig, shows) is freed by the
 * caller too.
 *
 * None of these takes a lock of the caller's. The profile hooks are called
 * with the call-home database lock held; ch_ds_init, ch_ds_set_all_default,
 * ch_ds_set_profile, ch_ds_set_default_profile, ch_ds_set_global_status,
 * ch_ds_set_default_global_status, ch_ds_set_env_var,
 * ch_ds_set_default_env_var, ch_ds_parse_nvconfig, ch_ds_load_file,
 * ch_ds_apply_ds_file, ch_ds_apply_prompt_var, ch_ds_set_prompt_var,
 * ch_ds_install_immediate, ch_ds_download, ch_ds_start_periodic_update,
 * ch_ds_show_global and ch_ds_show_dnld_stats take that lock themselves and
 * REQUIRE that it is not held. Any thread may call any of them at any time
 * after ch_ds_init.
 */
#ifndef WOB_CH_DS_H
#define WOB_CH_DS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <qel/qel_queue.h>
#include <wob/ch_api.h>
/* The multi-event spec and its correlation entries (the event manager's
 * input), and the records the standby receives (the HA records'). */
#include <wob/ch_em.h>
#include <wob/ch_ha.h>

#ifdef __cplusplus
extern "C" {
#define CH_DS_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CH_DS_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* A call-home profile (the database's); only pointers to it pass here. */
struct ch_profile_;

/* Base information of one installed signature. */
typedef struct ds_base_info_t_ {
    char id[9];
    char name[32];
    char version[10];
    char status[16]; /* "pending", "registered", "running", "terminated", "UNKNOWN" */
    char reserved[5];
    int64_t last_update_sec;
    int64_t last_update_nsec;
} ds_base_info_t;
CH_DS_STATIC_ASSERT(sizeof(ds_base_info_t) == 88, "base information record");
CH_DS_STATIC_ASSERT(offsetof(ds_base_info_t, version) == 41, "base version");
CH_DS_STATIC_ASSERT(offsetof(ds_base_info_t, status) == 51, "base status");
CH_DS_STATIC_ASSERT(offsetof(ds_base_info_t, last_update_sec) == 72, "base last update");

/* Start and settings. */
WOB_API void ch_ds_init(void);
WOB_API bool ch_ds_is_default_config(void);
/* 4 when everything is at its default already. */
WOB_API int ch_ds_set_all_default(void);
WOB_API uint32_t ch_ds_get_env_var_cnt(void);
/* names: count * 16 bytes, values: count * 128 bytes. */
WOB_API int ch_ds_get_all_env_var(char **names, char **values, uint32_t *count);
WOB_API int ch_ds_set_env_var(bool set, const char *name, const char *value);
/* A name beginning with "all" clears every variable. */
WOB_API int ch_ds_set_default_env_var(const char *name);
/* out holds 32 bytes. */
WOB_API void ch_ds_get_profile(char *out);
WOB_API int ch_ds_set_profile(const char *name);
WOB_API int ch_ds_set_default_profile(void);
WOB_API bool ch_ds_get_global_status(void);
/* 4 when unchanged, 1021 when registering failed. */
WOB_API int ch_ds_set_global_status(bool enabled);
WOB_API int ch_ds_set_default_global_status(void);

/* Configuration hooks (the call-home database lock held). */
WOB_API void ch_ds_on_mandatory_cfg_change(bool ready);
WOB_API void ch_ds_on_profile_create(const struct ch_profile_ *profile);
WOB_API void ch_ds_on_profile_remove(const struct ch_profile_ *profile);
WOB_API void ch_ds_on_profile_status_change(const struct ch_profile_ *profile);

/* High-availability apply on the standby; an empty text deinstalls. */
WOB_API void ch_ds_apply_ds_file(const char *id, const char *text);
WOB_API void ch_ds_apply_run_stats(const ds_run_stats_record_t *record);
WOB_API void ch_ds_apply_dnld_stats(const ds_dnld_stats_record_t *record);
WOB_API void ch_ds_apply_ds_failure(const ds_failure_record_t *record);
WOB_API void ch_ds_apply_prompt_var(const char *id, const ds_prompt_value_t *record);

/* A matched signature event (subscriber kinds 1 and 2). The record stays the
 * event manager's: the engine copies what it keeps before returning. */
WOB_API void ch_ds_handle_event(ch_em_event_cb_info *info);

/* The signature part of the saved configuration. */
WOB_API char *ch_ds_get_nvconfig(void);
WOB_API void ch_ds_parse_nvconfig(const char *text);

/* Signatures. */
WOB_API int ch_ds_load_file(const char *path);
WOB_API int ch_ds_get_all_base_info(ds_base_info_t **array, uint32_t *count);
/* id NULL: every signature; 1017 for an unknown id. */
WOB_API int ch_ds_deinstall(const char *id);
/* id NULL: a regular download of all; always 0. */
WOB_API int ch_ds_download(const char *id);
/* The monthly update (subscriber kind 4). */
WOB_API void ch_ds_start_periodic_update(void);
WOB_API int ch_ds_get_all_prompt_var(const char *id, ds_prompt_value_t **array, uint32_t *count);
WOB_API int ch_ds_set_prompt_var(const char *id, const ds_prompt_value_t *array, int32_t count);
/* 0, or 1030 with the record's message saying what is wrong. */
WOB_API int ch_ds_verify_prompt_var(const char *id, ds_prompt_value_t *record);
WOB_API int ch_ds_install_immediate(const char *id);

/* Statistics and failures. */
WOB_API int ch_ds_get_failure(ds_failure_record_t **array, uint32_t *count);
WOB_API void ch_ds_clear_failure(void);
WOB_API void ch_ds_gsync_ds_failure(void);
WOB_API int ch_ds_get_run_stats(ds_run_stats_record_t **array, uint32_t *count);
WOB_API void ch_ds_clear_run_stats(void);
WOB_API int ch_ds_get_dnld_stats(ds_dnld_stats_record_t **array, uint32_t *count);
WOB_API void ch_ds_clear_dnld_stats(void);
WOB_API void ch_ds_gsync_dnld_stats(void);
WOB_API void ch_ds_gsync_all_ds_info(void);

/* A reply of the backend announces signatures assigned to this device: 1
 * when the last "<result>" element of text has hasAssignedDS="true" (any
 * case), else 0 (also for text that cannot be read). len is not read. */
WOB_API int call_home_ds_resp_has_assignment(const char *text, uint32_t len);

/* Show texts (*out NULL when nothing was produced). */
WOB_API void ch_ds_show_failure(char **out);
WOB_API void ch_ds_show_global(char **out);
WOB_API void ch_ds_show_statistics(char **out);
WOB_API void ch_ds_show_dnld_stats(char **out);
/* kind 0 content, 1 actions, 2 events, 3 post-requisites, 4 pre-requisites,
 * 5 prompts, 6 variables: 0, or 1 with *out NULL. */
WOB_API int ch_ds_show_content(char **out, const char *id, int kind);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_DS_H */
