// Internal: the records of the routing service, its registry, handle pools,
// job kinds and its area of an operation context.
//
// Client bindings, route-table bindings and events live in id-manager
// pools and are reached only through their handles with references; each
// pool's destructor ends its record with the last reference. The provider
// entries of the registry live from registration to deregistration, which
// is refused while any client binding refers to its entry.
#pragma once

#include <qel/qel_async.h>
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <atomic>
#include <cstdint>

#include "retained.h"

namespace qel::rtg {

// Kind words of the routing records.
inline constexpr uint32_t kShimMagic = 0x6910fe91u;
inline constexpr uint32_t kClientMagic = 0x6910fe92u;
inline constexpr uint32_t kRtableMagic = 0x6910fe93u;
inline constexpr uint32_t kEventMagic = 0x6910fe94u;
inline constexpr uint32_t kRlistMagic = 0x6910fe95u;
inline constexpr uint32_t kRouteMagic = 0x6910fe96u;
inline constexpr uint32_t kNhMagic = 0x6910fe97u;
inline constexpr uint32_t kGetterMagic = 0x6910fe98u;
inline constexpr uint32_t kFilterMagic = 0x6910fe99u;

// Result codes.
inline constexpr uint32_t kNotAllowed = 0xa0000001u;
inline constexpr uint32_t kStopped = 0xa0000004u;
inline constexpr uint32_t kRefused = 0xa0000005u;
inline constexpr uint32_t kNoEnt = 0xa0000002u;
inline constexpr uint32_t kTooMany = 0xa0000007u;
inline constexpr uint32_t kNoMem = 0xa000000cu;
inline constexpr uint32_t kBadText = 0xa000000eu;
inline constexpr uint32_t kBusy = 0xa0000010u;
inline constexpr uint32_t kExists = 0xa0000011u;
inline constexpr uint32_t kInvalid = 0xa0000016u;
inline constexpr uint32_t kFull = 0xa000001cu;
inline constexpr uint32_t kWrongOpcode = 0xa000002au;
inline constexpr uint32_t kUnset = 0xa000003du;
inline constexpr uint32_t kMarker = 0xa000004au;
inline constexpr uint32_t kNotSupported = 0xa0000061u;
inline constexpr uint32_t kNotUp = 0xa000006bu;
inline constexpr uint32_t kNoTable = 0xa000006fu;
inline constexpr uint32_t kNotWalked = 0xa000007du;
inline constexpr uint32_t kStorageFull = 0x40000069u;

// Binding states.
inline constexpr uint32_t kBound = 0;
inline constexpr uint32_t kUp = 1;

// Job kinds on a client's queue beside the completion (kind 0).
inline constexpr qel_client_job_kind kJobRepopulate = 1;
inline constexpr qel_client_job_kind kJobBindStatus = 2;
inline constexpr qel_client_job_kind kJobFlowControl = 3;
inline constexpr qel_client_job_kind kJobEvent = 4;

}  // namespace qel::rtg

// One provider route-list table per usage: the handlers a list of that
// usage calls (absent ones are null).
struct qel_rtg_shim_rlist_ops {
    qel_rtg_rlist_create_fn create;
    qel_rtg_rlist_fn del;
    qel_rtg_rlist_fn reset;
    qel_rtg_rlist_count_fn get_num_routes;
    qel_rtg_rlist_push_route_fn push_back_route;
    qel_rtg_rlist_push_nh_fn push_back_nh;
    qel_rtg_rlist_append_route_fn append_route;
    qel_rtg_rlist_append_nh_fn append_nh;
    qel_rtg_rlist_read_route_fn get_first_route;
    qel_rtg_rlist_read_route_fn get_next_route;
    qel_rtg_rlist_read_route_fn get_last_route;
    qel_rtg_rlist_read_nh_fn get_first_nh;
    qel_rtg_rlist_read_nh_fn get_next_nh;
};

