// The test routing provider's routes: its tables, the storage behind the
// update and getter lists it backs (its route-list groups), what updates
// and reads do with them, and the events it reports with their lists.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "kernel_routes.h"
#include "test_rtg_provider.h"

namespace qel::nettest {
namespace {

// An address of another family leaves the buffer zeroed and gives an empty string, which
// Route::prefix() uses to tell that no prefix is set.
std::string addr_text(const sockaddr_storage &ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(ss).sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr, buf, sizeof buf);
    return buf;
}

uint32_t afi_of(const std::string &text) { return text.find(':') != std::string::npos ? 2u : 1u; }

}  // namespace

// What a backed list holds: its routes with their next hops, and where
// the client's reading of it stands.
struct RtgProvider::Storage {
    // A plain pointer that del() and the push log follow, so the provider must outlive its lists.
    RtgProvider *owner;
    uint32_t client;       // the binding the list was made for
    // Set by room() and cleared only when apply_update() takes the batch. reset() leaves it alone,
    // so emptying the list does not lose the notice owed to the client.
    bool refused = false;  // an append was refused since the last update
    std::vector<Route> routes;
    // The sum over all routes, kept up to date by push_nh() and fill_page(), because append_nh()
    // compares it with a limit for the whole list.
    size_t hops = 0;
    size_t next_route = 0;         // the next to read
    // SIZE_MAX means no route was written yet. It is beyond any size, so the range check in
    // next_nh() covers that case too.
    size_t read = SIZE_MAX;        // the route last written into the scratch route
    size_t next_hop = 0;           // of that route
};

std::string RtgProvider::Hop::addr() const { return addr_text(l3.addr); }

std::string RtgProvider::Route::prefix() const {
    const std::string a = addr_text(l3.prefix);
    return a.empty() ? a : a + "/" + std::to_string(l3.prefix_len);
}

// The map key of a route. An IPv4 address fills the first 4 of the 16 bytes and the rest stay
// zero, so only family, address, length and the route's key word decide equality. Port or padding
// bytes in the sockaddr play no part.
RtgProvider::Route::Key RtgProvider::Route::key() const {
    std::array<uint8_t, 16> bytes{};
    if (l3.prefix.ss_family == AF_INET)
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in &>(l3.prefix).sin_addr, 4);
    else if (l3.prefix.ss_family == AF_INET6)
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6 &>(l3.prefix).sin6_addr, 16);
    return {l3.prefix.ss_family, bytes, l3.prefix_len, l3.key};
}

RtgProvider::Route RtgProvider::make(uint32_t afi, const std::string &prefix, uint16_t len,
                                     std::vector<std::string> hops, uint32_t action) {
    Route r;
    r.action = action;
    qel_rtg_l3_ucast_prefix_set(afi, prefix.c_str(), len, &r.l3);
    // Each hop's family comes from its own text and not from afi, so an IPv4 prefix can have an
    // IPv6 next hop.
    for (const std::string &h : hops) {
        Hop hop;
        // Hops of an UPDATE route start as ADD too. A caller that wants an update to remove a hop
        // has to change that hop's action afterwards.
        hop.action = action == QEL_RTG_ROUTE_ACTION_DEL ? QEL_RTG_NH_ACTION_DEL : QEL_RTG_NH_ACTION_ADD;
        qel_rtg_l3_ucast_nh_addr_set(afi_of(h), h.c_str(), &hop.l3);
        r.hops.push_back(hop);
    }
    return r;
}

// Builds the route inside a library list: the route first, then its hops one by one. It stops at
// the first error and returns it, which leaves a partly filled route in the list, so the caller
// has to discard the list.
uint32_t RtgProvider::append(qel_rtg_rlist *list, const Route &r) {
    qel_rtg_route *route = nullptr;
    uint32_t rc = qel_rtg_rlist_append_route(list, 0, &route);
    if (rc != 0) return rc;
    // The hop count is not announced here because the hops are really appended to the route below.
    write_route(r, route, false);
    for (const Hop &h : r.hops) {
        qel_rtg_next_hop *nh = nullptr;
        if ((rc = qel_rtg_route_append_next_hop(route, &nh)) != 0) return rc;
        *qel_rtg_downcast_l3_ucast_next_hop(nh) = h.l3;
        // Only an UPDATE route has its hop actions written. With the other actions the hops stand
        // or fall with the route, and apply_to() ignores their actions as well.
        if (r.action == QEL_RTG_ROUTE_ACTION_UPDATE && (rc = qel_rtg_next_hop_set_action(nh, h.action)) != 0)
            return rc;
    }
    return 0;
}

