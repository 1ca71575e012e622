/*
 * Records what the event manager sends to its subscribers. reset registers three small callbacks,
 * each of which passes its record to deliver under the name of the function it stands for. deliver
 * stores a copy in the shared State, wakes wait_deliveries and runs the hook, all on the callback
 * thread. Tests need reset before the first event, since nothing else here registers the
 * callbacks.
 */
#include "subscribers.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "em/callback.h"

namespace wob::test {
namespace {

struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::vector<Delivery> deliveries;
    std::function<void(const Delivery &)> hook;
};

State &state() {
    static State *s = new State;  // callback threads outlive main
    return *s;
}

// A null info leaves kind at -1 and ctx empty, as for periodic updates.
void deliver(const char *function, const ch_em_event_cb_info *info) {
    Delivery d;
    d.function = function;
    if (info != nullptr) {
        d.kind = info->subscriber_kind;
        d.ctx.assign(info->ctx, info->ctx + info->count);
    }
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    d.thread = name;
    State &s = state();
    std::function<void(const Delivery &)> hook;
    {
        std::lock_guard lock(s.mu);
        s.calls.emplace_back(function);
        s.deliveries.push_back(d);
        // Copied so that it runs without the lock; a hook may block or call these methods itself.
        hook = s.hook;
    }
    s.cv.notify_all();
    if (hook) hook(d);
}

void profile(ch_em_event_cb_info *info) { deliver("ch_handle_event", info); }
void engine(ch_em_event_cb_info *info) { deliver("ch_ds_handle_event", info); }
void periodic_update(ch_em_event_cb_info *) { deliver("ch_ds_start_periodic_update", nullptr); }

}  // namespace

void Subscribers::reset() {
    ch_em_set_subscriber(CH_EM_SUBSCRIBER_PROFILE, profile);
    ch_em_set_subscriber(CH_EM_SUBSCRIBER_DS, engine);
    // Single and multi events share one callback, so a test tells them apart by the delivery's
    // kind.
    ch_em_set_subscriber(CH_EM_SUBSCRIBER_DS_MULTI, engine);
    ch_em_set_subscriber(CH_EM_SUBSCRIBER_DS_PERIODIC, periodic_update);
    State &s = state();
    std::lock_guard lock(s.mu);
    s.calls.clear();
    s.deliveries.clear();
    s.hook = nullptr;
}

std::vector<std::string> Subscribers::calls() {
    State &s = state();
    std::lock_guard lock(s.mu);
    return s.calls;
}

std::vector<Delivery> Subscribers::deliveries() {
    State &s = state();
    std::lock_guard lock(s.mu);
    return s.deliveries;
}

bool Subscribers::wait_deliveries(size_t n, std::chrono::milliseconds bound) {
    State &s = state();
    std::unique_lock lock(s.mu);
    return s.cv.wait_for(lock, bound, [&] { return s.deliveries.size() >= n; });
}

void Subscribers::set_hook(std::function<void(const Delivery &)> hook) {
    State &s = state();
    std::lock_guard lock(s.mu);
    s.hook = std::move(hook);
}

}  // namespace wob::test
