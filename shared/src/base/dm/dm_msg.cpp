// Messages and explicit dispatch. A QDM has one message queue with one
// handler (or explicit mode); a message job is queued when a message arrives
// and no job for the queue is pending. In explicit mode a consumer may take
// one message per event, so a receive that leaves messages behind raises the
// event again.
#include <qel/qel_dm.h>
#include <cerrno>

#include "dm_internal.h"

namespace {

// The head is a sentinel in a circular list, so an empty queue is one whose next points back at
// the head. A null next does not count as empty here; messages_free tests for that itself.
bool messages_empty(const qel_dm_object *qdm) { return qdm->messages.next == &qdm->messages; }

// Needs a non-empty queue, otherwise the result is the head itself cast to a message. The cast
// also relies on link being the first member of qel_dm_message.
qel_dm_message *oldest(const qel_dm_object *qdm) {
    return reinterpret_cast<qel_dm_message *>(qdm->messages.next);
}

void message_job(qel_dm_handle handle, uint64_t, uint64_t modifier);

// Queues the job that serves the message queue unless one is pending (mu held).
int raise_messages(qel_dm_object *qdm) {
    // One pending job covers any number of arrivals. If a message is sent, received directly
    // before its job runs, and another is sent, the first job is still pending and serves the
    // second message.
    if (qdm->msg_job_pending) return 0;
    QDM_TRACE(7, "enqueue dispatch event qdm=%p, msg handler=%p", static_cast<void *>(qdm),
              reinterpret_cast<void *>(qdm->msg_handler));
    const int rc = qel_dm_execute_internal(qdm, message_job, 0, 0);
    // Set only on success, so a failed enqueue leaves the next raise free to try again.
    // message_job clears the flag under the same mutex, so it cannot do so before this line.
    if (rc == 0) qdm->msg_job_pending = 1;
    return rc;
}

// Removes no message itself: it calls the handler or reports an explicit event, and the message
// stays queued until qel_dm_message_receive or a deregister takes it.
void message_job(qel_dm_handle handle, uint64_t, uint64_t modifier) {
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM37", "qdm");
        return;
    }
    qel::dm::Lock lock(qdm.get());
    QDM_TRACE(7, "handling message for qdm=%p, ctx=%p, modifier=%llu", static_cast<void *>(qdm.get()),
              qdm->msg_ctx, static_cast<unsigned long long>(modifier));
    // Cleared ahead of the early returns and the handler call, so a raise from now on queues a new
    // job.
    qdm->msg_job_pending = 0;
    if (qel::dm::destroy_pending(qdm.get()) || !qdm->msg_registered) return;
    // A consumer may have drained the queue before this job ran. No event is set then, and an
    // explicit dispatch that ran only this job returns EAGAIN.
    if (messages_empty(qdm.get())) {
        lock.unlock();
        QDM_TRACE(7, "no more messages");
        return;
    }
    // Type, handler and context are copied under the mutex, because after the unlock another
    // thread may receive the message or deregister.
    const uint32_t type = oldest(qdm.get())->type;
    const qel_dm_msg_handler handler = qdm->msg_handler;
    void *ctx = qdm->msg_ctx;
    lock.unlock();
    // A null handler marks explicit mode. The event id is the type of the oldest message: with
    // types 5 and 9 queued in that order, it is 5.
    if (handler != nullptr)
        handler(handle, ctx, 0);
    else
        qel_dm_xd_set(QDM_XD_EVENT_MESSAGE, type);
}

}  // namespace

namespace qel::dm {

void messages_free(qel_dm_object *qdm) noexcept {
    if (qdm->messages.next != nullptr) qel_dm_list_free(qdm, &qdm->messages);
}

}  // namespace qel::dm

extern "C" {

// A null handler is refused because null stands for explicit mode in message_job. Both modes share
// msg_registered, so a queue has one or the other, and a second registration gets EBUSY.
QEL_API int qel_dm_message_register(qel_dm_handle handle, qel_dm_msg_handler handler, void *ctx) {
    if (handler == nullptr) {
        QDM_INVALID_ARG("QDM30", "handler");
        return EINVAL;
    }
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM29", "qdm");
        return EINVAL;
    }
    QDM_TRACE(3, "adding message qdm=%p, handler=%p, context=%p", static_cast<void *>(qdm.get()),
              reinterpret_cast<void *>(handler), ctx);
    qel::dm::Lock lock(qdm.get());
    if (qdm->msg_registered) {
        QEL_ERROR_RECORD("QDM QDM message handler already registered");
        return EBUSY;
    }
    qdm->msg_handler = handler;
    qdm->msg_ctx = ctx;
    qdm->msg_registered = 1;
    return 0;
}

