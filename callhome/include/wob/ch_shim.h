/*
 * Platform shim: the one-shot initialisation-done signal and the
 * high-availability role. A Linux host is one active unit that is not
 * duplex, and sync records go nowhere.
 */
#ifndef WOB_CH_SHIM_H
#define WOB_CH_SHIM_H

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A high-availability sync record (types 1001-1008, wob/ch_ha.h). The data
 * belongs to whoever built the record and lives only during the call. */
typedef struct ch_ha_sync_record_ {
    int32_t type;
    int32_t size; /* bytes at data */
    void *data;
} ch_ha_sync_record;

WOB_API int ch_shim_init(void);
/* Prepares the done signal before the main thread starts: 0, or 1. */
WOB_API int ch_shim_prepare_init_ctx(void);
/* Blocks until the signal was given (at once when it already was). */
WOB_API void ch_shim_wait_for_init_done(void);
/* Gives the signal, releasing every waiter now and later. */
WOB_API void ch_shim_signal_init_done(void);
WOB_API bool ch_shim_is_rf_duplex(void);
WOB_API bool ch_shim_is_rf_active(void);
/* Sends the record to the standby unit: nothing on Linux (tests may watch
 * through the hook of common/shim_hook.h). */
WOB_API void ch_shim_ha_sync(const ch_ha_sync_record *record, uint8_t flag);

WOB_API int ch_linux_prepare_init_ctx(void);
WOB_API void ch_linux_wait_for_init_done(void);
WOB_API void ch_linux_signal_init_done(void);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_SHIM_H */
