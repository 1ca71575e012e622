// Queues of an expected-event checker: expectations in, events submitted
// against them.
#include "evc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pym::evc {

namespace {

// Returns 0 for equal events, else a code for the first difference: 1 type, 2 length, 3 bytes. The
// submit path tests only for zero. Lengths are compared before the bytes, so memcmp never reads
// past the shorter event.
int default_cmp(const pym_evc_event *expected, const pym_evc_event *received) {
    if (expected->type != received->type) return 1;
    if (expected->length != received->length) return 2;
    // An event of length 0 carries a null val, which must not reach memcmp.
    if (expected->length && std::memcmp(expected->val, received->val, expected->length) != 0)
        return 3;
    return 0;
}

char *default_str(const pym_evc_event *e, char *buf, size_t size) {
    if (!buf || size == 0) return buf;
    int n = std::snprintf(buf, size, "Type %u; Len %u; Val (%p)", e->type, e->length, e->val);
    const auto *bytes = static_cast<const uint8_t *>(e->val);
    // snprintf returns the length it wanted, so n can pass size and must be checked before buf + n
    // is formed. With size 32 and n at 30, one more call has room for a space and the terminator,
    // n becomes 33 and the loop ends with the text cut short.
    for (uint32_t i = 0; bytes && i < e->length && n >= 0 && static_cast<size_t>(n) < size - 1; ++i)
        n += std::snprintf(buf + n, size - static_cast<size_t>(n), " %02x", bytes[i]);
    return buf;
}

// Needs the mutex held, both for the lookup and for as long as the result is used. Null means that
// either the checker or the queue is unknown.
pym_evc_queue *find_queue(const char *evc_name, const char *queue_name) {
    if (!g_registry) return nullptr;
    const auto c = g_registry->checkers.find(evc_name);
    if (c == g_registry->checkers.end()) return nullptr;
    const auto &queues = c->second->impl->queues;
    const auto q = queues.find(queue_name);
    return q == queues.end() ? nullptr : q->second;
}

// Also takes a half-built queue, since null members are harmless here. A queue in its checker's
// map must be erased first: the map key is a view of q->name.
void free_queue(pym_evc_queue *q) {
    delete q->impl;
    std::free(q->name);
    std::free(q);
}

// Keeps the first wrong event until the queue is emptied.
void keep_mismatch(pym_evc_queue *q, const char *file, int line, const char *function,
                   const pym_evc_event &e) {
    // A non-null file doubles as the mark that a mismatch is held, which is why submit refuses a
    // null file.
    if (q->mismatch.file) return;
    try {
        auto &bytes = q->impl->mismatch_bytes;
        // Copied before the record is filled in: if this throws, mismatch is still untouched and
        // the fallback below can set it.
        bytes.assign(static_cast<const uint8_t *>(e.val),
                     static_cast<const uint8_t *>(e.val) + (e.val ? e.length : 0));
        q->mismatch = {file, line, function, e};
        q->mismatch.event.val = bytes.empty() ? nullptr : bytes.data();
    } catch (const std::bad_alloc &) {
        // Without its bytes the wrong event is still told by type and length.
        q->mismatch = {file, line, function, {e.type, 0, nullptr}};
    }
}

// After a match: wake the dispatcher for good when nothing is left to wait
// for, else only so that it waits the full timeout again.
void signal_progress(pym_evc_queue *q) {
    // Must run after a finished expectation has been popped, because it judges by which lists are
    // empty. If another queue still expects a timeout, as a newly created one does, the checker is
    // not done: the dispatch has to run until its timer expires.
    pym_evc *evc = q->evc;
    if (q->impl->expectations.empty() && !q->evcq_timeout) {
        const bool timeout = any_queue(evc, expects_timeout);
        if (any_queue(evc, has_expectations)) {
            PYM_EVC_LOG("[%s:%s] Queue matched %s; expect timeout: %s", evc->name, q->name, "other",
                        timeout ? "T" : "F");
        } else if (timeout) {
            PYM_EVC_LOG("[%s:%s] Queue matched %s; expect timeout: %s", evc->name, q->name, "ok",
                        "T");
        } else {
            PYM_EVC_LOG("[%s:%s] EVC Done", evc->name, q->name);
            // The handler of this boolean copies the value into evc->done, which ends a
            // conditional wait.
            qel_dm_watched_boolean_set(evc->evc_dm_wb, 1);
            return;
        }
    }
    // Wakes the wait without touching evc->done; its handler sets the boolean back to 0, so the
    // next match can raise it again.
    qel_dm_watched_boolean_set(evc->evc_dm_wb_hb, 1);
}

}  // namespace

