// The periodic times of the built-in profile, from a serial number.
#pragma once

namespace wob::pf {

// Cron strings of the monthly full-inventory report (a) and of the full
// configuration report 15 minutes after it (b); each holds 81 bytes.
void duv_profile_cron_strings(const char *serial, char *a, char *b);

}  // namespace wob::pf
