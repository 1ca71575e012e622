/*
 * pam_kyo: Linux-PAM service module that checks a host user's name and
 * network-OS password with the authentication service listening on the
 * Unix-domain socket "/tmp/kyo_auth_socket".
 *
 * Debug lines go to "/var/log/kyopam.log" once the process has found that it
 * may write "/tmp/kyo_pam_debug_on"; they never contain the password.
 *
 * Every exported declaration starts its line with KYO_API (the build derives
 * the module's export list from these lines). Do not include this header
 * beside <math.h>: the stream variable shares its name with a libm function.
 */
#ifndef KYO_PAM_KYO_H
#define KYO_PAM_KYO_H

#include <security/pam_modules.h>
#include <stdio.h>

#ifndef KYO_API
#if defined(__GNUC__)
#define KYO_API __attribute__((visibility("default")))
#else
#define KYO_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* PAM_SUCCESS when the service accepts the user and the password that the
 * conversation gave, pam_get_user's code when it fails, PAM_AUTH_ERR
 * otherwise. The password is not kept as PAM_AUTHTOK or anywhere else. */
KYO_API int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv);
/* PAM_SUCCESS; nothing else is done. */
KYO_API int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv);
KYO_API int pam_sm_acct_mgmt(pam_handle_t *pamh, int flags, int argc, const char **argv);
KYO_API int pam_sm_open_session(pam_handle_t *pamh, int flags, int argc, const char **argv);
KYO_API int pam_sm_close_session(pam_handle_t *pamh, int flags, int argc, const char **argv);
/* PAM_SERVICE_ERR: passwords are not changed here. */
KYO_API int pam_sm_chauthtok(pam_handle_t *pamh, int flags, int argc, const char **argv);

/*
 * Asks the service about user and password (each sent cut to 256 bytes):
 * 0 accepted, -2 refused, -1 for a NULL argument, a listener not run by
 * root, or no answer within eight attempts (about 1 s each when nothing
 * answers).
 */
KYO_API int kyo_authentication(const char *user, const char *password);

/* The debug log stream: NULL until the first debug line opens it. The
 * compilers know `logf` as libm's function; this object is the module's. */
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wincompatible-library-redeclaration"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wbuiltin-declaration-mismatch"
#endif
KYO_API extern FILE *logf;
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* KYO_PAM_KYO_H */
