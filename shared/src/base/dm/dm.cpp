// Dispatch manager object: one-time set-up, handles, the process list and
// the default QDM, create and destroy, the node pool, the per-thread context
// key and the debug switch.
#include <qel/qel_cerrno.h>
#include <qel/qel_dm.h>
#include <qel/qel_ppm.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "dm_internal.h"
#include "errno_values.h"
#include "scope_guard.h"

extern "C" {
// The start value is a placeholder. Whether the key may be used is told by qdm_key_ready, not by
// comparing against -1.
QEL_API pthread_key_t qdm_key = static_cast<pthread_key_t>(-1);
}

namespace {

constexpr uint32_t kPoolNotCreated = 0xffff;
constexpr uint32_t kEventBufferSize = 0x8000;
constexpr const char *kEventBufferName = "qel.dm.buffer.events";

// Guards the one-time set-up, the process list and the choice of the default QDM.
std::mutex qdm_global_mutex;
// Read without the global mutex by every look-up, hence atomics.
std::atomic<uint32_t> qdm_global_idm_pool{kPoolNotCreated};
std::atomic<qel_dt_buffer *> qdm_event_buffer{nullptr};
std::atomic<bool> qdm_key_ready{false};
std::atomic<int> qdm_debug_enabled{0};
// Cached answer of qel_dm_get_handle; 0 means none is chosen and the list must be searched.
std::atomic<qel_dm_handle> qdm_default{0};
// Process list (global mutex).
qel_dm_object *qdm_head = nullptr;
qel_dm_object *qdm_tail = nullptr;

// Declared early because global_setup registers it as the key's destructor.
void free_ctx(void *p);

// Undoes make_object: for an object that never got an id, and the last
// step of freeing one that did.
void unmake_object(qel_dm_object *qdm) {
    // Takes things down in the reverse of the order make_object built them, with the memory that
    // holds them last.
    qel_hashset_free(&qdm->fds);
    (void)qel_mem_chunk_destroy(qdm->pool);
    pthread_cond_destroy(&qdm->cond);
    pthread_mutex_destroy(&qdm->mu);
    qel_named_free(qdm);
}

// Tears down an object whose last reference went (the id pool's destructor).
void free_object(void *ctx, void *) {
    // The lists must be emptied before unmake_object, which destroys the pool their nodes come
    // from.
    auto *qdm = static_cast<qel_dm_object *>(ctx);
    qel::dm::fds_free(qdm);
    qel_dm_pf_cleanup(qdm);
    qel::dm::jobs_free(qdm);
    qel::dm::messages_free(qdm);
    if (qdm->tp_attr != nullptr) qel_named_free(qdm->tp_attr);
    unmake_object(qdm);
}

// The descriptor number is the hash. Both callbacks read nothing but fd, so a probe node needs
// only that member set.
uint32_t fd_hash(const void *elem, void *) {
    return static_cast<uint32_t>(static_cast<const qel_dm_fd_node *>(elem)->fd);
}

bool fd_equal(const void *probe, const void *elem, void *) {
    return static_cast<const qel_dm_fd_node *>(probe)->fd ==
           static_cast<const qel_dm_fd_node *>(elem)->fd;
}

// Id pool, event buffer and key, made once. 0, 12 when the pool cannot be
// made, or the key's error.
int global_setup() noexcept {
    // Concurrent first creators take turns here. Each part has its own test, so after a failure
    // the next call makes only what is still absent: if the key fails, the pool stays and is not
    // made again.
    std::lock_guard lock(qdm_global_mutex);
    if (qdm_global_idm_pool.load(std::memory_order_relaxed) == kPoolNotCreated) {
        int32_t max = QEL_PPM_QDM_MAX_INSTANCES_DEFAULT;
        if (qel_ppm_get_integer(QEL_PPM_QDM_MAX_INSTANCES, QEL_PPM_QDM_MAX_INSTANCES_DEFAULT,
                                &max) != 0)
            max = QEL_PPM_QDM_MAX_INSTANCES_DEFAULT;
        qel_idm_pool_handle pool = 0;
        // A limit of zero or less is refused before the cast, since -1 would turn into 4294967295.
        if (max <= 0 || qel_idm_pool_create("QDM id manager", uint32_t(max), 0, &pool) != 0)
            return ENOMEM;
        (void)qel_idm_set_destructor(pool, free_object, nullptr);
        // Stored after the destructor is set. The release store pairs with the acquire load in
        // pool_handle, so a thread that sees the handle also sees a fully prepared pool.
        qdm_global_idm_pool.store(pool, std::memory_order_release);
    }
    if (qdm_event_buffer.load(std::memory_order_relaxed) == nullptr) {
        // Tracing is best effort: without its buffer a QDM still works.
        qel_dt_buffer *buf = nullptr;
        if (qel_dt_buffer_init(&buf, kEventBufferName, kEventBufferSize, kEventBufferSize) == 0)
            qdm_event_buffer.store(buf, std::memory_order_release);
    }
    if (!qdm_key_ready.load(std::memory_order_relaxed)) {
        int rc = pthread_key_create(&qdm_key, free_ctx);
        if (rc != 0) {
            QEL_ERROR_RECORD("%s create TLS key rc=%d", "QDM5", rc);
            return rc;
        }
        // Set after qdm_key is written, so a reader that loads true with acquire also sees the
        // real key.
        qdm_key_ready.store(true, std::memory_order_release);
    }
    return 0;
}

// A thread that leaves with an event it never dispatched gives it back, so
// the self-pipe or descriptor is not left disarmed.
void free_ctx(void *p) {
    auto *tc = static_cast<qel_dm_thread_ctx *>(p);
    if (tc->event_kind != QDM_EVENT_NONE) {
        // The reference is declared before the lock, so the mutex is unlocked before the reference
        // goes. If the QDM no longer exists, only the context is freed.
        qel::dm::Ref qdm(tc->handle);
        if (qdm) {
            qel::dm::Lock lock(qdm.get());
            qel::dm::abandon_event(qdm.get(), tc);
        }
    }
    qel_named_free(tc);
}

// Appending keeps creation order, so the default search finds the oldest suitable QDM first.
void list_append(qel_dm_object *qdm) {
    std::lock_guard lock(qdm_global_mutex);
    qdm->next = nullptr;
    if (qdm_tail != nullptr)
        qdm_tail->next = qdm;
    else
        qdm_head = qdm;
    qdm_tail = qdm;
}

// The list is singly linked, so the walk carries the previous node. Removing B from A, B makes A
// the tail; removing a sole entry leaves head and tail null. An object that is not listed changes
// nothing in the list.
void list_remove(qel_dm_object *qdm) {
    std::lock_guard lock(qdm_global_mutex);
    qel_dm_object *prev = nullptr;
    for (qel_dm_object *it = qdm_head; it != nullptr; prev = it, it = it->next) {
        if (it != qdm) continue;
        if (prev != nullptr)
            prev->next = it->next;
        else
            qdm_head = it->next;
        if (qdm_tail == it) qdm_tail = prev;
        it->next = nullptr;
        break;
    }
    // Drops the cached default along with the list entry, under the same mutex, so a later search
    // cannot choose this object again.
    if (qdm_default.load(std::memory_order_relaxed) == qdm->handle)
        qdm_default.store(0, std::memory_order_relaxed);
}

// Object without id or back end, or 0 with *out; each failure undoes what
// was made before it.
int make_object(const char *name, uint32_t flags, qel_dm_object **out) {
    auto *qdm = static_cast<qel_dm_object *>(qel_named_calloc(1, sizeof(qel_dm_object), QEL_MEM_QDM));
    if (qdm == nullptr) {
        QDM_NO_MEMORY("QDM6");
        return ENOMEM;
    }
    // On an early return the guards run in reverse order of declaration, undoing exactly the steps
    // that had succeeded.
    qel::ScopeGuard free_qdm([qdm] { qel_named_free(qdm); });
    QDM_TRACE(3, "initializing a new QDM qdmh=%p, name=%s, flags=0x%x", static_cast<void *>(qdm),
              name != nullptr ? name : "", flags);
    // The zero left by calloc is a valid descriptor number, so "not open" has to be written as -1.
    qdm->epfd = qdm->pipe_rd = qdm->pipe_wr = -1;
    // Adaptive: the mutex is held for a few list operations at a time, so a
    // contender spins briefly instead of sleeping in the kernel.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    int rc = pthread_mutex_init(&qdm->mu, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        QEL_ERROR_RECORD("%s qel_thread_mutex_init rc=%d", "QDM7", rc);
        return rc;
    }
    qel::ScopeGuard destroy_mu([qdm] { pthread_mutex_destroy(&qdm->mu); });
    rc = pthread_cond_init(&qdm->cond, nullptr);
    if (rc != 0) {
        QEL_ERROR_RECORD("%s qel_thread_cond_init rc=%d", "QDM8", rc);
        return rc;
    }
    qel::ScopeGuard destroy_cond([qdm] { pthread_cond_destroy(&qdm->cond); });
    // Every node is taken and returned with the QDM's mutex held, so the
    // pool needs no mutex of its own.
    qdm->pool = qel_mem_chunk_create(qel::dm::kNodeSize, 32,
                                     QEL_MEM_CHUNK_GROWABLE | QEL_MEM_CHUNK_BACKPTR |
                                         QEL_MEM_CHUNK_ZERO | QEL_MEM_CHUNK_NO_MUTEX,
                                     nullptr, 0, "QDM chunks");
    if (qdm->pool == nullptr) {
        QDM_NO_MEMORY("QDM9");
        return ENOMEM;
    }
    qel::ScopeGuard destroy_pool([qdm] { (void)qel_mem_chunk_destroy(qdm->pool); });
    rc = qel_hashset_create(&qdm->fds, nullptr, offsetof(qel_dm_fd_node, link), fd_hash, fd_equal,
                            nullptr);
    // The hash set is the last step that can fail, so it has no guard of its own.
    if (rc != 0) {
        QEL_ERROR_RECORD("%s qel_hashset_create rc=%d", "QDM10", rc);
        return rc;
    }
    // From here the object is complete and the caller owns it; unmake_object takes over the work
    // of the guards.
    destroy_pool.dismiss();
    destroy_cond.dismiss();
    destroy_mu.dismiss();
    free_qdm.dismiss();
    // An empty list head links to itself, which is what qel_dm_list_free tests for, so the zeroed
    // memory alone is not an empty list.
    qel_dqueue_init(&qdm->jobs, nullptr);
    qel_dqueue_init(&qdm->messages, nullptr);
    qel::dm::timers_init(qdm);
    // Only the pointer is kept, so a name given by the caller must stay valid as long as the QDM
    // does.
    if (name == nullptr) name = (flags & QEL_DM_FLAG_PRIVATE) ? QEL_DM_NAME_PRIVATE : QEL_DM_NAME_PUBLIC;
    qdm->name = name;
    *out = qdm;
    return 0;
}

