// The test routing provider: handlers that count, answer as scripted and,
// when asynchronous, provide from the provider's own thread.
#include "test_rtg_provider.h"

#include "kernel_routes.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace qel::nettest {
namespace {

// Guards both maps below. Handlers, constructors and destructors may run on different threads, so
// lookups and changes to either map go through this lock.
std::mutex g_providers_mu;
// Non-owning pointers keyed by shim id: the constructor enters a provider and the destructor takes
// it out.
std::map<uint32_t, RtgProvider *> g_providers;
// The provider of each client binding it serves: route-list handlers see
// the binding only.
std::map<const qel_rtg_shim_bind_ctx *, RtgProvider *> g_binds;

// The table id of a VRF: "default" is the main table, a decimal name its
// own number.
uint32_t table_of(const char *vrf) {
    // A null name counts as "default". Otherwise the whole text must be a number: "100" gives 100,
    // while "12x" and "" give 0, which find_id treats as no such table.
    if (vrf == nullptr || std::strcmp(vrf, "default") == 0) return 254;
    char *end = nullptr;
    const unsigned long n = std::strtoul(vrf, &end, 10);
    return (end != vrf && *end == '\0') ? uint32_t(n) : 0;
}

// The copy comes from the shim's allocator and includes the terminating zero; null when that
// allocation fails.
char *copy_text(const char *text) {
    const size_t n = std::strlen(text) + 1;
    auto *p = static_cast<char *>(qel_rtg_shim_malloc(n));
    if (p != nullptr) std::memcpy(p, text, n);
    return p;
}

}  // namespace

// The registration holds plain function pointers, so the handlers are static and look their
// provider up from the info. A synchronous handler runs the hook, records the call and returns the
// scripted status. An asynchronous one records the call, hands the operation id to accepted() and
// returns only its acceptance; provide() later delivers the status.
struct RtgProviderHandlers {
    static RtgProvider &p(qel_rtg_shim_info *info) { return *RtgProvider::of(info); }

