// The exported signature operations: load a file, deinstall.
#include <wob/ch_ds.h>

#include "ds/mgr/mgr.h"
#include "ds/result.h"
#include "ds/store/file.h"

using namespace wob::ds;

extern "C" {

WOB_API int ch_ds_load_file(const char *path) {
    if (path == nullptr) return static_cast<int>(kFailed);
    return static_cast<int>(call_home_ds_file_load(path));
}

// On the caller's thread.
WOB_API int ch_ds_deinstall(const char *id) { return static_cast<int>(call_home_ds_mgr_deinstall(id)); }

}  // extern "C"
