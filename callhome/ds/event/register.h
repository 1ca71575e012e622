// A signature's event signatures as event-manager registrations: all of a
// content's or none, every event entry with its active-event entry, a
// multi event after its members. The event manager names the signature as
// the subscriber; its ids start at 1 (0 is a refusal).
//
// REQUIRES: the signature mutex (the manager's steps take it, and the
// all-lock where theirs say so).
#pragma once

#include <stdint.h>

#include "ds/model/event_sig.h"
#include "ds/model/info.h"

extern "C" {

// Registers one event entry (subscriber kind 2 for a multi event's member,
// else 1) and lists its active-event entry: 0; 1023 when the event
// manager refuses; the list's code (nothing left registered).
int call_home_ds_single_event_reg(ds_event_sig_t *event_sig, ds_event_entry_t *entry);
// Unregisters the entry (also one never registered: event id 0) and takes
// its active-event entry off the list: that removal's result.
int call_home_ds_single_event_unreg(ds_event_entry_t *entry);
// The correlation with its member ids: 0; 1 for an empty correlation or an
// eTag without entry; 1022 when the event manager refuses. Failing, the
// correlation ids stay 0.
int call_home_ds_multi_event_reg(ds_event_sig_t *event_sig);
void call_home_ds_multi_event_unreg(ds_event_sig_t *event_sig);
// The event id of the first entry with that eTag, or 0.
uint32_t event_spec_eid_get(const char *etag, const qel_queue *entries);
// Each correlation entry's id from its eTag's entry: 0, or 1 (all 0 again).
int multi_event_spec_corr_eid_fill(ds_event_sig_t *event_sig);

// One event signature: 0 (also when registered already), or the first
// failure's code with nothing of it left registered.
int call_home_ds_event_sig_reg(ds_event_sig_t *event_sig);
void call_home_ds_event_sig_unreg(ds_event_sig_t *event_sig);
// Whether the content may be registered (traces the refusal): *code
// becomes 0 for one registered already, 1014 for a missing content or an
// event signature without entries.
bool ds_event_check(const ds_info_t *info, int *code);
// Translates and registers every event signature in use: 0, or the first
// failure's code with none of them left registered.
int ds_content_event_reg(ds_content_t *content);
void ds_content_event_unreg(ds_content_t *content);
// The content's changed event signatures (their flag cleared) registered
// again, when the content is registered and its event tags bound.
void ds_content_event_re_reg(ds_content_t *content);

// The requisite queue comes after the registrations: the engine's start
// (or a test) hands its add over (0, 1024 or 1025 when queued or as good
// as queued). Until then no request can be made (1): a signature with a
// pre-requisite does not register. Null takes it away again.
typedef int (*ds_event_requisite_add_fn)(ds_info_t *info, uint32_t kind);
void call_home_ds_event_set_requisite_add(ds_event_requisite_add_fn add);

// Registers a parsed signature's events when it may run and sets its
// status (registered, or terminated at its execution maximum or for a
// call-home-event signature); a failure leaves a failure entry of stage
// Register and the status as it was.
int call_home_ds_event_register(ds_info_t *info);
// Removes every registration, hands the post-requisite over and sets the
// status back to pending.
void call_home_ds_event_unregister(ds_info_t *info);

}  // extern "C"