// The result points into t, so a second call with the same t overwrites the first text. Both ends
// of the buffer are terminated here in case a caller's str function writes nothing or fills it
// completely.
const char *text_of(const pym_evc_queue *q, const pym_evc_event *e, Text &t) {
    t.buf[0] = '\0';
    (q && q->str ? q->str : default_str)(e, t.buf, sizeof t.buf);
    t.buf[sizeof t.buf - 1] = '\0';
    return t.buf;
}

void queue_reset_locked(pym_evc_queue *q) {
    Text t;
    for (const Expectation &x : q->impl->expectations) {
        text_of(q, &x.copy.event, t);
        PYM_EVC_TRACE("[%s:%s]:%d:%s():Removing %s", q->evc->name, q->name, __LINE__, __func__, t.buf);
        PYM_EVC_LOG("[%s:%s] Reset; Removing %s", q->evc->name, q->name, t.buf);
    }
    q->impl->expectations.clear();
    q->impl->mismatch_bytes.clear();
    q->impl->mismatch_bytes.shrink_to_fit();
    // Clears the file mark too, so the next wrong event can be recorded.
    q->mismatch = {};
    q->evcq_timeout = 1;
}

void reset_all_locked(pym_evc *evc) {
    for (const auto &[name, q] : evc->impl->queues) queue_reset_locked(q);
}

void queue_destroy_locked(pym_evc_queue *q) {
    queue_reset_locked(q);
    // Erased while q->name is still alive, since the key refers to that memory; the log line below
    // needs the name as well.
    q->evc->impl->queues.erase(q->name);
    PYM_EVC_LOG("[%s:%s] destroyed", q->evc->name, q->name);
    free_queue(q);
}

// Starts again from begin() each time, because destroying a queue erases its map entry and
// invalidates an iterator to it.
void destroy_all_locked(pym_evc *evc) {
    while (!evc->impl->queues.empty()) queue_destroy_locked(evc->impl->queues.begin()->second);
}

}  // namespace pym::evc

using namespace pym::evc;

PYM_API uint32_t pym_evc_queue_create(pym_evc_queue **out, pym_evc *evc, const char *name,
                                      pym_evc_cmp_fn cmp, pym_evc_str_fn str) {
    if (!out || !evc || !name) return PYM_EVC_RC_BAD_ARG;
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) return lock.failure();
    if (evc->impl->queues.count(name)) return PYM_EVC_RC_EXISTS;
    auto *q = static_cast<pym_evc_queue *>(std::calloc(1, sizeof(pym_evc_queue)));
    if (!q) return PYM_EVC_RC_NO_MEMORY;
    q->name = strdup(name);
    q->impl = new (std::nothrow) pym_evc_queue_impl_();
    if (!q->name || !q->impl) {
        free_queue(q);
        return PYM_EVC_RC_NO_MEMORY;
    }
    q->evc = evc;
    // With nothing expected yet, a quiet queue counts as success; the first expectation clears
    // this.
    q->evcq_timeout = 1;
    q->cmp = cmp ? cmp : default_cmp;
    q->str = str ? str : default_str;
    try {
        // The key views the queue's own copy of the name, not the caller's string, which may be
        // gone later.
        evc->impl->queues.emplace(q->name, q);
    } catch (const std::bad_alloc &) {
        free_queue(q);
        return PYM_EVC_RC_NO_MEMORY;
    }
    PYM_EVC_LOG("[%s:%s] created with cmp %p str %p", evc->name, q->name,
                reinterpret_cast<void *>(q->cmp), reinterpret_cast<void *>(q->str));
    *out = q;
    return 0;
}

PYM_API uint32_t pym_evc_queue_destroy(pym_evc_queue **holder) {
    if (!holder || !*holder) return PYM_EVC_RC_BAD_ARG;
    pym_evc_queue *q = *holder;
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) return lock.failure();
    const auto &queues = q->evc->impl->queues;
    const auto it = queues.find(q->name);
    // The entry must be this very queue, not merely one with the same name.
    if (it == queues.end() || it->second != q) return PYM_EVC_RC_NO_QUEUE;
    queue_destroy_locked(q);
    *holder = nullptr;
    return 0;
}

