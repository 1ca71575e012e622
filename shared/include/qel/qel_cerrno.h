/*
 * Composite error codes: severity, subsystem, condition code and errno in
 * one 32-bit value, the registry of subsystem tables, and their texts. A
 * table registered in one process is published into shared memory
 * ("cerr_map_hdr", "cerr_map.%u.%u.%u") so that any process can decode it.
 */
#ifndef QEL_QEL_CERRNO_H
#define QEL_QEL_CERRNO_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

typedef uint32_t cerrno;

/* Severities, as the value of bits 29-31. */
typedef enum cerr_severity_ {
    CERR_SEV_SUCCESS = 0,
    CERR_SEV_INFO = 1,
    CERR_SEV_WARNING = 2,
    CERR_SEV_TRY_AGAIN = 4,
    CERR_SEV_FATAL = 5,
    CERR_SEV_NO_RESOURCE = 6
} cerr_severity;

#define CERR_ERRNO_MASK 0x000001ffu
#define CERR_CODE_SHIFT 9
#define CERR_CODE_MASK 0x00007e00u
#define CERR_SUBSYS_SHIFT 15
#define CERR_SUBSYS_MASK 0x0fff8000u
#define CERR_SEV_SHIFT 29
#define CERR_SEV_MASK 0xe0000000u
#define CERR_SUBSYS_MAX 8191u

#define CERR_MAKE(sev, subsys, code, err)                                                  \
    ((cerrno)(((uint32_t)(sev) << CERR_SEV_SHIFT) | ((uint32_t)(subsys) << CERR_SUBSYS_SHIFT) | \
              ((uint32_t)(code) << CERR_CODE_SHIFT) | ((uint32_t)(err) & CERR_ERRNO_MASK)))
#define CERR_ERRNO(c) ((uint32_t)(c) & CERR_ERRNO_MASK)
#define CERR_CODE(c) (((uint32_t)(c) & CERR_CODE_MASK) >> CERR_CODE_SHIFT)
#define CERR_SUBSYS(c) (((uint32_t)(c) & CERR_SUBSYS_MASK) >> CERR_SUBSYS_SHIFT)
#define CERR_SEVERITY(c) (((uint32_t)(c) & CERR_SEV_MASK) >> CERR_SEV_SHIFT)

/* Codes of the library's own module "QEL Cerrno Infra" (subsystem 2). */
#define QEL_CERRNO_SUBSYS 2u
#define QEL_CERR_INVALID_ARGS 0xa0010216u
#define QEL_CERR_CORRUPT 0xa0010416u
#define QEL_CERR_CORRUPT_SHM 0xa0010816u
#define QEL_CERR_NO_HEAP 0xc001060cu
#define QEL_CERR_NO_SHM 0xc0010a00u   /* OR the errno of the segment call */
#define QEL_CERR_MUTEX 0xc0010c00u    /* OR the errno of the mutex call */

#define QEL_CERRNO_NODE_MAGIC 0xabcdef00u

/* One row of a module's table. */
typedef struct qel_cerrno_code_ {
    uint32_t code;
    const char *text;
} qel_cerrno_code;

/* Filled in by the registering module; never copied by the registry. */
typedef struct qel_cerrno_info_ {
    uint64_t reserved;
    const char *name;
    uint32_t subsys;
    uint32_t num_codes;
    const qel_cerrno_code *codes;
    uint32_t ver_major;
    uint32_t ver_minor;
} qel_cerrno_info;

/* One static node per registering module. */
typedef struct qel_cerrno_node_ {
    uint32_t magic; /* QEL_CERRNO_NODE_MAGIC */
    struct qel_cerrno_node_ *next;
    qel_cerrno_info *info;
} qel_cerrno_node;

/* A published table as qel_get_cerrno_info hands it out: one allocation,
 * freed with qel_named_free, that holds copies of the name and texts, so
 * they stay valid until it is freed. */
typedef struct qel_cerrno_lookup_ {
    const char *name;
    uint32_t num_codes;
    const qel_cerrno_code *codes;
} qel_cerrno_lookup;

/* Texts of one decoded code. */
typedef struct cerr_strings_ {
    uint32_t filled; /* 1 once the composite texts are set */
    const char *severity;
    const char *subsystem;
    const char *code;
    const char *err;
} cerr_strings;

/* Per-thread decode state; every returned text points in here. */
typedef struct cerr_thread_info_ {
    char *msg;
    size_t msg_cap;
    char subsys_buf[50];
    char err_buf[50];
    char code_buf[250];
    cerr_strings strings;
} cerr_thread_info;

/* Pushes node on the front of the process's list (from constructors). */
QEL_API void __register_cerrno(qel_cerrno_node *node);
/* Registers the library's own module; runs when the library is loaded. */
QEL_API void qel_register_cerrno_module(void);
/* 0 or QEL_CERR_INVALID_ARGS. Versions count as their low 16 bits, as they
 * are published, so 0x10000.0 is refused like 0.0. */
QEL_API cerrno qel_cerrno_validate_info(const qel_cerrno_info *info);
/* Publishes every registered table into the shared map. */
QEL_API cerrno qel_cerrno_init(void);
/* The published table of subsys, or NULL (also for a module segment that
 * is malformed). Takes the process's decode mutex itself. The record's
 * texts are its own: a later refresh or eviction of the five cached
 * segments leaves them valid. */
QEL_API qel_cerrno_lookup *qel_get_cerrno_info(uint32_t subsys);
QEL_API cerr_thread_info *cerr_threadspecific(void);
QEL_API cerrno cerr_getstrings(cerrno code, cerr_strings **out);
/* Never NULL. Valid until the calling thread decodes again. */
QEL_API const char *cerr_strerror(cerrno code);
QEL_API int qel_cli_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

QEL_END_DECLS

#endif /* QEL_QEL_CERRNO_H */
