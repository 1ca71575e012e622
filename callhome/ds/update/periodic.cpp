// The monthly trigger: at most one periodic update at a time, started five
// seconds later by the update timer.
#include <wob/ch_trace.h>

#include "ds/lock.h"
#include "ds/model/config.h"
#include "ds/update/update.h"
#include "ds/update/update_timer.h"

extern "C" {

void call_home_ds_mgr_update_process(void) {
    {
        wob::ds::AllLock lock;
        if (call_home_ds_periodic_update_has_started() != 0) {
            CH_TRACE(DS, TRACE, "DS update progress has started.");
            return;
        }
        if (!call_home_is_ds_feature_ready()) {
            CH_TRACE(DS, TRACE, "DS feature not ready, exit periodic update.");
            return;
        }
        call_home_ds_periodic_update_flag_set(1);
    }
    call_home_ds_update_timer_start();
}

}  // extern "C"
