// Saving, applying and loading the persisted configuration document.
#include <wob/ch_ds.h>
#include <wob/ch_pf_config.h>
#include <wob/ch_trace.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "db/mgr/mgr.h"
#include "db/mgr/mgr_locked.h"
#include "mgr.h"
#include "nvconfig.h"

using namespace wob::db;

char *ch_mgr_get_nvconfig(void) {
    return locked([] { return ch_get_nvconfig(); });
}

namespace {

// One save at a time, from building the document to its rename, so a save
// never stores an older document over a newer one. Taken before the
// database lock, never inside it.
std::mutex g_save_mutex;
std::atomic<int> g_save_waiting{0};

}  // namespace

int ch_save_nvconfig(void) {
    g_save_waiting.fetch_add(1, std::memory_order_relaxed);
    const std::lock_guard save(g_save_mutex);
    g_save_waiting.fetch_sub(1, std::memory_order_relaxed);
    char *text = ch_mgr_get_nvconfig();
    if (text == nullptr) {
        // Nothing stored: a partial document would lose settings at the next start.
        CH_TRACE(MGR, ERROR, "Fail to get nvconfig.");
        return kNoMemory;
    }
    const int rc = ch_pf_save_config_rc(text);
    std::free(text);
    return rc == 0 ? kOk : kGeneric;
}

int ch_save_nvconfig_waiting(void) { return g_save_waiting.load(std::memory_order_relaxed); }

void ch_mgr_save_nvconfig(void) { ch_save_nvconfig(); }

void ch_mgr_parse_nvconfig(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        CH_TRACE(MGR, ERROR, "Get NULL on NVCONFIG parse.");
        return;
    }
    locked([&] { ch_parse_nvconfig(text); });
}

void ch_mgr_load_nvconfig(void) {
    char *text = nullptr;
    ch_pf_load_config(&text);
    if (text == nullptr || text[0] == '\0') {
        CH_TRACE(MGR, TRACE, "No NVCONFIG loaded.");
        std::free(text);
        return;
    }
    locked([&] { ch_parse_nvconfig(text); });
    // The engine takes the database lock itself.
    ch_ds_parse_nvconfig(text);
    std::free(text);
}
