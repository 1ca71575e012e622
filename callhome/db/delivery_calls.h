// Collection for the registration-info request, the one-try HTTP sender and
// the XML builder, as the request calls them. Other areas build these; until
// they are in libwob it leaves them to the host and the tests link doubles.
#pragma once

#include <wob/ch_backend.h>
#include <wob/ch_notify.h>

extern "C" {

// Under the database lock fills info from the request's profile and the
// configuration; after it the event, transport settings, system and extra
// information, the account id and one attachment holding the (scrambled)
// password: 0, 35 service disabled, 18 no such profile, or the profile
// collection's code.
unsigned ch_mgr_collect_notify_info_for_backend_status(ch_notify_info *info,
                                                       const ch_backend_request *request,
                                                       const char *event_subtype,
                                                       const char *stats_subtype);
// Tries the send info's URLs in order, once each: 0 at the first success with
// that URL's reply in *reply (or none), else the last URL's code, no reply.
unsigned ch_send_http_msg_no_retry(ch_send_info *send_info, char **reply);
// The XML call-home message of info, or null.
char *ch_build_xml_msg(ch_notify_info *info);

// The slow parts of an event's notify info, run outside the database lock
// in this order after the platform's system information.
void ch_collect_event_msg_cards(ch_notify_info *info);
void ch_collect_event_msg_attachment(ch_event_action *actions, uint32_t count, ch_notify_info *info);
void ch_collect_event_msg_extra_info(ch_notify_info *info);
int ch_collect_event_send_info(ch_notify_info *info);

}  // extern "C"