// Copies a route out of the library's list into the provider's own form, so the copy stays usable
// once the list is gone. Status and detail keep their defaults when the library has no status to
// give.
RtgProvider::Route RtgProvider::read_route(qel_rtg_route *route) {
    Route r;
    qel_rtg_route_get_action(route, &r.action);
    qel_rtg_route_status status{};
    if (qel_rtg_route_get_status(route, &status) == 0) {
        r.status = status.status;
        r.detail = status.detail;
    }
    r.l3 = *qel_rtg_downcast_l3_ucast_route(route);
    // A null hop asks for the first one, and a null result ends the walk.
    for (qel_rtg_next_hop *nh = qel_rtg_route_get_next_hop(route, nullptr); nh != nullptr;
         nh = qel_rtg_route_get_next_hop(route, nh)) {
        Hop h;
        qel_rtg_next_hop_get_action(nh, &h.action);
        h.l3 = *qel_rtg_downcast_l3_ucast_next_hop(nh);
        r.hops.push_back(h);
    }
    return r;
}

// The counterpart of read_route(), without the hops themselves: a reader of a backed list fetches
// those through first_nh() and next_nh(), and tell_hops announces how many to expect.
void RtgProvider::write_route(const Route &r, qel_rtg_route *route, bool tell_hops) {
    // 255 stands for "not set" in actions and statuses. Routes kept in a table have both at 255,
    // so a getter's page hands them out without either.
    if (r.action != 255) qel_rtg_route_set_action(route, r.action);
    if (r.status != 255) {
        const qel_rtg_route_status status{r.status, r.detail};
        qel_rtg_route_set_status(route, &status);
    }
    *qel_rtg_downcast_l3_ucast_route(route) = r.l3;
    if (tell_hops) qel_rtg_shim_route_set_num_next_hops(route, uint32_t(r.hops.size()));
}

// The provider's route-list handlers: the storage of each list is in its
// rlist ctx's provider word.
struct RtgListHandlers {
    using Storage = RtgProvider::Storage;
    using Route = RtgProvider::Route;
    using Hop = RtgProvider::Hop;
    // Valid only between create() and del(). Code that may meet a list held by the library tests
    // shim_data for 0 first, as apply_update() and fill_page() do.
    static Storage &st(qel_rtg_shim_rlist_ctx *ctx) { return *reinterpret_cast<Storage *>(ctx->shim_data); }

