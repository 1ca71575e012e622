// The persisted configuration document: every global setting, the mail
// servers, the event-throttle switch, every profile with its addresses and
// subscriptions, and the signature engine's part. Both REQUIRE: the
// database lock.
#pragma once

extern "C" {

// The document of the live database (free it), or null when any part of it
// cannot be made: a document missing a setting must never be stored.
char *ch_get_nvconfig(void);
// Applies a document element by element through the setters; a text the
// reader refuses changes nothing, a bad value is logged and skipped.
void ch_parse_nvconfig(const char *text);

}  // extern "C"
