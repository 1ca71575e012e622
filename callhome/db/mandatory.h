// The two settings call-home cannot report without (service status and
// contact e-mail) and the reset of the whole configuration. A change of
// either refreshes every profile's registrations and tells the signature
// engine. Every operation REQUIRES: the database lock.
#pragma once

#include <stdint.h>

extern "C" {

// 0 stored; 4 the stored value; 26 a status above 1 (it would count as
// disabled yet be saved as enabled).
int ch_set_service_status(uint8_t status);
int ch_set_default_service_status(void);
// 0 stored (cut to 200 characters; null stores ""), 4 the stored text, 26
// control characters (the address reaches mail headers).
int ch_set_contact_email(const char *addr);
int ch_set_default_contact_email(void);
// Every setting but the two VRF names to its default, the built-in profile
// reset, user profiles removed, the event manager's settings reset: 0.
int ch_set_default_all_config(void);

}  // extern "C"
