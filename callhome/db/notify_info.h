// Release of a message's context.
#pragma once

#include <wob/ch_notify.h>

extern "C" {

// Frees the cards, every attachment's three texts and the attachment array,
// the content epilog, the send info's message body, URL and recipient
// lists, then info itself (null pointers skipped; null info too): 0.
int ch_clean_notify_info(ch_notify_info *info);

}  // extern "C"
