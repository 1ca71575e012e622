/*
 * The context of the process, the application's session and its key.
 *
 * One context per process (kroc_init_context), at most one session per
 * context (kroc_app_login). A context or session is valid while its cookie is
 * nonzero and equals `active`. Deleting a context that still has a session
 * detaches the session: it is refused with 256 from then on and is freed by
 * kroc_app_logout.
 */
#ifndef ZARVODOV_DOV_SESSION_H
#define ZARVODOV_DOV_SESSION_H

#include <zarvodov/dov_common.h>

DOV_BEGIN_DECLS

#define DOV_APP_NAME_SIZE 64
#define DOV_DIR_NAME_SIZE 57 /* 56 hexadecimal characters and a terminator */
#define DOV_KEY_SIZE 64
#define DOV_CREDENTIAL_PASSWORD 2u

typedef struct dov_session dov_session;

typedef struct dov_context {
    char app_name[DOV_APP_NAME_SIZE];
    int32_t cookie;
    void *user_data;      /* kept for the caller */
    dov_session *session; /* the live session, or NULL */
} dov_context;

struct dov_session {
    char app_name[DOV_APP_NAME_SIZE]; /* the last byte is always 0 */
    char dir_name[DOV_DIR_NAME_SIZE]; /* hash of the application name */
    dov_context *context;             /* NULL once the context is deleted */
    int32_t cookie;
    uint32_t key_len;
    unsigned char key[DOV_KEY_SIZE]; /* the first 32 bytes are the AES-256 key */
};

typedef struct dov_credential {
    uint32_t type;  /* only DOV_CREDENTIAL_PASSWORD */
    char part1[64]; /* at most 63 characters are used */
    char part2[256]; /* at most 255 characters are used */
} dov_credential;

DOV_STATIC_ASSERT(sizeof(dov_credential) == 324, "dov_credential: type and two text fields");
DOV_STATIC_ASSERT(offsetof(dov_credential, part1) == 4 && offsetof(dov_credential, part2) == 68,
                  "dov_credential: field offsets");

typedef struct dov_caps {
    uint32_t words[3]; /* 0, 0, 2 */
} dov_caps;

/* The cookie of the live context, 0 when there is none. */
DOV_API extern int32_t active;

DOV_API uint32_t kroc_init_context(dov_context **context, const char *app_name, void *user_data);
DOV_API uint32_t kroc_delete_context(dov_context **context);
DOV_API uint32_t kroc_get_kros_caps(dov_context *context, dov_caps **caps);
/* Derives the session key from the credential and the machine's identity and
 * creates the application's storage, where it removes the temporary files of
 * default write hooks whose process is gone. `reserved` is not used. */
DOV_API uint32_t kroc_app_login(dov_context *context, void *reserved, const dov_credential *credential,
                                dov_session **session);
DOV_API uint32_t kroc_app_logout(dov_session **session);

DOV_API uint32_t dovpi_init_context(dov_context **context, const char *app_name, void *user_data);
DOV_API uint32_t dovpi_delete_context(dov_context **context);
DOV_API uint32_t dovpi_get_kros_caps(dov_context *context, dov_caps **caps);
DOV_API uint32_t dovpi_app_login(dov_context *context, void *reserved, const dov_credential *credential,
                                 dov_session **session);
DOV_API uint32_t dovpi_app_logout(dov_session **session);

/* Wipes the key, frees the session and sets *session to NULL; returns 1. */
DOV_API uint32_t dov_session_free(dov_session **session);
/* The session's 64-byte key and its length; both arguments are required. */
DOV_API unsigned char *getSessionKey(dov_session **session, uint32_t *key_len);
/* Replaces the session's key with the 64 given bytes: 1, or 259. */
DOV_API uint32_t setSessionKey(dov_session **session, const unsigned char *key);

DOV_END_DECLS

#endif /* ZARVODOV_DOV_SESSION_H */
