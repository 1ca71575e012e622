// Internal: what the policy service's sources share: its result codes, its
// records (event buffer, fatal kind-word check, handler traces), the
// registry's unlocked view, the pools, the operation area and the delivery
// hooks, the bindings and the key records behind handles.
#pragma once

#include <qel/qel_idm.h>
#include <qel/qel_plc.h>
#include <qel/qel_plc_shim.h>
#include <qel/qel_trace.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <cstdint>

#include "async_trace.h"
#include "client_queue.h"
#include "error_record.h"

namespace qel::plc {

inline constexpr cerrno kNotPermitted = QEL_PLC_ERR_NOT_PERMITTED;
inline constexpr cerrno kNotFound = QEL_PLC_ERR_NOT_FOUND;
inline constexpr cerrno kNoMemory = QEL_ASYNC_ERR_NO_MEMORY;
inline constexpr cerrno kBusy = QEL_PLC_ERR_BUSY;
inline constexpr cerrno kDuplicate = QEL_PLC_ERR_DUPLICATE;
inline constexpr cerrno kFull = QEL_PLC_ERR_FULL;
inline constexpr cerrno kInvalid = QEL_ASYNC_ERR_INVALID;
inline constexpr cerrno kWrongOpcode = QEL_PLC_ERR_WRONG_OPCODE;
inline constexpr cerrno kBadMagic = QEL_PLC_ERR_BAD_MAGIC;

inline constexpr uint32_t kMaxShims = QEL_PLC_MAX_SHIMS;

// The text of a code that stays valid beside another code's text.
using qel::net::async::CodeText;

// ---- Records (plc_trace.cpp) ----

// The policy event buffer (plc_dbg), or null when it cannot be opened.
qel_dt_buffer *event_buffer() noexcept;

// Event levels: start, stop, binds and unbinds; each operation's and
// handler's steps.
inline constexpr int kLifecycle = QEL_DT_LEVEL_INFO;
inline constexpr int kStep = QEL_DT_LEVEL_DEBUG;

// A record whose kind word is wrong: the record, then the process stops.
[[noreturn]] void bad_magic(const char *kind, uint32_t value, const char *func, int line) noexcept;

inline void check_entry(const qel_plc_shim_entry *e, const char *func, int line) noexcept {
    if (e->magic != QEL_PLC_SHIM_MAGIC) bad_magic("SHIM", e->magic, func, line);
}
inline void check_bind(const qel_plc_client_bind *b, const char *func, int line) noexcept {
    if (b->magic != QEL_PLC_CLIENT_BIND_MAGIC) bad_magic("CLIENT_BIND", b->magic, func, line);
}
#define PLC_CHECK_ENTRY(e) ::qel::plc::check_entry((e), __func__, __LINE__)
#define PLC_CHECK_BIND(b) ::qel::plc::check_bind((b), __func__, __LINE__)

// A handler call between its two trace lines ("starting", then "ended" with
// its status); the handler's status.
template <class Call>
cerrno traced_call(uint32_t op_id, const char *name, uint32_t client_handle, uint32_t shim_id, Call &&call);
void handler_starting(uint32_t op_id, const char *name, uint32_t client_handle, uint32_t shim_id) noexcept;
cerrno handler_ended(uint32_t op_id, const char *name, uint32_t shim_id, cerrno rc) noexcept;
// Before an asynchronous handler; before a sync handler is queued.
void async_starting(uint32_t op_id, uint32_t opcode, uint32_t shim_id) noexcept;
void sync_starting(uint32_t op_id, uint32_t opcode, uint32_t shim_id) noexcept;

template <class Call>
cerrno traced_call(uint32_t op_id, const char *name, uint32_t client_handle, uint32_t shim_id, Call &&call) {
    handler_starting(op_id, name, client_handle, shim_id);
    return handler_ended(op_id, name, shim_id, call());
}

// ---- Registry (plc_registry.cpp) ----

// The entry at a registry index, or null. Read without the registry's
// lock: the set of shims is fixed while the services run.
qel_plc_shim_entry *entry_at(uint32_t index) noexcept;
// Bit i set for each registered index i.
uint32_t registered_mask() noexcept;
// Calls fini of each registered shim below index limit.
void finish_shims(uint32_t limit) noexcept;
// A binding starts or stops holding the entry at index (deregistration is
// refused while one does).
void entry_users(uint32_t index, int delta) noexcept;
// The thread's current shim: false when it has none.
bool current_shim(uint16_t *shim_id) noexcept;
// 0, kInvalid (no key, or the value cannot be stored) or kNoMemory.
cerrno set_current_shim(uint16_t shim_id) noexcept;

// The op id an asynchronous handler of index gets.
inline uint32_t op_id_for_shim(uint32_t op_id, uint32_t index) noexcept {
    return op_id | (index << QEL_PLC_OP_ID_SHIM_SHIFT);
}

// ---- Pools (plc_pool.cpp) ----

// The id words of the service's pools, QEL_PLC_NO_POOL while absent.
struct PoolWords {
    qel_idm_pool_handle client = QEL_PLC_NO_POOL;
    qel_idm_pool_handle cmap = QEL_PLC_NO_POOL;
    qel_idm_pool_handle pmap = QEL_PLC_NO_POOL;
    qel_idm_pool_handle klass = QEL_PLC_NO_POOL;
    qel_idm_pool_handle caps_table = QEL_PLC_NO_POOL;
    qel_idm_pool_handle caps_pipeline = QEL_PLC_NO_POOL;
};
PoolWords &pools() noexcept;
// A pool's handle as other threads read it.
inline qel_idm_pool_handle pool_of(qel_idm_pool_handle &word) noexcept {
    return std::atomic_ref<qel_idm_pool_handle>(word).load(std::memory_order_acquire);
}

// ---- Operations (plc_deliver.cpp) ----

// The policy service's fields of an operation context.
struct OpArea {
    qel_async_svc_head head;
    uint32_t client_refs;  // binding references taken through get_bind_ctx
    uint8_t expected;      // bind: a bit per shim index handed the bind
    uint8_t reported;      // bind: a bit per shim index that reported
    qel_plc_shim_entry *entry;  // the target shim
    void *request;              // what the shim is handed
    uint32_t bind_status;       // bind: the reports' status so far
    void *extra;                // a request's own data
    // Called when the context is freed, before its binding reference goes:
    // what the operation holds ends with it.
    void (*on_free)(qel_async_ctx *ctx);
};

inline OpArea &area(qel_async_ctx *ctx) noexcept { return qel::net::service_area<OpArea>(ctx); }

// An operation's lock as a Lockable, for std::unique_lock. A path that
// hands the locked operation to plc_shim_deliver_result (which unlocks it)
// takes the lock out of the guard first.
class OpMutex {
public:
    explicit OpMutex(qel_async_ctx *ctx) noexcept : ctx_(ctx) {}
    void lock() noexcept { qel_async_impl_lock_op(ctx_); }
    void unlock() noexcept { qel_async_impl_unlock_op(ctx_); }

private:
    qel_async_ctx *ctx_;
};

// The service's side of the shared delivery and job queues.
extern const qel_client_service kService;

// A new operation of the binding's client: its context holds a reference on
// the binding until it is freed, so a shim that holds the operation can
// reach the binding and its bind records.
cerrno create_op(qel_plc_client_bind *bind, uint32_t opcode, const qel_async_req *req,
                 qel_async_handle *handle, qel_async_ctx **ctx) noexcept;
// The result fetch of every policy _get_result: 0 with the context
// retained and locked; the lookup's code, kWrongOpcode or QEL_ASYNC_PENDING
// otherwise (each recorded).
cerrno fetch_result(const qel_async_handle *handle, uint32_t opcode, qel_async_ctx **ctx) noexcept;
// Drops the client references an operation took through get_bind_ctx.
void release_client_refs(qel_async_ctx *ctx) noexcept;
// Ends every pending operation of a client other than its bind.
void end_client_ops(uint32_t client_handle) noexcept;
// Tells the binding's watch (if any) its bind status: a job on the client's
// dispatch manager, else a call on this thread.
void tell_watch(qel_plc_client_bind *bind, uint32_t status) noexcept;

// ---- Bindings (plc_bind.cpp, plc_bind_shim.cpp) ----

// The binding of a handle with a reference, or null (nothing recorded).
qel_plc_client_bind *retain_binding(uint32_t client_handle) noexcept;
void release_binding(uint32_t client_handle) noexcept;

// A client's binding held for a call; null, recorded with text under code,
// when the client has none.
class CallBinding {
public:
    CallBinding(uint32_t client, const char *text, const char *code) noexcept
        : client_(client), bind_(retain_binding(client)) {
        if (bind_ == nullptr) QEL_ERROR_RECORD(text, code);
    }
    ~CallBinding() {
        if (bind_ != nullptr) release_binding(client_);
    }
    CallBinding(const CallBinding &) = delete;
    CallBinding &operator=(const CallBinding &) = delete;
    qel_plc_client_bind *get() const noexcept { return bind_; }

private:
    uint32_t client_;
    qel_plc_client_bind *bind_;
};
// The pool's destructor.
void destroy_binding(void *bind, void *) noexcept;
// A shim's bind report: status counts for the shim at index, internal is
// the service's own outcome (0 for a shim's report).
cerrno bind_report(qel_async_ctx *ctx, uint32_t index, uint32_t status, uint32_t internal) noexcept;

// ---- Handles and keys (plc_handle.cpp) ----

// The record behind a handle the service made, the context of its pool id.
// Written whole before the id is taken, so walkers read it unlocked.
struct KeyRecord {
    qel_plc_key key;
    uint64_t prefix;  // the handle without its id: shim bits and bit 54
    qel_plc_client_ids owner;
    bool has_owner;        // not for class-default
    uint64_t pmap_handle;  // a class's policy map
};
// The handle of a key record under pool id id (without the inline bit).
inline uint64_t handle_of(const KeyRecord &k, qel_idm_id id) noexcept { return k.prefix | id; }

// An iterator's start, the same for both key tables but for its records.
struct ItrStartCodes {
    const char *no_out, *bad_filter, *no_client, *no_memory;
};
cerrno start_itr(uint32_t client_handle, uint32_t page_size, const struct qel_plc_itr_filter_ *filter,
                 struct qel_plc_itr_ **out, const ItrStartCodes &codes) noexcept;

// One iterator page over a key table: up to room entries after the
// iterator's position, the client's own handles appended to out. Moves the
// position on; returns the entries visited.
uint64_t walk_own_keys(qel_idm_pool_handle pool, const qel_plc_client_bind *bind, struct qel_plc_itr_ *itr,
                       uint64_t room, uint64_t *out, uint64_t *count) noexcept;

// What the library serves for shim shim_id from the key tables: the
// client's class maps or policy maps (bind its record for that shim) whose
// handle carries that shim's bits, counted without a list, else appended.
uint64_t collect_served_cmaps(const qel_plc_shim_bind_ctx *bind, uint32_t shim_id, qel_plc_handle_list *list) noexcept;
uint64_t collect_served_pmaps(const qel_plc_shim_bind_ctx *bind, uint32_t shim_id, qel_plc_handle_list *list) noexcept;

// Deletes the class handles whose key names the policy map: they go with
// their map, since no modify of it can remove them afterwards.
void delete_classes_of(uint64_t pmap_handle) noexcept;

// The pools' destructor.
void free_key(void *key, void *) noexcept;
// The class-default class map, made at start (0 while stopped).
uint64_t class_default_cmap() noexcept;
cerrno make_class_default(uint32_t shim_id) noexcept;
void drop_class_default() noexcept;

// ---- Rooms of shim-filled arrays (plc_room.cpp) ----

// Remembers that array has room for room entries (false: no memory). A
// null array has no room to remember.
bool note_room(const void *array, uint64_t room) noexcept;
// The arrays are freed or replaced.
void forget_rooms(std::initializer_list<const void *> arrays) noexcept;
// True when *count entries fit array (a null array is never read); else a
// record naming what, *count cut to the room, false.
bool within_room(const void *array, uint64_t *count, const char *what) noexcept;

// ---- Capability stores (plc_caps_store.cpp) ----

enum class CapsStore { kTable, kPipeline };
// The store's pool (made at start, freed at stop when empty).
cerrno caps_store_create(CapsStore store) noexcept;
void caps_store_free(CapsStore store) noexcept;
// Keeps record under its full 64-bit key: kDuplicate when the key is
// stored already, else the pool's code.
cerrno caps_store_put(CapsStore store, uint64_t key, void *record) noexcept;
// The record of a key with a reference (released with caps_store_release
// of *id), or null.
void *caps_store_retain(CapsStore store, uint64_t key, qel_idm_id *id) noexcept;
// The record after id prev (0: the first) in store order, with a reference.
void *caps_store_next(CapsStore store, qel_idm_id prev, qel_idm_id *id) noexcept;
void caps_store_release(CapsStore store, qel_idm_id id) noexcept;

}  // namespace qel::plc

// An event record of the policy service, at a level the buffer must admit
// (arguments are evaluated only then).
#define PLC_EVENT(level, ...)                                                \
    do {                                                                     \
        qel_dt_buffer *plc_buf_ = ::qel::plc::event_buffer();                \
        if (qel_dt_trace_enabled(plc_buf_, (level)))                         \
            QEL_DT_LOG(nullptr, plc_buf_, (level), __VA_ARGS__);             \
    } while (0)
