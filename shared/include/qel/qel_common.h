/*
 * Common definitions shared by every public libqel header.
 *
 * Headers are plain C (C11) and compile as C++ as well. Every exported
 * declaration starts its line with QEL_API and keeps the name and its opening
 * parenthesis (or, for variables, the terminating semicolon) on that line: the
 * build derives the library's export list from these lines.
 */
#ifndef QEL_QEL_COMMON_H
#define QEL_QEL_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QEL_API __attribute__((visibility("default")))
#else
#define QEL_API
#endif

#ifdef __cplusplus
#define QEL_BEGIN_DECLS extern "C" {
#define QEL_END_DECLS }
#define QEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QEL_BEGIN_DECLS
#define QEL_END_DECLS
#define QEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(__GNUC__)
#define QEL_NORETURN __attribute__((noreturn))
#else
#define QEL_NORETURN
#endif

#endif /* QEL_QEL_COMMON_H */
