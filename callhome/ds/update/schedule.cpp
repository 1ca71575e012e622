// The monthly update's time and subscription, and the request id.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include <wob/ch_em.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include "ds/update/request_id.h"
#include "ds/update/update.h"

namespace {

// Unsigned, so counting past the top wraps. It is 0 until call_home_ds_update_req_id_init sets it.
std::atomic<uint32_t> g_request_id{0};

struct MonthlyTime {
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
};

// The system name spreads devices over days 1-28 and hours 9-16; the
// clock's nanoseconds move the minute from one start to the next.
MonthlyTime periodic_update_time_decide() {
    char name[256] = "";
    ch_get_system_name(name);
    struct timespec now {};
    call_home_ds_update_clock(&now);
    uint32_t s = 0;
    // A byte of 0x80 or more counts as negative, modulo 2^32: 0xE9 takes 23 off the sum, whether
    // char is signed or not.
    for (const char *p = name; *p != '\0'; ++p) s += static_cast<uint32_t>(static_cast<int8_t>(*p));
    s += static_cast<uint32_t>(now.tv_nsec);
    // All three come from the one sum. A name of ab (97 + 98) with 1000 nanoseconds gives s =
    // 1195: day 19 + 1 = 20, hour 3 + 9 = 12, minute 55.
    const MonthlyTime t{s % 28 + 1, (s & 7) + 9, s % 60};
    CH_TRACE(DS, TRACE, "day %u, hour %u, minute %u", t.day, t.hour, t.minute);
    return t;
}

}  // namespace

namespace wob::ds {

// Hands out the value before the increment: a counter set to 1000 gives 1000, then 1001.
int32_t next_request_id() { return static_cast<int32_t>(g_request_id.fetch_add(1)); }

}  // namespace wob::ds

extern "C" {

void call_home_ds_update_req_id_init(void) {
    struct timespec now {};
    // Stays negative if the clock call fails and writes nothing, which is how the failure is seen;
    // the counter then keeps its value.
    now.tv_sec = -1;
    call_home_ds_update_clock(&now);
    if (now.tv_sec < 0) {
        CH_TRACE(DS, ERROR, "Init update request id failed.");
        return;
    }
    g_request_id.store(static_cast<uint32_t>(now.tv_sec));
}

void periodic_update_event_spec_compose(ch_event_spec *spec) {
    const MonthlyTime t = periodic_update_time_decide();
    // Comes before the cron string, which it would otherwise erase.
    memset(spec, 0, sizeof *spec);
    ch_create_cron_string(spec->event_param, CH_CRON_MONTHLY, t.day, t.hour, t.minute);
    CH_TRACE(DS, TRACE, "Decide DS periodic update time as day %d hour %d minute %d",
             static_cast<int>(t.day), static_cast<int>(t.hour), static_cast<int>(t.minute));
    snprintf(spec->event_type, sizeof spec->event_type, "%s", "ch_em_timer");
    snprintf(spec->event_subtype, sizeof spec->event_subtype, "%s", "cron");
    spec->event_subscribed_type = CH_SUBSCRIBED_PERIODIC;
    spec->event_severity = CH_SEV_NORMAL;
}

// The time is decided anew at each call, so registering again can move the update.
void call_home_ds_periodic_update_register(void) {
    ch_event_spec spec;
    periodic_update_event_spec_compose(&spec);
    const uint32_t eid = ch_em_mgr_reg_event(&spec, CH_EM_SUBSCRIBER_DS_PERIODIC, "DS Update");
    CH_TRACE(DS, TRACE, "Register DS periodic update done, eid %d", static_cast<int>(eid));
}

}  // extern "C"
