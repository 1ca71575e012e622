// Match, action and target holders: every append call from one table of
// type, call, code, payload, preset and trace line; remove-all, op types,
// add-only holders, multi-value matches, walks and freeing; the trace lines
// with filled payloads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "plc_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

// Checks the holders that carry a policy's matches, actions and targets. Tables pair each append
// call with the element type, payload bytes, error code and trace text it must produce, and shared
// helpers run a row through them. The usual path is to create a holder, append an element, fill
// its payload, have it traced and compare the lines read back from the policy event buffer. A
// holder owns its elements, so deleting it ends the life of each pointer got from it. Trace cases
// make a PlcEvents first, because the buffer is shared by the cases of a process.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// What an append writes into the zeroed payload.
struct Preset {
    // ones(2) stands for eight bytes of 0xff, which the trace prints as -1 for a signed 32-bit
    // field.
    uint8_t ones = 0;   // leading 32-bit words all ones
    // Each record takes 128 bytes and only its first two, the family, are set. A match on an
    // address has two: the address and then its mask.
    uint8_t addrs = 0;  // leading socket-address records of family af
    uint16_t af = 0;
    // -1 means no such word. 0 cannot mean that, since it is a real offset: the ipv4_frag_bits row
    // expects a 1 there.
    int word_at = -1;   // a 32-bit word at this offset holds word
    uint32_t word = 0;
};
constexpr Preset ones(uint8_t n) { return {n, 0, 0, -1, 0}; }
constexpr Preset fam(uint8_t n, uint16_t af) { return {0, n, af, -1, 0}; }
constexpr Preset at(int offset, uint32_t value) { return {0, 0, 0, offset, value}; }

// Builds the bytes an append must leave: zeros with the preset laid over them. For size 256 and
// fam(2, AF_INET) that is the family at offsets 0 and 128 and zeros elsewhere. Nothing checks
// bounds here, so a row's preset must fit within its payload size.
std::vector<uint8_t> expected_payload(size_t size, const Preset &p) {
    std::vector<uint8_t> b(size, 0);
    for (int i = 0; i < p.ones; ++i) std::memset(&b[4 * i], 0xff, 4);
    for (int i = 0; i < p.addrs; ++i) std::memcpy(&b[128 * i], &p.af, 2);
    if (p.word_at >= 0) std::memcpy(&b[p.word_at], &p.word, 4);
    return b;
}

// All append calls share this shape, holder first and then the place for the new element, which is
// what lets one table and one helper serve them.
template <class Holder, class Pub>
using Append = cerrno (*)(Holder *, Pub **);

template <class Holder, class Pub>
struct TypeRow {
    const char *name;
    Append<Holder, Pub> append;
    // The rows stand in type order from 0, so the type is also the row's index.
    uint32_t type;
    // Both null arguments, the holder and the out pointer, are logged under this code. Several
    // types can share one, so a code does not identify a type.
    const char *code;  // of a null argument
    // Counts the bytes after the element's header; 0 marks a type that consists of the header
    // alone.
    size_t payload;
    Preset preset;
    // Empty for a type that is not traced. A type may also write several lines, as police does.
    std::vector<std::string> lines;  // traced for the preset payload
};

using MatchRow = TypeRow<qel_plc_match_holder, qel_plc_match>;
using ActionRow = TypeRow<qel_plc_action_holder, qel_plc_action>;
using TargetRow = TypeRow<qel_plc_target_holder, qel_plc_target>;

// Needs nothing but a name member, so it serves FilledMatch as well as the type tables.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row> &i) {
    return i.param.name;
}

// An all-ones mask is printed in hexadecimal, while the value next to it is printed as a signed
// decimal and reads -1. It must stay above the tables: they build strings from it while being
// initialized, and objects of one source file are initialized in the order they are written.
const std::string kNoMask = " mask[ffffffff]";

