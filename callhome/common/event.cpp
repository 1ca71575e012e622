/*
 * Pins the byte layout of the event records at compile time and provides access to an event's
 * message text.
 */
#include <wob/ch_event.h>

#include <cstddef>

// Records are compared byte by byte and shared with stored files: the layout is fixed.
static_assert(sizeof(ch_event) == 672);
// Offsets are checked as well as the size, since swapping fields or moving padding could leave the
// total unchanged.
static_assert(offsetof(ch_event, subtype) == 32);
static_assert(offsetof(ch_event, severity) == 64);
static_assert(offsetof(ch_event, publish_time) == 72);
static_assert(offsetof(ch_event, throttled_count) == 88);
static_assert(offsetof(ch_event, location) == 92);
static_assert(offsetof(ch_event, description) == 156);
static_assert(offsetof(ch_event, expand_part) == 412);
static_assert(sizeof(ch_event_spec) == 456);
static_assert(offsetof(ch_event_spec, event_subtype) == 32);
static_assert(offsetof(ch_event_spec, event_subscribed_type) == 64);
static_assert(offsetof(ch_event_spec, event_severity) == 68);
static_assert(offsetof(ch_event_spec, event_param) == 72);
static_assert(offsetof(ch_event_spec, event_expand_part) == 200);

// The result points into the event itself, so it is valid only as long as the event is.
WOB_API const char *ch_get_syslog_msg(const ch_event *event) { return event->description; }
