// Start-up, the main thread, publishing and the request queue.
#include "em/core.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include <qel/qel_thread.h>
#include <wob/ch_em.h>
#include <wob/ch_pf_event.h>
#include <wob/ch_shim.h>
#include <wob/ch_time.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include "db/mgr/mgr.h"
#include "em/ed.h"
#include "em/lock.h"
#include "em/registry.h"
#include "em/throttle.h"
#include "em/timer.h"

namespace {

// State shared by start-up, the main thread and the publishers. done_mu guards done, while the two
// handles are set in ch_init_em before the main thread exists.
struct Core {
    qel_dm_handle dm = 0;
    qel_dm_watched_queue requests = 0;
    pthread_mutex_t done_mu;
    pthread_cond_t done_cv;
    bool done_ready = false;  // the two above are initialised
    uint8_t done = 0;
};
Core g_core;

char g_queue_context[] = "EM default queue";

// True only for the inactive side of a duplex pair; a unit without a duplex partner is never
// standby.
bool is_standby() { return ch_shim_is_rf_duplex() && !ch_shim_is_rf_active(); }

void filter_from_ed(ch_event *event) { ch_em_mgr_filter_event(event); }

int init_request_queue(Core &c) {
    qel_dm_watched_queue_attr attr;
    qel_dm_watched_queue_attr_init(&attr);
    attr.max_size = CH_EM_REQUEST_QUEUE_MAX;
    attr.locked = 1;
    if (qel_dm_watched_queue_create("call home EM request queue", 0, &attr, &c.requests) != 0)
        return 1;
    // Ties the queue to the dm, so that em_main's dispatch runs ch_em_process_queue_event on the
    // main thread.
    return qel_dm_watched_queue_register(c.dm, c.requests, ch_em_process_queue_event,
                                         g_queue_context) == 0
               ? 0
               : 1;
}

// Sets done_ready last, once both objects exist. If the mutex fails, the condition is destroyed
// again, so no half-made pair remains.
int init_done_ctx(Core &c) {
    if (pthread_cond_init(&c.done_cv, nullptr) != 0) return 1;
    if (pthread_mutex_init(&c.done_mu, nullptr) != 0) {
        pthread_cond_destroy(&c.done_cv);
        return 1;
    }
    c.done = 0;
    c.done_ready = true;
    return 0;
}

int init_ed() {
    ch_event_group *groups = nullptr;
    uint32_t count = 0;
    const int rc = ch_mgr_get_all_event_groups(&groups, &count);
    if (rc != 0) {
        CH_TRACE(EM, ERROR, "Fail to get event groups from pf on init.");
        return rc;
    }
    const uint32_t ed_rc = ch_em_ed_init(groups, count, filter_from_ed);
    // Freed whatever ch_em_ed_init returned, so nothing may keep a pointer into the array.
    std::free(groups);
    return int(ed_rc);
}

}  // namespace

qel_dm_handle ch_em_dm() { return g_core.dm; }
qel_dm_watched_queue ch_em_request_queue() { return g_core.requests; }

