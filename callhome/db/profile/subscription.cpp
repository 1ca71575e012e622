// The subscription entries of a profile: validation, identity and conflicts,
// insertion in spec order, the test subscription and listing.
#include "db/profile/subscription.h"

#include <wob/ch_error.h>
#include <wob/ch_regex.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "common/cron/cron.h"
#include "common/regex_admission.h"
#include "db/event_group.h"
#include "db/queue_walk.h"
#include "db/result.h"

using namespace wob::db;

namespace {

// Keeps each profile's queue of subscription entries. A client's change is checked, matched
// against the queue by same_identity, and then ends in an add, a replacement or a removal. Two
// kinds of equality are at work: same_identity says which subscriptions exclude each other, while
// spec_compare sorts and finds entries by all their bytes and so depends on canonical. An add
// links the entry, has it registered where allowed and makes sure a test-group entry exists; a
// removal undoes the registration before freeing the entry.
constexpr const char *kTestType = "test";

template <std::size_t N>
bool terminated(const char (&field)[N]) {
    // The search is bounded by the array size, so a field without NUL is noticed without reading
    // past its end.
    return std::memchr(field, '\0', N) != nullptr;
}

// Every text is read as a string below (group lookup, regex, cron, traces).
bool well_formed(const ch_event_spec &s) {
    return terminated(s.event_type) && terminated(s.event_subtype) && terminated(s.event_param) &&
           terminated(s.event_expand_part);
}

template <std::size_t N>
void copy_field(char (&dst)[N], const char (&src)[N]) {
    // At most N - 1 bytes are copied and no terminator is written, so dst must be zeroed
    // beforehand. The text "abc" in a field of 8 gives n = 3 and leaves five zero bytes.
    const std::size_t n = strnlen(src, N - 1);  // the tail past the text stays zero
    std::memcpy(dst, src, n);
}

// Entries compare byte by byte: gaps and text tails zero, as if built fresh.
ch_event_spec canonical(const ch_event_spec &s) {
    ch_event_spec c;
    // Clears the padding between members too, which the assignments below do not touch. Leftover
    // bytes there would make equal specs differ in spec_compare.
    std::memset(&c, 0, sizeof c);
    copy_field(c.event_type, s.event_type);
    copy_field(c.event_subtype, s.event_subtype);
    c.event_subscribed_type = s.event_subscribed_type;
    c.event_severity = s.event_severity;
    copy_field(c.event_param, s.event_param);
    copy_field(c.event_expand_part, s.event_expand_part);
    return c;
}

int spec_compare(const ch_event_spec &a, const ch_event_spec &b) {
    // Both sides must be canonical. The order is one of raw bytes, so a number wider than one byte
    // sorts by its memory layout and not by its value.
    return std::memcmp(&a, &b, sizeof a);
}

bool is_test_group(const ch_event_spec &s) {
    return std::strcmp(s.event_type, kTestType) == 0 && s.event_subtype[0] == '\0';
}

// Same type, subtype and kind; for patterns the same pattern too.
bool same_identity(const ch_event_spec &a, const ch_event_spec &b) {
    // Severity is left out, so a request with a new severity finds the old entry and can replace
    // it. The cron string is left out too, which makes a second schedule for a group meet the
    // first, while two different patterns on one group live side by side.
    return std::strcmp(a.event_type, b.event_type) == 0 &&
           std::strcmp(a.event_subtype, b.event_subtype) == 0 &&
           a.event_subscribed_type == b.event_subscribed_type &&
           (a.event_subscribed_type != CH_SUBSCRIBED_PATTERN ||
            std::strcmp(a.event_param, b.event_param) == 0);
}

ch_event_spec test_spec(const ch_profile &p) {
    ch_event_spec s;
    std::memset(&s, 0, sizeof s);
    safe_strncpy(s.event_type, kTestType, sizeof s.event_type - 1);
    s.event_subscribed_type = CH_SUBSCRIBED_NORMAL;
    s.event_severity = 1;
    safe_strncpy(s.event_expand_part, p.name, sizeof s.event_expand_part - 1);
    return s;
}

// A new unregistered entry in spec order, or null.
ch_profile_event *create_entry(ch_profile *p, const ch_event_spec &given, uint8_t test) {
    const ch_event_spec spec = canonical(given);
    ch_profile_event *after = nullptr;
    // Finds the last entry that sorts lower. With A and C queued and B between them, B compares
    // above A, so after becomes A, then below C, which ends the walk; B goes in behind A. A null
    // result stands for the head.
    const bool present = queue_ordered_slot<ch_profile_event>(
        p->events, [&spec](const ch_profile_event &e) { return spec_compare(spec, e.spec); },
        &after);
    if (present) {
        CH_TRACE(DB, ERROR, "Should not arrive here.");
        return nullptr;
    }
    // Zeroed memory leaves event_id at 0, which means not registered, so update_one_profile_event
    // can start from a true state.
    auto *e = static_cast<ch_profile_event *>(std::calloc(1, sizeof(ch_profile_event)));
    if (e == nullptr) {
        CH_TRACE(DB, ERROR, "Calloc error for profile event on add.");
        return nullptr;
    }
    e->profile = p;
    e->test = test;
    safe_strncpy(e->subscriber_name, p->name, sizeof e->subscriber_name - 1);
    e->spec = spec;
    if (qel_queue_insert(&p->events, e, after) == nullptr) {
        CH_TRACE(DB, ERROR, "Enqueue error for profile event on add.");
        // The entry is neither linked nor registered at this point, so freeing it is all the
        // cleanup needed.
        std::free(e);
        return nullptr;
    }
    return e;
}

ch_profile_event *find_identity(ch_profile *p, const ch_event_spec &spec) {
    return queue_find<ch_profile_event>(
        p->events, [&spec](const ch_profile_event &e) { return same_identity(e.spec, spec); });
}

// Kinds other than pattern and periodic pass without their event_param being looked at.
int verify_event_param(const ch_event_spec &spec) {
    // Admitted first: compiling alone can take seconds and gigabytes.
    if (spec.event_subscribed_type == CH_SUBSCRIBED_PATTERN &&
        (wob::common::admit_regex(spec.event_param) != 0 ||
         ch_regex_verify_pattern(spec.event_param) != 0)) {
        CH_TRACE(DB, TRACE, "Get an invalid regex pattern, fail.");
        return kInvalidPattern;
    }
    if (spec.event_subscribed_type == CH_SUBSCRIBED_PERIODIC &&
        ch_verify_cron_str(spec.event_param) != 0) {
        CH_TRACE(DB, TRACE, "Get an invalid cron string, fail.");
        return kInvalidCron;
    }
    return kOk;
}

int validate_subscribe_event(bool add, const ch_event_spec &spec) {
    if (!ch_is_event_group_supported(spec.event_type, spec.event_subtype)) {
        CH_TRACE(DB, TRACE, "Event group <%s, %s> not supported", spec.event_type,
                 spec.event_subtype);
        return kGroupNotFound;
    }
    // A removal skips the parameter check, since its text is not going to be stored.
    return add ? verify_event_param(spec) : kOk;
}

int check_profile_event_conflict(const ch_event_spec &added, const ch_event_spec &existing) {
    // Both specs share an identity here. For normal and pattern kinds the severity decides: 3
    // against a stored 3 is refused, 5 against 3 is allowed and replaces it. A periodic request is
    // refused either way, and the cron string only chooses the code.
    switch (added.event_subscribed_type) {
    case CH_SUBSCRIBED_NORMAL:
    case CH_SUBSCRIBED_PATTERN:
        return added.event_severity == existing.event_severity ? kAlreadySubscribed : kOk;
    case CH_SUBSCRIBED_PERIODIC:
        return std::strcmp(added.event_param, existing.event_param) == 0 ? kAlreadySubscribed
                                                                         : kOnePeriodicOnly;
    default:
        return kOk;
    }
}

int update_profile_event(ch_profile *p, ch_profile_event *existing, const ch_event_spec &spec) {
    if (const int rc = check_profile_event_conflict(spec, existing->spec); rc != kOk) {
        CH_TRACE(DB, TRACE, "Conflict exists, %s", ch_get_error_string(rc));
        return rc;
    }
    // Severity is part of the sorted bytes, so the entry is taken out and inserted anew; editing
    // it in place could break the queue order. The existing pointer is dead after this call.
    rm_profile_event(p, existing);
    return add_profile_event(p, &spec);
}

}  // namespace

