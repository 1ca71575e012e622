// Route lists on the provider's side: the storage behind every list. A
// library-held list keeps a queue of routes, each with its chain of next
// hops; a provider-backed list moves one route or next hop at a time
// between the provider's storage and its scratch route and next hop, and
// pushes what it handed out back before the next hand-out.
#include <qel/qel_mem.h>
#include <qel/qel_queue.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <cstdlib>
#include <utility>

#include "rtg_internal.h"
#include "rtg_rlist.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// qel_impl picks which half of the list record counts: nonzero means the routes queue, zero means
// the scratch pair, the state and the calls through ops. Only qel_rtg_shim_create_rlist sets it
// here, so a list keeps its form until it is deleted.
bool provider_backed(const qel_rtg_rlist &l) noexcept { return l.qel_impl == 0; }

// Library-held: the next-hop chains and routes of the queue, freed.
void free_routes(qel_rtg_rlist *l) noexcept {
    while (auto *r = static_cast<qel_rtg_route *>(qel_queue_dequeue(&l->routes))) free_route_chain(r);
}

// Passes the addresses of the two pointers. It also serves make_scratch's failure paths, where the
// next hop has not been made yet.
void free_scratch(qel_rtg_rlist *l) noexcept {
    qel_rtg_delete_route_internal(&l->scratch_route);
    qel_rtg_delete_nh_internal(&l->scratch_nh);
}

// Makes the scratch records of a provider-backed list.
uint32_t make_scratch(qel_rtg_rlist *l) noexcept {
    // The list's route type settles both records: the route is made from it directly, the next hop
    // from the type it maps to. On failure nothing made here stays behind, so the caller has only
    // its own context to free.
    uint32_t rc = qel_rtg_create_route_internal(l->route_type, &l->scratch_route);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to create route for rlist %p", "RTERROR332", static_cast<void *>(l));
        return rc;
    }
    uint8_t nh_type = 0;
    if ((rc = qel_rtg_route_type_to_nh_type(l->route_type, &nh_type)) != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to map route type %d to nh type", "RTERROR333", int(l->route_type));
        free_scratch(l);
        return rc;
    }
    if ((rc = qel_rtg_create_nh_internal(nh_type, &l->scratch_nh)) != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to create next hop for rlist %p", "RTERROR334", static_cast<void *>(l));
        free_scratch(l);
        return rc;
    }
    // The scratch pair is linked once, here, list to route to next hop, and then reused for the
    // list's whole life.
    l->scratch_route->rlist = l;
    l->scratch_nh->route = l->scratch_route;
    return 0;
}

// The list's scratch records as a fresh read or a reset leaves them: the
// route's next-hop count not told yet.
void reset_scratch(qel_rtg_rlist *l) noexcept {
    // The unset mark has to follow reset_route, which rewrites the record. The append path calls
    // reset_route alone, because there the count is raised hop by hop instead of being told by the
    // provider.
    reset_route(l->scratch_route, l->route_type);
    l->scratch_route->num_nhs = kNhCountUnset;
    reset_nh(l->scratch_nh, l->scratch_nh->type);
}

// A provider-backed append: refused after a hand-over (reset first), and
// what was handed out before goes back to the provider first.
uint32_t before_append(qel_rtg_rlist *l) noexcept {
    // Only a push-back with no hand-out after it leaves kRlistPushed behind: a successful append
    // moves on to kRlistRouteOut or kRlistNhOut, and one refused for lack of room to kRlistFull. A
    // full list may therefore be tried again, while a handed-over one is refused until reset.
    if (l->state == kRlistPushed) return kNotAllowed;
    return rtg_shim_push_back_previous(l);
}

// The first action of a next hop appended to route: its route's action
// implies it. Unset: the route cannot take next hops.
uint32_t first_nh_action(const qel_rtg_route &route, uint8_t *action) noexcept {
    // For example, a next hop under a REPLACE route starts as ADD. UPDATE implies neither adding
    // nor deleting, so the hop starts with kUnset8 and the caller has to choose. A route whose own
    // action is unset is an error returned to the caller; an unknown value ends the process.
    switch (route.action) {
    case QEL_RTG_ROUTE_ACTION_ADD:
    case QEL_RTG_ROUTE_ACTION_REPLACE:
        *action = QEL_RTG_NH_ACTION_ADD;
        return 0;
    case QEL_RTG_ROUTE_ACTION_UPDATE:
        *action = kUnset8;
        return 0;
    case QEL_RTG_ROUTE_ACTION_DEL:
        *action = QEL_RTG_NH_ACTION_DEL;
        return 0;
    case kUnset8:
        QEL_ERROR_RECORD("ERROR: %s: route next hop is appended to has unset action", "RTERROR349");
        return kBadText;
    default:
        QEL_ERROR_RECORD("ERROR: %s: route next hop is appended to has invalid action %d", "RTERROR350",
                         int(route.action));
        std::abort();
    }
}

