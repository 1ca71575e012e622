// Internal: the holders and the elements in them as the service lays them
// out. An element is one allocation: its private part, then the public
// record it hands out, cut after the type's payload.
#pragma once

#include <qel/qel_plc_holder.h>
#include <qel/qel_queue.h>

#include <cstddef>
#include <cstdint>

struct qel_plc_match_holder_ {
    qel_queue elems;
    uint8_t flags;  // kAddOnly
};

struct qel_plc_action_holder_ {
    qel_queue elems;
    uint8_t flags;
};

struct qel_plc_target_holder_ {
    qel_queue elems;
};

namespace qel::plc {

inline constexpr uint8_t kAddOnly = 1;  // of a holder's flags

enum class ElemKind : uint8_t { kMatch, kAction, kTarget };

// Flags of an element.
inline constexpr uint8_t kElemInUse = 1;    // every element
inline constexpr uint8_t kElemAddOnly = 2;  // its holder's add-only flag when appended

// What every element's private part begins with: a holder's walk and its
// freeing read the kind.
struct ElemHead {
    qel_queue_elem link;
    ElemKind kind;
    uint8_t flags;
};

struct MatchElem {
    ElemHead head;
    uint8_t mv;  // a multi-value match
    uint32_t match_oper;
    qel_plc_elem_info info;
    qel_plc_match_holder_ values;  // a multi-value match's
    qel_plc_match pub;
};

struct ActionElem {
    ElemHead head;
    qel_plc_elem_info info;
    qel_plc_action pub;
};

struct TargetElem {
    ElemHead head;
    uint32_t status;
    uint64_t size;  // of the public record
    qel_plc_target pub;
};

// The header of a public record: what every element has before its payload.
inline constexpr size_t kPubHeader = 24;

template <class Elem, class Pub>
Elem *elem_of(Pub *pub) noexcept {
    return reinterpret_cast<Elem *>(reinterpret_cast<char *>(pub) - offsetof(Elem, pub));
}
template <class Elem, class Pub>
const Elem *elem_of(const Pub *pub) noexcept {
    return reinterpret_cast<const Elem *>(reinterpret_cast<const char *>(pub) - offsetof(Elem, pub));
}
inline MatchElem *match_elem(qel_plc_match *m) noexcept { return elem_of<MatchElem>(m); }
inline ActionElem *action_elem(qel_plc_action *a) noexcept { return elem_of<ActionElem>(a); }
inline TargetElem *target_elem(qel_plc_target *t) noexcept { return elem_of<TargetElem>(t); }

// A holder inside an operation, made with it.
inline void holder_init(qel_queue &elems) noexcept { qel_queue_init(&elems, 0); }

// Frees every element of a holder's queue.
void free_elems(qel_queue &elems) noexcept;

// The trace lines of a policy-map set request's actions and targets.
void dump_action_info(qel_plc_action_holder *holder) noexcept;
void dump_target_info(qel_plc_target_holder *holder) noexcept;

}  // namespace qel::plc