    static uint32_t init(qel_rtg_shim_info *info) {
        ++p(info).calls_.init;
        return p(info).init_status;
    }
    static uint32_t fini(qel_rtg_shim_info *info) {
        ++p(info).calls_.fini;
        return 0;
    }
    static uint32_t bind_sync(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind) {
        // The hook runs before the call is counted, so while a test blocks in it the bind counter
        // still has its old value.
        p(info).before_sync();
        p(info).served(bind, true);
        ++p(info).calls_.bind;
        return p(info).bind_status;
    }
    static uint32_t bind_async(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind, uint32_t op_id) {
        RtgProvider &self = p(info);
        self.served(bind, true);
        ++self.calls_.bind;
        // Read once, so that the choice to queue the operation and the returned answer agree even
        // if a test changes bind_accept in between. With an answer other than 0 no provide is
        // queued here.
        const uint32_t accept = self.bind_accept;
        if (accept == 0) self.accepted(op_id, self.bind_status);
        return accept;
    }
    static uint32_t unbind(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind) {
        p(info).served(bind, false);
        ++p(info).calls_.unbind;
        return 0;
    }
    static uint32_t bind_rtable_sync(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_rtable_ctx *) {
        p(info).before_sync();
        ++p(info).calls_.bind_rtable;
        return p(info).rtable_status;
    }
    static uint32_t bind_rtable_async(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_rtable_ctx *,
                                      uint32_t op_id) {
        RtgProvider &self = p(info);
        ++self.calls_.bind_rtable;
        // One read serves both the test and the return, as in bind_async.
        const uint32_t accept = self.rtable_accept;
        if (accept == 0) self.accepted(op_id, self.rtable_status);
        return accept;
    }
    static uint32_t unbind_rtable(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_rtable_ctx *rt) {
        RtgProvider &self = p(info);
        ++self.calls_.unbind_rtable;
        self.calls_.last_unbind_value = rt->unbind_value;
        if (rt->unbind_value == QEL_RTG_UNBIND_BY_CLIENT) ++self.calls_.unbind_values_by_client;
        return self.unbind_rtable_status;
    }
    static uint32_t find_id(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, const qel_rtg_l3_ucast_rtable_info *t,
                            uint32_t *table_id) {
        ++p(info).calls_.find_id;
        // Both refusals leave *table_id unwritten. A VRF named "0" is refused as well, because 0
        // is table_of's failure value.
        if (t->topo_name == nullptr || std::strcmp(t->topo_name, "default") != 0) return 0xa0000002u;
        const uint32_t id = table_of(t->vrf_name);
        if (id == 0) return 0xa0000002u;
        *table_id = id;
        return 0;
    }
    static uint32_t get_attr(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *bind, uint32_t table_id,
                             qel_rtg_l3_ucast_rtable_attr *attr) {
        ++p(info).calls_.get_attr;
        attr->afi = bind->afi;
        attr->safi = bind->safi;
        // The reverse of table_of: 254 becomes "default", 100 becomes "100". The text of to_string
        // is a temporary that dies at the end of this statement, so it has to be copied within it.
        attr->vrf_name = copy_text(table_id == 254 ? "default" : std::to_string(table_id).c_str());
        attr->topo_name = copy_text("default");
        return 0;
    }
    static void saw_update(RtgProvider &self, qel_rtg_shim_rlist_ctx *rlist, const qel_rtg_rtable_upd_option *o) {
        ++self.calls_.rtable_upd;
        self.last_rlist = rlist;
        // A missing option is recorded as 0xffffffff, the same value last_option starts with.
        self.last_option = o != nullptr ? o->value : 0xffffffffu;
    }
    static uint32_t upd_sync(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_rtable_ctx *rtable,
                             qel_rtg_shim_rlist_ctx *rlist, const qel_rtg_rtable_upd_option *option) {
        RtgProvider &self = p(info);
        self.before_sync();
        saw_update(self, rlist, option);
        // The update is applied whatever upd_status says: a scripted failure changes the answer,
        // not the work done on the list.
        self.apply_update(rtable->table_id, rlist);
        return self.upd_status;
    }
    static uint32_t upd_async(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_rtable_ctx *rtable,
                              qel_rtg_shim_rlist_ctx *rlist, const qel_rtg_rtable_upd_option *option,
                              uint32_t op_id) {
        RtgProvider &self = p(info);
        saw_update(self, rlist, option);
        // Must come before accepted(), which may let the provider's thread run provide() at once;
        // without the entry in pending_ it would answer without applying the update. The null
        // getter marks the work as an update rather than a read.
        self.pend(op_id, {rtable->table_id, rlist, nullptr, 0});
        self.accepted(op_id, self.upd_status);
        return 0;
    }
    static void saw_read(RtgProvider &self, qel_rtg_shim_rlist_ctx *rlist, qel_rtg_getter *getter, uint32_t cont) {
        ++self.calls_.get_routes;
        self.last_rlist = rlist;
        self.last_getter = getter;
        self.last_continue = cont;
    }
    static uint32_t get_routes_sync(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *,
                                    qel_rtg_shim_rtable_ctx *rtable, qel_rtg_shim_rlist_ctx *rlist,
                                    qel_rtg_getter *getter, uint32_t cont) {
        RtgProvider &self = p(info);
        self.before_sync();
        saw_read(self, rlist, getter, cont);
        // As with updates, the page is filled even when the scripted status is a failure.
        self.fill_page({rtable->table_id, rlist, getter, cont});
        return self.get_routes_status;
    }
    static uint32_t get_routes_async(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *,
                                     qel_rtg_shim_rtable_ctx *rtable, qel_rtg_shim_rlist_ctx *rlist,
                                     qel_rtg_getter *getter, uint32_t cont, uint32_t op_id) {
        RtgProvider &self = p(info);
        saw_read(self, rlist, getter, cont);
        // Kept before accepted() for the same reason as in upd_async. The non-null getter makes
        // provide() fill a page instead of applying an update.
        self.pend(op_id, {rtable->table_id, rlist, getter, cont});
        self.accepted(op_id, self.get_routes_status);
        return 0;
    }
    static uint32_t register_callbacks(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_reg_ctx *) {
        ++p(info).calls_.register_callbacks;
        return 0;
    }
    static uint32_t deregister_callbacks(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *,
                                         qel_rtg_shim_reg_ctx *reg) {
        RtgProvider &self = p(info);
        // Drops what the client asked for on every table at once, whereas a detach in follow()
        // removes a single table.
        if (reg != nullptr) {
            std::lock_guard lock(self.tables_mu_);
            self.route_events_.erase(reg->client_handle);
        }
        ++self.calls_.deregister_callbacks;
        return 0;
    }
    // Shared by route and table events: the member pointer picks last_rte or last_tbl, while
    // last_mask is common to both and shows whichever event came last.
    template <class Event>
    static void saw_event(RtgProvider &self, const Event &event, Event RtgProvider::*last) {
        std::lock_guard lock(self.event_mu);
        self.*last = event;
        // The struct copy above takes just the mask pointer, so the text is copied too and can be
        // read after the handler has returned. "-" tells a null mask from an empty one.
        self.last_mask = event.mask != nullptr ? event.mask : "-";
    }
    // The route events a client asked for, per table.
    static void follow(RtgProvider &self, const qel_rtg_shim_reg_ctx *reg, const qel_rtg_shim_rtable_ctx *rt,
                       const shim_event_rte_ctx *event) {
        // Without a registration or a table there is no key to store the request under, so nothing
        // is followed.
        if (reg == nullptr || rt == nullptr) return;
        std::lock_guard lock(self.tables_mu_);
        // A client asking for tables 254 and 100 and then detaching 254 still follows 100. Asking
        // again for a table replaces its stored handle.
        if (event->detach != 0)
            self.route_events_[reg->client_handle].erase(rt->table_id);
        else
            self.route_events_[reg->client_handle][rt->table_id] = rt->rtable_handle;
    }
    static uint32_t rte_sync(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_reg_ctx *reg,
                             qel_rtg_shim_rtable_ctx *rt, shim_event_rte_ctx *event) {
        RtgProvider &self = p(info);
        self.before_sync();
        follow(self, reg, rt, event);
        ++self.calls_.event_rte_upd;
        saw_event(self, *event, &RtgProvider::last_rte);
        return self.event_status;
    }
    static uint32_t rte_async(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_reg_ctx *reg,
                              qel_rtg_shim_rtable_ctx *rt, shim_event_rte_ctx *event, uint32_t op_id) {
        RtgProvider &self = p(info);
        // The request is stored before the operation can be provided, so it is already in place
        // when the client learns the result.
        follow(self, reg, rt, event);
        ++self.calls_.event_rte_upd;
        saw_event(self, *event, &RtgProvider::last_rte);
        self.accepted(op_id, self.event_status);
        return 0;
    }
    static uint32_t tbl_sync(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_reg_ctx *,
                             qel_rtg_shim_rtable_ctx *, shim_event_tbl_ctx *event) {
        RtgProvider &self = p(info);
        self.before_sync();
        ++self.calls_.event_tbl_upd;
        saw_event(self, *event, &RtgProvider::last_tbl);
        return self.event_status;
    }
    static uint32_t tbl_async(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_reg_ctx *,
                              qel_rtg_shim_rtable_ctx *, shim_event_tbl_ctx *event, uint32_t op_id) {
        RtgProvider &self = p(info);
        ++self.calls_.event_tbl_upd;
        saw_event(self, *event, &RtgProvider::last_tbl);
        self.accepted(op_id, self.event_status);
        return 0;
    }
    static uint32_t event_walk(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_reg_ctx *,
                               qel_rtg_shim_event_rec *rec) {
        RtgProvider &self = p(info);
        ++self.calls_.event_walk;
        const uint32_t rc = self.walk_event(rec);
        // Keeps the real result of the walk's reports even when walk_status replaces it in the
        // answer below.
        self.last_walk_report = rc;
        // Read into a local so that the value tested is also the value returned. The walk has
        // already been done by then, so scripting a failure does not suppress its reports.
        const uint32_t scripted = self.walk_status;
        return scripted != 0 ? scripted : rc;
    }
    static uint32_t event_dtor(qel_rtg_shim_info *info, qel_rtg_shim_bind_ctx *, qel_rtg_shim_reg_ctx *,
                               qel_rtg_shim_event_rec *rec) {
        RtgProvider &self = p(info);
        ++self.calls_.event_dtor;
        self.end_event(rec);
        return 0;
    }
};