// A row reads: name, call, type, error code, payload size, preset, trace. For packlen, ones(2)
// fills both 32-bit words, so min and max print as -1. For protocol_ip, ones(4) covers two pairs
// of value and mask. Types 31 to 37 expect no trace line. The strings are compared whole, so a
// change to the trace format has to be repeated here to the letter.
const MatchRow kMatchRows[] = {
    {"src_ip", qel_plc_match_append_src_ip, 0, "PLERROR122", 256, {},
     {"PLEVENT041: Dump info Source IP match IP: addr[] mask[]"}},
    {"dst_ip", qel_plc_match_append_dst_ip, 1, "PLERROR121", 256, {},
     {"PLEVENT042: Dump info Dest IP match IP: addr[] mask[]"}},
    {"src_mac", qel_plc_match_append_src_mac, 2, "PLERROR124", 12, {},
     {"PLEVENT043: Dump info Source Mac match mac[0:0:0:0:0:0] mask[0:0:0:0:0:0]"}},
    {"dst_mac", qel_plc_match_append_dst_mac, 3, "PLERROR123", 12, {},
     {"PLEVENT044: Dump info Dest Mac match  mac[0:0:0:0:0:0] mask[0:0:0:0:0:0]"}},
    {"dscp", qel_plc_match_append_dscp, 4, "PLERROR125", 16, {}, {"PLEVENT045: Dump info DSCP match DSCP: min[0] max[0]"}},
    {"packlen", qel_plc_match_append_packlen, 5, "PLERROR126", 8, ones(2),
     {"PLEVENT046: Dump info Paklen match Paklen: min[-1] max[-1]"}},
    {"rtp_port", qel_plc_match_append_rtp_port, 6, "PLERROR127", 8, ones(2),
     {"PLEVENT047: Dump info Paklen match rtp_port: min[-1] max[-1]"}},
    {"l2cos", qel_plc_match_append_l2cos, 7, "PLERROR128", 8, ones(2),
     {"PLEVENT048: Dump info L2COS match L2COS: min[-1] max[-1]"}},
    {"qos_group", qel_plc_match_append_qos_group, 8, "PLERROR129", 8, ones(2),
     {"PLEVENT049: Dump info QOS group match QOS: min[-1] max[-1]"}},
    {"mpls_exp", qel_plc_match_append_mpls_exp, 9, "PLERROR134", 8, ones(2),
     {"PLEVENT050: Dump info MPLS exp match mpls_exp: min[-1] max[-1]"}},
    {"application", qel_plc_match_append_application, 10, "PLERROR135", 243, {},
     {"PLEVENT051: Dump info application match protocol: protocol[] sub_protocol[] parms[]"}},
    {"protocol_ip", qel_plc_match_append_protocol_ip, 11, "PLERROR169", 16, ones(4),
     {"PLEVENT052: Dump info IP Protocol match protocol: min value[-1]" + kNoMask + " max value[-1]" + kNoMask}},
    {"vlan", qel_plc_match_append_vlan, 12, "PLERROR136", 16, ones(4),
     {"PLEVENT071: Dump info VLAN match VLAN: min value[-1]" + kNoMask + " max value[-1]" + kNoMask}},
    {"inner_vlan", qel_plc_match_append_inner_vlan, 13, "PLERROR239", 16, ones(4),
     {"PLEVENT072: Dump info Inner VLAN match VLAN: min value[-1]" + kNoMask + " max value[-1]" + kNoMask}},
    {"acl", qel_plc_match_append_acl, 14, "PLERROR154", 40, {}, {"PLEVENT053: Dump info ACL match ACL: name[]"}},
    {"tos", qel_plc_match_append_tos, 15, "PLERROR188", 16, ones(4),
     {"PLEVENT054: Dump info TOS match ACL: min value[-1]" + kNoMask + " max value[-1]" + kNoMask}},
    {"ttl", qel_plc_match_append_ttl, 16, "PLERROR189", 16, ones(4),
     {"PLEVENT055: Dump info TTL match TTL: min value[-1]" + kNoMask + " max value[-1]" + kNoMask}},
    {"input_interface", qel_plc_match_append_input_interface, 17, "PLERROR190", 8, {},
     {"PLEVENT056: Dump info input interface match ifhandle[0x0]"}},
    {"cmap", qel_plc_match_append_cmap, 18, "PLERROR186", 8, {}, {"PLEVENT057: Dump info cmap match cmap handle[0x0]"}},
    {"tcp_flag", qel_plc_match_append_tcp_flag, 19, "PLERROR209", 8, {},
     {"PLEVENT058: Dump info tcp flag match all[0x00] any[0x00]"}},
    {"ethertype", qel_plc_match_append_ethertype, 20, "PLERROR210", 4, {},
     {"PLEVENT059: Dump info ethertype match ethertype[0x00]"}},
    {"src_tcp_port", qel_plc_match_append_src_tcp_port, 21, "PLERROR212", 8, ones(2),
     {"PLEVENT060: Dump info src tcp port match min[-1] max[-1]"}},
    {"src_udp_port", qel_plc_match_append_src_udp_port, 22, "PLERROR236", 8, ones(2),
     {"PLEVENT068: Dump info src udp port match min[-1] max[-1]"}},
    {"src_sctp_port", qel_plc_match_append_src_sctp_port, 23, "PLERROR237", 8, ones(2),
     {"PLEVENT069: Dump info src sctp port match min[-1] max[-1]"}},
    {"dst_tcp_port", qel_plc_match_append_dst_tcp_port, 24, "PLERROR213", 8, ones(2),
     {"PLEVENT061: Dump info dst tcp port match min[-1] max[-1]"}},
    {"dst_udp_port", qel_plc_match_append_dst_udp_port, 25, "PLERROR230", 8, ones(2),
     {"PLEVENT062: Dump info dst udp port match min[-1] max[-1]"}},
    {"dst_sctp_port", qel_plc_match_append_dst_sctp_port, 26, "PLERROR231", 8, ones(2),
     {"PLEVENT063: Dump info dst sctp port match min[-1] max[-1]"}},
    {"icmp_v4", qel_plc_match_append_icmp_v4, 27, "PLERROR232", 8, ones(2),
     {"PLEVENT064: Dump info icmp v4 match type[-1] code[-1]"}},
    {"icmp_v6", qel_plc_match_append_icmp_v6, 28, "PLERROR233", 8, ones(2),
     {"PLEVENT065: Dump info icmp v6 match type[-1] code[-1]"}},
    {"ip_precedence", qel_plc_match_append_ip_precedence, 29, "PLERROR234", 8, ones(2),
     {"PLEVENT066: Dump info IP precedence match max[0xffffffff] min[0xffffffff]"}},
    {"flow_table", qel_plc_match_append_flow_table, 30, "PLERROR235", 0, {},
     {"PLEVENT067: Dump info flow table match value ??"}},
    {"ipv6_flow_label", qel_plc_match_append_ipv6_flow_label, 31, "PLERROR235", 8, ones(2), {}},
    {"ipv4_frag_bits", qel_plc_match_append_ipv4_frag_bits, 32, "PLERROR235", 4, at(0, 1), {}},
    {"ipv6_next_hdr", qel_plc_match_append_ipv6_next_hdr, 33, "PLERROR235", 8, ones(2), {}},
    {"ipv6_traffic_class", qel_plc_match_append_ipv6_traffic_class, 34, "PLERROR235", 8, ones(2), {}},
    {"mpls_traffic_class", qel_plc_match_append_mpls_traffic_class, 35, "PLERROR134", 8, ones(2), {}},
    {"mpls_label", qel_plc_match_append_mpls_label, 36, "PLERROR134", 8, ones(2), {}},
    {"ipv6_nd_target", qel_plc_match_append_ipv6_nd_target, 37, "PLERROR122", 128, {}, {}},
    {"src_ipv4", qel_plc_match_append_src_ipv4, 38, "PLERROR122", 256, fam(2, AF_INET),
     {"PLEVENT090: Dump info Src IPV4 match IP: addr[0.0.0.0] mask[0.0.0.0]"}},
    {"dst_ipv4", qel_plc_match_append_dst_ipv4, 39, "PLERROR121", 256, fam(2, AF_INET),
     {"PLEVENT091: Dump info Dest IPV4 match IP: addr[0.0.0.0] mask[0.0.0.0]"}},
    {"src_ipv6", qel_plc_match_append_src_ipv6, 40, "PLERROR122", 256, fam(2, AF_INET6),
     {"PLEVENT092: Dump info Src IPV6 match IP: addr[::] mask[::]"}},
    {"dst_ipv6", qel_plc_match_append_dst_ipv6, 41, "PLERROR121", 256, fam(2, AF_INET6),
     {"PLEVENT093: Dump info Dest IPV6 match IP: addr[::] mask[::]"}},
};