    static uint32_t create(qel_rtg_shim_bind_ctx *bind, qel_rtg_shim_rtable_ctx *, qel_rtg_shim_rlist_ctx *ctx,
                           uint32_t) {
        RtgProvider *owner = RtgProvider::of(bind);
        if (owner == nullptr) return 0xa0000002u;
        // The context's word owns this object until del() frees it. The initializers follow the
        // field order of Storage, so a new field there needs its value at the same place here.
        ctx->shim_data = reinterpret_cast<uint64_t>(new Storage{owner, bind->client_handle, false, {}, 0, 0, SIZE_MAX, 0});
        std::lock_guard lock(owner->tables_mu_);
        ++owner->live_lists_;
        return 0;
    }
    static uint32_t del(qel_rtg_shim_rlist_ctx *ctx) {
        Storage *s = &st(ctx);
        {
            // The owner is reached through the storage, so the count goes down before the storage
            // is deleted.
            std::lock_guard lock(s->owner->tables_mu_);
            --s->owner->live_lists_;
        }
        delete s;
        // A zero word marks the list as not backed by the provider.
        ctx->shim_data = 0;
        return 0;
    }
    // Empties the list and takes the read position back. next_hop needs no reset: with read at
    // SIZE_MAX no hop can be read, and write_at() sets it to 0 for the next route.
    static uint32_t reset(qel_rtg_shim_rlist_ctx *ctx) {
        Storage &s = st(ctx);
        s.routes.clear();
        s.hops = 0;
        s.next_route = 0;
        s.read = SIZE_MAX;
        return 0;
    }
    static uint32_t count(qel_rtg_shim_rlist_ctx *ctx, uint64_t *n) {
        *n = st(ctx).routes.size();
        return 0;
    }
    // Only when asked: the texts cost more than the push itself.
    template <class Text>
    static void log(Storage &s, Text &&what) {
        // The text comes from a callable so that nothing is formatted when logging is off. The
        // callable runs under tables_mu_ and must not take that lock itself.
        if (!s.owner->log_pushes) return;
        std::lock_guard lock(s.owner->tables_mu_);
        s.owner->pushed_.push_back(what());
    }
    // Stores the route without hops. They follow through push_nh(), which adds them to the route
    // pushed last.
    static uint32_t push_route(qel_rtg_shim_rlist_ctx *ctx, qel_rtg_route *route) {
        Storage &s = st(ctx);
        Route r;
        qel_rtg_route_get_action(route, &r.action);
        r.l3 = *qel_rtg_downcast_l3_ucast_route(route);
        s.routes.push_back(r);
        log(s, [&] { return "route " + r.prefix(); });
        return 0;
    }
    static uint32_t push_nh(qel_rtg_shim_rlist_ctx *ctx, qel_rtg_route *, qel_rtg_next_hop *nh) {
        Storage &s = st(ctx);
        // A hop needs a route pushed before it; back() on an empty vector would be undefined.
        if (s.routes.empty()) return 0xa0000016u;
        Hop h;
        qel_rtg_next_hop_get_action(nh, &h.action);
        h.l3 = *qel_rtg_downcast_l3_ucast_next_hop(nh);
        s.routes.back().hops.push_back(h);
        ++s.hops;
        log(s, [&] { return "nh " + h.addr(); });
        return 0;
    }
    // Remembers a refusal with |=, so a later append that fits does not hide an earlier one that
    // did not.
    static bool room(Storage &s, bool has) {
        s.refused |= !has;
        return has;
    }
    // Only answers whether one more route fits; push_route() does the storing. With upd_capacity
    // 2, sizes 0 and 1 give true, and size 2 gives false and marks the list as refused.
    static bool append_route(qel_rtg_shim_rlist_ctx *ctx, uint32_t) {
        Storage &s = st(ctx);
        return room(s, s.routes.size() < s.owner->upd_capacity);
    }
    static bool append_nh(qel_rtg_shim_rlist_ctx *ctx) {
        Storage &s = st(ctx);
        // The limit covers the whole list and not one route: with nh_capacity 4, a route with
        // three hops and another with one use it up.
        return room(s, s.hops < s.owner->nh_capacity);
    }
    // Writes route i into the scratch route and makes it the one whose hops are read next, from
    // its first hop. Past the end it changes nothing, so the hop position stays on the route
    // written before.
    static bool write_at(Storage &s, size_t i, qel_rtg_route *route) {
        if (i >= s.routes.size()) return false;
        RtgProvider::write_route(s.routes[i], route);
        s.read = i;
        s.next_hop = 0;
        return true;
    }
    static bool first_route(qel_rtg_shim_rlist_ctx *ctx, qel_rtg_route *route) {
        st(ctx).next_route = 0;
        return next_route(ctx, route);
    }
    static bool next_route(qel_rtg_shim_rlist_ctx *ctx, qel_rtg_route *route) {
        Storage &s = st(ctx);
        // The position moves on with every call. With two routes, the calls write routes 0 and 1,
        // and the third returns false.
        return write_at(s, s.next_route++, route);
    }
    static bool last_route(qel_rtg_shim_rlist_ctx *ctx, qel_rtg_route *route) {
        Storage &s = st(ctx);
        // The empty check comes first because size() - 1 would wrap around. next_route is not
        // moved, so a walk in progress goes on where it was.
        return !s.routes.empty() && write_at(s, s.routes.size() - 1, route);
    }
    static bool first_nh(qel_rtg_shim_rlist_ctx *ctx, qel_rtg_route *route, qel_rtg_next_hop *nh) {
        st(ctx).next_hop = 0;
        return next_nh(ctx, route, nh);
    }
    // Which route's hops are read follows from s.read, not from the route argument; that one
    // serves only to look at the action.
    static bool next_nh(qel_rtg_shim_rlist_ctx *ctx, qel_rtg_route *route, qel_rtg_next_hop *nh) {
        Storage &s = st(ctx);
        if (s.read >= s.routes.size() || s.next_hop >= s.routes[s.read].hops.size()) return false;
        const Hop &h = s.routes[s.read].hops[s.next_hop++];
        uint32_t route_action = 255;
        // The hop's action is set only when the scratch route has an action that can be read. The
        // value read does not matter, only that the call succeeded.
        if (h.action != 255 && qel_rtg_route_get_action(route, &route_action) == 0)
            qel_rtg_next_hop_set_action(nh, h.action);
        *qel_rtg_downcast_l3_ucast_next_hop(nh) = h.l3;
        return true;
    }

