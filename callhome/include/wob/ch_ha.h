/*
 * High-availability sync records: the state the saved configuration does not
 * hold (delivery statistics, installed signatures, their run and download
 * statistics, failure history and prompt values), sent to the standby one
 * change at a time through ch_shim_ha_sync and applied there.
 *
 * Record data is little-endian; texts are NUL-terminated within their
 * fields, and bytes after a text's NUL carry no meaning.
 */
#ifndef WOB_CH_HA_H
#define WOB_CH_HA_H

#include <stddef.h>
#include <stdint.h>

#include <wob/ch_api.h>
#include <wob/ch_shim.h>

#ifdef __cplusplus
extern "C" {
#define CH_HA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define CH_HA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The signature engine's records that the standby receives; clients read
 * them through the signature requests too. A prompt variable: */
typedef struct ds_prompt_value_t_ {
    char name[16];
    char value[128];
    char prompt[128];
    char message[128]; /* written by ch_ds_verify_prompt_var only */
} ds_prompt_value_t;
CH_HA_STATIC_ASSERT(sizeof(ds_prompt_value_t) == 400, "prompt variable record");
CH_HA_STATIC_ASSERT(offsetof(ds_prompt_value_t, value) == 16, "prompt value");
CH_HA_STATIC_ASSERT(offsetof(ds_prompt_value_t, prompt) == 144, "prompt text");
CH_HA_STATIC_ASSERT(offsetof(ds_prompt_value_t, message) == 272, "prompt message");

/* One entry of the failure history. */
typedef struct ds_failure_record_t_ {
    char id[9];
    char name[32];
    char pad[3];
    uint32_t stage;      /* 0: delete the signature's entry (HA) */
    char stage_text[16]; /* a word for clients, a letter in HA records */
    char error[64];
    int64_t time_sec;
    int64_t time_nsec;
} ds_failure_record_t;
CH_HA_STATIC_ASSERT(sizeof(ds_failure_record_t) == 144, "failure record");
CH_HA_STATIC_ASSERT(offsetof(ds_failure_record_t, stage) == 44, "failure stage");
CH_HA_STATIC_ASSERT(offsetof(ds_failure_record_t, stage_text) == 48, "failure stage text");
CH_HA_STATIC_ASSERT(offsetof(ds_failure_record_t, error) == 64, "failure error");
CH_HA_STATIC_ASSERT(offsetof(ds_failure_record_t, time_sec) == 128, "failure time");

/* Run statistics of one signature. */
typedef struct ds_run_stats_record_t_ {
    char id[9];
    char name[32];
    uint8_t deinstall; /* 1: deinstalled at its execution limit */
    char pad[2];
    uint32_t exec_limit;
    uint32_t exec_count;
    uint32_t avg_run_time; /* ms */
    uint32_t max_run_time; /* ms */
} ds_run_stats_record_t;
CH_HA_STATIC_ASSERT(sizeof(ds_run_stats_record_t) == 60, "run statistics record");
CH_HA_STATIC_ASSERT(offsetof(ds_run_stats_record_t, deinstall) == 41, "run stats deinstall");
CH_HA_STATIC_ASSERT(offsetof(ds_run_stats_record_t, exec_limit) == 44, "run stats limit");
CH_HA_STATIC_ASSERT(offsetof(ds_run_stats_record_t, max_run_time) == 56, "run stats maximum");

/* Download statistics of one kind (0 Periodic, 1 Ondemand). */
typedef struct ds_dnld_stats_record_t_ {
    uint32_t kind;
    char kind_text[16];
    uint32_t success;
    uint32_t in_queue;
    uint32_t failed;
    int64_t last_sec;
    int64_t last_nsec;
} ds_dnld_stats_record_t;
CH_HA_STATIC_ASSERT(sizeof(ds_dnld_stats_record_t) == 48, "download statistics record");
CH_HA_STATIC_ASSERT(offsetof(ds_dnld_stats_record_t, kind_text) == 4, "download kind text");
CH_HA_STATIC_ASSERT(offsetof(ds_dnld_stats_record_t, success) == 20, "download successes");
CH_HA_STATIC_ASSERT(offsetof(ds_dnld_stats_record_t, in_queue) == 24, "download in queue");
CH_HA_STATIC_ASSERT(offsetof(ds_dnld_stats_record_t, failed) == 28, "download failures");
CH_HA_STATIC_ASSERT(offsetof(ds_dnld_stats_record_t, last_sec) == 32, "download time");

/* Record types and the size of their data. */
#define CH_HA_SYNC_GLOBAL_STATS 1001  /* a ch_stats_entry */
#define CH_HA_SYNC_PROFILE_STATS 1002 /* profile name[32], then a ch_stats_entry */
#define CH_HA_SYNC_DS_FILE 1004       /* id[9], 3 zero bytes, u32 length at 12, content at 16 */
#define CH_HA_SYNC_DS_RUN_STATS 1005  /* a ds_run_stats_record_t */
#define CH_HA_SYNC_DS_DNLD_STATS 1006 /* a ds_dnld_stats_record_t */
#define CH_HA_SYNC_DS_FAILURE 1007    /* a ds_failure_record_t, stage letter at 48 */
#define CH_HA_SYNC_DS_PROMPT_VAR 1008 /* id[9], then a ds_prompt_value_t at 9 */

#define CH_HA_SYNC_GLOBAL_STATS_SIZE 112
#define CH_HA_SYNC_PROFILE_STATS_SIZE 144
#define CH_HA_SYNC_DS_FILE_HEADER 16 /* size: 16 + length (content and its NUL) */
#define CH_HA_SYNC_DS_RUN_STATS_SIZE 60
#define CH_HA_SYNC_DS_DNLD_STATS_SIZE 48
#define CH_HA_SYNC_DS_FAILURE_SIZE 144
#define CH_HA_SYNC_DS_PROMPT_VAR_SIZE 409

/*
 * On the standby: applies one record received from the peer. Everything in
 * it is checked first (type, data, size, and for a signature file its length
 * field and terminating NUL); a record that fails is traced at ERROR level
 * and dropped, leaving the state as it was. The record stays the caller's.
 */
WOB_API void ch_ha_apply_sync_data(const ch_ha_sync_record *record);

/* On the active unit: sends the whole state with the bulk flag set. */
WOB_API void ch_ha_do_gsync(void);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_HA_H */
