// Fuzzes the signature document parse: any text into a fresh record, which
// must come out consistent (every text with references once on the text
// list, the counters its sums), survive the reparse that binds its texts
// and be released wholly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <wob/ch_trace.h>

#include "ds/parse/parse.h"
#include "ds/vars/var_ops.h"
#include "record_dump.h"

// The trace lines, their texts included, are the tables' to check; here
// they would only fill the log.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ch_set_debug_flag(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader takes a NUL-terminated text: a NUL in the input ends it.
    const std::string text(reinterpret_cast<const char *>(data), size);
    ds_info_t *info = call_home_ds_info_create();
    if (info == nullptr) return 0;
    const uint32_t rc = call_home_ds_xml_parse(info, text.c_str());
    if (rc != 0 && rc != 1019) std::abort();
    if (const std::string bad = wob::ds::test::audit_texts(info); !bad.empty()) {
        std::fprintf(stderr, "%s", bad.c_str());
        std::abort();
    }
    if (rc == 0) {
        call_home_ds_content_reparse(info);
        const ds_content_t *c = info->content;
        if (c != nullptr && (c->refs_bound > c->refs_total || c->tag_refs_bound > c->tag_refs_total)) std::abort();
        if (!wob::ds::test::audit_texts(info).empty()) std::abort();
    }
    call_home_ds_info_free(info);
    return 0;
}