    static void register_groups(const RtgProvider::Options &o, qel_rtg_shim_registration_rlist &r) {
        // Initialized first, so a group that the options leave out keeps the library's initial
        // values.
        qel_rtg_shim_registration_rlist_init(&r);
        if (o.upd_rlist)
            r.upd_rlist = {create,    reset,       del,        count,       push_route, push_nh,
                           append_route, append_nh, first_route, next_route, first_nh,   next_nh};
        // The initializers are positional. Unlike the update group, this one has last_route and no
        // push or append handlers, since fill_page() fills the list directly.
        if (o.getter_rlist)
            r.getter_rlist = {create, reset, del, count, first_route, next_route, last_route, first_nh, next_nh};
    }
};

uint32_t RtgProvider::register_shim() {
    uint32_t rc = qel_rtg_shim_register(&reg_);
    // The list groups are registered under the shim's id, so the shim itself has to be registered
    // first. Without either option the library keeps the lists.
    if (rc != 0 || (!opts_.upd_rlist && !opts_.getter_rlist)) return rc;
    qel_rtg_shim_registration_rlist lists;
    RtgListHandlers::register_groups(opts_, lists);
    return qel_rtg_shim_register_rlist(reg_.shim_id, &lists);
}

namespace {

using Hops = std::vector<RtgProvider::Hop>;

// Hops are the same when their address bytes are equal; the other fields are not compared. An
// update with a known address therefore replaces the hop instead of adding a second one.
Hops::iterator find_hop(Hops &hops, const RtgProvider::Hop &h) {
    return std::find_if(hops.begin(), hops.end(), [&](const RtgProvider::Hop &x) {
        return std::memcmp(&x.l3.addr, &h.l3.addr, sizeof h.l3.addr) == 0;
    });
}

}  // namespace

// Applies one route to a table by its action. Called with tables_mu_ held when the table is one of
// tables_.
void RtgProvider::apply_to(std::map<Route::Key, Route> &table, const Route &r) {
    RtgProvider::Route kept = r;
    // Actions and status belong to the one update and are not stored. The loop for UPDATE
    // therefore reads the actions from r and stores the hops from kept.
    kept.action = 255;
    kept.status = 255;
    for (RtgProvider::Hop &h : kept.hops) h.action = 255;
    switch (r.action) {
    case QEL_RTG_ROUTE_ACTION_ADD:
    case QEL_RTG_ROUTE_ACTION_REPLACE:
        table[r.key()] = kept;
        break;
    case QEL_RTG_ROUTE_ACTION_DEL:
        table.erase(r.key());
        break;
    case QEL_RTG_ROUTE_ACTION_UPDATE: {
        // An update for an unknown prefix creates the route without hops. For a known one, the
        // stored route's own fields stay and only its hops change.
        RtgProvider::Route &t = table.try_emplace(r.key(), RtgProvider::Route{255, 255, 0, r.l3, {}}).first->second;
        // With hops A and B stored, an update with DEL A, ADD B and ADD C overwrites B, appends C
        // and leaves B, C. Deleting an absent hop does nothing, and a route that loses its last
        // hop stays in the table.
        for (size_t i = 0; i < r.hops.size(); ++i) {
            const auto at = find_hop(t.hops, r.hops[i]);
            if (r.hops[i].action == QEL_RTG_NH_ACTION_DEL) {
                if (at != t.hops.end()) t.hops.erase(at);
            } else if (at != t.hops.end()) {
                *at = kept.hops[i];
            } else {
                t.hops.push_back(kept.hops[i]);
            }
        }
        break;
    }
    // An action left at 255 ends here, so such a route does not change the table.
    default:
        break;
    }
}

