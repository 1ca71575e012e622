// What the engine reads of the call-home database, in one place: the
// configuration record, the profiles and their addresses, and the release
// of a message context. Every reader REQUIRES the call-home database lock
// (the engine's all-lock), except ch_clean_notify_info.
#pragma once

#include "db/profile/address.h"
#include "db/config_record.h"
#include "db/notify_info.h"
#include "db/profile/profile.h"
