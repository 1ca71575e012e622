// qel_list: named doubly linked list of values, holding them in the
// caller's elements or in elements of a pool of its own. Walks, guarded
// steps and printing live in list_walk.cpp, the pools in list_pool.cpp.
#include <qel/qel_list.h>

#include "list_pool.h"

#include <cstdint>

namespace {

using Elem = qel_list_elem;
using qel::list::give_back;
using qel::list::take_element;

constexpr uint16_t kKeptFlags = QEL_LIST_FLAG_POOLED | QEL_LIST_FLAG_USER_MASK;

bool valid(const qel_list *l) { return l && (l->state & QEL_LIST_STATE_VALID); }
bool pooled(const qel_list *l) { return (l->flags & QEL_LIST_FLAG_POOLED) != 0; }
bool full(const qel_list *l) { return l->maximum != 0 && l->size >= l->maximum; }

// Whether elem is the right kind of element for l: a pooled list takes
// none from the caller, a list without a pool one that is on no list.
bool accepts(const qel_list *l, const Elem *elem) {
    if (pooled(l)) return elem == nullptr;
    return elem && !elem->list;
}

// The checks of accepts() have passed; null only for an exhausted pool.
Elem *obtain(qel_list *l, Elem *elem) { return pooled(l) ? take_element(l->pool) : elem; }

void link_after(qel_list *l, Elem *after, Elem *e) {
    e->prev = after;
    e->next = after ? after->next : l->head;
    if (e->next)
        e->next->prev = e;
    else
        l->tail = e;
    if (after)
        after->next = e;
    else
        l->head = e;
    e->list = l;
    ++l->size;
}

void unlink(qel_list *l, Elem *e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        l->head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        l->tail = e->prev;
    --l->size;
    e->next = nullptr;
    e->prev = nullptr;
    e->list = nullptr;
}

// Unlinks e, gives a pooled element back and returns e's value.
void *take_out(qel_list *l, Elem *e) {
    void *data = e->data;
    unlink(l, e);
    if (pooled(l)) give_back(l->pool, e);
    return data;
}

// Whether e's neighbours agree that it stands where they are, on l.
bool linked_on(const qel_list *l, const Elem *e) {
    if (e->prev ? e->prev->next != e || e->prev->list != l : l->head != e) return false;
    if (e->next ? e->next->prev != e || e->next->list != l : l->tail != e) return false;
    return true;
}

Elem *add(qel_list *l, Elem *elem, void *data, Elem *after) {
    Elem *e = obtain(l, elem);
    if (!e) return nullptr;
    e->data = data;
    link_after(l, after, e);
    return e;
}

bool can_add(const qel_list *l, const Elem *elem, const void *data) {
    return valid(l) && data && !full(l) && accepts(l, elem);
}

}  // namespace

