// What notification asks of the service core's manager operations and of the
// profiles (other areas build them; the host supplies them until then). Each
// ch_mgr_ operation takes and releases the database lock itself.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_em.h>
#include <wob/ch_notify.h>

extern "C" {

struct ch_profile_;

// The locked part of a collection, then the collectors in order: 0, or why
// no message goes out (1 no subscription, 8 no call-home data, 11 no
// address, 22 unsupported group, 47 no action; 18 no such profile).
int ch_mgr_collect_event_notify_info(ch_notify_info *info, ch_em_event_ctx_info *ctx);
int ch_mgr_collect_ondemand_notify_info(ch_notify_info *info, const ch_event *event,
                                        const char *profile);
// Moves count messages of the send info's key by kind (ch_stats_counter_type)
// in the global table and the profile's; count 0 changes nothing.
void ch_mgr_update_stats(const ch_send_info *info, uint32_t count, int kind);
// Counts one attempt against the per-minute limit: true when over it.
bool ch_mgr_is_rate_limit_threshold_exceeded(void);
// Test-message check: 18, or 44 with the reason bits set, or 0.
int ch_mgr_ondemand_test_profile(const char *profile, uint16_t *reasons);
// On-demand message check: 0 or the code the client sees.
int ch_mgr_ondemand_send_event_msg_check(const char *type, const char *subtype,
                                         const char *profile);
// *names: count names of 32 bytes each (calloc'ed; the caller frees): 0, 19, 2.
int ch_mgr_get_profile_for_ondemand_event_msg(const char *type, const char *subtype, char **names,
                                              uint32_t *count);

// REQUIRE the database lock: the profile named so (without case), or null;
// and the profile's part of a notify info (0, or 11 without address).
struct ch_profile_ *ch_get_profile(const char *name);
int collect_profile_notify_info(struct ch_profile_ *profile, ch_notify_info *info);

}  // extern "C"
