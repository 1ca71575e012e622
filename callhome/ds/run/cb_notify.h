// The private copy of a signature for one callback: the actions that apply
// to the event signature that fired, its qualifier, the message context and
// the outputs of the commands already run. Each run owns its copy and uses
// it without any lock.
#pragma once

#include <stdint.h>

#include <qel/qel_queue.h>
#include <wob/ch_em.h>
#include <wob/ch_notify.h>

#include "ds/model/action.h"
#include "ds/model/event_sig.h"
#include "ds/model/run_copy.h"

extern "C" {

// A zero-filled copy with a zero-filled notify info, or null.
ds_cb_notify_t *call_home_ds_cb_notify_create(void);
// Frees the notify info, the actions, the command cache, the qualifier copy
// and the record; not the event contexts. Null is ignored.
void call_home_ds_cb_notify_free(ds_cb_notify_t *copy);
// Frees every cached command.
void call_home_ds_cb_rcmd_clean(qel_queue *cache);

}  // extern "C"

namespace wob::ds {

// The cached command with this text, or null.
ds_cb_rcmd_t *rcmd_find(ds_cb_notify_t *copy, const char *cmd);
// Caches a copy of the output under the command (at most 255 characters
// kept); null without memory, with the trace.
ds_cb_rcmd_t *rcmd_add(ds_cb_notify_t *copy, const char *cmd, const char *output);

}  // namespace wob::ds