// rtg_shim_append_route_qel_rlist: a new route at the tail of a
// library-held list.
uint32_t rtg_shim_append_route_qel_rlist(qel_rtg_rlist *l, qel_rtg_route **out) noexcept {
    qel_rtg_route *r = nullptr;
    const uint32_t rc = qel_rtg_create_route_internal(l->route_type, &r);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to create route for rlist %p", "RTERROR338", static_cast<void *>(l));
        return rc;
    }
    // From here the queue owns the route, and free_routes releases it on reset or delete. The
    // caller's pointer is borrowed and lasts no longer than that.
    r->rlist = l;
    qel_queue_enqueue(&l->routes, r);
    ++l->num_routes;
    *out = r;
    return 0;
}

// A new next hop at the end of a library-held list's route.
uint32_t append_nh_qel_rlist(qel_rtg_rlist *l, qel_rtg_route *route, qel_rtg_next_hop **out) noexcept {
    // The hop's type comes from the list's route type, not from the route passed in. Both steps
    // that can fail run before the chain is touched, so an error leaves the route as it was.
    uint8_t nh_type = 0;
    uint32_t rc = qel_rtg_route_type_to_nh_type(l->route_type, &nh_type);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to map route type %d to nh type", "RTERROR340", int(l->route_type));
        return rc;
    }
    qel_rtg_next_hop *nh = nullptr;
    if ((rc = qel_rtg_create_nh_internal(nh_type, &nh)) != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to create next hop for rlist %p", "RTERROR341", static_cast<void *>(l));
        return rc;
    }
    nh->route = route;
    // last_nh makes the append independent of the chain's length. On an empty chain the first hop
    // becomes both first_nh and last_nh; a second is then linked behind it and only last_nh moves.
    if (route->last_nh != nullptr)
        route->last_nh->link = nh;
    else
        route->first_nh = nh;
    route->last_nh = nh;
    *out = nh;
    return 0;
}

// The provider's next hop handed out for the list's scratch route.
uint32_t append_nh_backed(qel_rtg_rlist *l, qel_rtg_next_hop **out) noexcept {
    // The previous record must go back first, since the reset below overwrites the one scratch
    // next hop that may still hold it.
    if (const uint32_t rc = before_append(l); rc != 0) return rc;
    if (!l->ops->append_nh(l->shim)) {
        l->state = kRlistFull;
        return kStorageFull;
    }
    l->state = kRlistNhOut;
    // The record's own type is passed back in, so the reset clears the hop but keeps the type
    // chosen in make_scratch.
    reset_nh(l->scratch_nh, l->scratch_nh->type);
    *out = l->scratch_nh;
    return 0;
}

// A function behind a macro, so that the report names the calling function and its line.
void check_list(const qel_rtg_rlist *l, const char *fn, int line) noexcept {
    if (l->magic != kRlistMagic) bad_magic("RLIST", l->magic, fn, line);
}
#define CHECK_LIST(l) check_list((l), __func__, __LINE__)

}  // namespace

// At most one record is out at a time, and state says which. Appending a route and two hops, then
// another route, pushes the route, hop 0 and hop 1 in that order, each at the start of the
// following append. With nothing out, only the state changes. A call from outside an append ends
// the filling, as before_append then refuses more.
uint32_t rtg_shim_push_back_previous(qel_rtg_rlist *rlist) noexcept {
    if (rlist->state == kRlistRouteOut) {
        // On failure the state stays as it was, so the record still counts as out and the next
        // call offers it again. The provider's code is only logged; callers get kRefused.
        if (const uint32_t rc = rlist->ops->push_back_route(rlist->shim, rlist->scratch_route); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: shim failed push back, rlist %p, '%s'", "RTERROR328",
                             static_cast<void *>(rlist), cerr_strerror(rc));
            return kRefused;
        }
    } else if (rlist->state == kRlistNhOut) {
        // The route's count already includes the hop being pushed, hence the minus one in the
        // record below: with two hops counted, the one going back is #1.
        const uint32_t rc = rlist->ops->push_back_nh(rlist->shim, rlist->scratch_route, rlist->scratch_nh);
        if (rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: shim failed nh #%d push back, rlist %p, '%s'", "RTERROR329",
                             int(rlist->scratch_route->num_nhs) - 1, static_cast<void *>(rlist), cerr_strerror(rc));
            return kRefused;
        }
    }
    rlist->state = kRlistPushed;
    return 0;
}

