// Appending elements: one table per kind gives each type's null-argument
// code, payload size and presets; each append call is its row.
#include <qel/qel_mem.h>

#include <cstring>

#include "plc_elem.h"
#include "plc_internal.h"

namespace qel::plc {
namespace {

// What an append writes into the zeroed payload.
struct Preset {
    // Counted in 4-byte words from the start of the payload, so 2 fills bytes 0 to 7 with 0xff and
    // 4 fills bytes 0 to 15. Bytes past that stay zero.
    uint8_t ones = 0;       // leading 32-bit words set to all ones
    // Counts whole sockaddr_storage records laid end to end from the start of the payload. Nothing
    // in a record is written apart from its family.
    uint8_t addrs = 0;      // leading socket-address records given family af
    // Ignored while addrs is 0.
    uint16_t af = 0;
    // A byte offset from the start of the payload. It is signed because 0 is a real offset, so a
    // negative value has to mean that no word is written.
    int16_t word_at = -1;   // a 32-bit word at this offset set to word
    // Ignored while word_at is negative.
    uint32_t word = 0;
};

// Spells out word_at as -1. A 0 there would make write_preset overwrite the first word of ones
// with a zero word.
constexpr Preset ones(uint8_t n) { return {n, 0, 0, -1, 0}; }
// Presets just the family of n leading addresses, for types whose name already fixes IPv4 or IPv6.
// The address bytes are left zero for the caller to fill in.
constexpr Preset families(uint8_t n, uint16_t af) { return {0, n, af, -1, 0}; }
// Used where a single field needs a non-zero default. The offset counts from the payload, not from
// the public header in front of it.
constexpr Preset word_at(int16_t at, uint32_t value) { return {0, 0, 0, at, value}; }

// One row holds all that append needs to know about a type. An empty preset, written {}, takes the
// defaults of Preset, including word_at -1, so the payload stays entirely zero.
struct TypeRow {
    // Used solely in the null-argument message. A failed allocation reports the code of the kind
    // instead, whatever the type.
    const char *null_code;
    // Bytes that follow the public header, 0 for a type without parameters. The constants are
    // brace-initialised, so a size above 65535 fails to compile as a narrowing conversion instead
    // of being cut short.
    uint16_t payload;
    Preset preset;
};

using Ip = qel_plc_match_ip;
using Addr = sockaddr_storage;

// Indexed directly by the QEL_PLC_MATCH_ value, so row order must follow the numbering of those
// constants; a swapped row would give an element the wrong size and preset without any error. Too
// many rows do not compile, but a missing one leaves a last row with a null code and no payload.
// Codes do not identify a type: PLERROR235 serves five rows, and PLERROR122 covers src_ip,
// ipv6_nd_target, src_ipv4 and src_ipv6.
constexpr TypeRow kMatches[QEL_PLC_MATCH_TYPES] = {
    {"PLERROR122", sizeof(Ip), {}},                              // src_ip
    {"PLERROR121", sizeof(Ip), {}},                              // dst_ip
    {"PLERROR124", sizeof(qel_plc_match_mac), {}},               // src_mac
    {"PLERROR123", sizeof(qel_plc_match_mac), {}},               // dst_mac
    {"PLERROR125", sizeof(qel_plc_match_dscp), {}},              // dscp
    {"PLERROR126", sizeof(qel_plc_range), ones(2)},              // packlen
    {"PLERROR127", sizeof(qel_plc_range), ones(2)},              // rtp_port
    {"PLERROR128", sizeof(qel_plc_range), ones(2)},              // l2cos
    {"PLERROR129", sizeof(qel_plc_range), ones(2)},              // qos_group
    {"PLERROR134", sizeof(qel_plc_range), ones(2)},              // mpls_exp
    {"PLERROR135", sizeof(qel_plc_match_application), {}},       // application
    {"PLERROR169", sizeof(qel_plc_value_mask), ones(4)},         // protocol_ip
    {"PLERROR136", sizeof(qel_plc_value_mask), ones(4)},         // vlan
    {"PLERROR239", sizeof(qel_plc_value_mask), ones(4)},         // inner_vlan
    {"PLERROR154", sizeof(qel_plc_match_acl), {}},               // acl
    {"PLERROR188", sizeof(qel_plc_value_mask), ones(4)},         // tos
    {"PLERROR189", sizeof(qel_plc_value_mask), ones(4)},         // ttl
    {"PLERROR190", sizeof(uint64_t), {}},                        // input_interface
    {"PLERROR186", sizeof(uint64_t), {}},                        // cmap
    {"PLERROR209", sizeof(qel_plc_match_tcp_flag), {}},          // tcp_flag
    {"PLERROR210", sizeof(uint32_t), {}},                        // ethertype
    {"PLERROR212", sizeof(qel_plc_range), ones(2)},              // src_tcp_port
    {"PLERROR236", sizeof(qel_plc_range), ones(2)},              // src_udp_port
    {"PLERROR237", sizeof(qel_plc_range), ones(2)},              // src_sctp_port
    {"PLERROR213", sizeof(qel_plc_range), ones(2)},              // dst_tcp_port
    {"PLERROR230", sizeof(qel_plc_range), ones(2)},              // dst_udp_port
    {"PLERROR231", sizeof(qel_plc_range), ones(2)},              // dst_sctp_port
    {"PLERROR232", sizeof(qel_plc_match_icmp), ones(2)},         // icmp_v4
    {"PLERROR233", sizeof(qel_plc_match_icmp), ones(2)},         // icmp_v6
    {"PLERROR234", sizeof(qel_plc_pair), ones(2)},               // ip_precedence
    {"PLERROR235", 0, {}},                                       // flow_table
    {"PLERROR235", sizeof(qel_plc_pair), ones(2)},               // ipv6_flow_label
    {"PLERROR235", sizeof(uint32_t), word_at(0, 1)},             // ipv4_frag_bits
    {"PLERROR235", sizeof(qel_plc_pair), ones(2)},               // ipv6_next_hdr
    {"PLERROR235", sizeof(qel_plc_pair), ones(2)},               // ipv6_traffic_class
    {"PLERROR134", sizeof(qel_plc_pair), ones(2)},               // mpls_traffic_class
    {"PLERROR134", sizeof(qel_plc_pair), ones(2)},               // mpls_label
    {"PLERROR122", sizeof(Addr), {}},                            // ipv6_nd_target
    {"PLERROR122", sizeof(Ip), families(2, AF_INET)},            // src_ipv4
    {"PLERROR121", sizeof(Ip), families(2, AF_INET)},            // dst_ipv4
    {"PLERROR122", sizeof(Ip), families(2, AF_INET6)},           // src_ipv6
    {"PLERROR121", sizeof(Ip), families(2, AF_INET6)},           // dst_ipv6
};

// Follows the same rule as kMatches: the position of a row is its QEL_PLC_ACTION_ value. Rows with
// payload 0, such as drop or pop_vlan, produce an element that ends at the public header. The
// address rows hold one sockaddr_storage, hence families(1, ...) here against families(2, ...) for
// matches. Two rows preset a named field through offsetof, so they keep working if that struct is
// rearranged.
constexpr TypeRow kActions[QEL_PLC_ACTION_TYPES] = {
    {"PLERROR178", 0, {}},                                                  // drop
    {"PLERROR156", sizeof(qel_plc_action_shape), {}},                       // shape
    {"PLERROR157", sizeof(uint32_t), {}},                                   // mark_dscp
    {"PLERROR158", sizeof(uint32_t), {}},                                   // mark_l2cos
    {"PLERROR194", sizeof(uint32_t), {}},                                   // mark_qos_group
    {"PLERROR218", sizeof(uint32_t), {}},                                   // mark_mpls_exp
    {"PLERROR220", sizeof(uint32_t), {}},                                   // mark_forward_class
    {"PLERROR159", sizeof(qel_plc_action_police), {}},                      // police
    {"PLERROR160", sizeof(qel_plc_action_prio_queue), {}},                  // prio_queue
    {"PLERROR161", sizeof(qel_plc_action_class_queue), {}},                 // class_queue
    {"PLERROR162", sizeof(qel_plc_action_fair_queue), {}},                  // fair_queue
    {"PLERROR238", sizeof(qel_plc_size), {}},                               // queue_limit
    {"PLERROR163", sizeof(qel_plc_action_wred),
     word_at(offsetof(qel_plc_action_wred, exponential_weight), 9)},        // wred
    {"PLERROR164", sizeof(qel_plc_action_wred_profile), {}},                // wred_profile
    {"PLERROR165", sizeof(qel_plc_action_datapath_drop), {}},               // datapath_drop
    {"PLERROR166", sizeof(qel_plc_action_datapath_copy), {}},               // datapath_copy
    {"PLERROR167", sizeof(qel_plc_action_datapath_divert), {}},             // datapath_divert
    {"PLERROR191", sizeof(qel_plc_action_output_interface), {}},            // output_interface
    {"PLERROR192", sizeof(uint32_t), {}},                                   // set_vlan
    {"PLERROR192", sizeof(uint32_t), {}},                                   // push_vlan
    {"PLERROR192", sizeof(uint32_t), {}},                                   // modify_vlan
    {"PLERROR193", 0, {}},                                                  // pop_vlan
    {"PLERROR214", 6, {}},                                                  // set_src_mac
    {"PLERROR215", 6, {}},                                                  // set_dst_mac
    {"PLERROR216", sizeof(uint32_t), {}},                                   // set_tos
    {"PLERROR221", sizeof(Addr), {}},                                       // set_src_ip
    {"PLERROR222", sizeof(Addr), {}},                                       // set_dst_ip
    {"PLERROR223", sizeof(uint32_t), {}},                                   // set_src_tcp_port
    {"PLERROR224", sizeof(uint32_t), {}},                                   // set_src_udp_port
    {"PLERROR225", sizeof(uint32_t), {}},                                   // set_src_sctp_port
    {"PLERROR226", sizeof(uint32_t), {}},                                   // set_dst_tcp_port
    {"PLERROR227", sizeof(uint32_t), {}},                                   // set_dst_udp_port
    {"PLERROR228", sizeof(uint32_t), {}},                                   // set_dst_sctp_port
    {"PLERROR229", sizeof(qel_plc_action_next_hop), {}},                    // next_hop
    {"PLERROR217", 0, {}},                                                  // forward_normal
    {"PLERROR219", sizeof(qel_plc_action_bandwidth), {}},                   // bandwidth
    {"PLERROR430", QEL_PLC_INSPECT_SIZE, {}},                               // inspect
    {"PLERROR430", sizeof(qel_plc_action_redirect_vrf),
     word_at(offsetof(qel_plc_action_redirect_vrf, value), 1)},             // redirect_vrf
    {"PLERROR218", sizeof(uint32_t), {}},                                   // set_mpls_traffic_class
    {"PLERROR218", sizeof(uint32_t), {}},                                   // set_mpls_ttl
    {"PLERROR218", 0, {}},                                                  // decr_mpls_ttl
    {"PLERROR218", sizeof(uint32_t), {}},                                   // set_ip_ttl
    {"PLERROR218", 0, {}},                                                  // decr_ip_ttl
    {"PLERROR218", 0, {}},                                                  // copy_ttl_in
    {"PLERROR218", 0, {}},                                                  // copy_ttl_out
    {"PLERROR218", 0, {}},                                                  // copy_ttl_in_if_less
    {"PLERROR218", sizeof(uint32_t), {}},                                   // push_mpls_label
    {"PLERROR218", 0, {}},                                                  // pop_mpls_label
    {"PLERROR218", sizeof(uint32_t), {}},                                   // set_mpls_label
    {"PLERROR218", sizeof(qel_plc_action_goto_pmap), {}},                   // goto_pmap
    {"PLERROR218", sizeof(uint32_t), {}},                                   // default_transmit
    {"PLERROR221", sizeof(Addr), families(1, AF_INET)},                     // set_src_ipv4
    {"PLERROR222", sizeof(Addr), families(1, AF_INET)},                     // set_dst_ipv4
    {"PLERROR221", sizeof(Addr), families(1, AF_INET6)},                    // set_src_ipv6
    {"PLERROR222", sizeof(Addr), families(1, AF_INET6)},                    // set_dst_ipv6
};

// Indexed by the QEL_PLC_TARGET_ value. No target has a preset, so the caller starts from an
// all-zero payload.
constexpr TypeRow kTargets[QEL_PLC_TARGET_TYPES] = {
    {"PLERROR205", sizeof(qel_plc_target_if), {}},     // if
    {"PLERROR429", QEL_PLC_ZONEPAIR_NAME_SIZE, {}},    // zonepair
    {"PLERROR453", sizeof(qel_plc_target_vrf), {}},    // vrf
};

// Applies the three parts of a preset in turn, each doing nothing at its default. There is no
// bounds check: the row's payload size must cover whatever its preset touches, or the writes run
// past the end of the allocation.
void write_preset(const Preset &p, uint8_t *payload) noexcept {
    // For ones(2) this writes at offsets 0 and 4, leaving two words of 0xffffffff. A caller who
    // never sets these fields therefore hands on all ones and not 0.
    for (uint8_t i = 0; i < p.ones; ++i) std::memset(payload + 4 * i, 0xff, 4);
    // Narrows or keeps the value at the exact width of the platform's family type, so the copy
    // below writes that field and no neighbouring bytes.
    const sa_family_t af = p.af;
    // With families(2, AF_INET6) the family lands at offset 0 and at sizeof(sockaddr_storage),
    // which is 128 on Linux. This relies on the payload struct starting with that many address
    // records, back to back, and on the family being the first member of each.
    for (uint8_t i = 0; i < p.addrs; ++i) std::memcpy(payload + i * sizeof(sockaddr_storage), &af, sizeof af);
    // The test has to accept 0, since ipv4_frag_bits presets the word at the very start of its
    // payload. Copying with memcpy avoids any demand on the alignment or declared type of the
    // target bytes.
    if (p.word_at >= 0) std::memcpy(payload + p.word_at, &p.word, sizeof p.word);
}

// What differs between the kinds of elements.
struct MatchKind {
    using Elem = MatchElem;
    using Pub = qel_plc_match;
    // append indexes this without a range check, so the type passed in must belong to the same
    // kind.
    static constexpr const TypeRow *kRows = kMatches;
    // The placeholders take the code, the type as int and the size in bytes, in that order. All
    // three kinds share one call in append, so their formats must keep the same arguments.
    static constexpr const char *kNoMemory =
        "ERROR: %s: Failed to allocate match operation for match type %d size %zd";
    // Shared by all match types; the type number in the message tells them apart.
    static constexpr const char *kNoMemoryCode = "PLERROR114";
    // Runs after append has set the base flags and before the element is queued. The holder is
    // known to be non-null by then.
    static void fill(Elem *e, qel_plc_match_holder *h) noexcept {
        e->head.kind = ElemKind::kMatch;
        // An element inherits the add-only mark from its holder at the moment it is appended.
        // Changing the holder's flag later does not alter elements already in the queue through
        // this code.
        if ((h->flags & kAddOnly) != 0) e->head.flags |= kElemAddOnly;
        // A match element carries a holder of its own for values, which gets a proper
        // initialisation here and does not rely on the zeroed memory alone.
        holder_init(e->values.elems);
    }
};

// Supplies append with the action types, table and messages. Unlike a match element, an action
// element has no inner holder set up here.
struct ActionKind {
    using Elem = ActionElem;
    using Pub = qel_plc_action;
    static constexpr const TypeRow *kRows = kActions;
    static constexpr const char *kNoMemory =
        "ERROR: %s: Failed to allocate action operation for action type %d size %zd";
    static constexpr const char *kNoMemoryCode = "PLERROR172";
    // Adds to flags that append has already set, so it must use |= and must not assign.
    static void fill(Elem *e, qel_plc_action_holder *h) noexcept {
        e->head.kind = ElemKind::kAction;
        if ((h->flags & kAddOnly) != 0) e->head.flags |= kElemAddOnly;
        // Written for all action types alike, since the zeroed block would otherwise leave it 0.
        e->pub.one = 1;
    }
};

// Targets differ from the other kinds in two ways: the holder's add-only flag is not consulted,
// and append records the size of the public part in the element.
struct TargetKind {
    using Elem = TargetElem;
    using Pub = qel_plc_target;
    static constexpr const TypeRow *kRows = kTargets;
    static constexpr const char *kNoMemory =
        "ERROR: %s: Failed to allocate target operation for target type %d size %zd";
    static constexpr const char *kNoMemoryCode = "PLERROR173";
    // The holder parameter is unnamed because it is unused, but it must stay so that append can
    // call fill the same way for each kind.
    static void fill(Elem *e, qel_plc_target_holder *) noexcept { e->head.kind = ElemKind::kTarget; }
};

// Shared body of all append calls. Kind supplies the element type, table and messages, while
// Holder is deduced from the argument and must suit Kind::fill. It returns 0, kInvalid for a null
// argument or kNoMemory, and records an error for both failures. Nothing checks for an element of
// the same type already in the holder, so repeating a call queues another one.
template <class Kind, class Holder>
cerrno append(Holder *holder, typename Kind::Pub **out, uint32_t type) noexcept {
    // Looked up ahead of the null check because the error message needs the row's code. The index
    // is not checked; the exported functions below pass fixed constants.
    const TypeRow &row = Kind::kRows[type];
    // On this path *out is left as it was, even when holder is the null one. A caller must look at
    // the return value and not at the pointer.
    if (holder == nullptr || out == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", row.null_code);
        return kInvalid;
    }
    using Elem = typename Kind::Elem;
    // The block is cut to fit the type and not sized by sizeof(Elem). For mark_dscp it is the part
    // before pub, the public header and 4 bytes; for drop the last term is 0. Code that handles an
    // element must not read or copy beyond this length.
    const size_t size = offsetof(Elem, pub) + kPubHeader + row.payload;
    // Zeroed memory matters here: a preset writes just its own few bytes, and all other payload
    // fields are expected to start at 0.
    auto *e = static_cast<Elem *>(qel_named_calloc(1, size, QEL_MEM_PLC));
    if (e == nullptr) {
        // The order of arguments follows the placeholders in kNoMemory. The holder has not been
        // touched yet, so a failed append leaves its queue unchanged.
        QEL_ERROR_RECORD(Kind::kNoMemory, Kind::kNoMemoryCode, int(type), size);
        *out = nullptr;
        return kNoMemory;
    }
    // A plain assignment, so it has to come before fill; the other way round it would wipe out
    // kElemAddOnly.
    e->head.flags = kElemInUse;
    Kind::fill(e, holder);
    // For an if target this is kPubHeader plus sizeof(qel_plc_target_if), leaving out the private
    // part in front of pub. The if constexpr discards the statement for the other kinds, so their
    // element types need no size member.
    if constexpr (std::is_same_v<Elem, TargetElem>) e->size = kPubHeader + row.payload;
    // The queue links the whole element, while the caller receives the address of pub inside it.
    // That address is not the one the allocator returned, so it must not be freed on its own.
    qel_queue_enqueue(&holder->elems, e);
    e->pub.magic = QEL_INIT_MAGIC;
    // Must match the row used for the size, since it is what the element itself says about its
    // payload.
    e->pub.type = type;
    // Stores the address of the public part itself; the payload starts kPubHeader bytes further
    // on. A byte-for-byte copy of an element would still point into the old block, so a copy has
    // to set this again.
    e->pub.value = &e->pub;
    // Skips the public header, because preset offsets count from the payload. Starting at pub
    // would overwrite the magic and type set just above.
    write_preset(row.preset, reinterpret_cast<uint8_t *>(&e->pub) + kPubHeader);
    *out = &e->pub;
    // Reached with the element queued, its preset applied and *out set, so the caller can fill in
    // the payload straight away.
    return 0;
}

// Ties match holders to the match table. The type is a bare uint32_t, so the compiler would accept
// a constant of another kind here and the wrong row would be used.
cerrno match(qel_plc_match_holder *h, qel_plc_match **out, uint32_t type) noexcept {
    return append<MatchKind>(h, out, type);
}
// The action counterpart; type must be below QEL_PLC_ACTION_TYPES.
cerrno action(qel_plc_action_holder *h, qel_plc_action **out, uint32_t type) noexcept {
    return append<ActionKind>(h, out, type);
}
// The target counterpart; type must be below QEL_PLC_TARGET_TYPES.
cerrno target(qel_plc_target_holder *h, qel_plc_target **out, uint32_t type) noexcept {
    return append<TargetKind>(h, out, type);
}

}  // namespace
}  // namespace qel::plc

