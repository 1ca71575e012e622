// A scriptable policy provider for tests and benchmarks: shims 1 to 6,
// each with a script that says which slot of each pair it offers and how it
// answers, a thread of its own from which it reports, and counters of the
// calls it got. It uses the library's exported names only.
//
// The registry is process-wide: use it in a process (a test's child) that
// registers each shim once.
#pragma once

#include <qel/qel_plc_shim.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace qel::nettest {

// Which slot of a sync/async pair a shim offers.
enum class Slot { kAbsent, kSync, kAsync };

struct PolicyScript {
    Slot bind = Slot::kSync;
    // What the async bind handler returns: 0 accepts (the report follows
    // from the shim's thread), QEL_SHIM_BIND_PENDING, or a refusal.
    cerrno accept = 0;
    // The bind status the shim reports (the sync handler returns it).
    uint32_t status = 0;
    // Async: keep accepted binds until release() instead of reporting.
    bool hold = false;
    // Async: reports made for each accepted bind (2: a second one).
    int reports = 1;
    // Async: report through plc_shim_set_op_result, which records the
    // status as the service's own outcome too.
    bool report_as_result = false;
    bool with_init = true;
    cerrno init_status = 0;
    bool with_fini = true;
    Slot cmap_set = Slot::kSync;
    Slot pmap_set = Slot::kSync;
};

struct PolicyShimCounts {
    std::atomic<uint32_t> init{0};
    std::atomic<uint32_t> fini{0};
    std::atomic<uint32_t> binds{0};
    std::atomic<uint32_t> unbinds{0};
    std::atomic<uint32_t> reports{0};  // bind reports made
    std::atomic<qel_dm_handle> init_qdm{0};  // the info's dispatch manager at init
    std::atomic<uint32_t> last_unbound{0};   // client handle of the last unbind
    std::atomic<qel_plc_shim_bind_ctx *> last_bind{nullptr};  // the last bind's record
};

class TestPolicy {
public:
    static TestPolicy &instance();

    // The registration of shim id with the script's handlers.
    static qel_plc_shim_registration registration(uint32_t id, const PolicyScript &script);
    // Registers shim id (1 to 6) with the script: the registration's result.
    cerrno add(uint32_t id, const PolicyScript &script = {});
    // Changes a registered shim's answers for later calls.
    void set_script(uint32_t id, const PolicyScript &script);

    PolicyShimCounts &counts(uint32_t id);
    // What the shim's bind reports answered, in report order.
    std::vector<cerrno> report_results(uint32_t id);
    // The thread the shim reports from.
    std::thread::id thread_of(uint32_t id);

    // Op ids (with the shim bits) of binds the shim holds.
    std::vector<uint32_t> held(uint32_t id);
    // Reports status for each held bind from the shim's thread.
    void release(uint32_t id, uint32_t status);
    // Runs fn on the shim's thread, after what was posted before.
    void post(uint32_t id, std::function<void()> fn);
    // Waits until every shim's thread has run what was posted.
    void quiesce();

private:
    TestPolicy() = default;
};

}  // namespace qel::nettest
