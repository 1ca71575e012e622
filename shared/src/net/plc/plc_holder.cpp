// Match, action and target holders: making and freeing them, walking and
// counting their elements, the elements' information, remove-all, op
// types, multi-value matches, and the statuses shims write.
#include <qel/qel_mem.h>

#include "plc_elem.h"
#include "plc_internal.h"

namespace qel::plc {
namespace {

// Keeps match, action and target elements in queues and hands callers a pointer to an element's
// public part, while the queue holds the whole element. Calls that take a public pointer step back
// from it to the element and read or write its op type, status or multi-value fields. Freeing goes
// by the kind in an element's head, so one free_elems serves the three holder kinds and the values
// nested in a match. An add-only mark makes remove-all fail on a holder and op types other than
// add fail on an element.
template <class Holder>
Holder *new_holder() noexcept {
    auto *h = static_cast<Holder *>(qel_named_calloc(1, sizeof(Holder), QEL_MEM_PLC));
    if (h != nullptr) holder_init(h->elems);
    return h;
}

// The elements go first, since the queue that reaches them lies inside the holder. Null does
// nothing. A holder embedded in an operation or a match element must not come here: it is not an
// allocation of its own.
template <class Holder>
void delete_holder(Holder *h) noexcept {
    if (h == nullptr) return;
    free_elems(h->elems);
    qel_named_free(h);
}

// Takes the queue's own count, without a walk. A remove-all entry counts as one element, and so
// does a multi-value match however many values it has. *size is untouched on error.
template <class Holder>
cerrno size_of(const Holder *h, uint64_t *size, const char *code) noexcept {
    if (h == nullptr || size == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", code);
        return kInvalid;
    }
    *size = h->elems.count;
    return 0;
}

// Appends a header-only element with op type 2 (the shim removes every
// element of the type).
template <class Elem, class Holder>
cerrno remove_all(Holder *h, uint32_t type, bool valid, const char *bad_code, const char *add_only_code,
                  ElemKind kind) noexcept {
    if (h == nullptr || !valid) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument or invalid type", bad_code);
        return kInvalid;
    }
    // The matches of a class-map create or replace carry this mark, so remove-all works there only
    // for modify and delete. A holder from new_holder starts with zeroed flags and passes.
    if ((h->flags & kAddOnly) != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Remove all incompatible with policy object op type", add_only_code);
        return kNotPermitted;
    }
    // The allocation ends after the common header of pub, so nothing past that header may be read
    // or written for such an element. Walkers have to look at the op type before they touch
    // type-specific fields.
    auto *e = static_cast<Elem *>(qel_named_calloc(1, offsetof(Elem, pub) + kPubHeader, QEL_MEM_PLC));
    if (e == nullptr) return kNoMemory;
    // free_elems chooses by this kind whether to look for nested values, so it must agree with
    // Elem.
    e->head.kind = kind;
    e->head.flags = kElemInUse;
    e->info.op_type = QEL_PLC_ELEM_OP_REMOVE_ALL;
    e->pub.magic = QEL_INIT_MAGIC;
    e->pub.type = type;
    qel_queue_enqueue(&h->elems, e);
    return 0;
}

// Both texts are formats that take their code first and the op type second; a new text must keep
// that order.
struct OpTypeCodes {
    const char *null_code;
    const char *range_code;
    const char *range_text;
    const char *add_only_code;
    const char *add_only_text;
};
constexpr OpTypeCodes kMatchOpType{"PLERROR053", "PLERROR054", "ERROR: %s: Invalid match op type %d", "PLERROR195",
                                   "ERROR: %s: Match op type %d incompatible with policy object's"};
constexpr OpTypeCodes kActionOpType{"PLERROR055", "PLERROR056", "ERROR: %s: Invalid action op type %d",
                                    "PLERROR182", "ERROR: %s: Action op type %d incompatible with policy object's"};

template <class Elem>
cerrno set_op_type(Elem *e, uint32_t op_type, const OpTypeCodes &c) noexcept {
    if (e == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", c.null_code);
        return kInvalid;
    }
    // Checked before the add-only rule: op type 3 gives kInvalid even on an add-only element,
    // while 2 on that element passes here and gives kNotPermitted below.
    if (op_type > QEL_PLC_ELEM_OP_REMOVE_ALL) {
        QEL_ERROR_RECORD(c.range_text, c.range_code, int(op_type));
        return kInvalid;
    }
    if ((e->head.flags & kElemAddOnly) != 0 && op_type != QEL_PLC_ELEM_OP_ADD) {
        QEL_ERROR_RECORD(c.add_only_text, c.add_only_code, int(op_type));
        return kNotPermitted;
    }
    e->info.op_type = op_type;
    return 0;
}

}  // namespace

