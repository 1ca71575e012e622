#include "ds/run/pause.h"

#include <qel/qel_ppm.h>
#include <wob/ch_time.h>

#include <climits>

namespace wob::ds {

int64_t scaled_ms(int64_t ms) {
    if (ms <= 0) return 0;
    int32_t percent = 100;
    if (qel_ppm_get_integer("wob.ds.pause.percent", 100, &percent) != 0) percent = 100;
    if (percent < 0) percent = 0;
    if (percent > 1000) percent = 1000;
    // An interval is at most INT32_MAX seconds: the scaled product stays
    // far inside 64 bits; a single sleep is cut to what ch_sleep_for takes.
    return ms / 100 * percent + ms % 100 * percent / 100;
}

void pause(int64_t ms) {
    int64_t left = scaled_ms(ms);
    while (left > 0) {
        const int step = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        ch_sleep_for(step);
        left -= step;
    }
}

}  // namespace wob::ds
