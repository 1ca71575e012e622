// Walking and printing qel_list: the visitor walk, the guarded step of a
// caller's own walk, and the element printer.
#include <qel/qel_list.h>

#include <cstdio>

namespace {

using Elem = qel_list_elem;

bool valid(const qel_list *l) { return l && (l->state & QEL_LIST_STATE_VALID); }

// Visitor for qel_list_walk: a failed print ends the walk, and its code becomes the result of
// qel_list_print.
int print_element(qel_list *list, Elem *elem, Elem *, void *) {
    char buf[QEL_LIST_PRINT_BUF_SIZE] = {};
    const cerrno rc = qel_list_elem_print(list, elem, buf);
    if (rc != 0) return static_cast<int>(rc);
    buf[sizeof buf - 1] = '\0';  // a handler that filled the whole buffer
    std::printf("\tElement %p data: %s\n", static_cast<void *>(elem), buf);
    return 0;
}

}  // namespace

extern "C" {

QEL_API cerrno qel_list_walk(qel_list *list, qel_list_walk_fn visitor, void *arg) {
    if (!valid(list) || !visitor) return QEL_LIST_ERR_INVALID;
    for (Elem *e = list->head; e;) {
        Elem *next = e->next;  // the visitor may remove or free e
        // The visitor must leave next on the list, since the walk continues from it whatever
        // happened to e.
        const int rc = visitor(list, e, next, arg);
        if (rc != 0) return static_cast<cerrno>(rc);
        e = next;
    }
    return 0;
}

// True with *cur null means the end, false means the walk was disturbed. On A, B: cur=A, next=B
// steps to cur=B, next=null; the following call ends.
QEL_API bool qel_list_check(qel_list_elem **cur, qel_list_elem **next, void **data) {
    if (!cur || !next || !data) return false;
    if (!*next) {
        *cur = nullptr;
        return true;
    }
    Elem *c = *cur;
    Elem *n = *next;
    // Both elements are read here, so they must still be allocated; a changed value, link or list
    // stops the step.
    if (!c || c == n || c->data != *data || c->next != n || n->prev != c || c->list != n->list) {
        *cur = nullptr;
        return false;
    }
    *cur = n;
    *data = n->data;
    *next = n->next;
    return true;
}

QEL_API cerrno qel_list_elem_print(qel_list *list, qel_list_elem *elem, char *buf) {
    if (!list || !elem || !buf) return QEL_LIST_ERR_INVALID;
    if (!list->print) return QEL_LIST_ERR_NO_PRINT;
    // The handler reports success as non-zero, the reverse of cerrno.
    return list->print(list, elem, buf) ? 0 : QEL_LIST_ERR_PRINT;
}

QEL_API cerrno qel_list_print(qel_list *list) {
    if (!valid(list)) return QEL_LIST_ERR_INVALID;
    // Tested before the header is printed, so without a handler even an empty list prints nothing.
    if (!list->print) return QEL_LIST_ERR_NO_PRINT;
    std::printf("List %s, size: %d\n", list->name ? list->name : QEL_LIST_UNKNOWN_NAME,
                static_cast<int>(list->size));
    return qel_list_walk(list, print_element, nullptr);
}

}  // extern "C"
