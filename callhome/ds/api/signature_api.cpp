// The exported signature operations: the engine start, load a file,
// deinstall, downloads, the monthly trigger and the immediate install.
#include <wob/ch_ds.h>

#include "ds/mgr/file_install.h"
#include "ds/mgr/mgr.h"
#include "ds/mgr/run.h"
#include "ds/model/dnld_stats.h"
#include "ds/result.h"
#include "ds/start/start.h"
#include "ds/store/file.h"
#include "ds/update/update.h"

using namespace wob::ds;

extern "C" {

// The last step of the call-home start-up.
WOB_API void ch_ds_init(void) { call_home_ds_init(); }

WOB_API int ch_ds_load_file(const char *path) {
    if (path == nullptr) return static_cast<int>(kFailed);
    return static_cast<int>(call_home_ds_file_load(path));
}

// On the caller's thread.
WOB_API int ch_ds_deinstall(const char *id) { return static_cast<int>(call_home_ds_mgr_deinstall(id)); }

// With an id a force-download of that one, else a regular download of all;
// whether a thread started is not reported.
WOB_API int ch_ds_download(const char *id) {
    if (id != nullptr)
        call_home_ds_update_thread_create(DS_REQ_FORCE_DOWNLOAD, DS_DNLD_ONDEMAND, 1, &id);
    else
        call_home_ds_update_thread_create(DS_REQ_REGULAR, DS_DNLD_ONDEMAND, 0, nullptr);
    return 0;
}

WOB_API void ch_ds_start_periodic_update(void) { call_home_ds_mgr_update_process(); }

// A signature that is not immediate has nothing to do now.
WOB_API int ch_ds_install_immediate(const char *id) {
    const uint32_t rc = call_home_ds_mgr_immediate_install(id);
    return rc == kCannotRun ? 0 : static_cast<int>(rc);
}

}  // extern "C"
