/*
 * Export macro of libwob_pf. Every exported declaration starts its line with
 * WOB_PF_API and keeps the name and its opening parenthesis on that line: the
 * build derives the library's export list from these lines.
 */
#ifndef WOB_CH_PF_API_H
#define WOB_CH_PF_API_H

#ifndef WOB_PF_API
#if defined(__GNUC__)
#define WOB_PF_API __attribute__((visibility("default")))
#else
#define WOB_PF_API
#endif
#endif

#endif /* WOB_CH_PF_API_H */
