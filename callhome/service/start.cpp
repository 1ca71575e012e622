/*
 * Starts the service on a thread of its own and keeps ch_start waiting until that thread signals.
 * ch_main initialises, waits for the event manager, loads the stored configuration and signals,
 * then dispatches until qel_dm_wait returns 22.
 */
#include <wob/ch_shim.h>
#include <wob/ch_start.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include <atomic>

#include "db/result.h"
#include "em/core.h"
#include "mgr.h"
#include "start.h"

using namespace wob::db;

namespace {

// Written by the main thread before it signals, read by ch_start after.
std::atomic<bool> g_init_failed{false};

}  // namespace

void *ch_main(void *) {
    if (ch_init() != 0) {
        CH_TRACE(MAIN, ERROR, "Call-home init failed.");
        g_init_failed.store(true);
        // Signalled on failure too, or ch_start would go on waiting. The flag is stored first, so
        // ch_start finds it set when it wakes.
        ch_shim_signal_init_done();
        return nullptr;
    }
    CH_TRACE(MAIN, TRACE, "Waiting for EM init done.");
    ch_em_wait_for_init_done();
    ch_mgr_load_nvconfig();
    CH_TRACE(MAIN, TRACE, "Call-home init done.");
    ch_shim_signal_init_done();
    const qel_dm_handle qdm = ch_get_main_qdm();
    while (qel_dm_wait(qdm) != 22) qel_dm_dispatch(qdm);
    return nullptr;
}

WOB_API int ch_start(void) {
    if (ch_shim_prepare_init_ctx() != 0) {
        CH_TRACE(MAIN, ERROR, "Prepare init Call-home failed.");
        return 1;
    }
    const int rc = ch_create_thread(ch_main, nullptr, "Call home main");
    if (rc != 0) return rc;
    ch_shim_wait_for_init_done();
    return g_init_failed.load() ? kInitFailed : rc;
}