// A registered provider: its handlers (copied from the registration in
// its order) and its info. Lives from registration to deregistration.
struct qel_rtg_shim_entry {
    uint32_t magic;  // kShimMagic
    uint32_t shim_id;
    uint32_t index;  // its registry slot, 0-5
    qel_rtg_shim_fn init;
    qel_rtg_shim_fn fini;
    qel_rtg_shim_bind_sync_fn bind_sync;
    qel_rtg_shim_bind_async_fn bind_async;
    qel_rtg_shim_bind_sync_fn unbind;
    qel_rtg_shim_rtable_sync_fn bind_rtable_sync;
    qel_rtg_shim_rtable_async_fn bind_rtable_async;
    qel_rtg_shim_rtable_sync_fn unbind_rtable;
    qel_rtg_shim_find_id_fn rtable_find_id;
    qel_rtg_shim_get_attr_fn rtable_get_attr;
    qel_rtg_shim_rtable_upd_sync_fn rtable_upd_sync;
    qel_rtg_shim_rtable_upd_async_fn rtable_upd_async;
    qel_rtg_shim_get_routes_sync_fn get_routes_sync;
    qel_rtg_shim_get_routes_async_fn get_routes_async;
    qel_rtg_shim_callbacks_fn register_callbacks;
    qel_rtg_shim_callbacks_fn deregister_callbacks;
    qel_rtg_shim_event_tbl_sync_fn event_tbl_upd_sync;
    qel_rtg_shim_event_tbl_async_fn event_tbl_upd_async;
    qel_rtg_shim_event_rte_sync_fn event_rte_upd_sync;
    qel_rtg_shim_event_rte_async_fn event_rte_upd_async;
    qel_rtg_shim_event_aux_fn event_aux_upd_sync;
    qel_rtg_shim_event_aux_fn event_aux_upd_async;
    qel_rtg_shim_event_fn event_walk;
    qel_rtg_shim_event_fn event_dtor;
    // Update list, getter list, event list (never filled); read them
    // through qel::rtg::rlist_ops.
    qel_rtg_shim_rlist_ops rlist_ops[3];
    qel_rtg_shim_info *info;
    // Client bindings that chose this provider and are not freed yet.
    mutable std::atomic<uint32_t> bindings;
    // Provider-backed lists (getters' included) not deleted yet: they call
    // the tables above, and a list outlives its binding.
    mutable std::atomic<uint32_t> lists;
};

// A client binding.
struct qel_rtg_bind_ctx_ {
    uint32_t magic;  // kClientMagic
    uint32_t handle;
    std::atomic<uint32_t> state;  // kBound, kUp
    uint32_t protocol;
    char *tag;  // 128 bytes, or null
    uint32_t afi;
    uint32_t scheme;
    uint32_t safi;
    uint32_t value1;
    uint32_t value2;
    uint32_t hold_time;
    qel_dm_handle qdm;
    qel_rtg_repopulate_cb repopulate;
    qel_rtg_flow_control_lifted_cb flow_control_lifted;
    uint32_t options;
    void *user_data;
    qel_rtg_bind_status_watch watch;  // all zero without a watch
    uint32_t route_type;
    qel_client_queue rtg_client_event;  // when qdm is set
    bool has_queue;
    const qel_rtg_shim_entry *entry;    // the provider chosen at bind
    qel_rtg_shim_bind_ctx *shim_bind;   // the provider's per-client record
    qel_rtg_shim_reg_ctx *shim_reg;     // while event callbacks are registered
    // The event callbacks: event_cb set claims the registration; a report
    // on another thread reads them.
    std::atomic<qel_rtg_event_cb> event_cb;
    std::atomic<void *> event_user_data;
    std::atomic<qel_rtg_event_tbl_cb> tbl_cb;
    std::atomic<qel_rtg_event_rte_cb> rte_cb;
    std::atomic<qel_rtg_event_res_cb> res_cb;
    // Set under the bind mutex once the duplicate check passed: only
    // admitted bindings count as duplicates of a new one.
    bool admitted;
    // Set when its unbind starts: its drain job stops.
    std::atomic<bool> unbinding;
};

// A route-table binding.
struct qel_rtg_rtable_ctx_ {
    uint32_t magic;  // kRtableMagic
    uint32_t handle;
    std::atomic<uint32_t> state;  // kBound, kUp
    uint32_t client_handle;
    uint32_t table_id;
    uint32_t unbind_value;                  // QEL_RTG_UNBIND_
    qel_rtg_shim_rtable_ctx *shim_rtable;  // freed with the binding
};

