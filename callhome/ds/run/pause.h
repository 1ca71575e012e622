// The engine's pauses (between an element's runs, between requisite runs),
// scaled by the tunable "wob.ds.pause.percent" (default 100, 0-1000, read
// at each pause) so that tests need not wait the full time.
#pragma once

#include <cstdint>

namespace wob::ds {

// Sleeps ms milliseconds scaled; 0 or less does not sleep.
void pause(int64_t ms);
// ms scaled as pause() sleeps it (0 for 0 or less).
int64_t scaled_ms(int64_t ms);

}  // namespace wob::ds