// Takes one update from a backed or a library-held list, passes it to the kernel when there is
// one, writes the statuses back, and then counts and stores it. Kernel and library calls come
// before tables_mu_ is taken.
void RtgProvider::apply_update(uint32_t table_id, qel_rtg_shim_rlist_ctx *rlist) {
    const bool backed = rlist->shim_data != 0;
    std::vector<Route> routes;
    std::vector<qel_rtg_route *> held;  // a library-held list's routes
    if (backed) {
        // Copied only when something below uses the routes. Otherwise routes stays empty and may
        // not be indexed, which is why the status code reads it only under kernel_.
        if (opts_.keep_table || kernel_) routes = RtgListHandlers::st(rlist).routes;
    } else {
        for (qel_rtg_route *r = qel_rtg_shim_rlist_get_next_route(rlist->rlist, nullptr); r != nullptr;
             r = qel_rtg_shim_rlist_get_next_route(rlist->rlist, r)) {
            // held and routes grow together when a kernel is used, so index i names the same route
            // in both.
            held.push_back(r);
            if (opts_.keep_table || kernel_) routes.push_back(read_route(r));
        }
    }
    // Has to come before the statuses are written back, as they are read from routes after this
    // call.
    if (kernel_) kernel_->apply(table_id, routes);
    // Each route's status goes back into the list. A list that refused an
    // append has room again once its batch is taken: the client hears so
    // (posted: this may run on the provider's own thread).
    if (backed) {
        Storage &s = RtgListHandlers::st(rlist);
        // Reading and clearing in one step gives one notice per batch taken, however many appends
        // were refused.
        if (std::exchange(s.refused, false)) {
            // The client handle is copied into the callable because the list may be deleted before
            // it runs.
            post([client = s.client] {
                qel_rtg_shim_flow_control fc;
                qel_rtg_shim_flow_control_init(&fc);
                fc.client_handle = client;
                qel_rtg_shim_report_flow_control_lifted(&fc);
            });
        }
        std::vector<Route> &kept = s.routes;
        for (size_t i = 0; i < kept.size(); ++i) {
            kept[i].status = kernel_ ? routes[i].status : uint32_t(route_status);
            kept[i].detail = kernel_ ? routes[i].detail : 0;
        }
    } else {
        for (size_t i = 0; i < held.size(); ++i) {
            const qel_rtg_route_status status = kernel_ ? qel_rtg_route_status{routes[i].status, routes[i].detail}
                                                        : qel_rtg_route_status{route_status, 0};
            qel_rtg_route_set_status(held[i], &status);
        }
    }
    std::lock_guard lock(tables_mu_);
    ++updates_;
    // Three updates of which only the third has last_in_batch set count as three updates and one
    // batch end.
    if (rlist->last_in_batch != 0) ++batch_ends_;
    if (!opts_.keep_table) return;
    auto &table = tables_[table_id];
    for (const Route &r : routes) {
        // Counts how often a prefix came in any update, deletions included. With a kernel only
        // this count is kept, since table() and fill_page() read the routes from the kernel.
        ++seen_[r.prefix()];
        if (!kernel_) apply_to(table, r);
    }
}

// Fills a backed getter list with one page of the table, in key order. The client then reads it
// through the getter handlers. A list the provider does not back is left as it is.
void RtgProvider::fill_page(const ReadArgs &read) {
    if (read.rlist == nullptr || read.rlist->shim_data == 0) return;
    Storage &s = RtgListHandlers::st(read.rlist);
    // The list is reused from page to page, so the previous page has to go first.
    RtgListHandlers::reset(read.rlist);
    uint64_t max = 0;
    qel_rtg_getter_get_max_routes(read.getter, &max);
    qel_rtg_filter *filter = nullptr;
    qel_rtg_getter_get_filter(read.getter, &filter);
    const qel_rtg_l3_ucast_filter *f = qel_rtg_downcast_l3_ucast_filter(filter);
    // The page starts after the resume key once the getter has read.
    Route resume;
    const qel_rtg_l3_ucast_getter *g = qel_rtg_downcast_l3_ucast_getter(read.getter);
    std::memcpy(&resume.l3.prefix, &g->prefix, sizeof g->prefix);
    resume.l3.prefix_len = g->prefix_len;
    resume.l3.key = g->key;
    std::map<Route::Key, Route> dumped;
    // The dump is made before the lock is taken, so other users of the tables do not wait for the
    // kernel.
    if (kernel_) dumped = kernel_->dump(read.table_id);
    std::lock_guard lock(tables_mu_);
    auto &table = kernel_ ? dumped : tables_[read.table_id];
    auto it = read.continue_flag == 1 ? table.upper_bound(resume.key()) : table.lower_bound(resume.key());
    // A max of 0 means no limit. Only routes taken count towards it, so routes the filter skips do
    // not shorten the page.
    for (; it != table.end() && (max == 0 || s.routes.size() < max); ++it) {
        // Family 0 in the filter lets both families through.
        if (f != nullptr && f->prefix.ss_family != 0 && f->prefix.ss_family != it->second.l3.prefix.ss_family)
            continue;
        s.routes.push_back(it->second);
        s.hops += it->second.hops.size();
    }
}

