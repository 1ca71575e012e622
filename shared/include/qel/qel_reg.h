/*
 * Registration lists (a qel_queue of unique pointer-size values) and case
 * tables (the caller's array indexed by case number). Plain errno results.
 * REQUIRES: external synchronization.
 */
#ifndef QEL_QEL_REG_H
#define QEL_QEL_REG_H

#include <qel/qel_queue.h>

QEL_BEGIN_DECLS

/* One entry of a registration list, allocated under "QEL_MEM_UTILS". */
typedef struct qel_reg_entry_ {
    qel_queue_elem link;
    void *value;
} qel_reg_entry;

/* One entry of a case table. */
typedef struct qel_reg_case_ {
    int32_t case_no;
    void *value;
    void *extra; /* cleared on delete, never set by the library */
} qel_reg_case;

/* 0 when value is on the list (already, or appended now); 22 for a NULL list
 * or value; 12 without memory. */
QEL_API int qel_reg_add_list(qel_queue *list, void *value);
/* 0 after removing value's entry; 22 when absent or for NULL. */
QEL_API int qel_reg_delete_list(qel_queue *list, void *value);
/* The caller keeps case_no within the table. 22 for a NULL table, a NULL
 * value, a negative case number or an entry already in use. */
QEL_API int qel_reg_add_case(int32_t case_no, void *value, qel_reg_case *table);
/* Clears the entry: 0, or 22 for a NULL table or an entry without a value. */
QEL_API int qel_reg_delete_case(int32_t case_no, qel_reg_case *table);
QEL_API bool qel_reg_case_used(int32_t case_no, const qel_reg_case *table);

/* Default handlers: they do nothing. */
QEL_API void default_qreg_return_void(void);
QEL_API int default_qreg_return_0(void);

QEL_END_DECLS

#endif /* QEL_QEL_REG_H */