// These rows are used twice: ActionTypes checks the payloads, and the set request test appends all
// of them to one class and expects their lines in this order. In wred the append itself writes 9
// at offset 8, which shows up as exponential_weight[9]. In redirect_vrf it writes 1 right after
// the first 128 bytes. Types 37 to 50 expect no trace line.
const ActionRow kActionRows[] = {
    {"drop", qel_plc_action_append_drop, 0, "PLERROR178", 0, {}, {"PLEVENT010: Dump info for drop action"}},
    {"shape", qel_plc_action_append_shape, 1, "PLERROR156", 56, {},
     {"PLEVENT011: Dump info for shape action shape_type[0], cir: unit[0] val[0], cbs: unit[0] val[0], ebs: unit[0] "
      "val[0]"}},
    {"mark_dscp", qel_plc_action_append_mark_dscp, 2, "PLERROR157", 4, {}, {"PLEVENT012: Dump info for DSCP action [0]"}},
    {"mark_l2cos", qel_plc_action_append_mark_l2cos, 3, "PLERROR158", 4, {},
     {"PLEVENT013: Dump info for l2cos action [0]"}},
    {"mark_qos_group", qel_plc_action_append_mark_qos_group, 4, "PLERROR194", 4, {},
     {"PLEVENT014: Dump info for QOS group [0]"}},
    {"mark_mpls_exp", qel_plc_action_append_mark_mpls_exp, 5, "PLERROR218", 4, {},
     {"PLEVENT081: Dump info Mark MPLS Exp Label action [0]"}},
    {"mark_forward_class", qel_plc_action_append_mark_forward_class, 6, "PLERROR220", 4, {},
     {"PLEVENT082: Dump info mark forward class action [0]"}},
    {"police", qel_plc_action_append_police, 7, "PLERROR159", 104, {},
     {"PLEVENT015: #### Dump info for police action ####",
      "PLEVENT015: CIR unit[0] val[0], PIR unit[0] val[0], CBS unit[0] val[0],",
      "PLEVENT015: EBS unit[0] val[0], conform action[0] val[0], exceed action[0] val[0],",
      "PLEVENT015: violate action[0] val[0] exceed_color_class[0] conform_color_class[0",
      "PLEVENT015: #### End dump of police action ####"}},
    {"prio_queue", qel_plc_action_append_prio_queue, 8, "PLERROR160", 48, {},
     {"PLEVENT016: Dump info priority queue action level[0], rate: unit[0] val[0], burst: unit[0] val[0], size: "
      "unit[0] val[0]"}},
    {"class_queue", qel_plc_action_append_class_queue, 9, "PLERROR161", 24, {},
     {"PLEVENT017: Dump info class queue action rate: unit[0] val[0], size: unit[0] val[0]"}},
    {"fair_queue", qel_plc_action_append_fair_queue, 10, "PLERROR162", 12, {},
     {"PLEVENT086: Dump info fair queue actionnumber of flow queue[0] size: unit[0] val[0]"}},
    {"queue_limit", qel_plc_action_append_queue_limit, 11, "PLERROR238", 8, {},
     {"PLEVENT087: Dump info queue limit action size: unit[0] val[0]"}},
    {"wred", qel_plc_action_append_wred, 12, "PLERROR163", 12, at(8, 9),
     {"PLEVENT019: Dump info WRED action type[0], ecn_enabled[0], exponential_weight[9]"}},
    {"wred_profile", qel_plc_action_append_wred_profile, 13, "PLERROR164", 20, {},
     {"PLEVENT020: Dump info WRED profile type[0] value[0] threshold_min[0] threshold_max[0] drop_prob[0]"}},
    {"datapath_drop", qel_plc_action_append_datapath_drop, 14, "PLERROR165", 8, {},
     {"PLEVENT021: Dump info datapath drop action id: local[0] app[0]"}},
    {"datapath_copy", qel_plc_action_append_datapath_copy, 15, "PLERROR166", 24, {},
     {"PLEVENT022: Dump info datapath copy action id: local[0] app[0] copy: type[0] rate[0] size[0]"}},
    {"datapath_divert", qel_plc_action_append_datapath_divert, 16, "PLERROR167", 16, {},
     {"PLEVENT023: Dump info datapath divert action id: local[0] app[0] stateless[0]"}},
    {"output_interface", qel_plc_action_append_output_interface, 17, "PLERROR191", 16, {},
     {"PLEVENT024: Dump info ouput interface action ifhandle[0x0]"}},
    {"set_vlan", qel_plc_action_append_set_vlan, 18, "PLERROR192", 4, {},
     {"PLEVENT025: Dump info set vlan action vlan ID[0x0]"}},
    {"push_vlan", qel_plc_action_append_push_vlan, 19, "PLERROR192", 4, {},
     {"PLEVENT025: Dump info push vlan action vlan ID[0x0]"}},
    {"modify_vlan", qel_plc_action_append_modify_vlan, 20, "PLERROR192", 4, {},
     {"PLEVENT025: Dump info modify vlan action vlan ID[0x0]"}},
    {"pop_vlan", qel_plc_action_append_pop_vlan, 21, "PLERROR193", 0, {}, {"PLEVENT026: Dump info pop vlan action"}},
    {"set_src_mac", qel_plc_action_append_set_src_mac, 22, "PLERROR214", 6, {},
     {"PLEVENT027: Dump info Source Mac action mac[0:0:0:0:0:0]"}},
    {"set_dst_mac", qel_plc_action_append_set_dst_mac, 23, "PLERROR215", 6, {},
     {"PLEVENT028: Dump info Dest Mac action mac[0:0:0:0:0:0]"}},
    {"set_tos", qel_plc_action_append_set_tos, 24, "PLERROR216", 4, {}, {"PLEVENT073: Dump info TOS action [0x0]"}},
    {"set_src_ip", qel_plc_action_append_set_src_ip, 25, "PLERROR221", 128, {},
     {"PLEVENT085: Dump info set src IP action: addr[]"}},
    {"set_dst_ip", qel_plc_action_append_set_dst_ip, 26, "PLERROR222", 128, {},
     {"PLEVENT083: Dump info set dst IP action: addr[]"}},
    {"set_src_tcp_port", qel_plc_action_append_set_src_tcp_port, 27, "PLERROR223", 4, {},
     {"PLEVENT074: Dump info set src tcp port action [0]"}},
    {"set_src_udp_port", qel_plc_action_append_set_src_udp_port, 28, "PLERROR224", 4, {},
     {"PLEVENT075: Dump info set src udp port action [0]"}},
    {"set_src_sctp_port", qel_plc_action_append_set_src_sctp_port, 29, "PLERROR225", 4, {},
     {"PLEVENT076: Dump info set src sctp port action [0]"}},
    {"set_dst_tcp_port", qel_plc_action_append_set_dst_tcp_port, 30, "PLERROR226", 4, {},
     {"PLEVENT077: Dump info set dst tcp port action [0]"}},
    {"set_dst_udp_port", qel_plc_action_append_set_dst_udp_port, 31, "PLERROR227", 4, {},
     {"PLEVENT078: Dump info set dst udp port action [0]"}},
    {"set_dst_sctp_port", qel_plc_action_append_set_dst_sctp_port, 32, "PLERROR228", 4, {},
     {"PLEVENT079: Dump info set dst sctp port action [0]"}},
    {"next_hop", qel_plc_action_append_next_hop, 33, "PLERROR229", 424, {},
     {"PLEVENT084: Dump info Next Hop action: num_next_hops [0]"}},
    {"forward_normal", qel_plc_action_append_forward_normal, 34, "PLERROR217", 0, {},
     {"PLEVENT080: Dump info normal forwarding action"}},
    {"bandwidth", qel_plc_action_append_bandwidth, 35, "PLERROR219", 32, {},
     {"PLEVENT088: Dump info bandwidth action min: unit[0] val[0], excess: unit[0] val[0]"}},
    {"inspect", qel_plc_action_append_inspect, 36, "PLERROR430", 88, {}, {"PLEVENT082: Dump inspect action []"}},
    {"redirect_vrf", qel_plc_action_append_redirect_vrf, 37, "PLERROR430", 132, at(128, 1), {}},
    {"set_mpls_traffic_class", qel_plc_action_append_set_mpls_traffic_class, 38, "PLERROR218", 4, {}, {}},
    {"set_mpls_ttl", qel_plc_action_append_set_mpls_ttl, 39, "PLERROR218", 4, {}, {}},
    {"decr_mpls_ttl", qel_plc_action_append_decr_mpls_ttl, 40, "PLERROR218", 0, {}, {}},
    {"set_ip_ttl", qel_plc_action_append_set_ip_ttl, 41, "PLERROR218", 4, {}, {}},
    {"decr_ip_ttl", qel_plc_action_append_decr_ip_ttl, 42, "PLERROR218", 0, {}, {}},
    {"copy_ttl_in", qel_plc_action_append_copy_ttl_in, 43, "PLERROR218", 0, {}, {}},
    {"copy_ttl_out", qel_plc_action_append_copy_ttl_out, 44, "PLERROR218", 0, {}, {}},
    {"copy_ttl_in_if_less", qel_plc_action_append_copy_ttl_in_if_less, 45, "PLERROR218", 0, {}, {}},
    {"push_mpls_label", qel_plc_action_append_push_mpls_label, 46, "PLERROR218", 4, {}, {}},
    {"pop_mpls_label", qel_plc_action_append_pop_mpls_label, 47, "PLERROR218", 0, {}, {}},
    {"set_mpls_label", qel_plc_action_append_set_mpls_label, 48, "PLERROR218", 4, {}, {}},
    {"goto_pmap", qel_plc_action_append_goto_pmap, 49, "PLERROR218", 16, {}, {}},
    {"default_transmit", qel_plc_action_set_default_transmit, 50, "PLERROR218", 4, {}, {}},
    {"set_src_ipv4", qel_plc_action_append_set_src_ipv4, 51, "PLERROR221", 128, fam(1, AF_INET),
     {"PLEVENT094: Dump info set src IPv4 action: addr[0.0.0.0]"}},
    {"set_dst_ipv4", qel_plc_action_append_set_dst_ipv4, 52, "PLERROR222", 128, fam(1, AF_INET),
     {"PLEVENT095: Dump info set dst IPv4 action: addr[0.0.0.0]"}},
    {"set_src_ipv6", qel_plc_action_append_set_src_ipv6, 53, "PLERROR221", 128, fam(1, AF_INET6),
     {"PLEVENT094: Dump info set src IPv6 action: addr[::]"}},
    {"set_dst_ipv6", qel_plc_action_append_set_dst_ipv6, 54, "PLERROR222", 128, fam(1, AF_INET6),
     {"PLEVENT097: Dump info set dst IPv6 action: addr[::]"}},
};

// Targets follow the same row layout. None has a preset, so each payload must be all zeros after
// the append.
const TargetRow kTargetRows[] = {
    {"if", qel_plc_target_append_if, 0, "PLERROR205", 16, {},
     {"PLEVENT006: Info for target type interface direction[0] ifhandle[0x0]"}},
    {"zonepair", qel_plc_target_append_zonepair, 1, "PLERROR429", 128, {},
     {"PLEVENT006: Info for target type zonepair name[]"}},
    {"vrf", qel_plc_target_append_vrf, 2, "PLERROR453", 136, {}, {"PLEVENT006: Info for target type vrf name[]"}},
};

