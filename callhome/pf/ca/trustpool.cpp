// Trust-pool operations over the platform's libtp (called without a lock).
#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include <tp/tp_api.h>

namespace {
constexpr int kTrustpoolError = 61;  // "Trustpool error."
}

// Every failure becomes 1 for the caller; the library's own code goes only to the trace.
WOB_PF_API int ch_pf_tp_init(void) {
    const int ret = tp_api_init();
    if (ret != 0) {
        CH_TRACE(API, ERROR, "Fail to init trustpool, ret %d", ret);
        return 1;
    }
    return 0;
}

// Same mapping as ch_pf_tp_init: 0 on success, 1 on any nonzero library code.
WOB_PF_API int ch_pf_tp_auto_download(void) {
    const int ret = tp_api_auto_download();
    if (ret != 0) {
        CH_TRACE(API, ERROR, "tp fail to auto download, ret %d", ret);
        return 1;
    }
    return 0;
}

// The null check serves only the trace's %s; the library receives path as it came, null included.
// Any nonzero result becomes 61.
WOB_PF_API int ch_pf_tp_import_private_bundle(const char *path) {
    CH_TRACE(API, TRACE, "import tp private bundle \"%s\"", path == nullptr ? "" : path);
    return tp_api_private_bundle_import(path) == 0 ? 0 : kTrustpoolError;
}

WOB_PF_API int ch_pf_tp_remove_private_bundle(const char *path) {
    CH_TRACE(API, TRACE, "remove tp private bundle \"%s\"", path == nullptr ? "" : path);
    return tp_api_private_bundle_remove(path) == 0 ? 0 : kTrustpoolError;
}
