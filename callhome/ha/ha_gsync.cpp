// The bulk sync: the whole state, each part under the lock of its owner.
#include <wob/ch_ds.h>
#include <wob/ch_ha.h>
#include <wob/ch_trace.h>

#include "ha_mgr_calls.h"

WOB_API void ch_ha_do_gsync(void) {
    CH_TRACE(API, TRACE, "Call-home gsync process start.");
    ch_mgr_gsync_global_stats();
    ch_mgr_gsync_all_profile_stats();
    ch_ds_gsync_all_ds_info();
    ch_ds_gsync_dnld_stats();
    ch_ds_gsync_ds_failure();
    CH_TRACE(API, TRACE, "Call-home gsync process done.");
}
