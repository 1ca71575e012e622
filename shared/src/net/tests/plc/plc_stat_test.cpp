// Statistics, their clearing and client data: the records by category and
// class input, the client checks, sync and async shims, the routing of each
// query, statistics elements, and freeing (ASan: what an operation carries
// goes with it when nobody fetches it). Each case runs policy in a child
// process.
#include <gtest/gtest.h>

#include <qel/qel_plc_stat.h>

#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "plc_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

// Drives the statistics, clear and client data calls end to end: an operation is started for a
// bound client, waited on and fetched, and its result is freed. Shims with scripted answers sit
// behind the calls, and their counters show which shim was asked and for what. The parameterised
// suites hold synchronous and asynchronous handlers to the same expectations, so a client must see
// no difference. The other tests cover refused arguments, the element lists a shim fills and
// answers left unfetched.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// Puts the three kinds of call into one slot kind, so a suite's parameter switches them together.
PolicyScript answering(Slot slot) {
    PolicyScript s;
    s.stat = slot;
    s.clear = slot;
    s.client_data = slot;
    // A nonzero status for the shim to report with its answer. The tests look for 0x77 in the
    // result, while the fetch itself still returns 0.
    s.stat_status = 0x77;
    return s;
}

// The count is given apart from the vector so that a row can make them disagree, such as count 0
// with three handles. The input keeps a bare pointer into the vector, which therefore must outlive
// the input's use and not grow in between.
qel_plc_pmap_input input_for(uint64_t pmap, std::vector<uint64_t> *classes, uint64_t count) {
    qel_plc_pmap_input in;
    EXPECT_EQ(qel_plc_pmap_input_init(&in), 0u);
    in.pmap_handle = pmap;
    in.class_count = count;
    in.class_handles = classes != nullptr ? classes->data() : nullptr;
    // Two distinct values that the result has to carry back unchanged.
    in.values[0] = 0xa1;
    in.values[1] = 0xb2;
    return in;
}

// Asks the statistics and fetches them; null when that failed.
qel_plc_stat_result *stats_of(uint32_t client, const qel_plc_pmap_input &in, const qel_plc_stat_filter *filter) {
    // Start, wait and fetch share one handle. Failures are noted with EXPECT, so the function runs
    // on and the caller has to test for null. A result belongs to the caller, who frees it with
    // qel_plc_pmap_free_stat_result.
    const qel_async_req req = request_for();
    qel_async_handle h{};
    EXPECT_EQ(qel_plc_pmap_get_stat_async(client, &in, filter, &req, &h), 0u);
    EXPECT_EQ(qel_async_wait(&h), 0u);
    qel_plc_stat_result *r = nullptr;
    EXPECT_EQ(qel_plc_pmap_get_stat_result(&h, &r), 0u);
    return r;
}

// One question and what the shim must be asked because of it. The asked_ fields are compared with
// what the shim noted, not with the arguments passed in.
struct CategoryRow {
    const char *name;
    int categories;  // -1: no filter
    uint64_t count;
    size_t array;  // handles in the input's array (0: none)
    // Bits 1, 2 and 4 select class, match and action statistics; without a filter the shim is
    // asked for 7, the three together.
    uint32_t asked_categories;
    // For count 0 this is 1 if there is an array and 0 if there is none.
    uint64_t asked_classes;
};

class StatCategories : public ::testing::TestWithParam<Slot> {};

