/*
 * Turns script types into names and releases the text a script record owns.
 */
#include "ds/model/script.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstring>

#include "ds/text_table.h"

const char *ds_script_type2str(uint32_t type) {
    static constexpr const char *kText[] = {"TCL", "PYTHON", "SHELL"};
    return wob::ds::table_text(kText, type);
}

void call_home_ds_script_clean(ds_script_t *script) {
    CH_TRACE(DS, TRACE, "clean ds script");
    if (script == nullptr || script->text == nullptr) return;
    call_home_ds_tag_var_free(script->text);
    // A second clean then finds null and returns instead of freeing twice.
    script->text = nullptr;
}
