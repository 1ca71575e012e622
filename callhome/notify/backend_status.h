// The context of a registration-info request: a "VNTInfo" message through one
// profile, carrying the web-account id and the already scrambled password.
#pragma once

#include <stddef.h>

#include <wob/ch_backend.h>
#include <wob/ch_notify.h>

extern "C" {


// Fills the zero-filled info for the request: 0, 35 with the service
// disabled, 18 without such a profile, or the profile collection's result.
// Takes the database lock, but never while the platform is asked.
int ch_mgr_collect_notify_info_for_backend_status(ch_notify_info *info, const ch_backend_request *request,
                                                  const char *event_subtype, const char *stats_subtype);

}  // extern "C"
