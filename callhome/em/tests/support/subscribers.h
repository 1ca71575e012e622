// Test doubles of the event manager's subscribers (notification for
// profiles, the signature engine for its kinds), handed to it as the
// service's start-up hands the real ones: each callback is recorded with a
// copy of its record, under the name of the function it stands for. Linked
// into tests only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <wob/ch_em.h>

namespace wob::test {

// One callback a subscriber received.
struct Delivery {
    std::string function;  // "ch_handle_event", "ch_ds_handle_event", "ch_ds_start_periodic_update"
    int32_t kind = -1;
    std::vector<ch_em_event_ctx_info> ctx;
    std::string thread;  // the calling thread's name
};

class Subscribers {
public:
    // Hands the doubles to the event manager, forgets what was recorded and
    // drops the hook.
    static void reset();
    // Every callback by name, in order.
    static std::vector<std::string> calls();
    static std::vector<Delivery> deliveries();
    // Waits until at least n deliveries arrived: false after the bound.
    static bool wait_deliveries(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20));
    // Runs on the callback thread after a delivery is recorded (and before
    // it returns), e.g. to hold it on a latch or to register from it.
    static void set_hook(std::function<void(const Delivery &)> hook);
};

}  // namespace wob::test