// Ties each table to the number of types: a type added without a row here stops the build instead
// of going untested.
static_assert(std::size(kMatchRows) == QEL_PLC_MATCH_TYPES);
static_assert(std::size(kActionRows) == QEL_PLC_ACTION_TYPES);
static_assert(std::size(kTargetRows) == QEL_PLC_TARGET_TYPES);

// The trace lines the policy event buffer holds, from a code on.
std::vector<std::string> dump_lines() {
    std::vector<std::string> out;
    // Keeps the messages that start with PLEVENT0, which are the codes below 100, in the order
    // they were written. Other policy events in the same buffer would otherwise upset the exact
    // comparisons.
    for (const std::string &m : test::messages_of(QEL_PLC_EVENT_BUFFER))
        if (m.rfind("PLEVENT0", 0) == 0) out.push_back(m);
    return out;
}

// The payload starts 24 bytes into the element for matches, actions and targets alike, so the
// helper can compare raw bytes without knowing the type.
const uint8_t *payload_of(const void *pub) { return static_cast<const uint8_t *>(pub) + 24; }

// What every kind's append shares: the element's header and presets, the
// walk, the count, and the refusals of NULL arguments.
template <class Row, class Holder, class Pub>
void check_append(const Row &r, Holder *h, Pub *&e, cerrno (*size)(const Holder *, uint64_t *),
                  Pub *(*next)(Holder *, Pub *)) {
    // Expects an empty holder, because the checks below count on this element being the only one.
    // The element goes back to the caller through the reference e. A failed ASSERT leaves only
    // this helper; the calling test carries on after it.
    ASSERT_EQ(r.append(h, &e), 0u);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->magic, QEL_INIT_MAGIC);
    EXPECT_EQ(e->type, r.type);
    // An appended element points at itself here. One made by a remove-all call has a null pointer
    // instead, which tells the two apart.
    EXPECT_EQ(e->value, static_cast<void *>(e));
    EXPECT_EQ(e->word, 0u);
    if (r.payload != 0) {  // a header-only type has no payload to compare
        EXPECT_EQ(std::memcmp(payload_of(e), expected_payload(r.payload, r.preset).data(), r.payload), 0);
    }
    // Passing nullptr asks for the first element, and passing the last one gives nullptr. Together
    // the two calls show that the holder has exactly this element.
    EXPECT_EQ(next(h, nullptr), e);
    EXPECT_EQ(next(h, e), nullptr);
    uint64_t n = 0;
    EXPECT_EQ(size(h, &n), 0u);
    EXPECT_EQ(n, 1u);
    // Made only now, so it counts the errors of the two refused calls and nothing logged before.
    ErrorMark mark;
    Pub *out = e;
    EXPECT_EQ(r.append(nullptr, &out), kInvalid);
    EXPECT_EQ(r.append(h, nullptr), kInvalid);
    EXPECT_EQ(mark.count(std::string(r.code) + ": Null argument"), 2u);
    // Counted again because a refused append must not leave a half-made element in the holder.
    EXPECT_EQ(size(h, &n), 0u);
    EXPECT_EQ(n, 1u);
}

class MatchTypes : public ::testing::TestWithParam<MatchRow> {};

// Runs one match type through the shared checks, then looks at what only matches have, and finally
// has the untouched payload traced.
TEST_P(MatchTypes, AppendPresetsRefusalsAndTrace) {
    const MatchRow &r = GetParam();
    // Made before anything is traced, so that dump_lines sees the lines of this case and not those
    // of earlier rows.
    PlcEvents events;
    qel_plc_match_holder *h = qel_plc_create_match_holder();
    ASSERT_NE(h, nullptr);
    qel_plc_match *m = nullptr;
    check_append(r, h, m, qel_plc_match_holder_size, qel_plc_match_get_next);
    // Also guards the lines below: had the append failed, m would be null, the info call would
    // return null for it and the test would stop here.
    const qel_plc_elem_info *info = qel_plc_op_match_get_info(m);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->op_type, 0u);
    EXPECT_EQ(info->status, 0u);
    EXPECT_FALSE(qel_plc_match_is_mv(m));
    plc_dump_match_info(h);
    // For a type without trace lines this compares with an empty vector, so an unexpected line
    // fails the test too.
    EXPECT_EQ(dump_lines(), r.lines);
    qel_plc_delete_match_holder(h);
}

// Each row becomes a test of its own, such as
// Table/MatchTypes.AppendPresetsRefusalsAndTrace/src_ip, so a failure names the type and one type
// can be run alone.
INSTANTIATE_TEST_SUITE_P(Table, MatchTypes, ::testing::ValuesIn(kMatchRows), row_name<MatchRow>);

class ActionTypes : public ::testing::TestWithParam<ActionRow> {};

// Does not check the trace lines of the rows. Those are written when a policy map is set, and
// PlcHolderTrace compares them there.
TEST_P(ActionTypes, AppendPresetsAndRefusals) {
    const ActionRow &r = GetParam();
    qel_plc_action_holder *h = qel_plc_create_action_holder();
    ASSERT_NE(h, nullptr);
    qel_plc_action *a = nullptr;
    check_append(r, h, a, qel_plc_action_holder_size, qel_plc_action_get_next);
    // The header's second word: the 1 every append writes.
    EXPECT_EQ(a->one, 1u);
    // The op type and status start at 0. They are kept apart from the payload, so the payload
    // comparison in check_append does not cover them.
    const qel_plc_elem_info *info = qel_plc_op_action_get_info(a);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->op_type, 0u);
    EXPECT_EQ(info->status, 0u);
    qel_plc_delete_action_holder(h);
}

INSTANTIATE_TEST_SUITE_P(Table, ActionTypes, ::testing::ValuesIn(kActionRows), row_name<ActionRow>);

class TargetTypes : public ::testing::TestWithParam<TargetRow> {};

// A target's info is a single status word, without the op type that matches and actions have. It
// is read through the returned pointer, so the 7 written by the set-status call must show up
// there.
TEST_P(TargetTypes, AppendPresetsAndRefusals) {
    const TargetRow &r = GetParam();
    qel_plc_target_holder *h = qel_plc_create_target_holder();
    ASSERT_NE(h, nullptr);
    qel_plc_target *t = nullptr;
    check_append(r, h, t, qel_plc_target_holder_size, qel_plc_target_get_next);
    ASSERT_NE(qel_plc_op_target_get_info(t), nullptr);
    EXPECT_EQ(*qel_plc_op_target_get_info(t), 0u);
    EXPECT_EQ(qel_plc_shim_target_set_status(t, 7), 0u);
    EXPECT_EQ(*qel_plc_op_target_get_info(t), 7u);
    qel_plc_delete_target_holder(h);
}

INSTANTIATE_TEST_SUITE_P(Table, TargetTypes, ::testing::ValuesIn(kTargetRows), row_name<TargetRow>);

// ---- Filled payloads ----

void v4(sockaddr_storage &a, const char *text) {
    // Writes only the family and the address and leaves the rest of the record as the append made
    // it. The ASSERT is allowed because the function returns void, but a failure does not stop the
    // caller.
    auto *in = reinterpret_cast<sockaddr_in *>(&a);
    in->sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1);
}

void v6(sockaddr_storage &a, const char *text, bool family = true) {
    auto *in = reinterpret_cast<sockaddr_in6 *>(&a);
    // With family false the record keeps the family it had, which is 0 after a plain IP append.
    // This makes a mask that has address bytes but no family.
    if (family) in->sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, text, &in->sin6_addr), 1);
}

struct FilledMatch {
    const char *name;
    cerrno (*append)(qel_plc_match_holder *, qel_plc_match **);
    // A plain function pointer, so the lambdas in the table may not capture anything.
    void (*fill)(qel_plc_match &);
    std::string line;
};

