// Event registration and delivery: the per-shim records, the filter test,
// each callback id's shape with short arguments refused, the fan-out from
// many shim threads to several applications, and what becomes of queued
// events when a registration or a binding ends.
#include <qel/qel_if.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "if_test_util.h"

namespace qel::nettest {
namespace {

// Follows interface events from a shim's report to an application's callback. A registration gives
// each bound shim a record of the wanted callback ids and a filter, and a report is then checked
// for its argument length, matched and handed on. An application bound without a dispatch manager
// hears it on the reporting thread, while one bound with a dispatch manager hears it from a queue.
// Callbacks write to logs passed as their context, such as Heard and AppLog. Tests with queues
// hold or settle the loop before they count, since delivery is otherwise still under way.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// What callbacks heard: (callback id, object, value), value the argument
// read in the id's shape (for pointer shapes its first 8 bytes).
struct Heard {
    struct Call {
        uint32_t id;
        uint64_t obj;
        uint64_t value;
    };
    std::mutex mu;
    std::vector<Call> calls;
    void add(uint32_t id, uint64_t obj, uint64_t value) {
        std::lock_guard lock(mu);
        calls.push_back({id, obj, value});
    }
    size_t size() {
        std::lock_guard lock(mu);
        return calls.size();
    }
    std::vector<Call> take() {
        std::lock_guard lock(mu);
        // Moves the calls out under the lock, so the log is empty for whatever the test does next.
        return std::move(calls);
    }
};

// A callback is not told which event it serves, so the id is built into the function as a template
// argument. Each id needs its own instance.
template <uint32_t Id>
void u32_cb(uint64_t obj, uint32_t v, void *ctx) {
    static_cast<Heard *>(ctx)->add(Id, obj, v);
}
template <uint32_t Id>
void ptr_cb(uint64_t obj, const void *arg, void *ctx) {
    uint64_t v = 0;
    // A MAC address argument has only 6 bytes, so copying 8 would read past its end. The two upper
    // bytes of v then keep their zero.
    std::memcpy(&v, arg, Id == QEL_IF_EVENT_MAC_ADDR ? 6 : 8);
    static_cast<Heard *>(ctx)->add(Id, obj, v);
}
// The structure comes by value and after the context, unlike the other shapes. Adding its last
// byte to the id shows that the whole structure arrived and not just its start.
void bd_cb(uint64_t obj, void *ctx, qel_if_bd bd) {
    static_cast<Heard *>(ctx)->add(QEL_IF_EVENT_BD, obj, bd.id + bd.rest[63]);
}
void u8_cb(uint64_t obj, uint8_t v, void *ctx) { static_cast<Heard *>(ctx)->add(16, obj, v); }
void ctx_cb(uint64_t obj, void *ctx) { static_cast<Heard *>(ctx)->add(23, obj, 0); }
void u64_cb(uint64_t obj, uint64_t v, void *ctx) { static_cast<Heard *>(ctx)->add(38, obj, v); }

// Every id of the shapes under test, one callback each.
qel_if_event_callback_vector all_shapes() {
    qel_if_event_callback_vector v{};
    v.callbacks[QEL_IF_EVENT_CREATED] = QEL_IF_EVENT_CB(u32_cb<QEL_IF_EVENT_CREATED>);
    v.callbacks[QEL_IF_EVENT_DELETED] = QEL_IF_EVENT_CB(u32_cb<QEL_IF_EVENT_DELETED>);
    v.callbacks[QEL_IF_EVENT_MTU] = QEL_IF_EVENT_CB(u32_cb<QEL_IF_EVENT_MTU>);
    v.callbacks[QEL_IF_EVENT_MAC_ADDR] = QEL_IF_EVENT_CB(ptr_cb<QEL_IF_EVENT_MAC_ADDR>);
    v.callbacks[QEL_IF_EVENT_VRF] = QEL_IF_EVENT_CB(ptr_cb<QEL_IF_EVENT_VRF>);
    v.callbacks[QEL_IF_EVENT_BD] = QEL_IF_EVENT_CB(bd_cb);
    v.callbacks[16] = QEL_IF_EVENT_CB(u8_cb);
    v.callbacks[23] = QEL_IF_EVENT_CB(ctx_cb);
    v.callbacks[38] = QEL_IF_EVENT_CB(u64_cb);
    return v;
}

// Returns the registration handle and checks that the call succeeded. Without a filter argument
// the defaults apply, which let events of any interface through.
uint32_t register_vector(uint32_t app, const qel_if_event_callback_vector &v, void *ctx,
                         const qel_if_event_filter *filter = nullptr) {
    uint32_t reg = 0;
    EXPECT_EQ(qel_if_register_callbacks(app, &v, filter, ctx, &reg), 0u);
    return reg;
}

// Reports a change by attribute, and the layer finds the callback id that belongs to it. An
// attribute without such an id is refused.
cerrno report_attr(uint64_t ifh, qel_if_attr attr, const void *arg, uint64_t len) {
    const qel_if_shim_attr_change change{attr, len, arg};
    return qel_if_shim_report_attr_change(ifh, &change);
}

// Reports by callback id for objects that need not be interfaces. The object is passed by address
// with its length, and obj_len can be lowered to test the check on it.
cerrno report_generic(uint32_t id, uint64_t obj, const void *arg, uint64_t len, uint64_t obj_len = 8) {
    return qel_if_shim_demux_and_report_event(id, &obj, obj_len, arg, len);
}

// ---------------------------------------------------------------------------
// Registration

using IfEventReg = IfTest;

TEST_F(IfEventReg, EachBoundShimGetsACompactRecord) {
    TestIfShim &s0 = add_shim(0);
    TestIfShim &s2 = add_shim(2);
    uint32_t app = bind();
    ASSERT_NE(app, 0u);
    TestIfShim &late = add_shim(5);  // registered after the bind: not bound
    Heard heard;
    qel_if_event_callback_vector v{};
    v.callbacks[0] = QEL_IF_EVENT_CB(u32_cb<0>);
    v.callbacks[1] = QEL_IF_EVENT_CB(u32_cb<1>);
    const uint32_t first = register_vector(app, v, &heard);
    // The vector is cleared so that the second registration does not inherit creation and deletion
    // from the first.
    v = {};
    v.callbacks[40] = QEL_IF_EVENT_CB(u64_cb);
    v.callbacks[2] = QEL_IF_EVENT_CB(u32_cb<2>);
    v.callbacks[7] = QEL_IF_EVENT_CB(ptr_cb<7>);
    const uint32_t second = register_vector(app, v, &heard);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);

