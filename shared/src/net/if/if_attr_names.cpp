// The names of the interface attributes, properties and attribute values.
#include <iterator>

#include "if_internal.h"

namespace qel::net::iface {
namespace {

// Indexed by distance from QEL_IF_ATTR_IS_LAYER2, so the order here must follow the enumeration
// exactly: a name inserted in the wrong place shifts the names after it.
constexpr const char *kAttrNames[] = {
    "is_layer2",         "base_if",          "if_type",
    "phys_loc",          "if_encap",         "oper_state",
    "admin_state",       "if_name",          "if_short_name",
    "snmp_index",        "unidir_mode",      "mtu",
    "tx_bandwidth",      "rx_bandwidth",     "duplex_mode",
    "mac_addr",          "max_mac_filters",  "statistics",
    "if_description",    "encap_dot1q",      "vrf",
    "bd",                "generic_stats",    "supported_stat_count",
    "stat_supported",    "speed",            "speed_max",
    "input_flow_control", "output_flow_control", "auto_negotiation",
    "pc_id",             "pc_priority",      "pc_mode",
    "pc_id_from_handle",
};
// Catches a missing or surplus name when the enumeration changes, but not two names swapped.
static_assert(sizeof kAttrNames / sizeof kAttrNames[0] == QEL_IF_ATTR_PC_ID_FROM_HANDLE - QEL_IF_ATTR_IS_LAYER2 + 1);

}  // namespace

// The range is checked before the subtraction, so the index stays inside the table: the first
// attribute gives index 0, "is_layer2", and the one five further on gives "oper_state". The string
// is static and must not be freed.
const char *attr_name(qel_if_attr attr) noexcept {
    if (attr < QEL_IF_ATTR_IS_LAYER2 || attr > QEL_IF_ATTR_PC_ID_FROM_HANDLE) return "unknown";
    return kAttrNames[attr - QEL_IF_ATTR_IS_LAYER2];
}

}  // namespace qel::net::iface

