// The call-home result codes the database answers with (texts in
// ch_get_error_string).
#pragma once

namespace wob::db {

// Gives names to the numbers that database functions return as plain int. Interface comments
// describe results by number, such as 21 or 26, so existing values must stay fixed. Zero is
// success, but not every other value is a failure: kNoChange reports a value already stored and
// kNoMoreEntries the end of a walk.
enum Rc : int {
    kOk = 0,
    kGeneric = 1,
    kNoMemory = 2,
    kEnqueueFailed = 3,
    kNoChange = 4,
    kNoSuchEntry = 5,
    kNoMoreEntries = 6,
    kProfileDisabled = 7,
    kNoReportData = 8,
    kAddrExists = 9,
    kAddrNotFound = 10,
    kNoAddrCollected = 11,
    kNoWorkAddr = 12,
    kOnePeriodicOnly = 13,
    kAlreadySubscribed = 15,
    kSubscriptionNotFound = 16,
    kProfileExists = 17,
    kProfileNotFound = 18,
    kNoQualifiedProfile = 19,
    kBuiltinNotRemovable = 20,
    kBuiltinUnchangeable = 21,
    kGroupNotFound = 22,
    kInvalidTransport = 23,
    kInvalidPattern = 24,
    kInvalidCron = 25,
    kInvalidParam = 26,
    kInvalidHttpResponse = 27,
    kInvalidRateLimit = 28,
    kInvalidPriority = 29,
    kMailServerNotFound = 30,
    kNoFreeMailServer = 31,
    kAnonymousNotAllowed = 32,
    kServiceDisabled = 35,
    kNoContactEmail = 38,
    kProfileTestAborted = 44,
    kGroupHasNoAction = 47,
    kInitFailed = 54,
};

}  // namespace wob::db