    for (TestIfShim *s : {&s0, &s2}) {
        // The order in which a shim keeps its records is not part of the test, so they are looked
        // up by registration handle.
        std::map<uint32_t, TestIfShim::EventRecord> by_reg;
        for (const auto &r : s->event_records()) by_reg[r.rec.reg_handle] = r;
        ASSERT_EQ(by_reg.size(), 2u);
        const auto &a = by_reg[first];
        EXPECT_EQ(a.rec.creation, 1u);
        EXPECT_EQ(a.rec.deletion, 1u);
        // Creation and deletion are flags in the record and take no place in the id list. A
        // registration for these two alone therefore has an empty list and a null pointer.
        EXPECT_EQ(a.rec.num_ids, 0u);
        EXPECT_EQ(a.rec.ids, nullptr);
        EXPECT_EQ(a.rec.client_ctx, &heard);
        EXPECT_EQ(a.rec.regs_in_use, 1u);
        EXPECT_EQ(a.filter.if_handle, QEL_IF_HANDLE_ANY);
        EXPECT_EQ(a.filter.type, 1u);
        const auto &b = by_reg[second];
        EXPECT_EQ(b.rec.creation + b.rec.deletion, 0u);
        // The ids were set in the order 40, 2, 7 and come back ascending, with nothing for the
        // empty slots of the vector.
        EXPECT_EQ(b.ids, (std::vector<uint32_t>{2, 7, 40}));
        EXPECT_EQ(b.rec.regs_in_use, 2u);
        EXPECT_TRUE(qel_if_shim_event_has_cb(&b.rec, 7));
        EXPECT_FALSE(qel_if_shim_event_has_cb(&b.rec, 8));
        // The lookup has to consult the creation flag as well, since this record has no id list to
        // search.
        EXPECT_TRUE(qel_if_shim_event_has_cb(&a.rec, 0));
    }
    EXPECT_TRUE(late.event_records().empty());

    // A filter naming one interface goes to its shim alone.
    qel_if_event_filter f;
    qel_if_event_filter_init(&f);
    // The handle's top three bits select the shim slot, so this filter concerns slot 2 only, and
    // slot 0 gets no third record.
    f.if_handle = s2.handle(9);
    ASSERT_NE(register_vector(app, v, &heard, &f), 0u);
    EXPECT_EQ(s0.event_records().size(), 2u);
    EXPECT_EQ(s2.event_records().size(), 3u);

    test::ErrorMark mark;
    cerrno rc = 0;
    f.if_handle = uint64_t{6} << 61;  // an empty slot
    register_cbs(app, {{2, QEL_IF_EVENT_CB(u32_cb<2>)}}, &f, nullptr, &rc);
    EXPECT_EQ(rc, QEL_IF_ERR_NOT_FOUND);
    // The shim in slot 5 exists but is not bound by this application, which gives a different
    // status from the empty slot 6.
    f.if_handle = late.handle(1);
    register_cbs(app, {{2, QEL_IF_EVENT_CB(u32_cb<2>)}}, &f, nullptr, &rc);
    EXPECT_EQ(rc, QEL_IF_ERR_INVALID);
    f.if_handle = 0;
    register_cbs(app, {{2, QEL_IF_EVENT_CB(u32_cb<2>)}}, &f, nullptr, &rc);
    EXPECT_EQ(rc, QEL_IF_ERR_INVALID);
    register_cbs(0x4242, {{2, QEL_IF_EVENT_CB(u32_cb<2>)}}, nullptr, nullptr, &rc);
    EXPECT_EQ(rc, QEL_IF_ERR_INVALID);
    // Three of the four refusals share one status, so the separate error records are what tells
    // them apart.
    EXPECT_EQ(mark.count("IFERROR291"), 1u);
    EXPECT_EQ(mark.count("IFERROR308"), 1u);
    EXPECT_EQ(mark.count("IFERROR141"), 1u);
    EXPECT_EQ(mark.count("IFERROR142"), 1u);

