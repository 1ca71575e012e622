// A routing provider for tests and benchmarks, scriptable: which member of
// each handler pair it registers, its masks and options, what each
// operation answers, whether its asynchronous handlers provide at once on
// the provider's own thread or keep the operation for the test, and
// reports made from that thread. It counts every handler call.
//
// It keeps a route table per table id: updates apply to it (reading the
// update list as any provider does), reads page through it. With its
// route-list groups it backs update lists (storage of settable capacity)
// and getter lists; it reports route and table events whose walks deliver
// an event list it made.
//
// It uses the exported names of libqel only. Each provider registers under
// its own shim id; handlers find their provider by it (route-list handlers
// by the client binding their list was made for).
#pragma once

#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qel::nettest {

class RtgProvider {
public:
    struct Options {
        uint32_t shim_id = 1;
        std::string name = "test routing shim";
        uint32_t afi_mask = QEL_RTG_AFI_IPV4 | QEL_RTG_AFI_IPV6;
        uint32_t safi_mask = QEL_RTG_SAFI_UNICAST;
        uint32_t options = 0;
        // The asynchronous member of each pair (else the synchronous one).
        bool async_bind = false;
        bool async_bind_rtable = false;
        bool async_rtable_upd = false;
        bool async_get_routes = false;
        bool async_events = false;
        bool with_init = false;      // init and fini
        bool with_l3 = true;         // l3_ucast.rtable_find_id and _get_attr
        bool with_events = false;    // event callbacks, event_rte_upd and event_tbl_upd
        bool upd_rlist = false;      // backs update lists (route-list group upd_rlist)
        bool getter_rlist = false;   // backs getter lists (route-list group getter_rlist)
        // Updates change the tables and count the prefixes seen (else they
        // only reach the provider: for benchmarks).
        bool keep_table = true;
        // The tables are the kernel's (rtnetlink): updates program them,
        // reads dump them, and with events its route notifications become
        // route events of the clients that asked for them.
        bool kernel = false;
    };

    // A route as the provider stores it.
    struct Hop {
        uint32_t action = 255;
        qel_rtg_l3_ucast_next_hop l3{};
        std::string addr() const;  // its address as text, "" for none
    };
    struct Route {
        uint32_t action = 255;
        uint32_t status = 255;  // what an update set
        uint32_t detail = 0;
        qel_rtg_l3_ucast_route l3{};
        std::vector<Hop> hops;
        std::string prefix() const;  // "10.0.0.1/32", "" for none
        // The table's order: family, address, length, key.
        using Key = std::tuple<int, std::array<uint8_t, 16>, uint16_t, uint32_t>;
        Key key() const;
    };
    // A route of afi with prefix text and length, and next hops of these
    // addresses, as a test describes it.
    static Route make(uint32_t afi, const std::string &prefix, uint16_t len, std::vector<std::string> hops = {},
                      uint32_t action = QEL_RTG_ROUTE_ACTION_ADD);
    // Appends r with its next hops to a list as a client does: 0, or the
    // first refusal (QEL_RTG_STORAGE_FULL: the list is full).
    static uint32_t append(qel_rtg_rlist *list, const Route &r);
    // A route and its next hops as a list gives them.
    static Route read_route(qel_rtg_route *route);
    // Writes r without its next hops into a route of a list (the scratch
    // route when backed), telling the number of its next hops when told.
    static void write_route(const Route &r, qel_rtg_route *route, bool tell_hops = true);
    // One route of an update applied to a table as this provider applies it.
    static void apply_to(std::map<Route::Key, Route> &table, const Route &r);

    // What the handlers saw.
    struct Calls {
        std::atomic<uint32_t> init{0}, fini{0};
        std::atomic<uint32_t> bind{0}, unbind{0};
        std::atomic<uint32_t> bind_rtable{0}, unbind_rtable{0};
        std::atomic<uint32_t> find_id{0}, get_attr{0};
        std::atomic<uint32_t> rtable_upd{0}, get_routes{0};
        std::atomic<uint32_t> register_callbacks{0}, deregister_callbacks{0};
        std::atomic<uint32_t> event_rte_upd{0}, event_tbl_upd{0};
        std::atomic<uint32_t> event_walk{0}, event_dtor{0};
        std::atomic<uint32_t> last_unbind_value{0xffffffffu};
        std::atomic<uint32_t> unbind_values_by_client{0};  // unbind_rtable calls with value 1
    };

