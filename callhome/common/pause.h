// The pauses of libwob's own schedules (delivery rounds, a signature's runs
// and requisites), scaled by a tunable so that tests need not wait the full
// time.
#pragma once

#include <cstdint>

namespace wob::common {

// ms scaled by the percentage the tunable percent_key holds (default 100,
// held to 0-1000, read at each call); 0 for 0 or less.
int64_t scaled_ms(const char *percent_key, int64_t ms);
// Sleeps scaled_ms(percent_key, ms), through ch_sleep_for even when that is
// 0; ms of 0 or less does not sleep.
void pause(const char *percent_key, int64_t ms);

}  // namespace wob::common
