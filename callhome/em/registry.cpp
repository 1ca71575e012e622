// Registrations, matching and the minute pulse's cron registrations.
#include "em/registry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <wob/ch_pf_event.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include "common/regex_admission.h"
#include "em/callback.h"
#include "em/copy_out.h"
#include "em/em_clock.h"
#include "em/multi_event.h"
#include "em/throttle.h"
#include "em/timer.h"

namespace {

// The view ends at the first NUL or at the array's size, so a fixed array filled to its last byte
// without a terminator is not read past its end.
std::string_view field(const char *text, size_t size) { return {text, strnlen(text, size)}; }

// Index key: type and subtype as compared, joined by a NUL.
struct KeyBuffer {
    // The constructor copies without checking lengths, so type and subtype together must be at
    // most 64 characters, which leaves one byte for the separator.
    char bytes[65];
    size_t length;
    KeyBuffer(std::string_view type, std::string_view subtype) {
        std::memcpy(bytes, type.data(), type.size());
        // The separator keeps pairs apart that would otherwise join to the same bytes: "ab" with
        // "c" and "a" with "bc" both give "abc" without it. Neither part can contain a NUL, since
        // field() stops at the first one.
        bytes[type.size()] = '\0';
        std::memcpy(bytes + type.size() + 1, subtype.data(), subtype.size());
        length = type.size() + 1 + subtype.size();
    }
    // Borrows this object's bytes, so the view must not outlive the KeyBuffer. A temporary lasts
    // until the end of the full expression, long enough for a find() or for building a string from
    // it.
    std::string_view view() const { return {bytes, length}; }
};

// The transparent hash, with std::equal_to<>, lets by_key be searched by string_view, so looking
// up an event builds no std::string.
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};

using IdOrder = std::map<uint32_t, ch_em_reg_entry *>;

// by_id owns the entries, while by_key and cron hold plain pointers to them. Each registered entry
// sits in exactly one of those two, chosen by its cron flag, and must leave it before by_id lets
// the entry go. Ids start at 1 because 0 reports a failed registration.
struct Registry {
    std::map<uint32_t, std::unique_ptr<ch_em_reg_entry>> by_id;  // registration order
    std::unordered_map<std::string, IdOrder, KeyHash, std::equal_to<>> by_key;  // non-cron
    IdOrder cron;
    uint32_t next_event_id = 1;
};

// Live callbacks: raised under the mutex as one starts, lowered by each as it
// ends without the mutex, which a busy dispatcher would keep from it.
std::atomic<int32_t> g_cb_count{0};

Registry *g_registry = nullptr;

Registry &reg_db() {
    if (g_registry == nullptr) g_registry = new Registry;
    return *g_registry;
}

KeyBuffer key_of(const ch_event_spec &spec) {
    return {field(spec.event_type, sizeof spec.event_type),
            field(spec.event_subtype, sizeof spec.event_subtype)};
}

// Two ways lead to the cron index: a periodic subscription of whatever type, or the timer type
// with subtype "cron". Timer registrations with another subtype stay in by_key unless they are
// subscribed as periodic.
bool is_cron_spec(const ch_event_spec &spec) {
    return spec.event_subscribed_type == CH_SUBSCRIBED_PERIODIC ||
           (field(spec.event_type, sizeof spec.event_type) == CH_EM_TIMER_EVENT_TYPE &&
            field(spec.event_subtype, sizeof spec.event_subtype) == "cron");
}

// index_remove works out the place again from the entry's cron flag and spec, so neither may
// change while the entry is indexed.
void index_add(Registry &db, ch_em_reg_entry *reg) {
    if (reg->cron) {
        db.cron.emplace(reg->event_id, reg);
        return;
    }
    db.by_key[std::string(key_of(reg->spec).view())].emplace(reg->event_id, reg);
}

void index_remove(Registry &db, ch_em_reg_entry *reg) {
    if (reg->cron) {
        db.cron.erase(reg->event_id);
        return;
    }
    auto it = db.by_key.find(key_of(reg->spec).view());
    if (it == db.by_key.end()) return;
    it->second.erase(reg->event_id);
    // An emptied id map is dropped with its key, so by_key holds only keys that still have a
    // registration.
    if (it->second.empty()) db.by_key.erase(it);
}

