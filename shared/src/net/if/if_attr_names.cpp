// The names of the interface attributes.
#include "if_internal.h"

namespace qel::net::iface {
namespace {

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
static_assert(sizeof kAttrNames / sizeof kAttrNames[0] == QEL_IF_ATTR_PC_ID_FROM_HANDLE - QEL_IF_ATTR_IS_LAYER2 + 1);

}  // namespace

const char *attr_name(qel_if_attr attr) noexcept {
    if (attr < QEL_IF_ATTR_IS_LAYER2 || attr > QEL_IF_ATTR_PC_ID_FROM_HANDLE) return "unknown";
    return kAttrNames[attr - QEL_IF_ATTR_IS_LAYER2];
}

}  // namespace qel::net::iface
