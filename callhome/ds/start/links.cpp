// The calls lower folders make into higher ones, handed over before
// anything registers a signature.
#include "ds/event/register.h"
#include "ds/run/requisite.h"
#include "ds/start/start.h"
#include "ds/vars/var_ops.h"

namespace {

constexpr ds_vars_event_link_t kVarsEventLink{
    call_home_ds_event_register,
    call_home_ds_event_unregister,
    ds_content_event_re_reg,
};

}  // namespace

extern "C" void call_home_ds_links_init(void) {
    call_home_ds_vars_set_event_link(&kVarsEventLink);
    call_home_ds_event_set_requisite_add(call_home_ds_requisite_add_and_notify);
}
