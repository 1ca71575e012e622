/*
 * Intrusive queues that link the caller's own records and allocate nothing.
 *
 * qel_queue: singly linked FIFO. An element is any record whose first field
 * is a pointer-size link (qel_queue_elem); the link is NULL for the last
 * element and for an element on no queue, so an element is on at most one
 * queue at a time. REQUIRES: external synchronization.
 *
 * qel_dqueue: circular doubly linked queue; its head is an element of the
 * same kind. An empty head and an element on no queue point to themselves.
 *
 * Refused operations return NULL (or false, or 0) and change nothing.
 */
#ifndef QEL_QEL_QUEUE_H
#define QEL_QEL_QUEUE_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

typedef struct qel_queue_elem_ {
    struct qel_queue_elem_ *next;
} qel_queue_elem;

typedef struct qel_queue_ {
    void *head;       /* first element, NULL when empty */
    void *tail;       /* last element, NULL when empty */
    uint64_t count;   /* elements on the queue */
    uint64_t maximum; /* sign-extended from init's int; 0: no limit */
} qel_queue;

typedef struct qel_dqueue_ {
    struct qel_dqueue_ *next;
    struct qel_dqueue_ *prev;
    void *parent; /* stored and returned, never interpreted */
} qel_dqueue;

QEL_API void qel_queue_init(qel_queue *q, int maximum);
/* Appends; refused when the element's link is set or it is this queue's
 * tail. The maximum is not consulted. */
QEL_API void *qel_queue_enqueue(qel_queue *q, void *elem);
/* Pushes at the head; refused when elem is linked or is this queue's tail. */
QEL_API void *qel_queue_requeue(qel_queue *q, void *elem);
/* Inserts right behind after (on this queue; NULL: at the head); refused as
 * requeue, and when after plainly is not on this queue (the queue is empty,
 * or after's link is NULL and it is not the tail). */
QEL_API void *qel_queue_insert(qel_queue *q, void *elem, void *after);
QEL_API void *qel_queue_dequeue(qel_queue *q);
/* Searches from the head and unlinks elem when found. */
QEL_API void *qel_queue_unqueue(qel_queue *q, void *elem);
/* Unlinks elem given its predecessor (NULL, or the queue itself, when elem is
 * the head); refused when prev's link is not elem. */
QEL_API void *qel_queue_remove(qel_queue *q, void *elem, void *prev);
/* Searches for old_elem and puts new_elem in its place; returns old_elem
 * unlinked. Refused when new_elem is linked or is this queue's tail. */
QEL_API void *qel_queue_swapqueue(qel_queue *q, void *new_elem, void *old_elem);
QEL_API int qel_queue_entry_exists(qel_queue *q, void *elem);
QEL_API void *qel_queue_get_next(void *elem);
QEL_API void *qel_queue_peek_head(qel_queue *q);
QEL_API void *qel_queue_peek_tail(qel_queue *q);
/* True when the count is 0; false for NULL. */
QEL_API bool qel_queue_empty(qel_queue *q);
/* count >= maximum (unsigned); false for NULL or no maximum. */
QEL_API bool qel_queue_full(qel_queue *q);
/* count + n >= maximum (unsigned); false for NULL or no maximum. */
QEL_API bool qel_queue_reserve_used(qel_queue *q, int n);
QEL_API int qel_queue_size(qel_queue *q);
QEL_API int qel_queue_max_size(qel_queue *q);

QEL_API void qel_dqueue_init(qel_dqueue *elem, void *parent);
/* Links elem right after after. */
QEL_API void qel_dqueue_insert(qel_dqueue *elem, qel_dqueue *after);
QEL_API void qel_dqueue_remove(qel_dqueue *elem);
QEL_API qel_dqueue *qel_dqueue_get_next(qel_dqueue *elem);
QEL_API qel_dqueue *qel_dqueue_get_prev(qel_dqueue *elem);
QEL_API void *qel_dqueue_get_parent(qel_dqueue *elem);
/* Stores parent only when both are non-NULL. */
QEL_API void qel_dqueue_set_parent(qel_dqueue *elem, void *parent);
/* True when elem is non-NULL and points to itself both ways. */
QEL_API bool qel_dqueue_initial_element(qel_dqueue *elem);

QEL_END_DECLS

#endif /* QEL_QEL_QUEUE_H */
