// The exported signature operations: the engine start, load a file,
// deinstall.
#include <wob/ch_ds.h>

#include "ds/mgr/mgr.h"
#include "ds/result.h"
#include "ds/start/start.h"
#include "ds/store/file.h"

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

}  // extern "C"