// Fills the registration and starts the provider's thread, but registers nothing with the shim;
// register_shim() is a separate call, which leaves room to change registration() first.
RtgProvider::RtgProvider(Options options) : opts_(std::move(options)) {
    using H = RtgProviderHandlers;
    qel_rtg_shim_registration_init(&reg_);
    reg_.shim_id = opts_.shim_id;
    // Points into opts_, not into the argument, which has been moved from. The text stays valid as
    // long as this provider lives and opts_.name is not changed.
    reg_.name = opts_.name.c_str();
    reg_.afi_mask = opts_.afi_mask;
    reg_.safi_mask = opts_.safi_mask;
    reg_.options = opts_.options;
    if (opts_.with_init) {
        reg_.init = H::init;
        reg_.fini = H::fini;
    }
    // One member of each handler pair is set, here and in the pairs below.
    if (opts_.async_bind)
        reg_.bind.async = H::bind_async;
    else
        reg_.bind.sync = H::bind_sync;
    reg_.unbind = H::unbind;
    if (opts_.async_bind_rtable)
        reg_.bind_rtable.async = H::bind_rtable_async;
    else
        reg_.bind_rtable.sync = H::bind_rtable_sync;
    reg_.unbind_rtable = H::unbind_rtable;
    if (opts_.with_l3) {
        reg_.l3_ucast.rtable_find_id = H::find_id;
        reg_.l3_ucast.rtable_get_attr = H::get_attr;
    }
    if (opts_.async_rtable_upd)
        reg_.rtable_upd.async = H::upd_async;
    else
        reg_.rtable_upd.sync = H::upd_sync;
    if (opts_.async_get_routes)
        reg_.get_routes.async = H::get_routes_async;
    else
        reg_.get_routes.sync = H::get_routes_sync;
    if (opts_.with_events) {
        reg_.register_callbacks = H::register_callbacks;
        reg_.deregister_callbacks = H::deregister_callbacks;
        if (opts_.async_events) {
            reg_.event_rte_upd.async = H::rte_async;
            reg_.event_tbl_upd.async = H::tbl_async;
        } else {
            reg_.event_rte_upd.sync = H::rte_sync;
            reg_.event_tbl_upd.sync = H::tbl_sync;
        }
        reg_.event_walk = H::event_walk;
        reg_.event_dtor = H::event_dtor;
    }
    {
        std::lock_guard lock(g_providers_mu);
        // Entered before a handler can look this provider up, since of(info) requires the id to be
        // present. A later provider with the same shim id takes over the entry.
        g_providers[opts_.shim_id] = this;
    }
    // Started before the kernel listener below, which hands its reports to this thread.
    thread_ = std::thread([this] { serve(); });
    if (opts_.kernel) {
        kernel_ = std::make_unique<KernelRoutes>();
        if (opts_.with_events)
            kernel_->listen([this](uint32_t table, const Route &r, bool deleted) { kernel_event(table, r, deleted); },
                            [this] { kernel_resync(); });
    }
}

