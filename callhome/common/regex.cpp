/*
 * Wraps the POSIX regex calls and turns their results into fixed codes: 0 for success, 24 for a
 * pattern that does not compile, 45 for no match and 46 for any other matching failure. The
 * one-shot helpers compile the pattern, run it once and free it again on each call. The two that
 * return bool fold every code but 0 into false, so a bad pattern looks like a mismatch there and
 * shows only in the trace.
 */
#include <wob/ch_regex.h>
#include <wob/ch_trace.h>

#include <cstring>

namespace {

// Runs a pattern compiled here once over input with `count` + 1 slots.
int compile_and_run(const char *input, const char *pattern, regmatch_t *slots, int count) {
    regex_t re;
    int rc = ch_regex_compose_ptn(&re, pattern);
    // A failed compile leaves nothing to free, so regfree is reached only after a successful one.
    if (rc != 0) return rc;
    rc = ch_regex_run(&re, input, slots, count);
    regfree(&re);
    return rc;
}

}  // namespace

WOB_API int ch_regex_compose_ptn(regex_t *re, const char *pattern) {
    const int rc = regcomp(re, pattern, REG_EXTENDED);
    if (rc == 0) return 0;
    char text[128];
    regerror(rc, re, text, sizeof text);
    CH_TRACE(API, ERROR, "Invalid regex pattern \"%s\", error string, \"%s\"", pattern, text);
    return 24;
}

WOB_API int ch_regex_run(const regex_t *re, const char *input, regmatch_t *slots, int count) {
    CH_TRACE(API, TRACE, "regular expression parenthesis count %d, input buffer\n%s\n", count, input);
    // Slot 0 holds the whole match and the groups follow, so slots needs count + 1 entries. A
    // negative count asks for no positions.
    const size_t nmatch = count < 0 ? 0 : static_cast<size_t>(count) + 1;
    const int rc = regexec(re, input, nmatch, slots, 0);
    if (rc == 0) {
        CH_TRACE(API, TRACE, "pattern matched!");
        return 0;
    }
    if (rc == REG_NOMATCH) {
        CH_TRACE(API, TRACE, "pattern not matched");
        return 45;
    }
    CH_TRACE(API, ERROR, "Regex exec failed.");
    return 46;
}

WOB_API int ch_regex_verify_pattern(const char *pattern) {
    regex_t re;
    const int rc = ch_regex_compose_ptn(&re, pattern);
    if (rc == 0) regfree(&re);
    return rc;
}

WOB_API bool ch_regex_match_ptn(const char *input, const char *pattern) {
    CH_TRACE(API, TRACE, "Match regex pattern, pattern \"%s\", input \"%s\"", pattern, input);
    regmatch_t slot[1];
    return compile_and_run(input, pattern, slot, 0) == 0;
}

WOB_API bool ch_regex_verify_string(const char *input, const char *pattern) {
    CH_TRACE(API, TRACE, "verify str \"%s\" with pattern \"%s\"", input, pattern);
    regmatch_t slot[1];
    if (compile_and_run(input, pattern, slot, 0) != 0) return false;
    // The match must span the whole input: pattern "b" is found in "abc" at 1 to 2, so the answer
    // is false.
    return slot[0].rm_so == 0 && static_cast<size_t>(slot[0].rm_eo) == std::strlen(input);
}

WOB_API int ch_regex_get_match_str(const char *input, regmatch_t slot, char *out, int max) {
    if (slot.rm_so < 0 || slot.rm_eo < 0) {
        CH_TRACE(API, ERROR, "Regex match result < 0");
        return 0;
    }
    if (slot.rm_so >= slot.rm_eo) {
        CH_TRACE(API, ERROR, "Regex match start >= end");
        return 0;
    }
    regoff_t n = slot.rm_eo - slot.rm_so;
    if (max < 0) max = 0;
    if (n > max) n = max;
    // Needs max + 1 bytes in out, as the terminator goes after up to max characters.
    std::memcpy(out, input + slot.rm_so, static_cast<size_t>(n));
    out[n] = '\0';
    return static_cast<int>(n);
}

WOB_API int ch_regex_get_parenthesis_str(const char *input, const char *pattern, char *out,
                                         int max) {
    CH_TRACE(API, TRACE, "Match regex pattern with parenthesis, pattern \"%s\", input \"%s\"",
             pattern, input);
    if (max < 0) max = 0;
    regmatch_t slots[2];
    std::memset(slots, 0, sizeof slots);
    // Leaves out an empty string on each failing path, since ch_regex_get_match_str does not touch
    // it for an empty or unset slot.
    std::memset(out, 0, static_cast<size_t>(max) + 1);
    const int rc = compile_and_run(input, pattern, slots, 1);
    if (rc != 0) return rc;
    // A group that matched nothing counts as no match. For "id=42" and "id=([0-9]+)" the slot is 3
    // to 5 and out gets "42".
    if (ch_regex_get_match_str(input, slots[1], out, max) == 0) return 45;
    CH_TRACE(API, TRACE, "get regex parenthesis string as \"%s\"", out);
    return 0;
}