QEL_API int qel_dm_message_xd_register(qel_dm_handle handle) {
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM32", "qdm");
        return EINVAL;
    }
    QDM_TRACE(7, "adding explicity dispatching message qdm=%p", static_cast<void *>(qdm.get()));
    qel::dm::Lock lock(qdm.get());
    if (qdm->msg_registered) {
        QEL_ERROR_RECORD("QDM QDM explicit message handler already registered");
        return EBUSY;
    }
    qdm->msg_handler = nullptr;
    qdm->msg_ctx = nullptr;
    qdm->msg_registered = 1;
    return 0;
}

QEL_API int qel_dm_message_deregister(qel_dm_handle handle, qel_dm_msg_cleanup_handler cleanup) {
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM31", "qdm");
        return EINVAL;
    }
    QDM_TRACE(3, "removing message qdm=%p, cleanup_handler=%p", static_cast<void *>(qdm.get()),
              reinterpret_cast<void *>(cleanup));
    qel::dm::Lock lock(qdm.get());
    if (!qdm->msg_registered) {
        QEL_ERROR_RECORD("QDM QDM message deregister: was not registered");
        return EINVAL;
    }
    // Counted as a waiter so that a destroy waits for the cleanup calls.
    ++qdm->waiters;
    // Cleared before the drain, so a send that gets in while the mutex is released for cleanup
    // sees it and returns EINVAL instead of adding to the list.
    qdm->msg_registered = 0;
    qdm->msg_handler = nullptr;
    // The head is read afresh each round, since a receive may take messages while cleanup runs
    // unlocked.
    while (!messages_empty(qdm.get())) {
        qel_dm_message *msg = oldest(qdm.get());
        qel_dqueue_remove(&msg->link);
        // Copied out because the chunk is freed before cleanup runs. Without a cleanup handler the
        // message is dropped and its ptr is not passed to anyone.
        const uint32_t type = msg->type;
        const uint32_t arg = msg->arg;
        void *ptr = msg->ptr;
        qel_dm_chunk_free(qdm.get(), msg);
        if (cleanup != nullptr) {
            QDM_TRACE(7, "calling cleanup handler");
            lock.unlock();
            cleanup(handle, type, arg, ptr);
            lock.lock();
        }
    }
    --qdm->waiters;
    if (qel::dm::destroy_pending(qdm.get())) pthread_cond_broadcast(&qdm->cond);
    return 0;
}

QEL_API int qel_dm_message_send(qel_dm_handle handle, uint32_t type, uint32_t arg, void *ptr) {
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM33", "qdm");
        return EINVAL;
    }
    QDM_TRACE(7, "sending asyncm message to qdm=%p, type=%d, arg=%d, message=%p",
              static_cast<void *>(qdm.get()), int(type), int(arg), ptr);
    qel::dm::Lock lock(qdm.get());
    if (qel::dm::destroy_pending(qdm.get()) || !qdm->msg_registered) {
        QEL_ERROR_RECORD("%s destroy pending %s", "QDM34", "msg send");
        return EINVAL;
    }
    auto *msg = static_cast<qel_dm_message *>(qel_dm_chunk_malloc(qdm.get()));
    if (msg == nullptr) {
        QDM_NO_MEMORY("QDM35");
        return ENOMEM;
    }
    msg->type = type;
    msg->arg = arg;
    msg->ptr = ptr;
    // Must be read before the insert, after which the queue is not empty.
    const bool was_empty = messages_empty(qdm.get());
    // Goes in behind the current last message, which keeps arrival order for oldest().
    qel_dqueue_insert(&msg->link, qdm->messages.prev);
    if (!was_empty) return 0;  // a message job is on its way
    const int rc = raise_messages(qdm.get());
    // The mutex has been held since the insert, so no receiver has seen the message. It is taken
    // back out, and an error means nothing was queued.
    if (rc != 0) {
        qel_dqueue_remove(&msg->link);
        qel_dm_chunk_free(qdm.get(), msg);
    }
    return rc;
}

