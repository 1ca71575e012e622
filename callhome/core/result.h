// The call-home result codes the database answers with (texts in
// ch_get_error_string).
#pragma once

namespace wob::core {

enum Rc : int {
    kOk = 0,
    kGeneric = 1,
    kNoMemory = 2,
    kEnqueueFailed = 3,
    kNoChange = 4,
    kNoSuchEntry = 5,
    kNoMoreEntries = 6,
    kGroupNotFound = 22,
    kInvalidParam = 26,
    kInvalidRateLimit = 28,
    kInvalidPriority = 29,
    kMailServerNotFound = 30,
    kNoFreeMailServer = 31,
    kGroupHasNoAction = 47,
};

}  // namespace wob::core