    // Ending the application also ends its three registrations, and the shims must be told to drop
    // their records.
    EXPECT_EQ(qel_if_destroy(&app), 0u);
    EXPECT_TRUE(s0.event_records().empty());
    EXPECT_TRUE(s2.event_records().empty());
    EXPECT_EQ(s0.contract_breaches() + s2.contract_breaches(), 0u);
}

// Shim 0 accepts before shim 1 refuses, so the accepted half must be undone: one registration and
// one deregistration at shim 0. The refusing shim's status is returned unchanged and the caller
// gets no handle.
TEST_F(IfEventReg, ARefusingShimLeavesNoRegistrationBehind) {
    TestIfShim &s0 = add_shim(0);
    TestIfShim &s1 = add_shim(1);
    s1.answer_register_events(0xa0000042u);
    uint32_t app = bind();
    IfEvents events;
    test::ErrorMark mark;
    cerrno rc = 0;
    EXPECT_EQ(register_cbs(app, {{2, QEL_IF_EVENT_CB(u32_cb<2>)}}, nullptr, nullptr, &rc), 0u);
    EXPECT_EQ(rc, 0xa0000042u);
    EXPECT_EQ(mark.count("IFERROR295"), 1u);
    EXPECT_EQ(mark.count("IFERROR145"), 1u);
    EXPECT_EQ(s0.event_registrations(), 1u);
    EXPECT_EQ(s0.event_deregistrations(), 1u);
    EXPECT_TRUE(qel_if_reg_ctx_is_gone(app));
    // Nothing was left in the registration pool: it went and comes back.
    s1.answer_register_events(0);
    EXPECT_NE(register_cbs(app, {{2, QEL_IF_EVENT_CB(u32_cb<2>)}}), 0u);
    // The second event belongs to the registration that succeeded. The pool has to be set up again
    // for it, which shows that the failed one had let go of its last reference.
    EXPECT_EQ(events.count("IFEVENT60"), 2u);
    EXPECT_EQ(qel_if_destroy(&app), 0u);
}

TEST_F(IfEventReg, OnlyTheOwnerDeregisters) {
    TestIfShim &s = add_shim(0);
    uint32_t a = bind();
    uint32_t b = bind();
    Heard heard;
    uint32_t reg = register_vector(a, all_shapes(), &heard);
    // A successful deregistration clears reg, so the value is kept for trying the ended
    // registration again.
    const uint32_t kept = reg;
    test::ErrorMark mark;
    // A refusal leaves the caller's handle as it was. The three refused calls have separate
    // causes: another owner, no handle pointer, and an unknown application.
    EXPECT_EQ(qel_if_deregister_callbacks(b, &reg), QEL_IF_ERR_INVALID);
    EXPECT_EQ(reg, kept);
    EXPECT_EQ(qel_if_deregister_callbacks(b, nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_deregister_callbacks(0x4242, &reg), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR149"), 1u);
    EXPECT_EQ(mark.count("IFERROR148"), 1u);
    EXPECT_EQ(mark.count("IFERROR147"), 1u);
    EXPECT_EQ(qel_if_event_get_callback(nullptr, 48), nullptr);
    EXPECT_EQ(mark.count("IFERROR165"), 1u);

    // Still A's and still heard.
    const uint32_t mtu = 1400;
    EXPECT_EQ(report_attr(s.handle(1), QEL_IF_ATTR_MTU, &mtu, 4), 0u);
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(qel_if_deregister_callbacks(a, &reg), 0u);
    EXPECT_EQ(reg, 0u);
    reg = kept;
    // The handle was valid a moment ago, but the registration has ended, so a second attempt is
    // refused and the next report adds nothing to the log.
    EXPECT_EQ(qel_if_deregister_callbacks(a, &reg), QEL_IF_ERR_INVALID);
    EXPECT_EQ(report_attr(s.handle(1), QEL_IF_ATTR_MTU, &mtu, 4), 0u);
    EXPECT_EQ(heard.size(), 1u);
    // The refusals left no reference behind: the registration went, and the
    // pool with it.
    IfEvents events;
    EXPECT_NE(register_cbs(b, {{2, QEL_IF_EVENT_CB(u32_cb<2>)}}), 0u);
    EXPECT_EQ(events.count("IFEVENT60"), 1u);
    EXPECT_EQ(qel_if_destroy(&a), 0u);
    EXPECT_EQ(qel_if_destroy(&b), 0u);
}

// ---------------------------------------------------------------------------
// The filter test: shim 1 answers attributes and properties, shim 3 has its
// events pass every filter, slot 6 is empty.

constexpr uint64_t kShim1 = uint64_t{1} << 61;
// The top three bits of a handle hold the shim slot, so these three interfaces belong to shim 1.
// Filters on an interface can match this one either by itself or through its base.
constexpr uint64_t kIf = kShim1 | 10;    // Ethernet, encapsulation 10, base kBase
constexpr uint64_t kBase = kShim1 | 20;
constexpr uint64_t kOther = kShim1 | 30;  // no attributes at all

// One row: a change to the default filter, the event to test and the expected answer. The record
// member is the error text that must appear once, and null means that no error may appear. The
// shim member adds properties when a row needs them.
struct FilterCase {
    const char *name;
    std::function<void(qel_if_event_filter &)> filter;
    uint32_t id;
    uint64_t obj;
    uint64_t arg;  // 8 bytes
    bool match;
    const char *record = nullptr;
    std::function<void(TestIfShim &)> shim = nullptr;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of the
// bytes of the structure.
void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.name; }

class IfEventFilter : public IfTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(IfEventFilter, Matches) {
    const FilterCase &c = GetParam();
    TestIfShim::Options props;
    // Lets the shim answer property queries, which the rows on deleted and hidden interfaces
    // depend on.
    props.has_property = true;
    TestIfShim &s1 = add_shim(1, props);
    TestIfShim::Options open;
    open.flags = QEL_IF_SHIM_FLAG_UNFILTERED;
    add_shim(3, open);
    // Slot 0 taken, so the application (without a dispatch manager) does
    // not bind the Linux shim, which refuses it events.
    add_shim(0);
    s1.set_attr(kIf, QEL_IF_ATTR_IF_TYPE, uint32_t{4});
    s1.set_attr(kIf, QEL_IF_ATTR_IF_ENCAP, uint32_t{10});
    s1.set_attr(kIf, QEL_IF_ATTR_BASE_IF, kBase);
    qel_if_bd bd{};
    bd.id = 500;
    s1.set_attr(kIf, QEL_IF_ATTR_BD, bd);
    qel_if_vrf vrf{};
    vrf.id = 600;
    s1.set_attr(kIf, QEL_IF_ATTR_VRF, vrf);
    if (c.shim) c.shim(s1);
    uint32_t app = bind();
    qel_if_event_filter f;
    qel_if_event_filter_init(&f);
    c.filter(f);
    // The vector ends at id 47, so the row for id 48 registers id 0 in its place and still asks
    // the filter about 48. No event is reported here, so the callback's shape does not matter.
    const uint32_t reg = register_cbs(app, {{c.id < 48 ? c.id : 0, QEL_IF_EVENT_CB(u32_cb<0>)}}, &f);
    ASSERT_NE(reg, 0u);
    qel_if_event_reg *r = nullptr;
    // The test asks the filter directly and needs the registration itself. This reference is given
    // back before the application is destroyed.
    ASSERT_EQ(qel_if_retain_reg_ctx(reg, &r), 0u);
    // Taken after the setup, so only errors from the filter test are counted.
    test::ErrorMark mark;
    EXPECT_EQ(qel_if_shim_match_event_filter(r, c.id, &c.obj, &c.arg, sizeof c.arg), c.match);
    if (c.record != nullptr)
        EXPECT_EQ(mark.count(c.record), 1u) << c.record;
    else
        EXPECT_TRUE(mark.none());
    qel_if_release_reg_ctx(reg);
    EXPECT_EQ(qel_if_destroy(&app), 0u);
}

// Leaves the filter exactly as its initialiser set it.
auto any = [](qel_if_event_filter &) {};

// Which field counts depends on the id. Interface events compare type, encapsulation, interface or
// base, bridge domain and VRF. Ids 23, 38 and 39 compare the object with the VRF, 25 and 41 with
// the bridge domain, 29 and 36 with the object id, while 44 and 45 take the object id from the
// argument. Unreadable attributes differ: an unknown type rejects the event and records an error,
// but an unknown bridge domain lets it pass quietly.
INSTANTIATE_TEST_SUITE_P(
    Cases, IfEventFilter,
    ::testing::Values(
        FilterCase{"default_passes", any, 2, kIf, 0, true},
        FilterCase{"empty_slot", any, 2, uint64_t{6} << 61, 0, false, "IFERROR296"},
        FilterCase{"type_equal", [](auto &f) { f.type = 4; }, 2, kIf, 0, true},
        FilterCase{"type_differs", [](auto &f) { f.type = 6; }, 2, kIf, 0, false},
        FilterCase{"type_unreadable", [](auto &f) { f.type = 4; }, 2, kOther, 0, false, "IFERROR297"},
        FilterCase{"encap_equal", [](auto &f) { f.encap = 10; }, 5, kIf, 0, true},
        FilterCase{"encap_differs", [](auto &f) { f.encap = 5; }, 5, kIf, 0, false},
        FilterCase{"exact_other_interface", [](auto &f) { f.if_handle = kBase; f.exact = 1; }, 2, kIf, 0, false},
        FilterCase{"exact_same_interface", [](auto &f) { f.if_handle = kIf; f.exact = 1; }, 2, kIf, 0, true},
        FilterCase{"based_on_it", [](auto &f) { f.if_handle = kBase; }, 2, kIf, 0, true},
        FilterCase{"based_on_another", [](auto &f) { f.if_handle = kOther; }, 2, kIf, 0, false},
        FilterCase{"deleted_dropped", [](auto &f) { f.flags = QEL_IF_FILTER_DROP_DELETED; }, 2, kIf, 0, false,
                   nullptr, [](TestIfShim &s) { s.set_property(kIf, QEL_IF_PROP_DELETED, true); }},
        FilterCase{"deleted_kept", [](auto &) {}, 2, kIf, 0, true, nullptr,
                   [](TestIfShim &s) { s.set_property(kIf, QEL_IF_PROP_DELETED, true); }},
        FilterCase{"hidden_dropped", [](auto &f) { f.flags = QEL_IF_FILTER_DROP_HIDDEN; }, 2, kIf, 0, false,
                   nullptr, [](TestIfShim &s) { s.set_property(kIf, QEL_IF_PROP_HIDDEN, true); }},
        FilterCase{"not_hidden", [](auto &f) { f.flags = QEL_IF_FILTER_DROP_HIDDEN; }, 2, kIf, 0, true},
        FilterCase{"bd_equal", [](auto &f) { f.bd = 500; }, 2, kIf, 0, true},
        FilterCase{"bd_differs", [](auto &f) { f.bd = 501; }, 2, kIf, 0, false},
        FilterCase{"bd_unreadable", [](auto &f) { f.bd = 501; }, 2, kOther, 0, true},
        FilterCase{"vrf_equal", [](auto &f) { f.vrf = 600; }, 2, kIf, 0, true},
        FilterCase{"vrf_differs", [](auto &f) { f.vrf = 601; }, 2, kIf, 0, false},
        FilterCase{"object_id_on_interface_event", [](auto &f) { f.object_id = 1; }, 2, kIf, 0, false},
        FilterCase{"unfiltered_shim", [](auto &f) { f.if_handle = kIf; f.exact = 1; f.type = 9; }, 2,
                   (uint64_t{3} << 61) | 1, 0, true},
        FilterCase{"vrf_event_equal", [](auto &f) { f.vrf = 7; }, 23, 7, 0, true},
        FilterCase{"vrf_event_differs", [](auto &f) { f.vrf = 7; }, 38, 8, 0, false},
        FilterCase{"vrf_event_any", any, 39, 8, 0, true},
        FilterCase{"bd_event_equal", [](auto &f) { f.bd = 9; }, 25, 9, 0, true},
        FilterCase{"bd_event_differs", [](auto &f) { f.bd = 9; }, 41, 10, 0, false},
        FilterCase{"object_event_equal", [](auto &f) { f.object_id = 5; }, 29, 5, 0, true},
        FilterCase{"object_event_differs", [](auto &f) { f.object_id = 5; }, 36, 6, 0, false},
        FilterCase{"argument_object_equal", [](auto &f) { f.object_id = 5; }, 44, 1, 5, true},
        FilterCase{"argument_object_differs", [](auto &f) { f.object_id = 5; }, 45, 5, 6, false},
        FilterCase{"other_event_with_object_id", [](auto &f) { f.object_id = 5; }, 27, 5, 0, false},
        FilterCase{"other_event", any, 47, 5, 0, true},
        FilterCase{"id_above_47", any, 48, kIf, 0, false, "IFERROR743"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Shapes: each id's callback reads its argument as its shape says, and an
// argument shorter than that is refused, not delivered.

using IfEventShape = IfTest;

// Sends one event of each shape to an application without a dispatch manager. The callbacks run
// inside the reports, so the log is complete and in report order without any waiting.
TEST_F(IfEventShape, ArgumentsAreReadInTheirShape) {
    TestIfShim &s = add_shim(0);
    uint32_t app = bind();
    Heard heard;
    register_vector(app, all_shapes(), &heard);
    const uint64_t ifh = s.handle(3);

    const uint32_t one = 1;
    const qel_if_shim_event_arg created{sizeof one, &one};
    EXPECT_EQ(qel_if_shim_report_if_creation(ifh, &created), 0u);
    const uint32_t mtu = 9000;
    EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_MTU, &mtu, sizeof mtu), 0u);
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_MAC_ADDR, mac, sizeof mac), 0u);
    qel_if_bd bd{};
    bd.id = 70;
    // Byte 63 lies at the far end of the structure. The callback adds it to the id, so 70 + 2
    // gives the 72 expected below.
    bd.rest[63] = 2;
    EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_BD, &bd, sizeof bd), 0u);
    const uint8_t flag = 0xab;
    EXPECT_EQ(report_generic(16, 77, &flag, 1), 0u);
    // This shape carries no argument, so a null pointer with length 0 is accepted here, unlike for
    // the other shapes.
    EXPECT_EQ(report_generic(23, 78, nullptr, 0), 0u);
    const uint64_t big = 0x1122334455667788ull;
    EXPECT_EQ(report_generic(38, 79, &big, sizeof big), 0u);