// Takes each element off the queue before freeing it, so the queue never leads to freed memory,
// and leaves the queue empty but usable. A match first has its own values freed the same way,
// which recurses if a value is itself multi-value. It relies on ElemHead being at the start of the
// element types.
void free_elems(qel_queue &elems) noexcept {
    while (void *p = qel_queue_dequeue(&elems)) {
        auto *head = static_cast<ElemHead *>(p);
        if (head->kind == ElemKind::kMatch) free_elems(reinterpret_cast<MatchElem *>(head)->values.elems);
        qel_named_free(head);
    }
}

}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

// Null means no memory; nothing is recorded for it here.
QEL_API qel_plc_match_holder *qel_plc_create_match_holder(void) { return new_holder<qel_plc_match_holder>(); }
QEL_API qel_plc_action_holder *qel_plc_create_action_holder(void) { return new_holder<qel_plc_action_holder>(); }
QEL_API qel_plc_target_holder *qel_plc_create_target_holder(void) { return new_holder<qel_plc_target_holder>(); }

QEL_API void qel_plc_delete_match_holder(qel_plc_match_holder *holder) { delete_holder(holder); }
QEL_API void qel_plc_delete_action_holder(qel_plc_action_holder *holder) { delete_holder(holder); }
QEL_API void qel_plc_delete_target_holder(qel_plc_target_holder *holder) { delete_holder(holder); }

// Empties a holder of any of the three kinds but keeps the holder itself and its flags, so an
// add-only holder stays add-only. The result is null whatever was passed.
QEL_API void *qel_plc_delete_queue_members(void *holder) {
    // Every holder begins with its queue; each element tells its kind.
    if (holder != nullptr) free_elems(*static_cast<qel_queue *>(holder));
    return nullptr;
}

QEL_API cerrno qel_plc_match_remove_all_of_type(qel_plc_match_holder *holder, uint32_t type) {
    return remove_all<MatchElem>(holder, type, plc_validate_match_type(type), "PLERROR155", "PLERROR180",
                                 ElemKind::kMatch);
}

QEL_API cerrno qel_plc_action_remove_all_of_type(qel_plc_action_holder *holder, uint32_t type) {
    return remove_all<ActionElem>(holder, type, plc_validate_action_type(type), "PLERROR179", "PLERROR196",
                                  ElemKind::kAction);
}

// Null is passed on as null instead of through match_elem: stepping back from a null public
// pointer would yield a non-null element address that the check in set_op_type could not catch.
QEL_API cerrno qel_plc_match_set_op_type(qel_plc_match *match, uint32_t op_type) {
    return set_op_type(match != nullptr ? match_elem(match) : nullptr, op_type, kMatchOpType);
}

QEL_API cerrno qel_plc_action_set_op_type(qel_plc_action *action, uint32_t op_type) {
    return set_op_type(action != nullptr ? action_elem(action) : nullptr, op_type, kActionOpType);
}

// A null prev starts the walk and a null result ends it. After the start the walk goes by prev
// alone, so prev must still be queued: fetch the next match before freeing the current one. A null
// holder also gives null, with nothing recorded.
QEL_API qel_plc_match *qel_plc_match_get_next(qel_plc_match_holder *holder, qel_plc_match *prev) {
    if (holder == nullptr) return nullptr;
    void *e = prev == nullptr ? qel_queue_peek_head(&holder->elems) : qel_queue_get_next(match_elem(prev));
    return e != nullptr ? &static_cast<MatchElem *>(e)->pub : nullptr;
}

QEL_API qel_plc_action *qel_plc_action_get_next(qel_plc_action_holder *holder, qel_plc_action *prev) {
    if (holder == nullptr) return nullptr;
    void *e = prev == nullptr ? qel_queue_peek_head(&holder->elems) : qel_queue_get_next(action_elem(prev));
    return e != nullptr ? &static_cast<ActionElem *>(e)->pub : nullptr;
}