// Clears the scratch pair but leaves state alone, so a list already handed over still needs a
// reset before it takes appends. Unlike reset_scratch, it does not mark the next-hop count unset.
// Library-held lists keep their routes.
void rlist_update_taken(qel_rtg_rlist *rlist) noexcept {
    if (!provider_backed(*rlist)) return;
    reset_route(rlist->scratch_route, rlist->route_type);
    reset_nh(rlist->scratch_nh, rlist->scratch_nh->type);
}

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

// The caller brings a list whose magic and usage are already set; this call adds the context, the
// operations and the storage form. A routing table is required except for event lists, which never
// reach the provider's create.
QEL_API uint32_t qel_rtg_shim_create_rlist(const qel_rtg_shim_entry *entry, qel_rtg_bind_ctx *binding,
                                           qel_rtg_rtable_ctx *rtable, uint32_t route_type, uint32_t arg,
                                           qel_rtg_rlist *rlist) {
    if (entry == nullptr || binding == nullptr || rlist == nullptr) return kInvalid;
    RTG_CHECK_MAGIC(entry, kShimMagic, "SHIM");
    RTG_CHECK_MAGIC(binding, kClientMagic, "CLIENT_BIND");
    CHECK_LIST(rlist);
    const uint32_t usage = rlist->usage;
    if (usage != QEL_RTG_RLIST_USAGE_EVENT) {
        if (rtable == nullptr) return kInvalid;
        RTG_CHECK_MAGIC(rtable, kRtableMagic, "RTABLE_BIND");
    }
    auto *ctx = static_cast<qel_rtg_shim_rlist_ctx *>(qel_named_calloc(1, sizeof(qel_rtg_shim_rlist_ctx), QEL_MEM_RTG));
    if (ctx == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate shim rlist ctx, size %d", "RTERROR348",
                         int(sizeof(qel_rtg_shim_rlist_ctx)));
        return kNoMem;
    }
    *ctx = qel_rtg_shim_rlist_ctx{usage, 0, rlist, route_type, 0};
    // The list keeps the address of this table, not a copy, so the table has to outlive a
    // provider-backed list.
    const qel_rtg_shim_rlist_ops &ops = rlist_ops(*entry, usage);
    rlist->route_type = uint8_t(route_type);
    rlist->ops = &ops;
    rlist->shim = ctx;
    // Event lists are library-held, and so are update lists when the provider has no create. They
    // take no count on the entry: the functions here turn to the queue before calling anything
    // through ops.
    if (usage == QEL_RTG_RLIST_USAGE_EVENT || (usage == QEL_RTG_RLIST_USAGE_UPDATE && ops.create == nullptr)) {
        rlist->qel_impl = 1;
        qel_queue_init(&rlist->routes, 0);
        return 0;
    }
    rlist->qel_impl = 0;
    uint32_t rc = 0;
    if (ops.create == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Rlist creation not supported for usage %d", "RTERROR331", int(usage));
        rc = QEL_NO_HANDLER;
    } else if ((rc = make_scratch(rlist)) == 0) {
        // The provider's create is the last step that can fail, so no failure path has to call its
        // del; freeing the scratch pair and the context is enough.
        rc = ops.create(binding->shim_bind, rtable->shim_rtable, ctx, arg);
        if (rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: Shim failed to create rlist %p, '%s'", "RTERROR335",
                             static_cast<void *>(rlist), cerr_strerror(rc));
            free_scratch(rlist);
        }
    }
    if (rc != 0) {
        qel_named_free(ctx);
        // A null shim marks the list as not created: delete then returns 0 and the other calls
        // refuse it.
        rlist->shim = nullptr;
        return rc;
    }
    rlist->entry = entry;
    // Counted only once creation has succeeded, and matched by the decrement in
    // qel_rtg_shim_delete_rlist.
    entry->lists.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

