/*
 * System information: memory, CPU load, processes, field-replaceable units
 * and compute nodes. Every query forwards to a platform back end (the "_od"
 * functions); on Linux the back ends answer 95 (not supported), so only the
 * record accessors do work.
 */
#ifndef QEL_QEL_SYSINFO_H
#define QEL_QEL_SYSINFO_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

#define QEL_SYSINFO_PROCESS_MAGIC 0xc205920cu
#define QEL_SYSINFO_FRU_MAGIC 0xc2050f20u

#define QEL_SYSINFO_CPU_TEXT_LEN 16
#define QEL_SYSINFO_PROCESS_NAME_LEN 64

/* A process, as a back end fills it. */
typedef struct qel_sysinfo_process_ {
    uint64_t pid;
    uint64_t freed_memory;
    uint64_t used_memory;
    uint64_t allocated_memory;
    uint32_t magic; /* QEL_SYSINFO_PROCESS_MAGIC */
    char cpu_utilization[QEL_SYSINFO_CPU_TEXT_LEN];
    char name[QEL_SYSINFO_PROCESS_NAME_LEN];
} qel_sysinfo_process;

/* A field-replaceable unit, as a back end fills it. */
typedef struct qel_sysinfo_fru_ {
    char alarm_type[256];
    char fw_version[256];
    char sw_version[256];
    char hw_version[256];
    char part_no[64];
    char serial_no[64];
    char product_id[64];
    uint64_t slot;
    uint32_t magic; /* QEL_SYSINFO_FRU_MAGIC */
} qel_sysinfo_fru;

/* Lists a back end hands out; released by the matching cleanup call. */
typedef struct qel_sysinfo_process_list_ {
    uint32_t count;
    qel_sysinfo_process *processes;
} qel_sysinfo_process_list;

typedef struct qel_sysinfo_fru_list_ {
    uint32_t count;
    qel_sysinfo_fru *frus;
} qel_sysinfo_fru_list;

typedef struct qel_sysinfo_compute_node_list_ {
    uint32_t count;
    uint32_t *node_ids;
} qel_sysinfo_compute_node_list;

/* Queries: each forwards to its back end. 95 on Linux. */
QEL_API int qel_sysinfo_get_total_system_memory(uint64_t *bytes);
QEL_API int qel_sysinfo_get_free_system_memory(uint64_t *bytes);
QEL_API int qel_sysinfo_get_system_cpu_utilization(uint32_t *percent);
QEL_API int qel_sysinfo_get_process_list(qel_sysinfo_process_list **list);
QEL_API int qel_sysinfo_cleanup_process_list(qel_sysinfo_process_list *list);
QEL_API int qel_sysinfo_get_fru_list(qel_sysinfo_fru_list **list);
QEL_API int qel_sysinfo_cleanup_fru_list(qel_sysinfo_fru_list *list);
QEL_API int qel_sysinfo_get_compute_node_list(qel_sysinfo_compute_node_list **list);
QEL_API int qel_sysinfo_cleanup_compute_node_list(qel_sysinfo_compute_node_list *list);

/* Back ends. */
QEL_API int qel_sysinfo_get_total_system_memory_od(uint64_t *bytes);
QEL_API int qel_sysinfo_get_free_system_memory_od(uint64_t *bytes);
QEL_API int qel_sysinfo_get_system_cpu_utilization_od(uint32_t *percent);
QEL_API int qel_sysinfo_get_process_list_od(qel_sysinfo_process_list **list);
QEL_API int qel_sysinfo_cleanup_process_list_od(qel_sysinfo_process_list *list);
QEL_API int qel_sysinfo_get_fru_list_od(qel_sysinfo_fru_list **list);
QEL_API int qel_sysinfo_cleanup_fru_list_od(qel_sysinfo_fru_list *list);

/* Accessors: 0, or 22 for a NULL record, a wrong magic or a NULL out (out is
 * then unchanged). Texts are pointers into the record. */
QEL_API int qel_sysinfo_get_process_id(const qel_sysinfo_process *p, uint64_t *out);
QEL_API int qel_sysinfo_get_process_freed_memory(const qel_sysinfo_process *p, uint64_t *out);
QEL_API int qel_sysinfo_get_process_used_memory(const qel_sysinfo_process *p, uint64_t *out);
QEL_API int qel_sysinfo_get_process_allocated_memory(const qel_sysinfo_process *p,
                                                     uint64_t *out);
QEL_API int qel_sysinfo_get_process_cpu_utilization(const qel_sysinfo_process *p,
                                                    const char **out);
QEL_API int qel_sysinfo_get_process_name(const qel_sysinfo_process *p, const char **out);

QEL_API int qel_sysinfo_get_fru_alarm_type(const qel_sysinfo_fru *f, const char **out);
QEL_API int qel_sysinfo_get_fru_fw_version(const qel_sysinfo_fru *f, const char **out);
QEL_API int qel_sysinfo_get_fru_sw_version(const qel_sysinfo_fru *f, const char **out);
QEL_API int qel_sysinfo_get_fru_hw_version(const qel_sysinfo_fru *f, const char **out);
QEL_API int qel_sysinfo_get_fru_part_no(const qel_sysinfo_fru *f, const char **out);
QEL_API int qel_sysinfo_get_fru_serial_no(const qel_sysinfo_fru *f, const char **out);
QEL_API int qel_sysinfo_get_fru_product_id(const qel_sysinfo_fru *f, const char **out);
QEL_API int qel_sysinfo_get_fru_slot(const qel_sysinfo_fru *f, uint64_t *out);

QEL_END_DECLS

#endif /* QEL_QEL_SYSINFO_H */
