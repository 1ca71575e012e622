/*
 * Keeps the profiles in one shared queue sorted by name and carries them from creation through
 * renaming, copying and resetting to removal. Start-up empties the queue, sets the default size
 * limit, takes over the parameter block and builds the built-in profile from it. User profiles
 * enter through one helper that refuses duplicates, links the record and applies the defaults; the
 * signature engine hears of a profile only once its record is complete. A failure halfway unlinks
 * and frees what was built, so no partial profile stays in the queue.
 */
#include "db/profile/profile.h"

#include <wob/ch_pf_config.h>
#include <wob/ch_pf_ops.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "db/profile/address.h"
#include "db/hooks.h"
#include "db/queue_walk.h"
#include "db/result.h"
#include "db/stats/stats.h"
#include "db/profile/subscription.h"

using namespace wob::db;

namespace {

qel_queue g_profiles;

// Names are compared in full and stored whole, so a stored name is never a
// cut of a longer one that would then collide.
bool valid_new_name(const char *name) {
    if (name == nullptr) return false;
    // The scan stops after 32 bytes: 31 characters give n = 31 and pass, while 32 or more give n =
    // 32 and are refused without reading further.
    const std::size_t n = strnlen(name, CH_PROFILE_NAME_MAX + 1);
    return n > 0 && n <= CH_PROFILE_NAME_MAX;
}

int refuse_name(const char *name) {
    CH_TRACE(DB, ERROR, "Invalid profile name \"%.31s\", 1 to %d characters.",
             name == nullptr ? "" : name, CH_PROFILE_NAME_MAX);
    return kInvalidParam;
}

ch_profile *new_profile(const char *name) {
    // Zeroed memory gives every scalar a defined value before the defaults are applied, and
    // builtin starts at 0, a user profile.
    auto *p = static_cast<ch_profile *>(std::calloc(1, sizeof(ch_profile)));
    if (p == nullptr) return nullptr;
    qel_queue_init(&p->email_addrs, 0);
    qel_queue_init(&p->http_addrs, 0);
    qel_queue_init(&p->events, 0);
    ch_stats_init(&p->stats);
    safe_strncpy(p->name, name, CH_PROFILE_NAME_MAX);
    return p;
}

// Statistics entries are the profile's own: they go with it.
void clear_contents(ch_profile *p) {
    ch_stats_destroy(&p->stats);
    clean_profile_addr_q(&p->email_addrs);
    clean_profile_addr_q(&p->http_addrs);
    clean_profile_event_q(p);
}

// A profile that never became visible to the signature engine.
void discard(ch_profile *p) {
    clear_contents(p);
    std::free(p);
}

// Links p in name order (behind the last name that compares lower).
bool insert_by_name(ch_profile *p) {
    ch_profile *after = nullptr;
    queue_ordered_slot<ch_profile>(
        g_profiles, [p](const ch_profile &e) { return safe_strcasecmp(p->name, e.name); },
        &after);
    return qel_queue_insert(&g_profiles, p, after) != nullptr;
}

// A new user profile with the defaults, in the queue; no hook is called.
int add_profile_record(const char *name, ch_profile **out) {
    *out = nullptr;
    // The lookup ignores case, so adding "ALPHA" while "alpha" exists is refused, and the trace
    // shows the spelling already stored.
    if (ch_profile *same = ch_get_profile(name)) {
        CH_TRACE(DB, TRACE, "Could not add profile, \"%s\" already exist in database.", same->name);
        return kProfileExists;
    }
    ch_profile *p = new_profile(name);
    if (p == nullptr) {
        CH_TRACE(DB, ERROR, "Calloc error for profile on add.");
        return kNoMemory;
    }
    if (!insert_by_name(p)) {
        CH_TRACE(DB, ERROR, "Enqueue error for profile on add.");
        discard(p);
        return kEnqueueFailed;
    }
    // Runs after linking, with builtin still 0, so the user defaults are chosen. Its result is
    // always 0 and needs no check.
    ch_set_default_profile(p);
    *out = p;
    return kOk;
}

void discard_all_profiles() {
    while (auto *p = static_cast<ch_profile *>(qel_queue_dequeue(&g_profiles))) discard(p);
}

int create_builtin_profile() {
    // The name stays empty until the parameters are known to be present; the real one is filled in
    // below.
    ch_profile *p = new_profile("");
    if (p == nullptr) {
        CH_TRACE(DB, ERROR, "Calloc error for profile on creat duv.");
        return kNoMemory;
    }
    const ch_duv_profile_param *param = ch_get_duv_profile_param();
    if (param == nullptr) {
        discard(p);
        return kGeneric;
    }
    // Must be set before ch_set_default_profile below, which branches on it: with 0 there, the
    // subscriptions added in the loop would be cleaned away.
    p->builtin = 1;
    p->msg_format = param->message_format;
    p->msg_size_limit = param->message_size_limit;
    safe_strncpy(p->name, param->name, CH_PROFILE_NAME_MAX);
    int rc = kOk;
    // The subscription records follow the fixed part directly, so param + 1 is the address of the
    // first one.
    const auto *specs = reinterpret_cast<const ch_event_spec *>(param + 1);
    // Stops at the first refused subscription; that result code is kept and becomes the answer of
    // the whole start-up.
    for (uint32_t i = 0; i < param->spec_count && rc == kOk; ++i) {
        rc = add_profile_event(p, &specs[i]);
        if (rc != kOk) clean_profile_event_q(p);
    }
    ch_set_default_profile(p);
    if (rc != kOk) {
        discard(p);
        return rc;
    }
    // A plain append keeps the name order because start_profiles has just emptied the queue,
    // making this the only element.
    if (qel_queue_enqueue(&g_profiles, p) == nullptr) {
        discard(p);
        return kEnqueueFailed;
    }
    return kOk;
}

// The old profiles must go before the queue head is initialised again, since afterwards nothing
// would lead to them and their memory would be lost.
void start_profiles() {
    discard_all_profiles();
    qel_queue_init(&g_profiles, 0);
    uint32_t limits[2] = {0, 0};
    ch_pf_get_rlimit(limits);
    // A platform limit of 0 counts as not given and selects 3145728 bytes; any other value, say
    // 1000000, is taken as it is.
    set_default_msg_size_limit(limits[0] != 0 ? limits[0] : CH_DEFAULT_MSG_SIZE_LIMIT);
}

// Without a block the previously kept parameters are dropped too, so later readers get null rather
// than values from an earlier start. With a block, ownership passes to keep_duv_profile_param,
// which frees it on success and failure alike.
int finish_profiles(void *block) {
    if (block == nullptr) {
        keep_duv_profile_param(nullptr);
        CH_TRACE(DB, ERROR, "Fail to get DUV pd param.");
        return kGeneric;
    }
    if (const int rc = keep_duv_profile_param(block); rc != kOk) return rc;
    return create_builtin_profile();
}

// Expects dst fresh from add_profile_record. Fields are assigned directly instead of through the
// setters, and builtin is forced to 0, so a copy of the built-in profile is an ordinary, removable
// user profile.
int copy_contents(ch_profile *dst, ch_profile *src) {
    dst->builtin = 0;
    dst->enabled = src->enabled;
    dst->anonymous = src->anonymous;
    dst->report_data = src->report_data;
    dst->msg_format = src->msg_format;
    dst->msg_size_limit = src->msg_size_limit;
    dst->transport_method = src->transport_method;
    // Pairs each queue member with its failure text, so that one loop serves both transports.
    struct AddrQueue {
        qel_queue ch_profile::*queue;
        const char *failure;
    };
    static constexpr AddrQueue kAddrQueues[] = {
        {&ch_profile::email_addrs, "Clone profile email addr failed."},
        {&ch_profile::http_addrs, "Clone profile http addr failed."},
    };
    for (const AddrQueue &a : kAddrQueues) {
        for (auto *e = queue_head<ch_profile_addr>(src->*a.queue); e != nullptr; e = queue_next(e)) {
            // The texts come from a stored queue and need no second validation. The first failure
            // ends the copy, and the caller then discards the whole profile.
            if (const int rc = add_profile_addr(&(dst->*a.queue), e->addr); rc != kOk) {
                clean_profile_addr_q(&(dst->*a.queue));
                CH_TRACE(DB, ERROR, "%s", a.failure);
                return rc;
            }
        }
    }
    if (const int rc = copy_profile_events(dst, src); rc != kOk) {
        clean_profile_event_q(dst);
        CH_TRACE(DB, ERROR, "Clone profile subscribed events failed.");
        return rc;
    }
    return kOk;
}

}  // namespace

