#include "ds/model/script.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstring>

#include "ds/text_table.h"
#include "ds/vars/vars.h"

const char *ds_script_type2str(uint32_t type) {
    static constexpr const char *kText[] = {"TCL", "PYTHON", "SHELL"};
    return wob::ds::table_text(kText, type);
}

int call_home_ds_script_clone(ds_script_t *dst, const ds_script_t *src) {
    if (dst == nullptr) return 1;
    std::memset(dst, 0, sizeof *dst);
    if (src == nullptr) return 1026;
    CH_TRACE(DS, TRACE, "clone script \"%.31s\"", src->name);
    if (src->text == nullptr) {
        CH_TRACE(DS, ERROR, "script not exist");
        return 1026;
    }
    dst->type = src->type;
    dst->return_control = src->return_control;
    safe_strncpy(dst->name, src->name, sizeof dst->name - 1);
    safe_strncpy(dst->ds_id, src->ds_id, sizeof dst->ds_id - 1);
    const int rc = call_home_ds_tag_var_clone(&dst->text, src->text);
    if (rc != 0) {
        CH_TRACE(DS, ERROR, "fail to copy script, rc %d", rc);
        std::memset(dst, 0, sizeof *dst);
    }
    return rc;
}

void call_home_ds_script_clean(ds_script_t *script) {
    CH_TRACE(DS, TRACE, "clean ds script");
    if (script == nullptr || script->text == nullptr) return;
    call_home_ds_tag_var_free(script->text);
    script->text = nullptr;
}