RtgProvider::~RtgProvider() {
    // The listener reports through this provider's thread: it stops first.
    kernel_.reset();
    {
        std::lock_guard lock(mu_);
        // Set under mu_, so that serve() cannot miss the change between checking its condition and
        // going to sleep.
        stop_ = true;
        cv_.notify_all();
    }
    // Work already queued still runs before the thread ends. The join comes before g_providers_mu
    // is taken: queued work that looks a provider up would otherwise wait for that lock while this
    // thread waits for the work.
    thread_.join();
    std::lock_guard lock(g_providers_mu);
    // A newer provider may have taken the same shim id; its entry must stay.
    if (g_providers[opts_.shim_id] == this) g_providers.erase(opts_.shim_id);
    // Removes bindings that were never unbound, which would otherwise leave pointers to a
    // destroyed provider.
    std::erase_if(g_binds, [this](const auto &b) { return b.second == this; });
}

// Gives null for a binding that is not served, unlike the lookup by info, which throws.
RtgProvider *RtgProvider::of(const qel_rtg_shim_bind_ctx *bind) {
    std::lock_guard lock(g_providers_mu);
    const auto it = g_binds.find(bind);
    return it != g_binds.end() ? it->second : nullptr;
}

void RtgProvider::served(const qel_rtg_shim_bind_ctx *bind, bool bound) {
    std::lock_guard lock(g_providers_mu);
    if (bound)
        g_binds[bind] = this;
    else
        g_binds.erase(bind);
}

