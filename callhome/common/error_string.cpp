/*
 * Maps numeric error codes to fixed English texts by binary search over a constant table. The
 * lookup relies on the table being in ascending code order with no code repeated. Codes that fall
 * in a gap or lie past the end get a common fallback text, so the result is never null.
 */
#include <wob/ch_error.h>

#include <cstddef>

namespace {

// One row of the table. The text alone does not identify a code: 1 and 55 share the same wording.
struct CodeText {
    unsigned code;
    const char *text;
};

// Sorted by code; texts as clients print them, typos included.
constexpr CodeText kTexts[] = {
    {0, "Everything is OK."},
    {1, "Call-home generic error."},
    {2, "Call-home memory allocation error."},
    {3, "Data entry enqueue failed."},
    {4, "No configuration change."},
    {5, "Fail to get database element."},
    {6, "No element is found in database."},
    {7, "Call-home profile is disabled."},
    {8, "Call-home profile not reporting VNT data."},
    {9, "Call-home profile address already exist."},
    {10, "Call-home profile address not found."},
    {11, "Call-home profile has no address configured."},
    {12, "Call-home profile has no work address configured."},
    {13, "Only one periodic subscription is allowed per one event type in a profile."},
    {14, "Can only subscribe for the same syslog pattern once  in a profile."},
    {15, "Call-home profile already has this event subscribed."},
    {16, "Call-home subscribe event cannot be found."},
    {17, "Call-home profile already existed."},
    {18, "Call-home profile not found in database."},
    {19, "No qualified profile found for ondemand msg send."},
    {20, "Could not remove Zarvo DUV profile."},
    {21, "This change is not allowed for Zarvo DUV profile."},
    {22, "Event group not found."},
    {23, "Input transport method is invalid."},
    {24, "Invalid Regular Expression pattern."},
    {25, "Invalid cron string."},
    {26, "Invalid parameter."},
    {27, "Invalid http response."},
    {28, "Invalid rate-limit threshold."},
    {29, "Invalid mail server priority."},
    {30, "Mail server not found in database."},
    {31, "Could not configure any more mail server."},
    {32, "Anonymous reporting isn't allowed for the event."},
    {33, "Fail to build out call-home msg."},
    {34, "Fail to send out call-home msg."},
    {35, "Call-home global service is disabled."},
    {38, "Call-home contact email address not yet set up."},
    {44, "Abort profile test progress."},
    {45, "Regex pattern matched none."},
    {46, "Failed to execute regex."},
    {47, "Event group has no action."},
    {48, "Call-home IPC error."},
    {49, "Call-home IPC failed."},
    {50, "Call-home IPC not initialized yet."},
    {51, "Call-home failed to request system resource."},
    {52, "Call-home IPC time out."},
    {53, "Call-home failed to create TTY."},
    {54, "Call-home failed to initialize."},
    {55, "Call-home generic error."},
    {60, "Event queue is full."},
    {61, "Trustpool error."},
    {1000, "DS is OK."},
    {1001, "Error in DS action."},
    {1002, "Failed to execute DS action."},
    {1003, "Can't run DS."},
    {1004, "Failed to clone DS entry."},
    {1005, "Failed to find DS environment varible."},
    {1006, "DS event does not exist."},
    {1007, "Failed to register DS event."},
    {1008, "DS event script is not supported."},
    {1009, "Failed to find DS event composer."},
    {1010, "Failed to complete DS event sepc."},
    {1011, "Exceeded DS execution limit."},
    {1012, "Failed to write file."},
    {1013, "Invalid DS ID."},
    {1014, "Invlaid DS."},
    {1015, "Invalid DS event spec tag."},
    {1016, "Invalid DS timer type tag."},
    {1017, "DS does not exist."},
    {1018, "DS over length."},
    {1019, "Failed to parse DS xml."},
    {1020, "Failed to get DS file directory."},
    {1021, "Failed to register DS."},
    {1022, "Failed to register multiple event."},
    {1023, "Failed to register single event."},
    {1024, "DS requisite already exists."},
    {1025, "DS requistite execution is skipped."},
    {1026, "DS failed to create script temp file."},
    {1027, "DS variable's name is invalid."},
    {1028, "DS contains unresolved variables."},
    {1029, "XML tag is not supported."},
    {1030, "DS prompt variable contains invalid value."},
    {1031, "DS prompt variable cannot be found."},
    {1032, "Failed to verify DS sign."},
};

}  // namespace

// Returns a string literal, which stays valid for the life of the program and must not be freed or
// changed.
WOB_API const char *ch_get_error_string(unsigned code) {
    // The search range is half open: lo is included, hi is not. The size comes from the table, so
    // adding a row needs no change here, but the row must go at its sorted place or lookups may
    // miss it and its neighbours.
    std::size_t lo = 0, hi = sizeof kTexts / sizeof kTexts[0];
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        // With 84 rows, code 38 probes rows 42, 21, 32, 37, 35 and then 36, where it matches.
        if (kTexts[mid].code == code) return kTexts[mid].text;
        // A smaller code at mid rules out mid itself, hence mid + 1; otherwise hi = mid already
        // excludes it. Both moves shrink the range, so the loop ends.
        if (kTexts[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Reached when the range is empty. Code 36 follows the same path as 38, finds 38 in row 36,
    // sets hi to 36 and ends here.
    return "Unknown error code.";
}
