// Reading policy maps and classes back: get-handles merged from async
// shims reporting concurrently, sync and library-served shims, with the
// filter cloned; class get-handles from one shim or the class key table,
// refused for handles of two shims; a policy map's content by handle and
// by name from sync, async and library-served shims; the client checks in
// order. Each case runs policy in a child process.
#include <gtest/gtest.h>

#include <qel/qel_async.h>
#include <qel/qel_plc_query.h>
#include <qel/qel_plc_stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plc_test_util.h"
#include "plc_query_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

// Nothing reads this pointer. It is here for its initializer, which calls instance() while the
// program's statics are being set up, so removing the line as unused would also remove that call.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// Scripts a shim that answers policy map get-handles through the given slot with count handles and
// the given status. Every other handler keeps its default. Give each shim in a test its own
// status: a merged answer carries the status of the report merged last, so the value tells which
// shim that was.
PolicyScript pmap_handles_from(Slot slot, uint32_t count, uint32_t status) {
    PolicyScript s;
    s.pmap_handles = slot;
    s.handles = count;
    s.handles_status = status;
    return s;
}

// Get-handles with a filter of one target; the answer (null on failure).
qel_plc_handles_result *pmap_handles_of(uint32_t client) {
    // The checks in this helper are EXPECT and not ASSERT because a fatal gtest assertion returns
    // without a value, which does not compile in a function that returns a pointer.
    qel_plc_pmap_filter *f = nullptr;
    EXPECT_EQ(qel_plc_pmap_create_filter(&f), 0u);
    // An arbitrary mark to follow. It is compared with the answer's copy below, and the tests look
    // for the same 7 in the filter_type a shim's handler recorded.
    f->client_type = 7;
    qel_plc_target *t = nullptr;
    // One entry is enough to tell a deep clone from a shallow one: the sync test expects the
    // handler to have counted exactly one target in the copy it was given.
    EXPECT_EQ(qel_plc_target_append_if(f->targets, &t), 0u);
    const qel_async_req req = request_for();
    qel_async_handle h{};
    qel_plc_handles_result *r = fetched<qel_plc_handles_result>(
        qel_plc_pmap_get_handles_async(client, f, &req, &h), h, qel_plc_pmap_get_handles_result);
    // A null answer skips these checks and is returned as it is, so callers must test for null
    // themselves. Checking the copy here covers each caller of this helper.
    if (r != nullptr) {
        // The answer's copy has a holder of its own with the target.
        auto *copy = static_cast<qel_plc_pmap_filter *>(r->filter);
        // The answer outlives the caller's filter, which is freed before this function returns, so
        // it must not point back at it.
        EXPECT_NE(copy, f);
        EXPECT_EQ(copy->client_type, 7u);
        // Comparing client_type alone would also pass for a plain structure copy that shares the
        // target list. Different holders, with an entry still found in the copy's, show that the
        // list itself was cloned.
        EXPECT_NE(copy->targets, f->targets);
        // A null previous entry asks for the first one, so a non-null return means the cloned list
        // is not empty.
        EXPECT_NE(qel_plc_target_get_next(copy->targets, nullptr), nullptr);
    }
    // The filter goes while r is still in use. What callers read from r afterwards therefore
    // cannot depend on f.
    EXPECT_EQ(qel_plc_pmap_free_filter(&f), 0u);
    // The caller owns r and releases it with qel_plc_pmap_free_get_handles_result.
    return r;
}

// The three shims return 3, 2 and 4 handles, 9 in all, with a status each, so blocks of different
// length show whose report landed where. The query and its matching free function are handed to
// the helper as a pair, since the query runs inside it. Shim 3's recorded filter_type of 7 is the
// mark set in pmap_handles_of.
TEST(PlcPmapGetHandles, ConcurrentReportsMergeInReportOrder) {
    EXPECT_IN_CHILD({
        PlcStarted started({{1, pmap_handles_from(Slot::kAsync, 3, 0x51)},
                            {3, pmap_handles_from(Slot::kAsync, 2, 0x53)},
                            {5, pmap_handles_from(Slot::kAsync, 4, 0x55)}});
        expect_concurrent_merges([&] { return pmap_handles_of(started.client); }, qel_plc_pmap_free_get_handles_result);
        // The asynchronous handler saw the caller's filter.
        EXPECT_EQ(TestPolicy::instance().counts(3).filter_type.load(), 7u);
    });
}

