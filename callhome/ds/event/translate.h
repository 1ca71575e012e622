// Event-spec translation: each event spec of an event signature, written in
// the signature's vocabulary, becomes the ch_event_spec of its event entry
// that the event manager subscribes, just before the event signature is
// registered.
//
// REQUIRES: the signature mutex.
#pragma once

#include <stdint.h>

#include <wob/ch_event.h>

#include "ds/model/event_sig.h"

extern "C" {

typedef struct ds_event_spec_composer_t_ ds_event_spec_composer_t;
typedef int (*ds_event_spec_compose_fn)(const ds_event_spec_t *spec, ds_event_entry_t *entry,
                                        const ds_event_spec_composer_t *row);

struct ds_event_spec_composer_t_ {
    const char *ds_type;  // the signature's event type
    const char *em_type;  // the event manager's
    const char *em_subtype;
    ds_event_spec_compose_fn compose;
};

typedef struct ds_spec_tag_t_ {
    const char *name;
    int32_t id;  // 0: accepted and ignored
} ds_spec_tag_t;

// The row of an event type (any case), or null.
const ds_event_spec_composer_t *event_spec_composer_find(const char *type);
// Fills the event-manager record of every event entry from its event spec, in order: 0,
// 1009 (no composer), 1010 (event spec and entry counts differ), 1015 (a tag the
// composer does not know) or 1016 (a timer type that is none of four).
// Entries composed before a failure keep their new specs.
int call_home_ds_event_spec_translate(ds_event_sig_t *event_sig);

}  // extern "C"