    const std::vector<Heard::Call> calls = heard.take();
    // An assertion, because the loop below indexes the expected list by the number of calls heard.
    ASSERT_EQ(calls.size(), 7u);
    // The bytes 1 to 6 read as a little-endian integer, with the two bytes that were not copied
    // left at zero.
    const uint64_t mac_value = 0x060504030201ull;
    const Heard::Call want[] = {{0, ifh, 1},  {2, ifh, 9000},  {7, ifh, mac_value}, {10, ifh, 72},
                                {16, 77, 0xab}, {23, 78, 0}, {38, 79, big}};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].id, want[i].id) << i;
        EXPECT_EQ(calls[i].obj, want[i].obj) << i;
        EXPECT_EQ(calls[i].value, want[i].value) << i;
    }
    EXPECT_EQ(qel_if_destroy(&app), 0u);
}

// Registers one application that is served directly and one that is served through a queue. A
// refused argument must reach neither of them, so the refusal has to come before anything is
// queued.
TEST_F(IfEventShape, ShortArgumentsAreRefused) {
    TestIfShim &s = add_shim(0);
    test::Loop loop(1);
    uint32_t direct = bind();
    uint32_t queued = bind(loop.handle());
    Heard heard;
    register_vector(direct, all_shapes(), &heard);
    register_vector(queued, all_shapes(), &heard);
    const uint64_t ifh = s.handle(3);
    const uint8_t bytes[80] = {};

    test::ErrorMark mark;
    // The creation argument is a 32-bit value, so 2 bytes are too few. The reports below mostly
    // fall one byte short of what their shape needs.
    const qel_if_shim_event_arg two{2, bytes};
    EXPECT_EQ(qel_if_shim_report_if_creation(ifh, &two), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_shim_report_if_deletion(ifh, nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_MTU, bytes, 3), QEL_IF_ERR_INVALID);
    EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_MAC_ADDR, bytes, 5), QEL_IF_ERR_INVALID);
    EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_VRF, bytes, sizeof(qel_if_vrf) - 1), QEL_IF_ERR_INVALID);
    EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_BD, bytes, sizeof(qel_if_bd) - 1), QEL_IF_ERR_INVALID);
    // Here the length is right but the pointer is missing, and the check treats this like a short
    // argument.
    EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_MTU, nullptr, 4), QEL_IF_ERR_INVALID);
    EXPECT_EQ(report_generic(16, 1, bytes, 0), QEL_IF_ERR_INVALID);
    EXPECT_EQ(report_generic(38, 1, bytes, 7), QEL_IF_ERR_INVALID);
    // Nine reports were refused, with one record each. Two applications are registered, so the
    // check is made once per report and not once per listener.
    EXPECT_EQ(mark.count("IFERROR151"), 9u);
    EXPECT_EQ(report_generic(38, 1, bytes, 8, 4), QEL_IF_ERR_INVALID);  // a 4-byte object
    EXPECT_EQ(mark.count("IFERROR737"), 1u);
    EXPECT_EQ(report_generic(48, 1, bytes, 8), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR152"), 1u);
    EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_IF_NAME, bytes, 8), QEL_NO_HANDLER);
    EXPECT_EQ(mark.count("IFERROR267"), 1u);
    EXPECT_EQ(qel_if_nfy_dispatch(QEL_IF_EVENT_CB(u64_cb), bytes, 8, nullptr, 38, &heard), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR739"), 1u);

    // A generic report of its own: marker and arguments checked first.
    qel_if_shim_event e;
    // From here one field at a time decides the outcome: first a short argument, then an unknown
    // registration, and last a missing marker. The marker has its own status, which is returned
    // although the registration is still unknown.
    ASSERT_EQ(qel_if_shim_event_init(&e), 0u);
    const uint64_t obj = 5;
    e.reg_handle = 0x777;
    e.cb_id = 38;
    e.callback = QEL_IF_EVENT_CB(u64_cb);
    e.object = &obj;
    e.object_len = sizeof obj;
    e.arg = bytes;
    e.arg_len = 4;
    EXPECT_EQ(qel_if_shim_report_event(&e), QEL_IF_ERR_INVALID);
    e.arg_len = 8;
    EXPECT_EQ(qel_if_shim_report_event(&e), QEL_IF_ERR_INVALID);  // no such registration
    EXPECT_EQ(mark.count("IFERROR734"), 1u);
    e.magic = 0;
    EXPECT_EQ(qel_if_shim_report_event(&e), QEL_IF_ERR_NO_MARKER);
    EXPECT_EQ(qel_if_shim_event_init(nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR732"), 1u);

    // The queue is given time to run, since an event wrongly queued for the second application
    // would not be in the log before that.
    loop.settle();
    EXPECT_EQ(heard.size(), 0u);
    EXPECT_EQ(qel_if_destroy(&direct), 0u);
    EXPECT_EQ(qel_if_destroy(&queued), 0u);
}

// ---------------------------------------------------------------------------
// Delivery

using IfDelivery = IfTest;

// One list for callbacks and free handlers together, so that their relative order can be checked.
struct Freed {
    std::mutex mu;
    std::vector<std::string> order;
    void add(std::string s) {
        std::lock_guard lock(mu);
        order.push_back(std::move(s));
    }
};
// The free handler has no parameter for a test's own data, so it reaches the current list through
// this pointer. The test sets it before the first context can be freed.
Freed *g_freed = nullptr;

void free_ctx(uint64_t ifh, qel_if_ctx_db *, void *ctx) {
    // Masking with 0xff removes the slot bits, so handle 1 of the shim gives "a:1".
    g_freed->add(std::string(static_cast<const char *>(ctx)) + ":" + std::to_string(ifh & 0xff));
}
void deleted_cb(uint64_t ifh, uint32_t, void *) { g_freed->add("deleted:" + std::to_string(ifh & 0xff)); }

// An application may still want its context while it handles the deletion, so the callback has to
// run first. The contexts of that interface then leave both databases, and interface 2 keeps its
// own.
TEST_F(IfDelivery, DeletionRemovesTheInterfacesContextsAfterItsCallback) {
    Freed freed;
    g_freed = &freed;
    TestIfShim &s = add_shim(0);
    uint32_t app = bind();
    register_cbs(app, {{QEL_IF_EVENT_DELETED, QEL_IF_EVENT_CB(deleted_cb)}});
    qel_if_ctx_db *a = nullptr;
    qel_if_ctx_db *b = nullptr;
    ASSERT_EQ(qel_if_ctx_create_db("a", free_ctx, &a), 0u);
    ASSERT_EQ(qel_if_ctx_create_db("b", free_ctx, &b), 0u);
    char ca[] = "a";
    char cb[] = "b";
    ASSERT_EQ(qel_if_ctx_set(a, s.handle(1), ca), 0u);
    ASSERT_EQ(qel_if_ctx_set(a, s.handle(2), ca), 0u);
    ASSERT_EQ(qel_if_ctx_set(b, s.handle(1), cb), 0u);

    const uint32_t one = 1;
    const qel_if_shim_event_arg arg{sizeof one, &one};
    EXPECT_EQ(qel_if_shim_report_if_deletion(s.handle(1), &arg), 0u);
    // The list is read without its lock because the report has returned, and callback and free
    // handlers ran inside it.
    EXPECT_EQ(freed.order, (std::vector<std::string>{"deleted:1", "a:1", "b:1"}));
    void *ctx = nullptr;
    EXPECT_EQ(qel_if_ctx_get(a, s.handle(2), &ctx), 0u);
    EXPECT_EQ(qel_if_ctx_get(a, s.handle(1), &ctx), QEL_IF_ERR_NOT_FOUND);
    EXPECT_EQ(qel_if_ctx_destroy_db(a), 0u);
    EXPECT_EQ(qel_if_ctx_destroy_db(b), 0u);
    // Destroying the first database frees the context of interface 2, the fourth entry after the
    // three from the deletion.
    EXPECT_EQ(freed.order.size(), 4u);
    EXPECT_EQ(qel_if_destroy(&app), 0u);
    // The list is a local of this test, so the pointer must not outlive it.
    g_freed = nullptr;
}

// Jobs of one application run one at a time: a second event on a queue that
// holds one already posts no second drain job, and a registration that
// ends before its queued events run hears none of them.
TEST_F(IfDelivery, QueuedEventsRunInOrderOrNotAtAll) {
    TestIfShim &s = add_shim(0);
    test::Loop loop(1);
    uint32_t app = bind(loop.handle());
    Heard heard;
    uint32_t reg = register_vector(app, all_shapes(), &heard);
    const uint64_t ifh = s.handle(4);
    {
        IfEvents events;
        test::Latch hold;
        // Occupies the loop's only thread, so the reports that follow pile up in the application's
        // queue and are not served between one another.
        ASSERT_TRUE(test::block_with(loop.handle(), hold));
        // The variable is gone by the time the callbacks run, so hearing 1000 and 3000 later shows
        // that the argument was copied when the event was queued.
        for (uint32_t mtu : {1000u, 2000u, 3000u}) EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_MTU, &mtu, 4), 0u);
        // Three events on a waiting queue cause a single drain job, which then runs them all.
        EXPECT_EQ(events.count("IFEVENT19"), 1u);
        hold.open();
        loop.settle();
        const std::vector<Heard::Call> calls = heard.take();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].value, 1000u);
        EXPECT_EQ(calls[2].value, 3000u);
    }
    test::Latch hold;
    ASSERT_TRUE(test::block_with(loop.handle(), hold));
    const uint32_t mtu = 1;
    const uint64_t v = 2;
    EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_MTU, &mtu, 4), 0u);
    EXPECT_EQ(report_generic(38, 9, &v, 8), 0u);
    // Both events are queued before this call and the loop is still held, so they can only be
    // dropped. The count stays 0 once the loop has run.
    EXPECT_EQ(qel_if_deregister_callbacks(app, &reg), 0u);
    hold.open();
    loop.settle();
    EXPECT_EQ(heard.size(), 0u);
    EXPECT_EQ(qel_if_destroy(&app), 0u);
}

