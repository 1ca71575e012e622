// Bulk reads: one crossing for a single shim with a bulk operation, one
// interface at a time otherwise, the deleted pass, the rules after the read,
// the mixed-shim property test and the bridge-domain redirect.
#include <qel/qel_if.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "if_test_util.h"

namespace qel::nettest {
namespace {

// Reads attributes and properties of several interfaces in one call and checks both answers such a
// call gives: its own return code and one code per interface in results. The test shims hold the
// values the tests store in them and count bulk and single operations, and these counts tell which
// path the service took. After a read the service applies further conditions, such as deleted,
// interface type or layer 2, which can replace an interface's result while the call as a whole
// still returns 0. Each test gives its shims their optional operations when it adds them, and then
// binds an application to read through.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

class IfBulkTest : public IfTest {
protected:
    // Binds an application with all options cleared, so that it lacks QEL_IF_OPTION_ALLOW_DELETED
    // and its reads include the test for deleted interfaces. A refused bind gives 0. The scope is
    // static because the attribute carries its address, which stays valid this way after the
    // function returns.
    static uint32_t bind_strict() {
        static thread_local uint32_t scope = 0;
        qel_if_bind_attr attr = attr_with(&scope);
        attr.options = 0;
        uint32_t h = 0;
        return qel_if_bind(&h, "bulk app", &attr) == 0 ? h : 0;
    }
    static void mtu(TestIfShim &s, uint64_t ifh, uint32_t v) { s.set_attr(ifh, QEL_IF_ATTR_MTU, v); }
};

TEST_F(IfBulkTest, OneShimWithAndWithoutBulkOperation) {
    for (bool bulk : {true, false}) {
        SCOPED_TRACE(bulk);
        TestIfShim &s = add_shim(2, {.bulk_get_attr = bulk});
        const uint64_t ifhs[] = {s.handle(1), s.handle(2), s.handle(3)};
        mtu(s, ifhs[0], 1500);
        mtu(s, ifhs[2], 9000);
        uint32_t app = bind();
        uint32_t mtus[3] = {};
        // Filled with 1 so that a 0 found afterwards must have been written by the call.
        cerrno results[3] = {1, 1, 1};
        EXPECT_EQ(qel_if_bulk_get_mtu(app, ifhs, mtus, results, 3), 0u);
        EXPECT_EQ(results[0], 0u);
        // No MTU was stored for the second interface: its own result says so, while the call still
        // returns 0 and the other two keep their values.
        EXPECT_EQ(results[1], QEL_NO_HANDLER);
        EXPECT_EQ(results[2], 0u);
        EXPECT_EQ(mtus[0], 1500u);
        EXPECT_EQ(mtus[2], 9000u);
        EXPECT_EQ(s.bulk_reads(), bulk ? 1u : 0u);
        // The shim counts a read per interface on either path, so this is 3 in both rounds; only
        // the bulk count tells them apart.
        EXPECT_EQ(s.attr_reads(), 3u);
        // Nothing this shim knows: the whole call says so, one at a time.
        const uint64_t unknown[] = {s.handle(7), s.handle(8)};
        // The same two unknown interfaces give different return codes. With the bulk operation the
        // crossing itself succeeded, so the call returns 0; one at a time every read failed, and
        // the call returns that failure.
        EXPECT_EQ(qel_if_bulk_get_mtu(app, unknown, mtus, results, 2), bulk ? 0u : QEL_NO_HANDLER);
        // One reference is left, the one from the bind: both bulk calls gave back what they took.
        EXPECT_EQ(qel_if_get_app_handle_refcount(app), 1u);
        qel_if_destroy(&app);
        // The next round registers a shim at the same index, so this one has to leave the service
        // before it leaves the fixture's list.
        s.deregister();
        shims_.clear();
    }
}

TEST_F(IfBulkTest, MixedShimsAreReadOneAtATime) {
    // Both shims offer the bulk operation, so it is the mix of owners in the array, not a missing
    // operation, that rules it out.
    TestIfShim &a = add_shim(0, {.bulk_get_attr = true});
    TestIfShim &b = add_shim(3, {.bulk_get_attr = true});
    const uint64_t ifhs[] = {a.handle(1), b.handle(1), a.handle(2)};
    mtu(a, ifhs[0], 1);
    mtu(b, ifhs[1], 2);
    uint32_t app = bind();
    uint32_t mtus[3] = {};
    cerrno results[3] = {};
    EXPECT_EQ(qel_if_bulk_get_mtu(app, ifhs, mtus, results, 3), 0u);
    EXPECT_EQ(a.bulk_reads() + b.bulk_reads(), 0u);
    EXPECT_EQ(mtus[0], 1u);
    EXPECT_EQ(mtus[1], 2u);
    EXPECT_EQ(results[2], QEL_NO_HANDLER);
    qel_if_destroy(&app);
}

TEST_F(IfBulkTest, ArgumentsAreCheckedFirst) {
    TestIfShim &s = add_shim(0, {.bulk_get_attr = true});
    uint32_t app = bind();
    const uint64_t ifhs[] = {s.handle(1)};
    uint32_t out[1];
    cerrno results[1];
    test::ErrorMark mark;
    // Three refusals in turn: a count of zero, no handle array and no result array. Each leaves
    // the same record, counted as 3 below.
    EXPECT_EQ(qel_if_bulk_get_mtu(app, ifhs, out, results, 0), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_bulk_get_mtu(app, nullptr, out, results, 1), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_bulk_get_mtu(app, ifhs, out, nullptr, 1), QEL_IF_ERR_INVALID);
    qel_if_encap_dot1q d[1];
    EXPECT_EQ(qel_if_bulk_get_encap_dot1q(app, ifhs, d, results, 0), QEL_IF_ERR_INVALID);
    char buf[64];
    char *bufs[] = {buf};
    // Name buffers must hold at least 64 bytes: 63 is refused here, and the same call with 64
    // passes at the end of the test.
    EXPECT_EQ(qel_if_bulk_get_name(app, ifhs, bufs, results, 63, 1), QEL_IF_ERR_INVALID);
    char *no_buffer[] = {nullptr};
    EXPECT_EQ(qel_if_bulk_get_name(app, ifhs, no_buffer, results, 64, 1), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR130: invalid arguments"), 3u);
    EXPECT_EQ(mark.count("IFERROR126: invalid arguments"), 2u);
    // The arguments are good this time and the application handle is not, so the call gets past
    // the argument check and fails when it looks up the application.
    EXPECT_EQ(qel_if_bulk_get_mtu(app + 0x100, ifhs, out, results, 1), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("\"IFERROR129\""), 1u);
    EXPECT_EQ(qel_if_bulk_get_speed(app + 0x100, ifhs, out, results, 1), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR553: Failed to retain app_ctx"), 1u);
    // None of the refusals above got as far as the shim.
    EXPECT_EQ(s.attr_reads(), 0u);
    EXPECT_EQ(qel_if_bulk_get_name(app, ifhs, bufs, results, 64, 1), 0u);
    EXPECT_EQ(results[0], QEL_NO_HANDLER);
    // The caller's buffer length is what the shim is given as the attribute's length.
    EXPECT_EQ(s.attr_calls().back().len, 64u);
    qel_if_destroy(&app);
}

TEST_F(IfBulkTest, DeletedPassMarksOnlyDeletedInterfaces) {
    for (bool bulk : {true, false}) {
        SCOPED_TRACE(bulk);
        // The single property test is there in both rounds; only the bulk forms of the read and of
        // the property test are switched.
        TestIfShim &s = add_shim(0, {.has_property = true, .bulk_get_attr = bulk, .bulk_has_property = bulk});
        const uint64_t ifhs[] = {s.handle(1), s.handle(2)};
        mtu(s, ifhs[0], 1500);
        mtu(s, ifhs[1], 1400);
        s.set_property(ifhs[1], QEL_IF_PROP_DELETED, true);
        // Two applications read the same interfaces. The lenient one gets the deleted interface's
        // MTU with result 0, the strict one gets QEL_IF_ERR_INVALID for it and 0 for its live
        // neighbour.
        uint32_t lenient = bind(), strict = bind_strict();
        uint32_t mtus[2] = {};
        cerrno results[2] = {};
        EXPECT_EQ(qel_if_bulk_get_mtu(lenient, ifhs, mtus, results, 2), 0u);
        EXPECT_EQ(results[1], 0u);
        test::ErrorMark mark;
        EXPECT_EQ(qel_if_bulk_get_mtu(strict, ifhs, mtus, results, 2), 0u);
        EXPECT_EQ(results[0], 0u);
        EXPECT_EQ(results[1], QEL_IF_ERR_INVALID);
        EXPECT_EQ(mark.count("IFERROR533: Attempted to access attributes for deleted interface with handle 0x2"), 1u);
        // Two reads were made but at most one bulk property test: the lenient application's read
        // does not ask about deletion.
        EXPECT_EQ(s.bulk_property_tests(), bulk ? 1u : 0u);
        // A failing test replaces the interface's result.
        s.answer_has_property(QEL_IF_ERR_NO_MEMORY);
        // With the bulk test a failure falls on the whole array, so even the first interface,
        // which is live and was read well, loses its result.
        if (bulk) {
            EXPECT_EQ(qel_if_bulk_get_mtu(strict, ifhs, mtus, results, 2), 0u);
            EXPECT_EQ(results[0], QEL_IF_ERR_NO_MEMORY);
            EXPECT_GE(mark.count("IFERROR534"), 1u);
        }
        qel_if_destroy(&lenient);
        qel_if_destroy(&strict);
        s.deregister();
        shims_.clear();
    }
}

TEST_F(IfBulkTest, PropertyTestOfMixedShimsAsksEachOwner) {
    TestIfShim &a = add_shim(0, {.has_property = true, .bulk_has_property = true});
    // Lacks the bulk property test, and the array below also mixes two owners, so each interface
    // is asked about singly.
    TestIfShim &b = add_shim(1, {.has_property = true});
    const uint64_t ifhs[] = {a.handle(1), b.handle(1)};
    b.set_property(ifhs[1], QEL_IF_PROP_DELETED, true);
    uint32_t app = bind();
    // 9 is neither yes nor no, so the 0 and the 1 expected below must both have been written by
    // the call.
    uint8_t answers[2] = {9, 9};
    cerrno results[2] = {};
    EXPECT_EQ(qel_if_bulk_has_property(app, ifhs, QEL_IF_PROP_DELETED, answers, results, 2), 0u);
    EXPECT_EQ(a.bulk_property_tests(), 0u);
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(results[1], 0u);
    EXPECT_EQ(answers[0], 0);
    EXPECT_EQ(answers[1], 1);

    // Its own handles alone: the bulk operation answers for all.
    const uint64_t own[] = {a.handle(1), a.handle(2)};
    a.set_property(own[1], QEL_IF_PROP_HIDDEN, true);
    // The attribute kind is translated to a property: asking for the hidden kind finds the
    // QEL_IF_PROP_HIDDEN set on the line above. A kind the service does not know, such as the 9
    // further down, is refused.
    EXPECT_EQ(qel_if_bulk_has_attribute(app, own, answers, QEL_IF_ATTR_KIND_HIDDEN, results, 2), 0u);
    EXPECT_EQ(a.bulk_property_tests(), 1u);
    EXPECT_EQ(answers[1], 1);
    EXPECT_EQ(qel_if_bulk_has_attribute(app, own, answers, 9, results, 2), QEL_IF_ERR_INVALID);

    // A deleted pass over the mixed array leaves b's live interface alone.
    b.set_property(ifhs[1], QEL_IF_PROP_DELETED, false);
    a.set_attr(ifhs[0], QEL_IF_ATTR_MTU, uint32_t{1});
    b.set_attr(ifhs[1], QEL_IF_ATTR_MTU, uint32_t{2});
    uint32_t strict = bind_strict();
    uint32_t mtus[2] = {};
    // The strict application's read tests both owners for deletion. The second interface was
    // deleted earlier in this test and is live again, so its value has to come through.
    EXPECT_EQ(qel_if_bulk_get_mtu(strict, ifhs, mtus, results, 2), 0u);
    EXPECT_EQ(results[1], 0u);
    EXPECT_EQ(mtus[1], 2u);
    qel_if_destroy(&app);
    qel_if_destroy(&strict);
}

TEST_F(IfBulkTest, EthernetRulesPerInterface) {
    TestIfShim &s = add_shim(0, {.bulk_get_attr = true});
    const uint64_t up = s.handle(1), down = s.handle(2), loop = s.handle(3);
    struct Row {
        uint64_t ifh;
        uint32_t type, state;
    };
    // Every interface gets both speeds, so an answer missing below is due to the service's rule
    // and not to the shim. The rows differ in type, 4 or 3, and in state, 0 or 1.
    for (const Row &r : {Row{up, 4, 0}, Row{down, 4, 1}, Row{loop, 3, 0}}) {
        s.set_attr(r.ifh, QEL_IF_ATTR_IF_TYPE, r.type);
        s.set_attr(r.ifh, QEL_IF_ATTR_OPER_STATE, r.state);
        s.set_attr(r.ifh, QEL_IF_ATTR_SPEED, uint32_t{1000});
        s.set_attr(r.ifh, QEL_IF_ATTR_SPEED_MAX, uint32_t{10000});
    }
    uint32_t app = bind();
    const uint64_t ifhs[] = {up, down, loop};
    uint32_t speeds[3] = {};
    cerrno results[3] = {};
    EXPECT_EQ(qel_if_bulk_get_speed(app, ifhs, speeds, results, 3), 0u);
    EXPECT_EQ(results[0], 0u);
    // The current speed needs type 4 and state 0. The second interface has the type but state 1
    // and answers QEL_IF_ERR_DOWN; the third has type 3 and answers QEL_NO_HANDLER, although its
    // state is 0.
    EXPECT_EQ(results[1], QEL_IF_ERR_DOWN);
    EXPECT_EQ(results[2], QEL_NO_HANDLER);
    EXPECT_EQ(speeds[0], 1000u);
    EXPECT_EQ(speeds[1], 0u);
    EXPECT_EQ(speeds[2], 0u);
    EXPECT_EQ(qel_if_bulk_get_speed_max(app, ifhs, speeds, results, 3), 0u);
    // The maximum speed does not depend on the state: the interface that was refused as down now
    // gives 10000, while the one of type 3 is still refused.
    EXPECT_EQ(results[1], 0u);
    EXPECT_EQ(speeds[1], 10000u);
    EXPECT_EQ(results[2], QEL_NO_HANDLER);
    qel_if_destroy(&app);
}

TEST_F(IfBulkTest, VrfAndDot1qAreKeptWhereTheyApply) {
    TestIfShim &s = add_shim(0, {.bulk_get_attr = true});
    const uint64_t l3 = s.handle(1), l2 = s.handle(2), plain = s.handle(3);
    qel_if_vrf vrf{};
    vrf.id = 77;
    qel_if_encap_dot1q d;
    std::memset(&d, 0x5a, sizeof d);
    s.set_attr(l3, QEL_IF_ATTR_IS_LAYER2, uint8_t{0});
    s.set_attr(l2, QEL_IF_ATTR_IS_LAYER2, uint8_t{1});
    s.set_attr(l3, QEL_IF_ATTR_IF_ENCAP, QEL_IF_ENCAP_DOT1Q);
    s.set_attr(l2, QEL_IF_ATTR_IF_ENCAP, QEL_IF_ENCAP_ARPA);
    // All three get a VRF and a dot1q record, but the third was given neither a layer-2 flag nor
    // an encapsulation. Its refusals below therefore come from the condition that could not be
    // read, not from the value asked for.
    for (uint64_t h : {l3, l2, plain}) {
        s.set_attr(h, QEL_IF_ATTR_VRF, vrf);
        s.set_attr(h, QEL_IF_ATTR_ENCAP_DOT1Q, d);
    }
    uint32_t app = bind();
    const uint64_t ifhs[] = {l3, l2, plain};
    qel_if_vrf vrfs[3] = {};
    cerrno results[3] = {};
    EXPECT_EQ(qel_if_bulk_get_vrf(app, ifhs, vrfs, results, 3), 0u);
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(vrfs[0].id, 77u);
    // The shim did answer with VRF 77 for this interface; its layer-2 flag of 1 makes the service
    // withhold it.
    EXPECT_EQ(results[1], QEL_NO_HANDLER);
    EXPECT_EQ(vrfs[1].id, 0u);
    EXPECT_EQ(results[2], QEL_NO_HANDLER);  // no "is_layer2" answer
    EXPECT_EQ(vrfs[2].id, 0u);

    qel_if_encap_dot1q recs[3];
    // Filled with 0xff so that the zero bytes checked below prove that the service clears the
    // record of a refused interface.
    std::memset(recs, 0xff, sizeof recs);
    EXPECT_EQ(qel_if_bulk_get_encap_dot1q(app, ifhs, recs, results, 3), 0u);
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(recs[0].bytes[0], 0x5a);
    EXPECT_EQ(results[1], QEL_NO_HANDLER);
    EXPECT_EQ(recs[1].bytes[0], 0);
    EXPECT_EQ(results[2], QEL_NO_HANDLER);  // the encapsulation read failed
    EXPECT_EQ(recs[2].bytes[11], 0);
    qel_if_destroy(&app);
}

TEST_F(IfBulkTest, BridgeDomainRedirectChoosesTheBulkShim) {
    TestIfShim &owner = add_shim(0, {.bulk_get_attr = true, .attr_redirect = true});
    TestIfShim &bds = add_shim(4, {.bulk_get_attr = true});
    const uint64_t ifhs[] = {owner.handle(1), owner.handle(2)};
    qel_if_bd bd{};
    bd.id = 12;
    // Only the shim at index 4 holds the bridge domain, and it holds it under the handles of the
    // shim at index 0, so the value 12 can be found only by following the redirect.
    for (uint64_t h : ifhs) bds.set_attr(h, QEL_IF_ATTR_BD, bd);
    // Set for the first interface only. The second is still read from shim 4 and gives 12, so the
    // redirect of the first one decides for the whole array.
    owner.set_redirect(ifhs[0], QEL_IF_ATTR_BD, 4);
    uint32_t app = bind();
    IfEvents events;
    qel_if_bd out[2] = {};
    cerrno results[2] = {};
    EXPECT_EQ(qel_if_bulk_get_bd(app, ifhs, out, results, 2), 0u);
    // One crossing, made at the shim the redirect names; the owner of the handles is not asked for
    // the value.
    EXPECT_EQ(bds.bulk_reads(), 1u);
    EXPECT_EQ(owner.bulk_reads(), 0u);
    EXPECT_EQ(out[1].id, 12u);
    EXPECT_EQ(events.count("IFEVENT33"), 1u);

    test::ErrorMark mark;
    // Two ways for a redirect to lead nowhere: 9 is refused as an index, while 6 is accepted as
    // one but has no shim registered, which gives QEL_IF_ERR_NOT_FOUND.
    owner.set_redirect(ifhs[0], QEL_IF_ATTR_BD, 9);
    EXPECT_EQ(qel_if_bulk_get_bd(app, ifhs, out, results, 2), QEL_IF_ERR_INDEX);
    EXPECT_EQ(mark.count("\"IFERROR473\""), 1u);
    owner.set_redirect(ifhs[0], QEL_IF_ATTR_BD, 6);
    EXPECT_EQ(qel_if_bulk_get_bd(app, ifhs, out, results, 2), QEL_IF_ERR_NOT_FOUND);
    EXPECT_EQ(mark.count("\"IFERROR382\""), 1u);
    qel_if_destroy(&app);
}

TEST_F(IfBulkTest, HandlesByName) {
    TestIfShim &s = add_shim(0, {.get_handle_by_name = true});
    s.set_name("eth0", s.handle(1));
    uint32_t app = bind();
    const char *names[] = {"eth0", "nope"};
    uint64_t ifhs[2] = {};
    cerrno results[2] = {};
    // An unknown name fails in its own result only; the call returns 0 and the known name still
    // gets its handle.
    EXPECT_EQ(qel_if_bulk_get_handle(app, names, ifhs, results, 2), 0u);
    EXPECT_EQ(ifhs[0], s.handle(1));
    EXPECT_EQ(results[1], QEL_IF_ERR_NOT_FOUND);
    qel_if_destroy(&app);
}

TEST_F(IfBulkTest, GenericStatistics) {
    TestIfShim &s = add_shim(1, {.bulk_get_attr = true});
    const uint64_t ifhs[] = {s.handle(1), s.handle(2)};
    const uint32_t list[] = {QEL_IF_STAT_RX_PKTS_DISCARD, QEL_IF_STAT_TX_LOAD};
    uint32_t app = bind();
    cerrno results[2] = {};
    // One record per interface with one word per statistic in the list. The zero in the second
    // record's second word is what gets the first call refused; once it is filled in further down,
    // the same call passes.
    qel_if_stat_record records[2] = {{{1, 2}}, {{3, 0}}};
    test::ErrorMark mark;
    EXPECT_EQ(qel_if_bulk_get_stat(app, ifhs, 2, list, 2, results, records), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR518: invalid arguments"), 1u);
    // This count does not fit in 32 bits, and its low half is zero; it has to be refused, not cut
    // down.
    EXPECT_EQ(qel_if_bulk_get_stat(app, ifhs, uint64_t{1} << 32, list, 2, results, records), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_bulk_get_stat(app, ifhs, 2, nullptr, 2, results, records), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_bulk_get_stat(app, ifhs, 2, list, 2, results, nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR515: invalid arguments"), 3u);
    EXPECT_EQ(s.attr_reads(), 0u);

    records[1].word[1] = 4;
    // The two interfaces share an owner with the bulk operation, so a single crossing carries one
    // request for each of them.
    EXPECT_EQ(qel_if_bulk_get_stat(app, ifhs, 2, list, 2, results, records), 0u);
    EXPECT_EQ(s.bulk_reads(), 1u);
    const auto calls = s.attr_calls();
    ASSERT_EQ(calls.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(calls[i].attr, QEL_IF_ATTR_GENERIC_STATS);
        EXPECT_EQ(calls[i].len, 24u);
        qel_if_generic_stat_req req;
        // The shim kept the request as raw bytes, so it is copied into a typed variable before its
        // fields are read.
        std::memcpy(&req, calls[i].given, sizeof req);
        EXPECT_EQ(req.list_len, 2u);
        // Both requests point to the caller's own list, not to a copy, while each points to the
        // record of its own interface. The list and the records must therefore stay in place
        // during the call.
        EXPECT_EQ(req.list, list);
        EXPECT_EQ(req.record, &records[i]);
    }
    qel_if_destroy(&app);
}

}  // namespace
}  // namespace qel::nettest