TEST_P(StatCategories, RecordsFollowTheCategoriesAndClassesAsked) {
    const CategoryRow rows[] = {
        {"no filter", -1, 2, 2, 7, 2},
        {"match only", 2, 2, 2, 2, 2},
        {"class and action", 5, 1, 1, 5, 1},
        {"an array with count 0 asks for its first", 7, 0, 3, 7, 1},
        {"no array asks for nothing", -1, 0, 0, 7, 0},
    };
    const Slot slot = GetParam();
    EXPECT_IN_CHILD({
        PlcStarted started({{2, answering(slot)}, {5, answering(slot)}});
        for (const CategoryRow &r : rows) {
            std::vector<uint64_t> classes;
            // Handles 0x100, 0x101 and so on carry no shim number, unlike the policy map's handle,
            // which names shim 2.
            for (size_t i = 0; i < r.array; ++i) classes.push_back(0x100 + i);
            const qel_plc_pmap_input in = input_for(on_shim(2, 9), r.array != 0 ? &classes : nullptr, r.count);
            qel_plc_stat_filter *filter = nullptr;
            // For -1 the filter stays null; the free at the end of the loop has to accept that as
            // well.
            if (r.categories >= 0) {
                ASSERT_EQ(qel_plc_stat_create_filter(&filter), 0u);
                filter->categories = uint32_t(r.categories);
                qel_plc_target *t = nullptr;
                ASSERT_EQ(qel_plc_target_append_if(filter->targets, &t), 0u);
                t->u.intf.ifhandle = 0x1f;
            }
            qel_plc_stat_result *res = stats_of(started.client, in, filter);
            ASSERT_NE(res, nullptr) << r.name;
            EXPECT_EQ(policy().counts(2).stat_categories.load(), r.asked_categories) << r.name;
            EXPECT_EQ(policy().counts(2).stat_classes.load(), r.asked_classes) << r.name;
            EXPECT_EQ(res->request.categories, r.asked_categories) << r.name;
            EXPECT_EQ(res->request.pmap_handle, on_shim(2, 9));
            EXPECT_EQ(res->values[0], 0xa1u);
            EXPECT_EQ(res->values[1], 0xb2u);
            // The library's own copies: the filter's targets, the handles.
            if (filter != nullptr) {
                ASSERT_NE(res->request.targets, nullptr);
                // The request must hold its own target list, so that the result does not depend on
                // the caller's filter.
                EXPECT_NE(res->request.targets, filter->targets);
                qel_plc_target *t = qel_plc_target_get_next(res->request.targets, nullptr);
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(t->u.intf.ifhandle, 0x1fu);
                // value has to point at this very target. A copy that kept another target's
                // address would fail here.
                EXPECT_EQ(t->value, t);
            } else {
                EXPECT_EQ(res->request.targets, nullptr) << r.name;
            }
            // With no classes the operation still completes and its fetch returns 0; the lack
            // shows in the result's status and in the null classes pointer.
            if (r.asked_classes == 0) {
                // Nothing to answer: the shim provides nothing.
                EXPECT_EQ(res->status, 0xa0000002u) << r.name;
                EXPECT_EQ(res->classes, nullptr);
            } else {
                EXPECT_NE(res->request.class_handles, classes.data());
                EXPECT_EQ(res->status, 0x77u) << r.name;
                ASSERT_EQ(res->class_count, r.asked_classes) << r.name;
                // request_word points into the request stored in the same result, so it is good
                // only until that result is freed.
                EXPECT_EQ(res->request_word, &res->request.word);
                for (uint64_t i = 0; i < res->class_count; ++i) {
                    const qel_plc_class_stat &c = res->classes[i];
                    // Handle 0x100 went in bare and comes back as on_shim(2, 0x100), the form that
                    // names the shim.
                    EXPECT_EQ(c.class_handle, on_shim(2, 0x100 + i)) << r.name;
                    // A part that was not asked for is a null pointer, not an empty list.
                    // Categories 5 is 4 + 1, so class_stats and action_stats are set and
                    // match_stats is null.
                    EXPECT_EQ(c.class_stats != nullptr, (r.asked_categories & 1) != 0) << r.name;
                    EXPECT_EQ(c.match_stats != nullptr, (r.asked_categories & 2) != 0) << r.name;
                    EXPECT_EQ(c.action_stats != nullptr, (r.asked_categories & 4) != 0) << r.name;
                    uint64_t n = 0;
                    if (c.match_stats != nullptr) {
                        EXPECT_EQ(qel_plc_match_stat_holder_size(c.match_stats, &n), 0u);
                        EXPECT_EQ(n, 1u);
                    }
                    if (c.action_stats != nullptr) {
                        // Null asks for the first element, and the last element gives null, so the
                        // two calls show a list of exactly one.
                        qel_plc_stat_elem *e = qel_plc_action_stat_get_next(c.action_stats, nullptr);
                        ASSERT_NE(e, nullptr);
                        EXPECT_EQ(e->kind, QEL_PLC_STAT_POLICE);
                        EXPECT_EQ(e->value, 2u);
                        EXPECT_EQ(qel_plc_action_stat_get_next(c.action_stats, e), nullptr);
                    }
                }
            }
            EXPECT_EQ(qel_plc_pmap_free_stat_result(&res), 0u);
            EXPECT_EQ(res, nullptr);
            EXPECT_EQ(qel_plc_stat_free_filter(&filter), 0u);
        }
        EXPECT_EQ(policy().counts(5).stats.load(), 0u);  // the policy map's shim answers
    });
}

