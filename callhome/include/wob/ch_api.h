/*
 * Export macro of libwob. Every exported declaration starts its line with
 * WOB_API and keeps the name and its opening parenthesis (or, for variables,
 * the terminating semicolon) on that line: the build derives the library's
 * export list from these lines.
 */
#ifndef WOB_CH_API_H
#define WOB_CH_API_H

#ifndef WOB_API
#if defined(__GNUC__)
#define WOB_API __attribute__((visibility("default")))
#else
#define WOB_API
#endif
#endif

#endif /* WOB_CH_API_H */