    explicit RtgProvider(Options options);
    explicit RtgProvider(uint32_t shim_id = 1) : RtgProvider(Options{.shim_id = shim_id}) {}
    ~RtgProvider();
    RtgProvider(const RtgProvider &) = delete;
    RtgProvider &operator=(const RtgProvider &) = delete;

    // The registration it registers (change it before register_shim).
    qel_rtg_shim_registration &registration() { return reg_; }
    // Registers it, with its route-list groups when it has them.
    uint32_t register_shim();
    uint32_t deregister() { return qel_rtg_shim_deregister(reg_.shim_id); }

    // What each operation answers: a synchronous handler returns it, an
    // asynchronous one provides it. accept is what an asynchronous
    // handler returns (0, QEL_SHIM_BIND_PENDING for a bind, or a refusal).
    std::atomic<uint32_t> bind_status{0};
    std::atomic<uint32_t> bind_accept{0};
    std::atomic<uint32_t> rtable_status{0};
    std::atomic<uint32_t> rtable_accept{0};
    std::atomic<uint32_t> upd_status{0};
    std::atomic<uint32_t> get_routes_status{0};
    std::atomic<uint32_t> event_status{0};
    // What event_walk answers when not 0 (else the event report's result).
    std::atomic<uint32_t> walk_status{0};
    // Routes (next hops) one backed update list holds; a full list refuses
    // the append.
    std::atomic<size_t> upd_capacity{SIZE_MAX};
    std::atomic<size_t> nh_capacity{SIZE_MAX};
    // The status the provider gives each route of an update.
    std::atomic<uint32_t> route_status{0};
    // Log what backed update lists push back (pushed()).
    std::atomic<bool> log_pushes{false};
    std::atomic<uint32_t> init_status{0};
    std::atomic<uint32_t> unbind_rtable_status{0};
    // Keep accepted asynchronous operations for the test (held()) instead
    // of providing them on the provider's thread.
    std::atomic<bool> hold{false};
    // Called by every synchronous operation handler on the sync worker
    // before it answers (set it before the first operation).
    std::function<void()> sync_hook;
    // What the last update and read handlers received.
    std::atomic<qel_rtg_shim_rlist_ctx *> last_rlist{nullptr};
    std::atomic<uint32_t> last_option{0xffffffffu};  // its value, or this without one
    std::atomic<uint32_t> last_continue{0xffffffffu};
    std::atomic<qel_rtg_getter *> last_getter{nullptr};
    // The last event request the provider received (a copy).
    std::mutex event_mu;
    shim_event_rte_ctx last_rte{};
    shim_event_tbl_ctx last_tbl{};
    std::string last_mask;

    Calls &calls() { return calls_; }
    const qel_rtg_shim_info *info() const { return info_.load(); }

    // The routes of a table id, in the table's order.
    std::vector<Route> table(uint32_t table_id);
    void set_table(uint32_t table_id, const std::vector<Route> &routes);
    // How often each prefix ("10.0.0.1/32") reached the provider in an update.
    std::map<std::string, uint32_t> seen();
    // What the backed update lists pushed back, in order: "route <prefix>"
    // and "nh <addr>".
    std::vector<std::string> pushed();
    // The backed lists alive; the updates whose list was marked last in its
    // batch, and all updates.
    size_t live_lists();
    uint32_t batch_ends();
    uint32_t updates();

