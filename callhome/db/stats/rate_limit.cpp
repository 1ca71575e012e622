/*
 * Counts attempts in one counter for the whole process, which the threshold check raises and the
 * timer event sets back to 0. The leaf timer does not repeat by itself here: the event handler
 * starts it again, so each window begins when the last one has been handled.
 */
#include "db/stats/rate_limit.h"

#include <wob/ch_db.h>
#include <wob/ch_trace.h>

#include "db/config_record.h"

WOB_API qel_mgd_timer *rate_limit_timer = nullptr;

namespace {

uint32_t g_counter = 0;  // attempts in the current window

}  // namespace

bool ch_is_rate_limit_threshold_exceeded(void) {
    // Counted before the comparison, so exactly limit attempts pass: with a limit of 20, the 20th
    // gives 20 > 20, false, and the 21st is refused.
    ++g_counter;
    const uint32_t limit = ch_get_rate_limit();
    CH_TRACE(DB, TRACE, "Rate limit counter %d, threshold %d", g_counter, limit);
    if (g_counter > limit) {
        CH_TRACE(DB, TRACE, "Rate limit threshold is exceeded");
        return true;
    }
    return false;
}

void ch_process_rate_limit_timer_event(void) {
    // Without a timer both timer calls are skipped, but the counter is still reset.
    if (rate_limit_timer != nullptr) qel_mgd_timer_leaf_stop(rate_limit_timer);
    CH_TRACE(DB, DETAIL, "Reset rate limit counter.");
    g_counter = 0;
    if (rate_limit_timer != nullptr)
        qel_mgd_timer_leaf_start(rate_limit_timer, CH_RATE_LIMIT_WINDOW_MS);
}

int ch_create_rate_limit_timer(qel_dm_handle /*qdm*/, qel_mgd_timer *tree, qel_mgd_timer *parent) {
    rate_limit_timer = qel_mgd_timer_leaf_alloc(tree, parent, CH_RATE_LIMIT_TIMER_TYPE, nullptr);
    if (rate_limit_timer == nullptr) {
        CH_TRACE(EM, ERROR, "Fail to create rate limit timer.");
        return 1;
    }
    qel_mgd_timer_leaf_start(rate_limit_timer, CH_RATE_LIMIT_WINDOW_MS);
    return 0;
}