// at() throws std::out_of_range when no provider has the shim id. Each lookup also stores the
// info, and that is how info() and served_clients() come to know it.
RtgProvider *RtgProvider::of(const qel_rtg_shim_info *info) {
    std::lock_guard lock(g_providers_mu);
    RtgProvider *self = g_providers.at(info->shim_id);
    self->info_ = info;
    return self;
}

void RtgProvider::before_sync() {
    if (sync_hook) sync_hook();
}

// The status is the one scripted when the operation was accepted; changing it later does not
// affect a provide already queued. When holding, the status is dropped and the test passes its own
// to provide().
void RtgProvider::accepted(uint32_t op_id, uint32_t status) {
    if (hold) {
        std::lock_guard lock(mu_);
        held_.push_back(op_id);
        // cv_ is shared by serve() and wait_held(), so everyone is woken: a single wake-up could
        // go to the serving thread, which would find no work and sleep again.
        cv_.notify_all();
        return;
    }
    post([this, op_id, status] { provide(op_id, status); });
}

std::vector<uint32_t> RtgProvider::take_held() {
    std::lock_guard lock(mu_);
    // Empties the list, so an operation id is handed out once and a later wait_held() counts from
    // zero.
    return std::exchange(held_, {});
}

bool RtgProvider::wait_held(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 20 seconds, so a missing operation fails the test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.size() >= n; });
}

// Runs on the provider's thread for operations not held, or on the test's own thread for held
// ones. When the guard refuses, its error is returned and nothing is provided.
uint32_t RtgProvider::provide(uint32_t op_id, uint32_t status) {
    std::optional<ReadArgs> work;
    {
        std::lock_guard lock(tables_mu_);
        if (auto it = pending_.find(op_id); it != pending_.end()) {
            // Copied out and erased under the lock, which is released before the shim is called.
            // An operation without an entry, such as a bind, simply has no work to do.
            work = it->second;
            pending_.erase(it);
        }
    }
    qel_async_ctx *ctx = nullptr;
    uint32_t rc = qel_rtg_shim_op_guard(op_id, &ctx);
    // Without the guard nothing keeps the list alive, so the work taken above is dropped
    // untouched.
    if (rc != 0) return rc;
    // The operation holds its list until this provide: work on it now.
    if (work && work->getter == nullptr) apply_update(work->table_id, work->rlist);
    if (work && work->getter != nullptr) fill_page(*work);
    // The records a provider reads while it works.
    qel_rtg_shim_get_bind_ctx(ctx);
    const uint32_t opcode = ctx->opcode;
    // A bind operation comes before any route table, so there is no table record to look up for
    // it.
    if (opcode != QEL_RTG_OP_BIND) qel_rtg_shim_get_rtable_ctx(ctx);
    switch (opcode) {
    case QEL_RTG_OP_BIND:
        rc = qel_rtg_shim_provide_bind_result(ctx, status);
        break;
    case QEL_RTG_OP_BIND_RTABLE:
        rc = qel_rtg_shim_provide_bind_rtable_result(ctx, status);
        break;
    case QEL_RTG_OP_RTABLE_UPD:
        rc = qel_rtg_shim_provide_rtable_upd_result(ctx, status);
        break;
    case QEL_RTG_OP_GET_ROUTES:
        rc = qel_rtg_shim_provide_get_routes_result(ctx, status);
        break;
    case QEL_RTG_OP_EVENT_RTE_UPD:
        rc = qel_rtg_shim_provide_event_rte_upd_result(ctx, status);
        break;
    // What remains is a table event; a new kind of operation needs its own case above, or it would
    // be answered as one.
    default:
        rc = qel_rtg_shim_provide_event_tbl_upd_result(ctx, status);
        break;
    }
    // Pairs with the successful guard above and follows the provide call on every path; ctx is not
    // used after it.
    qel_rtg_shim_op_yield(ctx);
    return rc;
}

