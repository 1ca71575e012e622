// The built-in CA bundle: the PEM file chosen at build time
// (WOB_PF_CA_BUNDLE), compiled in.
#include <wob/ch_pf_http.h>

namespace {
#include "ca_bundle_data.inc"
}  // namespace

WOB_PF_API const char *ch_pf_ca_content = kCaBundle;

WOB_PF_API const char *ch_pf_dflt_ca_get(void) { return ch_pf_ca_content; }

WOB_PF_API const char *ch_pf_curl_ca_dflt_get(void) { return ch_pf_ca_content; }
