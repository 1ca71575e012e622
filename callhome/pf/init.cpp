// Start of the platform layer: the HTTP transport, then the trust pool.
#include <wob/ch_pf_config.h>
#include <wob/ch_pf_http.h>
#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

WOB_PF_API int ch_pf_init(void) {
    int rc = ch_pf_http_init();
    if (rc != 0) {
        CH_TRACE(API, ERROR, "Fail to init http, rc %d", rc);
        return rc;
    }
    rc = ch_pf_tp_init();
    if (rc != 0) {
        CH_TRACE(API, ERROR, "Fail to init tp, rc %d", rc);
        return rc;
    }
    return 0;
}
