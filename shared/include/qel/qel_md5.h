/* MD5 digest (RFC 1321). */
#ifndef QEL_QEL_MD5_H
#define QEL_QEL_MD5_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

#define QEL_MD5_DIGEST_LEN 16

/* Owned by the caller. Each word is 64 bits wide and holds a 32-bit value. */
typedef struct qel_md5_ctx_ {
    uint64_t state[4];
    uint64_t count[2]; /* bit count: low, high */
    uint8_t buffer[64];
} qel_md5_ctx;

QEL_API void qel_md5_init(qel_md5_ctx *ctx);
QEL_API void qel_md5_update(qel_md5_ctx *ctx, const void *data, uint32_t len);
/* Pads, writes the 16-byte digest and zeroes ctx (init it again to reuse): 0,
 * or 22 for NULL arguments. */
QEL_API int qel_md5_finish(uint8_t digest[QEL_MD5_DIGEST_LEN], qel_md5_ctx *ctx);

QEL_END_DECLS

#endif /* QEL_QEL_MD5_H */