INSTANTIATE_TEST_SUITE_P(PlcStat, StatCategories, ::testing::Values(Slot::kSync, Slot::kAsync),
                         [](const auto &info) { return std::string(info.param == Slot::kSync ? "sync" : "async"); });

class StatRouting : public ::testing::TestWithParam<Slot> {};

// Clearing goes to the policy map's shim, client data to the client's last.
TEST_P(StatRouting, ClearAtTheOwnerClientDataAtTheLastShim) {
    // Both shims can answer both kinds of call, so routing alone decides whose counter moves. The
    // clear input names a policy map of shim 2; the client data call takes no map, just the
    // client, and goes to shim 5. The handle h is used again for the second operation, after the
    // clear result was fetched through it.
    const Slot slot = GetParam();
    EXPECT_IN_CHILD({
        PlcStarted started({{2, answering(slot)}, {5, answering(slot)}});
        std::vector<uint64_t> classes{on_shim(2, 0x100)};
        const qel_plc_pmap_input in = input_for(on_shim(2, 9), &classes, 1);
        const qel_async_req req = request_for();
        qel_async_handle h{};
        ASSERT_EQ(qel_plc_pmap_clear_stat_async(started.client, &in, &req, &h), 0u);
        ASSERT_EQ(qel_async_wait(&h), 0u);
        uint32_t *word = nullptr;
        ASSERT_EQ(qel_plc_pmap_get_clear_stat_result(&h, &word), 0u);
        ASSERT_NE(word, nullptr);
        EXPECT_EQ(*word, 0xc1ea0002u);
        EXPECT_EQ(policy().counts(2).clears.load(), 1u);
        EXPECT_EQ(policy().counts(5).clears.load(), 0u);
        EXPECT_EQ(qel_plc_pmap_free_clear_stat_result(word), 0u);

        ASSERT_EQ(qel_plc_pmap_get_client_data_async(started.client, &req, &h), 0u);
        ASSERT_EQ(qel_async_wait(&h), 0u);
        qel_plc_client_data_result *data = nullptr;
        ASSERT_EQ(qel_plc_pmap_get_client_data_result(&h, &data), 0u);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->status, 0u);
        ASSERT_EQ(data->count, 2u);
        EXPECT_EQ(data->entries[0].data[0], 5u);
        EXPECT_NE(data->entries[1].targets, nullptr);
        EXPECT_EQ(policy().counts(5).client_datas.load(), 1u);
        EXPECT_EQ(qel_plc_pmap_free_client_data_result(data), 0u);
        // A result is fetched once.
        EXPECT_NE(qel_plc_pmap_get_client_data_result(&h, &data), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(PlcStat, StatRouting, ::testing::Values(Slot::kSync, Slot::kAsync),
                         [](const auto &info) { return std::string(info.param == Slot::kSync ? "sync" : "async"); });

TEST(PlcStat, ClientChecksComeInOrder) {
    // Refused calls must not leave an operation behind, so the number in use is first brought to 0
    // and compared again after the refusals. The rows with a bad category also use the unknown
    // client 0x4321: getting the category's record and not the client's proves which check comes
    // first.
    EXPECT_IN_CHILD({
        PlcStarted started({{2, answering(Slot::kSync)}, {3, PolicyScript{}}});
        // The bind's operation may still be on its way out.
        ASSERT_TRUE(test::eventually([] { return ops_in_use() == 0; }));
        const uint32_t in_use = 0;
        std::vector<uint64_t> classes{1};
        const qel_plc_pmap_input good = input_for(on_shim(2, 9), &classes, 1);
        const qel_async_req req = request_for();
        qel_async_handle h{};
        qel_plc_stat_filter *filter = nullptr;
        ASSERT_EQ(qel_plc_stat_create_filter(&filter), 0u);
        EXPECT_EQ(filter->categories, 7u);
        struct Row {
            const char *name;
            uint32_t client;
            qel_plc_pmap_input in;
            uint32_t categories;
            bool bad_req;
            cerrno rc;
            // Two rows share PLERROR566: one for a handle without a shim number, one for shim 4,
            // which is not registered.
            const char *record;
        };
        qel_plc_pmap_input no_array = good;
        no_array.class_handles = nullptr;
        qel_plc_pmap_input unmarked = good;
        unmarked.magic = 0;
        qel_plc_pmap_input unowned = good;
        unowned.pmap_handle = 9;
        qel_plc_pmap_input unregistered = good;
        unregistered.pmap_handle = on_shim(4, 9);
        qel_plc_pmap_input no_stats = good;
        no_stats.pmap_handle = on_shim(3, 9);
        const Row rows[] = {
            {"classes without an array", started.client, no_array, 7, false, kInvalid, "PLERROR253: Null class handle"},
            {"input unmarked", started.client, unmarked, 7, false, kBadMagic, "PLERROR451: Invalid magic in pmap_input"},
            {"request unmarked", started.client, good, 7, true, kBadMagic, "PLERROR259: Invalid magic in async_req"},
            // Categories are refused before the client is looked up.
            {"categories 0", 0x4321, good, 0, false, kInvalid, "PLERROR254: Invalid filter category 0x0"},
            {"categories 8", 0x4321, good, 8, false, kInvalid, "PLERROR255: Invalid filter category 0x8"},
            {"unknown client", 0x4321, good, 7, false, 0xa0000002u, "PLERROR261: Failed to retain client handle"},
            {"no shim", started.client, unowned, 7, false, kInvalid,
             "PLERROR566: invalid handle/shim_id to get stat async[9]"},
            {"unregistered shim", started.client, unregistered, 7, false, kInvalid, "PLERROR566"},
            {"no handler", started.client, no_stats, 7, false, 0xa000005fu,
             "PLERROR708: No handler registered for pmap get stat"},
        };
        qel_async_req unmarked_req{};
        for (const Row &r : rows) {
            // The rows share one filter, so each sets the categories it needs. The last row leaves
            // 7, so the later call with a cleared filter magic has no bad category as well.
            filter->categories = r.categories;
            // A new mark for each row keeps earlier records out of the count; otherwise the second
            // PLERROR566 row would find two.
            ErrorMark mark;
            EXPECT_EQ(qel_plc_pmap_get_stat_async(r.client, &r.in, filter, r.bad_req ? &unmarked_req : &req, &h), r.rc)
                << r.name;
            EXPECT_EQ(mark.count(r.record), 1u) << r.name << ": " << r.record;
        }
        filter->magic = 0;
        ErrorMark mark;
        EXPECT_EQ(qel_plc_pmap_get_stat_async(started.client, &good, filter, &req, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR260: Invalid magic in filter"), 1u);
        EXPECT_EQ(qel_plc_pmap_get_stat_async(started.client, nullptr, nullptr, &req, &h), kInvalid);
        EXPECT_EQ(qel_plc_pmap_clear_stat_async(started.client, &no_array, &req, &h), kInvalid);
        EXPECT_EQ(qel_plc_pmap_clear_stat_async(started.client, &no_stats, &req, &h), 0xa000005fu);
        EXPECT_EQ(qel_plc_pmap_get_client_data_async(started.client, &unmarked_req, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR243: Null argument"), 1u);
        EXPECT_EQ(qel_plc_pmap_get_stat_result(nullptr, nullptr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR262: Null argument"), 1u);
        EXPECT_EQ(ops_in_use(), in_use);
        filter->magic = QEL_INIT_MAGIC;
        EXPECT_EQ(qel_plc_stat_free_filter(&filter), 0u);
        EXPECT_EQ(qel_plc_stat_free_filter(&filter), 0u);  // *filter NULL
        EXPECT_EQ(qel_plc_stat_free_filter(nullptr), kInvalid);
        qel_plc_stat_result *none = nullptr;
        EXPECT_EQ(qel_plc_pmap_free_stat_result(&none), 0u);
        EXPECT_EQ(qel_plc_pmap_free_client_data_result(nullptr), kInvalid);
        EXPECT_EQ(qel_plc_pmap_free_clear_stat_result(nullptr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR092: Null argument"), 2u);
    });
}

// The null checks run in the test process without a started policy, since they have to refuse
// before a service is needed. The second half appends to the lists of a fetched result, because
// the type checks need real holders.
TEST(PlcStat, ElementsAndAllocationsForShims) {
    qel_plc_stat_request req{};
    req.categories = QEL_PLC_STAT_MATCH;
    qel_plc_stat_result *r = nullptr;
    ErrorMark mark;
    EXPECT_EQ(qel_plc_shim_stat_result_alloc(&req, 0, &r), kInvalid);
    EXPECT_EQ(mark.count("PLERROR421: Invalid class count 0"), 1u);
    EXPECT_EQ(qel_plc_shim_stat_result_alloc(nullptr, 1, &r), kInvalid);
    EXPECT_EQ(mark.count("PLERROR428: Null argument"), 1u);

    qel_plc_stat_elem *e = nullptr;
    // The four append functions share one signature, so a table can run the same two faults, a
    // null holder and a bad type, on each with its own pair of codes.
    struct Row {
        cerrno (*append)(qel_plc_stat_holder *, uint32_t, uint32_t, qel_plc_stat_elem **);
        // The constant is 42 for match and 55 for action, as the expected records show, and must
        // itself be refused as a type.
        uint32_t bad_type;
        const char *null_code;
        const char *type_code;
    };
    const Row rows[] = {
        {qel_plc_match_stat_append_generic, QEL_PLC_MATCH_TYPES, "PLERROR358", "PLERROR359: Invalid match type 42"},
        {qel_plc_action_stat_append_generic, QEL_PLC_ACTION_TYPES, "PLERROR360", "PLERROR361: Invalid action type 55"},
        {qel_plc_action_stat_append_police, QEL_PLC_ACTION_TYPES, "PLERROR362", "PLERROR363"},
        {qel_plc_action_stat_append_queueing, QEL_PLC_ACTION_TYPES, "PLERROR364", "PLERROR365"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.append(nullptr, 0, 0, &e), kInvalid);
        EXPECT_EQ(mark.count(std::string(row.null_code) + ": Null argument"), 1u) << row.null_code;
    }
    // The iterator returns no error code, so null stands for a missing holder as well as for the
    // end of a list.
    EXPECT_EQ(qel_plc_match_stat_get_next(nullptr, nullptr), nullptr);
    uint64_t n = 0;
    EXPECT_EQ(qel_plc_match_stat_holder_size(nullptr, &n), kInvalid);
    EXPECT_EQ(qel_plc_action_stat_holder_size(nullptr, &n), kInvalid);
    EXPECT_EQ(mark.count("PLERROR374"), 1u);
    EXPECT_EQ(mark.count("PLERROR375"), 1u);

    // Policy started, a statistics record made and filled by hand.
    EXPECT_IN_CHILD({
        PlcStarted started({{2, answering(Slot::kSync)}});
        std::vector<uint64_t> classes{on_shim(2, 1), on_shim(2, 2)};
        qel_plc_stat_filter *filter = nullptr;
        ASSERT_EQ(qel_plc_stat_create_filter(&filter), 0u);
        filter->categories = QEL_PLC_STAT_MATCH | QEL_PLC_STAT_ACTION;
        qel_plc_stat_result *res = stats_of(started.client, input_for(on_shim(2, 9), &classes, 2), filter);
        ASSERT_NE(res, nullptr);
        qel_plc_stat_holder *mh = res->classes[1].match_stats;
        qel_plc_stat_holder *ah = res->classes[1].action_stats;
        qel_plc_stat_elem *e = nullptr;
        ErrorMark m;
        for (const Row &row : rows) {
            // The match function gets the match holder and the others the action holder, so the
            // type is the one fault. A refused append must add nothing: the action list starts
            // with the shim's one element and has size 2 after the queueing append below, in spite
            // of three refusals.
            EXPECT_EQ(row.append(row.append == qel_plc_match_stat_append_generic ? mh : ah, row.bad_type, 0, &e),
                      kInvalid);
            EXPECT_EQ(m.count(row.type_code), 1u) << row.type_code;
        }
        ASSERT_EQ(qel_plc_action_stat_append_queueing(ah, QEL_PLC_ACTION_DROP, 9, &e), 0u);
        EXPECT_EQ(e->self, e);
        EXPECT_EQ(e->magic, QEL_INIT_MAGIC);
        std::memset(QEL_PLC_STAT_COUNTERS(e), 0xff, 64);  // the whole counter block is there
        ASSERT_EQ(qel_plc_match_stat_append_generic(mh, QEL_PLC_MATCH_DSCP, 3, &e), 0u);
        std::memset(QEL_PLC_STAT_COUNTERS(e), 0xff, 24);
        uint64_t size = 0;
        EXPECT_EQ(qel_plc_action_stat_holder_size(ah, &size), 0u);
        EXPECT_EQ(size, 2u);
        qel_plc_stat_elem *first = qel_plc_match_stat_get_next(mh, nullptr);
        EXPECT_EQ(qel_plc_match_stat_get_next(mh, first), e);
        EXPECT_EQ(qel_plc_match_stat_get_next(mh, e), nullptr);
        EXPECT_EQ(qel_plc_pmap_free_stat_result(&res), 0u);
        EXPECT_EQ(qel_plc_stat_free_filter(&filter), 0u);

        qel_plc_client_data_result data{};
        EXPECT_EQ(qel_plc_shim_pmap_get_client_data_result_alloc(0, &data), kInvalid);
        EXPECT_EQ(m.count("PLERROR613: NULL input arguments"), 1u);
        EXPECT_EQ(qel_plc_shim_get_client_data_result(nullptr), nullptr);
        EXPECT_EQ(qel_plc_shim_pmap_get_stat_ctx(nullptr), nullptr);
        EXPECT_EQ(qel_plc_shim_get_clear_stat_result(nullptr), nullptr);
    });
}

// Answers nobody fetches go with their operations.
TEST(PlcStat, UnfetchedAnswersGoWithTheirOperations) {
    // Three operations are waited for but not fetched, so their answers still belong to the
    // operations. They have to be gone once the client is unbound and the services have stopped,
    // which is why the leak check comes last. The null filter asks for the three categories and
    // the input names two classes, so the statistics answer has many separate pieces to free.
    EXPECT_IN_CHILD({
        PolicyScript script = answering(Slot::kAsync);
        ASSERT_EQ(policy().add(2, script), 0u);
        ASSERT_EQ(start_services(), 0u);
        uint32_t client = bound_client(QEL_PLC_CLIENT_TEST, 1);
        std::vector<uint64_t> classes{on_shim(2, 1), on_shim(2, 2)};
        const qel_plc_pmap_input in = input_for(on_shim(2, 9), &classes, 2);
        const qel_async_req req = request_for();
        qel_async_handle h[3]{};
        ASSERT_EQ(qel_plc_pmap_get_stat_async(client, &in, nullptr, &req, &h[0]), 0u);
        ASSERT_EQ(qel_plc_pmap_clear_stat_async(client, &in, &req, &h[1]), 0u);
        ASSERT_EQ(qel_plc_pmap_get_client_data_async(client, &req, &h[2]), 0u);
        for (const qel_async_handle &handle : h) EXPECT_EQ(qel_async_wait(&handle), 0u);
        unbind(client);
        stop_services();
#if defined(__SANITIZE_ADDRESS__)
        // The child ends without the exit-time check.
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    });
}

}  // namespace
}  // namespace qel::nettest