uint32_t pool_handle() { return qdm_global_idm_pool.load(std::memory_order_acquire); }

}  // namespace

namespace qel::dm {

std::mutex &global_mutex() noexcept { return qdm_global_mutex; }

qel_dt_buffer *event_buffer() noexcept { return qdm_event_buffer.load(std::memory_order_acquire); }

bool debug_enabled() noexcept { return qdm_debug_enabled.load(std::memory_order_relaxed) != 0; }

// Turns a handle into an object with a reference taken on it, which the caller gives back through
// release. Handles above 32 bits are refused before the cast to an id, so a shortened value cannot
// match some other object.
qel_dm_object *lookup(qel_dm_handle handle) noexcept {
    if (handle == 0 || handle > UINT32_MAX) return nullptr;
    const uint32_t pool = pool_handle();
    if (pool == kPoolNotCreated) return nullptr;
    return static_cast<qel_dm_object *>(qel_idm_lookup_and_retain_id(pool, qel_idm_id(handle)));
}

// This may drop the last reference and run free_object, so the caller must not touch qdm
// afterwards.
void release(qel_dm_object *qdm) noexcept {
    (void)qel_idm_release_id(pool_handle(), qel_idm_id(qdm->handle));
}

// Has the shape of PthreadMutexRef::Report, where locking is true for a failed lock and false for
// a failed unlock.
void report_lock_failure(int rc, bool locking) noexcept {
    if (locking)
        QEL_ERROR_RECORD("QDM Error locking mutex err=%d\n", rc);
    else
        QEL_ERROR_RECORD("QDM Error unlocking mutex err=%d\n", rc);
}

// Null means either that no QDM set-up has made the key yet or that this thread has no context.
qel_dm_thread_ctx *thread_ctx() noexcept {
    if (!qdm_key_ready.load(std::memory_order_acquire)) return nullptr;
    return static_cast<qel_dm_thread_ctx *>(pthread_getspecific(qdm_key));
}

// Gives the calling thread its context, making a zeroed one on first use. Null when the key is not
// ready or memory runs out.
qel_dm_thread_ctx *thread_ctx_make() noexcept {
    qel_dm_thread_ctx *tc = thread_ctx();
    if (tc != nullptr || !qdm_key_ready.load(std::memory_order_acquire)) return tc;
    tc = static_cast<qel_dm_thread_ctx *>(qel_named_calloc(1, sizeof(qel_dm_thread_ctx), QEL_MEM_QDM));
    if (tc == nullptr) return nullptr;
    // Once stored, the context belongs to the thread and free_ctx releases it at thread exit; if
    // storing fails it must be freed here.
    if (pthread_setspecific(qdm_key, tc) != 0) {
        qel_named_free(tc);
        return nullptr;
    }
    return tc;
}

// Clearing with 0 makes no context, because pool_thread already reads a thread without one as 0.
// The result is false only when a nonzero handle could not be recorded.
bool set_pool_thread(qel_dm_handle qdm) noexcept {
    qel_dm_thread_ctx *tc = qdm != 0 ? thread_ctx_make() : thread_ctx();
    if (tc != nullptr) tc->pool_qdm = qdm;
    return tc != nullptr || qdm == 0;
}

qel_dm_handle pool_thread() noexcept {
    const qel_dm_thread_ctx *tc = thread_ctx();
    return tc != nullptr ? tc->pool_qdm : 0;
}

}  // namespace qel::dm

