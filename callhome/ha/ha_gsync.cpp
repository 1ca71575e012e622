// The bulk sync: the whole state, each part under the lock of its owner.
#include <wob/ch_ha.h>
#include <wob/ch_trace.h>

#include <initializer_list>

#include "db/mgr/mgr.h"
#include "ha_engine.h"

WOB_API void ch_ha_do_gsync(void) {
    CH_TRACE(API, TRACE, "Call-home gsync process start.");
    ch_mgr_gsync_global_stats();
    ch_mgr_gsync_all_profile_stats();
    if (const ch_ha_engine *e = wob::ha::engine()) {
        for (void (*part)(void) : {e->gsync_all_ds_info, e->gsync_dnld_stats, e->gsync_ds_failure})
            if (part != nullptr) part();
    }
    CH_TRACE(API, TRACE, "Call-home gsync process done.");
}