// A plain integer is enough, since the test reads it only after the loop has settled.
int g_completions = 0;
void completion(qel_async_handle *) { ++g_completions; }

TEST_F(IfDelivery, UnbindDrainsAQueuedCompletionAndEvent) {
    // The common fixture does not start the async layer, so this test starts it and stops it again
    // at the end.
    ASSERT_EQ(qel_async_impl_init(), 0u);
    add_shim(0);
    test::Loop loop(1);
    uint32_t app = bind(loop.handle());
    Heard heard;
    register_vector(app, all_shapes(), &heard);
    test::Latch hold;
    ASSERT_TRUE(test::block_with(loop.handle(), hold));
    qel_async_handle op{};
    // The completion goes through the same application queue as events do. With the loop held, it
    // and the event reported below make the two items the unbind must drain.
    ASSERT_EQ(IfCompletions::start(app, loop.handle(), completion, &op), 0u);
    ASSERT_EQ(IfCompletions::provide(op.op_id), 0u);
    const uint64_t v = 3;
    ASSERT_EQ(report_generic(38, 9, &v, 8), 0u);

    IfEvents events;
    // The destroy returns while the loop's thread is still held, so the queue is emptied by the
    // caller and not by the drain job.
    EXPECT_EQ(qel_if_destroy(&app), 0u);
    EXPECT_EQ(events.count("drained client queue: 2"), 1u);
    hold.open();
    loop.settle();
    EXPECT_EQ(g_completions, 0);
    EXPECT_EQ(heard.size(), 0u);
    qel_async_ctx *ctx = nullptr;
    EXPECT_NE(qel_async_impl_retain_and_lock_ctx(op.op_id, &ctx), 0u);
    // The last reference to the operation may be dropped a little later, so the test polls until
    // the id is back instead of checking once.
    EXPECT_TRUE(test::eventually([] {
        uint32_t cap = 0, used = 0;
        qel_async_get_stats(&cap, &used);
        return used == 0;
    }));
    EXPECT_EQ(qel_async_impl_fini(), 0u);
}

