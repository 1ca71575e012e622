// The six PAM entry points.
#include "pam_kyo.h"

#include <security/pam_ext.h>

#include <cstdlib>
#include <cstring>

#include "kyo_debug.h"

namespace {

constexpr const char *kPrompt = "Tiv user password:";

using kyo::auth_debug;

// Wipes the password before the response goes back to the allocator.
void free_response(pam_response *resp) {
    if (resp == nullptr) return;
    if (resp->resp != nullptr) {
        explicit_bzero(resp->resp, std::strlen(resp->resp));
        std::free(resp->resp);
    }
    std::free(resp);
}

// Asks for the password through the application's conversation function and passes it to
// kyo_authentication. Each way out is PAM_AUTH_ERR except the one where the service accepts.
int check_password(pam_handle_t *pamh, const char *user) {
    const void *item = nullptr;
    int rc = pam_get_item(pamh, PAM_CONV, &item);
    if (rc != PAM_SUCCESS) {
        auth_debug.log("Error getting conversation: %s (%d)\n", pam_strerror(pamh, rc), rc);
        return PAM_AUTH_ERR;
    }
    // The structure belongs to PAM and is only read here, so it is not freed.
    const auto *conv = static_cast<const pam_conv *>(item);
    if (conv == nullptr || conv->conv == nullptr) {
        auth_debug.log("Invalid conversation\n");
        return PAM_AUTH_ERR;
    }
    pam_message msg{};
    msg.msg_style = PAM_PROMPT_ECHO_OFF;
    msg.msg = kPrompt;
    const pam_message *msgs[] = {&msg};
    pam_response *resp = nullptr;
    // By PAM convention the application allocates the response and the module frees it, hence the
    // single free_response below that all the branches reach.
    rc = conv->conv(1, msgs, &resp, conv->appdata_ptr);
    // Starts as a refusal, so a branch that only logs cannot let the user in.
    int result = PAM_AUTH_ERR;
    if (rc != PAM_SUCCESS) {
        auth_debug.log("Error during conversation: %s (%d)\n", pam_strerror(pamh, rc), rc);
    } else if (resp == nullptr) {
        auth_debug.log("Received NULL response\n");
    } else if (resp->resp_retcode != 0) {
        auth_debug.log("Received conversation retcode different than success: %d\n",
                       resp->resp_retcode);
    } else {
        // resp->resp may be null even when the conversation succeeds; kyo_authentication then
        // returns -1, which leaves the refusal in place.
        int res = kyo_authentication(user, resp->resp);
        auth_debug.log("Received authentication response, res: %d\n", res);
        if (res == 0) result = PAM_SUCCESS;
    }
    free_response(resp);
    return result;
}

// Logs only if an earlier pam_sm_authenticate in this process turned auth_debug on, as the entry
// points that come here do not test the switch themselves.
int not_implemented(int result) {
    auth_debug.log("Not implemented!");
    return result;
}

}  // namespace

extern "C" {

KYO_API int pam_sm_authenticate(pam_handle_t *pamh, int, int, const char **) {
    // PAM calls this through a C interface, so no exception may leave it; one that is caught
    // counts as a failed authentication.
    try {
        // Has to come before the first log call, which writes nothing while the flag is off.
        auth_debug.test_switch();
        const char *user = nullptr;
        int rc = pam_get_user(pamh, &user, nullptr);
        if (rc != PAM_SUCCESS) {
            auth_debug.log("Couldn't retrieve username: %s (%d)\n", pam_strerror(pamh, rc), rc);
            return rc;
        }
        auth_debug.log("Checking authentication for %s\n", user);
        return check_password(pamh, user);
    } catch (...) {
        return PAM_AUTH_ERR;
    }
}

KYO_API int pam_sm_setcred(pam_handle_t *, int, int, const char **) {
    return not_implemented(PAM_SUCCESS);
}

KYO_API int pam_sm_acct_mgmt(pam_handle_t *, int, int, const char **) {
    return not_implemented(PAM_SUCCESS);
}

KYO_API int pam_sm_open_session(pam_handle_t *, int, int, const char **) {
    return not_implemented(PAM_SUCCESS);
}

KYO_API int pam_sm_close_session(pam_handle_t *, int, int, const char **) {
    return not_implemented(PAM_SUCCESS);
}

KYO_API int pam_sm_chauthtok(pam_handle_t *, int, int, const char **) {
    return not_implemented(PAM_SERVICE_ERR);
}

}  // extern "C"
