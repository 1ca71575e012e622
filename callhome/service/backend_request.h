// The registration-info request's steps below ch_request_backend_status.
#pragma once

#include <wob/ch_backend.h>
#include <wob/ch_notify.h>

extern "C" {

struct ch_backend_parse_ctx {
    int section; // 0 registration, 1 contact, 2 notification e-mails, 3 latest event,
                 // 4 inventory, 5 configuration
    int next_retry;
    ch_backend_status reply;
    char first_name[32];
    char last_name[32];
    char last_event_type[16];
    char last_event_recv_time[64];
};

// The request's message context, collected by notification from the
// record's texts (each read within its field): 0, 26 without a record, 35
// with the service disabled, 18 without such a profile, or the profile
// collection's result.
int ch_mgr_collect_notify_info_for_backend_status(ch_notify_info *info, const ch_backend_request *request,
                                                  const char *event_subtype, const char *stats_subtype);

// Collects, keeps only the https:// destinations, builds, sends once to
// each, parses the reply into ctx: the result of ch_request_backend_status.
unsigned retrieve_backend_status(ch_backend_parse_ctx *ctx, ch_backend_request *request,
                                 const char *event_subtype, const char *stats_subtype);
// Parses a reply text into ctx: 0, or 27.
unsigned parse_resp_info(ch_backend_parse_ctx *ctx, const char *reply);

}  // extern "C"