extern "C" {

QEL_API cerrno qel_list_init(qel_list *list, int maximum, const char *name, int flags,
                             qel_list_print_fn *handler) {
    if (!list) return QEL_LIST_ERR_INVALID;
    *list = qel_list{};
    const auto kept = static_cast<uint16_t>(static_cast<unsigned>(flags) & kKeptFlags);
    if (kept & QEL_LIST_FLAG_POOLED) {
        list->pool = qel::list::make_pool();
        if (!list->pool) return QEL_LIST_ERR_NOMEM;
    }
    list->flags = kept;
    list->maximum = static_cast<uint32_t>(maximum);
    list->name = name ? name : QEL_LIST_UNKNOWN_NAME;
    list->print = handler ? *handler : nullptr;
    list->state = QEL_LIST_STATE_VALID;
    return 0;
}

QEL_API cerrno qel_list_create(qel_list **out, int maximum, const char *name, int flags,
                               qel_list_print_fn *handler) {
    if (!out) return QEL_LIST_ERR_INVALID;
    auto *l = static_cast<qel_list *>(qel_named_calloc(1, sizeof(qel_list), QEL_MEM_UTILS));
    if (!l) return QEL_LIST_ERR_NOMEM;
    const cerrno rc = qel_list_init(l, maximum, name, flags, handler);
    if (rc != 0) {
        qel_named_free(l);
        *out = nullptr;
        return rc;
    }
    l->state |= QEL_LIST_STATE_CREATED;
    *out = l;
    return 0;
}

QEL_API cerrno qel_list_destroy(qel_list **list) {
    if (!list || !valid(*list)) return QEL_LIST_ERR_INVALID;
    qel_list *l = *list;
    if (l->head || l->size) return QEL_LIST_ERR_NOT_EMPTY;
    qel::list::release_pool(l->pool);
    l->pool = nullptr;
    if (l->state & QEL_LIST_STATE_CREATED) {
        qel_named_free(l);
        *list = nullptr;
    } else {
        l->flags = 0;
    }
    return 0;
}

QEL_API cerrno qel_list_set_print_handler(qel_list *list, qel_list_print_fn handler) {
    if (!list) return QEL_LIST_ERR_INVALID;
    if (handler) list->print = handler;
    return 0;
}

QEL_API qel_list_print_fn qel_list_get_print_handler(qel_list *list) {
    return list ? list->print : nullptr;
}

QEL_API bool qel_list_is_valid(qel_list *list) { return valid(list); }

QEL_API bool qel_list_is_indirect(qel_list *list) { return list && pooled(list); }

QEL_API bool qel_list_is_full(qel_list *list) { return list && full(list); }

QEL_API bool qel_list_is_empty(qel_list *list) { return !list || !list->head; }

QEL_API uint32_t qel_list_get_size(qel_list *list) { return list ? list->size : 0; }

QEL_API qel_list_elem *qel_list_get_head(qel_list *list) { return list ? list->head : nullptr; }

QEL_API qel_list_elem *qel_list_get_tail(qel_list *list) { return list ? list->tail : nullptr; }

QEL_API qel_list_elem *qel_list_enqueue(qel_list *list, qel_list_elem *elem, void *data) {
    if (!can_add(list, elem, data)) return nullptr;
    return add(list, elem, data, list->tail);
}

QEL_API qel_list_elem *qel_list_requeue(qel_list *list, qel_list_elem *elem, void *data) {
    if (!can_add(list, elem, data)) return nullptr;
    return add(list, elem, data, nullptr);
}

QEL_API qel_list_elem *qel_list_insert(qel_list *list, qel_list_elem *elem, void *data,
                                       qel_list_compare_fn compare) {
    if (!compare || !can_add(list, elem, data)) return nullptr;
    // Find the place first, so a refused value costs no pool element.
    Elem *after = list->tail;
    for (Elem *e = list->head; e; e = e->next) {
        const int c = compare(e->data, data);
        if (c == 0) return nullptr;
        if (c > 0) {
            after = e->prev;
            break;
        }
    }
    return add(list, elem, data, after);
}

QEL_API qel_list_elem *qel_list_element_insert(qel_list *list, qel_list_elem *elem,
                                               qel_list_elem *after) {
    if (!list || !elem) return nullptr;
    link_after(list, after, elem);
    return elem;
}

QEL_API void *qel_list_dequeue(qel_list *list) {
    if (!valid(list) || !list->head) return nullptr;
    return take_out(list, list->head);
}

QEL_API void *qel_list_remove(qel_list *list, qel_list_elem *elem, void *data) {
    if (!valid(list) || !list->head) return nullptr;
    if (!elem) {
        if (!data) return nullptr;
        for (elem = list->head; elem && elem->data != data; elem = elem->next) {
        }
        if (!elem) return nullptr;
    } else if (elem->list != list) {
        return nullptr;
    }
    return take_out(list, elem);
}

QEL_API void *qel_list_lookup(qel_list *list, qel_list_elem *scratch, void *data,
                              qel_list_compare_fn compare) {
    if (!valid(list) || !compare) return nullptr;
    // The values are compared directly, so the search needs no element; a
    // scratch element on some list is not written.
    if (scratch && !scratch->list) scratch->data = data;
    for (Elem *e = list->head; e; e = e->next)
        if (compare(e->data, data) == 0) return e->data;
    return nullptr;
}

QEL_API cerrno qel_list_move(qel_list *dst, qel_list_elem *elem) {
    if (!dst || !elem) return QEL_LIST_ERR_INVALID;
    qel_list *src = elem->list;
    // An element that is not where its list says cannot be moved; saying 0
    // would leave the caller believing it had been.
    if (!valid(src) || !valid(dst) || !src->head || !linked_on(src, elem))
        return QEL_LIST_ERR_INVALID;
    if (src->flags != dst->flags) return QEL_LIST_ERR_KIND;
    unlink(src, elem);
    link_after(dst, dst->tail, elem);
    return 0;
}

QEL_API cerrno qel_list_merge(qel_list *dst, qel_list *src) {
    if (!valid(dst) || !valid(src) || dst == src) return QEL_LIST_ERR_INVALID;
    if (pooled(dst) != pooled(src)) return QEL_LIST_ERR_KIND;
    if (!src->head) return 0;
    if (dst->maximum != 0 && uint64_t{dst->size} + src->size > dst->maximum)
        return QEL_LIST_ERR_FULL;
    for (Elem *e = src->head; e; e = e->next) e->list = dst;
    if (dst->tail) {
        dst->tail->next = src->head;
        src->head->prev = dst->tail;
    } else {
        dst->head = src->head;
    }
    dst->tail = src->tail;
    dst->size += src->size;
    src->head = nullptr;
    src->tail = nullptr;
    src->size = 0;
    return 0;
}

}  // extern "C"
