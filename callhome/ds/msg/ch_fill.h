// A run's message context: the notify info of its private copy, filled from
// the signature profile, the call-home configuration and an event that
// stands for the run, before its actions start.
#pragma once

#include <wob/ch_notify.h>

#include "ds/model/event_sig.h"
#include "ds/run/cb_notify.h"

extern "C" {

// Profile part, event part, configuration copy, extra information and send
// info, in that order: 0, or 18 without the signature profile (nothing
// further filled). The platform's system information is not read here: see
// call_home_ds_ch_sys_info_fill.
// REQUIRES: the all-lock (it reads the profiles and the configuration).
int call_home_ds_ch_fill(ds_cb_notify_t *copy, const ds_event_sig_t *event_sig);
// The signature profile's size limit, format, anonymous flag, name and
// address lists: 0 or 18. REQUIRES: the database lock.
int ch_profile_notify_info_collect(ch_notify_info *info);
// Event type "diagnostic-signature", subtype "<id>:<event type>" (or
// ":multi-events"), publish time now.
void ds_fake_event_info_collect(ds_cb_notify_t *copy, const ds_event_sig_t *event_sig);

// The platform's system information into the copy's notify info. Called
// after the clone step released the all-lock (the platform is never asked
// under the database lock); a copy without notify info is left alone.
void call_home_ds_ch_sys_info_fill(ds_cb_notify_t *copy);

}  // extern "C"
