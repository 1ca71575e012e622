/*
 * VRF binding: translating between VRF ids and VRF names.
 *
 * An application binds (qel_vrf_bind) and gets an application handle from
 * the pool "QEL VRF Application Handle Pool" (16 handles, made by the first
 * bind, gone with the last handle); it looks VRFs up by id or name, one at
 * a time or in bulk, and unbinds. The front end checks arguments and
 * handles; an operating-system backend (qel_vrf_od_) answers. The backend
 * built here resolves nothing: every valid lookup answers QEL_NO_HANDLER
 * (0xa000005f).
 *
 * Results are 0 or composite error codes (qel_cerrno.h). Failures write one
 * record to "qel.gen.buffer.errors" ("VRFERROR1" ...); events go to
 * "qel.vrf.buffer.events" (0x8000 bytes, made on first use, exported as
 * qel_vrf_event_buffer) while qel_vrf_event_flag is non-zero.
 */
#ifndef QEL_QEL_VRF_H
#define QEL_QEL_VRF_H

#include <stdint.h>

#include <qel/qel_async.h> /* QEL_INIT_MAGIC */
#include <qel/qel_common.h>
#include <qel/qel_dm.h>
#include <qel/qel_trace.h>

QEL_BEGIN_DECLS

#define QEL_VRF_EVENT_BUFFER "qel.vrf.buffer.events"
#define QEL_VRF_EVENT_BUFFER_SIZE 0x8000u
#define QEL_VRF_POOL_NAME "QEL VRF Application Handle Pool"
#define QEL_VRF_POOL_SIZE 16u
/* app_vrf_id_pool while no pool exists. */
#define QEL_VRF_NO_POOL 0xffffu
#define QEL_VRF_NAME_SIZE 64u

/* The id of the application handle pool, QEL_VRF_NO_POOL while there is
 * none. */
QEL_API extern uint32_t app_vrf_id_pool;
/* The VRF event buffer, set when it is first made, and its switch (1 at
 * start: events are recorded). */
QEL_API extern qel_dt_buffer *qel_vrf_event_buffer;
QEL_API extern uint32_t qel_vrf_event_flag;
/* For callers; the library does not use them. */
QEL_API extern qel_dt_buffer *qel_vrf_error_buffer;
QEL_API extern uint32_t qel_vrf_error_flag;
QEL_API extern uint32_t qel_vrf_trace_level;

/* The caller's bind attributes (qel_vrf_attr_init writes the marker and 0). */
typedef struct qel_vrf_attr_ {
    uint32_t magic;     /* QEL_INIT_MAGIC */
    qel_dm_handle qdm;  /* the application's dispatch manager, or 0 */
} qel_vrf_attr;

/* One per bound application (allocated under QEL_MEM_INTF); the backend
 * gets it in every call. */
typedef struct qel_vrf_app_ {
    uint32_t handle;
    uintptr_t od_data; /* the backend's, 0 at first */
    qel_vrf_attr attr;  /* a copy of the caller's */
} qel_vrf_app;

/* A lookup's result: what the backend resolved. */
typedef struct qel_vrf_info_ {
    uint32_t vrf_id;
    char name[QEL_VRF_NAME_SIZE];
} qel_vrf_info;

/* Writes the marker and 0 into a record; 0xa0000016 for NULL. */
QEL_API uint32_t qel_vrf_attr_init(qel_vrf_attr *attr);
/* Binds an application: 0 and *app_handle, 0xa0000016 (NULL, a marked
 * record naming no live dispatch manager), 0xa000000c, the id manager's
 * code when all 16 handles are taken, or the backend's. A record without
 * the marker is taken as it is. An unbind of the new handle's value that
 * comes before the bind returns (a stale or guessed copy) ends the binding
 * once the backend's bind is done; a handle kept from an earlier pool is
 * refused as unknown, as a freed handle is. */
QEL_API uint32_t qel_vrf_bind(uint32_t *app_handle, const char *name, const qel_vrf_attr *attr);
/* Unbinds: 0 and *app_handle 0 (an application unbound meanwhile by
 * another call: 0, *app_handle kept), 0xa0000016 (NULL, unknown handle). */
QEL_API uint32_t qel_vrf_unbind(uint32_t *app_handle);
/* The backend's answer (QEL_NO_HANDLER here); 0xa0000016 for an unknown
 * handle, a NULL pointer or a count of 0. */
QEL_API uint32_t qel_vrf_get_vrf_from_id(uint32_t app_handle, uint32_t vrf_id, qel_vrf_info *result);
QEL_API uint32_t qel_vrf_get_vrf_from_name(uint32_t app_handle, const char *vrf_name, qel_vrf_info *result);
QEL_API uint32_t qel_vrf_bulk_get_vrf_from_id(uint32_t app_handle, const uint32_t *vrf_ids, qel_vrf_info *results,
                                              uint32_t *codes, uint32_t count);
QEL_API uint32_t qel_vrf_bulk_get_vrf_from_name(uint32_t app_handle, const char *const *vrf_names,
                                                qel_vrf_info *results, uint32_t *codes, uint32_t count);

/* The operating-system backend, called by the front end with the
 * application's record. Bind and unbind: 0; lookups: QEL_NO_HANDLER (the
 * single ones answer their bulk call's code, else the entry's). */
QEL_API uint32_t qel_vrf_od_bind(qel_vrf_app *app, const char *name, const qel_vrf_attr *attr);
QEL_API uint32_t qel_vrf_od_unbind(qel_vrf_app *app);
QEL_API uint32_t qel_vrf_od_get_vrf_from_id(qel_vrf_app *app, uint32_t vrf_id, qel_vrf_info *result);
QEL_API uint32_t qel_vrf_od_get_vrf_from_name(qel_vrf_app *app, const char *vrf_name, qel_vrf_info *result);
QEL_API uint32_t qel_vrf_od_bulk_get_vrf_from_id(qel_vrf_app *app, const uint32_t *vrf_ids, qel_vrf_info *results,
                                                 uint32_t *codes, uint32_t count);
QEL_API uint32_t qel_vrf_od_bulk_get_vrf_from_name(qel_vrf_app *app, const char *const *vrf_names,
                                                   qel_vrf_info *results, uint32_t *codes, uint32_t count);

QEL_END_DECLS

#endif /* QEL_QEL_VRF_H */