int ch_init_profiles(void) {
    start_profiles();
    // Starts as null so that a fetch that delivers nothing ends in the null branch of
    // finish_profiles with result 1.
    void *block = nullptr;
    ch_pf_get_duv_profile_param(&block);
    return finish_profiles(block);
}

int ch_init_profiles_with_param(void *param_block) {
    start_profiles();
    return finish_profiles(param_block);
}

// Hands out the live queue, not a copy: links followed from here are valid only while the lock is
// held.
qel_queue *ch_get_all_profiles_q(void) { return &g_profiles; }

ch_profile *ch_get_profile(const char *name) {
    if (name == nullptr) return nullptr;
    return queue_find<ch_profile>(
        g_profiles, [name](const ch_profile &p) { return safe_strcasecmp(p.name, name) == 0; });
}

int ch_add_profile(const char *name) {
    if (!valid_new_name(name)) return refuse_name(name);
    ch_profile *p = nullptr;
    if (const int rc = add_profile_record(name, &p); rc != kOk) return rc;
    // Called last, when the profile is linked and has its defaults, so the engine never sees a
    // half-built one.
    engine_on_profile_create(p);
    return kOk;
}

// The record is unlinked before the hook runs and freed after it, so the hook can still read the
// name while lookups no longer find the profile. The caller's pointer is dead after a 0 result.
int ch_rm_profile(ch_profile *profile) {
    if (profile == nullptr) return kProfileNotFound;
    if (profile->builtin) {
        CH_TRACE(DB, TRACE, "Could not remove DUV profile");
        return kBuiltinNotRemovable;
    }
    clear_contents(profile);
    qel_queue_unqueue(&g_profiles, profile);
    engine_on_profile_remove(profile);
    std::free(profile);
    return kOk;
}