// The periodic event a cron registration fires with.
ch_event periodic_event(const ch_em_reg_entry &reg, const timespec &pulse) {
    ch_event ev;
    std::memset(&ev, 0, sizeof ev);
    safe_strncpy(ev.type, reg.spec.event_type, sizeof ev.type - 1);
    safe_strncpy(ev.subtype, reg.spec.event_subtype, sizeof ev.subtype - 1);
    ev.severity = 1;
    ev.publish_time = pulse;
    std::string text;
    // The subtype comes first and is left out when empty: type "environment" with subtype "temp"
    // gives "temp environment periodic", and "inventory" alone gives "inventory periodic".
    if (ev.subtype[0] != '\0') text.append(ev.subtype).append(" ");
    text.append(ev.type).append(" periodic");
    safe_strncpy(ev.description, text.c_str(), sizeof ev.description - 1);
    if (std::strcmp(ev.type, "inventory") == 0) safe_strncpy(ev.location, "ALL", 3);
    return ev;
}

}  // namespace

ch_em_reg_entry::~ch_em_reg_entry() {
    // Only a pattern that regcomp accepted may be passed to regfree, and has_pattern is set in
    // that case alone. This also holds for an entry dropped halfway through ch_em_reg_event.
    if (has_pattern) regfree(&pattern);
    ch_em_retire_timer(timer.leaf);
}

ch_em_reg_entry *ch_em_find_reg(uint32_t event_id) {
    Registry &db = reg_db();
    auto it = db.by_id.find(event_id);
    return it == db.by_id.end() ? nullptr : it->second.get();
}

int32_t ch_em_event_cb_thread_cnt(void) { return g_cb_count.load(std::memory_order_relaxed); }

// The tests run from cheap to costly, and the first failure ends them. Type and subtype are
// compared here too, so the result does not depend on the caller having used the index.
bool match_event(const ch_em_reg_entry &reg, const ch_event &event) {
    const ch_event_spec &spec = reg.spec;
    if (field(event.type, sizeof event.type) != field(spec.event_type, sizeof spec.event_type) ||
        field(event.subtype, sizeof event.subtype) !=
            field(spec.event_subtype, sizeof spec.event_subtype))
        return false;
    // The spec's severity is a lower bound that itself passes: with 3 in the spec, an event of 2
    // is refused and one of 3 goes on.
    if (event.severity < spec.event_severity) return false;
    if (spec.event_subscribed_type == CH_SUBSCRIBED_PATTERN) {
        if (!reg.has_pattern) return false;
        const char *description = event.description;
        char bounded[sizeof event.description + 1];
        // regexec needs a terminated string. The description is copied only when it fills its
        // array without a NUL; otherwise it is used in place.
        if (std::memchr(description, '\0', sizeof event.description) == nullptr) {
            std::memcpy(bounded, description, sizeof event.description);
            bounded[sizeof event.description] = '\0';
            description = bounded;
        }
        if (regexec(&reg.pattern, description, 0, nullptr, 0) != 0) return false;
    }
    if (!ch_em_match_event_expand(&spec, &event)) {
        CH_TRACE(EM, TRACE, "Event <%.32s, %.32s> expand part match result is FALSE.", event.type,
                 event.subtype);
        return false;
    }
    return true;
}

void process_single_event(ch_em_reg_entry &reg, const ch_event &event) {
    // Set before the throttle check, so a throttled event still counts as a hit. Throttling
    // applies to profile subscribers only.
    reg.last_hit = ch_em_clock_now();
    if (reg.kind == CH_EM_SUBSCRIBER_PROFILE && ch_em_do_event_throttle(reg.event_id, &event)) {
        CH_TRACE(EM, TRACE, "Event <%.32s, %.32s> with eid %u is throttled.", event.type,
                 event.subtype, reg.event_id);
        return;
    }
    switch (reg.kind) {
    case CH_EM_SUBSCRIBER_PROFILE:
    case CH_EM_SUBSCRIBER_DS:
    case CH_EM_SUBSCRIBER_DS_PERIODIC:
        ch_em_notify_single_event(reg.kind, reg.event_id, &event);
        break;
    case CH_EM_SUBSCRIBER_DS_MULTI:
        ch_em_multi_member_event(reg, event);
        break;
    case CH_EM_SUBSCRIBER_EM_OWN:
        process_period_start_timer(reg);
        break;
    default:
        break;
    }
}