// Each row changes a freshly appended payload and gives the one line it must produce. Fields the
// lambda does not touch keep their preset, as with the mask in ipv4_whatever_its_family, which
// prints as 0.0.0.0.
const FilledMatch kFilledMatches[] = {
    {"ip_by_v4_family", qel_plc_match_append_src_ip,
     [](qel_plc_match &m) {
         v4(m.u.ip.addr, "10.1.2.3");
         v4(m.u.ip.mask, "255.255.0.0");
     },
     "PLEVENT041: Dump info Source IP match IP: addr[10.1.2.3] mask[255.255.0.0]"},
    // The address's family decides for the mask too.
    {"ip_by_v6_family", qel_plc_match_append_dst_ip,
     [](qel_plc_match &m) {
         v6(m.u.ip.addr, "2001:db8::1");
         // The mask gets no family of its own, yet it must be printed as an IPv6 address because
         // the address record says so.
         v6(m.u.ip.mask, "ffff:ffff::", false);
     },
     "PLEVENT042: Dump info Dest IP match IP: addr[2001:db8::1] mask[ffff:ffff::]"},
    {"ip_of_other_family", qel_plc_match_append_src_ip,
     [](qel_plc_match &m) {
         v4(m.u.ip.addr, "10.1.2.3");
         // Overwrites the family after v4 has set it, so the address bytes are there but the
         // family is neither AF_INET nor AF_INET6. Both texts must then be empty.
         m.u.ip.addr.ss_family = 7;
     },
     "PLEVENT041: Dump info Source IP match IP: addr[] mask[]"},
    // Types 38 to 41 are read as their own family whatever the record says.
    {"ipv4_whatever_its_family", qel_plc_match_append_src_ipv4,
     [](qel_plc_match &m) {
         v4(m.u.ip.addr, "192.0.2.7");
         m.u.ip.addr.ss_family = AF_INET6;
     },
     "PLEVENT090: Dump info Src IPV4 match IP: addr[192.0.2.7] mask[0.0.0.0]"},
    {"ipv6", qel_plc_match_append_dst_ipv6, [](qel_plc_match &m) { v6(m.u.ip.mask, "fe80::"); },
     "PLEVENT093: Dump info Dest IPV6 match IP: addr[::] mask[fe80::]"},
    {"mac", qel_plc_match_append_src_mac,
     [](qel_plc_match &m) {
         // The bytes are printed in hexadecimal without padding: 0x00 becomes 0 and 0x1a stays 1a.
         const uint8_t mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, mask[] = {0xff, 0xff, 0xff, 0, 0, 0};
         std::memcpy(m.u.mac.mac, mac, 6);
         std::memcpy(m.u.mac.mask, mask, 6);
     },
     "PLEVENT043: Dump info Source Mac match mac[0:1a:2b:3c:4d:5e] mask[ff:ff:ff:0:0:0]"},
    {"dscp", qel_plc_match_append_dscp,
     [](qel_plc_match &m) {
         // Set so that a trace reading the wrong word would print 99 in place of min or max; the
         // line shows only 10 and 20.
         m.u.dscp.word0 = 99;
         m.u.dscp.min = 10;
         m.u.dscp.max = 20;
     },
     "PLEVENT045: Dump info DSCP match DSCP: min[10] max[20]"},
    {"value_mask", qel_plc_match_append_protocol_ip,
     [](qel_plc_match &m) { m.u.value_mask = {6, 0xff, 17, 0xf0}; },
     "PLEVENT052: Dump info IP Protocol match protocol: min value[6] mask[ff] max value[17] mask[f0]"},
    {"range", qel_plc_match_append_dst_udp_port, [](qel_plc_match &m) { m.u.range = {53, 54}; },
     "PLEVENT062: Dump info dst udp port match min[53] max[54]"},
    // A text the caller left without its terminator stays in its field.
    {"application", qel_plc_match_append_application,
     [](qel_plc_match &m) {
         // Fills all 81 bytes and leaves no terminator, so the trace has to stop at the end of the
         // field. If it ran on, the text of sub_protocol would appear within the first pair of
         // brackets.
         std::memset(m.u.application.protocol, 'a', sizeof m.u.application.protocol);
         std::strcpy(m.u.application.sub_protocol, "get");
         std::strcpy(m.u.application.parms, "x=1");
     },
     "PLEVENT051: Dump info application match protocol: protocol[" + std::string(81, 'a') +
         "] sub_protocol[get] parms[x=1]"},
    {"acl", qel_plc_match_append_acl,
     [](qel_plc_match &m) {
         // A nonzero word beside the name, which must not find its way into the line.
         m.u.acl.word = 0xffff;
         std::strcpy(m.u.acl.name, "acl-in");
     },
     "PLEVENT053: Dump info ACL match ACL: name[acl-in]"},
    {"ifhandle", qel_plc_match_append_input_interface, [](qel_plc_match &m) { m.u.ifhandle = 0x1234abcd5678; },
     "PLEVENT056: Dump info input interface match ifhandle[0x1234abcd5678]"},
    {"tcp_flag", qel_plc_match_append_tcp_flag, [](qel_plc_match &m) { m.u.tcp_flag = {0x12, 3}; },
     "PLEVENT058: Dump info tcp flag match all[0x12] any[0x03]"},
    {"ip_precedence", qel_plc_match_append_ip_precedence, [](qel_plc_match &m) { m.u.pair = {{5, 2}}; },
     "PLEVENT066: Dump info IP precedence match max[0x5] min[0x2]"},
};

class FilledMatches : public ::testing::TestWithParam<FilledMatch> {};

// The order is append, fill, trace: the append writes the presets, so filling has to come after
// it. The holder has one match, hence exactly one line.
TEST_P(FilledMatches, TraceTheirPayload) {
    const FilledMatch &c = GetParam();
    PlcEvents events;
    qel_plc_match_holder *h = qel_plc_create_match_holder();
    qel_plc_match *m = nullptr;
    ASSERT_EQ(c.append(h, &m), 0u);
    c.fill(*m);
    plc_dump_match_info(h);
    EXPECT_EQ(dump_lines(), std::vector<std::string>{c.line});
    qel_plc_delete_match_holder(h);
}

INSTANTIATE_TEST_SUITE_P(Shapes, FilledMatches, ::testing::ValuesIn(kFilledMatches), row_name<FilledMatch>);

// ---- Holders, op types, remove-all, multi-value ----

// A list with a create (its holder add-only) and a modify of a class map of
// shim 2 (open), in a child with shim 2 registered.
struct TwoHolders {
    // Shim 2 is registered before the operations are added, since both handles carry it: 2 << 61 |
    // 1 is shim 2 with the value 1. The checks are EXPECT because this is a constructor.
    TwoHolders() {
        EXPECT_EQ(policy().add(2), 0u);
        qel_plc_olist_attr attr;
        qel_plc_olist_attr_init(&attr);
        EXPECT_EQ(qel_plc_create_cmap_olist(&attr, &list), 0u);
        qel_plc_op_cmap *op = nullptr;
        EXPECT_EQ(qel_plc_olist_create_cmap(list, 0, "web", uint64_t{2} << 61 | 1, 0, 0, &op), 0u);
        // Taken before the next call, which reuses op for the modify operation.
        create = qel_plc_op_cmap_get_match_holder(op);
        EXPECT_EQ(qel_plc_olist_modify_cmap(list, uint64_t{2} << 61 | 77, &op), 0u);
        modify = qel_plc_op_cmap_get_match_holder(op);
    }
    // The holders belong to the list's operations and go with the list, so the tests never delete
    // them, and the two pointers are not to be used after this object has gone.
    ~TwoHolders() { EXPECT_EQ(qel_plc_delete_cmap_olist(&list), 0u); }
    qel_plc_olist *list = nullptr;
    qel_plc_match_holder *create = nullptr;
    qel_plc_match_holder *modify = nullptr;
};