std::vector<RtgProvider::Route> RtgProvider::table(uint32_t table_id) {
    if (kernel_) {
        std::vector<Route> out;
        // With a kernel, each call reads the routes anew and ignores tables_.
        for (const auto &[key, r] : kernel_->dump(table_id)) out.push_back(r);
        return out;
    }
    std::lock_guard lock(tables_mu_);
    std::vector<Route> out;
    for (const auto &[key, r] : tables_[table_id]) out.push_back(r);
    return out;
}

void RtgProvider::set_table(uint32_t table_id, const std::vector<Route> &routes) {
    std::lock_guard lock(tables_mu_);
    auto &table = tables_[table_id];
    table.clear();
    // The routes go through apply_to(), so their actions count: ADD or REPLACE stores a route, DEL
    // removes one set earlier in the same list, and 255 stores nothing.
    for (const Route &r : routes) apply_to(table, r);
}

std::map<std::string, uint32_t> RtgProvider::seen() {
    std::lock_guard lock(tables_mu_);
    return seen_;
}

// Has entries only for pushes made while log_pushes was on.
std::vector<std::string> RtgProvider::pushed() {
    std::lock_guard lock(tables_mu_);
    return pushed_;
}

// Goes back to 0 once every list made by create() has gone through del(), which lets a test find
// leaked lists.
size_t RtgProvider::live_lists() {
    std::lock_guard lock(tables_mu_);
    return live_lists_;
}

uint32_t RtgProvider::batch_ends() {
    std::lock_guard lock(tables_mu_);
    return batch_ends_;
}

uint32_t RtgProvider::updates() {
    std::lock_guard lock(tables_mu_);
    return updates_;
}

// ---- Events ----

uint32_t RtgProvider::report_event(uint32_t client, std::unique_ptr<PendingEvent> event) {
    // Kept because event is moved into the map below, while the failure path still needs the
    // record.
    PendingEvent *ev = event.get();
    uint64_t id = 0;
    {
        std::lock_guard lock(tables_mu_);
        id = next_event_++;
        // Stored before it is reported, because walk_event() may look it up while the report call
        // is still running.
        events_[id] = std::move(event);
    }
    qel_rtg_shim_event report;
    qel_rtg_shim_event_init(&report);
    report.client_handle = client;
    // The id travels through the library as the event's value; walk_event() and end_event() find
    // the record by it.
    report.value = id;
    // Not under the lock: a client without dispatch manager walks inside.
    const uint32_t rc = qel_rtg_shim_report_event(&report);
    if (rc != 0) {
        // Erasing the record does not free its route list, which has to be deleted through the
        // library.
        if (ev->routes) qel_rtg_delete_rlist(&ev->rte.rlist_handle);
        std::lock_guard lock(tables_mu_);
        events_.erase(id);
    }
    return rc;
}

// Reports the same routes n times and returns the first error, or 0. A failure does not stop the
// rest: with n 3 and only the second failing, all three are tried and the second's code comes
// back.
uint32_t RtgProvider::report_route_event(uint32_t client, uint32_t rtable, const std::vector<Route> &routes,
                                         uint32_t n) {
    uint32_t first = 0;
    run([&] {
        for (uint32_t i = 0; i < n; ++i) {
            // Each report gets its own record and list, because end_event() deletes the list along
            // with the event.
            auto ev = std::make_unique<PendingEvent>();
            ev->routes = true;
            qel_rtg_shim_event_rte_init(&ev->rte);
            uint32_t rc = qel_rtg_shim_event_rte_create_rlist(rtable, 0, &ev->rte);
            for (size_t j = 0; rc == 0 && j < routes.size(); ++j) rc = append(ev->rte.rlist_handle, routes[j]);
            // From this call on report_event() is responsible for the list, also when it fails.
            // The other branch deletes it only when building it failed, while ev is still owned
            // here.
            if (rc == 0)
                rc = report_event(client, std::move(ev));
            else
                qel_rtg_delete_rlist(&ev->rte.rlist_handle);
            if (first == 0) first = rc;
        }
    });
    return first;
}