extern "C" {

// The order matters: the queue and the timer both need the dm, and the main thread comes last
// because it locks done_mu and dispatches on the dm at once. The first failing step ends start-up
// with its non-zero code.
int ch_init_em(void) {
    Core &c = g_core;
    if (qel_dm_create(&c.dm, "call-home EM DM", QEL_DM_FLAG_PRIVATE) != 0) {
        CH_TRACE(EM, ERROR, "Event manager, create QDM failed.");
        return 1;
    }
    if (init_request_queue(c) != 0) {
        CH_TRACE(EM, ERROR, "Event manager, init request wait queue failed.");
        return 1;
    }
    if (init_done_ctx(c) != 0) {
        CH_TRACE(EM, ERROR, "Event manager, prepare init context failed.");
        return 1;
    }
    if (ch_em_mgr_init() != 0) {
        CH_TRACE(EM, ERROR, "Event manager, init MGR failed.");
        return 1;
    }
    if (ch_em_init_timer(c.dm) != 0) {
        CH_TRACE(EM, ERROR, "Event manager, fail to create cron timer.");
        return 1;
    }
    ch_em_init_database();
    ch_em_init_event_throttle(ch_pf_do_event_throttle, ch_em_notify_single_event);
    // The dispatcher thread filters from here on, so the registry is ready
    // before it starts.
    if (const int rc = init_ed(); rc != 0) {
        CH_TRACE(EM, ERROR, "Event manager, fail to init ED.");
        return rc;
    }
    return ch_create_thread(em_main, nullptr, "Call home EM main");
}

// Blocks until em_main has set done. It returns at once if the mutex and condition were not
// initialised, so it only waits after ch_init_em has got that far. The loop rechecks done because
// a wait can wake without a signal.
void ch_em_wait_for_init_done(void) {
    Core &c = g_core;
    if (!c.done_ready) return;
    pthread_mutex_lock(&c.done_mu);
    while (c.done != 1) qel_thread_cond_wait(&c.done_cv, &c.done_mu);
    pthread_mutex_unlock(&c.done_mu);
}

void *em_main(void *) {
    Core &c = g_core;
    pthread_mutex_lock(&c.done_mu);
    c.done = 1;
    // Wakes every waiter, not just one; done stays 1, so later callers pass without waiting.
    pthread_cond_broadcast(&c.done_cv);
    pthread_mutex_unlock(&c.done_mu);
    CH_TRACE(EM, TRACE, "Event manager init done.");
    // Started only here, by the thread that goes on to dispatch the dm the timer was created with.
    ch_em_start_cron_timer();
    for (;;) {
        // A failed wait is simply tried again; the loop has no exit, so the return below is not
        // reached.
        if (qel_dm_wait(c.dm) == 0) qel_dm_dispatch(c.dm);
    }
    return nullptr;
}

int ch_em_publish_event(const ch_event *event) {
    if (event == nullptr) return 2;
    // Tested first, so the timestamp is not formatted when tracing is off.
    if (__atomic_load_n(&ch_dbg_flag, __ATOMIC_RELAXED) & CH_DBG_TRACE) {
        char when[32];
        ch_timespec_to_timestamp(&event->publish_time, when);
        // The precisions bound how far each text field is read.
        CH_TRACE(EM, TRACE,
                 "Publish event <%.32s, %.32s>, severity %u, location \"%.64s\", publish time "
                 "\"%s\", description \"%.256s\", expand part \"%.260s\"",
                 event->type, event->subtype, event->severity, event->location, when,
                 event->description, event->expand_part);
    }
    // Comes after the trace, so a standby unit still logs the event, then drops it and reports
    // success.
    if (is_standby()) return 0;
    return int(ch_em_ed_publish_event(event));
}

// The pulse is copied into the request, so the caller's timespec may go away on return. Gives 0 on
// a standby unit without queueing anything, else publish_queue_event's code.
int ch_em_publish_cron_pulse(const struct timespec *pulse) {
    if (is_standby()) return 0;
    if (ch_is_detail_debug_set()) {
        char when[32];
        ch_timespec_to_timestamp(pulse, when);
        CH_TRACE(EM, DETAIL, "Publish cron pulse as \"%s\"", when);
    }
    return publish_queue_event(g_core.requests, CH_EM_REQUEST_CRON_PULSE, pulse,
                               sizeof(struct timespec));
}

int publish_queue_event(qel_dm_watched_queue queue, int32_t type, const void *data,
                        uint32_t length) {
    // Header and payload share one block, with data pointing just past the header: a 16-byte
    // payload takes sizeof(ch_em_request) + 16 bytes. One free of req releases both, and data must
    // never be freed by itself.
    auto *req = static_cast<ch_em_request *>(std::calloc(1, sizeof(ch_em_request) + length));
    if (req == nullptr) {
        CH_TRACE(EM, ERROR, "Fail to calloc EM request.");
        return 2;
    }
    req->type = type;
    req->data = req + 1;
    // With length 0, data may be null, which memcpy must not be given.
    if (length != 0) std::memcpy(req->data, data, length);
    uint32_t size = 0;
    qel_dm_watched_queue_get_size(queue, &size);
    const bool full = size >= CH_EM_REQUEST_QUEUE_MAX;
    if (full) CH_TRACE(EM, TRACE, "Reach size limit for queue.");
    // A full queue and a refused enqueue both give 3, and the request is still ours to free. After
    // a successful enqueue it belongs to ch_em_process_queue_event.
    if (full || qel_dm_watched_queue_enqueue(queue, req) != 0) {
        std::free(req);
        return 3;
    }
    return 0;
}

void ch_em_process_queue_event(qel_dm_watched_queue queue, void *context) {
    void *item = nullptr;
    // Drains the queue until a dequeue fails, so one dispatch may handle several requests.
    while (qel_dm_watched_queue_dequeue(queue, &item) == 0) {
        auto *req = static_cast<ch_em_request *>(item);
        uint32_t size = 0;
        qel_dm_watched_queue_get_size(queue, &size);
        CH_TRACE(EM, DETAIL, "EM wait queue for \"%s\", size %u", static_cast<char *>(context),
                 size);
        // A request of another type is freed without any action.
        if (req->type == CH_EM_REQUEST_CRON_PULSE) {
            ch_em_mgr_handle_cron_pulse(static_cast<const timespec *>(req->data));
            // Throttling has no request type of its own here: its timer work rides on each cron
            // pulse, after the pulse itself is handled.
            ch_em_mgr_handle_event_throttle_timer();
        }
        // Releases the pulse too, as it lies in the same block, so the handler must not keep the
        // pointer.
        std::free(req);
        qel_thread_may_yield();
    }
}

}  // extern "C"
