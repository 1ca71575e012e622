// The context of a registration-info request: a "VNTInfo" message through one
// profile, carrying the web-account id and the already scrambled password.
#pragma once

#include <string_view>

#include <wob/ch_notify.h>

// Fills the zero-filled info for the request's texts (each as read within
// its field of the request record): 0, 35 with the service disabled, 18
// without such a profile, or the profile collection's result. Takes the
// database lock, but never while the platform is asked.
int ch_collect_backend_status_notify_info(ch_notify_info *info, std::string_view profile_name,
                                          std::string_view account_id, std::string_view password,
                                          const char *event_subtype, const char *stats_subtype);