// ---------------------------------------------------------------------------
// Fan-out: 8 shim threads report to 4 applications, each served on the
// reporting threads or on a dispatch manager of its own.

constexpr int kReporters = 8;
constexpr uint32_t kReports = 200;

// Per application: every (interface, sequence) heard, and whether two of
// its callbacks ever ran at once.
struct AppLog {
    std::mutex mu;
    std::map<uint64_t, std::vector<uint32_t>> seqs;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<uint32_t> total{0};
    // Says whether the application has its own dispatch manager. Callbacks may overlap only when
    // they run on the reporting threads.
    bool queued = false;
};

void fan_cb(uint64_t ifh, uint32_t seq, void *ctx) {
    auto *log = static_cast<AppLog *>(ctx);
    // The old value of the counter tells whether another callback is inside. A nonzero value
    // counts as an overlap only for a queued application.
    if (log->inside.fetch_add(1) != 0 && log->queued) log->overlapped = true;
    {
        std::lock_guard lock(log->mu);
        log->seqs[ifh].push_back(seq);
    }
    log->inside.fetch_sub(1);
    // Counted last, so a test that sees the full total knows that the matching sequence numbers
    // are already in the map.
    ++log->total;
}

class IfFanOut : public IfTest, public ::testing::WithParamInterface<bool> {};

