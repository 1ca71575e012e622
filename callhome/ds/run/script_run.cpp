// A SCRIPT action's run: the expanded text goes to the platform, which
// decides how a script of each type runs.
#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include "ds/model/script.h"
#include "ds/vars/vars.h"

int call_home_ds_script_run(ds_script_t *script) {
    if (script == nullptr || script->text == nullptr || script->text->expanded == nullptr) return 1;
    if (ds_tag_var_refused(script->text)) {
        CH_TRACE(DS, ERROR, "script \"%s\" in DS \"%s\" refused: value of ds var %s not admitted, not run", script->name,
                 script->ds_id, script->text->refused_var[0] != '\0' ? script->text->refused_var : "?");
        return 1001;
    }
    CH_TRACE(DS, TRACE, "Running in script \"%s\" in DS \"%s\"", script->name, script->ds_id);
    const int rc = ch_pf_run_script(static_cast<int>(script->type), script->text->expanded);
    CH_TRACE(DS, TRACE, "Running script done, rc %d", rc);
    return rc;
}
