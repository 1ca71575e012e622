#include "common/pause.h"

#include <qel/qel_ppm.h>
#include <wob/ch_time.h>

#include <climits>

namespace wob::common {

int64_t scaled_ms(const char *percent_key, int64_t ms) {
    if (ms <= 0) return 0;
    int32_t percent = 100;
    if (qel_ppm_get_integer(percent_key, 100, &percent) != 0) percent = 100;
    if (percent < 0) percent = 0;
    if (percent > 1000) percent = 1000;
    // Split so that the product stays inside 64 bits for any ms under
    // INT64_MAX / 10; the longest interval, INT32_MAX seconds, is far under.
    return ms / 100 * percent + ms % 100 * percent / 100;
}

void pause(const char *percent_key, int64_t ms) {
    if (ms <= 0) return;
    int64_t left = scaled_ms(percent_key, ms);
    // Every pause sleeps (and traces) once, for 0 ms when scaled to nothing;
    // a single sleep is cut to what ch_sleep_for takes.
    do {
        const int step = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        ch_sleep_for(step);
        left -= step;
    } while (left > 0);
}

}  // namespace wob::common
