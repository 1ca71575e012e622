// The expected-event checker's records and the helpers its files share.
// Everything here is guarded by pym_evc_glb_mutex.
#pragma once

#include "report.h"

#include <qel/qel_dm.h>
#include <qel/qel_trace.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string_view>
#include <vector>

struct pym_evc_impl_ {
    std::map<std::string_view, pym_evc_queue *> queues;  // keys: the queues' names
};

namespace pym::evc {

// An event with its own copy of the bytes.
struct OwnedEvent {
    pym_evc_event event{};
    std::vector<uint8_t> bytes;

    // May throw std::bad_alloc.
    explicit OwnedEvent(const pym_evc_event &e)
        : event(e), bytes(static_cast<const uint8_t *>(e.val),
                          static_cast<const uint8_t *>(e.val) + (e.val ? e.length : 0)) {
        event.val = bytes.empty() ? nullptr : bytes.data();
    }
    OwnedEvent(OwnedEvent &&) = default;
    OwnedEvent(const OwnedEvent &) = delete;
    OwnedEvent &operator=(const OwnedEvent &) = delete;
};

struct Expectation {
    uint32_t expected;
    uint32_t received;
    OwnedEvent copy;
};

}  // namespace pym::evc

struct pym_evc_queue_impl_ {
    std::deque<pym::evc::Expectation> expectations;
    std::vector<uint8_t> mismatch_bytes;  // behind mismatch.event.val
};

namespace pym::evc {

inline constexpr const char *kMutexName = "pym_evc_glb_mutex";
inline constexpr uint32_t kTraceSize = 0x7fff;
inline constexpr uint32_t kErrorSize = 4096;

// The checkers by name and the three buffers: exists while a checker does.
struct Registry {
    std::map<std::string_view, pym_evc *> checkers;
    qel_dt_buffer *traces = nullptr;
    qel_dt_buffer *events = nullptr;
    qel_dt_buffer *errors = nullptr;
};
extern Registry *g_registry;

inline qel_dt_buffer *traces() { return g_registry ? g_registry->traces : nullptr; }
inline qel_dt_buffer *events() { return g_registry ? g_registry->events : nullptr; }
inline qel_dt_buffer *errors() { return g_registry ? g_registry->errors : nullptr; }

// pym_evc_glb_mutex for a scope. A failure to lock or unlock is traced into
// the error buffer; ok() tells whether the mutex is held.
class Lock {
public:
    Lock(const char *function, unsigned line);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    bool ok() const { return held_; }
    int error() const { return error_; }
    // The code a call gives when the mutex could not be taken.
    uint32_t failure() const { return PYM_EVC_RC_BASE + static_cast<uint32_t>(error_); }
    void unlock();
    bool relock();

private:
    const char *function_;
    unsigned line_;
    int error_ = 0;
    bool held_ = false;
};

inline uint32_t dm_failure(int rc) { return PYM_EVC_RC_BASE + static_cast<uint32_t>(rc); }

inline bool event_consistent(const pym_evc_event &e) { return (e.length == 0) == (e.val == nullptr); }

template <typename Pred>
bool any_queue(const pym_evc *evc, Pred pred) {
    for (const auto &[name, q] : evc->impl->queues)
        if (pred(q)) return true;
    return false;
}
inline bool has_expectations(const pym_evc_queue *q) { return !q->impl->expectations.empty(); }
inline bool expects_timeout(const pym_evc_queue *q) { return q->evcq_timeout != 0; }

// The event's text by the queue's function.
struct Text {
    char buf[PYM_EVC_TEXT_SIZE];
};
const char *text_of(const pym_evc_queue *q, const pym_evc_event *e, Text &t);

// Drops the queue's expectations and mismatch; it expects a timeout again.
void queue_reset_locked(pym_evc_queue *q);
// Empties every queue of the checker.
void reset_all_locked(pym_evc *evc);
// Takes the queue out of its checker and frees it.
void queue_destroy_locked(pym_evc_queue *q);
void destroy_all_locked(pym_evc *evc);

// Waits and judges, with the mutex held on entry and exit.
uint32_t dispatch_internal(pym_evc *evc, uint32_t timeout_ms, bool unconditional, Lock &lock);

}  // namespace pym::evc

// One record per call site, each with its own tracepoint id; nothing when
// the buffer is not open.
#define PYM_EVC_RECORD(buf, ...)                                                           \
    do {                                                                                   \
        static qel_dt_tracepoint_id pym_evc_tp_ = QEL_DT_TP_INIT;                          \
        if (qel_dt_buffer *pym_evc_b_ = (buf))                                             \
            (void)_qel_dt_log_filter_adv(nullptr, pym_evc_b_, 0, 0, QEL_DT_FILTER_NONE, 0, \
                                         &pym_evc_tp_, __VA_ARGS__);                       \
    } while (0)
// A step trace ("pym.evc.traces") and an entry of the event log ("pym.evc.events").
#define PYM_EVC_TRACE(...) PYM_EVC_RECORD(::pym::evc::traces(), __VA_ARGS__)
#define PYM_EVC_LOG(...) PYM_EVC_RECORD(::pym::evc::events(), __VA_ARGS__)