    // Reports, from the provider's thread, an event whose walk delivers
    // these routes of a route table (an event list) or this table event;
    // 0 or the report's failure. The provider deletes the event's list in
    // its event_dtor. n events of the same routes: the first failure.
    uint32_t report_route_event(uint32_t client, uint32_t rtable, const std::vector<Route> &routes, uint32_t n = 1);
    uint32_t report_table_event(uint32_t client, uint32_t table_id, uint32_t table_event, uint64_t value = 0);
    // What the event walks' reports answered, last first.
    std::atomic<uint32_t> last_walk_report{0};

    // Asynchronous operations kept while hold was set, oldest first.
    std::vector<uint32_t> take_held();
    // Waits until n operations are held; false after the bound.
    bool wait_held(size_t n);
    // Provides a kept operation as a provider does: guard, the lookups of
    // its opcode, the provide call, yield. The provide's result.
    uint32_t provide(uint32_t op_id, uint32_t status);

    // Runs fn on the provider's own thread (queued behind what is there).
    void post(std::function<void()> fn);
    // Runs fn there and waits for it.
    void run(const std::function<void()> &fn);
    // Reports from the provider's thread; each waits for the report's result.
    uint32_t report_bind_status(uint32_t client, uint32_t status, uint32_t value = 0);
    uint32_t report_flow_control_lifted(uint32_t client);
    uint32_t report_repopulate(const qel_rtg_shim_repopulate &report);

    // The bindings the provider serves, through qel_rtg_shim_walk_bind_ctx.
    std::vector<uint32_t> served_clients();

private:
    friend struct RtgProviderHandlers;
    friend struct RtgListHandlers;
    struct Storage;
    // An event reported and not yet ended.
    struct PendingEvent {
        bool routes = false;  // a route event (else a table event)
        shim_event_rte rte{};
        shim_event_tbl tbl{};
    };
    // What an accepted update (getter null) or read works on.
    struct ReadArgs {
        uint32_t table_id;
        qel_rtg_shim_rlist_ctx *rlist;
        qel_rtg_getter *getter;
        uint32_t continue_flag;
    };
    static RtgProvider *of(const qel_rtg_shim_info *info);
    static RtgProvider *of(const qel_rtg_shim_bind_ctx *bind);
    void accepted(uint32_t op_id, uint32_t status);
    void before_sync();
    void serve();
    void served(const qel_rtg_shim_bind_ctx *bind, bool bound);
    // An update list applied to the table of table_id; the read of a page.
    void apply_update(uint32_t table_id, qel_rtg_shim_rlist_ctx *rlist);
    void fill_page(const ReadArgs &read);
    // Keeps what an accepted operation works on until it is provided.
    void pend(uint32_t op_id, const ReadArgs &args);
    uint32_t report_event(uint32_t client, std::unique_ptr<PendingEvent> event);
    // An event's walk (its reports to the client) and its end.
    uint32_t walk_event(const qel_rtg_shim_event_rec *rec);
    void end_event(const qel_rtg_shim_event_rec *rec);

    Options opts_;
    qel_rtg_shim_registration reg_;
    std::atomic<const qel_rtg_shim_info *> info_{nullptr};
    Calls calls_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    std::vector<uint32_t> held_;
    bool stop_ = false;

    // The tables, what updates brought, the backed lists and events.
    std::mutex tables_mu_;
    std::map<uint32_t, std::map<Route::Key, Route>> tables_;
    std::map<std::string, uint32_t> seen_;
    std::vector<std::string> pushed_;
    uint32_t batch_ends_ = 0;
    uint32_t updates_ = 0;
    size_t live_lists_ = 0;
    std::map<uint32_t, ReadArgs> pending_;  // accepted updates and reads by op id
    std::map<uint64_t, std::unique_ptr<PendingEvent>> events_;
    uint64_t next_event_ = 1;

    // The kernel's tables, and the route events asked for: client ->
    // table id -> route-table handle.
    std::unique_ptr<class KernelRoutes> kernel_;
    std::map<uint32_t, std::map<uint32_t, uint32_t>> route_events_;
    void kernel_event(uint32_t table, const Route &route, bool deleted);
    void kernel_resync();

    std::thread thread_;
};

}  // namespace qel::nettest