// Frees what hangs off the list, not the list record itself. A repeated delete finds shim null and
// returns 0. An error from the provider's del is returned, but the list is torn down all the same.
QEL_API uint32_t qel_rtg_shim_delete_rlist(qel_rtg_rlist *rlist) {
    if (rlist == nullptr) return kInvalid;
    CHECK_LIST(rlist);
    if (rlist->shim == nullptr) return 0;
    uint32_t rc = 0;
    if (provider_backed(*rlist)) {
        free_scratch(rlist);
        if (rlist->ops->del != nullptr) rc = rlist->ops->del(rlist->shim);
        // The count drops after del has returned, so the entry still counts this list while the
        // provider is working on it.
        std::exchange(rlist->entry, nullptr)->lists.fetch_sub(1, std::memory_order_acq_rel);
    } else {
        free_routes(rlist);
    }
    qel_named_free(rlist->shim);
    rlist->shim = nullptr;
    return rc;
}

// Makes a list ready for filling again. Routes and hops obtained from it earlier must no longer be
// used: a library-held list frees them, a provider-backed one clears the scratch pair without
// pushing back what was out.
QEL_API uint32_t qel_rtg_shim_reset_rlist(qel_rtg_rlist *rlist) {
    if (rlist == nullptr || rlist->shim == nullptr) return kInvalid;
    CHECK_LIST(rlist);
    rlist->num_routes = 0;
    rlist->num_nhs = 0;
    if (!provider_backed(*rlist)) {
        free_routes(rlist);
        return 0;
    }
    if (rlist->ops->reset == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Rlist reset not supported for usage %d", "RTERROR336", int(rlist->usage));
        return QEL_NO_HANDLER;
    }
    // Idle lifts the refusal that before_append gives after a hand-over.
    rlist->state = kRlistIdle;
    reset_scratch(rlist);
    return rlist->ops->reset(rlist->shim);
}

QEL_API uint32_t qel_rtg_shim_rlist_get_num_routes(qel_rtg_rlist *rlist, uint64_t *count) {
    if (rlist == nullptr || count == nullptr || rlist->shim == nullptr) return kInvalid;
    CHECK_LIST(rlist);
    if (!provider_backed(*rlist)) {
        *count = rlist->num_routes;
        return 0;
    }
    if (rlist->ops->get_num_routes == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Rlist get_num_routes not supported for usage %d", "RTERROR337",
                         int(rlist->usage));
        return QEL_NO_HANDLER;
    }
    // num_routes counts only routes appended through this list, so for provider storage the
    // provider is asked.
    return rlist->ops->get_num_routes(rlist->shim, count);
}

// value matters only to the provider; a library-held list ignores it. A provider-backed list
// returns the same scratch route each time, so the caller must finish with one route before
// appending the next.
QEL_API uint32_t qel_rtg_shim_rlist_append_route(qel_rtg_rlist *rlist, uint32_t value, qel_rtg_route **route) {
    if (rlist == nullptr || route == nullptr || rlist->shim == nullptr) return kInvalid;
    CHECK_LIST(rlist);
    if (!provider_backed(*rlist)) return rtg_shim_append_route_qel_rlist(rlist, route);
    if (rlist->ops->append_route == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Rlist append route not supported for usage %d", "RTERROR339",
                         int(rlist->usage));
        return QEL_NO_HANDLER;
    }
    if (const uint32_t rc = before_append(rlist); rc != 0) return rc;
    if (!rlist->ops->append_route(rlist->shim, value)) {
        rlist->state = kRlistFull;
        return kStorageFull;
    }
    rlist->state = kRlistRouteOut;
    reset_route(rlist->scratch_route, rlist->route_type);
    ++rlist->num_routes;
    *route = rlist->scratch_route;
    return 0;
}

// For a provider-backed list, route has to be the scratch route last handed out, because the
// push-back reads the hop count from there. A route read from the provider whose count is still
// unset is refused with kTooMany.
QEL_API uint32_t qel_rtg_shim_rlist_append_nh(qel_rtg_rlist *rlist, qel_rtg_route *route, qel_rtg_next_hop **nh) {
    if (rlist == nullptr || route == nullptr || nh == nullptr || rlist->shim == nullptr) return kInvalid;
    CHECK_LIST(rlist);
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    const bool backed = provider_backed(*rlist);
    if (backed && rlist->ops->append_nh == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Rlist append next hop not supported for usage %d", "RTERROR342",
                         int(rlist->usage));
        return QEL_NO_HANDLER;
    }
    // The route's action first: a refused next hop is neither made nor
    // handed out.
    uint8_t action = 0;
    if (const uint32_t rc = first_nh_action(*route, &action); rc != 0) return rc;
    // The count's top value means "not set": a route never reaches it.
    if (route->num_nhs >= kNhCountUnset - 1) return kTooMany;
    qel_rtg_next_hop *out = nullptr;
    const uint32_t rc = backed ? append_nh_backed(rlist, &out) : append_nh_qel_rlist(rlist, route, &out);
    if (rc != 0) return rc;
    // The counts rise only after the hand-out, because append_nh_backed first pushes the previous
    // hop, whose index is taken from the count before this one. The action is also set late, as
    // resetting the scratch hop would overwrite it.
    ++rlist->num_nhs;
    ++route->num_nhs;
    out->action = action;
    *nh = out;
    return 0;
}