// Never waits: an empty queue gives EAGAIN. Each output pointer may be null, but the message is
// consumed all the same.
QEL_API int qel_dm_message_receive(qel_dm_handle handle, uint32_t *type, uint32_t *arg, void **ptr) {
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM36", "qdm");
        return EINVAL;
    }
    QDM_TRACE(7, "retrieving xd message qdm=%p", static_cast<void *>(qdm.get()));
    qel::dm::Lock lock(qdm.get());
    if (qel::dm::destroy_pending(qdm.get())) return EINVAL;
    if (messages_empty(qdm.get())) return EAGAIN;
    qel_dm_message *msg = oldest(qdm.get());
    qel_dqueue_remove(&msg->link);
    if (type != nullptr) *type = msg->type;
    if (arg != nullptr) *arg = msg->arg;
    if (ptr != nullptr) *ptr = msg->ptr;
    // Kept for the trace below, as the chunk is freed next.
    const uint32_t id = msg->type;
    qel_dm_chunk_free(qdm.get(), msg);
    // Explicit mode reports one event per message job: raise it again for
    // what is left, or a consumer taking one message per event strands them.
    if (qdm->msg_registered && qdm->msg_handler == nullptr && !messages_empty(qdm.get()))
        (void)raise_messages(qdm.get());
    QDM_TRACE(7, "xd message id=%u", id);
    return 0;
}

QEL_API int qel_dm_xdispatch(qel_dm_handle handle, uint32_t *event, uint32_t *event_id) {
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM25", "qdm");
        return EINVAL;
    }
    if (qel::dm::destroy_pending(qdm.get())) {
        qel::dm::return_event(qdm.get(), qel::dm::thread_ctx());
        return EINVAL;
    }
    QDM_TRACE(7, "explicitly dispatching qdm=%p, event=%p, event_id=%p", static_cast<void *>(qdm.get()),
              static_cast<void *>(event), static_cast<void *>(event_id));
    qel_dm_thread_ctx *tc = qel::dm::thread_ctx();
    // The event to dispatch is held in the calling thread's context, so that context must belong
    // to this handle.
    if (tc == nullptr || tc->handle != handle) {
        QEL_ERROR_RECORD("QDM QDM dm_dispatch thread mismatch tc=%p", static_cast<void *>(tc));
        return ENOENT;
    }
    // Cleared first, so a nonzero value after the dispatch was set by a job that ran in it.
    tc->xd_event = 0;
    // Blocks for an event only if the thread holds none; one already obtained by an earlier wait
    // is dispatched directly.
    if (tc->event_kind == QDM_EVENT_NONE) {
        qel::dm::Lock lock(qdm.get());
        if (qel::dm::destroy_pending(qdm.get())) return EINVAL;
        const int rc = qel_dm_pf_wait_blocking(qdm.get(), tc, 0);
        lock.unlock();
        if (rc != 0) {
            QEL_ERROR_RECORD("%s qel_dm_pf_wait_blocking rc=%d", "QDM26", rc);
            return rc;
        }
    }
    int rc = qel_dm_pf_dispatch(qdm.get(), tc);
    if (rc == 0) {
        // A dispatch can succeed without setting an event, for example when it ran an ordinary
        // job. The caller then gets EAGAIN with its outputs untouched.
        if (tc->xd_event != 0) {
            if (event != nullptr) *event = tc->xd_event;
            if (event_id != nullptr) *event_id = tc->xd_event_id;
        } else {
            rc = EAGAIN;
        }
    }
    QDM_TRACE(7, "explicit dispatch event %d, id %d\n", int(tc->xd_event), int(tc->xd_event_id));
    tc->xd_event = 0;
    return rc;
}

// Leaves the event in the calling thread's context for qel_dm_xdispatch to pick up; without a
// context it is dropped. A second call in the same dispatch overwrites the first, and event 0
// reads as none.
QEL_API void qel_dm_xd_set(uint32_t event, uint32_t event_id) {
    QDM_TRACE(7, "setting code and id for XD event=%d, event_id=%d", int(event), int(event_id));
    qel_dm_thread_ctx *tc = qel::dm::thread_ctx();
    if (tc == nullptr) return;
    tc->xd_event = event;
    tc->xd_event_id = event_id;
}

}  // extern "C"
