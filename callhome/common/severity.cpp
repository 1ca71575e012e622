/*
 * Turns a severity name into its number by an exact, case-sensitive search; a null or unknown name
 * is traced as an error and yields CH_SEV_NORMAL.
 */
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include <cstring>

namespace {

// The index is the returned value, so order matters: "warning" gives 3.
constexpr const char *kSeverityNames[] = {"debug",    "normal",   "notification", "warning",
                                          "minor",    "major",    "critical",     "fatal",
                                          "disaster", "catastrophic"};

}  // namespace

WOB_API uint32_t ch_get_event_severity_from_str(const char *name) {
    if (name != nullptr) {
        for (uint32_t i = 0; i < sizeof kSeverityNames / sizeof kSeverityNames[0]; ++i)
            if (std::strcmp(name, kSeverityNames[i]) == 0) return i;
    }
    CH_TRACE(API, ERROR, "Invalid event severity str \"%s\"", name != nullptr ? name : "(null)");
    return CH_SEV_NORMAL;
}
