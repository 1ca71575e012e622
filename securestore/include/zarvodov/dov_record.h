/*
 * The encrypted file record and the hashed file names.
 *
 * A record is AES-256-GCM of (data, random pad of p bytes, p as 32-bit
 * little-endian), then the 12-byte IV and the 16-byte tag: n + p + 32 bytes.
 * Short data is padded so that every record is at least 2096 bytes long.
 * Nothing of a record is used before its tag verifies.
 */
#ifndef ZARVODOV_DOV_RECORD_H
#define ZARVODOV_DOV_RECORD_H

#include <zarvodov/dov_common.h>

DOV_BEGIN_DECLS

#define DOV_RECORD_IV_SIZE 12
#define DOV_RECORD_TAG_SIZE 16
#define DOV_RECORD_OVERHEAD 32 /* pad length, IV and tag */
#define DOV_RECORD_MAX_PAD 4096
#define DOV_NAME_HASH_SIZE 57

/* A new record (the caller frees it) of the n data bytes under the first 32
 * key bytes: 1, or 259 (no key, n = 0, or a record over 32 bits) or 1792/262
 * with the outputs untouched. */
DOV_API uint32_t dovpi_aes_encrypt(const unsigned char *key, const unsigned char *data, uint32_t n,
                                   unsigned char **record, uint32_t *record_len);
/* The data of a record in a new buffer of record_len - 28 bytes whose bytes
 * past the data are zero: 1, or 259, 262, 1792 or 1807 (changed record, bad pad
 * length or a record shorter than 32 bytes) with a NULL buffer and 0. */
DOV_API uint32_t dovpi_aes_decrypt(const unsigned char *key, const unsigned char *record, uint32_t record_len,
                                   unsigned char **data, uint32_t *data_len);
/* A new 57-byte text (the caller frees it): SHA-224 of the name (measured
 * within 4096 bytes) and the name salt, in lowercase hexadecimal. */
DOV_API uint32_t dovpi_hash_name(const char *name, char **hash);

DOV_END_DECLS

#endif /* ZARVODOV_DOV_RECORD_H */
