// The locked shows and the client API's show functions: a new buffer, the
// lock, the show text, the unlock. The caller frees the buffer.
#include <wob/ch_ds.h>
#include <wob/ch_trace.h>

#include "ds/lock.h"
#include "ds/run/requisite.h"
#include "ds/show/show.h"

namespace {

using wob::ds::AllLock;
using wob::ds::DsLock;

// Gives every locked show the same path: open a buffer on the caller's pointer, take the lock as a
// local object, run the show on that buffer, and let the end of scope release the lock. The
// functions below only choose the lock type and the show, binding an id or kind where the show
// needs one. The ch_ds_ functions at the end forward to them, so a caller must not hold the lock
// already.
template <class Lock, class F>
void locked_show(char **out, F &&show) {
    if (out == nullptr) return;
    ch_output_buffer ob{};
    // Done before locking, so a failed allocation returns without having touched the lock.
    if (ch_alloc_output_buffer(out, &ob) != 0) {
        CH_TRACE(DS, ERROR, "failed to alloc");
        *out = nullptr;
        return;
    }
    // Must stay a named local: an unnamed temporary would be destroyed at the end of this
    // statement, and the show would run unlocked.
    Lock lock;
    show(out, &ob);
}

}  // namespace

extern "C" {

void call_home_ds_mgr_statistics_show(char **out) { locked_show<DsLock>(out, call_home_ds_statistics_list_show); }
void call_home_ds_mgr_dnld_statistics_show(char **out) {
    locked_show<AllLock>(out, call_home_ds_dnld_statistics_show);
}
void call_home_ds_mgr_register_show(char **out) { locked_show<DsLock>(out, call_home_ds_register_list_show); }
void call_home_ds_mgr_info_show(char **out) { locked_show<DsLock>(out, call_home_ds_info_list_show); }
void call_home_ds_mgr_config_show(char **out) { locked_show<AllLock>(out, call_home_ds_config_show); }
void call_home_ds_mgr_failure_show(char **out) { locked_show<DsLock>(out, call_home_ds_failure_list_show); }

// The lambda adds the id that the two-argument call in locked_show has no place for. It keeps only
// the pointer, which is enough because it runs before op returns.
#define DS_ID_SHOW(op, fn)                                                                                   \
    void op(char **out, const char *id) {                                                                    \
        locked_show<DsLock>(out, [id](char **text, ch_output_buffer *ob) { fn(text, ob, id); });            \
    }
DS_ID_SHOW(call_home_ds_mgr_var_show, call_home_ds_var_show)
DS_ID_SHOW(call_home_ds_mgr_prompt_show, call_home_ds_prompt_show)
DS_ID_SHOW(call_home_ds_mgr_actions_show, call_home_ds_actions_show)
DS_ID_SHOW(call_home_ds_mgr_events_show, call_home_ds_events_show)
DS_ID_SHOW(call_home_ds_mgr_content_show, call_home_ds_content_show)
#undef DS_ID_SHOW

void call_home_ds_mgr_requisite_show(char **out, const char *id, uint32_t kind) {
    locked_show<DsLock>(out, [id, kind](char **text, ch_output_buffer *ob) {
        call_home_ds_requisite_show(text, ob, id, kind);
    });
}

WOB_API void ch_ds_show_failure(char **out) { call_home_ds_mgr_failure_show(out); }
WOB_API void ch_ds_show_global(char **out) { call_home_ds_mgr_config_show(out); }
WOB_API void ch_ds_show_statistics(char **out) { call_home_ds_mgr_statistics_show(out); }
WOB_API void ch_ds_show_dnld_stats(char **out) { call_home_ds_mgr_dnld_statistics_show(out); }

WOB_API int ch_ds_show_content(char **out, const char *id, int kind) {
    if (out == nullptr) return 1;
    *out = nullptr;
    // These numbers belong to the API and differ from the DS_REQ_ values: 3 asks for the
    // post-requisite, 4 for the pre-requisite. Any other kind leaves *out null and so returns 1.
    switch (kind) {
    case 0: call_home_ds_mgr_content_show(out, id); break;
    case 1: call_home_ds_mgr_actions_show(out, id); break;
    case 2: call_home_ds_mgr_events_show(out, id); break;
    case 3: call_home_ds_mgr_requisite_show(out, id, DS_REQ_POST); break;
    case 4: call_home_ds_mgr_requisite_show(out, id, DS_REQ_PRE); break;
    case 5: call_home_ds_mgr_prompt_show(out, id); break;
    case 6: call_home_ds_mgr_var_show(out, id); break;
    default: break;
    }
    // Tells whether a buffer was made, not whether the signature exists: an unknown id still
    // returns 0, with the "Can't find DS" line as its text.
    return *out != nullptr ? 0 : 1;
}

}  // extern "C"