// An event reported by the provider. Only the walk that moved its state
// from 0 to 1 writes the walk's fields, on the walking thread.
struct qel_rtg_event_ctx_ {
    uint32_t magic;  // kEventMagic
    uint32_t handle;
    uint32_t client_handle;
    std::atomic<uint32_t> state;  // 0 reported, 1 being walked, 2 walked or withdrawn
    qel_rtg_shim_event_rec *rec;  // freed with the event
    void *walk_user_data;
    uint32_t stop_code;  // a client callback's non-zero answer
    uint64_t routes;     // routes delivered
};

namespace qel::rtg {

// Event states.
inline constexpr uint32_t kEventReported = 0;
inline constexpr uint32_t kEventWalking = 1;
inline constexpr uint32_t kEventDone = 2;

// ---- Pools (rtg_start.cpp) ----

// The pools' handles, 0 while absent.
qel_idm_pool_handle client_pool() noexcept;
qel_idm_pool_handle rtable_pool() noexcept;
qel_idm_pool_handle event_pool() noexcept;

// ---- Registry (rtg_shim_registry.cpp) ----

// The provider serving a client of these attributes, or null.
qel_rtg_shim_entry *select_shim(uint32_t afi, uint32_t safi, uint32_t options) noexcept;
// The route-list table of an entry for a usage: empty until the provider
// registered its route-list operations.
const qel_rtg_shim_rlist_ops &rlist_ops(const qel_rtg_shim_entry &entry, uint32_t usage) noexcept;

// Traces a handler's start (op id 0 outside an operation).
void trace_handler_start(const qel_rtg_shim_entry &entry, uint32_t op_id, const char *name,
                         uint32_t client_handle) noexcept;
// Traces a handler's end; returns rc.
uint32_t trace_handler_end(const qel_rtg_shim_entry &entry, uint32_t op_id, const char *name,
                           uint32_t rc) noexcept;
// A handler call between its two records.
template <class Fn>
uint32_t call_handler(const qel_rtg_shim_entry &entry, uint32_t op_id, const char *name, uint32_t client,
                      Fn &&fn) {
    trace_handler_start(entry, op_id, name, client);
    return trace_handler_end(entry, op_id, name, fn());
}

// ---- Bindings (rtg_bind.cpp, rtg_rtable.cpp) ----

// The binding of a handle with a reference, or null (no record).
qel_rtg_bind_ctx *retain_client(uint32_t handle) noexcept;
void release_client(uint32_t handle) noexcept;
qel_rtg_rtable_ctx *retain_rtable(uint32_t handle) noexcept;
void release_rtable(uint32_t handle) noexcept;

// The pools' destructors.
void destroy_binding(void *binding, void *) noexcept;
void destroy_rtable(void *rtable, void *) noexcept;
void destroy_event(void *event, void *) noexcept;

// Ends every route-table binding and event of a client (unbind value for
// its tables), as an unbind or a binding going down does.
void end_client_tables_and_events(qel_rtg_bind_ctx *binding, uint32_t unbind_value) noexcept;
// Ends one event of the binding's, retained by the caller, as an unbind
// does: withdrawn, then, unless a walk has it (which ends it itself), state
// 2 and the provider's destructor; the caller's reference is dropped. 0,
// or the withdraw's failure (nothing else done).
uint32_t end_event(qel_rtg_bind_ctx *binding, qel_rtg_event_ctx *event) noexcept;
qel_rtg_event_ctx *retain_event(uint32_t handle) noexcept;
void release_event(uint32_t handle) noexcept;

// A binding, route table or event a retain_* lookup retained, released when
// the holder goes.
using HeldClient = Retained<qel_rtg_bind_ctx, release_client>;
using HeldRtable = Retained<qel_rtg_rtable_ctx, release_rtable>;
using HeldEvent = Retained<qel_rtg_event_ctx, release_event>;
inline HeldClient hold_client(uint32_t handle) noexcept { return {handle, retain_client(handle)}; }
inline HeldRtable hold_rtable(uint32_t handle) noexcept { return {handle, retain_rtable(handle)}; }
inline HeldEvent hold_event(uint32_t handle) noexcept { return {handle, retain_event(handle)}; }

// A route table and its client as rtg_retain_and_check_bindings retains
// them, both released (rtg_release_bindings) when the holder goes.
class HeldBindings {
public:
    HeldBindings() noexcept = default;
    ~HeldBindings() { rtg_release_bindings(&binding_, &rtable_); }
    HeldBindings(const HeldBindings &) = delete;
    HeldBindings &operator=(const HeldBindings &) = delete;

