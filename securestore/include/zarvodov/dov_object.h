/*
 * Objects, their attribute records and the list of an application's objects.
 *
 * Every call takes a logged-in session (256 otherwise) and rewrites whole
 * files; a file is replaced atomically, and a process that dies inside a call
 * leaves every object whole under one name (the next call ends what it left).
 * Calls that change one application's objects are serialised by the caller
 * (the name list is loaded, edited and saved).
 */
#ifndef ZARVODOV_DOV_OBJECT_H
#define ZARVODOV_DOV_OBJECT_H

#include <zarvodov/dov_common.h>
#include <zarvodov/dov_session.h>

DOV_BEGIN_DECLS

#define DOV_OBJECT_ATTR_SIZE 12428
#define DOV_OBJECT_NAME_MAX 32 /* characters */
#define DOV_OBJECT_MAX_SIZE 0x100000u

/* The caller lays out the record; the store reads and sets the named fields
 * and keeps every other byte as it was given. */
typedef struct dov_object_attr {
    unsigned char opaque0[12];
    uint32_t max_size; /* at most DOV_OBJECT_MAX_SIZE at creation */
    uint32_t data_len; /* set by every successful write */
    uint32_t type;     /* 1-6, 8 or 9 */
    unsigned char opaque1[17];
    char name[DOV_OBJECT_NAME_MAX + 1];
    unsigned char opaque2[DOV_OBJECT_ATTR_SIZE - 74];
} dov_object_attr;

DOV_STATIC_ASSERT(sizeof(dov_object_attr) == DOV_OBJECT_ATTR_SIZE, "dov_object_attr: 12428 bytes");
DOV_STATIC_ASSERT(offsetof(dov_object_attr, max_size) == 12, "dov_object_attr: maximum size at 12");
DOV_STATIC_ASSERT(offsetof(dov_object_attr, data_len) == 16, "dov_object_attr: data length at 16");
DOV_STATIC_ASSERT(offsetof(dov_object_attr, type) == 20, "dov_object_attr: type at 20");
DOV_STATIC_ASSERT(offsetof(dov_object_attr, name) == 41, "dov_object_attr: name at 41");

/* One node per object, as handed out by kroc_so_list. */
typedef struct dov_object_list {
    struct dov_object_list *next;
    dov_object_attr *attr; /* owned by the node */
} dov_object_list;

/* One node of a loaded name list. */
typedef struct dov_name_node {
    struct dov_name_node *next;
    char name[DOV_OBJECT_NAME_MAX]; /* zero-padded; 32 characters have no terminator */
} dov_name_node;

/* Creates the attribute file and the name-list entry (no data until the first
 * write). A name ending in ".kroAttr", or the application's name and
 * ".namelist", would name a file of the store itself: 259, here and for
 * kroc_so_set_attr, kroc_so_read and kroc_so_write. An application holds at
 * most 65535 objects (262 beyond). */
DOV_API uint32_t kroc_so_create(dov_session *session, const dov_object_attr *attr);
/* A new copy of the object's attribute record (the caller frees it). */
DOV_API uint32_t kroc_so_get_attr(dov_session *session, void *reserved, const char *name, dov_object_attr **attr);
/* The object's data in a new buffer (the caller frees it); never written: 1,
 * NULL and 0 (a recorded length other than 0 without data: 1792). */
DOV_API uint32_t kroc_so_read(dov_session *session, void *reserved, const char *name, unsigned char **data,
                              uint32_t *length);
/* Replaces the object's data (1 to the maximum size bytes). */
DOV_API uint32_t kroc_so_write(dov_session *session, void *reserved, const char *name, const unsigned char *data,
                               uint32_t length);
/* Renames the object to the name in attr (nothing else of attr is taken);
 * an existing object of that name is refused with 1794. */
DOV_API uint32_t kroc_so_set_attr(dov_session *session, const char *name, const dov_object_attr *attr);
DOV_API uint32_t kroc_so_delete(dov_session *session, void *reserved, const char *name);
/* The attribute records of all the application's objects, in list order. */
DOV_API uint32_t kroc_so_list(dov_session *session, dov_object_list **list, uint16_t *count);
/* The record of the index-th node, counted from 1; NULL past the end. */
DOV_API dov_object_attr *kroc_enumerate_object_attr(dov_object_list *list, uint32_t index);
DOV_API void kroc_so_list_context_free(dov_object_list **list);

DOV_API uint32_t dovpi_so_create(dov_session *session, const dov_object_attr *attr);
DOV_API uint32_t dovpi_so_get_attr(dov_session *session, void *reserved, const char *name, dov_object_attr **attr);
DOV_API uint32_t dovpi_so_read(dov_session *session, void *reserved, const char *name, unsigned char **data,
                               uint32_t *length);
DOV_API uint32_t dovpi_so_write(dov_session *session, void *reserved, const char *name, const unsigned char *data,
                                uint32_t length);
DOV_API uint32_t dovpi_so_set_attr(dov_session *session, const char *name, const dov_object_attr *attr);
DOV_API uint32_t dovpi_so_delete(dov_session *session, void *reserved, const char *name);
DOV_API uint32_t dovpi_so_list(dov_session *session, dov_object_list **list, uint16_t *count);
DOV_API dov_object_attr *dovpi_enumerate_object_attr(dov_object_list *list, uint32_t index);
DOV_API void dovpi_so_list_context_free(dov_object_list **list);
/* 1 for an object type the store accepts, else 259. */
DOV_API uint32_t dovpi_validate_object_type(uint32_t type);

/* The steps behind them: the attribute file of an object and the name list. */
DOV_API uint32_t dovpi_save_attr(dov_session *session, const char *name, const dov_object_attr *attr);
/* A new copy of the stored record (the caller frees it); 1793 when absent. */
DOV_API uint32_t dovpi_load_attr(dov_session *session, const char *name, dov_object_attr **attr);
/* Writes the names in node order; the caller keeps the nodes. */
DOV_API uint32_t dovpi_save_namelist(dov_session *session, const dov_name_node *names);
/* The names in reverse slot order (free each node with free()); 1793 when absent. */
DOV_API uint32_t dovpi_load_namelist(dov_session *session, dov_name_node **names);
/* Puts the name (at most 32 characters) in front of the list. */
DOV_API uint32_t dovpi_namelist_add(dov_session *session, const char *name);

DOV_END_DECLS

#endif /* ZARVODOV_DOV_OBJECT_H */
