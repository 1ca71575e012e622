// The two exported calls and the process-wide rule sets.
#include <qel/qel_time.h>
#include <wob/wob_util.h>

#include <cstring>

#include "filter_text.h"

namespace {

using wob::filter::RuleSet;

constexpr unsigned kLinesPerPause = 100;
constexpr uint32_t kPauseMs = 10;

RuleSet g_rule_sets[2];

}  // namespace

extern "C" WOB_API void ch_lib_init_tiv_show_run_filter(const char *const *rules1, int count1,
                                                        const char *const *rules2, int count2) {
    // Both sets are emptied before either is built, so a repeated call replaces the rules instead
    // of adding to them.
    for (RuleSet &set : g_rule_sets) set.clear();
    g_rule_sets[0].build(rules1, count1);
    g_rule_sets[1].build(rules2, count2);
}

extern "C" WOB_API void ch_lib_filter_tiv_show_run_output(uint16_t flags, char *text) {
    if (text == nullptr) return;
    unsigned lines = 0;
    for (char *line = text; *line != '\0';) {
        // strchrnul stops at the final NUL when no newline is left, so a last line without one is
        // still filtered.
        char *end = strchrnul(line, '\n');
        wob::filter::filter_line(g_rule_sets[0], line, end);
        if (flags & CH_FILTER_FLAG_RULE_SET_2) wob::filter::filter_line(g_rule_sets[1], line, end);
        if (flags & CH_FILTER_FLAG_HOSTNAME) wob::filter::filter_hostname(line, end);
        line = *end == '\n' ? end + 1 : end;
        if (++lines % kLinesPerPause == 0) qel_time_sleep(kPauseMs);
    }
}