uint32_t RtgProvider::report_table_event(uint32_t client, uint32_t table_id, uint32_t table_event, uint64_t value) {
    uint32_t rc = 0;
    run([&] {
        // PendingEvent::routes is not set here, so walk_event() reports the table part and no
        // route list is deleted at the end.
        auto ev = std::make_unique<PendingEvent>();
        qel_rtg_shim_event_tbl_init(&ev->tbl);
        ev->tbl.table_id = table_id;
        ev->tbl.table_event = table_event;
        ev->tbl.value = value;
        rc = report_event(client, std::move(ev));
    });
    return rc;
}

// Reports the stored event to one client, with the client and event handles taken from the record
// of this walk. An unknown id gives 0xa0000002.
uint32_t RtgProvider::walk_event(const qel_rtg_shim_event_rec *rec) {
    PendingEvent *ev = nullptr;
    {
        std::lock_guard lock(tables_mu_);
        const auto it = events_.find(rec->value);
        if (it == events_.end()) return 0xa0000002u;
        // The pointer stays good after unlocking even when other events are added, since the map
        // holds the record through a unique_ptr.
        ev = it->second.get();
    }
    // The event is this walk's until its destructor: no lock while the
    // client's callbacks run.
    if (ev->routes) {
        ev->rte.client_handle = rec->client_handle;
        ev->rte.event_handle = rec->event_handle;
        return qel_rtg_shim_report_event_rte(&ev->rte);
    }
    ev->tbl.client_handle = rec->client_handle;
    ev->tbl.event_handle = rec->event_handle;
    return qel_rtg_shim_report_event_tbl(&ev->tbl);
}

// Takes the record out of the map under the lock and deletes its route list after releasing it. An
// id that is no longer there is ignored, so a second call for it does nothing.
void RtgProvider::end_event(const qel_rtg_shim_event_rec *rec) {
    std::unique_ptr<PendingEvent> ev;
    {
        std::lock_guard lock(tables_mu_);
        const auto it = events_.find(rec->value);
        if (it == events_.end()) return;
        ev = std::move(it->second);
        events_.erase(it);
    }
    if (ev->routes) qel_rtg_delete_rlist(&ev->rte.rlist_handle);
}

void RtgProvider::pend(uint32_t op_id, const ReadArgs &args) {
    std::lock_guard lock(tables_mu_);
    // A second entry for the same op id replaces the first.
    pending_[op_id] = args;
}

// ---- The kernel's route notifications ----

void RtgProvider::kernel_event(uint32_t table, const Route &route, bool deleted) {
    std::vector<std::pair<uint32_t, uint32_t>> to;  // client, route-table handle
    {
        // The receivers are collected first and served after unlocking, because report_event()
        // takes tables_mu_ itself and would deadlock if it were still held.
        std::lock_guard lock(tables_mu_);
        for (const auto &[client, tables] : route_events_)
            if (auto it = tables.find(table); it != tables.end()) to.emplace_back(client, it->second);
    }
    Route r = route;
    // The action is set on a copy, and append() writes it into each client's list.
    r.action = deleted ? QEL_RTG_ROUTE_ACTION_DEL : QEL_RTG_ROUTE_ACTION_ADD;
    for (const auto &[client, rtable] : to) report_route_event(client, rtable, {r});
}

// Notifications were lost: each client hears its tables whole again.
void RtgProvider::kernel_resync() {
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> to;  // client, table id, handle
    {
        std::lock_guard lock(tables_mu_);
        for (const auto &[client, tables] : route_events_)
            for (const auto &[table, rtable] : tables) to.emplace_back(client, table, rtable);
    }
    for (const auto &[client, table, rtable] : to) {
        std::vector<Route> routes;
        // Each table is dumped again for each client, and goes out as one event that holds all its
        // routes.
        for (auto &[key, r] : kernel_->dump(table)) {
            routes.push_back(r);
            routes.back().action = QEL_RTG_ROUTE_ACTION_ADD;
        }
        // Sent for an empty table too, with an empty list.
        report_route_event(client, rtable, routes);
    }
}

}  // namespace qel::nettest
