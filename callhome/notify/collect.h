// The collectors that fill a notify info after the database lock was
// released, in the order they run, and the choice of builder. None takes a
// lock; each reports its failures by trace and leaves the info usable.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_em.h>
#include <wob/ch_notify.h>

extern "C" {

// The whole notify info of a message (zero-filled first): the database's
// part under its lock, then the platform's system information and the
// collectors below, in order, outside it. 0, or the database part's code
// (1 no subscription, 8 no call-home data, 11 no address, 22 unsupported
// group, 47 no command; 18 no such profile), with nothing further filled.
// The caller releases info with ch_clean_notify_info whatever they answer.
int ch_mgr_collect_event_notify_info(ch_notify_info *info, const ch_em_event_ctx_info *ctx);
int ch_mgr_collect_ondemand_notify_info(ch_notify_info *info, const ch_event *event,
                                        const char *profile_name);

// Cards by the event's location: none for "", every module for "ALL", else
// the one module at that location.
void ch_collect_event_msg_cards(ch_notify_info *info);
// Runs the group's actions on one TTY (for an anonymous profile only those
// allowed) and attaches their outputs in order.
void ch_collect_event_msg_attachment(const ch_event_action *actions, uint32_t count,
                                     ch_notify_info *info);
// Block type, tag prefix, namespace suffix, anonymous marker, system name.
void ch_collect_event_msg_extra_info(ch_notify_info *info);
// Statistics key texts, transport settings, mail servers, addresses, subject.
void ch_collect_event_send_info(ch_notify_info *info);
bool ch_is_inventory_event(const char *type);
// The message in the profile's format (1 short text, 2 long text, else XML):
// a new text the caller frees, or null.
char *ch_build_msg(ch_notify_info *info);

}  // extern "C"

namespace wob::notify {

// The send info's transport settings from the configuration copy.
void collect_transport(ch_notify_info *info);
enum class MsgKind { kEvent, kOndemand };

// Builds the message and hands it to delivery (the info owns it then);
// a message that cannot be built is traced and not sent.
void build_and_send(ch_notify_info *info, MsgKind kind);

}  // namespace wob::notify