extern "C" {

// Destroys every registration and starts the ids at 1 again, so entry pointers and ids obtained
// earlier must not be used afterwards.
void ch_em_init_database(void) {
    delete g_registry;
    g_registry = new Registry;
    ch_em_init_multi_events();
}

uint32_t ch_em_reg_event(const ch_event_spec *spec, int32_t kind, const char *name) {
    if (spec == nullptr) return 0;
    CH_TRACE(EM, TRACE, "Start register event <%.32s, %.32s>.", spec->event_type,
             spec->event_subtype);
    Registry &db = reg_db();
    std::unique_ptr<ch_em_reg_entry> reg(new (std::nothrow) ch_em_reg_entry);
    if (!reg) {
        CH_TRACE(EM, ERROR, "Calloc error on register event entry.");
        return 0;
    }
    // The id is taken before the timer is armed, so a failed arming uses it up: if 5 fails, the
    // next registration gets 6.
    reg->event_id = db.next_event_id++;
    reg->kind = kind;
    safe_strncpy(reg->name, name, sizeof reg->name - 1);
    reg->spec = *spec;
    // Must be set before index_add, which picks the index by it. It also skips the pattern step
    // below, as cron entries fire without going through match_event.
    reg->cron = is_cron_spec(reg->spec);
    if (arm_reg_timer_event(*reg) != 0) {
        CH_TRACE(EM, ERROR, "Fail to arm timer event.");
        return 0;
    }
    if (!reg->cron && reg->spec.event_subscribed_type == CH_SUBSCRIBED_PATTERN) {
        // Compiled once; a pattern that is refused or does not compile never
        // matches. Matching runs under the mutex, so only admitted ones run.
        char pattern[sizeof reg->spec.event_param + 1];
        // The buffer is one byte longer than event_param, which leaves room for a terminator when
        // the parameter fills its field.
        safe_strncpy(pattern, reg->spec.event_param, sizeof reg->spec.event_param);
        reg->has_pattern = wob::common::admit_regex(pattern) == 0 &&
                           regcomp(&reg->pattern, pattern, REG_EXTENDED | REG_NOSUB) == 0;
    }
    // The plain pointer is taken first because the move into by_id leaves reg empty.
    ch_em_reg_entry *raw = reg.get();
    db.by_id.emplace(raw->event_id, std::move(reg));
    index_add(db, raw);
    CH_TRACE(EM, TRACE, "event <%.32s, %.32s> registration done, eid %u", raw->spec.event_type,
             raw->spec.event_subtype, raw->event_id);
    return raw->event_id;
}

void ch_em_unreg_event(uint32_t event_id) {
    CH_TRACE(EM, TRACE, "Unregister event, eid %u", event_id);
    if (event_id == 0) return;
    Registry &db = reg_db();
    auto it = db.by_id.find(event_id);
    if (it == db.by_id.end()) {
        CH_TRACE(EM, ERROR, "Event with eid %u not found!", event_id);
        return;
    }
    // An entry still tied to a multi event stays registered; its multi pointer must be cleared
    // before this call can remove it.
    if (it->second->multi != nullptr) {
        CH_TRACE(EM, TRACE, "Trying to unreg a event in multi, exit");
        return;
    }
    // The index goes first, since index_remove reads the entry that the erase then destroys.
    index_remove(db, it->second.get());
    db.by_id.erase(it);
    CH_TRACE(EM, TRACE, "Unregister event with eid %u done.", event_id);
}

void ch_em_filter_event(const ch_event *event) {
    if (event == nullptr) return;
    CH_TRACE(EM, TRACE, "Filtering event <%.32s, %.32s>, severity %u, location \"%.64s\".",
             event->type, event->subtype, event->severity, event->location);
    Registry &db = reg_db();
    bool matched = false;
    const KeyBuffer key(field(event->type, sizeof event->type),
                        field(event->subtype, sizeof event->subtype));
    auto it = db.by_key.find(key.view());
    if (it != db.by_key.end()) {
        // Hits are handled in ascending id order while this map is being walked, so the handling
        // must not unregister the current entry.
        for (auto &[id, reg] : it->second) {
            if (!match_event(*reg, *event)) continue;
            matched = true;
            CH_TRACE(EM, TRACE, "Event <%.32s, %.32s> matched with eid %u.", event->type,
                     event->subtype, id);
            process_single_event(*reg, *event);
        }
    }
    if (!matched)
        CH_TRACE(EM, TRACE, "Event <%.32s, %.32s> didn't matched any.", event->type,
                 event->subtype);
}

bool ch_em_match_event_expand(const ch_event_spec *spec, const ch_event *event) {
    const std::string_view want = field(spec->event_expand_part, sizeof spec->event_expand_part);
    const std::string_view got = field(event->expand_part, sizeof event->expand_part);
    // An expand part missing on either side puts no condition on the match. Only when both are
    // present are they compared, exactly for "test" and timer events and by the platform's
    // function for other types.
    if (want.empty() || got.empty()) return true;
    const std::string_view type = field(event->type, sizeof event->type);
    if (type == "test" || type == CH_EM_TIMER_EVENT_TYPE) return want == got;
    return ch_pf_match_event_expand(spec, event);
}

void ch_em_notify_single_event(int32_t kind, uint32_t event_id, const ch_event *event) {
    ch_em_event_cb_info *info = ch_em_alloc_cb_info(kind, 1);
    // Without a callback record this subscriber's delivery is dropped, and the caller is not told.
    if (info == nullptr) return;
    info->ctx[0].event_id = event_id;
    info->ctx[0].event = *event;
    ch_em_start_event_cb(info);
}

void ch_em_inc_event_cb_thread_cnt(void) {
    const int32_t n = g_cb_count.fetch_add(1, std::memory_order_relaxed) + 1;
    CH_TRACE(EM, TRACE, "event cb created, thread count %d", n);
}

void ch_em_dec_event_cb_thread_cnt(void) {
    const int32_t n = g_cb_count.fetch_sub(1, std::memory_order_relaxed) - 1;
    CH_TRACE(EM, TRACE, "event cb done, thread count %d", n);
}

// Check and increment form one atomic step. With 47 live and two callers at once, one exchange
// succeeds and makes it 48; the other fails, reloads n as 48 and returns false. The weak exchange
// may also fail for no reason, which the loop absorbs.
bool ch_em_try_inc_event_cb_thread_cnt(void) {
    int32_t n = g_cb_count.load(std::memory_order_relaxed);
    do {
        if (n >= CH_EM_CB_THREAD_LIMIT) return false;
    } while (!g_cb_count.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    CH_TRACE(EM, TRACE, "event cb created, thread count %d", n + 1);
    return true;
}

// Cron entries skip match_event: the schedule alone decides, and the event is built from the
// entry's own spec with the pulse as its publish time.
void ch_em_handle_cron_pulse(const struct timespec *pulse) {
    if (pulse == nullptr) return;
    for (auto &[id, reg] : reg_db().cron) {
        if (!ch_is_timespec_hit_cron_entry(pulse, &reg->timer.cron)) continue;
        const ch_event ev = periodic_event(*reg, *pulse);
        CH_TRACE(EM, TRACE, "Event <%.32s, %.32s> matched with eid %u.", ev.type, ev.subtype, id);
        process_single_event(*reg, ev);
    }
}

// Gives milliseconds, or 0 both for an unknown id and for a registration that is not a watchdog
// timer.
uint64_t ch_em_get_watchdog_interval(uint32_t event_id) {
    const ch_em_reg_entry *reg = ch_em_find_reg(event_id);
    if (reg == nullptr) {
        CH_TRACE(EM, ERROR, "Event with eid %u not found!", event_id);
        return 0;
    }
    if (field(reg->spec.event_type, sizeof reg->spec.event_type) != CH_EM_TIMER_EVENT_TYPE ||
        reg->timer.type != CH_EM_TIMER_WATCHDOG) {
        CH_TRACE(EM, ERROR, "Event with eid %u not watchdog", event_id);
        return 0;
    }
    return reg->timer.interval_ms;
}

int ch_em_get_reg_events(ch_em_reg_event_info **array, uint32_t *count) {
    return ch_em_copy_out(
        reg_db().by_id, array, count,
        [](ch_em_reg_event_info &r, const auto &item) {
            const ch_em_reg_entry &reg = *item.second;
            r.event_id = reg.event_id;
            r.subscriber_kind = reg.kind;
            // Copies as many bytes as the destination holds, so subscriber_name must not be larger
            // than the entry's 32-byte name.
            std::memcpy(r.subscriber_name, reg.name, sizeof r.subscriber_name);
            r.spec = reg.spec;
            r.last_hit = reg.last_hit;
        },
        [] { CH_TRACE(EM, ERROR, "Calloc error for reg events."); });
}

}  // extern "C"
