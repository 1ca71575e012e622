// The event manager's timers and the minute pulse.
#include "em/timer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include <qel/qel_time.h>
#include <wob/ch_em.h>
#include <wob/ch_string.h>
#include <wob/ch_time.h>
#include <wob/ch_trace.h>

#include "em/core.h"
#include "em/em_clock.h"
#include "em/lock.h"
#include "em/registry.h"

namespace {

constexpr uint64_t kMinuteMs = 60000;
// Intervals stop just below 2^31 seconds.
constexpr uint64_t kMaxIntervalMs = 2147483647999ull;
// Absolute times beyond this many seconds (in 2106) are taken as this: the
// timer layer counts in nanoseconds, which later times would overflow.
constexpr uint64_t kMaxAbsoluteSec = 1ull << 32;

// Filled by ch_em_init_timer. Every leaf hangs under parent in tree; minute_leaf serves all cron
// registrations together, and minute holds the wait it is started with.
struct TimerState {
    qel_mgd_timer *tree = nullptr;
    qel_mgd_timer *parent = nullptr;
    qel_mgd_timer *minute_leaf = nullptr;
    ch_em_minute_timer minute;
};
TimerState g_timers;

}  // namespace

// A timer leaf with room for its own list link, so retiring one needs no allocation and cannot
// fail when memory is short.
struct ch_em_timer_leaf {
    qel_mgd_timer_leaf leaf;  // first: the leaf's node is the record's address
    ch_em_timer_leaf *next_retired;
};