ch_profile_event *find_test_profile_event(ch_profile *profile) {
    return queue_find<ch_profile_event>(profile->events,
                                        [](const ch_profile_event &e) { return is_test_group(e.spec); });
}

int add_profile_event(ch_profile *profile, const ch_event_spec *spec) {
    ch_profile_event *e = create_entry(profile, *spec, 0);
    if (e == nullptr) return kGeneric;
    update_one_profile_event(profile, e);
    // The search goes by group and not by the test flag, so a client's own test-group subscription
    // counts and no generated one is put beside it.
    if (find_test_profile_event(profile) == nullptr &&
        create_entry(profile, test_spec(*profile), 1) == nullptr) {
        // Takes back the new entry together with any registration made above, so a failed add
        // leaves no subscription without a test entry.
        rm_profile_event(profile, e);
        return kGeneric;
    }
    sync_test_profile_event(profile);
    return kOk;
}

int rm_profile_event(ch_profile *profile, ch_profile_event *entry) {
    if (entry == nullptr) {
        CH_TRACE(DB, TRACE, "Could not remove, profile event not found");
        return kSubscriptionNotFound;
    }
    // Unlinking has to come before the free, because sync_test_profile_event walks the queue
    // afterwards. Unregistering also precedes the free, as it reads and clears event_id in the
    // entry.
    qel_queue_unqueue(&profile->events, entry);
    unreg_profile_event(entry);
    std::free(entry);
    sync_test_profile_event(profile);
    return kOk;
}