// Checks three promises with many threads: a report is heard once, the reports of one interface
// are heard in order, and nothing is heard after a registration or binding ends. No order is
// expected between interfaces.
TEST_P(IfFanOut, EachCallbackOnceInReportOrderNoneAfterTheEnd) {
    const bool queued = GetParam();
    TestIfShim &s0 = add_shim(0);
    TestIfShim &s1 = add_shim(1);
    std::vector<std::unique_ptr<test::Loop>> loops;
    std::array<AppLog, 4> logs;
    std::array<uint32_t, 4> apps{};
    std::array<uint32_t, 4> regs{};
    for (size_t i = 0; i < apps.size(); ++i) {
        qel_dm_handle qdm = 0;
        // Each queued application gets a loop with a single thread of its own.
        if (queued) qdm = loops.emplace_back(std::make_unique<test::Loop>(1, "app QDM"))->handle();
        // Set before the registration, because callbacks read it without a lock.
        logs[i].queued = queued;
        apps[i] = bind(qdm);
        ASSERT_NE(apps[i], 0u);
        regs[i] = register_cbs(apps[i], {{QEL_IF_EVENT_MTU, QEL_IF_EVENT_CB(fan_cb)}}, nullptr, &logs[i]);
        ASSERT_NE(regs[i], 0u);
    }
    auto report_all = [&](uint32_t from, uint32_t to) {
        std::vector<std::thread> reporters;
        for (int t = 0; t < kReporters; ++t) {
            reporters.emplace_back([&, t] {
                // Even threads report through shim 0 and odd ones through shim 1. Each thread has
                // its own handle, so an interface has one reporter and its sequence has a defined
                // order.
                const uint64_t ifh = (t % 2 == 0 ? s0 : s1).handle(uint64_t(t));
                for (uint32_t seq = from; seq < to; ++seq) EXPECT_EQ(report_attr(ifh, QEL_IF_ATTR_MTU, &seq, 4), 0u);
            });
        }
        for (std::thread &r : reporters) r.join();
    };
    report_all(0, kReports);
    // 8 reporters with 200 reports each make 1600 callbacks per application.
    for (AppLog &log : logs)
        ASSERT_TRUE(test::eventually([&] { return log.total.load() == kReporters * kReports; }));
    for (AppLog &log : logs) {
        std::lock_guard lock(log.mu);
        ASSERT_EQ(log.seqs.size(), size_t(kReporters));
        for (const auto &[ifh, seqs] : log.seqs) {
            ASSERT_EQ(seqs.size(), kReports);
            // Position i must hold sequence i, which rules out losses, duplicates and changes of
            // order in one comparison.
            for (uint32_t i = 0; i < kReports; ++i) ASSERT_EQ(seqs[i], i);
        }
        EXPECT_FALSE(log.overlapped.load());
    }

    // Application 0 deregisters, application 1 unbinds: they hear no more.
    ASSERT_EQ(qel_if_deregister_callbacks(apps[0], &regs[0]), 0u);
    ASSERT_EQ(qel_if_destroy(&apps[1]), 0u);
    // Lets work from before the two endings finish, so that the second round starts with idle
    // loops.
    for (auto &loop : loops) loop->settle();
    report_all(kReports, 2 * kReports);
    // Applications 2 and 3 hear both rounds and reach 3200, with sequence numbers 200 to 399 in
    // the second.
    for (size_t i = 2; i < logs.size(); ++i)
        ASSERT_TRUE(test::eventually([&] { return logs[i].total.load() == 2 * kReporters * kReports; }));
    // The totals of the other two can be judged only after the loops have run dry, since an
    // unwanted callback might still be queued.
    for (auto &loop : loops) loop->settle();
    EXPECT_EQ(logs[0].total.load(), kReporters * kReports);
    EXPECT_EQ(logs[1].total.load(), kReporters * kReports);
    for (uint32_t &app : apps) {
        // The handle of application 1 was cleared when it was destroyed above. The others,
        // including the one that only deregistered, still have to go.
        if (app != 0) {
            EXPECT_EQ(qel_if_destroy(&app), 0u);
        }
    }
    EXPECT_EQ(s0.contract_breaches() + s1.contract_breaches(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Delivery, IfFanOut, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "on_dispatch_managers" : "on_reporting_threads"; });

}  // namespace
}  // namespace qel::nettest
