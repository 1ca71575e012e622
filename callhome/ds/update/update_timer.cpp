// The update timer: the monthly trigger arms it, its expiry on the engine
// thread starts the periodic download.
#include <atomic>

#include <wob/ch_trace.h>

#include "ds/model/dnld_stats.h"
#include "ds/run/pause.h"
#include "ds/update/update.h"
#include "ds/update/update_timer.h"

namespace {

// Set once by the engine thread; the trigger comes on event-manager
// callback threads.
std::atomic<qel_mgd_timer *> g_leaf{nullptr};

}  // namespace

namespace wob::ds {

bool ds_timer_init(qel_dm_handle qdm) {
    qel_mgd_timer *tree = qel_mgd_timer_tree_alloc();
    if (tree == nullptr) return false;
    qel_mgd_timer *parent = qel_mgd_timer_parent_alloc(tree, nullptr);
    qel_mgd_timer *leaf = parent != nullptr ? qel_mgd_timer_leaf_alloc(tree, parent, DS_TIMER_UPDATE, nullptr)
                                            : nullptr;
    // The thread ends on a failure: nothing of the timer is kept.
    const auto release = [&] {
        if (leaf != nullptr) qel_mgd_timer_leaf_free(&leaf);
        if (parent != nullptr) qel_mgd_timer_parent_free(&parent);
        qel_mgd_timer_tree_free(&tree);
        return false;
    };
    if (leaf == nullptr) {
        CH_TRACE(DS, ERROR, "Unable to create ds update timer for Call Home");
        return release();
    }
    if (qel_mgd_timer_attach_qdm(tree, qdm, ds_timer_event_process) != 0) {
        CH_TRACE(DS, ERROR, "ERROR! Unable to create ds managed timer tree for Call Home");
        return release();
    }
    g_leaf.store(leaf, std::memory_order_release);
    return true;
}

}  // namespace wob::ds

extern "C" {

void call_home_ds_update_timer_start(void) {
    const int ms = static_cast<int>(wob::common::scaled_ms(wob::ds::kPausePercent, DS_UPDATE_TIMER_MS));
    CH_TRACE(DS, TRACE, "start ds update timer in %d ms", ms);
    qel_mgd_timer *leaf = g_leaf.load(std::memory_order_acquire);
    if (leaf == nullptr) {
        CH_TRACE(DS, ERROR, "ds update timer not ready");
        return;
    }
    qel_mgd_timer_leaf_start(leaf, static_cast<uint64_t>(ms));
}

void ds_timer_event_process(qel_mgd_timer *, qel_mgd_timer *leaf, void *) {
    CH_TRACE(DS, TRACE, "process ds timer event");
    const uint16_t type = qel_mgd_timer_leaf_get_type(leaf);
    if (type != DS_TIMER_UPDATE) {
        CH_TRACE(DS, ERROR, "invalid timer type %d", static_cast<int>(type));
        return;
    }
    qel_mgd_timer_leaf_stop(leaf);
    call_home_ds_update_thread_create(DS_REQ_REGULAR, DS_DNLD_PERIODIC, 0, nullptr);
}

}  // extern "C"
