/*
 * Event groups the platform supports, and the expand parts of events: their
 * composition and parsing, subscription matching and the throttle test.
 */
#ifndef WOB_CH_PF_EVENT_H
#define WOB_CH_PF_EVENT_H

#include <stdbool.h>

#include <wob/ch_event.h>
#include <wob/ch_pf_api.h>
#include <wob/ch_pf_types.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * *table: a new flat copy of the supported groups (each ch_event_group
 * followed by its ch_event_action records), freed with free; *count: the
 * number of groups. Both are null and 0 when no memory is available.
 */
WOB_PF_API void ch_pf_get_supported_event_groups(void **table, int *count);

/* Writes "<cont>..</cont><seq>..</seq><ts>..</ts><fac>..</fac><mne>..</mne>"
 * into the 256-byte out (cleared first), cut to 255 characters; returns the
 * length of the whole text, which may be larger. */
WOB_PF_API int ch_pf_syslog_compose_event_expand(char *out, const ch_pf_syslog_expand *fields);
/* Writes "<oir_type>%d</oir_type>" into the 256-byte out; returns its length. */
WOB_PF_API int ch_pf_inventory_compose_event_expand(char *out, const int *oir_type);

/* Parses the five syslog values; absent values are empty, and a text that
 * does not begin with '<' has none. */
WOB_PF_API void ch_pf_syslog_extract_event_expand(const char *expand, ch_pf_syslog_expand *fields);
/* Parses the oir type (0 all, 1 insertion, 2 removal); absent, non-numeric
 * or out-of-range gives 0. */
WOB_PF_API void ch_pf_inventory_extract_event_expand(const char *expand, int *oir_type);

/*
 * Whether a subscription's expand part matches an event's. Inventory: the
 * oir types are equal or the subscription's is 0 (all). Syslog: each of the
 * five values is equal or empty in the subscription. Other types: true.
 */
WOB_PF_API bool ch_pf_match_event_expand(const ch_event_spec *spec, const ch_event *event);

/* Whether event counts as the stored throttled one: equal descriptions, or
 * for two syslog events that both carry expand parts, equal contents. */
WOB_PF_API bool ch_pf_do_event_throttle(const ch_event *event, const ch_event *throttled);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_PF_EVENT_H */
