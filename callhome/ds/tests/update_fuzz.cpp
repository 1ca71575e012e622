// Fuzzes the backend's reply to an update request through its whole
// handling: read, verify, parse, id check, install. A content written
// "SIGN:<body>" is replaced by a document signed with the trusted key
// around that body, so mutated signatures get past the check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <wob/ch_trace.h>

#include "ds/mgr/mgr.h"
#include "ds/model/config.h"
#include "ds/model/installed.h"
#include "ds/update/update.h"
#include "signed_doc.h"
#include "tool_engine.h"

namespace {

constexpr std::string_view kOpen = "<p:ContentData>";
constexpr std::string_view kSign = "<p:ContentData>SIGN:";
constexpr std::string_view kEnd = "</p:ContentData>";
constexpr int kMostSigned = 4;

std::string with_signed_contents(std::string text) {
    size_t at = 0;
    for (int n = 0; n < kMostSigned && (at = text.find(kSign, at)) != std::string::npos; ++n) {
        const size_t body = at + kSign.size();
        const size_t end = text.find(kEnd, body);
        if (end == std::string::npos) break;
        const std::string doc = "<![CDATA[" + wob::ds::test::signed_doc(text.substr(body, end - body)) + "]]>";
        const size_t from = at + kOpen.size();
        text.replace(from, end - from, doc);
        at = from + doc.size();
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ch_set_debug_flag(0);
    wob::ds::test::trusted_key();
    wob::ds::test::open_tool_engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader takes a NUL-terminated text: a NUL in the input ends it.
    const std::string text = with_signed_contents(std::string(reinterpret_cast<const char *>(data), size));
    const uint32_t rc = call_home_ds_dnld_rsp_handle(1, text.c_str());
    if (rc > 1) std::abort();
    // Nothing is installed from a reply that could not be read.
    if (rc == 1 && call_home_ds_num_get_byscope(0) + call_home_ds_num_get_byscope(1) != 0) std::abort();
    call_home_ds_mgr_deinstall(nullptr);
    call_home_ds_mgr_failure_clear();
    wob::ds::test::drain_tool_queues();
    return 0;
}