// Only a0 may join shim 1's two handles: b0 belongs to the other client, a1 sits on the shim that
// answers for itself, and c0 is a class map. The two reports may merge in either order, so both
// {h1, h2, a0} and {a0, h1, h2} pass. The status follows the later report: 0x51 when shim 1 came
// last, 0 when the library's own answer did.
TEST(PlcPmapGetHandles, SyncAndLibraryServedShims) {
    EXPECT_IN_CHILD({
        Owners o({{1, pmap_handles_from(Slot::kSync, 2, 0x51)}, {3, {}}});
        const uint32_t me = o.started.client;
        const uint64_t a0 = o.pmap(me, "a0", 3);
        o.pmap(o.other, "b0", 3);
        o.pmap(me, "a1", 1);  // shim 1 answers for its own
        o.cmap(me, "c0", 3);  // not a policy map
        qel_plc_handles_result *r = pmap_handles_of(me);
        ASSERT_NE(r, nullptr);
        const std::vector<uint64_t> got(r->handles, r->handles + r->count);
        std::vector<uint64_t> first = shim_block(1, 2);
        first.push_back(a0);
        std::vector<uint64_t> second{a0};
        const std::vector<uint64_t> b1 = shim_block(1, 2);
        second.insert(second.end(), b1.begin(), b1.end());
        EXPECT_TRUE(got == first || got == second) << ::testing::PrintToString(got);
        EXPECT_EQ(r->status, got == second ? 0x51u : 0u);
        // The sync handler got the library's copy with its cloned target.
        EXPECT_EQ(TestPolicy::instance().counts(1).filter_type.load(), 7u);
        EXPECT_EQ(TestPolicy::instance().counts(1).filter_selector.load(), 3u);
        EXPECT_EQ(TestPolicy::instance().counts(1).filter_targets.load(), 1u);
        EXPECT_EQ(qel_plc_pmap_free_get_handles_result(r), 0u);
    });
}