// Null starts the walk; a library-held list then follows the queue from prev. For a
// provider-backed list prev only chooses between first and next, and the provider keeps the
// position. Each step overwrites the scratch route, so callers must copy what they want to keep. A
// missing read operation looks like the end of the list.
QEL_API qel_rtg_route *qel_rtg_shim_rlist_get_next_route(qel_rtg_rlist *rlist, qel_rtg_route *prev) {
    if (rlist == nullptr || rlist->shim == nullptr) return nullptr;
    CHECK_LIST(rlist);
    if (prev != nullptr) RTG_CHECK_MAGIC(prev, kRouteMagic, "ROUTE");
    if (!provider_backed(*rlist))
        return static_cast<qel_rtg_route *>(prev == nullptr ? qel_queue_peek_head(&rlist->routes)
                                                            : qel_queue_get_next(prev));
    reset_route(rlist->scratch_route, rlist->route_type);
    rlist->scratch_route->num_nhs = kNhCountUnset;
    const qel_rtg_rlist_read_route_fn read = prev == nullptr ? rlist->ops->get_first_route : rlist->ops->get_next_route;
    return read != nullptr && read(rlist->shim, rlist->scratch_route) ? rlist->scratch_route : nullptr;
}

// Only for provider-backed lists: asking a library-held one ends the process rather than returning
// null.
QEL_API qel_rtg_route *qel_rtg_shim_rlist_get_last_route(qel_rtg_rlist *rlist) {
    if (rlist == nullptr || rlist->shim == nullptr) return nullptr;
    CHECK_LIST(rlist);
    if (!provider_backed(*rlist)) {
        QEL_ERROR_RECORD("ERROR: %s: Last route asked of library-held rlist %p", "RTERROR000",
                         static_cast<void *>(rlist));
        std::abort();
    }
    const qel_rtg_rlist_read_route_fn read = rlist->ops->get_last_route;
    return read != nullptr && read(rlist->shim, rlist->scratch_route) ? rlist->scratch_route : nullptr;
}

// A library-held list walks the route's own chain. For a provider-backed one, route is only
// checked, so the hops must be read before moving on to the next route.
QEL_API qel_rtg_next_hop *qel_rtg_shim_rlist_get_next_hop(qel_rtg_rlist *rlist, qel_rtg_route *route,
                                                          qel_rtg_next_hop *prev) {
    if (rlist == nullptr || route == nullptr || rlist->shim == nullptr) return nullptr;
    CHECK_LIST(rlist);
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    if (prev != nullptr) RTG_CHECK_MAGIC(prev, kNhMagic, "NH");
    if (!provider_backed(*rlist)) return prev == nullptr ? route->first_nh : prev->link;
    // The provider reads from the route it last wrote into the scratch route.
    reset_nh(rlist->scratch_nh, rlist->scratch_nh->type);
    const qel_rtg_rlist_read_nh_fn read = prev == nullptr ? rlist->ops->get_first_nh : rlist->ops->get_next_nh;
    return read != nullptr && read(rlist->shim, rlist->scratch_route, rlist->scratch_nh) ? rlist->scratch_nh
                                                                                        : nullptr;
}

QEL_API uint32_t qel_rtg_shim_rlist_set_last_in_batch(qel_rtg_rlist *rlist) {
    if (rlist == nullptr || rlist->shim == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR351");
        return kInvalid;
    }
    CHECK_LIST(rlist);
    // The flag sits in the context that the provider receives with its calls, which is how it
    // learns of it.
    rlist->shim->last_in_batch = 1;
    return 0;
}

QEL_API uint32_t qel_rtg_shim_event_rte_create_rlist(uint32_t rtable_handle, uint32_t arg, shim_event_rte *report) {
    if (report == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR351");
        return kInvalid;
    }
    // A report holds one list, so a handle already there is refused rather than overwritten, which
    // would lose the first list.
    if (report->rlist_handle != nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Already set argument", "RTERROR352");
        return kExists;
    }
    return qel_create_rlist_internal(QEL_RTG_RLIST_USAGE_EVENT, arg, rtable_handle, &report->rlist_handle);
}

}  // extern "C"