    // 0 with both held, or the retain's code with none.
    uint32_t retain(uint32_t rtable_handle) noexcept {
        return rtg_retain_and_check_bindings(rtable_handle, &binding_, &rtable_);
    }
    qel_rtg_bind_ctx *binding() const noexcept { return binding_; }
    qel_rtg_rtable_ctx *rtable() const noexcept { return rtable_; }

private:
    qel_rtg_bind_ctx *binding_ = nullptr;
    qel_rtg_rtable_ctx *rtable_ = nullptr;
};
// True when a route-table handle an operation carried is withdrawn, or
// cannot be tested (recorded): the operation's result is then not handed
// out.
bool rtable_withdrawn(uint32_t handle) noexcept;
// The first live route-table binding of a client for a table id, retained
// (its handle in *handle), or null.
qel_rtg_rtable_ctx *retain_client_table(uint32_t client, uint32_t table_id, uint32_t *handle) noexcept;
// Ends the client's pending operations other than its bind.
void end_client_ops(uint32_t client_handle) noexcept;

// The result fetch of every routing _get_result: the operation of handle,
// of opcode and with its result provided, retained and locked in *ctx; the
// caller reads it and ends it with qel_async_impl_withdrawn_ctx. Otherwise
// its code (QEL_ASYNC_PENDING before the result), the operation left as it
// was.
uint32_t fetch_result(const qel_async_handle *handle, uint32_t opcode, qel_async_ctx **ctx) noexcept;

// The integrity check of every record handed in: a wrong kind word stops
// the process.
[[noreturn]] void bad_magic(const char *kind, uint32_t value, const char *fn, int line) noexcept;
// The provider entry of a binding handed in, both checked (RTG_ENTRY_OF).
const qel_rtg_shim_entry &entry_of(const qel_rtg_bind_ctx *binding, const char *fn, int line) noexcept;

// The end of a record a pool's destructor frees: kind word cleared.
template <class Record>
void free_record(Record *r) noexcept {
    r->magic = 0;
    r->~Record();
    qel_named_free(r);
}

// ---- The client's job queue (rtg_shim_queue.cpp) ----

extern const qel_client_service kClientService;

// Queues a job for the client (the job is the caller's again on failure).
uint32_t rtg_shim_queue_client_job(uint32_t client_handle, qel_dm_handle qdm, qel_client_job *job) noexcept;
// The drain job posted to the client's dispatch manager.
void rtg_shim_run_client_jobs(qel_dm_handle qdm, uint64_t client_handle, uint64_t) noexcept;

// ---- Operations (rtg_shim_ops.cpp, rtg_shim_provide.cpp) ----

// Routing's area of an operation context.
struct OpArea {
    qel_async_svc_head head;
    uint32_t rtable_handle;
    uint32_t shim_id;
    const qel_rtg_shim_entry *entry;
    // Binding references the provider's lookups took for the operation.
    uint32_t client_refs;
    uint32_t rtable_refs;
    uint32_t continue_flag;  // opcode 4
    uint8_t has_option;      // opcode 3: option holds the client's
    union {
        struct {
            qel_rtg_rtable_upd_option option;
            qel_rtg_rlist *rlist;
        } upd;
        struct {
            qel_rtg_rlist *rlist;
            qel_rtg_getter *getter;
        } get;
        shim_event_tbl_ctx *tbl;
        shim_event_rte_ctx *rte;
    } u;
};

OpArea &area(qel_async_ctx *ctx) noexcept;
// True for the opcodes of this service.
inline bool routing_opcode(uint32_t opcode) noexcept {
    return opcode >= QEL_RTG_OP_BIND && opcode <= QEL_RTG_OP_EVENT_TBL_UPD;
}

// Delivers a provided result (the context locked, its status filled):
// returns with it unlocked.
uint32_t rtg_shim_deliver_result(qel_async_ctx *ctx) noexcept;
// Drops the binding references the lookups took for the operation.
void release_op_bindings(qel_async_ctx *ctx) noexcept;

}  // namespace qel::rtg

#define RTG_ENTRY_OF(binding) ::qel::rtg::entry_of((binding), __func__, __LINE__)

#define RTG_CHECK_MAGIC(rec, value, kind)                                         \
    do {                                                                          \
        if ((rec)->magic != (value)) ::qel::rtg::bad_magic((kind), (rec)->magic, __func__, __LINE__); \
    } while (0)