namespace {

// The answer for a value outside its table. Attribute and property names answer "unknown" instead,
// so callers that compare text must not mix the two.
constexpr const char *kInvalid = "Invalid Attribute";

// The position of a string is the value it stands for: 0 gives "QEL_IF_TYPE_UNSUPPORTED", 4 gives
// "QEL_IF_TYPE_ETHERNET". New names belong at the end unless the values themselves are renumbered.
constexpr const char *kTypes[] = {
    "QEL_IF_TYPE_UNSUPPORTED", "QEL_IF_TYPE_ANY",          "QEL_IF_TYPE_NULL",
    "QEL_IF_TYPE_LOOPBACK",    "QEL_IF_TYPE_ETHERNET",     "QEL_IF_TYPE_ETHER_CHANNEL",
    "QEL_IF_TYPE_GIGABIT_ETHERNET", "QEL_IF_TYPE_SERIAL",  "QEL_IF_TYPE_TUNNEL",
    "QEL_IF_TYPE_P2P",         "QEL_IF_TYPE_MULTI_LINK",   "QEL_IF_TYPE_TE",
    "QEL_IF_TYPE_PSEUDOWIRE",  "QEL_IF_TYPE_WIRELESS",     "QEL_IF_TYPE_ATM",
    "QEL_IF_TYPE_FRAME_RELAY", "QEL_IF_TYPE_VLAN",         "QEL_IF_TYPE_PPP",
    "QEL_IF_TYPE_MLP_BUNDLE",  "QEL_IF_TYPE_POS",          "QEL_IF_TYPE_POS_CHANNEL",
    "QEL_IF_TYPE_NATIVE_VLAN", "QEL_IF_TYPE_HDLC",         "QEL_IF_TYPE_BVI",
    "QEL_IF_TYPE_INTERFLEX_LEFT", "QEL_IF_TYPE_INTERFLEX_RIGHT", "QEL_IF_TYPE_PSEUDOWIRE_HE",
    "QEL_IF_TYPE_MANAGEMENT",  "QEL_IF_TYPE_SVI",          "QEL_IF_TYPE_VFI",
};
// Also indexed by value, so 3 prints as "QEL_IF_ENCAP_ARPA" and 5 as "QEL_IF_ENCAP_DOT1Q".
constexpr const char *kEncaps[] = {
    "QEL_IF_ENCAP_NULL",  "QEL_IF_ENCAP_ANY",  "QEL_IF_ENCAP_UNKNOWN", "QEL_IF_ENCAP_ARPA", "QEL_IF_ENCAP_LOOP",
    "QEL_IF_ENCAP_DOT1Q", "QEL_IF_ENCAP_ATM",  "QEL_IF_ENCAP_SNAP",    "QEL_IF_ENCAP_HDLC", "QEL_IF_ENCAP_PPP",
    "QEL_IF_ENCAP_ETHER", "QEL_IF_ENCAP_GRE",  "QEL_IF_ENCAP_MPLS",
};
// Zero is up and one is down, the reverse of what a boolean would suggest.
constexpr const char *kOper[] = {"up", "down"};
// Same sense as kOper: 0 prints "admin up".
constexpr const char *kAdmin[] = {"admin up", "admin down"};
constexpr const char *kUnidir[] = {"QEL_IF_UNIDIR_OFF", "QEL_IF_UNIDIR_SEND_ONLY", "QEL_IF_UNIDIR_RECV_ONLY"};
constexpr const char *kDot1q[] = {"QEL_IF_ENCAP_DOT1Q_NONE", "QEL_IF_ENCAP_DOT1Q_DOT1Q", "QEL_IF_ENCAP_DOT1Q_QINQ",
                                  "QEL_IF_ENCAP_DOT1Q_QINANY"};
constexpr const char *kDuplex[] = {"QEL_IF_FULL_DUPLEX", "QEL_IF_HALF_DUPLEX", "QEL_IF_AUTO_DUPLEX"};
constexpr const char *kFlow[] = {"QEL_IF_FLOW_CONTROL_OFF", "QEL_IF_FLOW_CONTROL_ON", "QEL_IF_FLOW_CONTROL_DESIRED"};
constexpr const char *kAutoNeg[] = {"QEL_IF_AUTO_NEGOTIATION_OFF", "QEL_IF_AUTO_NEGOTIATION_ON"};
// Receive and transmit counters share one numbering, in which the transmit names start at index 19
// with "QEL_IF_STAT_TX_LOAD".
constexpr const char *kStats[] = {
    "QEL_IF_STAT_RELIABILITY",          "QEL_IF_STAT_RESETS",
    "QEL_IF_STAT_RX_LOAD",              "QEL_IF_STAT_RX_BYTES_PER_SEC",
    "QEL_IF_STAT_RX_PKTS_PER_SEC",      "QEL_IF_STAT_RX_BYTES",
    "QEL_IF_STAT_RX_PKTS",              "QEL_IF_STAT_RX_PKTS_UCAST",
    "QEL_IF_STAT_RX_PKTS_MCAST",        "QEL_IF_STAT_RX_PKTS_BCAST",
    "QEL_IF_STAT_RX_PKTS_DISCARD",      "QEL_IF_STAT_RX_PKTS_ERRORS",
    "QEL_IF_STAT_RX_PKTS_UNKNOWN",      "QEL_IF_STAT_RX_PKTS_RUNTS",
    "QEL_IF_STAT_RX_PKTS_GIANTS",       "QEL_IF_STAT_RX_PKTS_THROTTLE",
    "QEL_IF_STAT_RX_PKTS_CRC",          "QEL_IF_STAT_RX_PKTS_FRAME",
    "QEL_IF_STAT_RX_PKTS_OVERRUN",      "QEL_IF_STAT_TX_LOAD",
    "QEL_IF_STAT_TX_BYTES_PER_SEC",     "QEL_IF_STAT_TX_PKTS_PER_SEC",
    "QEL_IF_STAT_TX_BYTES",             "QEL_IF_STAT_TX_PKTS",
    "QEL_IF_STAT_TX_PKTS_UCAST",        "QEL_IF_STAT_TX_PKTS_MCAST",
    "QEL_IF_STAT_TX_PKTS_BCAST",        "QEL_IF_STAT_TX_PKTS_DISCARDS",
    "QEL_IF_STAT_TX_PKTS_ERRORS",       "QEL_IF_STAT_TX_PKTS_UNDERRUN",
    "QEL_IF_STAT_TX_PKTS_BUFFER_FAILURES", "QEL_IF_STAT_TX_PKTS_BUFFER_SWAPPEDOUT",
    "QEL_IF_STAT_TX_PKTS_TAIL_DROPS",   "QEL_IF_STAT_TX_PKTS_VOQ_DROPS",
    "QEL_IF_STAT_TX_PKTS_REP_ENG_DROP", "QEL_IF_STAT_TX_PKTS_COLLISIONS",
};
// The type and encapsulation counts are literals, to be raised together with their tables; the
// statistics follow QEL_IF_STAT_COUNT. The shorter tables have no such check, so a value added to
// one of their enumerations prints as "Invalid Attribute" until its name is added here.
static_assert(std::size(kTypes) == 30 && std::size(kEncaps) == 13 && std::size(kStats) == QEL_IF_STAT_COUNT);

// Taking the array by reference lets the compiler deduce N, so each table brings its own bound and
// no caller passes a length.
template <size_t N>
const char *name_in(const char *const (&names)[N], int value) noexcept {
    // The sign is tested before the cast, and a table of two such as kOper answers 0 and 1 while
    // -1 and 2 both give kInvalid.
    return value >= 0 && size_t(value) < N ? names[value] : kInvalid;
}

}  // namespace