namespace {

// Guarded by the event-manager database mutex.
ch_em_timer_leaf *g_retired = nullptr;

// Valid only for pointers handed out by ch_em_create_timer, since the cast relies on the leaf
// lying inside such a record.
ch_em_timer_leaf *record_of(qel_mgd_timer *leaf) { return reinterpret_cast<ch_em_timer_leaf *>(leaf); }

// The event manager's wall clock (replaceable for tests), in milliseconds.
uint64_t wall_ms() {
    const timespec now = ch_em_clock_now();
    return ch_em_clock_msec(&now);
}

// Null for the cron and multi-event types, which makes ch_em_fill_timer_event refuse them.
const char *timer_subtype(uint16_t type) {
    switch (type) {
    case CH_EM_TIMER_COUNTDOWN: return "countdown";
    case CH_EM_TIMER_WATCHDOG: return "watchdog";
    case CH_EM_TIMER_ABSOLUTE: return "absolute";
    default: return nullptr;
    }
}

ch_em_timer_type timer_type_of(std::string_view subtype) {
    if (subtype == "countdown") return CH_EM_TIMER_COUNTDOWN;
    if (subtype == "watchdog") return CH_EM_TIMER_WATCHDOG;
    if (subtype == "absolute") return CH_EM_TIMER_ABSOLUTE;
    return CH_EM_TIMER_NONE;
}

// Leading decimal digits, saturating; none gives 0.
uint64_t leading_number(const char *text, size_t size) {
    uint64_t n = 0;
    for (size_t i = 0; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = uint64_t(text[i] - '0');
        // Tests whether n * 10 + digit would pass UINT64_MAX before computing it.
        if (n > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        n = n * 10 + digit;
    }
    return n;
}

// Reads the parameter as whole seconds and ignores what follows the digits: "30s" gives 30000 ms,
// while "abc" and an empty text give 0.
void set_reg_timer_attr(ch_em_timer_block &block, const char *text, size_t size) {
    const uint64_t n = leading_number(text, size);
    switch (block.type) {
    case CH_EM_TIMER_COUNTDOWN:
    case CH_EM_TIMER_WATCHDOG:
        // Compared in seconds, before the multiplication, so n * 1000 cannot overflow. 2147483647
        // still gives 2147483647000 ms; 2147483648 and above give kMaxIntervalMs.
        if (n >= kMaxIntervalMs / 1000 + 1) {
            block.interval_ms = kMaxIntervalMs;
            CH_TRACE(EM, TRACE, "Warning, timer interval oversized");
        } else {
            block.interval_ms = n * 1000;
        }
        break;
    case CH_EM_TIMER_ABSOLUTE:
        block.abs_expiry.tv_sec = time_t(n < kMaxAbsoluteSec ? n : kMaxAbsoluteSec);
        block.abs_expiry.tv_nsec = 0;
        break;
    default:
        break;
    }
}

void start_reg_timer(ch_em_timer_block &block) {
    switch (block.type) {
    case CH_EM_TIMER_COUNTDOWN:
    case CH_EM_TIMER_WATCHDOG:
        // An interval of 0 is no error: the registration stays, with a timer that is never
        // started.
        if (block.interval_ms == 0) {
            CH_TRACE(EM, TRACE, "Get a timer interval as 0");
            return;
        }
        qel_mgd_timer_leaf_start(block.leaf, block.interval_ms);
        break;
    case CH_EM_TIMER_ABSOLUTE:
        // The timer layer refuses time 0 (the registration stays, never fires);
        // a time already past expires at once.
        qel_mgd_timer_leaf_set_exptime(block.leaf, &block.abs_expiry);
        break;
    default:
        break;
    }
}

// Creates no leaf: the parsed entry is kept in the registration and served by the shared minute
// pulse.
int arm_reg_cron_timer_event(ch_em_reg_entry &reg) {
    reg.timer.type = CH_EM_TIMER_CRON;
    // One byte more than the field, which leaves room for a terminator when the parameter fills
    // it.
    char text[sizeof reg.spec.event_param + 1];
    safe_strncpy(text, reg.spec.event_param, sizeof reg.spec.event_param);
    if (ch_load_cron_entry(text, &reg.timer.cron) != 0) {
        CH_TRACE(EM, ERROR, "Load cron entry failed for periodic event.");
        return 1;
    }
    return 0;
}

// Each wake stops the leaf and starts it again with a newly computed wait, because the distance to
// the next minute changes with the wall clock. A wake without a pulse uses the wait that
// ch_em_minute_expired has just set.
void minute_leaf_expired() {
    TimerState &t = g_timers;
    qel_mgd_timer_leaf_stop(t.minute_leaf);
    if (ch_em_minute_expired(t.minute, wall_ms())) {
        cron_tick();
        // Fresh from a new reading, as the pulse took time.
        ch_em_minute_arm(t.minute, wall_ms());
    }
    qel_mgd_timer_leaf_start(t.minute_leaf, t.minute.interval);
}

// The registration may have gone since the timer expired. ch_em_mgr_reg_timer_up then returns
// false and nothing is published.
void reg_timer_expired(uint16_t type, uint32_t event_id) {
    ch_event event;
    if (ch_em_mgr_reg_timer_up(type, event_id, &event)) ch_em_publish_event(&event);
}

// The context carries a type and an id, not a pointer to the registration, so an expiry that
// arrives after a removal has nothing stale to follow.
void process_timer_event(qel_mgd_timer *, qel_mgd_timer *, void *context) {
    const uint16_t type = ch_em_timer_context_type(context);
    const uint32_t id = ch_em_timer_context_id(context);
    switch (type) {
    case CH_EM_TIMER_CRON:
        minute_leaf_expired();
        break;
    case CH_EM_TIMER_COUNTDOWN:
    case CH_EM_TIMER_WATCHDOG:
    case CH_EM_TIMER_ABSOLUTE:
        reg_timer_expired(type, id);
        break;
    case CH_EM_TIMER_MULTI_PERIOD:
    case CH_EM_TIMER_MULTI_DELAY:
        ch_em_mgr_process_multi_event_timer_up(type, id);
        break;
    default:
        CH_TRACE(EM, ERROR, "Could not process timer with type %d", int(type));
        break;
    }
}

}  // namespace

void ch_em_minute_arm(ch_em_minute_timer &t, uint64_t now) {
    // The result is 1 to 60000, never 0: 42300 ms into a minute gives 17700, and exactly on a
    // minute gives a full 60000.
    t.interval = kMinuteMs - now % kMinuteMs;
    t.start = now;
}

// Decides whether a wake is a pulse and always re-arms from now, so the caller can restart its
// leaf with t.interval either way.
bool ch_em_minute_expired(ch_em_minute_timer &t, uint64_t now) {
    const uint64_t minute = now / kMinuteMs;
    // Due when the wait has run out, or when the clock was set back into an earlier minute. Armed
    // at 12:01:00 and woken at 11:02:00, it is due by the second test; without that, pulses would
    // stop until the clock caught up. Set back within the same minute, from 12:03:01 to a wake at
    // 12:03:31, it waits the remaining 29000 ms.
    const bool due = now >= t.start + t.interval || minute < t.start / kMinuteMs;
    // A clock set back slightly after a pulse can lead into the same minute again. Comparing with
    // the last pulsed minute keeps cron entries from running twice for it.
    const bool pulse = due && minute != t.last_pulsed_minute;
    if (pulse) t.last_pulsed_minute = minute;
    ch_em_minute_arm(t, now);
    return pulse;
}

// Returns 0 when the timer is armed or the event needs none, and 1 when the cron text or subtype
// is invalid or the leaf cannot be created.
int arm_reg_timer_event(ch_em_reg_entry &reg) {
    if (reg.cron) return arm_reg_cron_timer_event(reg);
    const ch_event_spec &spec = reg.spec;
    // The spec's fields may be filled to the last byte without a terminator, hence the bounded
    // lengths.
    if (std::string_view(spec.event_type, strnlen(spec.event_type, sizeof spec.event_type)) !=
        CH_EM_TIMER_EVENT_TYPE)
        return 0;
    const std::string_view subtype(spec.event_subtype,
                                   strnlen(spec.event_subtype, sizeof spec.event_subtype));
    const ch_em_timer_type type = timer_type_of(subtype);
    if (type == CH_EM_TIMER_NONE) {
        CH_TRACE(EM, ERROR, "invalid timer \"%.32s\"", spec.event_subtype);
        return 1;
    }
    // Its timer events carry the id, so they match this registration only.
    char id_text[16];
    std::snprintf(id_text, sizeof id_text, "%u", reg.event_id);
    // Replaces whatever the subscriber put there. The text must keep the same decimal form that
    // ch_em_fill_timer_event writes, or the registration would not match its own events.
    std::memset(reg.spec.event_expand_part, 0, sizeof reg.spec.event_expand_part);
    safe_strncpy(reg.spec.event_expand_part, id_text, sizeof reg.spec.event_expand_part - 2);
    reg.timer.leaf = ch_em_create_timer(type, reg.event_id);
    if (reg.timer.leaf == nullptr) {
        CH_TRACE(EM, ERROR, "Fail to create timer");
        return 1;
    }
    reg.timer.type = type;
    set_reg_timer_attr(reg.timer, spec.event_param, sizeof spec.event_param);
    start_reg_timer(reg.timer);
    return 0;
}

// Call with the database mutex held. The leaf is only put on the list here and may still expire
// until ch_em_free_timers runs.
void ch_em_retire_timer(qel_mgd_timer *leaf) {
    if (leaf == nullptr) return;
    ch_em_timer_leaf *r = record_of(leaf);
    r->next_retired = g_retired;
    g_retired = r;
}

// Empties the list in one step under the mutex; the caller then owns the records and passes them
// to ch_em_free_timers.
ch_em_timer_leaf *ch_em_take_retired_timers() { return std::exchange(g_retired, nullptr); }

// Call after releasing the database mutex: the uninit can wait for an expiry in progress, and that
// expiry may itself be waiting for the mutex.
void ch_em_free_timers(ch_em_timer_leaf *retired) {
    while (retired != nullptr) {
        ch_em_timer_leaf *next = retired->next_retired;
        qel_mgd_timer_leaf_uninit(&retired->leaf.hdr);
        delete retired;
        retired = next;
    }
}

bool ch_em_fill_timer_event(uint16_t type, uint32_t event_id, ch_event *event) {
    const char *subtype = timer_subtype(type);
    if (subtype == nullptr) return false;
    std::memset(event, 0, sizeof *event);
    safe_strncpy(event->type, CH_EM_TIMER_EVENT_TYPE, sizeof event->type - 1);
    safe_strncpy(event->subtype, subtype, sizeof event->subtype - 1);
    event->severity = 1;
    event->publish_time = ch_em_clock_now();
    std::snprintf(event->description, sizeof event->description, "%s timer event", subtype);
    std::snprintf(event->expand_part, sizeof event->expand_part, "%u", event_id);
    return true;
}

extern "C" {

int ch_em_init_timer(qel_dm_handle dm) {
    TimerState &t = g_timers;
    t = TimerState{};
    t.tree = qel_mgd_timer_tree_alloc();
    if (t.tree == nullptr) {
        CH_TRACE(EM, ERROR, "Fail to create root timer for EM cron.");
        return 1;
    }
    t.parent = qel_mgd_timer_parent_alloc(t.tree, nullptr);
    if (t.parent == nullptr) {
        CH_TRACE(EM, ERROR, "Fail to create parent timer for EM cron.");
        return 1;
    }
    if (qel_mgd_timer_attach_qdm(t.tree, dm, process_timer_event) != 0) {
        CH_TRACE(EM, ERROR, "Fail to attach timer to QDM.");
        return 1;
    }
    // Comes last because ch_em_create_timer needs tree and parent in place. The leaf stays idle
    // until ch_em_start_cron_timer.
    t.minute_leaf = ch_em_create_timer(CH_EM_TIMER_CRON, 0);
    if (t.minute_leaf == nullptr) {
        CH_TRACE(EM, ERROR, "Fail to create EM cron timer.");
        return 1;
    }
    return 0;
}

// Returns a leaf that is not yet started, or null before ch_em_init_timer or when memory runs out.
// It is released through ch_em_retire_timer, not deleted directly.
qel_mgd_timer *ch_em_create_timer(uint16_t type, uint32_t owner_id) {
    if (g_timers.tree == nullptr) return nullptr;
    auto *r = new (std::nothrow) ch_em_timer_leaf{};
    if (r == nullptr) return nullptr;
    if (qel_mgd_timer_leaf_init(g_timers.tree, g_timers.parent, &r->leaf, type,
                                ch_em_timer_context(type, owner_id)) != 0) {
        delete r;
        return nullptr;
    }
    return &r->leaf.hdr;
}

// Needs a successful ch_em_init_timer, which creates the leaf started here.
void ch_em_start_cron_timer(void) {
    TimerState &t = g_timers;
    ch_em_minute_arm(t.minute, wall_ms());
    qel_mgd_timer_leaf_start(t.minute_leaf, t.minute.interval);
}

void cron_tick(void) {
    const timespec now = ch_em_clock_now();
    const int rc = ch_em_publish_cron_pulse(&now);
    // A failure is only traced. The minute is already marked as pulsed, so it is not tried again.
    if (rc != 0) CH_TRACE(EM, ERROR, "Publish cron pulse failed, rc %d", rc);
}

}  // extern "C"
