// The fields a packet keeps for the application: interfaces, protocol id
// and priority.
#include "pak_internal.h"

using namespace qel::pak;

extern "C" {

// Both pointers are checked before the store, so a refused call leaves *ifh as it was. The field
// is read without taking a lock here.
QEL_API uint32_t qel_pak_get_if_input(qel_pak *pak, uint64_t *ifh) {
    if (pak == nullptr || ifh == nullptr) {
        PAK_INVALID("if input get");
        return kInvalid;
    }
    *ifh = pak->if_input;
    PAK_EVENT(2, "QEL-PAK-EVENT: get if input ok, pak=%p, ifh=0x%lx", static_cast<void *>(pak),
              static_cast<unsigned long>(*ifh));
    return 0;
}

// Any handle value is accepted, 0 included; a null packet is the only refusal.
QEL_API uint32_t qel_pak_set_if_input(qel_pak *pak, uint64_t ifh) {
    if (pak == nullptr) {
        PAK_INVALID("if input set");
        return kInvalid;
    }
    pak->if_input = ifh;
    PAK_EVENT(2, "QEL-PAK-EVENT: set if input ok, pak=%p, ifh=0x%lx", static_cast<void *>(pak),
              static_cast<unsigned long>(ifh));
    return 0;
}

// Works like the input getter but on its own field, so reading one interface tells nothing about
// the other.
QEL_API uint32_t qel_pak_get_if_output(qel_pak *pak, uint64_t *ifh) {
    if (pak == nullptr || ifh == nullptr) {
        PAK_INVALID("if output get");
        return kInvalid;
    }
    *ifh = pak->if_output;
    PAK_EVENT(2, "QEL-PAK-EVENT: get if output ok, pak=%p, ifh=0x%lx", static_cast<void *>(pak),
              static_cast<unsigned long>(*ifh));
    return 0;
}

// Leaves if_input alone; a caller that wants both interfaces changed has to make both calls.
QEL_API uint32_t qel_pak_set_if_output(qel_pak *pak, uint64_t ifh) {
    if (pak == nullptr) {
        PAK_INVALID("if output set");
        return kInvalid;
    }
    pak->if_output = ifh;
    PAK_EVENT(2, "QEL-PAK-EVENT: set if output ok, pak=%p, ifh=0x%lx", static_cast<void *>(pak),
              static_cast<unsigned long>(ifh));
    return 0;
}

// On success the id is in *id before the trace runs, because the trace prints it from there.
QEL_API uint32_t qel_pak_get_proto_id(qel_pak *pak, uint32_t *id) {
    if (pak == nullptr || id == nullptr) {
        PAK_INVALID("proto id get");
        return kInvalid;
    }
    *id = pak->proto_id;
    // The conversion to int affects the trace alone: an id of 0xffffffff shows as -1 here, while
    // the caller receives it unsigned.
    PAK_EVENT(2, "QEL-PAK-EVENT: get proto id ok, pak=%p, id=%d", static_cast<void *>(pak),
              int(*id));
    return 0;
}

// The id is not compared with the packet's bytes or layer offsets, and neither is changed to suit
// it.
QEL_API uint32_t qel_pak_set_proto_id(qel_pak *pak, uint32_t id) {
    if (pak == nullptr) {
        PAK_INVALID("proto id set");
        return kInvalid;
    }
    pak->proto_id = id;
    PAK_EVENT(2, "QEL-PAK-EVENT: set proto id ok, pak=%p, id=%d", static_cast<void *>(pak),
              int(id));
    return 0;
}

// Returns the number as kept in the packet, with no scaling or default applied.
QEL_API uint32_t qel_pak_get_priority(qel_pak *pak, uint32_t *priority) {
    if (pak == nullptr || priority == nullptr) {
        PAK_INVALID("priority get");
        return kInvalid;
    }
    *priority = pak->priority;
    PAK_EVENT(2, "QEL-PAK-EVENT: get priority ok, pak=%p, prio=%d", static_cast<void *>(pak),
              int(*priority));
    return 0;
}

// No range is enforced, so a caller that needs one must check before the call. As with the id, a
// value above 0x7fffffff is traced as negative.
QEL_API uint32_t qel_pak_set_priority(qel_pak *pak, uint32_t priority) {
    if (pak == nullptr) {
        PAK_INVALID("priority set");
        return kInvalid;
    }
    pak->priority = priority;
    PAK_EVENT(2, "QEL-PAK-EVENT: set priority ok, pak=%p, prio=%d", static_cast<void *>(pak),
              int(priority));
    return 0;
}

}  // extern "C"
