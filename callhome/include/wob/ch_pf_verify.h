/*
 * Signed-file check and base64.
 */
#ifndef WOB_CH_PF_VERIFY_H
#define WOB_CH_PF_VERIFY_H

#include <stdint.h>

#include <wob/ch_pf_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 1 when the sig_size bytes at buf + sig_offset are the base64 text of an
 * RSA PKCS #1 v1.5 SHA-512 signature, under the key in key_record, of the
 * first buf_size - sig_size bytes of buf; 0 for anything else, including
 * negative sizes or a signature that does not lie within buf_size bytes.
 * Keeps no state: any thread may call it.
 */
WOB_PF_API uint8_t ch_pf_verify_base64_rsa_signature_buffer(const void *buf, int buf_size,
                                                            int sig_offset, int sig_size,
                                                            const unsigned char *key_record,
                                                            int key_record_size);

/* A new NUL-terminated text of 4 * ceil(len / 3) characters (free it); ""
 * for len 0; null for a negative len, a null data with len > 0, a text
 * longer than an int can count, or without memory. */
WOB_PF_API char *base64_encode(const unsigned char *data, int len);

/*
 * A new buffer of the decoded bytes (free it; not terminated) and their
 * count in *len. Null, *len untouched, for a null or empty text or a length
 * not a multiple of 4; null with *len 0 without memory. Characters outside
 * the alphabet count as 0 bits.
 */
WOB_PF_API unsigned char *base64_decode(const char *text, int *len);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_PF_VERIFY_H */
