// Saving, applying and loading the persisted configuration document.
#include <wob/ch_ds.h>
#include <wob/ch_pf_config.h>
#include <wob/ch_trace.h>

#include <cstdlib>

#include "db/mgr.h"
#include "db/mgr_locked.h"
#include "mgr.h"
#include "nvconfig.h"

using namespace wob::db;

char *ch_mgr_get_nvconfig(void) {
    return locked([] { return ch_get_nvconfig(); });
}

void ch_mgr_save_nvconfig(void) {
    char *text = ch_mgr_get_nvconfig();
    if (text == nullptr) {
        // Nothing stored: a partial document would lose settings at the next start.
        CH_TRACE(MGR, ERROR, "Fail to get nvconfig.");
        return;
    }
    ch_pf_save_config(text);
    std::free(text);
}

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