QEL_API qel_plc_target *qel_plc_target_get_next(qel_plc_target_holder *holder, qel_plc_target *prev) {
    if (holder == nullptr) return nullptr;
    void *e = prev == nullptr ? qel_queue_peek_head(&holder->elems) : qel_queue_get_next(target_elem(prev));
    return e != nullptr ? &static_cast<TargetElem *>(e)->pub : nullptr;
}

QEL_API cerrno qel_plc_match_holder_size(const qel_plc_match_holder *holder, uint64_t *size) {
    return size_of(holder, size, "PLERROR203");
}

QEL_API cerrno qel_plc_action_holder_size(const qel_plc_action_holder *holder, uint64_t *size) {
    return size_of(holder, size, "PLERROR204");
}

QEL_API cerrno qel_plc_target_holder_size(const qel_plc_target_holder *holder, uint64_t *size) {
    return size_of(holder, size, "PLERROR206");
}

// Points into the element, so writes through it take effect there and the pointer dies with the
// element.
QEL_API qel_plc_elem_info *qel_plc_op_match_get_info(qel_plc_match *match) {
    return match != nullptr ? &match_elem(match)->info : nullptr;
}

QEL_API qel_plc_elem_info *qel_plc_op_action_get_info(qel_plc_action *action) {
    return action != nullptr ? &action_elem(action)->info : nullptr;
}

// A target has no info record, so its bare status word is handed out instead.
QEL_API uint32_t *qel_plc_op_target_get_info(qel_plc_target *target) {
    return target != nullptr ? &target_elem(target)->status : nullptr;
}

// False also stands for a null match; only the error record tells the two apart.
QEL_API bool qel_plc_match_is_mv(const qel_plc_match *match) {
    if (match == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid arguments", "PLERROR811");
        return false;
    }
    return elem_of<MatchElem>(match)->mv != 0;
}

QEL_API cerrno qel_plc_match_set_mv(qel_plc_match *match, uint32_t match_oper, qel_plc_match_holder **holder) {
    if (match == nullptr || holder == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid arguments", "PLERROR812");
        return kInvalid;
    }
    if (match_oper > 1) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid match oper %d", "PLERROR813", int(match_oper));
        return kInvalid;
    }
    // A repeated call replaces the oper and hands out the same holder with the values it already
    // has. That holder is part of the element and is freed with it by free_elems, so the caller
    // must not pass it to qel_plc_delete_match_holder.
    MatchElem *e = match_elem(match);
    e->match_oper = match_oper;
    e->mv = 1;
    *holder = &e->values;
    return 0;
}

QEL_API qel_plc_match_holder *qel_plc_match_get_mv_holder(qel_plc_match *match) {
    if (match == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid arguments", "PLERROR814");
        return nullptr;
    }
    MatchElem *e = match_elem(match);
    // Without this check a caller could add values to a match whose mv is 0, and
    // qel_plc_match_is_mv would still deny them.
    if (e->mv == 0) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid operation this match is not multivalue match", "PLERROR815");
        return nullptr;
    }
    return &e->values;
}

// The type count is an exclusive bound: a type equal to it is refused. Being unsigned, the type
// needs no lower check.
QEL_API bool plc_validate_match_type(uint32_t type) { return type < QEL_PLC_MATCH_TYPES; }
QEL_API bool plc_validate_action_type(uint32_t type) { return type < QEL_PLC_ACTION_TYPES; }

// The status lands in the info that qel_plc_op_match_get_info hands out. Unlike the client calls,
// the three status setters record nothing for a null argument.
QEL_API cerrno qel_plc_shim_match_set_status(qel_plc_match *match, uint32_t status) {
    if (match == nullptr) return kInvalid;
    match_elem(match)->info.status = status;
    return 0;
}

QEL_API cerrno qel_plc_shim_action_set_status(qel_plc_action *action, uint32_t status) {
    if (action == nullptr) return kInvalid;
    action_elem(action)->info.status = status;
    return 0;
}

QEL_API cerrno qel_plc_shim_target_set_status(qel_plc_target *target, uint32_t status) {
    if (target == nullptr) return kInvalid;
    target_elem(target)->status = status;
    return 0;
}

}  // extern "C"
