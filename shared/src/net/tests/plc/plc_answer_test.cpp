// A shim's answer is outside input: a count beyond the room the library
// gave the shim for it ends the query with 0xa0000016 and a record, and
// nothing reads past the room (the asan preset runs these too). One row
// per kind of answer a shim fills.
#include <gtest/gtest.h>

#include <qel/qel_plc_caps.h>
#include <qel/qel_plc_query.h>
#include <qel/qel_plc_stat.h>

#include <functional>
#include <string>
#include <vector>

#include "plc_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

// Feeds the library answers whose counts exceed what was allocated for them and checks that the
// query ends in a refusal. Each row of kRows joins a script, which picks how the shim answers or
// which capability arrays it hands over, to the query that makes the library read that answer.
// outcome() folds call, wait, fetch and free into one code, so one test body serves asynchronous
// queries and plain loads alike. A row passes when that code is kInvalid and a single PLCERROR935
// record was written.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// Used both to register the shim and to build the handles asked for, so the two must stay the
// same.
constexpr uint32_t kShim = 3;
constexpr uint64_t kOverstate = 4094;  // over the 2 entries a test shim allocates

// The outcome of a query: the call's or the fetch's refusal, else the
// fetched answer's status (the answer freed).
template <class Answer, class Fetch, class Free>
cerrno outcome(cerrno rc, qel_async_handle &h, Fetch &&fetch, Free &&free_answer) {
    // A call that was refused started no operation, so there is nothing to wait for or to free.
    if (rc != 0) return rc;
    EXPECT_EQ(qel_async_wait(&h), 0u);
    // Answer occurs in no parameter and cannot be deduced, which is why each caller names it.
    Answer *r = nullptr;
    // A refused fetch hands over no answer to free, and its code is the outcome.
    if (const cerrno fetched = fetch(&h, &r); fetched != 0) return fetched;
    // A fetch that succeeds without an answer counts as 0, which the test body then rejects, as it
    // wants kInvalid.
    if (r == nullptr) return 0;
    // The status lives inside the answer, so it is copied out before the answer is freed.
    const cerrno status = r->status;
    free_answer(r);
    return status;
}

// The input keeps a pointer into classes rather than the values: the vector must outlive the query
// and must not grow meanwhile. The callers hold it in a local until outcome() has returned.
qel_plc_pmap_input pmap_input(std::vector<uint64_t> &classes) {
    qel_plc_pmap_input in;
    EXPECT_EQ(qel_plc_pmap_input_init(&in), 0u);
    in.pmap_handle = on_shim(kShim, 0x21);
    in.class_count = classes.size();
    in.class_handles = classes.data();
    return in;
}

// Capability answers that claim more than they allocated.
cerrno tables_claiming(qel_plc_table_caps ***out, uint32_t *count, bool in_entries) {
    // Exactly one table with one match capability is allocated, and in_entries chooses which count
    // lies. False gives a table count of 2 for 1 table; true keeps that count right and overstates
    // the entries inside the table.
    if (const cerrno rc = qel_plc_shim_alloc_table_caps(1, out); rc != 0) return rc;
    qel_plc_table_caps *t = (*out)[0];
    t->table_handle = 0x40;
    EXPECT_EQ(qel_plc_shim_alloc_table_match_caps(1, &t->match_caps), 0u);
    // For true this is 1 + 4094 = 4095 entries claimed where 1 was allocated.
    t->num_match_caps = in_entries ? 1 + kOverstate : 1;
    *count = in_entries ? 1 : 2;
    // Reports success, so that the false count is the one thing the library can object to.
    return 0;
}

// The outer count is right here; the false one sits a level deeper, with num_tables at 1 + 4094 =
// 4095 for one allocated handle.
cerrno pipelines_claiming(qel_plc_pipeline_caps ***out, uint32_t *count) {
    if (const cerrno rc = qel_plc_shim_alloc_pipeline_caps(1, out); rc != 0) return rc;
    qel_plc_pipeline_caps *p = (*out)[0];
    p->pipeline_id = 9;
    EXPECT_EQ(qel_plc_shim_alloc_pipeline_table_hdl(1, &p->tables), 0u);
    p->num_tables = 1 + kOverstate;
    *count = 1;
    return 0;
}

