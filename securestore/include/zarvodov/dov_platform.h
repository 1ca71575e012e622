/*
 * The platform id and the default platform hooks.
 *
 * The platform id names the machine by monikers and the SHA-256 digest of its
 * identity text: "zarvo-happy-otter-" and 64 hexadecimal digits by default.
 */
#ifndef ZARVODOV_DOV_PLATFORM_H
#define ZARVODOV_DOV_PLATFORM_H

#include <zarvodov/dov_common.h>
#include <zarvodov/dov_session.h>

DOV_BEGIN_DECLS

#define DOV_PLATFORM_ID_SIZE 128
#define DOV_ADJECTIVE_COUNT 136
#define DOV_ANIMAL_COUNT 106

DOV_API extern const char *const adjectives[DOV_ADJECTIVE_COUNT];
DOV_API extern const char *const animals[DOV_ANIMAL_COUNT];

/* The platform id in a new text (the caller frees it). */
DOV_API uint32_t kroc_get_platform_id(dov_session *session, char **platform_id);
DOV_API uint32_t dovpi_get_platform_id(dov_session *session, char **platform_id);
/* Index 0 "zarvo", 1 an adjective, 2 an animal (by word), else NULL. */
DOV_API const char *dovpi_get_default_moniker(uint32_t word, uint32_t index);

/* The default hooks, installed for every hook a configuration leaves NULL. */
/* Local time and the line on standard output; returns 1. */
DOV_API int dovpd_debug(uint32_t level, const char *format, va_list args);
/* The MAC addresses of eth0 and eth1, else of the first eno/ens/enp/enx/eth interface. */
DOV_API uint32_t dovpd_identity_info_read(char *buffer);
DOV_API uint32_t dovpd_urandom(unsigned char *buffer, uint32_t length);
/* The storage directory, its "1" and the application's directory, each checked
 * without following links: 262 for one that another user could change. */
DOV_API uint32_t dovpd_create_app_storage(const char *dir_name);
/* The user's own regular file, opened without following links. */
DOV_API uint32_t dovpd_read_enc_file(const char *path, unsigned char **data, uint32_t *length);
/* Writes a private temporary file beside the path, syncs it and renames it
 * over the path: the file is either the old or the new content. A writer
 * killed before the rename leaves the temporary file; the next login to the
 * application removes it. */
DOV_API uint32_t dovpd_write_enc_file(const char *path, const unsigned char *data, uint32_t length);
/* A new copy of the built-in 16-byte key-derivation salt. */
DOV_API uint32_t dovpd_get_salt(unsigned char **salt, uint32_t *length);

DOV_END_DECLS

#endif /* ZARVODOV_DOV_PLATFORM_H */
