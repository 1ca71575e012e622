/*
 * Stands between callers and the real calls by way of the linker's wrapping: a call of the plain
 * name lands in __wrap_, which reaches the original through __real_. All three wrappers share the
 * one MgrWatch.
 */
#include "mgr_watch.h"

#include <algorithm>

#include "ds/event/register.h"
#include "ds/vars/var_ops.h"

namespace wob::ds::test {

MgrWatch &mgr_watch() {
    static MgrWatch w;
    return w;
}

}  // namespace wob::ds::test

using wob::ds::test::mgr_watch;

extern "C" {

int __real_call_home_ds_event_register(ds_info_t *info);
void __real_call_home_ds_event_unregister(ds_info_t *info);
int __real_call_home_ds_content_reparse(ds_info_t *info);

int __wrap_call_home_ds_event_register(ds_info_t *info) {
    // Id "a" with version "2" matches "a:2" and returns before the real call, so nothing is
    // registered or noted.
    if (std::string(info->id) + ":" + info->version == mgr_watch().fail_register) return 1;
    const int rc = __real_call_home_ds_event_register(info);
    auto &r = mgr_watch().registered;
    // A zero return is not enough: the status must agree, and an id is kept once.
    if (rc == 0 && info->status == DS_STATUS_REGISTERED && std::find(r.begin(), r.end(), info->id) == r.end())
        r.push_back(info->id);
    return rc;
}

void __wrap_call_home_ds_event_unregister(ds_info_t *info) {
    __real_call_home_ds_event_unregister(info);
    auto &r = mgr_watch().registered;
    r.erase(std::remove(r.begin(), r.end(), std::string(info->id)), r.end());
}

int __wrap_call_home_ds_content_reparse(ds_info_t *info) {
    if (info->id == mgr_watch().fail_reparse_id) return 1014;
    return __real_call_home_ds_content_reparse(info);
}

}  // extern "C"