void RtgProvider::post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    work_.push_back(std::move(fn));
    cv_.notify_all();
}

// Must not be called from the provider's own thread: fn would sit in the queue behind the very
// work that is waiting for it.
void RtgProvider::run(const std::function<void()> &fn) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    post([&] {
        fn();
        // Notifying while mu is held keeps run() from returning, and so from destroying cv, before
        // notify_all is done. The captures by reference rely on the same wait.
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
}

uint32_t RtgProvider::report_bind_status(uint32_t client, uint32_t status, uint32_t value) {
    uint32_t rc = 0;
    run([&] {
        qel_rtg_shim_bind_status r;
        // Initialised first, then filled: the init call comes before the assignments so that it
        // cannot overwrite them.
        qel_rtg_shim_bind_status_init(&r);
        r.client_handle = client;
        r.status = status;
        r.value = value;
        rc = qel_rtg_shim_report_bind_status(&r);
    });
    return rc;
}

uint32_t RtgProvider::report_flow_control_lifted(uint32_t client) {
    uint32_t rc = 0;
    run([&] {
        qel_rtg_shim_flow_control r;
        qel_rtg_shim_flow_control_init(&r);
        r.client_handle = client;
        rc = qel_rtg_shim_report_flow_control_lifted(&r);
    });
    return rc;
}

uint32_t RtgProvider::report_repopulate(const qel_rtg_shim_repopulate &report) {
    uint32_t rc = 0;
    // Passing the caller's report by address works because run() returns only after the call has
    // finished.
    run([&] { rc = qel_rtg_shim_report_repopulate(&report); });
    return rc;
}

std::vector<uint32_t> RtgProvider::served_clients() {
    std::vector<uint32_t> out;
    const qel_rtg_shim_info *i = info();
    // Until a shim info has been stored there is nothing to walk, and the result is empty.
    if (i == nullptr) return out;
    qel_rtg_shim_walk_bind_ctx(
        i,
        [](qel_rtg_shim_bind_ctx *bind, void *arg) -> uint32_t {
            // The callback is a plain function pointer and cannot capture, so the vector travels
            // through arg.
            static_cast<std::vector<uint32_t> *>(arg)->push_back(bind->client_handle);
            return 1;
        },
        &out);
    return out;
}

// The body of the provider's thread: takes work in the order it was posted, one item at a time, so
// reports and provides queued here never overlap each other.
void RtgProvider::serve() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !work_.empty(); });
        // The wait ends with an empty queue only when stop_ is set. With work left, stop_ alone
        // does not end the loop, so the queue is drained first.
        if (work_.empty()) return;
        std::function<void()> fn = std::move(work_.front());
        work_.pop_front();
        // Released while fn runs, because fn may call post() or accepted(), which take mu_
        // themselves; holding it here would deadlock.
        lock.unlock();
        fn();
        lock.lock();
    }
}

}  // namespace qel::nettest
