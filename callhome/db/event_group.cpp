/*
 * Keeps the platform's event groups in a queue, each entry one heap block with the queue link, the
 * group and its actions. The import walks a flat table, copies each group into its own block,
 * frees the table and, on success, resets the active events. Lookups scan the queue in order for
 * the first match on type and subtype. The array getters return heap copies, so callers get no
 * pointer into the queue. g_groups has no lock of its own here, so callers must serialise access.
 */
#include "db/event_group.h"

#include <qel/qel_queue.h>
#include <wob/ch_pf_event.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <span>

#include "db/active_event.h"
#include "db/queue_array.h"
#include "db/result.h"

using namespace wob::db;

namespace {

// One group and, directly after it, its actions.
struct GroupEntry {
    // Must stay the first member: the entry's own address goes into the queue, and what peek, next
    // and dequeue return is cast straight to GroupEntry or freed.
    qel_queue_elem link;
    ch_event_group group;

    std::span<ch_event_action> actions() {
        // this + 1 is the first byte after the entry. The span's length is read from
        // group.action_count, so it is right only once group has been filled in.
        return {reinterpret_cast<ch_event_action *>(this + 1), group.action_count};
    }
};
// The actions begin sizeof(GroupEntry) bytes into the block, so that offset must be a multiple of
// their alignment.
static_assert(sizeof(GroupEntry) % alignof(ch_event_action) == 0);

qel_queue g_groups;

void free_groups() {
    while (void *e = qel_queue_dequeue(&g_groups)) std::free(e);
}

void trace_group(GroupEntry &e) {
    const ch_event_group &g = e.group;
    CH_TRACE(DB, TRACE, "Insert event group <%s, %s>", g.type, g.subtype);
    CH_TRACE(DB, TRACE,
             "Event group <%s, %s> details: enabled %d, allowed subscription %d, action count %d",
             g.type, g.subtype, g.enabled, g.allowed_kinds, g.action_count);
    const std::span<ch_event_action> actions = e.actions();
    for (std::size_t i = 0; i < actions.size(); ++i)
        CH_TRACE(DB, TRACE, "#%d Event Action, type %d, need event info %d, parameter \"%s\"",
                 static_cast<int>(i), actions[i].type, actions[i].need_event_info,
                 actions[i].param);
}

// Copies one group and its actions (action_bytes at actions) onto the list.
int insert_group(const ch_event_group &group, const unsigned char *actions,
                 std::size_t action_bytes) {
    // One block for the entry and its actions, so a single free releases both.
    auto *e = static_cast<GroupEntry *>(std::calloc(1, sizeof(GroupEntry) + action_bytes));
    if (e == nullptr) {
        CH_TRACE(DB, ERROR, "Calloc error for event group queue entry.");
        return kNoMemory;
    }
    if (qel_queue_enqueue(&g_groups, e) == nullptr) {
        CH_TRACE(DB, ERROR, "Enqueue error for event group queue entry.");
        std::free(e);
        return kEnqueueFailed;
    }
    // The entry is linked while still zeroed. The group must be copied before trace_group runs,
    // since it takes the number of actions from action_count.
    e->group = group;
    std::memcpy(e->actions().data(), actions, action_bytes);
    trace_group(*e);
    return kOk;
}

GroupEntry *find_group(const char *type, const char *subtype) {
    if (type == nullptr || subtype == nullptr) return nullptr;
    for (void *p = qel_queue_peek_head(&g_groups); p != nullptr; p = qel_queue_get_next(p)) {
        auto *e = static_cast<GroupEntry *>(p);
        // Comparing at most the field's width keeps strncmp inside a stored text that has no
        // terminator. An argument longer than the field matches on its first field-width
        // characters.
        if (std::strncmp(e->group.type, type, sizeof e->group.type) == 0 &&
            std::strncmp(e->group.subtype, subtype, sizeof e->group.subtype) == 0)
            return e;
    }
    return nullptr;
}

}  // namespace

int ch_init_event(void) {
    void *table = nullptr;
    int count = 0;
    ch_pf_get_supported_event_groups(&table, &count);
    if (table == nullptr) {
        CH_TRACE(DB, ERROR, "Fail to get event groups from pf on init.");
        return kGeneric;
    }
    return ch_init_event_from_table(table, count);
}

