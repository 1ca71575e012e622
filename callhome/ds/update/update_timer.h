// The update timer: armed by the monthly trigger (any thread), it expires on
// the engine thread, whose start attaches it, and starts the periodic
// download.
#pragma once

#include <qel/qel_dm.h>
#include <qel/qel_mgd_timer.h>

extern "C" {

// Type of the update timer's leaf.
#define DS_TIMER_UPDATE 1
// The update timer's delay before the monthly download, in ms (scaled by
// "wob.ds.pause.percent").
#define DS_UPDATE_TIMER_MS 5000

// Arms the update timer (re-arms it when running). Any thread.
void call_home_ds_update_timer_start(void);
// The update timer's expiry, on the engine thread.
void ds_timer_event_process(qel_mgd_timer *tree, qel_mgd_timer *leaf, void *context);

}  // extern "C"

namespace wob::ds {

// The update timer's tree, parent and leaf, attached to qdm with the
// expiry handler: true, or false (logged) when a step failed.
bool ds_timer_init(qel_dm_handle qdm);

}  // namespace wob::ds
