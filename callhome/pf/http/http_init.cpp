// Start and end of the HTTP layer: libcurl's global state, the share of DNS
// and TLS sessions, the reply buffer, the HTTP mutex.
#include "ca_bundle_file.h"
#include "ca_store.h"
#include "dir_setup.h"
#include "http_internal.h"

#include <wob/ch_trace.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <pthread.h>

// The one reply buffer of all HTTP transfers. Its pointer and position are used under the HTTP
// mutex; a null pointer means the layer is down.
WOB_PF_API ch_pf_resp_buf resp_buf = {nullptr, 0};
WOB_PF_API uint8_t http_is_init = 0;
WOB_PF_API uint8_t ca_file_is_created = 0;

namespace wob::pf {

char http_err_buf[CURL_ERROR_SIZE];

namespace {

// Static: a send before init or after destroy finds a working mutex.
pthread_mutex_t g_http_mutex = PTHREAD_MUTEX_INITIALIZER;

// One mutex for each kind of shared data, so a DNS look-up does not wait for a TLS session. The
// modulo in the callbacks keeps the index inside the array.
std::array<std::mutex, CURL_LOCK_DATA_LAST> g_share_locks;
CURLSH *g_share = nullptr;  // written only by init and destroy

void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *) {
    g_share_locks[static_cast<std::size_t>(data) % g_share_locks.size()].lock();
}

void share_unlock(CURL *, curl_lock_data data, void *) {
    g_share_locks[static_cast<std::size_t>(data) % g_share_locks.size()].unlock();
}

// Returns a complete share or null. A half-configured one is cleaned up, because sharing without
// the lock callbacks would let threads use the caches unguarded.
CURLSH *make_share() {
    CURLSH *sh = curl_share_init();
    if (sh == nullptr) return nullptr;
    if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, share_lock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, share_unlock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        curl_share_cleanup(sh);
        return nullptr;
    }
    return sh;
}

}  // namespace

// The acquire pairs with the release store in ch_pf_curl_init, so a thread that sees the pointer
// also sees a configured share.
CURLSH *curl_share() { return __atomic_load_n(&g_share, __ATOMIC_ACQUIRE); }

// With no share the handle still works, using its own caches.
CURLcode curl_common_options(CURL *handle) {
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    CURLSH *sh = curl_share();
    if (rc == CURLE_OK && sh != nullptr) rc = curl_easy_setopt(handle, CURLOPT_SHARE, sh);
    return rc;
}

}  // namespace wob::pf

void ch_pf_http_lock() {
    CH_TRACE(TRANS, TRACE, "lock http mutex.");
    const int rc = pthread_mutex_lock(&wob::pf::g_http_mutex);
    if (rc != 0) CH_TRACE(TRANS, ERROR, "Fail to lock http mutex, rc %d.", rc);
}

void ch_pf_http_unlock() {
    CH_TRACE(TRANS, TRACE, "unlock http mutex.");
    const int rc = pthread_mutex_unlock(&wob::pf::g_http_mutex);
    if (rc != 0) CH_TRACE(TRANS, ERROR, "Fail to unlock http mutex, rc %d.", rc);
}

void dump_curl_version() { CH_TRACE(TRANS, TRACE, "Curl version %s", curl_version()); }

WOB_PF_API int ch_pf_curl_init(void) {
    using namespace wob::pf;
    CH_TRACE(TRANS, TRACE, "http curl init");
    const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) {
        CH_TRACE(TRANS, ERROR, "failed to init curl global, err code %d, err str %s", rc, curl_easy_strerror(rc));
        return 1;
    }
    CURLSH *sh = make_share();
    if (sh == nullptr) {
        CH_TRACE(TRANS, ERROR, "failed to init curl share");
        curl_global_cleanup();
        return 1;
    }
    // Published before the buffer is allocated, so that ch_pf_curl_destroy can undo everything if
    // calloc fails: it frees a null buffer harmlessly, then finds the share and ends libcurl's
    // global state.
    __atomic_store_n(&g_share, sh, __ATOMIC_RELEASE);
    char *buf = static_cast<char *>(std::calloc(CH_PF_HTTP_RESP_BUF_SIZE, 1));
    if (buf == nullptr) {
        CH_TRACE(TRANS, ERROR, "failed to calloc %d", CH_PF_HTTP_RESP_BUF_SIZE);
        ch_pf_curl_destroy();
        return 2;
    }
    // Transfers read the buffer under this mutex, so it is also installed under it.
    ch_pf_http_lock();
    resp_buf.buf = buf;
    resp_buf.pos = 0;
    ch_pf_http_unlock();
    ch_pf_curl_ca_file_create();
    return 0;
}

// A repeated call returns 0 without doing anything. A failed directory setup is only traced, while
// a failure of ch_pf_curl_init is returned and leaves the flag at 0.
WOB_PF_API int ch_pf_http_init(void) {
    if (__atomic_load_n(&http_is_init, __ATOMIC_ACQUIRE) != 0) {
        CH_TRACE(TRANS, TRACE, "already inited");
        return 0;
    }
    const int dir_rc = ch_pf_dir_setup();
    if (dir_rc != 0) CH_TRACE(TRANS, ERROR, "failed to create directory, rc %d", dir_rc);
    const int rc = ch_pf_curl_init();
    if (rc != 0) return rc;
    // Last: a layer marked up always has its buffer.
    __atomic_store_n(&http_is_init, 1, __ATOMIC_RELEASE);
    return 0;
}

WOB_PF_API void ch_pf_curl_destroy(void) {
    using namespace wob::pf;
    CH_TRACE(TRANS, TRACE, "http destroy");
    __atomic_store_n(&http_is_init, 0, __ATOMIC_RELEASE);
    // Waits for a transfer that holds the mutex. Later ones find the null buffer in
    // ch_pf_curl_create and get 26.
    ch_pf_http_lock();
    std::free(resp_buf.buf);
    resp_buf.buf = nullptr;
    resp_buf.pos = 0;
    ch_pf_http_unlock();
    // The exchange hands the share to one caller only, so a second destroy cannot clean up twice.
    // A share is published only after curl_global_init succeeded, so finding one means that one
    // global cleanup is due.
    CURLSH *sh = __atomic_exchange_n(&g_share, nullptr, __ATOMIC_ACQ_REL);
    if (sh != nullptr) {
        curl_share_cleanup(sh);
        curl_global_cleanup();
    }
    ca_file_remove();
    ca_store_reset();
}