TEST(PlcHolder, AddOnlyMatchesTakeOpTypeZeroOnly) {
    // The holder an element sits in decides which op types it takes. In the create's holder, 1 is
    // refused with kNotPermitted and 0 accepted; in the modify's holder, 0 to 2 all pass. 3 is no
    // op type at all and gives kInvalid, and the match keeps the 2 set before it.
    EXPECT_IN_CHILD({
        TwoHolders t;
        qel_plc_match *c = nullptr;
        qel_plc_match *m = nullptr;
        ASSERT_EQ(qel_plc_match_append_packlen(t.create, &c), 0u);
        ASSERT_EQ(qel_plc_match_append_packlen(t.modify, &m), 0u);
        ErrorMark mark;
        EXPECT_EQ(qel_plc_match_set_op_type(c, 1), kNotPermitted);
        EXPECT_EQ(mark.count("PLERROR195: Match op type 1 incompatible with policy object's"), 1u);
        EXPECT_EQ(qel_plc_match_set_op_type(c, 0), 0u);
        for (uint32_t op = 0; op <= 2; ++op) {
            EXPECT_EQ(qel_plc_match_set_op_type(m, op), 0u) << op;
            EXPECT_EQ(qel_plc_op_match_get_info(m)->op_type, op);
        }
        EXPECT_EQ(qel_plc_match_set_op_type(m, 3), kInvalid);
        EXPECT_EQ(mark.count("PLERROR054: Invalid match op type 3"), 1u);
        EXPECT_EQ(qel_plc_op_match_get_info(m)->op_type, 2u);
        EXPECT_EQ(qel_plc_match_set_op_type(nullptr, 0), kInvalid);
        EXPECT_EQ(mark.count("PLERROR053: Null argument"), 1u);
    });
}

TEST(PlcHolder, ActionOpTypesFollowTheirHolder) {
    // A holder made on its own, not through a create operation, is open, so its actions take op
    // types other than 0 without any policy running.
    qel_plc_action_holder *open = qel_plc_create_action_holder();
    qel_plc_action *a = nullptr;
    ASSERT_EQ(qel_plc_action_append_drop(open, &a), 0u);
    ErrorMark mark;
    EXPECT_EQ(qel_plc_action_set_op_type(a, 2), 0u);
    EXPECT_EQ(qel_plc_op_action_get_info(a)->op_type, 2u);
    // One past the last valid op type, which is 2. The refusal has its own message with the
    // rejected number in it.
    EXPECT_EQ(qel_plc_action_set_op_type(a, 3), kInvalid);
    EXPECT_EQ(mark.count("PLERROR056: Invalid action op type 3"), 1u);
    EXPECT_EQ(qel_plc_action_set_op_type(nullptr, 0), kInvalid);
    EXPECT_EQ(mark.count("PLERROR055: Null argument"), 1u);
    // Sets the status next to the op type; values are kept as given, here 9.
    EXPECT_EQ(qel_plc_shim_action_set_status(a, 9), 0u);
    EXPECT_EQ(qel_plc_op_action_get_info(a)->status, 9u);
    qel_plc_delete_action_holder(open);
}

TEST(PlcHolder, RemoveAllAppendsAHeaderOnlyElementWhereAllowed) {
    // Types are checked against the last valid one: 42 for matches and 55 for actions are refused,
    // 41 and 54 accepted. The add-only holder refuses even a valid type, and must still be empty
    // afterwards; n starts at 1 so that the 0 has to come from the call. An accepted request
    // leaves an element with type and magic but a null value pointer and the remove-all op type,
    // and tracing skips it.
    EXPECT_IN_CHILD({
        TwoHolders t;
        PlcEvents events;
        ErrorMark mark;
        EXPECT_EQ(qel_plc_match_remove_all_of_type(t.modify, 42), kInvalid);
        EXPECT_EQ(qel_plc_match_remove_all_of_type(nullptr, 1), kInvalid);
        EXPECT_EQ(mark.count("PLERROR155: Null argument or invalid type"), 2u);
        EXPECT_EQ(qel_plc_match_remove_all_of_type(t.create, 41), kNotPermitted);
        EXPECT_EQ(mark.count("PLERROR180: Remove all incompatible with policy object op type"), 1u);
        uint64_t n = 1;
        EXPECT_EQ(qel_plc_match_holder_size(t.create, &n), 0u);
        EXPECT_EQ(n, 0u);

        ASSERT_EQ(qel_plc_match_remove_all_of_type(t.modify, 41), 0u);
        qel_plc_match *m = qel_plc_match_get_next(t.modify, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, 41u);
        EXPECT_EQ(m->magic, QEL_INIT_MAGIC);
        EXPECT_EQ(m->value, nullptr);
        EXPECT_EQ(qel_plc_op_match_get_info(m)->op_type, QEL_PLC_ELEM_OP_REMOVE_ALL);
        // Its trace is skipped.
        plc_dump_match_info(t.modify);
        EXPECT_TRUE(dump_lines().empty());

        qel_plc_action_holder *actions = qel_plc_create_action_holder();
        EXPECT_EQ(qel_plc_action_remove_all_of_type(actions, 55), kInvalid);
        EXPECT_EQ(mark.count("PLERROR179: Null argument or invalid type"), 1u);
        ASSERT_EQ(qel_plc_action_remove_all_of_type(actions, 54), 0u);
        qel_plc_action *a = qel_plc_action_get_next(actions, nullptr);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->value, nullptr);
        EXPECT_EQ(qel_plc_op_action_get_info(a)->op_type, QEL_PLC_ELEM_OP_REMOVE_ALL);
        qel_plc_delete_action_holder(actions);
    });
}

TEST(PlcHolder, MultiValueMatchesCarryTheirValues) {
    PlcEvents events;
    // A match becomes multi-value when set_mv gives it a holder of its own. Until then it has
    // none, and asking for it returns null and logs an error.
    qel_plc_match_holder *h = qel_plc_create_match_holder();
    qel_plc_match *m = nullptr;
    ASSERT_EQ(qel_plc_match_append_dscp(h, &m), 0u);
    ErrorMark mark;
    EXPECT_EQ(qel_plc_match_get_mv_holder(m), nullptr);
    EXPECT_EQ(mark.count("PLERROR815: Invalid operation this match is not multivalue match"), 1u);
    qel_plc_match_holder *values = nullptr;
    // Only 0 and 1 are accepted as the operator. The refused call must leave the match a plain
    // one, which the is_mv check after it confirms.
    EXPECT_EQ(qel_plc_match_set_mv(m, 2, &values), kInvalid);
    EXPECT_EQ(mark.count("PLERROR813: Invalid match oper 2"), 1u);
    EXPECT_FALSE(qel_plc_match_is_mv(m));

    // The new holder is returned through values, and the same pointer comes back from
    // get_mv_holder. It belongs to the match, so it is not deleted here.
    ASSERT_EQ(qel_plc_match_set_mv(m, 1, &values), 0u);
    EXPECT_TRUE(qel_plc_match_is_mv(m));
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(qel_plc_match_get_mv_holder(m), values);
    // Starts at 1 so that an empty holder is proven by the call writing 0.
    uint64_t n = 1;
    EXPECT_EQ(qel_plc_match_holder_size(values, &n), 0u);
    EXPECT_EQ(n, 0u);
    qel_plc_match *v = nullptr;
    ASSERT_EQ(qel_plc_match_append_dscp(values, &v), 0u);
    // The values need not be of the match's own type: a destination address goes into a DSCP
    // match. Reusing v loses no memory, as the first value is already in the holder.
    ASSERT_EQ(qel_plc_match_append_dst_ipv4(values, &v), 0u);
    qel_plc_match_holder *again = nullptr;
    // A second call on a multi-value match returns the holder it already has, and the two values
    // in it survive.
    EXPECT_EQ(qel_plc_match_set_mv(m, 0, &again), 0u);
    EXPECT_EQ(again, values);
    EXPECT_EQ(qel_plc_match_holder_size(values, &n), 0u);
    EXPECT_EQ(n, 2u);
    // The values are not traced; the match itself is.
    plc_dump_match_info(h);
    EXPECT_EQ(dump_lines(), std::vector<std::string>{"PLEVENT045: Dump info DSCP match DSCP: min[0] max[0]"});

    // The null checks of is_mv, set_mv and get_mv_holder log three different codes. set_mv is
    // called with each of its two pointers null, so its code is counted twice.
    EXPECT_FALSE(qel_plc_match_is_mv(nullptr));
    EXPECT_EQ(mark.count("PLERROR811: Invalid arguments"), 1u);
    EXPECT_EQ(qel_plc_match_set_mv(nullptr, 0, &values), kInvalid);
    EXPECT_EQ(qel_plc_match_set_mv(m, 0, nullptr), kInvalid);
    EXPECT_EQ(mark.count("PLERROR812: Invalid arguments"), 2u);
    EXPECT_EQ(qel_plc_match_get_mv_holder(nullptr), nullptr);
    EXPECT_EQ(mark.count("PLERROR814: Invalid arguments"), 1u);
    // Freed with its values.
    qel_plc_delete_match_holder(h);
}

