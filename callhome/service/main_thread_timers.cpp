// The main thread's timer tree: one parent and the rate-limit leaf.
#include <qel/qel_mgd_timer.h>
#include <wob/ch_trace.h>

#include "db/mgr/mgr.h"
#include "db/stats/rate_limit.h"
#include "start.h"

int create_timers(qel_dm_handle qdm) {
    qel_mgd_timer *tree = qel_mgd_timer_tree_alloc();
    if (tree == nullptr) {
        CH_TRACE(MAIN, ERROR, "Fail to create root timer.");
        return 1;
    }
    qel_mgd_timer *parent = qel_mgd_timer_parent_alloc(tree, nullptr);
    if (parent == nullptr) {
        CH_TRACE(MAIN, ERROR, "Fail to create parent timer.");
        return 1;
    }
    // Ties expiries in the tree to the main queue, with process_timer_event as their handler. The
    // queue must therefore exist before this function is called, as ch_init ensures.
    if (qel_mgd_timer_attach_qdm(tree, qdm, process_timer_event) != 0) {
        CH_TRACE(MAIN, ERROR, "Fail to attach timer to QDM.");
        return 1;
    }
    if (ch_create_rate_limit_timer(qdm, tree, parent) != 0) {
        CH_TRACE(MAIN, ERROR, "Fail to create rate limit timer.");
        return 1;
    }
    return 0;
}

void process_timer_event(qel_mgd_timer *, qel_mgd_timer *leaf, void *) {
    // One handler serves the whole tree, so the leaf's type decides where an expiry goes. A new
    // kind of leaf needs its own branch here, otherwise its expiries are only traced as errors.
    const uint16_t type = qel_mgd_timer_leaf_get_type(leaf);
    if (type == CH_RATE_LIMIT_TIMER_TYPE) {
        ch_mgr_process_rate_limit_timer_event();
        return;
    }
    CH_TRACE(MAIN, ERROR, "Unsupported timer type %d", type);
}