// script changes a PolicyScript that already has its common fields set, and ask runs the query and
// gives the code it ended with. The name becomes part of the test's name.
struct AnswerRow {
    const char *name;
    std::function<void(PolicyScript &)> script;
    std::function<cerrno(uint32_t client)> ask;
};

// The slots mix kSync and kAsync, so the refusal is seen both for answers a shim gives within the
// call and for those it gives later.
const AnswerRow kRows[] = {
    {"CmapHandles", [](PolicyScript &s) { s.cmap_handles = Slot::kSync; },
     [](uint32_t client) {
         qel_plc_cmap_get_filter f;
         qel_plc_cmap_get_filter_init(&f);
         const qel_async_req req = request_for();
         qel_async_handle h{};
         return outcome<qel_plc_handles_result>(qel_plc_cmap_get_handles_async(client, &f, &req, &h), h,
                                                qel_plc_cmap_get_handles_result, qel_plc_cmap_free_get_handles_result);
     }},
    {"PmapHandles", [](PolicyScript &s) { s.pmap_handles = Slot::kAsync; },
     [](uint32_t client) {
         // This filter is allocated by the library, unlike the class map one above, which is
         // initialised on the stack.
         qel_plc_pmap_filter *f = nullptr;
         qel_plc_pmap_create_filter(&f);
         const qel_async_req req = request_for();
         qel_async_handle h{};
         const cerrno rc =
             outcome<qel_plc_handles_result>(qel_plc_pmap_get_handles_async(client, f, &req, &h), h,
                                             qel_plc_pmap_get_handles_result, qel_plc_pmap_free_get_handles_result);
         // The code is held in rc so that the filter can be freed once the query has ended,
         // whatever its outcome.
         qel_plc_pmap_free_filter(&f);
         return rc;
     }},
    {"CmapByHandle", [](PolicyScript &s) { s.cmap_get = Slot::kSync; },
     [](uint32_t client) {
         // in refers to this array by pointer, so it stays in scope until outcome() has waited for
         // the operation. in.count must match its length.
         uint64_t asked[] = {on_shim(kShim, 0x31), on_shim(kShim, 0x32)};
         qel_plc_cmap_input in;
         qel_plc_cmap_input_init(&in);
         in.count = 2;
         in.handles = asked;
         const qel_async_req req = request_for();
         qel_async_handle h{};
         return outcome<qel_plc_cmap_by_handle_result>(qel_plc_cmap_get_by_handle_async(client, &in, 0, &req, &h), h,
                                                       qel_plc_cmap_get_by_handle_result,
                                                       qel_plc_cmap_free_get_by_handle_result);
     }},
    {"CmapByName", [](PolicyScript &s) { s.cmap_by_name = Slot::kAsync; },
     [](uint32_t client) {
         // The count of 2 in the call below is the length of this array; the two must change
         // together.
         const char *names[] = {"a", "bb"};
         const qel_async_req req = request_for();
         qel_async_handle h{};
         return outcome<qel_plc_cmap_by_name_result>(qel_plc_cmap_get_by_name_async(client, 2, names, 0, &req, &h), h,
                                                     qel_plc_cmap_get_by_name_result,
                                                     qel_plc_cmap_free_get_by_name_result);
     }},
    {"PmapByHandle", [](PolicyScript &s) { s.pmap_get = Slot::kSync; },
     [](uint32_t client) {
         // Two classes, so pmap_input sets class_count to 2.
         std::vector<uint64_t> classes = {on_shim(kShim, 0x51), on_shim(kShim, 0x52)};
         const qel_plc_pmap_input in = pmap_input(classes);
         const qel_async_req req = request_for();
         qel_async_handle h{};
         return outcome<qel_plc_pmap_by_handle_result>(qel_plc_pmap_get_by_handle_async(client, &in, 1, &req, &h), h,
                                                       qel_plc_pmap_get_by_handle_result,
                                                       qel_plc_pmap_free_get_by_handle_result);
     }},
    {"PmapByName", [](PolicyScript &s) { s.pmap_by_name = Slot::kSync; },
     [](uint32_t client) {
         const char *names[] = {"a", "bb"};
         const qel_async_req req = request_for();
         qel_async_handle h{};
         return outcome<qel_plc_pmap_by_name_result>(qel_plc_pmap_get_by_name_async(client, 2, names, 1, &req, &h), h,
                                                     qel_plc_pmap_get_by_name_result,
                                                     qel_plc_pmap_free_get_by_name_result);
     }},
    {"ClassLists", [](PolicyScript &s) { s.class_handles = Slot::kAsync; },
     [](uint32_t client) {
         // A single policy map is asked about: the false count concerns the classes listed for it,
         // not the number of maps.
         uint64_t maps[] = {on_shim(kShim, 0x21)};
         const qel_async_req req = request_for();
         qel_async_handle h{};
         return outcome<qel_plc_class_handles_result>(qel_plc_class_get_handles_async(client, 1, maps, &req, &h), h,
                                                      qel_plc_class_get_handles_result,
                                                      qel_plc_class_free_get_handles_result);
     }},
    {"Statistics", [](PolicyScript &s) { s.stat = Slot::kSync; },
     [](uint32_t client) {
         std::vector<uint64_t> classes = {on_shim(kShim, 0x51), on_shim(kShim, 0x52)};
         const qel_plc_pmap_input in = pmap_input(classes);
         const qel_async_req req = request_for();
         qel_async_handle h{};
         // The lambda bridges two signatures: outcome() passes the answer itself, while this free
         // function wants the address of a pointer. What gets changed through that address is the
         // lambda's own copy.
         return outcome<qel_plc_stat_result>(qel_plc_pmap_get_stat_async(client, &in, nullptr, &req, &h), h,
                                             qel_plc_pmap_get_stat_result,
                                             [](qel_plc_stat_result *r) { qel_plc_pmap_free_stat_result(&r); });
     }},
    {"ClientData", [](PolicyScript &s) { s.client_data = Slot::kSync; },
     [](uint32_t client) {
         // This query has no filter and no handle list; the client alone selects the answer.
         const qel_async_req req = request_for();
         qel_async_handle h{};
         return outcome<qel_plc_client_data_result>(qel_plc_pmap_get_client_data_async(client, &req, &h), h,
                                                    qel_plc_pmap_get_client_data_result,
                                                    qel_plc_pmap_free_client_data_result);
     }},
    {"TableCount",
     [](PolicyScript &s) {
         // False puts the lie in the number of tables. Loading returns its code directly, so the
         // capability rows do without outcome().
         s.table_caps = [](qel_plc_table_caps ***t, uint32_t *n, uint32_t) { return tables_claiming(t, n, false); };
     },
     [](uint32_t client) { return qel_plc_load_tables(client); }},
    {"TableMatchCaps",
     [](PolicyScript &s) {
         // True keeps the table count right, so the library has to check the count inside the
         // table as well.
         s.table_caps = [](qel_plc_table_caps ***t, uint32_t *n, uint32_t) { return tables_claiming(t, n, true); };
     },
     [](uint32_t client) { return qel_plc_load_tables(client); }},
    {"PipelineTables",
     [](PolicyScript &s) {
         // The unnamed last argument is not needed, since the answer is the same whatever is
         // asked.
         s.pipeline_caps = [](qel_plc_pipeline_caps ***p, uint32_t *n, uint32_t) { return pipelines_claiming(p, n); };
     },
     [](uint32_t client) { return qel_plc_load_pipelines(client); }},
};

class PlcShimAnswers : public ::testing::TestWithParam<AnswerRow> {};

TEST_P(PlcShimAnswers, ACountPastItsRoomEndsTheQuery) {
    const AnswerRow &row = GetParam();
    // The common fields are set before row.script runs, so a row can still change them, and the
    // script must be complete before PlcStarted takes it. The mark comes after the start and just
    // before the query, so that the one record counted belongs to the query.
    EXPECT_IN_CHILD({
        PolicyScript s;
        s.handles = 2;
        s.overstate = kOverstate;
        row.script(s);
        PlcStarted started({{kShim, s}});
        test::ErrorMark mark;
        EXPECT_EQ(row.ask(started.client), kInvalid);
        EXPECT_EQ(mark.count("PLCERROR935"), 1u);
    });
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, so a new row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Answers, PlcShimAnswers, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::nettest