void clean_profile_event_q(ch_profile *profile) {
    // Needs no sync after each entry, since the test subscription is dequeued and unregistered in
    // the same loop.
    while (auto *e = static_cast<ch_profile_event *>(qel_queue_dequeue(&profile->events))) {
        unreg_profile_event(e);
        std::free(e);
    }
}

int copy_profile_events(ch_profile *dst, ch_profile *src) {
    for (auto *e = queue_head<ch_profile_event>(src->events); e != nullptr; e = queue_next(e)) {
        // The destination gets a test entry of its own from add_profile_event, carrying its own
        // profile name.
        if (e->test) continue;
        // A client's own test-group subscription takes the place of the test
        // subscription the copy made for itself, as it does in the source.
        ch_profile_event *made = find_test_profile_event(dst);
        if (made != nullptr && made->test && same_identity(made->spec, e->spec))
            rm_profile_event(dst, made);
        // Entries added before a failure remain in dst.
        if (const int rc = add_profile_event(dst, &e->spec); rc != kOk) return rc;
    }
    return kOk;
}

void rename_profile_events(ch_profile *profile) {
    queue_for_each<ch_profile_event>(profile->events, [profile](ch_profile_event &e) {
        safe_strncpy(e.subscriber_name, profile->name, sizeof e.subscriber_name - 1);
    });
}

int ch_set_profile_subscribe_event(ch_profile *profile, uint8_t add, const ch_event_spec *spec) {
    if (spec == nullptr) return kInvalidParam;
    if (profile->builtin) {
        CH_TRACE(DB, TRACE, "Could not modify DUV profile's subscribed event");
        return kBuiltinUnchangeable;
    }
    if (!well_formed(*spec)) {
        CH_TRACE(DB, ERROR, "Input event spec invalid, a text without end.");
        return kInvalidParam;
    }
    // Exactly 1 adds; any other value, such as 2, takes the removal path.
    const bool adding = add == 1;
    if (const int rc = validate_subscribe_event(adding, *spec); rc != kOk) return rc;
    ch_profile_event *existing = find_identity(profile, *spec);
    // A null existing becomes kSubscriptionNotFound in rm_profile_event. A periodic subscription
    // is removed whatever cron string the request carries, because identity ignores it.
    if (!adding) return rm_profile_event(profile, existing);
    if (existing != nullptr) return update_profile_event(profile, existing, *spec);
    return add_profile_event(profile, spec);
}

int ch_set_default_profile_subscribe_event(ch_profile *profile) {
    if (profile->builtin) {
        CH_TRACE(DB, TRACE, "No need set DUV profile events to default");
        return kOk;
    }
    if (qel_queue_empty(&profile->events)) return kNoChange;
    clean_profile_event_q(profile);
    return kOk;
}

int ch_get_profile_subscribe_event(ch_profile *profile, ch_event_spec *spec) {
    if (spec == nullptr) return kInvalidParam;
    // Skips by the test flag, so a client's own test-group subscription is still listed.
    const auto listed_from = [](ch_profile_event *e) {
        while (e != nullptr && e->test) e = queue_next(e);
        return e;
    };
    ch_profile_event *next = nullptr;
    // The spec serves as position and result: with A and B stored, an empty type gives A, A gives
    // B, and B gives kNoMoreEntries with the spec left as it was.
    if (spec->event_type[0] == '\0') {
        next = listed_from(queue_head<ch_profile_event>(profile->events));
        if (next == nullptr) {
            std::memset(spec, 0, sizeof *spec);
            return kNoMoreEntries;
        }
    } else {
        const ch_event_spec given = canonical(*spec);
        ch_profile_event *base = queue_find<ch_profile_event>(
            profile->events,
            [&given](const ch_profile_event &e) { return spec_compare(given, e.spec) == 0; });
        // The position is looked up by value on each call, so a walk whose last entry has since
        // been removed ends here and must start again.
        if (base == nullptr) {
            CH_TRACE(DB, TRACE, "Get profile event failed, base on not exist");
            return kNoSuchEntry;
        }
        next = listed_from(queue_next(base));
        if (next == nullptr) {
            CH_TRACE(DB, TRACE, "Get profile next event end, not any");
            return kNoMoreEntries;
        }
    }
    *spec = next->spec;
    return kOk;
}
