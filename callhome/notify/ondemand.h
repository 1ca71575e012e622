// Messages a client asks for at once: a test message through one profile
// (published as a "test" event) and on-demand event messages, built and sent
// on a thread of their own.
#pragma once

#include <stdint.h>

#include <wob/ch_event.h>

extern "C" {

// Handed to the on-demand thread, which frees it.
typedef struct ch_ondemand_request_ {
    uint32_t kind; /* 0: an on-demand event message */
    char event_type[32];
    char event_subtype[32];
    char profile_name[32]; /* empty: every qualified profile */
    char location[64];
} ch_ondemand_request;

// Publishes a test event for the profile (message: its description, null or
// empty for the default): 0, the check's result (18, 44 with reasons set) or
// the publication's (60 queue full, 2 no memory).
int ch_ondemand_test_profile(const char *message, const char *profile, uint16_t *reasons);
// Starts the thread "Call home Ondemand" for the message: 0, the check's
// result, 2, or the thread-start result. Nobody waits for the message.
int ch_ondemand_send_event_msg(const char *type, const char *subtype, const char *location,
                               const char *profile);
void *ch_ondemand_thread_main(void *request);
// Builds the on-demand event and sends it through the profile, or through
// each qualified profile in turn.
void ch_send_ondemand_event_msg(const char *type, const char *subtype, const char *location,
                                const char *profile);

}  // extern "C"