// Each call keeps later faults in place, so the code returned proves which check runs first. A
// zero client or null filter comes first, then the request's magic (283, although the filter's is
// also cleared), then the filter's magic (284, although client 0x7777 is unknown), and the client
// lookup last. Keep this order when adding a case.
TEST(PlcPmapGetHandles, ChecksRefuseBadCalls) {
    // The counts grow from the moment mark is made and are not reset by reading: the two refused
    // calls at the start give PLERROR086 a count of 2, not 1 each. The filter's magic is put back
    // before the lookup case, and stays valid for the free at the end.
    EXPECT_IN_CHILD({
        PlcStarted started;
        ErrorMark mark;
        qel_plc_pmap_filter *f = nullptr;
        ASSERT_EQ(qel_plc_pmap_create_filter(&f), 0u);
        qel_async_req req = request_for();
        qel_async_handle h{};
        EXPECT_EQ(qel_plc_pmap_get_handles_async(0, f, &req, &h), kInvalid);
        EXPECT_EQ(qel_plc_pmap_get_handles_async(started.client, nullptr, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLERROR086"), 2u);
        req.magic = 0;
        f->magic = 0;
        EXPECT_EQ(qel_plc_pmap_get_handles_async(started.client, f, &req, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR283"), 1u);
        req = request_for();
        EXPECT_EQ(qel_plc_pmap_get_handles_async(0x7777, f, &req, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR284"), 1u);
        f->magic = QEL_INIT_MAGIC;
        EXPECT_EQ(qel_plc_pmap_get_handles_async(0x7777, f, &req, &h), kNotFound);
        EXPECT_EQ(mark.count("PLERROR066"), 1u);
        EXPECT_EQ(qel_plc_pmap_get_handles_result(&h, nullptr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR265"), 1u);
        EXPECT_EQ(qel_plc_pmap_free_get_handles_result(nullptr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR093"), 1u);
        qel_plc_handles_result partial{};
        EXPECT_EQ(qel_plc_shim_pmap_get_handles_result_alloc(nullptr, 0, &partial), kInvalid);
        EXPECT_EQ(mark.count("PLERROR420"), 1u);
        EXPECT_EQ(qel_plc_shim_get_pmap_handles_result(nullptr), nullptr);
        EXPECT_EQ(qel_plc_pmap_free_filter(&f), 0u);
    });
}

// ---- Class get-handles ----

qel_plc_class_handles_result *classes_of(uint32_t client, std::vector<uint64_t> maps) {
    // The request and the by-value vector both live until this function returns, so the array
    // passed to the library stays valid while fetched runs. The caller frees the answer.
    const qel_async_req req = request_for();
    qel_async_handle h{};
    return fetched<qel_plc_class_handles_result>(
        qel_plc_class_get_handles_async(client, maps.size(), maps.data(), &req, &h), h,
        qel_plc_class_get_handles_result);
}

// Copies the class handles of the map at index m, so that a whole list can be compared at once.
// The index is not checked against r->count, so callers assert the count first.
std::vector<uint64_t> classes_in(const qel_plc_class_handles_result *r, uint64_t m) {
    const qel_plc_class_list &l = r->classes[m];
    // A map without classes may have a null array. It is turned into an empty vector here, so
    // tests compare it like any other list.
    return l.handles == nullptr ? std::vector<uint64_t>{} : std::vector<uint64_t>(l.handles, l.handles + l.count);
}

// Carries no state. It lets one test body run once for each slot a shim can answer through.
class PlcClassGetHandles : public ::testing::TestWithParam<Slot> {};

// Both maps carry shim id 5, so the query must go there alone, and shim 1's query count of 0
// proves it did. The lists come back in the order the maps were asked for: the first map gets
// classes 0x10 and 0x11, the second 0x20 and 0x21. The shim's status 0x5d must arrive unchanged.
TEST_P(PlcClassGetHandles, TheMapsShimAnswers) {
    EXPECT_IN_CHILD({
        PolicyScript s;
        s.class_handles = GetParam();
        s.handles_status = 0x5d;
        PlcStarted started({{1, {}}, {5, s}});
        const std::vector<uint64_t> maps{on_shim(5, 0x21), on_shim(5, 0x22)};
        qel_plc_class_handles_result *r = classes_of(started.client, maps);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, 0x5du);
        ASSERT_EQ(r->count, 2u);
        EXPECT_EQ(std::vector<uint64_t>(r->pmap_handles, r->pmap_handles + 2), maps);
        EXPECT_EQ(classes_in(r, 0), (std::vector<uint64_t>{on_shim(5, 0x10), on_shim(5, 0x11)}));
        EXPECT_EQ(classes_in(r, 1), (std::vector<uint64_t>{on_shim(5, 0x20), on_shim(5, 0x21)}));
        EXPECT_EQ(TestPolicy::instance().counts(1).pmap_queries.load(), 0u);
        EXPECT_EQ(qel_plc_class_free_get_handles_result(r), 0u);
    });
}

// The slots with a handler only. A shim without one is answered for by the library with different
// results, so that case has its own test below.
INSTANTIATE_TEST_SUITE_P(Slots, PlcClassGetHandles, ::testing::Values(Slot::kSync, Slot::kAsync));

// The classes are created as c1 on p, c3 on q, then c2 on p, so a correct answer has to sort them
// by map and not just list them as made: p gives {c1, c2} and q gives {c3}. The map without
// classes is asked for in the middle and must keep its place with an empty list, or q's classes
// would shift to index 1.
TEST(PlcClassGetHandlesServed, TheLibraryAnswersFromTheClassKeys) {
    EXPECT_IN_CHILD({
        Owners o;  // shims without class handlers
        const uint32_t me = o.started.client;
        const uint64_t p = o.pmap(me, "p");
        const uint64_t q = o.pmap(me, "q");
        const uint64_t empty = o.pmap(me, "e");
        const uint64_t c1 = o.klass(me, p, "c1");
        const uint64_t c3 = o.klass(me, q, "c3");
        const uint64_t c2 = o.klass(me, p, "c2");
        qel_plc_class_handles_result *r = classes_of(me, {p, empty, q});
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->count, 3u);
        EXPECT_EQ(classes_in(r, 0), (std::vector<uint64_t>{c1, c2}));
        EXPECT_EQ(classes_in(r, 1), std::vector<uint64_t>{});
        EXPECT_EQ(classes_in(r, 2), (std::vector<uint64_t>{c3}));
        EXPECT_EQ(r->status, 0u);
        EXPECT_EQ(qel_plc_class_free_get_handles_result(r), 0u);
    });
}

// The handles name shims 2, 2 and 3, so the third breaks the rule and the message gives its shim,
// then the first one's. No shim may be queried. The remaining calls fix the order: zero client or
// null array (087), count 0 (276), request magic (287), unknown client (072). The mixed array is
// passed to the last two as well, which shows that the shim comparison comes after them.
TEST(PlcClassGetHandlesChecks, MixedShimsAndBadCalls) {
    // The wait for zero operations gives a clean baseline. Without it a bind still finishing could
    // be counted in after, and the check that the two refused calls left no operation behind would
    // fail at random.
    EXPECT_IN_CHILD({
        PlcStarted started({{2, {}}, {3, {}}});
        ErrorMark mark;
        qel_async_req req = request_for();
        qel_async_handle h{};
        // The binds' operations may still be on their way out.
        ASSERT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        uint32_t capacity = 0;
        const uint64_t mixed[] = {on_shim(2, 1), on_shim(2, 2), on_shim(3, 3)};
        EXPECT_EQ(qel_plc_class_get_handles_async(started.client, 3, mixed, &req, &h), 0xa0000001u);
        EXPECT_EQ(mark.count("Mix shim handles id[3] [2]"), 1u);
        EXPECT_EQ(mark.count("PLERROR409"), 1u);
        EXPECT_EQ(TestPolicy::instance().counts(2).pmap_queries.load() + TestPolicy::instance().counts(3).pmap_queries.load(), 0u);
        // A shim id that names no registered shim.
        const uint64_t nobody[] = {on_shim(6, 1)};
        EXPECT_EQ(qel_plc_class_get_handles_async(started.client, 1, nobody, &req, &h), kInvalid);
        uint32_t after = 0;
        ASSERT_EQ(qel_async_get_stats(&capacity, &after), 0u);
        EXPECT_EQ(after, 0u);
        EXPECT_EQ(qel_plc_class_get_handles_async(0, 3, mixed, &req, &h), kInvalid);
        EXPECT_EQ(qel_plc_class_get_handles_async(started.client, 3, nullptr, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLERROR087"), 2u);
        req.magic = 0;
        EXPECT_EQ(qel_plc_class_get_handles_async(started.client, 0, mixed, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLERROR276"), 1u);
        EXPECT_EQ(qel_plc_class_get_handles_async(0x7777, 3, mixed, &req, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR287"), 1u);
        req = request_for();
        EXPECT_EQ(qel_plc_class_get_handles_async(0x7777, 3, mixed, &req, &h), kNotFound);
        EXPECT_EQ(mark.count("PLERROR072"), 1u);
        EXPECT_EQ(qel_plc_class_get_handles_result(nullptr, nullptr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR269"), 1u);
        EXPECT_EQ(qel_plc_class_free_get_handles_result(nullptr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR094"), 1u);
        qel_plc_class_list entry{};
        EXPECT_EQ(qel_plc_shim_class_get_handles_result_alloc(0, nullptr, &entry), kInvalid);
        EXPECT_EQ(mark.count("PLERROR427"), 1u);
        EXPECT_EQ(qel_plc_shim_class_provide_get_handles_result(nullptr, nullptr), kInvalid);
    });
}

// ---- Content by handle and by name ----

PolicyScript pmap_content(Slot slot) {
    // Scripts one shim to serve content both by handle and by name through the same slot, so a
    // test can give two shims the same script and see from the answer which one was chosen.
    PolicyScript s;
    s.pmap_get = slot;
    s.pmap_by_name = slot;
    // The same field that sets the status of get-handles answers also sets it for both content
    // answers, where the tests expect 0x5e.
    s.handles_status = 0x5e;
    return s;
}

// The count is separate from the vector because the two may disagree on purpose: count 0 with a
// filled array is a request of its own. A count above classes.size() would let the library read
// past the vector. The option must be 3 or less to be accepted; the checks test sees 4 refused.
qel_plc_pmap_by_handle_result *by_handle(uint32_t client, uint64_t pmap, std::vector<uint64_t> classes,
                                         uint64_t count, uint32_t option = 2) {
    qel_plc_pmap_input in;
    // The structure starts uninitialized, so this call must come before the fields are set. It
    // also provides the magic, without which the query is refused.
    EXPECT_EQ(qel_plc_pmap_input_init(&in), 0u);
    in.pmap_handle = pmap;
    in.class_count = count;
    // An empty vector's data() may or may not be null, and the difference matters: with count 0, a
    // null array asks for no classes, while a non-null one asks for its first. Null is therefore
    // passed explicitly.
    in.class_handles = classes.empty() ? nullptr : classes.data();
    // Two different marks, expected back in the answer's values in the same order.
    in.values[0] = 7;
    in.values[1] = 8;
    const qel_async_req req = request_for();
    qel_async_handle h{};
    // The input, the class array it points to and the request are all locals here, and they stay
    // alive until fetched has returned the answer.
    return fetched<qel_plc_pmap_by_handle_result>(
        qel_plc_pmap_get_by_handle_async(client, &in, option, &req, &h), h, qel_plc_pmap_get_by_handle_result);
}

// Only the pointers are copied into the vector. The strings belong to the caller and must last for
// the whole call. The answer keeps the order of the names, and the caller frees it.
qel_plc_pmap_by_name_result *pmaps_by_name(uint32_t client, std::vector<const char *> names) {
    const qel_async_req req = request_for();
    qel_async_handle h{};
    return fetched<qel_plc_pmap_by_name_result>(
        qel_plc_pmap_get_by_name_async(client, names.size(), names.data(), 1, &req, &h), h,
        qel_plc_pmap_get_by_name_result);
}

class PlcPmapContent : public ::testing::TestWithParam<Slot> {};

// Class 0x41 is passed without a shim id and comes back as on_shim(3, 0x41), while 0x42 already
// has one and is unchanged. The scripted by-name handle is 0x500 plus the name's length: "web"
// gives 0x503, and the 40-character name, cut to 31, gives 0x500 + 31, or 0x51f. Shim 3's final
// count of 3 is the three by-handle calls, so the by-name query never reached it.
TEST_P(PlcPmapContent, TheHandlesShimAnswersByHandleTheLastShimByName) {
    // The counters are compared as totals, such as exactly 3 queries, so a query to shim 3 added
    // to this body changes the last expectation. pmap_get_classes and pmap_get_first are read
    // right after the call they describe, before the next by-handle call replaces them.
    EXPECT_IN_CHILD({
        // By handle goes to shim 3 (the map's), by name to 5 (the last).
        PlcStarted started({{1, {}}, {3, pmap_content(GetParam())}, {5, pmap_content(GetParam())}});
        PolicyShimCounts &c3 = TestPolicy::instance().counts(3);
        qel_plc_pmap_by_handle_result *r = by_handle(started.client, on_shim(3, 0x31), {0x41, on_shim(3, 0x42)}, 2);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, 0x5eu);
        EXPECT_EQ(r->pmap_handle, on_shim(3, 0x31));
        EXPECT_STREQ(r->name, "pmap");
        ASSERT_NE(r->target, nullptr);
        EXPECT_EQ(r->target[0], '\0');
        EXPECT_EQ(r->values[0], 7u);
        EXPECT_EQ(r->values[1], 8u);
        ASSERT_EQ(r->class_count, 2u);
        EXPECT_EQ(r->classes[0].class_handle, on_shim(3, 0x41));
        EXPECT_EQ(r->classes[1].class_handle, on_shim(3, 0x42));
        EXPECT_EQ(r->classes[1].cmap_handle, on_shim(3, 0x71));
        EXPECT_EQ(r->classes[1].words[0], 2u);  // the option reached the shim
        EXPECT_NE(qel_plc_action_get_next(r->classes[1].actions, nullptr), nullptr);
        EXPECT_NE(qel_plc_match_get_next(r->classes[1].matches, nullptr), nullptr);
        EXPECT_EQ(qel_plc_pmap_free_get_by_handle_result(r), 0u);
        // Count 0 with an array asks for its first class alone; no array
        // asks for the map without classes.
        r = by_handle(started.client, on_shim(3, 0x31), {0x45, 0x46}, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(c3.pmap_get_classes.load(), 1u);
        EXPECT_EQ(c3.pmap_get_first.load(), 0x45u);
        EXPECT_EQ(r->class_count, 1u);
        qel_plc_pmap_free_get_by_handle_result(r);
        r = by_handle(started.client, on_shim(3, 0x31), {}, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(c3.pmap_get_classes.load(), 0u);
        EXPECT_EQ(r->class_count, 0u);
        EXPECT_EQ(r->classes, nullptr);
        qel_plc_pmap_free_get_by_handle_result(r);

        const std::string forty(40, 'n');
        qel_plc_pmap_by_name_result *n = pmaps_by_name(started.client, {"web", forty.c_str()});
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->status, 0x5eu);
        EXPECT_EQ(handles_in(n), (std::vector<uint64_t>{on_shim(5, 0x503), on_shim(5, 0x500 + 31)}));
        ASSERT_NE(n->names, nullptr);
        EXPECT_EQ(std::string(n->names[1]), forty.substr(0, 31));
        ASSERT_NE(n->statuses, nullptr);
        EXPECT_EQ(qel_plc_pmap_free_get_by_name_result(n), 0u);
        EXPECT_EQ(c3.pmap_queries.load(), 3u);
    });
}

// There is no run without a handler: by handle such a shim gives kNoHandler, not an answer from
// the library, and by name the library's answer differs enough to need the next test.
INSTANTIATE_TEST_SUITE_P(Slots, PlcPmapContent, ::testing::Values(Slot::kSync, Slot::kAsync));

// Unlike get-handles, a lookup by name also finds the other client's map b0. The class map c0 and
// "class-default" are not policy maps, so each gives handle 0 in its own position while the
// overall status stays 0. The 63-character name is matched in full, not cut to 31 as in the shim's
// answer above. The library leaves names null but does fill statuses.
TEST(PlcPmapByName, TheLibraryAnswersFromTheKeyTable) {
    // Shim 5 is the last one, which is where a by-name query goes if it has a policy map handler.
    // Giving it just the class-map handler shows that the choice depends on the right kind of
    // handler.
    EXPECT_IN_CHILD({
        // Class-map by-name handlers do not answer policy-map names.
        PolicyScript cmap_only;
        cmap_only.cmap_by_name = Slot::kSync;
        Owners o({{1, {}}, {5, cmap_only}});
        const uint32_t me = o.started.client;
        const uint64_t a0 = o.pmap(me, "a0");
        const uint64_t b0 = o.pmap(o.other, "b0");
        o.cmap(me, "c0");
        const std::string long_name(63, 'l');
        const uint64_t lg = o.pmap(me, long_name.c_str());
        qel_plc_pmap_by_name_result *r = pmaps_by_name(me, {"b0", "c0", "a0", "class-default", long_name.c_str()});
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(handles_in(r), (std::vector<uint64_t>{b0, 0, a0, 0, lg}));
        EXPECT_EQ(r->names, nullptr);
        EXPECT_NE(r->statuses, nullptr);
        EXPECT_EQ(r->status, 0u);
        EXPECT_EQ(qel_plc_pmap_free_get_by_name_result(r), 0u);
    });
}

// By handle, the order is null input (088), input magic (285), a count without an array (452),
// request magic (285 again, hence a count of 2), option (286), then client lookup (073). By name
// it is null names (271), count 0, request magic (241), option (288), client (076). The unknown
// client is passed throughout both runs, so an earlier lookup would show up as kNotFound.
TEST(PlcPmapContentChecks, RefuseBadCallsInOrder) {
    // Option 9 stays wrong while the earlier checks are tested. Then 4 and 3 mark the limit: 4 is
    // refused, and 3 gets as far as the client lookup. Handle 0x31 has no shim id, so it is
    // refused with the operation count still 0, whereas on_shim(3, 0x31) gets past that check and
    // fails for want of a handler.
    EXPECT_IN_CHILD({
        PlcStarted started({{1, {}}, {3, {}}});
        ErrorMark mark;
        qel_async_req req = request_for();
        qel_async_handle h{};
        uint64_t two[] = {1, 2};
        qel_plc_pmap_input in;
        ASSERT_EQ(qel_plc_pmap_input_init(&in), 0u);
        EXPECT_EQ(qel_plc_pmap_input_init(nullptr), kInvalid);
        const uint32_t unknown = 0x7777;
        EXPECT_EQ(qel_plc_pmap_get_by_handle_async(unknown, nullptr, 0, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLERROR088"), 1u);
        in.class_count = 2;
        in.magic = 0;
        EXPECT_EQ(qel_plc_pmap_get_by_handle_async(unknown, &in, 0, &req, &h), kBadMagic);
        EXPECT_EQ(mark.count("Invalid magic in pmap_input"), 1u);
        in.magic = QEL_INIT_MAGIC;
        req.magic = 0;
        EXPECT_EQ(qel_plc_pmap_get_by_handle_async(unknown, &in, 9, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLERROR452"), 1u);
        in.class_handles = two;
        EXPECT_EQ(qel_plc_pmap_get_by_handle_async(unknown, &in, 9, &req, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR285"), 2u);
        req = request_for();
        EXPECT_EQ(qel_plc_pmap_get_by_handle_async(unknown, &in, 4, &req, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR286"), 1u);
        EXPECT_EQ(qel_plc_pmap_get_by_handle_async(unknown, &in, 3, &req, &h), kNotFound);
        EXPECT_EQ(mark.count("PLERROR073"), 1u);
        // Shim id 0 is refused before any operation is made; a shim
        // without by-handle handlers answers 0xa000005f.
        ASSERT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        uint32_t capacity = 0, after = 0;
        in.pmap_handle = 0x31;
        EXPECT_EQ(qel_plc_pmap_get_by_handle_async(started.client, &in, 0, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLERROR567"), 1u);
        ASSERT_EQ(qel_async_get_stats(&capacity, &after), 0u);
        EXPECT_EQ(after, 0u);
        in.pmap_handle = on_shim(3, 0x31);
        EXPECT_EQ(qel_plc_pmap_get_by_handle_async(started.client, &in, 0, &req, &h), kNoHandler);
        EXPECT_EQ(mark.count("PLERROR703"), 1u);

        const char *names[] = {"x"};
        EXPECT_EQ(qel_plc_pmap_get_by_name_async(unknown, 1, nullptr, 0, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLERROR271"), 1u);
        req.magic = 0;
        EXPECT_EQ(qel_plc_pmap_get_by_name_async(unknown, 0, names, 9, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("Invalid count of names 0"), 1u);
        EXPECT_EQ(qel_plc_pmap_get_by_name_async(unknown, 1, names, 9, &req, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR241"), 1u);
        req = request_for();
        EXPECT_EQ(qel_plc_pmap_get_by_name_async(unknown, 1, names, 4, &req, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR288"), 1u);
        EXPECT_EQ(qel_plc_pmap_get_by_name_async(unknown, 1, names, 0, &req, &h), kNotFound);
        EXPECT_EQ(mark.count("PLERROR076"), 1u);

        // The shim-side allocators refuse what they cannot fill.
        qel_plc_pmap_get_request q{};
        qel_plc_pmap_by_handle_result a{};
        EXPECT_EQ(qel_plc_shim_pmap_get_by_handle_result_alloc(nullptr, &a), kInvalid);
        EXPECT_EQ(mark.count("PLERROR413"), 1u);
        EXPECT_EQ(qel_plc_shim_class_get_result_alloc(&q, 0, &a), kInvalid);
        EXPECT_EQ(mark.count("PLERROR414"), 1u);
        EXPECT_EQ(qel_plc_shim_pmap_get_by_name_result_alloc(&q, nullptr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR412"), 1u);
        EXPECT_EQ(qel_plc_shim_get_pmap_get_ctx(nullptr), nullptr);
        EXPECT_EQ(qel_plc_shim_pmap_create_get_result(nullptr, nullptr, 1, nullptr), kInvalid);
    });
}

}  // namespace
}  // namespace qel::nettest
