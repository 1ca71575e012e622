// The notification of a profile's matched event, on its callback thread.
#pragma once

#include <wob/ch_em.h>

extern "C" {

// Collects the notify info of the record's first event, builds the message
// in the profile's format and delivers it. The record stays the caller's.
void ch_handle_event(ch_em_event_cb_info *info);

}  // extern "C"
