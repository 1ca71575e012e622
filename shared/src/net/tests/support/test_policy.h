// A scriptable policy provider for tests and benchmarks: shims 1 to 6,
// each with a script that says which slot of each pair it offers and how it
// answers, a thread of its own from which it reports, and counters of the
// calls it got. It uses the library's exported names only.
//
// The registry is process-wide: use it in a process (a test's child) that
// registers each shim once.
#pragma once

#include <qel/qel_plc_caps.h>
#include <qel/qel_plc_query.h>
#include <qel/qel_plc_shim.h>
#include <qel/qel_plc_stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace qel::nettest {

// Which slot of a sync/async pair a shim offers.
enum class Slot { kAbsent, kSync, kAsync };

// How a shim answers a set request: it reads every operation, class and
// element, writes their statuses, and gives each created object a handle.
struct SetScript {
    uint32_t op_status = 0;    // each operation's and class's status
    uint32_t elem_status = 0;  // each element's status
    uint32_t overall = 0;      // the reported result
    bool own_handles = false;  // created objects get the shim's own values, without keys
    bool hold = false;         // async: keep requests until release_sets()
};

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
    SetScript set;
    // Capability answers: each offers its slot when set, and is called
    // with the handler's outputs and the shim index.
    std::function<cerrno(qel_plc_table_caps ***, uint32_t *, uint32_t)> table_caps;
    std::function<cerrno(qel_plc_pipeline_caps ***, uint32_t *, uint32_t)> pipeline_caps;
    std::function<cerrno(void *)> global_caps;
    // Statistics, their clearing and client data: an entry per class asked
    // with the class's handle without its shim bits, a match and a police
    // action element where their categories are asked, and stat_status;
    // the clear word 0xc1ea0000 | shim id; two client-data entries whose
    // first byte is the shim id.
    Slot stat = Slot::kAbsent;
    Slot clear = Slot::kAbsent;
    Slot client_data = Slot::kAbsent;
    uint32_t stat_status = 0;
    // Class-map get-handles: handles handles whose low word is
    // shim id << 8 | n (n from 1), and status handles_status; absent, the
    // library serves the shim from its key table.
    Slot cmap_handles = Slot::kAbsent;
    // Class-map content: by handle, each entry's first word is the handle
    // asked and its name "map<i>"; by name, handle 0x400 + the length of
    // the name the shim got. Status handles_status.
    Slot cmap_get = Slot::kAbsent;
    Slot cmap_by_name = Slot::kAbsent;
    uint32_t handles = 3;
    uint32_t handles_status = 0;
    // Policy-map get-handles as for class maps (from handles_base when it
    // is set); the filter's words and targets are counted.
    Slot pmap_handles = Slot::kAbsent;
    uint64_t handles_base = 0;
    // Policy-map content by handle: one entry per class asked, its first
    // word the option, its class-map handle 0x70 + i (flag 4), the name
    // "pmap"; by name, handle 0x500 + the length of the name the shim got.
    Slot pmap_get = Slot::kAbsent;
    Slot pmap_by_name = Slot::kAbsent;
    // Class get-handles: two classes (m + 1) << 4 | k for map m.
    Slot class_handles = Slot::kAbsent;
    // Added to every count an answer of the shim reports (get-handles,
    // content, class lists, statistics, client data) once it is filled: a
    // shim that claims more than it was given room for.
    uint64_t overstate = 0;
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
    std::atomic<uint32_t> sets{0};        // set requests answered
    std::atomic<uint32_t> set_ops{0};     // operations and classes answered
    std::atomic<uint32_t> set_elems{0};   // elements answered (values of multi-value matches too)
    std::atomic<uint32_t> set_shim{0};    // the shim's id as the last set handler saw it
    std::atomic<uint32_t> table_caps{0};  // capability handlers called
    std::atomic<uint32_t> pipeline_caps{0};
    std::atomic<uint32_t> global_caps{0};
    std::atomic<uint32_t> stats{0};  // statistics queries answered
    std::atomic<uint32_t> clears{0};
    std::atomic<uint32_t> client_datas{0};
    std::atomic<uint32_t> stat_categories{0};  // the last statistics request's
    std::atomic<uint64_t> stat_classes{0};     // and its class count
    std::atomic<uint32_t> pmap_queries{0};     // policy-map and class queries answered
    std::atomic<uint32_t> filter_type{0};      // the last get-handles filter's client type,
    std::atomic<uint32_t> filter_selector{0};  // its selector
    std::atomic<uint32_t> filter_targets{0};   // and its targets
    std::atomic<uint64_t> pmap_get_classes{0};  // the last by-handle request's class count,
    std::atomic<uint64_t> pmap_get_first{0};    // its first class,
    std::atomic<uint32_t> pmap_get_option{0};   // and its option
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
    // Set requests the shim holds; answers them from the shim's thread.
    size_t held_sets(uint32_t id);
    void release_sets(uint32_t id);
    // Handles the shim made for created objects, in the order made.
    std::vector<uint64_t> made_handles(uint32_t id);
    // What the shim's set reports answered, in report order.
    std::vector<cerrno> set_results(uint32_t id);

    // Runs fn on the shim's thread, after what was posted before.
    void post(uint32_t id, std::function<void()> fn);
    // Waits until every shim's thread has run what was posted.
    void quiesce();

private:
    TestPolicy() = default;
};

}  // namespace qel::nettest
