// The trace lines of elements that the set requests write: one line per
// match, action and target by its type's row (a few types write none), into
// the policy event buffer at the step level.
//
// Each row has its own tracepoint id, as a call site of its own would: the
// buffer registers a record's format once per id.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "plc_elem.h"
#include "plc_internal.h"

namespace qel::plc {
namespace {

// How a row's arguments come out of the payload.
enum class Shape : uint8_t {
    // First so that its value is 0: a table entry with no initialiser would come out as this shape
    // and write nothing.
    kNone,      // no line
    kNoArgs,
    // common_line reads at most five of them, four bytes apart.
    kWords,     // words 32-bit words from byte at
    kU64,       // a 64-bit word at byte at
    // Two socket-address records, the address and then the mask. The family stored in the first
    // decides how both are read.
    kIpByFamily,
    // The same two records, but the shape fixes the family and the one stored in the record is not
    // looked at. kIpv6 works likewise.
    kIpv4,
    kIpv6,
    kMacMask,   // 6 + 6 bytes
    kMac,       // 6 bytes
    kTexts3,    // the application match's texts
    // Here a Row's words field counts bytes, not 32-bit words.
    kText,      // a text of words bytes at byte at
    // This shape and those below it are read in action_line, mostly by the field offsets of the
    // action's own payload struct.
    kShape,
    kPolice,
    kPrioQueue,
    kClassQueue,
    kWred,
    kDivert,
    kAddr,
    kNextHop,
    kBandwidth,
};

// One table entry: the code that fills the format's leading %s, the format, and how to fetch the
// remaining arguments. The compiler can't check a format held in a table against its arguments, so
// the conversions in format must agree in number, order and width with what the shape's case
// passes.
struct Row {
    const char *code;
    const char *format;
    Shape shape;
    // Used by kWords and kText. Both size fields are one byte wide, and a constant above 255 in a
    // braced row does not compile.
    uint8_t words = 0;
    // A byte offset from the start of the payload union. kWords, kU64 and kText use it; the other
    // shapes carry their offsets in their own case.
    uint8_t at = 0;
};

// The null format is never passed on: common_line returns false for kNone, and the switches in
// match_line and action_line then fall to their default.
constexpr Row kNoLine{nullptr, nullptr, Shape::kNone};

// Two words from the start of the payload, printed in the order they are stored, whatever the
// format calls them.
constexpr Row range(const char *code, const char *format) { return {code, format, Shape::kWords, 2, 0}; }
// Four words from the start of the payload: a value and its mask, then a second value and its
// mask, at bytes 0, 4, 8 and 12.
constexpr Row four(const char *code, const char *format) { return {code, format, Shape::kWords, 4, 0}; }
constexpr Row word(const char *code, const char *format) { return {code, format, Shape::kWords, 1, 0}; }

// Indexed by the match's type, so a row's position is its meaning and must follow the numeric
// order of the types. The event codes don't run in that order. A type that writes nothing still
// needs its kNoLine entry, or the rows after it would shift onto the wrong types.
constexpr Row kMatchRows[QEL_PLC_MATCH_TYPES] = {
    {"PLEVENT041", "%s: Dump info Source IP match IP: addr[%s] mask[%s]", Shape::kIpByFamily},
    {"PLEVENT042", "%s: Dump info Dest IP match IP: addr[%s] mask[%s]", Shape::kIpByFamily},
    {"PLEVENT043", "%s: Dump info Source Mac match mac[%x:%x:%x:%x:%x:%x] mask[%x:%x:%x:%x:%x:%x]", Shape::kMacMask},
    {"PLEVENT044", "%s: Dump info Dest Mac match  mac[%x:%x:%x:%x:%x:%x] mask[%x:%x:%x:%x:%x:%x]", Shape::kMacMask},
    {"PLEVENT045", "%s: Dump info DSCP match DSCP: min[%d] max[%d]", Shape::kWords, 2, 4},
    range("PLEVENT046", "%s: Dump info Paklen match Paklen: min[%d] max[%d]"),
    range("PLEVENT047", "%s: Dump info Paklen match rtp_port: min[%d] max[%d]"),
    range("PLEVENT048", "%s: Dump info L2COS match L2COS: min[%d] max[%d]"),
    range("PLEVENT049", "%s: Dump info QOS group match QOS: min[%d] max[%d]"),
    range("PLEVENT050", "%s: Dump info MPLS exp match mpls_exp: min[%d] max[%d]"),
    {"PLEVENT051", "%s: Dump info application match protocol: protocol[%s] sub_protocol[%s] parms[%s]",
     Shape::kTexts3},
    four("PLEVENT052", "%s: Dump info IP Protocol match protocol: min value[%d] mask[%x] max value[%d] mask[%x]"),
    four("PLEVENT071", "%s: Dump info VLAN match VLAN: min value[%d] mask[%x] max value[%d] mask[%x]"),
    four("PLEVENT072", "%s: Dump info Inner VLAN match VLAN: min value[%d] mask[%x] max value[%d] mask[%x]"),
    {"PLEVENT053", "%s: Dump info ACL match ACL: name[%s]", Shape::kText, QEL_PLC_ACL_NAME_SIZE,
     offsetof(qel_plc_match_acl, name)},
    four("PLEVENT054", "%s: Dump info TOS match ACL: min value[%d] mask[%x] max value[%d] mask[%x]"),
    four("PLEVENT055", "%s: Dump info TTL match TTL: min value[%d] mask[%x] max value[%d] mask[%x]"),
    {"PLEVENT056", "%s: Dump info input interface match ifhandle[0x%lx]", Shape::kU64},
    {"PLEVENT057", "%s: Dump info cmap match cmap handle[0x%lx]", Shape::kU64},
    range("PLEVENT058", "%s: Dump info tcp flag match all[0x%2.2x] any[0x%2.2x]"),
    word("PLEVENT059", "%s: Dump info ethertype match ethertype[0x%2.2x]"),
    range("PLEVENT060", "%s: Dump info src tcp port match min[%d] max[%d]"),
    range("PLEVENT068", "%s: Dump info src udp port match min[%d] max[%d]"),
    range("PLEVENT069", "%s: Dump info src sctp port match min[%d] max[%d]"),
    range("PLEVENT061", "%s: Dump info dst tcp port match min[%d] max[%d]"),
    range("PLEVENT062", "%s: Dump info dst udp port match min[%d] max[%d]"),
    range("PLEVENT063", "%s: Dump info dst sctp port match min[%d] max[%d]"),
    range("PLEVENT064", "%s: Dump info icmp v4 match type[%d] code[%d]"),
    range("PLEVENT065", "%s: Dump info icmp v6 match type[%d] code[%d]"),
    range("PLEVENT066", "%s: Dump info IP precedence match max[0x%x] min[0x%x]"),
    {"PLEVENT067", "%s: Dump info flow table match value ??", Shape::kNoArgs},
    kNoLine,  // ipv6_flow_label
    kNoLine,  // ipv4_frag_bits
    kNoLine,  // ipv6_next_hdr
    kNoLine,  // ipv6_traffic_class
    kNoLine,  // mpls_traffic_class
    kNoLine,  // mpls_label
    kNoLine,  // ipv6_nd_target
    {"PLEVENT090", "%s: Dump info Src IPV4 match IP: addr[%s] mask[%s]", Shape::kIpv4},
    {"PLEVENT091", "%s: Dump info Dest IPV4 match IP: addr[%s] mask[%s]", Shape::kIpv4},
    {"PLEVENT092", "%s: Dump info Src IPV6 match IP: addr[%s] mask[%s]", Shape::kIpv6},
    {"PLEVENT093", "%s: Dump info Dest IPV6 match IP: addr[%s] mask[%s]", Shape::kIpv6},
};

// Indexed by the action's type, under the same order rule as kMatchRows. The police row can have a
// null format because its shape leads to police_lines, which brings its own formats.
constexpr Row kActionRows[QEL_PLC_ACTION_TYPES] = {
    {"PLEVENT010", "%s: Dump info for drop action", Shape::kNoArgs},
    {"PLEVENT011",
     "%s: Dump info for shape action shape_type[%d], cir: unit[%d] val[%ld], cbs: unit[%d] val[%ld], ebs: "
     "unit[%d] val[%ld]",
     Shape::kShape},
    word("PLEVENT012", "%s: Dump info for DSCP action [%d]"),
    word("PLEVENT013", "%s: Dump info for l2cos action [%d]"),
    word("PLEVENT014", "%s: Dump info for QOS group [%d]"),
    word("PLEVENT081", "%s: Dump info Mark MPLS Exp Label action [%d]"),
    word("PLEVENT082", "%s: Dump info mark forward class action [%d]"),
    {"PLEVENT015", nullptr, Shape::kPolice},
    {"PLEVENT016",
     "%s: Dump info priority queue action level[%d], rate: unit[%d] val[%ld], burst: unit[%d] val[%ld], size: "
     "unit[%d] val[%d]",
     Shape::kPrioQueue},
    {"PLEVENT017", "%s: Dump info class queue action rate: unit[%d] val[%ld], size: unit[%d] val[%d]",
     Shape::kClassQueue},
    {"PLEVENT086", "%s: Dump info fair queue actionnumber of flow queue[%u] size: unit[%d] val[%d]", Shape::kWords,
     3, 0},
    range("PLEVENT087", "%s: Dump info queue limit action size: unit[%d] val[%d]"),
    {"PLEVENT019", "%s: Dump info WRED action type[%d], ecn_enabled[%d], exponential_weight[%d]", Shape::kWred},
    {"PLEVENT020",
     "%s: Dump info WRED profile type[%d] value[%u] threshold_min[%u] threshold_max[%u] drop_prob[%d]",
     Shape::kWords, 5, 0},
    range("PLEVENT021", "%s: Dump info datapath drop action id: local[%u] app[%u]"),
    {"PLEVENT022", "%s: Dump info datapath copy action id: local[%u] app[%u] copy: type[%d] rate[%u] size[%u]",
     Shape::kWords, 5, offsetof(qel_plc_action_datapath_copy, local_id)},
    {"PLEVENT023", "%s: Dump info datapath divert action id: local[%u] app[%u] stateless[%d]", Shape::kDivert},
    {"PLEVENT024", "%s: Dump info ouput interface action ifhandle[0x%lx]", Shape::kU64, 0,
     offsetof(qel_plc_action_output_interface, ifhandle)},
    word("PLEVENT025", "%s: Dump info set vlan action vlan ID[0x%x]"),
    word("PLEVENT025", "%s: Dump info push vlan action vlan ID[0x%x]"),
    word("PLEVENT025", "%s: Dump info modify vlan action vlan ID[0x%x]"),
    {"PLEVENT026", "%s: Dump info pop vlan action", Shape::kNoArgs},
    {"PLEVENT027", "%s: Dump info Source Mac action mac[%x:%x:%x:%x:%x:%x]", Shape::kMac},
    {"PLEVENT028", "%s: Dump info Dest Mac action mac[%x:%x:%x:%x:%x:%x]", Shape::kMac},
    word("PLEVENT073", "%s: Dump info TOS action [0x%x]"),
    {"PLEVENT085", "%s: Dump info set src IP action: addr[%s]", Shape::kAddr},
    {"PLEVENT083", "%s: Dump info set dst IP action: addr[%s]", Shape::kAddr},
    word("PLEVENT074", "%s: Dump info set src tcp port action [%d]"),
    word("PLEVENT075", "%s: Dump info set src udp port action [%d]"),
    word("PLEVENT076", "%s: Dump info set src sctp port action [%d]"),
    word("PLEVENT077", "%s: Dump info set dst tcp port action [%d]"),
    word("PLEVENT078", "%s: Dump info set dst udp port action [%d]"),
    word("PLEVENT079", "%s: Dump info set dst sctp port action [%d]"),
    {"PLEVENT084", "%s: Dump info Next Hop action: num_next_hops [%zd]", Shape::kNextHop},
    {"PLEVENT080", "%s: Dump info normal forwarding action", Shape::kNoArgs},
    {"PLEVENT088", "%s: Dump info bandwidth action min: unit[%d] val[%ld], excess: unit[%d] val[%ld]",
     Shape::kBandwidth},
    {"PLEVENT082", "%s: Dump inspect action [%s]", Shape::kText, QEL_PLC_INSPECT_SIZE, 0},
    kNoLine,  // redirect_vrf
    kNoLine,  // set_mpls_traffic_class
    kNoLine,  // set_mpls_ttl
    kNoLine,  // decr_mpls_ttl
    kNoLine,  // set_ip_ttl
    kNoLine,  // decr_ip_ttl
    kNoLine,  // copy_ttl_in
    kNoLine,  // copy_ttl_out
    kNoLine,  // copy_ttl_in_if_less
    kNoLine,  // push_mpls_label
    kNoLine,  // pop_mpls_label
    kNoLine,  // set_mpls_label
    kNoLine,  // goto_pmap
    kNoLine,  // default_transmit
    {"PLEVENT094", "%s: Dump info set src IPv4 action: addr[%s]", Shape::kAddr},
    {"PLEVENT095", "%s: Dump info set dst IPv4 action: addr[%s]", Shape::kAddr},
    {"PLEVENT094", "%s: Dump info set src IPv6 action: addr[%s]", Shape::kAddr},
    {"PLEVENT097", "%s: Dump info set dst IPv6 action: addr[%s]", Shape::kAddr},
};

// The rows' tracepoint ids.
qel_dt_tracepoint_id g_match_tp[QEL_PLC_MATCH_TYPES];
// Parallel to kActionRows, as g_match_tp is to kMatchRows. The index is the type and not the event
// code, since rows can share a code while their formats differ: the set, push and modify VLAN rows
// all carry PLEVENT025.
qel_dt_tracepoint_id g_action_tp[QEL_PLC_ACTION_TYPES];
// Exists for its initialiser, which runs with the other static initialisers and puts the starting
// value in the ids before records are written. Nothing reads the flag itself, hence maybe_unused.
[[maybe_unused]] const bool g_tp_ready = [] {
    for (auto &tp : g_match_tp) tp = QEL_DT_TP_INIT;
    for (auto &tp : g_action_tp) tp = QEL_DT_TP_INIT;
    return true;
}();

// Hands one record to the trace buffer at the step level under the row's own id. The arguments go
// through as C varargs, so bytes are promoted to int, and a 64-bit value must be cast by the
// caller to the type its conversion names, such as long for %ld.
template <class... Args>
void line(qel_dt_buffer *buf, qel_dt_tracepoint_id *tp, const char *format, Args... args) noexcept {
    _qel_dt_log_filter_adv2(nullptr, buf, 0, 0, QEL_DT_FILTER_NONE, 0, tp, kStep, format, args...);
}

// Copies the bytes instead of casting the pointer, so the offset needs no particular alignment and
// the payload's real type doesn't matter. The value is in the host's byte order. The caller must
// keep at + 4 within the payload.
uint32_t word_at(const uint8_t *p, size_t at) noexcept {
    uint32_t w;
    std::memcpy(&w, p + at, sizeof w);
    return w;
}
// As word_at, for eight bytes.
uint64_t u64_at(const uint8_t *p, size_t at) noexcept {
    uint64_t w;
    std::memcpy(&w, p + at, sizeof w);
    return w;
}
// Copies a whole rate, unit and value together, from a byte offset in the payload.
qel_plc_rate rate_at(const uint8_t *p, size_t at) noexcept {
    qel_plc_rate r;
    std::memcpy(&r, p + at, sizeof r);
    return r;
}

// Takes the family from the very start of the record, before it is known whether the rest is laid
// out as sockaddr_in or sockaddr_in6.
int family_of(const uint8_t *record) noexcept {
    sa_family_t family;
    std::memcpy(&family, record, sizeof family);
    return family;
}

// The text of a socket-address record's address read as af: IPv4 or IPv6,
// empty for any other family.
struct AddrText {
    // Sized for the longer IPv6 text, so either family fits. The zero fill is what makes the text
    // empty when no branch of the constructor writes it.
    char text[INET6_ADDRSTRLEN] = {};
    // The family is a parameter and not read here, because some match types fix it and a mask is
    // read with its address's family.
    AddrText(const uint8_t *record, int af) noexcept {
        if (af == AF_INET)
            inet_ntop(AF_INET, record + offsetof(sockaddr_in, sin_addr), text, INET_ADDRSTRLEN);
        else if (af == AF_INET6)
            inet_ntop(AF_INET6, record + offsetof(sockaddr_in6, sin6_addr), text, INET6_ADDRSTRLEN);
    }
};

// A payload text the caller may have left without its terminator.
template <size_t N>
struct Bounded {
    // One byte more than the longest text kept, for the terminator.
    char text[N + 1];
    // Here size is the room the text has in the payload, and N is the most that is kept. With N 8
    // and size 5, an unterminated field gives five characters and the terminator lands in text[5].
    Bounded(const uint8_t *p, size_t size) noexcept {
        // strnlen stops at the first zero byte or at the smaller of the two limits, so nothing
        // beyond the field is read and the copy fits in text.
        const size_t n = strnlen(reinterpret_cast<const char *>(p), size < N ? size : N);
        std::memcpy(text, p, n);
        text[n] = '\0';
    }
};

// The lines shared by matches and actions, by shape; false for a shape
// this does not write.
bool common_line(qel_dt_buffer *buf, qel_dt_tracepoint_id *tp, const Row &r, const uint8_t *p) noexcept {
    // The callers try this function first and go to their own switch when it returns false.
    const char *f = r.format;
    switch (r.shape) {
    case Shape::kNoArgs:
        line(buf, tp, f, r.code);
        return true;
    case Shape::kWords: {
        // Zeroed because all five are passed whatever the row's count. The format names just the
        // first r.words of them.
        uint32_t w[5] = {};
        // The DSCP match row has words 2 and at 4, so it reads bytes 4 and 8 into w[0] and w[1].
        // The second bound keeps a larger count in a row from running past the array.
        for (uint8_t i = 0; i < r.words && i < 5; ++i) w[i] = word_at(p, r.at + 4u * i);
        line(buf, tp, f, r.code, w[0], w[1], w[2], w[3], w[4]);
        return true;
    }
    case Shape::kU64:
        // The cast gives the argument the type that %lx expects.
        line(buf, tp, f, r.code, static_cast<unsigned long>(u64_at(p, r.at)));
        return true;
    case Shape::kText: {
        // The buffer is sized by the inspect text, while r.words is the field's own size, so a
        // text is cut at whichever is smaller.
        const Bounded<QEL_PLC_INSPECT_SIZE> t(p + r.at, r.words);
        line(buf, tp, f, r.code, t.text);
        return true;
    }
    // Also reached by kNone. The caller's switch then has no case for it, and no line is written.
    default:
        return false;
    }
}

// Writes one match's line. The type indexes both tables without a check, so the caller must have
// validated it; plc_dump_match_info does. The payload is read in place from the record's union,
// not through its value pointer.
void match_line(qel_dt_buffer *buf, const qel_plc_match &m) noexcept {
    const Row &r = kMatchRows[m.type];
    qel_dt_tracepoint_id *tp = &g_match_tp[m.type];
    const auto *p = reinterpret_cast<const uint8_t *>(&m.u);
    if (common_line(buf, tp, r, p)) return;
    switch (r.shape) {
    case Shape::kIpByFamily:
    case Shape::kIpv4:
    case Shape::kIpv6: {
        // Types 0 and 1: the address's family decides for both texts.
        const int af = r.shape == Shape::kIpv4 ? AF_INET : r.shape == Shape::kIpv6 ? AF_INET6 : family_of(p);
        // The mask is a second record, one whole sockaddr_storage after the first. It is read with
        // the address's family, so its own family field has no effect on the text.
        const AddrText addr(p, af), mask(p + sizeof(sockaddr_storage), af);
        line(buf, tp, r.format, r.code, addr.text, mask.text);
        return;
    }
    case Shape::kMacMask: {
        const uint8_t *b = p;
        // Bytes 0 to 5 are the address and 6 to 11 the mask, in the order the format prints them.
        line(buf, tp, r.format, r.code, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
        return;
    }
    case Shape::kTexts3: {
        // The three texts are fixed-size fields. Each is copied through Bounded so that one filled
        // to its last byte still reaches %s with a terminator.
        const qel_plc_match_application &a = m.u.application;
        const Bounded<QEL_PLC_APP_TEXT_SIZE> proto(reinterpret_cast<const uint8_t *>(a.protocol), sizeof a.protocol);
        const Bounded<QEL_PLC_APP_TEXT_SIZE> sub(reinterpret_cast<const uint8_t *>(a.sub_protocol), sizeof a.sub_protocol);
        const Bounded<QEL_PLC_APP_TEXT_SIZE> parms(reinterpret_cast<const uint8_t *>(a.parms), sizeof a.parms);
        line(buf, tp, r.format, r.code, proto.text, sub.text, parms.text);
        return;
    }
    default:
        return;
    }
}

// Writes the police action as five records, as its values are spread over several lines. They go
// through PLC_EVENT instead of line(), so neither the row's format nor its entry in g_action_tp is
// used. The code is repeated here and has to be kept equal to the one in the row.
void police_lines(const qel_plc_action_police &p) noexcept {
    constexpr const char *code = "PLEVENT015";
    // Casts to long to match the %ld conversions below.
    auto val = [](const qel_plc_rate &r) { return long(r.value); };
    PLC_EVENT(kStep, "%s: #### Dump info for police action ####", code);
    PLC_EVENT(kStep, "%s: CIR unit[%d] val[%ld], PIR unit[%d] val[%ld], CBS unit[%d] val[%ld],", code,
              int(p.cir.unit), val(p.cir), int(p.pir.unit), val(p.pir), int(p.cbs.unit), val(p.cbs));
    PLC_EVENT(kStep, "%s: EBS unit[%d] val[%ld], conform action[%d] val[%d], exceed action[%d] val[%d],", code,
              int(p.ebs.unit), val(p.ebs), int(p.conform_action), int(p.conform_value), int(p.exceed_action),
              int(p.exceed_value));
    PLC_EVENT(kStep, "%s: violate action[%d] val[%d] exceed_color_class[%lx] conform_color_class[%lx", code,
              int(p.violate_action), int(p.violate_value), static_cast<unsigned long>(p.exceed_color_class),
              static_cast<unsigned long>(p.conform_color_class));
    PLC_EVENT(kStep, "%s: #### End dump of police action ####", code);
}

// Writes one action's line, or the five of a police action. As in match_line, the type must be
// validated beforehand because it indexes kActionRows and g_action_tp unchecked. The shapes that
// matches and actions share go through common_line; the cases below handle payloads with mixed
// field widths.
void action_line(qel_dt_buffer *buf, const qel_plc_action &a) noexcept {
    const Row &r = kActionRows[a.type];
    qel_dt_tracepoint_id *tp = &g_action_tp[a.type];
    const auto *p = reinterpret_cast<const uint8_t *>(&a.u);
    if (common_line(buf, tp, r, p)) return;
    const char *f = r.format;
    switch (r.shape) {
    case Shape::kShape: {
        // The shape type is the word at byte 0. The three rates are found by offsetof, so padding
        // between the fields is taken into account.
        const qel_plc_rate cir = rate_at(p, offsetof(qel_plc_action_shape, cir));
        const qel_plc_rate cbs = rate_at(p, offsetof(qel_plc_action_shape, cbs));
        const qel_plc_rate ebs = rate_at(p, offsetof(qel_plc_action_shape, ebs));
        line(buf, tp, f, r.code, word_at(p, 0), cir.unit, long(cir.value), cbs.unit, long(cbs.value), ebs.unit,
             long(ebs.value));
        return;
    }
    case Shape::kPolice: {
        // Copied whole into a local, so that police_lines can use ordinary field access.
        qel_plc_action_police police;
        std::memcpy(&police, p, sizeof police);
        police_lines(police);
        return;
    }
    case Shape::kPrioQueue: {
        const qel_plc_rate rate = rate_at(p, offsetof(qel_plc_action_prio_queue, rate));
        const qel_plc_rate burst = rate_at(p, offsetof(qel_plc_action_prio_queue, burst));
        // The queue size is two 32-bit words, the unit and then the value four bytes later. That
        // is why its value is printed with %d while the rates use %ld.
        const size_t size = offsetof(qel_plc_action_prio_queue, size);
        line(buf, tp, f, r.code, word_at(p, 0), rate.unit, long(rate.value), burst.unit, long(burst.value),
             word_at(p, size), word_at(p, size + 4));
        return;
    }
    case Shape::kClassQueue: {
        // The rate is the first field here, with no leading word as in the priority queue, so it
        // starts at byte 0.
        const qel_plc_rate rate = rate_at(p, 0);
        const size_t size = offsetof(qel_plc_action_class_queue, size);
        line(buf, tp, f, r.code, rate.unit, long(rate.value), word_at(p, size), word_at(p, size + 4));
        return;
    }
    case Shape::kWred:
        // The ECN flag is read as a single byte and widened to int for %d. Reading it as a word
        // would pull in the bytes that follow it.
        line(buf, tp, f, r.code, word_at(p, 0), int(p[offsetof(qel_plc_action_wred, ecn_enabled)]),
             word_at(p, offsetof(qel_plc_action_wred, exponential_weight)));
        return;
    case Shape::kDivert:
        // The two ids are words, but stateless is a single byte and is widened to int, as with the
        // WRED flag.
        line(buf, tp, f, r.code, word_at(p, offsetof(qel_plc_action_datapath_divert, local_id)),
             word_at(p, offsetof(qel_plc_action_datapath_divert, app_id)),
             int(p[offsetof(qel_plc_action_datapath_divert, stateless)]));
        return;
    case Shape::kMac:
        line(buf, tp, f, r.code, p[0], p[1], p[2], p[3], p[4], p[5]);
        return;
    case Shape::kAddr: {
        // The record's own family decides, even for the action types whose format says IPv4 or
        // IPv6. A record of neither family prints empty brackets.
        const AddrText addr(p, family_of(p));
        line(buf, tp, f, r.code, addr.text);
        return;
    }
    case Shape::kNextHop:
        // Just the number of next hops is printed, not the hops themselves. The count is read as
        // 64 bits and cast to the signed size that %zd takes.
        line(buf, tp, f, r.code, ssize_t(u64_at(p, offsetof(qel_plc_action_next_hop, num_next_hops))));
        return;
    case Shape::kBandwidth: {
        const qel_plc_rate min = rate_at(p, 0);
        // The two rates lie back to back, so the excess rate starts right where the minimum ends.
        const qel_plc_rate excess = rate_at(p, sizeof(qel_plc_rate));
        line(buf, tp, f, r.code, min.unit, long(min.value), excess.unit, long(excess.value));
        return;
    }
    default:
        return;
    }
}

// Targets have no row table: the type selects a case with its own format. A type without a case
// falls to the default and writes nothing, which is why dump_target_info passes types on without
// validating them.
void target_line(const qel_plc_target &t) noexcept {
    constexpr const char *code = "PLEVENT006";
    switch (t.type) {
    case QEL_PLC_TARGET_IF:
        PLC_EVENT(kStep, "%s: Info for target type interface direction[%d] ifhandle[0x%lx]", code,
                  int(t.u.intf.direction), static_cast<unsigned long>(t.u.intf.ifhandle));
        return;
    case QEL_PLC_TARGET_ZONEPAIR: {
        // The name is a fixed-size field, so it goes through Bounded to get a terminator before %s
        // reads it.
        const Bounded<QEL_PLC_ZONEPAIR_NAME_SIZE> name(reinterpret_cast<const uint8_t *>(t.u.zonepair),
                                                       sizeof t.u.zonepair);
        PLC_EVENT(kStep, "%s: Info for target type zonepair name[%s]", code, name.text);
        return;
    }
    case QEL_PLC_TARGET_VRF: {
        const Bounded<QEL_PLC_VRF_NAME_SIZE> name(reinterpret_cast<const uint8_t *>(t.u.vrf.name),
                                                  sizeof t.u.vrf.name);
        PLC_EVENT(kStep, "%s: Info for target type vrf name[%s]", code, name.text);
        return;
    }
    default:
        return;
    }
}

// The buffer when it admits step records, else null.
qel_dt_buffer *tracing() noexcept {
    qel_dt_buffer *buf = event_buffer();
    // The level is tested once per dump. A null result lets the dump functions return before they
    // walk the holder, so a disabled trace costs no work per element.
    return qel_dt_trace_enabled(buf, kStep) ? buf : nullptr;
}

}  // namespace

// Walks the holder in queue order: a null argument asks for the first action, and passing the
// current one asks for the next, until null ends the loop. Actions with a null value are skipped,
// and so are types that plc_validate_action_type rejects, because action_line uses the type as an
// index. The holder is not changed.
void dump_action_info(qel_plc_action_holder *holder) noexcept {
    qel_dt_buffer *buf = tracing();
    if (buf == nullptr) return;
    for (qel_plc_action *a = qel_plc_action_get_next(holder, nullptr); a != nullptr;
         a = qel_plc_action_get_next(holder, a))
        if (a->value != nullptr && plc_validate_action_type(a->type)) action_line(buf, *a);
}

// Same walk as dump_action_info. The buffer serves just as the test for whether to trace, as
// target_line writes through PLC_EVENT, which is not given one.
void dump_target_info(qel_plc_target_holder *holder) noexcept {
    if (tracing() == nullptr) return;
    for (qel_plc_target *t = qel_plc_target_get_next(holder, nullptr); t != nullptr;
         t = qel_plc_target_get_next(holder, t))
        if (t->value != nullptr) target_line(*t);
}

}  // namespace qel::plc

extern "C" {

// The match counterpart of dump_action_info, exported with C linkage. The type check must come
// before match_line, which indexes kMatchRows and g_match_tp with the type. The buffer is fetched
// once and used for every line of the walk.
QEL_API void plc_dump_match_info(qel_plc_match_holder *holder) {
    using namespace qel::plc;
    qel_dt_buffer *buf = tracing();
    if (buf == nullptr) return;
    for (qel_plc_match *m = qel_plc_match_get_next(holder, nullptr); m != nullptr;
         m = qel_plc_match_get_next(holder, m))
        if (m->value != nullptr && plc_validate_match_type(m->type)) match_line(buf, *m);
}

}  // extern "C"