extern "C" {

// The printable getters take a plain int, so a raw value from outside the enumeration may be
// passed: name_in does the range check for each of them.
QEL_API const char *qel_if_get_printable_oper_state(int v) { return name_in(kOper, v); }
QEL_API const char *qel_if_get_printable_admin_state(int v) { return name_in(kAdmin, v); }
QEL_API const char *qel_if_get_printable_type(int v) { return name_in(kTypes, v); }
QEL_API const char *qel_if_get_printable_encap(int v) { return name_in(kEncaps, v); }
QEL_API const char *qel_if_get_printable_unidir_mode(int v) { return name_in(kUnidir, v); }
QEL_API const char *qel_if_get_printable_encap_dot1q(int v) { return name_in(kDot1q, v); }
QEL_API const char *qel_if_get_printable_duplex_mode(int v) { return name_in(kDuplex, v); }
QEL_API const char *qel_if_get_printable_flow_control(int v) { return name_in(kFlow, v); }
QEL_API const char *qel_if_get_printable_auto_negotiation(int v) { return name_in(kAutoNeg, v); }
QEL_API const char *qel_if_get_printable_stat(int v) { return name_in(kStats, v); }

QEL_API const char *qel_if_attr_type_to_string(qel_if_attr attr) { return qel::net::iface::attr_name(attr); }

// The table covers the values 0 to 6, from "visible" to "physical".
QEL_API const char *qel_if_property_to_string(qel_if_property prop) {
    static constexpr const char *kProps[] = {"visible", "hidden", "resync", "layer2", "virtual", "subinterface",
                                             "physical"};
    if (prop < std::size(kProps)) return kProps[prop];
    // Reached only by values from 7 up: the deleted property is matched by its constant, so the
    // table needs no filler entries to reach it.
    return prop == QEL_IF_PROP_DELETED ? "deleted" : "unknown";
}

}  // extern "C"