int ch_init_event_from_table(void *table, int count) {
    // Entries of an earlier import are freed before the queue is initialised again, while their
    // links can still be followed.
    free_groups();
    qel_queue_init(&g_groups, 0);
    int rc = kOk;
    // A count of zero or less is a successful import of no groups: the table is still freed and
    // the active events are still reset.
    if (count > 0) {
        CH_TRACE(DB, TRACE, "Import event groups from PD, count %d", count);
        const auto *p = static_cast<const unsigned char *>(table);
        for (int i = 0; i < count && rc == kOk; ++i) {
            ch_event_group group;
            // Copied out byte by byte because a group in the packed table need not lie at an
            // aligned address.
            std::memcpy(&group, p, sizeof group);
            // A group with 2 actions occupies sizeof group + 2 * sizeof(ch_event_action) bytes,
            // and p advances by that much to the next group. Only count ends the walk, so the
            // table must really hold that many complete groups.
            const std::size_t action_bytes =
                std::size_t{group.action_count} * sizeof(ch_event_action);
            rc = insert_group(group, p + sizeof group, action_bytes);
            p += sizeof group + action_bytes;
        }
        if (rc != kOk) {
            CH_TRACE(DB, TRACE, "Clean event groups queue");
            // The import is all or nothing: a failure at the third group also drops the first two.
            free_groups();
        }
    }
    // Reached after success and failure alike, so the table must come from malloc or calloc and
    // the caller must not touch it afterwards.
    std::free(table);
    if (rc == kOk) ch_init_active_events();
    return rc;
}

bool ch_is_event_group_supported(const char *type, const char *subtype) {
    return find_group(type, subtype) != nullptr;
}

bool ch_is_event_allow_anonymous(const char *type, const char *subtype) {
    const GroupEntry *e = find_group(type, subtype);
    if (e == nullptr) {
        CH_TRACE(DB, ERROR, "Event <%s, %s> not found.", type == nullptr ? "" : type,
                 subtype == nullptr ? "" : subtype);
        return true;
    }
    return e->group.anonymous_allowed != 0;
}

int ch_get_all_event_groups(ch_event_group **groups, uint32_t *count) {
    if (groups == nullptr || count == nullptr) return kInvalidParam;
    // The lambda copies only the group part of each entry, and a false result is reported as lack
    // of memory.
    if (!queue_to_array<ch_event_group, GroupEntry>(
            g_groups, groups, count, [](GroupEntry &e, ch_event_group &out) { out = e.group; })) {
        CH_TRACE(DB, ERROR, "Calloc error for event group buffer.");
        return kNoMemory;
    }
    return kOk;
}

int ch_get_event_group_actions(const char *type, const char *subtype, ch_event_action **actions,
                               uint32_t *count) {
    if (actions == nullptr || count == nullptr) return kInvalidParam;
    const char *t = type == nullptr ? "" : type;
    const char *st = subtype == nullptr ? "" : subtype;
    CH_TRACE(DB, TRACE, "Get action for event group <%s, %s>", t, st);
    *actions = nullptr;
    *count = 0;
    GroupEntry *e = find_group(type, subtype);
    if (e == nullptr) {
        CH_TRACE(DB, ERROR, "Could not get event group, type %s, subtype %s.", t, st);
        return kGroupNotFound;
    }
    const std::span<ch_event_action> src = e->actions();
    if (src.empty()) {
        CH_TRACE(DB, TRACE, "Event group <%s, %s> has no action", t, st);
        return kGroupHasNoAction;
    }
    // src is not empty here, so calloc is never asked for zero elements and a null result can only
    // mean failure.
    auto *out = static_cast<ch_event_action *>(std::calloc(src.size(), sizeof(ch_event_action)));
    if (out == nullptr) {
        CH_TRACE(DB, ERROR, "Calloc error for event action buf.");
        return kNoMemory;
    }
    std::memcpy(out, src.data(), src.size_bytes());
    *actions = out;
    *count = static_cast<uint32_t>(src.size());
    return kOk;
}
