/*
 * libwob_util: masks secrets, addresses and host names in the network OS's
 * running-configuration text before it leaves the device.
 *
 * A rule line names configuration lines by their leading keywords; the words
 * after them are matched by these tokens (a word that is a non-empty
 * beginning of a token name is that token, tested in this order):
 *   "YYY"      any word, kept
 *   "XXX"      any word, overwritten with 'X'
 *   "XXX_IP"   an IPv4 or IPv6 address, overwritten; any other word ends
 *              the matching of the line
 *   "XXX_EOL"  everything from this word to the end of the line, overwritten
 * Words are separated by spaces only (a tab belongs to a word); keywords are
 * kept and compared over their first 35 characters. A line whose first word
 * equals a rule's first keyword is matched; later words match any keyword
 * they begin. A rule that starts with a token has no effect.
 *
 * Every exported declaration starts its line with WOB_API (the build derives
 * the library's export list from these lines).
 *
 * REQUIRES: external synchronization between ch_lib_init_tiv_show_run_filter
 * and any filtering; concurrent filtering of different texts is safe.
 */
#ifndef WOB_WOB_UTIL_H
#define WOB_WOB_UTIL_H

#include <stdint.h>

#ifndef WOB_API
#if defined(__GNUC__)
#define WOB_API __attribute__((visibility("default")))
#else
#define WOB_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ch_lib_filter_tiv_show_run_output flags. */
#define CH_FILTER_FLAG_RULE_SET_2 0x0001u /* apply rule set 2 after rule set 1 */
#define CH_FILTER_FLAG_HOSTNAME 0x0002u   /* mask what follows "hostname" */

/*
 * Drops both rule sets and compiles new ones from count1 lines of rules1 and
 * count2 lines of rules2 (each a NUL-terminated text that may end with a
 * newline; a NULL array or line, or a count below 1, adds nothing). A line
 * whose nodes cannot be allocated is only partly compiled.
 */
WOB_API void ch_lib_init_tiv_show_run_filter(const char *const *rules1, int count1,
                                             const char *const *rules2, int count2);
/*
 * Masks the NUL-terminated text in place, line by line, with rule set 1, then
 * rule set 2 when flags has CH_FILTER_FLAG_RULE_SET_2, then the host-name rule
 * when it has CH_FILTER_FLAG_HOSTNAME. Only bytes of matched words change,
 * each to 'X'; newlines and the length stay. A NULL or empty text is left
 * alone. Sleeps 10 ms after every 100 lines to yield the processor.
 */
WOB_API void ch_lib_filter_tiv_show_run_output(uint16_t flags, char *text);

#ifdef __cplusplus
}
#endif

#endif /* WOB_WOB_UTIL_H */
