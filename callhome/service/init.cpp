/*
 * Brings the call-home service up in a fixed order and stops at the first step that reports a
 * failure. The areas are linked and tracing is opened before anything that can fail, so that later
 * steps can report errors. The main queue comes next because the timers attach to it, and the
 * request servers start only after the database, profiles and event manager are ready.
 */
#include <qel/qel_dm.h>
#include <qel/qel_trace.h>
#include <wob/ch_ds.h>
#include <wob/ch_pf_config.h>
#include <wob/ch_pf_ops.h>
#include <wob/ch_shim.h>
#include <wob/ch_start.h>
#include <wob/ch_trace.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "db/config_record.h"
#include "db/database_lock.h"
#include "db/stats/db_stats.h"
#include "db/event_group.h"
#include "db/profile/profile.h"
#include "em/core.h"
#include "start.h"
#include "unique_fd.h"

namespace {

constexpr uint32_t kDbgPathSize = 256;
constexpr uint32_t kDbgBufferSize = 32768;

char g_dbg_path[kDbgPathSize];
qel_dm_handle g_main_qdm;
std::atomic<int (*)(void)> g_request_servers{nullptr};

int init_request_servers() {
    int (*init)(void) = g_request_servers.load(std::memory_order_acquire);
    // Without a registered function the step counts as done, so the service can start without
    // request servers. The acquire load pairs with the release store in the setter.
    return init != nullptr ? init() : 0;
}

// Appending, private to the service's user, and never through a link that
// someone planted at the platform's path.
FILE *open_debug_file(const char *path) {
    qel::UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return nullptr;
    FILE *fp = fdopen(fd.get(), "a");
    // If fdopen fails, the descriptor is still owned here and is closed on return.
    if (fp != nullptr) fd.release();  // the stream's now
    return fp;
}

}  // namespace

qel_dm_handle ch_get_main_qdm(void) { return g_main_qdm; }

void ch_start_set_request_servers(int (*init)(void)) {
    g_request_servers.store(init, std::memory_order_release);
}

WOB_API void ch_init_debug(void) {
    // Emptied first, so a platform that supplies no path leaves debugging to the trace buffer
    // alone.
    g_dbg_path[0] = '\0';
    ch_pf_get_dbg_file_path(g_dbg_path, kDbgPathSize);
    if (g_dbg_path[0] != '\0') {
        FILE *fp = open_debug_file(g_dbg_path);
        if (fp == nullptr) return;
        // The release store publishes the stream only once it is fully open.
        __atomic_store_n(&ch_dbg_fp, fp, __ATOMIC_RELEASE);
    }
    CH_TRACE(API, TRACE, "##########WOB start##########");
    if (qel_dt_buffer_init(&ch_dbg_buf, "callhome", kDbgBufferSize, kDbgBufferSize) != 0)
        CH_TRACE(API, TRACE, "Fail to init qel dt buffer");
}

int ch_init(void) {
    ch_connect_areas();
    ch_init_debug();
    // Any queue error is reduced to 1, while the steps below return their own codes.
    int rc = qel_dm_create(&g_main_qdm, "call-home DM", QEL_DM_FLAG_PRIVATE) != 0 ? 1 : 0;
    if (rc != 0) {
        CH_TRACE(MAIN, ERROR, "Fail to create QDM, rc %d", rc);
        return rc;
    }
    // Each step in order; the first failure ends the start-up.
#define CH_INIT_STEP(call, message)               \
    if ((rc = (call)) != 0) {                     \
        CH_TRACE(MAIN, ERROR, message, rc);       \
        return rc;                                \
    }
    CH_INIT_STEP(create_timers(g_main_qdm), "Fail to create timers, rc %d")
    CH_INIT_STEP(ch_pf_init(), "Fail to int platform stuff, rc %d")
    CH_INIT_STEP(ch_mgr_init(), "Fail to init mgr, rc %d")
    CH_INIT_STEP(ch_init_event(), "Fail to init event part, rc %d")
    ch_init_database();
    ch_db_init_stats();
    CH_INIT_STEP(ch_init_profiles(), "Fail to init profiles, rc %d")
    CH_INIT_STEP(ch_init_em(), "Fail to init event manager, rc %d")
    CH_INIT_STEP(init_request_servers(), "Fail to init ipc servers, rc %d")
    CH_INIT_STEP(ch_shim_init(), "Fail to init shim layer, rc %d")
#undef CH_INIT_STEP
    ch_ds_init();
    return 0;
}
