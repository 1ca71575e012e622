// Harness for the module's tests: each case runs in a forked child under a
// private mount namespace (tmpfs on /tmp and /var/log), where Linux-PAM,
// through pam_wrapper, loads the module by its absolute path.
#pragma once

#include <security/pam_appl.h>

#include <string>

namespace kyo::test {

inline constexpr const char *kService = "kyo";
inline constexpr const char *kMatrixService = "matrix";
inline constexpr const char *kSocketPath = "/tmp/kyo_auth_socket";
inline constexpr const char *kSwitchPath = "/tmp/kyo_pam_debug_on";
inline constexpr const char *kLogPath = "/var/log/kyopam.log";

// A private mount namespace with fresh /tmp and /var/log, and the PAM
// service file naming the module (and, as "matrix", pam_matrix with
// passdb_line as its only entry). Returns "" or what failed.
std::string enter_private_paths(const std::string &passdb_line = "");

// Unless pam_wrapper is preloaded and on, starts the program again with it;
// returns only when it is in place (or the new start failed).
void restart_with_pam_wrapper(char **argv);

// Creates (or removes) the debug switch.
void set_debug_switch(bool on);

// The whole log file, or "" when there is none.
std::string read_log();

// pam_authenticate for user with the given password through the test
// conversation; returns its result.
int login(const char *user, const char *password, const char *service = kService);

// pam_authenticate with a conversation function of the caller's.
using ConvFn = int (*)(int, const struct pam_message **, struct pam_response **, void *);
int login_with(const char *user, ConvFn conv);

// The module's path, as the service file names it.
const char *module_path();

}  // namespace kyo::test