using qel::plc::action;
using qel::plc::match;
using qel::plc::target;
using MH = qel_plc_match_holder;
using MP = qel_plc_match;
using AH = qel_plc_action_holder;
using AP = qel_plc_action;

extern "C" {

// clang-format off
QEL_API cerrno qel_plc_match_append_src_ip(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_SRC_IP); }
// The generic address types get no family preset: both addresses start zeroed, family included.
// The _ipv4 and _ipv6 variants further down use the same payload struct with the families filled
// in.
QEL_API cerrno qel_plc_match_append_dst_ip(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_DST_IP); }
QEL_API cerrno qel_plc_match_append_src_mac(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_SRC_MAC); }
QEL_API cerrno qel_plc_match_append_dst_mac(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_DST_MAC); }
QEL_API cerrno qel_plc_match_append_dscp(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_DSCP); }
// From here to mpls_exp the payload is a qel_plc_range whose first two words start as all ones, so
// a bound the caller leaves alone reads as 0xffffffff.
QEL_API cerrno qel_plc_match_append_packlen(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_PACKLEN); }
QEL_API cerrno qel_plc_match_append_rtp_port(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_RTP_PORT); }
QEL_API cerrno qel_plc_match_append_l2cos(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_L2COS); }
QEL_API cerrno qel_plc_match_append_qos_group(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_QOS_GROUP); }
QEL_API cerrno qel_plc_match_append_mpls_exp(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_MPLS_EXP); }
QEL_API cerrno qel_plc_match_append_application(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_APPLICATION); }
QEL_API cerrno qel_plc_match_append_protocol_ip(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_PROTOCOL_IP); }
// The value and mask types start with four words of all ones, 16 bytes, where the range types have
// two.
QEL_API cerrno qel_plc_match_append_vlan(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_VLAN); }
QEL_API cerrno qel_plc_match_append_inner_vlan(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_INNER_VLAN); }
QEL_API cerrno qel_plc_match_append_acl(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_ACL); }
QEL_API cerrno qel_plc_match_append_tos(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_TOS); }
QEL_API cerrno qel_plc_match_append_ttl(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_TTL); }
// This payload and that of cmap are a single 64-bit slot that starts at 0.
QEL_API cerrno qel_plc_match_append_input_interface(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_INPUT_INTERFACE); }
QEL_API cerrno qel_plc_match_append_cmap(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_CMAP); }
QEL_API cerrno qel_plc_match_append_tcp_flag(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_TCP_FLAG); }
QEL_API cerrno qel_plc_match_append_ethertype(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_ETHERTYPE); }
QEL_API cerrno qel_plc_match_append_src_tcp_port(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_SRC_TCP_PORT); }
QEL_API cerrno qel_plc_match_append_src_udp_port(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_SRC_UDP_PORT); }
QEL_API cerrno qel_plc_match_append_src_sctp_port(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_SRC_SCTP_PORT); }
QEL_API cerrno qel_plc_match_append_dst_tcp_port(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_DST_TCP_PORT); }
QEL_API cerrno qel_plc_match_append_dst_udp_port(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_DST_UDP_PORT); }
QEL_API cerrno qel_plc_match_append_dst_sctp_port(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_DST_SCTP_PORT); }
QEL_API cerrno qel_plc_match_append_icmp_v4(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_ICMP_V4); }
QEL_API cerrno qel_plc_match_append_icmp_v6(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_ICMP_V6); }
QEL_API cerrno qel_plc_match_append_ip_precedence(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_IP_PRECEDENCE); }
// The one match type without a payload: the element ends at its public header, so there is nothing
// behind it to fill in or read.
QEL_API cerrno qel_plc_match_append_flow_table(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_FLOW_TABLE); }
QEL_API cerrno qel_plc_match_append_ipv6_flow_label(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_IPV6_FLOW_LABEL); }
// Its payload is a single word that starts at 1, unlike its neighbours, which start with two words
// of all ones.
QEL_API cerrno qel_plc_match_append_ipv4_frag_bits(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_IPV4_FRAG_BITS); }
QEL_API cerrno qel_plc_match_append_ipv6_next_hdr(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_IPV6_NEXT_HDR); }
QEL_API cerrno qel_plc_match_append_ipv6_traffic_class(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_IPV6_TRAFFIC_CLASS); }
QEL_API cerrno qel_plc_match_append_mpls_traffic_class(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_MPLS_TRAFFIC_CLASS); }
QEL_API cerrno qel_plc_match_append_mpls_label(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_MPLS_LABEL); }
// Holds one plain sockaddr_storage and not the two-address struct, with the family left at 0
// despite the IPv6 name.
QEL_API cerrno qel_plc_match_append_ipv6_nd_target(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_IPV6_ND_TARGET); }
QEL_API cerrno qel_plc_match_append_src_ipv4(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_SRC_IPV4); }
QEL_API cerrno qel_plc_match_append_dst_ipv4(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_DST_IPV4); }
// Both address records already carry AF_INET6 when the call returns, so the caller adds just the
// address bytes.
QEL_API cerrno qel_plc_match_append_src_ipv6(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_SRC_IPV6); }
QEL_API cerrno qel_plc_match_append_dst_ipv6(MH *h, MP **m) { return match(h, m, QEL_PLC_MATCH_DST_IPV6); }

