// Matched signature events: the event manager's callback thread hands a
// batch over and returns; a thread of the engine's own handler pool copies
// the signature for this one run, runs its qualifier and actions with no
// lock held and reports the outcome to the manager.
#pragma once

#include <stdint.h>

#include <wob/ch_em.h>

#include "ds/run/cb_notify.h"

extern "C" {

// Copies the batch (the event manager frees its own when this returns) and
// starts its run on a handler thread. Dropped, with a trace, without
// memory or while every handler thread is busy.
void call_home_ds_handle_event(ch_em_event_cb_info *info);
// One run on the private copy: clone, qualifier, actions, done. 0, or the
// clone's, the qualifier's or the last action's code.
uint32_t ds_cb_action_handle(ds_cb_notify_t *copy);

}  // extern "C"

namespace wob::ds {

// At most this many handler threads, made on demand and kept.
inline constexpr int kHandlerThreadLimit = 48;

// The handler threads made so far in this process.
int handler_threads();

}  // namespace wob::ds
