/*
 * Common definitions of the public libzarvodov headers.
 *
 * Headers are plain C (C11) and compile as C++ as well. Every exported
 * declaration starts its line with DOV_API and keeps the name and its opening
 * parenthesis (or, for variables, the terminating semicolon) on that line: the
 * build derives the library's export list from these lines.
 *
 * Every operation returns one of the KRO_ result codes: 1 for success.
 */
#ifndef ZARVODOV_DOV_COMMON_H
#define ZARVODOV_DOV_COMMON_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define DOV_API __attribute__((visibility("default")))
#define DOV_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define DOV_API
#define DOV_PRINTF(f, a)
#endif

#ifdef __cplusplus
#define DOV_BEGIN_DECLS extern "C" {
#define DOV_END_DECLS }
#define DOV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define DOV_BEGIN_DECLS
#define DOV_END_DECLS
#define DOV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Result codes. */
#define KRO_SUCCESS                      1u
#define KRO_ERROR_INVALID_SESSION        0x100u /* context or session cookie is 0 or not `active` */
#define KRO_ERROR_UNSUPPORTED_CREDENTIAL 0x102u /* credential type other than 2 */
#define KRO_ERROR_INVALID_PARM           0x103u /* missing or bad argument */
#define KRO_ERROR_RESOURCE               0x106u /* no memory; a file or directory unusable */
#define KRO_ERROR_STRING_COPY            0x108u /* a bounded copy failed while building a path */
#define KRO_ERROR_NOT_INITIALIZED        0x10au /* no configuration installed */
#define KRO_ERROR_ALREADY_EXISTS         0x502u /* a context, or the context's session, exists */
#define KRO_ERROR_FAILURE                0x700u /* cryptographic, hashing or file failure */
#define KRO_ERROR_NOT_FOUND              0x701u /* attribute or name-list file absent */
#define KRO_ERROR_OBJECT_EXISTS          0x702u /* the object to create (or rename to) exists */
#define KRO_ERROR_SIZE                   0x706u /* maximum size over 1 MiB, or data over it */
#define KRO_ERROR_KEY_DERIVATION         0x708u /* PBKDF2 failed */
#define KRO_ERROR_ALREADY_INITIALIZED    0x70eu /* a configuration is installed already */
#define KRO_ERROR_INTEGRITY              0x70fu /* a stored record failed its check */

/* Level words of the debug lines. */
#define KRO_DEBUG_ERROR 0x10000008u
#define KRO_DEBUG_INFO  0x10000004u

#endif /* ZARVODOV_DOV_COMMON_H */
