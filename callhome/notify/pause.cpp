// The pauses between delivery rounds, scaled by a tunable so tests need not
// wait for the full time.
#include <qel/qel_ppm.h>
#include <wob/ch_time.h>

#include <cstdint>

#include "deliver.h"

namespace wob::notify {

void pause(int ms) {
    int32_t percent = 100;
    if (qel_ppm_get_integer("wob.notify.pause.percent", 100, &percent) != 0) percent = 100;
    if (percent < 0) percent = 0;
    if (percent > 1000) percent = 1000;
    ch_sleep_for(static_cast<int>(static_cast<int64_t>(ms) * percent / 100));
}

}  // namespace wob::notify
