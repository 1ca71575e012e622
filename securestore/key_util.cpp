// Wipes, and the session key as the caller sees it.
#include "internal.h"

// Wipes and frees buffers and sessions, and gives the session key out by pointer and takes it in
// by copy. The freeing calls null the caller's pointer, so a repeated call does nothing.
extern "C" uint32_t dov_zeroize_buffer(void *buffer, uint32_t length) {
    dov::wipe(buffer, length);
    return KRO_SUCCESS;
}

extern "C" uint32_t dov_free_z(void **buffer, uint32_t length) {
    if (buffer && *buffer) {
        dov::wipe(*buffer, length);
        std::free(*buffer);
        *buffer = nullptr;
    }
    return KRO_SUCCESS;
}

extern "C" uint32_t dov_session_free(dov_session **session) {
    if (session && *session) {
        dov::wipe(*session, sizeof **session);  // the key and everything beside it
        std::free(*session);
        *session = nullptr;
    }
    return KRO_SUCCESS;
}

// The pointer leads into the session itself and dies with dov_session_free.
extern "C" unsigned char *getSessionKey(dov_session **session, uint32_t *key_len) {
    if (!session || !*session || !key_len) return nullptr;
    *key_len = (*session)->key_len;
    return (*session)->key;
}

extern "C" uint32_t setSessionKey(dov_session **session, const unsigned char *key) {
    if (!session || !*session || !key) return KRO_ERROR_INVALID_PARM;
    dov_session *s = *session;
    // The wipe precedes the copy, so key must lie outside the session.
    dov::wipe(s->key, sizeof s->key);
    std::memcpy(s->key, key, sizeof s->key);
    s->key_len = sizeof s->key;
    return KRO_SUCCESS;
}
