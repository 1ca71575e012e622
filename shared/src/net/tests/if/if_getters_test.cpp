// Single-interface reads: every getter's route to the shim and its argument
// failures, the Ethernet, encapsulation and layer-2 rules, the deleted test,
// the redirect, the property test, handle by name and the printable names.
#include <qel/qel_if.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "if_test_util.h"

namespace qel::nettest {
namespace {

// Exercises the qel_if read functions against test shims held in process. A test adds a shim,
// primes attributes, properties, names or redirects on it, binds an application, reads through the
// public call and then looks at the return code, the shim's call log and the errors recorded since
// an ErrorMark. The kGetters table feeds one parameterised test that checks the common route and
// failures, and the later tests take the rules that differ between getters. Order matters: the
// shim goes in before the bind, and the application is destroyed before its shim is deregistered.
// The last two table tests call pure helpers and need no shim at all.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

using Read = std::function<cerrno(uint32_t app, uint64_t ifh, bool null_out)>;

// One row per getter. The codes are strings to look for in the recorded errors, while the return
// value expected for all three argument failures is QEL_IF_ERR_INVALID.
struct GetterCase {
    const char *name;
    qel_if_attr attr;
    uint64_t len;          // what the shim is handed
    const char *app_code;  // nullptr: the getter retains through qel_if_retain_client_ctx alone
    // Expected when the interface handle is 0; the test looks for it in quotes, followed by the
    // handle.
    const char *if_code;
    // Expected when the output pointer is null; unlike if_code it is looked for without quotes.
    const char *arg_code;
    Read read;
};

// Adapts a getter with a typed output pointer to Read. T has to be the getter's own output type.
// The storage belongs to the closure type, so rows with the same T and function type share one
// variable per thread; that does no harm because the table test never looks at the value.
template <class T, class Fn>
Read fixed(Fn fn) {
    return [fn](uint32_t app, uint64_t ifh, bool null_out) {
        static thread_local T out;
        return fn(app, ifh, null_out ? nullptr : &out);
    };
}

// Adapts a getter that takes a buffer and its length. The length given here is also the one the
// shim should see, so it must equal the row's len, and it must not exceed the 256 bytes of buf.
template <class Fn>
Read buffer(Fn fn, uint32_t len) {
    return [fn, len](uint32_t app, uint64_t ifh, bool null_out) {
        static thread_local char buf[256];
        return fn(app, ifh, null_out ? nullptr : buf, len);
    };
}

// The name becomes part of the test name, so it has to be unique and made of letters, digits and
// underscores. A new getter needs a row here to be covered by the table test.
const GetterCase kGetters[] = {
    {"is_layer2", QEL_IF_ATTR_IS_LAYER2, 1, "IFERROR54", "IFERROR55", "IFERROR56", fixed<uint8_t>(qel_if_is_layer2)},
    {"base_if", QEL_IF_ATTR_BASE_IF, 8, "IFERROR59", "IFERROR60", "IFERROR61",
     fixed<uint64_t>(qel_if_get_base_interface)},
    {"type", QEL_IF_ATTR_IF_TYPE, 4, "IFERROR62", "IFERROR63", "IFERROR64", fixed<uint32_t>(qel_if_get_type)},
    {"phys_loc", QEL_IF_ATTR_PHYS_LOC, 24, "IFERROR83", "IFERROR84", "IFERROR85",
     fixed<qel_if_physical_loc>(qel_if_get_physical_loc)},
    {"encap", QEL_IF_ATTR_IF_ENCAP, 4, "IFERROR65", "IFERROR66", "IFERROR67", fixed<uint32_t>(qel_if_get_encap)},
    {"oper_state", QEL_IF_ATTR_OPER_STATE, 4, "IFERROR68", "IFERROR69", "IFERROR70",
     fixed<uint32_t>(qel_if_get_oper_state)},
    {"admin_state", QEL_IF_ATTR_ADMIN_STATE, 4, "IFERROR71", "IFERROR72", "IFERROR73",
     fixed<uint32_t>(qel_if_get_admin_state)},
    {"name", QEL_IF_ATTR_IF_NAME, 64, "IFERROR74", "IFERROR75", "IFERROR76", buffer(qel_if_get_name, 64)},
    {"short_name", QEL_IF_ATTR_IF_SHORT_NAME, 100, "IFERROR77", "IFERROR78", "IFERROR79",
     buffer(qel_if_get_short_name, 100)},
    {"snmp_index", QEL_IF_ATTR_SNMP_INDEX, 8, "IFERROR92", "IFERROR93", "IFERROR94",
     fixed<uint64_t>(qel_if_get_snmp_if_index)},
    {"unidir", QEL_IF_ATTR_UNIDIR_MODE, 4, "IFERROR95", "IFERROR96", "IFERROR97",
     fixed<uint32_t>(qel_if_get_unidir_mode)},
    {"mtu", QEL_IF_ATTR_MTU, 4, "IFERROR80", "IFERROR81", "IFERROR82", fixed<uint32_t>(qel_if_get_mtu)},
    {"tx_bw", QEL_IF_ATTR_TX_BANDWIDTH, 4, "IFERROR86", "IFERROR87", "IFERROR88",
     fixed<uint32_t>(qel_if_get_tx_bandwidth)},
    {"rx_bw", QEL_IF_ATTR_RX_BANDWIDTH, 4, "IFERROR89", "IFERROR90", "IFERROR91",
     fixed<uint32_t>(qel_if_get_rx_bandwidth)},
    {"duplex", QEL_IF_ATTR_DUPLEX_MODE, 4, "IFERROR98", "IFERROR99", "IFERROR100",
     fixed<uint32_t>(qel_if_get_ether_duplex_mode)},
    {"mac", QEL_IF_ATTR_MAC_ADDR, 6, "IFERROR101", "IFERROR102", "IFERROR103",
     [](uint32_t app, uint64_t ifh, bool null_out) {
         // The getter takes no length, so the array must have the full 6 bytes that the shim is
         // handed.
         uint8_t mac[6];
         return qel_if_get_ether_mac_address(app, ifh, null_out ? nullptr : mac);
     }},
    {"max_mac_filters", QEL_IF_ATTR_MAX_MAC_FILTERS, 4, "IFERROR104", "IFERROR105", "IFERROR106",
     fixed<uint32_t>(qel_if_get_max_mac_filters)},
    {"statistics", QEL_IF_ATTR_STATISTICS, 152, "IFERROR310", "IFERROR311", "IFERROR312",
     fixed<qel_if_statistics>(qel_if_get_statistics)},
    {"description", QEL_IF_ATTR_IF_DESCRIPTION, 200, "IFERROR454", "IFERROR442", "IFERROR455",
     buffer(qel_if_get_description, 200)},
    {"dot1q", QEL_IF_ATTR_ENCAP_DOT1Q, 12, "IFERROR479", "IFERROR453", "IFERROR456",
     fixed<qel_if_encap_dot1q>(qel_if_get_encap_dot1q)},
    {"vrf", QEL_IF_ATTR_VRF, 40, "IFERROR447", "IFERROR448", "IFERROR449", fixed<qel_if_vrf>(qel_if_get_vrf)},
    {"bd", QEL_IF_ATTR_BD, 72, "IFERROR370", "IFERROR371", "IFERROR372", fixed<qel_if_bd>(qel_if_get_bd)},
    {"stat_count", QEL_IF_ATTR_SUPPORTED_STAT_COUNT, 8, "IFERROR511", "IFERROR512", "IFERROR513",
     fixed<uint64_t>(qel_if_get_stat_count)},
    {"stat_supported", QEL_IF_ATTR_STAT_SUPPORTED, 16, "IFERROR492", "IFERROR385", "IFERROR386",
     [](uint32_t app, uint64_t ifh, bool null_out) {
         // The getter counts elements and the shim bytes: 4 entries of 4 bytes give the 16 in this
         // row's len.
         uint32_t list[4];
         return qel_if_get_stat_supported(app, ifh, null_out ? nullptr : list, 4);
     }},
    {"speed", QEL_IF_ATTR_SPEED, 4, "IFERROR550", "IFERROR551", "IFERROR552", fixed<uint32_t>(qel_if_get_speed)},
    {"speed_max", QEL_IF_ATTR_SPEED_MAX, 4, "IFERROR563", "IFERROR564", "IFERROR565",
     fixed<uint32_t>(qel_if_get_speed_max)},
    {"in_fc", QEL_IF_ATTR_INPUT_FLOW_CONTROL, 4, "IFERROR566", "IFERROR567", "IFERROR568",
     fixed<uint32_t>(qel_if_get_input_flow_control)},
    {"out_fc", QEL_IF_ATTR_OUTPUT_FLOW_CONTROL, 4, "IFERROR569", "IFERROR570", "IFERROR571",
     fixed<uint32_t>(qel_if_get_output_flow_control)},
    {"autoneg", QEL_IF_ATTR_AUTO_NEGOTIATION, 4, "IFERROR576", "IFERROR577", "IFERROR578",
     fixed<uint32_t>(qel_if_get_auto_negotiation)},
    {"pc_id", QEL_IF_ATTR_PC_ID, 8, nullptr, "IFERROR745", "IFERROR758", fixed<uint64_t>(qel_if_get_port_channel_id)},
    {"pc_priority", QEL_IF_ATTR_PC_PRIORITY, 2, nullptr, "IFERROR746", "IFERROR759",
     fixed<uint16_t>(qel_if_get_port_channel_member_priority)},
    {"pc_mode", QEL_IF_ATTR_PC_MODE, 4, nullptr, "IFERROR747", "IFERROR760",
     fixed<uint32_t>(qel_if_get_port_channel_member_mode)},
};

// Helpers shared by the plain tests and by the two parameterised fixtures derived from it.
class IfGettersTest : public IfTest {
protected:
    // An application bound with the options given.
    static uint32_t bind_with(uint32_t options) {
        // Static storage keeps the address given to attr_with valid after this function returns.
        static thread_local uint32_t scope = 7;
        qel_if_bind_attr attr = attr_with(&scope);
        attr.options = options;
        uint32_t h = 0;
        // A failed bind shows up as handle 0, which is why callers assert that the result is not
        // 0.
        return qel_if_bind(&h, "getters app", &attr) == 0 ? h : 0;
    }
    // An up Ethernet interface of encapsulation 5, not layer 2.
    static void ethernet(TestIfShim &s, uint64_t ifh, uint32_t type = QEL_IF_TYPE_ETHERNET,
                         uint32_t state = QEL_IF_OPER_STATE_UP, uint32_t encap = QEL_IF_ENCAP_DOT1Q) {
        s.set_attr(ifh, QEL_IF_ATTR_IF_TYPE, type);
        s.set_attr(ifh, QEL_IF_ATTR_OPER_STATE, state);
        s.set_attr(ifh, QEL_IF_ATTR_IF_ENCAP, encap);
        // The value's type sets the stored length, so the flag is written as one byte, the length
        // the is_layer2 row expects.
        s.set_attr(ifh, QEL_IF_ATTR_IS_LAYER2, uint8_t{0});
    }
    // Lists the logged attributes in call order, including the type, state, encapsulation and
    // layer-2 reads a getter makes for its own rules. The log grows over the whole test, so a
    // caller interested in one call has to note the size beforehand.
    static std::vector<qel_if_attr> reads_of(TestIfShim &s) {
        std::vector<qel_if_attr> out;
        for (const auto &c : s.attr_calls()) out.push_back(c.attr);
        return out;
    }
};

class IfGetterTable : public IfGettersTest, public ::testing::WithParamInterface<GetterCase> {};

// Makes one good read and then breaks one argument at a time: application, interface handle,
// output pointer. Slot 1 is used so that the handle has a shim index other than 0; the bind fills
// the free slot 0 with the default shim.
TEST_P(IfGetterTable, ReachesTheShimOrFailsBeforeIt) {
    const GetterCase &g = GetParam();
    TestIfShim &s = add_shim(1);
    const uint64_t ifh = s.handle(5);
    // Meets the preconditions of all rows at once: Ethernet type and up state for speed and
    // duplex, 802.1Q encapsulation for dot1q, not layer 2 for vrf.
    ethernet(s, ifh);
    // For the type, encap, oper_state and is_layer2 rows this replaces the value just primed.
    // Their reads still have to return 0, so a getter passes on what the shim gives without
    // checking its range.
    s.set_attr(ifh, g.attr, std::vector<uint8_t>(g.len, 0xab).data(), g.len);
    const uint32_t app = bind();
    ASSERT_NE(app, 0u);

    EXPECT_EQ(g.read(app, ifh, false), 0u);
    const auto calls = s.attr_calls();
    ASSERT_FALSE(calls.empty());
    // Only the last call is compared, because getters with a rule read other attributes first:
    // speed asks for the type and the state before the speed itself.
    EXPECT_EQ(calls.back().attr, g.attr);
    EXPECT_EQ(calls.back().len, g.len);
    EXPECT_EQ(calls.back().ifh, ifh);

    // Taken after the good read, so that the comparison below shows that none of the three bad
    // calls got as far as the shim.
    const uint32_t before = s.attr_reads();
    {
        // A fresh mark in its own block limits the counts to this one failing call.
        test::ErrorMark mark;
        EXPECT_EQ(g.read(app + 0x100, ifh, false), QEL_IF_ERR_INVALID);
        // IFERROR422 comes from the shared retain step. Rows without an app_code record it alone,
        // the two speed getters record it together with their own code, and the others record just
        // their own.
        const bool client_ctx =
            g.app_code == nullptr || g.attr == QEL_IF_ATTR_SPEED || g.attr == QEL_IF_ATTR_SPEED_MAX;
        EXPECT_EQ(mark.count("IFERROR422"), client_ctx ? 1u : 0u);
        if (g.app_code != nullptr) {
            EXPECT_EQ(mark.count(g.app_code), 1u);
        }
    }
    {
        test::ErrorMark mark;
        EXPECT_EQ(g.read(app, 0, false), QEL_IF_ERR_INVALID);
        EXPECT_EQ(mark.count(std::string("\"") + g.if_code + "\": invalid if handle, ifh=0x0"), 1u);
    }
    {
        test::ErrorMark mark;
        EXPECT_EQ(g.read(app, ifh, true), QEL_IF_ERR_INVALID);
        EXPECT_EQ(mark.count(std::string(g.arg_code) + ": invalid arguments"), 1u);
    }
    EXPECT_EQ(s.attr_reads(), before);
    // The one reference left is the bind's own, so neither the good read nor the failed ones kept
    // one.
    EXPECT_EQ(qel_if_get_app_handle_refcount(app), 1u);
    // Destroy takes a pointer to the handle and app is const, so it gets a copy.
    uint32_t h = app;
    qel_if_destroy(&h);
}

INSTANTIATE_TEST_SUITE_P(AllGetters, IfGetterTable, ::testing::ValuesIn(kGetters),
                         [](const auto &info) { return std::string(info.param.name); });

// The buffer really has 256 bytes, so the refusal rests on the length argument alone. 63 and 199
// are one less than the 64 and 200 that the table test passes for the name and the description.
TEST_F(IfGettersTest, ShortBuffersAreRefused) {
    TestIfShim &s = add_shim(0);
    uint32_t app = bind();
    char buf[256];
    EXPECT_EQ(qel_if_get_name(app, s.handle(1), buf, 63), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_get_short_name(app, s.handle(1), buf, 63), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_get_description(app, s.handle(1), buf, 199), QEL_IF_ERR_INVALID);
    EXPECT_EQ(s.attr_reads(), 0u);
    qel_if_destroy(&app);
}

TEST_F(IfGettersTest, EmptySlotIsNotFound) {
    // Not read by the test; it occupies slot 0, where the bind would otherwise put the default
    // shim.
    add_shim(0);
    uint32_t app = bind();
    test::ErrorMark mark;
    uint32_t mtu = 0;
    // The shim index sits in the top three bits, so this handle, 0x6000000000000001, points at
    // slot 3, which is empty. The shift needs the 64-bit operand, as an int cannot be shifted by
    // 61.
    const uint64_t orphan = uint64_t{3} << 61 | 1;
    EXPECT_EQ(qel_if_get_mtu(app, orphan, &mtu), QEL_IF_ERR_NOT_FOUND);
    EXPECT_EQ(qel_if_get_speed(app, orphan, &mtu), QEL_IF_ERR_NOT_FOUND);
    // One record per call. Speed stops at its first failed read and does not go on to record the
    // others.
    EXPECT_EQ(mark.count("\"IFERROR287\": shim=3"), 2u);
    qel_if_destroy(&app);
}

// Ethernet-and-up getters and maximum speed over type x state.
struct EthernetCase {
    uint32_t type;
    uint32_t state;
    cerrno up_rule;    // duplex, speed, flow controls, auto-negotiation
    cerrno type_rule;  // maximum speed
};

class IfEthernetRules : public IfGettersTest, public ::testing::WithParamInterface<EthernetCase> {};

// Type 4 is Ethernet and 6 is not; state 0 is up and 1 is down. The type is judged before the
// state: type 6 in state 1 gives QEL_NO_HANDLER, not QEL_IF_ERR_DOWN. Maximum speed ignores the
// state, so type 4 in state 1 still returns 0 for it.
TEST_P(IfEthernetRules, TypeAndState) {
    const EthernetCase &c = GetParam();
    TestIfShim &s = add_shim(0);
    const uint64_t ifh = s.handle(9);
    ethernet(s, ifh, c.type, c.state);
    // All six have to be primed, because a read of an attribute that was never set also returns
    // QEL_NO_HANDLER and could not be told from the type rule.
    for (qel_if_attr a : {QEL_IF_ATTR_DUPLEX_MODE, QEL_IF_ATTR_SPEED, QEL_IF_ATTR_SPEED_MAX,
                          QEL_IF_ATTR_INPUT_FLOW_CONTROL, QEL_IF_ATTR_OUTPUT_FLOW_CONTROL, QEL_IF_ATTR_AUTO_NEGOTIATION})
        s.set_attr(ifh, a, uint32_t{42});
    uint32_t app = bind();
    uint32_t v = 0;
    EXPECT_EQ(qel_if_get_ether_duplex_mode(app, ifh, &v), c.up_rule);
    EXPECT_EQ(qel_if_get_speed(app, ifh, &v), c.up_rule);
    EXPECT_EQ(qel_if_get_input_flow_control(app, ifh, &v), c.up_rule);
    EXPECT_EQ(qel_if_get_output_flow_control(app, ifh, &v), c.up_rule);
    EXPECT_EQ(qel_if_get_auto_negotiation(app, ifh, &v), c.up_rule);
    EXPECT_EQ(qel_if_get_speed_max(app, ifh, &v), c.type_rule);
    qel_if_destroy(&app);
}

INSTANTIATE_TEST_SUITE_P(TypeByState, IfEthernetRules,
                         ::testing::Values(EthernetCase{4, 0, 0, 0}, EthernetCase{4, 1, QEL_IF_ERR_DOWN, 0},
                                           EthernetCase{6, 0, QEL_NO_HANDLER, QEL_NO_HANDLER},
                                           EthernetCase{6, 1, QEL_NO_HANDLER, QEL_NO_HANDLER}));

TEST_F(IfGettersTest, EncapsulationAndLayer2Rules) {
    TestIfShim &s = add_shim(0);
    uint32_t app = bind();
    struct Row {
        uint32_t encap;
        cerrno mac, dot1q;
    };
    // The MAC address is given for encapsulations 5, 6 and 10 and the 802.1Q data for 5 alone; 3
    // gets neither.
    for (const Row &r : {Row{5, 0, 0}, Row{6, 0, QEL_NO_HANDLER}, Row{10, 0, QEL_NO_HANDLER},
                         Row{3, QEL_NO_HANDLER, QEL_NO_HANDLER}}) {
        // A handle of its own for each row, 105, 106, 110 and 103, keeps values primed for one row
        // out of the next.
        const uint64_t ifh = s.handle(100 + r.encap);
        ethernet(s, ifh, 4, 0, r.encap);
        s.set_attr(ifh, QEL_IF_ATTR_MAC_ADDR, "\x01\x02\x03\x04\x05\x06", 6);
        s.set_attr(ifh, QEL_IF_ATTR_ENCAP_DOT1Q, qel_if_encap_dot1q{});
        uint8_t mac[6] = {};
        qel_if_encap_dot1q d{};
        EXPECT_EQ(qel_if_get_ether_mac_address(app, ifh, mac), r.mac) << r.encap;
        // Marks the end of the log so far, so that the count below covers only the 802.1Q getter
        // and not earlier rows.
        const size_t seen = reads_of(s).size();
        EXPECT_EQ(qel_if_get_encap_dot1q(app, ifh, &d), r.dot1q) << r.encap;
        const std::vector<qel_if_attr> reads = reads_of(s);
        const size_t dot1q_reads =
            size_t(std::count(reads.begin() + long(seen), reads.end(), QEL_IF_ATTR_ENCAP_DOT1Q));
        EXPECT_EQ(dot1q_reads, r.dot1q == 0 ? 1u : 0u) << "no 802.1Q read unless the encapsulation is 5";
    }
    const uint64_t l2 = s.handle(200);
    s.set_attr(l2, QEL_IF_ATTR_IS_LAYER2, uint8_t{1});
    // Primed while the layer-2 flag is 1, so the first refusal can come only from the flag;
    // clearing it makes the same read succeed.
    s.set_attr(l2, QEL_IF_ATTR_VRF, qel_if_vrf{});
    qel_if_vrf vrf{};
    EXPECT_EQ(qel_if_get_vrf(app, l2, &vrf), QEL_NO_HANDLER);
    s.set_attr(l2, QEL_IF_ATTR_IS_LAYER2, uint8_t{0});
    EXPECT_EQ(qel_if_get_vrf(app, l2, &vrf), 0u);
    qel_if_destroy(&app);
}

// No attribute is set on this interface, so both reads fail in the shim. The location must come
// back zeroed even so, and the statistics getter must add a record of its own for the failure.
TEST_F(IfGettersTest, PhysicalLocationIsZeroedAndStatisticsFailuresRecorded) {
    TestIfShim &s = add_shim(0);
    uint32_t app = bind();
    const uint64_t ifh = s.handle(1);
    qel_if_physical_loc loc;
    // Filled with ones so that the zeros seen later must have been written by the getter; level[4]
    // is checked as the last element.
    std::memset(&loc, 0xff, sizeof loc);
    EXPECT_EQ(qel_if_get_physical_loc(app, ifh, &loc), QEL_NO_HANDLER);
    EXPECT_EQ(loc.match_flags, 0);
    EXPECT_EQ(loc.level[4], 0u);
    test::ErrorMark mark;
    qel_if_statistics st;
    EXPECT_EQ(qel_if_get_statistics(app, ifh, &st), QEL_NO_HANDLER);
    EXPECT_EQ(mark.count("\"IFERROR317\""), 1u);
    qel_if_destroy(&app);
}

// Compares an application that may read deleted interfaces with one that may not, on a shim that
// can answer the property test and on one that cannot.
TEST_F(IfGettersTest, DeletedInterfaces) {
    TestIfShim &with = add_shim(0, {.has_property = true});
    TestIfShim &without = add_shim(1);
    const uint64_t gone = with.handle(1), other = without.handle(1);
    with.set_attr(gone, QEL_IF_ATTR_MTU, uint32_t{1500});
    without.set_attr(other, QEL_IF_ATTR_MTU, uint32_t{9000});
    with.set_property(gone, QEL_IF_PROP_DELETED, true);

    uint32_t lenient = bind();  // default options allow deleted reads
    uint32_t mtu = 0;
    EXPECT_EQ(qel_if_get_mtu(lenient, gone, &mtu), 0u);
    // With deleted reads allowed the shim is not even asked, so the option also saves a call.
    EXPECT_EQ(with.property_tests(), 0u);

    uint32_t strict = bind_with(0);
    ASSERT_NE(strict, 0u);
    {
        test::ErrorMark mark;
        // The MTU is primed and was readable a moment ago, so the refusal comes from the deleted
        // test.
        EXPECT_EQ(qel_if_get_mtu(strict, gone, &mtu), QEL_IF_ERR_INVALID);
        EXPECT_EQ(mark.count("IFERROR530: Attempted to access attributes for deleted interface"), 1u);
        uint8_t yes = 0;
        // The property query is not subject to the deleted test, so a strict application can still
        // find out why its read was refused.
        EXPECT_EQ(qel_if_has_property(strict, gone, QEL_IF_PROP_DELETED, &yes), 0u);
        EXPECT_EQ(yes, 1);
    }
    {
        // No has-property operation: each read records it, then proceeds.
        test::ErrorMark mark;
        EXPECT_EQ(qel_if_get_mtu(strict, other, &mtu), 0u);
        EXPECT_EQ(qel_if_get_mtu(strict, other, &mtu), 0u);
        EXPECT_EQ(mtu, 9000u);
        EXPECT_EQ(mark.count("\"IFERROR531\": shim=1, unsupported functionality called"), 2u);
    }
    // A failing has-property stops the read with its code.
    with.answer_has_property(QEL_IF_ERR_NO_MEMORY);
    // The interface is still marked deleted, but the failure of the test itself wins: the caller
    // gets QEL_IF_ERR_NO_MEMORY and not QEL_IF_ERR_INVALID.
    EXPECT_EQ(qel_if_get_mtu(strict, gone, &mtu), QEL_IF_ERR_NO_MEMORY);
    qel_if_destroy(&lenient);
    qel_if_destroy(&strict);
}

TEST_F(IfGettersTest, Redirects) {
    TestIfShim &owner = add_shim(0, {.attr_redirect = true});
    TestIfShim &target = add_shim(2);
    const uint64_t ifh = owner.handle(4);
    owner.set_attr(ifh, QEL_IF_ATTR_MTU, uint32_t{1500});
    // Stored in shim 2 under the owner's handle, since a redirected read passes the handle on
    // unchanged. The different value shows which shim answered.
    target.set_attr(ifh, QEL_IF_ATTR_MTU, uint32_t{9216});
    uint32_t app = bind();
    IfEvents events;
    uint32_t mtu = 0;

    // A redirect to the owner's own index is an ordinary read: the value is the owner's 1500 and
    // no event is traced.
    owner.set_redirect(ifh, QEL_IF_ATTR_MTU, 0);
    EXPECT_EQ(qel_if_get_mtu(app, ifh, &mtu), 0u);
    EXPECT_EQ(mtu, 1500u);
    EXPECT_EQ(events.count("IFEVENT33"), 0u);

    owner.set_redirect(ifh, QEL_IF_ATTR_MTU, 2);
    EXPECT_EQ(qel_if_get_mtu(app, ifh, &mtu), 0u);
    EXPECT_EQ(mtu, 9216u);
    EXPECT_EQ(events.count("IFEVENT33: shim 0 attr 'mtu' ifh 0x4 redirected to shim 2"), 1u);

    // 5 fits the three index bits of a handle but names an empty slot, while 9 is beyond what they
    // can hold. Both must end in the same error.
    for (uint32_t to : {5u, 9u}) {
        owner.set_redirect(ifh, QEL_IF_ATTR_MTU, to);
        test::ErrorMark mark;
        EXPECT_EQ(qel_if_get_mtu(app, ifh, &mtu), QEL_IF_ERR_NOT_FOUND);
        EXPECT_EQ(mark.count("\"IFERROR382\""), 1u);
    }
    // A failing redirect operation ends the read with its own code; there is no fallback to the
    // owner's value.
    owner.answer_redirect(QEL_IF_ERR_NO_MEMORY);
    test::ErrorMark mark;
    EXPECT_EQ(qel_if_get_mtu(app, ifh, &mtu), QEL_IF_ERR_NO_MEMORY);
    EXPECT_EQ(mark.count("\"IFERROR356\": shim=0"), 1u);
    qel_if_destroy(&app);
}

TEST_F(IfGettersTest, PropertyAndAttributeKinds) {
    TestIfShim &s = add_shim(0, {.has_property = true});
    TestIfShim &bare = add_shim(1);
    const uint64_t ifh = s.handle(1);
    s.set_property(ifh, QEL_IF_PROP_DELETED, true);
    uint32_t app = bind();
    // Starts as neither 0 nor 1, so the 1 expected next must have been written by the call.
    uint8_t yes = 0xee;
    EXPECT_EQ(qel_if_has_attribute(app, ifh, &yes, QEL_IF_ATTR_KIND_DELETED), 0u);
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(qel_if_has_attribute(app, ifh, &yes, QEL_IF_ATTR_KIND_HIDDEN), 0u);
    EXPECT_EQ(yes, 0);
    {
        test::ErrorMark mark;
        EXPECT_EQ(qel_if_has_attribute(app, ifh, &yes, 4), QEL_IF_ERR_INVALID);
        EXPECT_EQ(mark.count("IFERROR533: passed invalid attribute"), 1u);
    }
    test::ErrorMark mark;
    // An explicit query on a shim without the operation fails, whereas the deleted test inside a
    // read records the same code and lets the read go on.
    EXPECT_EQ(qel_if_has_property(app, bare.handle(1), QEL_IF_PROP_VISIBLE, &yes), QEL_NO_HANDLER);
    EXPECT_EQ(mark.count("\"IFERROR531\""), 1u);
    EXPECT_EQ(qel_if_has_property(app, 0, QEL_IF_PROP_VISIBLE, &yes), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_has_property(app, ifh, QEL_IF_PROP_VISIBLE, nullptr), QEL_IF_ERR_INVALID);
    qel_if_destroy(&app);
}

TEST_F(IfGettersTest, ScopeAndHandleByName) {
    add_shim(1);
    // A bind with slot 0 free takes the Linux default shim there.
    uint32_t no_shim0 = bind();
    uint64_t ifh = 0;
    // The shim added in slot 1 plus the default one that the bind put in slot 0.
    EXPECT_EQ(qel_if_get_num_shim_reg(), 2u);
    EXPECT_EQ(qel_if_get_handle(no_shim0, "no-such-link", &ifh), 0xa0000013u);
    qel_if_destroy(&no_shim0);
    // Empties slot 0 so that a test shim that resolves names can take it; the application using
    // the default shim is destroyed first.
    EXPECT_EQ(qel_if_shim_deregister(0), 0u);
    TestIfShim &named = add_shim(0, {.get_handle_by_name = true});
    named.set_name("eth0", named.handle(3));
    uint32_t app = bind();
    EXPECT_EQ(qel_if_get_handle(app, "eth0", &ifh), 0u);
    EXPECT_EQ(ifh, named.handle(3));
    EXPECT_EQ(qel_if_get_handle(app, nullptr, &ifh), QEL_IF_ERR_INVALID);
    uint32_t scope = 0;
    EXPECT_EQ(qel_if_get_scope(app, &scope), 0u);
    EXPECT_EQ(qel_if_get_scope(app, nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_get_scope(app + 0x100, &scope), QEL_IF_ERR_INVALID);
    qel_if_destroy(&app);

    named.deregister();
    add_shim(0);
    // Same name, but the shim now in slot 0 was added without the name operation, so the lookup
    // has no handler.
    uint32_t plain = bind();
    EXPECT_EQ(qel_if_get_handle(plain, "eth0", &ifh), QEL_NO_HANDLER);
    qel_if_destroy(&plain);
}

// Flags 0 match anything. With 0x01 a single level decides: level[3], or level[4] if 0x20 is set
// too, so 0x21 and 0x3f accept {9,9,9,9,5} although the other four differ. Without 0x01 the
// flagged levels must agree together: 0x06 takes {1,2,9,9,9} but not {1,9,9,9,9}, where level[0]
// alone agrees.
TEST(IfPhysicalLocMatch, Flags) {
    qel_if_physical_loc loc{0, {}, {1, 2, 3, 4, 5}};
    struct Row {
        uint8_t flags;
        uint32_t level[5];
        bool match;
    };
    const Row rows[] = {
        {0x00, {9, 9, 9, 9, 9}, true},  {0x01, {9, 9, 9, 4, 9}, true},  {0x01, {9, 9, 9, 9, 5}, false},
        {0x21, {9, 9, 9, 9, 5}, true},  {0x3f, {9, 9, 9, 9, 5}, true},  {0x21, {1, 2, 3, 4, 9}, false},
        {0x06, {1, 2, 9, 9, 9}, true},  {0x06, {1, 9, 9, 9, 9}, false}, {0x3e, {1, 2, 3, 4, 5}, true},
        {0x20, {9, 9, 9, 9, 5}, true},  {0x10, {9, 9, 9, 5, 9}, false},
    };
    for (const Row &r : rows) {
        // The flags that count are those of the first argument. loc has flags 0, which would match
        // every row if they were the ones used.
        qel_if_physical_loc f{r.flags, {}, {r.level[0], r.level[1], r.level[2], r.level[3], r.level[4]}};
        EXPECT_EQ(qel_if_iterator_physical_loc_match(&f, &loc), r.match) << int(r.flags);
    }
    EXPECT_FALSE(qel_if_iterator_physical_loc_match(nullptr, &loc));
    // As a filter loc would match anything, so the false result is due to the null location.
    EXPECT_FALSE(qel_if_iterator_physical_loc_match(&loc, nullptr));
}

// Rows sit at the edges of the tables: the last valid value, the one after it (29 and 30 for
// types, 35 and 36 for statistics) and negative values, which must not be used as an index.
TEST(IfPrintableNames, Table) {
    struct Row {
        const char *(*fn)(int);
        int value;
        const char *name;
    };
    const Row rows[] = {
        {qel_if_get_printable_type, 0, "QEL_IF_TYPE_UNSUPPORTED"},
        {qel_if_get_printable_type, 4, "QEL_IF_TYPE_ETHERNET"},
        {qel_if_get_printable_type, 29, "QEL_IF_TYPE_VFI"},
        {qel_if_get_printable_type, 30, "Invalid Attribute"},
        {qel_if_get_printable_type, -1, "Invalid Attribute"},
        {qel_if_get_printable_encap, 5, "QEL_IF_ENCAP_DOT1Q"},
        {qel_if_get_printable_encap, 12, "QEL_IF_ENCAP_MPLS"},
        {qel_if_get_printable_encap, 13, "Invalid Attribute"},
        {qel_if_get_printable_oper_state, 1, "down"},
        {qel_if_get_printable_oper_state, 2, "Invalid Attribute"},
        {qel_if_get_printable_admin_state, 0, "admin up"},
        {qel_if_get_printable_unidir_mode, 2, "QEL_IF_UNIDIR_RECV_ONLY"},
        {qel_if_get_printable_encap_dot1q, 3, "QEL_IF_ENCAP_DOT1Q_QINANY"},
        {qel_if_get_printable_encap_dot1q, 4, "Invalid Attribute"},
        {qel_if_get_printable_duplex_mode, 2, "QEL_IF_AUTO_DUPLEX"},
        {qel_if_get_printable_flow_control, 2, "QEL_IF_FLOW_CONTROL_DESIRED"},
        {qel_if_get_printable_auto_negotiation, 1, "QEL_IF_AUTO_NEGOTIATION_ON"},
        {qel_if_get_printable_auto_negotiation, -5, "Invalid Attribute"},
        {qel_if_get_printable_stat, 10, "QEL_IF_STAT_RX_PKTS_DISCARD"},
        {qel_if_get_printable_stat, 27, "QEL_IF_STAT_TX_PKTS_DISCARDS"},
        {qel_if_get_printable_stat, 35, "QEL_IF_STAT_TX_PKTS_COLLISIONS"},
        {qel_if_get_printable_stat, 36, "Invalid Attribute"},
        {qel_if_get_printable_stat, -1, "Invalid Attribute"},
    };
    for (const Row &r : rows) EXPECT_STREQ(r.fn(r.value), r.name) << r.value;
    EXPECT_STREQ(qel_if_attr_type_to_string(QEL_IF_ATTR_PC_ID_FROM_HANDLE), "pc_id_from_handle");
    // The two string functions answer "unknown" for a value outside their set, not "Invalid
    // Attribute" as the printable ones do.
    EXPECT_STREQ(qel_if_attr_type_to_string(0xff000022u), "unknown");
    EXPECT_STREQ(qel_if_property_to_string(QEL_IF_PROP_PHYSICAL), "physical");
    EXPECT_STREQ(qel_if_property_to_string(QEL_IF_PROP_DELETED), "deleted");
    EXPECT_STREQ(qel_if_property_to_string(7), "unknown");
}

// Destroys an application while eight threads read through it. A read must either complete with
// the right value or fail with QEL_IF_ERR_INVALID. Options 0 and a shim with both optional
// operations put the deleted test and the redirect into each read, which lengthens the path the
// destroy can fall into.
TEST_F(IfGettersTest, ConcurrentReadsWhileTheApplicationIsDestroyed) {
    TestIfShim &s = add_shim(0, {.has_property = true, .attr_redirect = true});
    const uint64_t ifh = s.handle(1);
    s.set_attr(ifh, QEL_IF_ATTR_MTU, uint32_t{1500});
    uint32_t app = bind_with(0);
    ASSERT_NE(app, 0u);
    // Holds the readers back until all of them exist, so that they run at the same time.
    std::atomic<bool> go{false};
    std::atomic<uint32_t> ok{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                uint32_t mtu = 0;
                const cerrno rc = qel_if_get_mtu(app, ifh, &mtu);
                if (rc == 0) {
                    EXPECT_EQ(mtu, 1500u);
                    ++ok;
                } else {
                    // The only error allowed is that of a handle no longer valid. It is final, so
                    // the thread stops there.
                    EXPECT_EQ(rc, QEL_IF_ERR_INVALID);
                    break;
                }
            }
        });
    // The main thread then waits for 100 good reads out of at most 16000, so that the destroy
    // lands among running reads and not before them.
    go = true;
    while (ok.load() < 100) std::this_thread::yield();
    // A copy, because the readers hold app by reference and the last check needs the old handle
    // value.
    uint32_t h = app;
    EXPECT_EQ(qel_if_destroy(&h), 0u);
    // Joined before the shim is inspected, so no read is still under way, and before the locals
    // the threads refer to go out of scope.
    for (auto &t : readers) t.join();
    EXPECT_TRUE(s.bound().empty());
    uint32_t mtu = 0;
    EXPECT_EQ(qel_if_get_mtu(app, ifh, &mtu), QEL_IF_ERR_INVALID);
}

}  // namespace
}  // namespace qel::nettest