TEST(PlcHolder, WalksKeepAppendOrderAndFreeingEmpties) {
    qel_plc_match_holder *matches = qel_plc_create_match_holder();
    qel_plc_action_holder *actions = qel_plc_create_action_holder();
    qel_plc_target_holder *targets = qel_plc_create_target_holder();
    std::vector<qel_plc_match *> ms(5);
    // The loop variable is a reference to the pointer, so each append writes straight into the
    // vector, which then holds the matches in append order.
    for (qel_plc_match *&m : ms) ASSERT_EQ(qel_plc_match_append_vlan(matches, &m), 0u);
    qel_plc_match *mv = nullptr;
    qel_plc_match_holder *values = nullptr;
    // Gives the middle match a nested holder with a value. The walk must not descend into it, so
    // it still meets five matches, and emptying the outer holder has to deal with an element that
    // owns others.
    ASSERT_EQ(qel_plc_match_set_mv(ms[2], 0, &values), 0u);
    ASSERT_EQ(qel_plc_match_append_ttl(values, &mv), 0u);
    qel_plc_action *a = nullptr;
    qel_plc_target *t = nullptr;
    // Repeated appends of one type are kept as separate elements, so there is something to free in
    // each of the three holders.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(qel_plc_action_append_police(actions, &a), 0u);
        ASSERT_EQ(qel_plc_target_append_vrf(targets, &t), 0u);
    }
    size_t i = 0;
    // Feeds each result back in to get the next. The index is checked after the loop, because a
    // walk that ended early would pass all the comparisons inside it.
    for (qel_plc_match *m = qel_plc_match_get_next(matches, nullptr); m != nullptr;
         m = qel_plc_match_get_next(matches, m))
        EXPECT_EQ(m, ms[i++]);
    EXPECT_EQ(i, ms.size());
    EXPECT_EQ(qel_plc_match_get_next(nullptr, nullptr), nullptr);
    EXPECT_EQ(qel_plc_action_get_next(nullptr, nullptr), nullptr);
    EXPECT_EQ(qel_plc_target_get_next(nullptr, nullptr), nullptr);

    // One call takes a holder of any of the three kinds through void pointers. It frees the
    // elements but not the holder, which stays usable, and returns null.
    for (void *h : {static_cast<void *>(matches), static_cast<void *>(actions), static_cast<void *>(targets)})
        EXPECT_EQ(qel_plc_delete_queue_members(h), nullptr);
    uint64_t n = 1;
    EXPECT_EQ(qel_plc_match_holder_size(matches, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(qel_plc_action_holder_size(actions, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(qel_plc_target_holder_size(targets, &n), 0u);
    EXPECT_EQ(n, 0u);
    // Emptied holders take elements again.
    ASSERT_EQ(qel_plc_target_append_if(targets, &t), 0u);
    EXPECT_EQ(qel_plc_target_get_next(targets, nullptr), t);

    ErrorMark mark;
    // Covers both ways to get a size call wrong, a null holder and a null count. The three kinds
    // of holder each log their own code, so each is counted once.
    EXPECT_EQ(qel_plc_match_holder_size(nullptr, &n), kInvalid);
    EXPECT_EQ(qel_plc_action_holder_size(actions, nullptr), kInvalid);
    EXPECT_EQ(qel_plc_target_holder_size(nullptr, &n), kInvalid);
    EXPECT_EQ(mark.count("PLERROR203: Null argument"), 1u);
    EXPECT_EQ(mark.count("PLERROR204: Null argument"), 1u);
    EXPECT_EQ(mark.count("PLERROR206: Null argument"), 1u);
    // On null the info calls return null and the set-status calls return kInvalid, so a caller can
    // test the result without checking its element first.
    EXPECT_EQ(qel_plc_op_match_get_info(nullptr), nullptr);
    EXPECT_EQ(qel_plc_op_action_get_info(nullptr), nullptr);
    EXPECT_EQ(qel_plc_op_target_get_info(nullptr), nullptr);
    EXPECT_EQ(qel_plc_shim_match_set_status(nullptr, 0), kInvalid);
    EXPECT_EQ(qel_plc_shim_action_set_status(nullptr, 0), kInvalid);
    EXPECT_EQ(qel_plc_shim_target_set_status(nullptr, 0), kInvalid);
    EXPECT_EQ(qel_plc_delete_queue_members(nullptr), nullptr);
    // The holders outlive the emptying and still have to be deleted. The last call passes null,
    // which the delete must accept.
    qel_plc_delete_match_holder(matches);
    qel_plc_delete_action_holder(actions);
    qel_plc_delete_target_holder(targets);
    qel_plc_delete_match_holder(nullptr);
}

// Takes the last valid type and the first invalid one of each table. UINT32_MAX would be -1 in a
// signed comparison and slip through a check that tests only the upper limit.
TEST(PlcHolder, TypeChecks) {
    EXPECT_TRUE(plc_validate_match_type(0));
    EXPECT_TRUE(plc_validate_match_type(41));
    EXPECT_FALSE(plc_validate_match_type(42));
    EXPECT_TRUE(plc_validate_action_type(54));
    EXPECT_FALSE(plc_validate_action_type(55));
    EXPECT_FALSE(plc_validate_action_type(UINT32_MAX));
}

// ---- Action and target lines, as the policy-map set request writes them ----

struct FilledAction {
    // There is no name member, since these rows are not separate gtest cases; they are appended
    // together to one class.
    cerrno (*append)(qel_plc_action_holder *, qel_plc_action **);
    void (*fill)(qel_plc_action &);
    // A vector because one action can write more than one line: police writes five.
    std::vector<std::string> lines;
};

// The fields get different values so that a mix-up of two of them shows in the text. The leading
// 99 in the datapath rows and the 7 in output_interface fill words that no line prints. The
// 5000000000 in bandwidth does not fit in 32 bits, so a value cut short on its way to the trace
// would be seen.
const FilledAction kFilledActions[] = {
    {qel_plc_action_append_shape,
     [](qel_plc_action &a) { a.u.shape = {3, {1, 1000}, {2, 2000}, {3, 3000}}; },
     {"PLEVENT011: Dump info for shape action shape_type[3], cir: unit[1] val[1000], cbs: unit[2] val[2000], ebs: "
      "unit[3] val[3000]"}},
    {qel_plc_action_append_police,
     [](qel_plc_action &a) {
         // Four pairs of unit and value come first, for CIR, PIR, CBS and EBS, then action and
         // value for conform, exceed and violate. The two classes at the end are printed in
         // hexadecimal, so 0xabc reads abc.
         a.u.police = {{1, 10}, {2, 20}, {3, 30}, {4, 40}, 5, 6, 7, 8, 9, 10, 0xabc, 0xdef};
     },
     {"PLEVENT015: #### Dump info for police action ####",
      "PLEVENT015: CIR unit[1] val[10], PIR unit[2] val[20], CBS unit[3] val[30],",
      "PLEVENT015: EBS unit[4] val[40], conform action[5] val[6], exceed action[7] val[8],",
      "PLEVENT015: violate action[9] val[10] exceed_color_class[abc] conform_color_class[def",
      "PLEVENT015: #### End dump of police action ####"}},
    {qel_plc_action_append_prio_queue, [](qel_plc_action &a) { a.u.prio_queue = {4, {1, 100}, {2, 200}, {3, 300}}; },
     {"PLEVENT016: Dump info priority queue action level[4], rate: unit[1] val[100], burst: unit[2] val[200], size: "
      "unit[3] val[300]"}},
    {qel_plc_action_append_class_queue, [](qel_plc_action &a) { a.u.class_queue = {{1, 100}, {2, 200}}; },
     {"PLEVENT017: Dump info class queue action rate: unit[1] val[100], size: unit[2] val[200]"}},
    {qel_plc_action_append_fair_queue, [](qel_plc_action &a) { a.u.fair_queue = {16, {2, 64}}; },
     {"PLEVENT086: Dump info fair queue actionnumber of flow queue[16] size: unit[2] val[64]"}},
    {qel_plc_action_append_wred,
     [](qel_plc_action &a) {
         // Leaves the third word alone, so the line also shows the weight of 9 that the append
         // wrote.
         a.u.wred.wred_type = 2;
         a.u.wred.ecn_enabled = 1;
     },
     {"PLEVENT019: Dump info WRED action type[2], ecn_enabled[1], exponential_weight[9]"}},
    {qel_plc_action_append_wred_profile, [](qel_plc_action &a) { a.u.wred_profile = {1, 2, 3, 4, 5}; },
     {"PLEVENT020: Dump info WRED profile type[1] value[2] threshold_min[3] threshold_max[4] drop_prob[5]"}},
    {qel_plc_action_append_datapath_copy, [](qel_plc_action &a) { a.u.datapath_copy = {99, 1, 2, 3, 4, 5}; },
     {"PLEVENT022: Dump info datapath copy action id: local[1] app[2] copy: type[3] rate[4] size[5]"}},
    {qel_plc_action_append_datapath_divert, [](qel_plc_action &a) { a.u.datapath_divert = {99, 1, 2, 1}; },
     {"PLEVENT023: Dump info datapath divert action id: local[1] app[2] stateless[1]"}},
    {qel_plc_action_append_output_interface, [](qel_plc_action &a) { a.u.output_interface = {7, 0x5005}; },
     {"PLEVENT024: Dump info ouput interface action ifhandle[0x5005]"}},
    {qel_plc_action_append_set_dst_mac,
     [](qel_plc_action &a) {
         // The zero in the middle must print as a single 0 and must not end the text.
         const uint8_t mac[] = {0xde, 0xad, 0, 0xbe, 0xef, 1};
         std::memcpy(a.u.mac, mac, 6);
     },
     {"PLEVENT028: Dump info Dest Mac action mac[de:ad:0:be:ef:1]"}},
    {qel_plc_action_append_set_src_ip, [](qel_plc_action &a) { v4(a.u.addr, "198.51.100.9"); },
     {"PLEVENT085: Dump info set src IP action: addr[198.51.100.9]"}},
    // Actions 51 to 54 are read by their record's family too.
    {qel_plc_action_append_set_src_ipv4, [](qel_plc_action &a) { v6(a.u.addr, "2001:db8::2"); },
     {"PLEVENT094: Dump info set src IPv4 action: addr[2001:db8::2]"}},
    {qel_plc_action_append_next_hop, [](qel_plc_action &a) { a.u.next_hop.num_next_hops = 2; },
     {"PLEVENT084: Dump info Next Hop action: num_next_hops [2]"}},
    {qel_plc_action_append_bandwidth, [](qel_plc_action &a) { a.u.bandwidth = {{1, 5000000000}, {2, 7}}; },
     {"PLEVENT088: Dump info bandwidth action min: unit[1] val[5000000000], excess: unit[2] val[7]"}},
    {qel_plc_action_append_inspect, [](qel_plc_action &a) { std::strcpy(a.u.inspect, "deep"); },
     {"PLEVENT082: Dump inspect action [deep]"}},
};

TEST(PlcHolderTrace, ActionsAndTargetsInSetOrder) {
    // Builds one policy map with three targets and two classes, and collects the expected lines
    // along the way. The trace goes through the targets first, then the classes in the order they
    // were added, and within a class the actions before the matches. PlcEvents is made just before
    // the request, and the lines are compared before the wait, so the request call itself has to
    // write them. The refused remove-all adds no element and therefore no line.
    EXPECT_IN_CHILD({
        ASSERT_EQ(policy().add(1), 0u);
        ASSERT_EQ(start_services(), 0u);
        const uint32_t client = bound_client(QEL_PLC_CLIENT_TEST, 1);
        qel_plc_olist_attr attr;
        qel_plc_olist_attr_init(&attr);
        qel_plc_olist *list = nullptr;
        ASSERT_EQ(qel_plc_create_pmap_olist(&attr, &list), 0u);
        qel_plc_op_pmap *op = nullptr;
        ASSERT_EQ(qel_plc_olist_create_pmap(list, 0, "qos", uint64_t{1} << 61 | 3, 0, &op), 0u);

        std::vector<std::string> expected;
        qel_plc_target_holder *targets = qel_plc_op_pmap_get_target_holder(op);
        qel_plc_target *t = nullptr;
        ASSERT_EQ(qel_plc_target_append_if(targets, &t), 0u);
        t->u.intf = {1, 0xfeed};
        ASSERT_EQ(qel_plc_target_append_zonepair(targets, &t), 0u);
        std::strcpy(t->u.zonepair, "in-out");
        ASSERT_EQ(qel_plc_target_append_vrf(targets, &t), 0u);
        std::memset(t->u.vrf.name, 'v', sizeof t->u.vrf.name);  // no terminator
        expected.push_back("PLEVENT006: Info for target type interface direction[1] ifhandle[0xfeed]");
        expected.push_back("PLEVENT006: Info for target type zonepair name[in-out]");
        expected.push_back("PLEVENT006: Info for target type vrf name[" + std::string(128, 'v') + "]");

        // One class with every action type as appended, one with filled
        // payloads and a match of its own.
        qel_plc_op_class *all = nullptr;
        ASSERT_EQ(qel_plc_op_pmap_add_iclass(op, 0, 0, &all), 0u);
        for (const ActionRow &r : kActionRows) {
            // Appends the actions with their payloads untouched, so the lines of the table apply
            // as they stand. Rows without lines add nothing to expected.
            qel_plc_action *a = nullptr;
            ASSERT_EQ(r.append(qel_plc_op_class_get_action_holder(all), &a), 0u) << r.name;
            expected.insert(expected.end(), r.lines.begin(), r.lines.end());
        }
        ASSERT_EQ(qel_plc_action_remove_all_of_type(qel_plc_op_class_get_action_holder(all), 1), kNotPermitted);
        qel_plc_op_class *filled = nullptr;
        ASSERT_EQ(qel_plc_op_pmap_add_iclass(op, 0, 0, &filled), 0u);
        for (const FilledAction &f : kFilledActions) {
            qel_plc_action *a = nullptr;
            ASSERT_EQ(f.append(qel_plc_op_class_get_action_holder(filled), &a), 0u);
            // Filled after the append, which would otherwise lay its presets over the values. The
            // lines are added in the same order as the actions, because the vectors are compared
            // position by position.
            f.fill(*a);
            expected.insert(expected.end(), f.lines.begin(), f.lines.end());
        }
        qel_plc_match *m = nullptr;
        ASSERT_EQ(qel_plc_match_append_l2cos(qel_plc_op_class_get_match_holder(filled), &m), 0u);
        expected.push_back("PLEVENT048: Dump info L2COS match L2COS: min[-1] max[-1]");

        PlcEvents events;
        const qel_async_req req = request_for();
        qel_async_handle h{};
        ASSERT_EQ(qel_plc_olist_pmap_set_async(client, list, &req, &h), 0u);
        EXPECT_EQ(dump_lines(), expected);
        ASSERT_EQ(qel_async_wait(&h), 0u);
        qel_plc_olist_result result{};
        ASSERT_EQ(qel_plc_olist_pmap_get_result(&h, &result), 0u);
        EXPECT_EQ(qel_plc_delete_pmap_olist(&list), 0u);
        unbind(client);
        stop_services();
    });
}

}  // namespace
}  // namespace qel::nettest