extern "C" {

QEL_API int qel_dm_create(qel_dm_handle *out, const char *name, uint32_t flags) {
    return qel_dm_create_from_native_dm(out, name, flags, nullptr);
}

QEL_API int qel_dm_create_from_native_dm(qel_dm_handle *out, const char *name, uint32_t flags,
                                         void *native) {
    if (out == nullptr) {
        QDM_INVALID_ARG("QDM4", "qdmh");
        return EINVAL;
    }
    *out = 0;
    // Runs on each create, but once everything exists it only tests the three parts under the
    // mutex.
    int rc = global_setup();
    if (rc != 0) return rc;

    qel_dm_object *qdm = nullptr;
    rc = make_object(name, flags, &qdm);
    if (rc != 0) return rc;

    qel_idm_id id = 0;
    const cerrno cerr = qel_idm_get_id(pool_handle(), qdm, &id);
    if (cerr != 0) {
        QEL_ERROR_RECORD("QDM qel_dm_create_handle(): %s", cerr_strerror(cerr));
        // Without an id the pool's destructor will never run for this object, so it is undone
        // directly. Whatever the id pool's error was, the caller gets ENOMEM.
        unmake_object(qdm);
        return ENOMEM;
    }
    qdm->handle = id;

    rc = qel_dm_pf_init(qdm, native);
    if (rc != 0) {
        QEL_ERROR_RECORD("%s qel_dm_pf_init rc=%d", "QDM11", rc);
        // The owner's reference is the only one: dropping it frees the object
        // through the pool's destructor, which closes what the back end made.
        (void)qel_idm_delete_id(pool_handle(), &id);
        return rc;
    }
    // Of the caller's flags only the private bit is kept, and it is set before list_append makes
    // the object visible to the default search.
    if (flags & QEL_DM_FLAG_PRIVATE) qdm->flags = qel::dm::kFlagPrivate;
    // Listed only after the back end has started, so qel_dm_get_handle cannot pick a QDM whose
    // creation then fails.
    list_append(qdm);
    *out = id;
    return 0;
}

// Shuts a QDM down in stages: mark it pending, take it off the list, stop its threads, wait until
// none is inside, then give up the references. The caller's handle is zeroed only on success.
QEL_API int qel_dm_destroy(qel_dm_handle *qdmh) {
    if (qdmh == nullptr) {
        QDM_INVALID_ARG("QDM1", "qdmh");
        return EINVAL;
    }
    // The reference taken here keeps the object alive through the wait, and each way out has to
    // drop it.
    qel_dm_object *qdm = qel::dm::lookup(*qdmh);
    if (qdm == nullptr) {
        QDM_INVALID_ARG("QDM2", "qdm");
        return EINVAL;
    }
    QDM_TRACE(3, "ending QDM instance qdm=%p", static_cast<void *>(qdm));
    // A pool thread is one of the threads destroy waits for.
    if (qel::dm::pool_thread() == *qdmh) {
        QEL_ERROR_RECORD("QDM QDM destroy from its own pool thread qdm=%p", static_cast<void *>(qdm));
        // Released by hand because the guard is not set up yet on this path.
        qel::dm::release(qdm);
        return EDEADLK;
    }
    // Declared before the lock, so on an early return the mutex is unlocked before the reference
    // is dropped, which could free the object holding that mutex.
    qel::ScopeGuard drop_ref([qdm] { qel::dm::release(qdm); });
    qel::dm::Lock lock(qdm);
    // A second destroy does not wait for the first; it fails at once with EINVAL.
    if (qel::dm::destroy_pending(qdm)) {
        QEL_ERROR_RECORD("%s destroy pending %s", "QDM38", "dm destroy");
        return EINVAL;
    }
    qel::dm::set_destroy_pending(qdm);
    lock.unlock();

    // Only the destroy that set the flag gets here, so the list is changed
    // once; the global mutex is not held with the QDM's.
    list_remove(qdm);

    // The wait needs the mutex held on entry: pthread_cond_wait gives it up while asleep, so
    // departing threads can update the counts, and the loop tests both again after each wake-up.
    lock.lock();
    const int rc = qel_dm_pf_stop_threads(qdm);
    if (rc != 0) QEL_ERROR_RECORD("%s stop threads rc=%d", "QDM3", rc);
    while (qdm->waiters != 0 || qdm->tp_threads != 0) pthread_cond_wait(&qdm->cond, &qdm->mu);
    lock.unlock();

    // The id is copied out while the object is still held. After the look-up's reference is
    // released and the id deleted, qdm may be gone, so nothing below reads it.
    qel_idm_id id = qel_idm_id(qdm->handle);
    // The release that follows is explicit, so the guard must not drop the same reference again.
    drop_ref.dismiss();
    qel::dm::release(qdm);
    (void)qel_idm_delete_id(pool_handle(), &id);
    *qdmh = 0;
    return 0;
}

QEL_API qel_dm_handle qel_dm_get_handle(void) {
    // Fast path without the mutex once a default is cached.
    qel_dm_handle h = qdm_default.load(std::memory_order_acquire);
    if (h != 0) return h;
    std::lock_guard lock(qdm_global_mutex);
    // Another thread may have chosen a default between the first load and the lock, so look again
    // before searching.
    h = qdm_default.load(std::memory_order_relaxed);
    if (h != 0) return h;
    for (qel_dm_object *it = qdm_head; it != nullptr; it = it->next) {
        // The private bit is written before the object joins the list.
        if ((std::atomic_ref<uint16_t>(it->flags).load(std::memory_order_relaxed) &
             qel::dm::kFlagPrivate) == 0) {
            h = it->handle;
            break;
        }
    }
    // When only private QDMs exist, h is still 0 here, and the next call searches afresh.
    qdm_default.store(h, std::memory_order_release);
    return h;
}

// Echoes the handle while the QDM exists and no destroy has begun, otherwise 0. The reference is
// dropped on return, so the answer can be out of date by the time it is used.
QEL_API qel_dm_handle qel_dm_is_handle(qel_dm_handle handle) {
    qel::dm::Ref qdm(handle);
    return qdm && !qel::dm::destroy_pending(qdm.get()) ? handle : 0;
}

// The pointer stays good after the reference is dropped here, because the text is not part of the
// object.
QEL_API const char *qel_dm_get_name(qel_dm_handle handle) {
    qel::dm::Ref qdm(handle);
    return qdm ? qdm->name : QEL_DM_NAME_INVALID;
}

QEL_API void *qel_dm_get_native_evm(void) { return nullptr; }

QEL_API int qel_dm_disconnect_register(void) {
    QEL_ERROR_RECORD("%s not supported", "");
    return EOPNOTSUPP;
}

QEL_API int qel_dm_disconnect_deregister(void) {
    QEL_ERROR_RECORD("%s not supported", "");
    return EOPNOTSUPP;
}

// The pool has no mutex of its own, so callers must hold the QDM's mutex here and in
// qel_dm_chunk_free.
QEL_API void *qel_dm_chunk_malloc(qel_dm_object *qdm) {
    return qdm != nullptr ? qel_mem_chunk_malloc(qdm->pool) : nullptr;
}

QEL_API void qel_dm_chunk_free(qel_dm_object *qdm, void *node) {
    if (qdm == nullptr || node == nullptr) return;
    if (qel_mem_chunk_free(qdm->pool, node) != 1)
        QEL_ERROR_RECORD("QDM QDM chunk elem free failed data=%lx",
                         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(node)));
}

// Frees the nodes but not the head, which ends up empty. The link's address is passed on as the
// chunk's address, so the link must be the first member of each node.
QEL_API void qel_dm_list_free(qel_dm_object *qdm, qel_dqueue *head) {
    if (qdm == nullptr || head == nullptr) return;
    while (head->next != head) {
        // The node is unlinked before it is freed, since unlinking still needs its pointers.
        qel_dqueue *node = head->next;
        qel_dqueue_remove(node);
        qel_dm_chunk_free(qdm, node);
    }
}

QEL_API void qdm_debug_enable(int on) { qdm_debug_enabled.store(on, std::memory_order_relaxed); }

QEL_API void qdm_debug_print_(const char *format, ...) {
    // Any nonzero setting turns printing on; the relaxed load means a change may be noticed
    // slightly late by other threads.
    if (!qel::dm::debug_enabled() || format == nullptr) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
}

}  // extern "C"