int ch_rm_all_user_profile(void) {
    bool any = false;
    // The callback frees the element it is given, so the walk must have fetched the following
    // element before calling it.
    queue_for_each<ch_profile>(g_profiles, [&any](ch_profile &p) {
        if (p.builtin) return;
        any = true;
        ch_rm_profile(&p);
    });
    return any ? kOk : kNoChange;
}

int ch_rename_profile(const char *old_name, const char *new_name) {
    if (!valid_new_name(new_name)) return refuse_name(new_name);
    ch_profile *p = ch_get_profile(old_name);
    if (p == nullptr) {
        CH_TRACE(DB, ERROR, "Could not rename profile, not exist.");
        return kProfileNotFound;
    }
    if (p->builtin) {
        CH_TRACE(DB, TRACE, "Could not rename duv profile.");
        return kBuiltinUnchangeable;
    }
    // Case is ignored here as well, so renaming "alpha" to "ALPHA" finds the profile itself and
    // answers 17.
    if (ch_get_profile(new_name) != nullptr) {
        CH_TRACE(DB, TRACE,
                 "Could not rename profile, target profile name already exist in database.");
        return kProfileExists;
    }
    // The engine has to be told while the record still carries the old name; the matching create
    // call follows once the new name is in place.
    engine_on_profile_remove(p);
    // The new name goes in before relinking because insert_by_name compares p->name to find the
    // position.
    safe_strncpy(p->name, new_name, CH_PROFILE_NAME_MAX);
    qel_queue_unqueue(&g_profiles, p);
    if (!insert_by_name(p)) {
        // Never lose the profile: keep it reachable out of order.
        CH_TRACE(DB, ERROR, "Enqueue error for profile on rename.");
        qel_queue_enqueue(&g_profiles, p);
    }
    engine_on_profile_create(p);
    // The subscriptions are brought in line last, when the profile carries its new name and is
    // back in the queue.
    rename_profile_events(p);
    unreg_all_profile_events(p);
    update_event_for_one_profile(p);
    return kOk;
}