PYM_API uint32_t pym_evc_queue_reset(pym_evc_queue *q) {
    if (!q) return PYM_EVC_RC_BAD_ARG;
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) return lock.failure();
    queue_reset_locked(q);
    return 0;
}

// Destroys the queues rather than emptying them, so queue pointers held by callers are dangling
// afterwards. The checker itself stays registered and can take new queues.
PYM_API uint32_t pym_evc_reset(pym_evc *evc) {
    if (!evc) return PYM_EVC_RC_BAD_ARG;
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) return lock.failure();
    destroy_all_locked(evc);
    return 0;
}

// A null event with count 0 means "expect a timeout", which closes the list: after expect(A, 2)
// and expect(null, 0), a further expect(B, 1) gives PYM_EVC_RC_AFTER_TIMEOUT while A is still
// pending.
PYM_API uint32_t pym_evc_queue_expect(pym_evc_queue *q, const pym_evc_event *event,
                                      uint32_t count) {
    if (!q || (count != 0 && !event)) return PYM_EVC_RC_BAD_ARG;
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) return lock.failure();
    auto &list = q->impl->expectations;
    if (!event) {
        if (!list.empty() && q->evcq_timeout) return PYM_EVC_RC_AFTER_TIMEOUT;
        q->evcq_timeout = 1;
        PYM_EVC_TRACE("[%s:%s]:%d:%s():evcq_timeout = true", q->evc->name, q->name, __LINE__, __func__);
        return 0;
    }
    if (count == 0 || !event_consistent(*event)) return PYM_EVC_RC_BAD_ARG;
    if (!list.empty() && q->evcq_timeout) return PYM_EVC_RC_AFTER_TIMEOUT;
    try {
        // Moving the copy into the list keeps event.val valid, as a moved vector hands over its
        // storage.
        list.push_back({count, 0, OwnedEvent(*event)});
    } catch (const std::bad_alloc &) {
        return PYM_EVC_RC_NO_MEMORY;
    }
    // The first entry replaces the timeout a new or reset queue expects by default.
    if (list.size() == 1) {
        q->evcq_timeout = 0;
        PYM_EVC_TRACE("[%s:%s]:%d:%s():evcq_timeout = false", q->evc->name, q->name, __LINE__, __func__);
    }
    Text t;
    PYM_EVC_LOG("[%s:%s] Expect %d %s", q->evc->name, q->name, static_cast<int>(count),
                text_of(q, event, t));
    return 0;
}

PYM_API uint32_t pym_evc_queue_submit_(const char *file, int line, const char *function,
                                       const char *evc_name, const char *queue_name,
                                       const pym_evc_event *event) {
    if (!file || !function || !evc_name || !queue_name || !event || !event_consistent(*event))
        return PYM_EVC_RC_BAD_ARG;
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) return lock.failure();
    Text t;
    pym_evc_queue *q = find_queue(evc_name, queue_name);
    if (!q) {
        PYM_EVC_LOG("[%s:%s] Submit Q not found %s", evc_name, queue_name, text_of(nullptr, event, t));
        return PYM_EVC_RC_NO_QUEUE;
    }
    auto &list = q->impl->expectations;
    // Only the front expectation is tried, so events must arrive in the order they were expected.
    if (!list.empty() && q->cmp(&list.front().copy.event, event) == 0) {
        Expectation &x = list.front();
        ++x.received;
        PYM_EVC_LOG("[%s:%s] Received %u of expected %u %s", q->evc->name, q->name, x.received,
                    x.expected, text_of(q, event, t));
        // With count 2, the first match leaves the entry at 1 of 2 and the second removes it. x is
        // dangling after the pop.
        if (x.received >= x.expected) list.pop_front();
        signal_progress(q);
        return 0;
    }
    PYM_EVC_LOG("[%s:%s] Submit Mismatch %s", q->evc->name, q->name, text_of(q, event, t));
    keep_mismatch(q, file, line, function, *event);
    // Ends a conditional wait at once. The front expectation stays in place, so the dispatch can
    // report what was expected instead.
    qel_dm_watched_boolean_set(q->evc->evc_dm_wb, 1);
    return PYM_EVC_RC_WRONG_EVENT;
}
