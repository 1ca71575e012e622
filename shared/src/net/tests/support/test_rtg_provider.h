// A routing provider for tests and benchmarks, scriptable: which member of
// each handler pair it registers, its masks and options, what each
// operation answers, whether its asynchronous handlers provide at once on
// the provider's own thread or keep the operation for the test, and
// reports made from that thread. It counts every handler call.
//
// It uses the exported names of libqel only. Each provider registers under
// its own shim id; handlers find their provider by it.
#pragma once

#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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
    };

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
    uint32_t register_shim() { return qel_rtg_shim_register(&reg_); }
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
    static RtgProvider *of(const qel_rtg_shim_info *info);
    void accepted(uint32_t op_id, uint32_t status);
    void before_sync();
    void serve();

    Options opts_;
    qel_rtg_shim_registration reg_;
    std::atomic<const qel_rtg_shim_info *> info_{nullptr};
    Calls calls_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    std::vector<uint32_t> held_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qel::nettest