int ch_copy_profile(const char *source, const char *destination) {
    if (!valid_new_name(destination)) return refuse_name(destination);
    ch_profile *src = ch_get_profile(source);
    if (src == nullptr) {
        CH_TRACE(DB, ERROR, "Could not copy profile, not exist.");
        return kProfileNotFound;
    }
    // add_profile_record checks this again; the test here gives the copy its own trace text and
    // also refuses a copy onto the source's own name.
    if (ch_get_profile(destination) != nullptr) {
        CH_TRACE(DB, TRACE,
                 "Could not copy profile, destination profile name already exist in database.");
        return kProfileExists;
    }
    ch_profile *copy = nullptr;
    if (const int rc = add_profile_record(destination, &copy); rc != kOk) {
        CH_TRACE(DB, ERROR, "Could not add profile \"%s\" on copy, rc %d", destination, rc);
        return rc;
    }
    // The engine has not been told of the copy yet, so undoing it takes only unlinking and
    // freeing, with no remove hook.
    if (const int rc = copy_contents(copy, src); rc != kOk) {
        qel_queue_unqueue(&g_profiles, copy);
        discard(copy);
        CH_TRACE(DB, ERROR, "Clone profile content failed.");
        return rc;
    }
    // Once, with the contents in place: the engine may look at them.
    engine_on_profile_create(copy);
    return kOk;
}

// Empties the queues first and then applies each default. The built-in profile keeps its
// subscriptions, which came from the platform's parameters.
int ch_set_default_profile(ch_profile *profile) {
    if (profile == nullptr) return kOk;
    ch_stats_clear(&profile->stats);
    clean_profile_addr_q(&profile->email_addrs);
    clean_profile_addr_q(&profile->http_addrs);
    if (!profile->builtin) clean_profile_event_q(profile);
    // Switched off while the settings are being replaced; the default status is applied as the
    // last step, when everything else is in place.
    ch_set_profile_status(profile, 0);
    ch_set_default_profile_anonymous(profile);
    ch_set_default_profile_report_data(profile);
    ch_set_default_profile_msg_format(profile);
    ch_set_default_profile_msg_size_limit(profile);
    ch_set_default_profile_transport_method(profile);
    ch_set_default_profile_addr(profile, CH_TRANSPORT_EMAIL);
    ch_set_default_profile_addr(profile, CH_TRANSPORT_HTTP);
    ch_set_default_profile_subscribe_event(profile);
    ch_set_default_profile_status(profile);
    return kOk;
}

int ch_set_default_all_profile(void) {
    if (qel_queue_empty(&g_profiles)) return kNoChange;
    queue_for_each<ch_profile>(g_profiles, [](ch_profile &p) { ch_set_default_profile(&p); });
    return kOk;
}

void ch_set_default_profile_database(void) {
    // User profiles are freed during the walk, under the same condition as in
    // ch_rm_all_user_profile.
    queue_for_each<ch_profile>(g_profiles, [](ch_profile &p) {
        if (p.builtin)
            ch_set_default_profile(&p);
        else
            ch_rm_profile(&p);
    });
}

// The buffer is both cursor and result: with profiles "a" and "b", an empty text gives "a", "a"
// gives "b", and "b" answers 6 with the buffer unchanged. A profile removed between two calls
// answers 5, and the caller has to start again from the empty text.
int ch_get_profile_name(char *name) {
    if (name == nullptr) return kInvalidParam;
    if (name[0] == '\0') {
        auto *first = queue_head<ch_profile>(g_profiles);
        if (first == nullptr) {
            CH_TRACE(DB, ERROR, "Not find any profile in database");
            return kNoMoreEntries;
        }
        safe_strncpy(name, first->name, CH_PROFILE_NAME_MAX);
        return kOk;
    }
    // The client's buffer holds 32 bytes; a text without NUL there names none.
    char given[CH_PROFILE_NAME_MAX + 2] = {};
    // At most 32 bytes go into the zeroed 33-byte array, so the copy is always terminated. A full
    // 32 characters is over the limit and is treated as not found.
    std::memcpy(given, name, strnlen(name, CH_PROFILE_NAME_MAX + 1));
    ch_profile *p = strlen(given) > CH_PROFILE_NAME_MAX ? nullptr : ch_get_profile(given);
    if (p == nullptr) {
        CH_TRACE(DB, ERROR, "Get profile failed, base on not exist");
        return kNoSuchEntry;
    }
    ch_profile *next = queue_next(p);
    if (next == nullptr) {
        CH_TRACE(DB, TRACE, "Get next profile end, not any");
        return kNoMoreEntries;
    }
    safe_strncpy(name, next->name, CH_PROFILE_NAME_MAX);
    return kOk;
}
