/* POSIX extended regular-expression helpers. Results: 0, 24 invalid
 * pattern, 45 no match, 46 failed to run. */
#ifndef WOB_CH_REGEX_H
#define WOB_CH_REGEX_H

#include <regex.h>
#include <stdbool.h>

#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Compiles pattern into re (the caller regfrees it): 0 or 24. */
WOB_API int ch_regex_compose_ptn(regex_t *re, const char *pattern);
/* Runs re over input with count + 1 slots (slots holds them): 0, 45, 46. */
WOB_API int ch_regex_run(const regex_t *re, const char *input, regmatch_t *slots, int count);
/* 0 when pattern compiles, else 24. */
WOB_API int ch_regex_verify_pattern(const char *pattern);
/* True when pattern compiles and matches somewhere in input. */
WOB_API bool ch_regex_match_ptn(const char *input, const char *pattern);
/* True when the first match of pattern covers the whole input. */
WOB_API bool ch_regex_verify_string(const char *input, const char *pattern);
/* Copies the slot's text, cut to max characters, into out (max + 1 bytes):
 * the count copied; 0 for a negative or empty slot. */
WOB_API int ch_regex_get_match_str(const char *input, regmatch_t slot, char *out, int max);
/* The first parenthesised sub-match into out (max + 1 bytes): 0, 24, 45 (no
 * or empty group), 46. */
WOB_API int ch_regex_get_parenthesis_str(const char *input, const char *pattern, char *out,
                                         int max);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_REGEX_H */