// Has no parameters; the public header alone is allocated.
QEL_API cerrno qel_plc_action_append_drop(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_DROP); }
QEL_API cerrno qel_plc_action_append_shape(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SHAPE); }
QEL_API cerrno qel_plc_action_append_mark_dscp(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_MARK_DSCP); }
QEL_API cerrno qel_plc_action_append_mark_l2cos(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_MARK_L2COS); }
QEL_API cerrno qel_plc_action_append_mark_qos_group(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_MARK_QOS_GROUP); }
QEL_API cerrno qel_plc_action_append_mark_mpls_exp(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_MARK_MPLS_EXP); }
QEL_API cerrno qel_plc_action_append_mark_forward_class(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_MARK_FORWARD_CLASS); }
QEL_API cerrno qel_plc_action_append_police(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_POLICE); }
QEL_API cerrno qel_plc_action_append_prio_queue(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_PRIO_QUEUE); }
QEL_API cerrno qel_plc_action_append_class_queue(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_CLASS_QUEUE); }
QEL_API cerrno qel_plc_action_append_fair_queue(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_FAIR_QUEUE); }
QEL_API cerrno qel_plc_action_append_queue_limit(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_QUEUE_LIMIT); }
// The payload comes back zeroed except exponential_weight, which is 9 until the caller changes it.
QEL_API cerrno qel_plc_action_append_wred(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_WRED); }
QEL_API cerrno qel_plc_action_append_wred_profile(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_WRED_PROFILE); }
QEL_API cerrno qel_plc_action_append_datapath_drop(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_DATAPATH_DROP); }
QEL_API cerrno qel_plc_action_append_datapath_copy(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_DATAPATH_COPY); }
QEL_API cerrno qel_plc_action_append_datapath_divert(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_DATAPATH_DIVERT); }
QEL_API cerrno qel_plc_action_append_output_interface(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_OUTPUT_INTERFACE); }
QEL_API cerrno qel_plc_action_append_set_vlan(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_VLAN); }
QEL_API cerrno qel_plc_action_append_push_vlan(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_PUSH_VLAN); }
QEL_API cerrno qel_plc_action_append_modify_vlan(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_MODIFY_VLAN); }
QEL_API cerrno qel_plc_action_append_pop_vlan(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_POP_VLAN); }
// The payload is exactly 6 bytes, the length of a MAC address, with no padding after it. Reading
// it as two 32-bit words would run past the block.
QEL_API cerrno qel_plc_action_append_set_src_mac(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_SRC_MAC); }
QEL_API cerrno qel_plc_action_append_set_dst_mac(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_DST_MAC); }
QEL_API cerrno qel_plc_action_append_set_tos(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_TOS); }
// Leaves the address family at 0, in contrast to the set_src_ipv4 and set_src_ipv6 calls below.
QEL_API cerrno qel_plc_action_append_set_src_ip(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_SRC_IP); }
QEL_API cerrno qel_plc_action_append_set_dst_ip(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_DST_IP); }
QEL_API cerrno qel_plc_action_append_set_src_tcp_port(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_SRC_TCP_PORT); }
QEL_API cerrno qel_plc_action_append_set_src_udp_port(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_SRC_UDP_PORT); }
QEL_API cerrno qel_plc_action_append_set_src_sctp_port(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_SRC_SCTP_PORT); }
QEL_API cerrno qel_plc_action_append_set_dst_tcp_port(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_DST_TCP_PORT); }
QEL_API cerrno qel_plc_action_append_set_dst_udp_port(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_DST_UDP_PORT); }
QEL_API cerrno qel_plc_action_append_set_dst_sctp_port(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_DST_SCTP_PORT); }
QEL_API cerrno qel_plc_action_append_next_hop(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_NEXT_HOP); }
QEL_API cerrno qel_plc_action_append_forward_normal(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_FORWARD_NORMAL); }
QEL_API cerrno qel_plc_action_append_bandwidth(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_BANDWIDTH); }
QEL_API cerrno qel_plc_action_append_inspect(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_INSPECT); }
// The value field of the payload starts at 1, and the rest of it at 0.
QEL_API cerrno qel_plc_action_append_redirect_vrf(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_REDIRECT_VRF); }
QEL_API cerrno qel_plc_action_append_set_mpls_traffic_class(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_MPLS_TRAFFIC_CLASS); }
QEL_API cerrno qel_plc_action_append_set_mpls_ttl(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_MPLS_TTL); }
QEL_API cerrno qel_plc_action_append_decr_mpls_ttl(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_DECR_MPLS_TTL); }
QEL_API cerrno qel_plc_action_append_set_ip_ttl(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_IP_TTL); }
QEL_API cerrno qel_plc_action_append_decr_ip_ttl(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_DECR_IP_TTL); }
QEL_API cerrno qel_plc_action_append_copy_ttl_in(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_COPY_TTL_IN); }
QEL_API cerrno qel_plc_action_append_copy_ttl_out(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_COPY_TTL_OUT); }
QEL_API cerrno qel_plc_action_append_copy_ttl_in_if_less(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_COPY_TTL_IN_IF_LESS); }
QEL_API cerrno qel_plc_action_append_push_mpls_label(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_PUSH_MPLS_LABEL); }
QEL_API cerrno qel_plc_action_append_pop_mpls_label(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_POP_MPLS_LABEL); }
QEL_API cerrno qel_plc_action_append_set_mpls_label(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_MPLS_LABEL); }
QEL_API cerrno qel_plc_action_append_goto_pmap(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_GOTO_PMAP); }
// Named set, yet it works like the append calls: a second call queues a second element and does
// not replace the first.
QEL_API cerrno qel_plc_action_set_default_transmit(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_DEFAULT_TRANSMIT); }
QEL_API cerrno qel_plc_action_append_set_src_ipv4(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_SRC_IPV4); }
QEL_API cerrno qel_plc_action_append_set_dst_ipv4(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_DST_IPV4); }
// Presets AF_INET6 in its single address record; an action carries one address where the matching
// types carry two.
QEL_API cerrno qel_plc_action_append_set_src_ipv6(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_SRC_IPV6); }
QEL_API cerrno qel_plc_action_append_set_dst_ipv6(AH *h, AP **a) { return action(h, a, QEL_PLC_ACTION_SET_DST_IPV6); }

// The add-only flag of a target holder has no effect on the element created here.
QEL_API cerrno qel_plc_target_append_if(qel_plc_target_holder *h, qel_plc_target **t) { return target(h, t, QEL_PLC_TARGET_IF); }
// The payload is a zeroed buffer of QEL_PLC_ZONEPAIR_NAME_SIZE bytes, so whatever is copied into
// it has to fit that size.
QEL_API cerrno qel_plc_target_append_zonepair(qel_plc_target_holder *h, qel_plc_target **t) { return target(h, t, QEL_PLC_TARGET_ZONEPAIR); }
QEL_API cerrno qel_plc_target_append_vrf(qel_plc_target_holder *h, qel_plc_target **t) { return target(h, t, QEL_PLC_TARGET_VRF); }
// clang-format on

}  // extern "C"
