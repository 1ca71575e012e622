// Capabilities: tables and pipelines loaded once per process from every
// shim into stores keyed by the full handle, walks with and without a
// filter, gets, the validation of restricted values, pipelines whose
// shims answer nothing, the global record, and the shims' allocators.
// Each case runs policy in a child process (the stores are the process's).
#include <gtest/gtest.h>

#include <qel/qel_plc_caps.h>

#include <utility>
#include <vector>

#include "plc_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

// Nothing reads this pointer; it exists so that its initialiser calls instance() before main runs
// the tests, and maybe_unused keeps the compiler quiet about it.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// The two values a test chooses for a table. The handle may be bare, as 0x7, or already carry a
// shim's bits, as on_shim(5, 0x7); the script passes it on unchanged either way.
struct Table {
    uint64_t handle;
    uint32_t selector;
};

// A table answer: the records of tables, one restricted match entry of
// kind 3 (destination MAC) each holding a match of values_kind (3 or 4).
auto tables_of(std::vector<Table> tables, uint32_t values_kind = QEL_PLC_MATCH_DST_MAC) {
    // The captures are copies, since the script is called long after the braces that built the
    // vector are gone. The out array gets one record per entry of tables, and a failed allocation
    // returns before anything in it is touched.
    return [=](qel_plc_table_caps ***out, uint32_t *count, uint32_t) -> cerrno {
        if (const cerrno rc = qel_plc_shim_alloc_table_caps(uint32_t(tables.size()), out); rc != 0) return rc;
        for (size_t i = 0; i < tables.size(); ++i) {
            qel_plc_table_caps *t = (*out)[i];
            t->table_handle = tables[i].handle;
            t->selector = tables[i].selector;
            // These checks are EXPECT and not ASSERT because the lambda returns a value, and
            // gtest's ASSERT macros need a function that returns void.
            EXPECT_EQ(qel_plc_shim_alloc_table_match_caps(1, &t->match_caps), 0u);
            t->num_match_caps = 1;
            // The type stays at kind 3 whatever values_kind says. With values_kind 4 the holder
            // below therefore contradicts its entry, which is what the load's validation is tested
            // with.
            t->match_caps[0].match_type = QEL_PLC_MATCH_DST_MAC;
            t->match_caps[0].values_restricted = 1;
            qel_plc_match *m = nullptr;
            if (values_kind == QEL_PLC_MATCH_DST_MAC) {
                EXPECT_EQ(qel_plc_match_append_dst_mac(t->match_caps[0].values, &m), 0u);
            } else {
                EXPECT_EQ(qel_plc_match_append_dscp(t->match_caps[0].values, &m), 0u);
            }
            // Nothing is written into the two entries here, so the flags[2] of 1 that the first
            // test reads from entry 1 does not come from this script.
            EXPECT_EQ(qel_plc_shim_alloc_table_action_caps(2, &t->action_caps), 0u);
            t->num_action_caps = 2;
            qel_plc_action *a = nullptr;
            // The default_actions holder is used without being allocated here, because
            // qel_plc_shim_alloc_table_caps makes it together with the record.
            EXPECT_EQ(qel_plc_action_append_drop(t->default_actions, &a), 0u);
        }
        *count = uint32_t(tables.size());
        return 0;
    };
}

// A pipeline answer: pipelines of ids, each with one table handle without
// shim bits and a relation of pairs.
auto pipelines_of(std::vector<uint64_t> ids, uint32_t pairs = 1) {
    // Copies are captured for the same reason as in tables_of. The relation starts with room for
    // one pair whatever pairs is, so a larger value forces it to grow.
    return [=](qel_plc_pipeline_caps ***out, uint32_t *count, uint32_t) -> cerrno {
        if (const cerrno rc = qel_plc_shim_alloc_pipeline_caps(uint32_t(ids.size()), out); rc != 0) return rc;
        for (size_t i = 0; i < ids.size(); ++i) {
            qel_plc_pipeline_caps *p = (*out)[i];
            p->pipeline_id = ids[i];
            EXPECT_EQ(qel_plc_shim_alloc_pipeline_table_hdl(1, &p->tables), 0u);
            // The handle depends on the position: ids {0x30, 0x31} get tables 0x10 and 0x11. They
            // are bare, so a test can see the load add the shim's bits, as in on_shim(3, 0x10).
            p->tables[0] = 0x10 + i;
            p->num_tables = 1;
            EXPECT_EQ(qel_plc_shim_alloc_pipeline_table_caps(1, &p->relation), 0u);
            // The allocator hands the relation over with count equal to its capacity, as if full.
            // Without this reset the first pair would go after an unset slot and twelve pairs
            // would not give a count of 12.
            p->relation->count = 0;
            // With pairs at 12 this adds (1, 100) up to (12, 111). The first id starts at 1
            // because qel_plc_shim_add_pipeline_tbl_rel refuses a zero there.
            for (uint32_t k = 0; k < pairs; ++k) EXPECT_EQ(qel_plc_shim_add_pipeline_tbl_rel(p->relation, 1 + k, 100 + k), 0u);
        }
        *count = uint32_t(ids.size());
        return 0;
    };
}

// Returns the handles in the order the walk reports them. A null filter asks for every table. Pass
// rc where an empty list could mean either that nothing matched or that the walk failed.
std::vector<uint64_t> walked_tables(uint32_t client, const qel_plc_table_filter *filter, cerrno *rc = nullptr) {
    std::vector<uint64_t> seen;
    // The lambda captures nothing, so it converts to a plain function pointer; the vector travels
    // through the user argument instead.
    const cerrno r = qel_plc_walk_tables(
        client, filter, [](uint64_t h, void *u) { static_cast<std::vector<uint64_t> *>(u)->push_back(h); }, &seen);
    if (rc != nullptr) *rc = r;
    return seen;
}

// The pipeline counterpart of walked_tables; this walk takes no filter.
std::vector<uint64_t> walked_pipelines(uint32_t client, cerrno *rc = nullptr) {
    std::vector<uint64_t> seen;
    const cerrno r = qel_plc_walk_pipelines(
        client, [](uint64_t id, void *u) { static_cast<std::vector<uint64_t> *>(u)->push_back(id); }, &seen);
    if (rc != nullptr) *rc = r;
    return seen;
}

// A walk before any load fails, then two clients load but each shim is asked once, and either
// client sees all four tables. Selector 1 keeps entries 0, 2 and 3 of the list, and selector 3
// matches none. Before the failing get, t is set to a non-null value, so the null check proves
// that the call cleared it.
TEST(PlcCaps, TablesLoadOncePerProcessKeyedByTheFullHandle) {
    EXPECT_IN_CHILD({
        // Shims 2 and 5 answer tables of equal low words; 5's first table
        // already carries its shim bits.
        PolicyScript two;
        two.table_caps = tables_of({{0x7, 1}, {0x8, 2}});
        PolicyScript five;
        five.table_caps = tables_of({{on_shim(5, 0x7), 1}, {0x9, 1}});
        PlcStarted started({{2, two}, {5, five}});
        const uint32_t other = bound_client(QEL_PLC_CLIENT_TEST, 2);

        cerrno rc = 0;
        walked_tables(started.client, nullptr, &rc);
        EXPECT_EQ(rc, kNotFound);
        EXPECT_EQ(qel_plc_load_tables(started.client), 0u);
        EXPECT_EQ(qel_plc_load_tables(other), 0u);
        EXPECT_EQ(policy().counts(2).table_caps.load(), 1u);
        EXPECT_EQ(policy().counts(5).table_caps.load(), 1u);

        const std::vector<uint64_t> all = {on_shim(2, 7), on_shim(2, 8), on_shim(5, 7), on_shim(5, 9)};
        EXPECT_EQ(walked_tables(other, nullptr), all);
        qel_plc_table_filter filter;
        ASSERT_EQ(qel_plc_table_filter_init(&filter), 0u);
        filter.selector = 1;
        EXPECT_EQ(walked_tables(started.client, &filter), (std::vector<uint64_t>{all[0], all[2], all[3]}));
        filter.selector = 3;
        EXPECT_TRUE(walked_tables(started.client, &filter).empty());

        // Each handle reads its own shim's record.
        for (uint64_t h : all) {
            qel_plc_table_caps *t = nullptr;
            ASSERT_EQ(qel_plc_get_table_caps(h, &t), 0u) << std::hex << h;
            // Shim 2's script wrote the bare 0x7, so equality here shows that the load put the
            // full handle into the stored record as well as using it as the key.
            EXPECT_EQ(t->table_handle, h);
            EXPECT_EQ(t->action_caps[1].flags[2], 1u);
        }
        qel_plc_table_caps *t = reinterpret_cast<qel_plc_table_caps *>(1);
        ErrorMark mark;
        EXPECT_EQ(qel_plc_get_table_caps(7, &t), kNotFound);
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(mark.count("PLERROR506: No ctx found for this id[0x7]"), 1u);
        EXPECT_EQ(qel_plc_walk_tables(other, nullptr, nullptr, nullptr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR504: no table handler passed"), 1u);
        EXPECT_EQ(qel_plc_load_tables(0x4321), kNotFound);
        EXPECT_EQ(mark.count("PLERROR500: no bind ctx found"), 1u);
        unbind(other);
    });
}

// Each row gets its own child, so what one failed load stores cannot reach the next row. Shim 1
// answers well in every row and shim 4 is the one that fails, which gives each failure something
// stored before it.
TEST(PlcCaps, FailedTableLoadsStoreWhatCameBeforeAndCanBeRetried) {
    struct Row {
        const char *name;
        PolicyScript second;  // shim 4's script; shim 1 answers table 0x1
        cerrno rc;
        // Must be logged exactly once by the first load, next to the general PLERROR501 that every
        // row expects.
        const char *record;
        cerrno retry;  // once shim 4 answers well
    };
    // Without a table_caps script shim 4 has no table handler. The retry still expects kNoHandler
    // although set_script has supplied one by then, so a script set after the start does not give
    // a shim a handler it started without.
    PolicyScript none;
    PolicyScript wrong_kind;
    // Both tables carry values of kind 4 under an entry of kind 3, yet the record is expected
    // once: the first mismatch ends the check.
    wrong_kind.table_caps = tables_of({{0x2, 0}, {0x3, 0}}, 4);
    PolicyScript refusing;
    // Returns without setting the array or the count, so the load must not rely on either after a
    // failure.
    refusing.table_caps = [](qel_plc_table_caps ***, uint32_t *, uint32_t) { return cerrno{0xa0000001u}; };
    PolicyScript duplicate;
    // Shim 4 answers a handle that already has shim 1's bits. The load keeps those bits, so the
    // handle becomes 0x2000000000000001, the one shim 1's table 0x1 was stored under.
    duplicate.table_caps = tables_of({{on_shim(1, 1), 0}});
    const Row rows[] = {
        {"no table handler", none, kNoHandler, "PLERROR443: Null sync table handler passedindex[4]", kNoHandler},
        {"restricted values of another kind", wrong_kind, 0xa0000001u,
         "PLERROR879: Abort wrong match type holder type[4] caps type[3]", 0},
        {"the shim refuses", refusing, 0xa0000001u, "PLERROR446: sync shim table handler callfailed", 0},
        {"a handle stored already", duplicate, 0xa0000011u,
         "PLERROR502: id manager reserve id[0x2000000000000001]failed", 0},
    };
    for (const Row &r : rows) {
        EXPECT_IN_CHILD({
            PolicyScript first;
            first.table_caps = tables_of({{0x1, 0}});
            PlcStarted started({{1, first}, {4, r.second}});
            ErrorMark mark;
            EXPECT_EQ(qel_plc_load_tables(started.client), r.rc) << r.name;
            EXPECT_EQ(mark.count(r.record), 1u) << r.name << ": " << r.record;
            EXPECT_EQ(mark.count("PLERROR501: shim get table failed"), 1u) << r.name;
            // Shim 1's table stays stored, but the load's flag is clear.
            cerrno rc = 0;
            walked_tables(started.client, nullptr, &rc);
            EXPECT_EQ(rc, kNotFound) << r.name;
            qel_plc_table_caps *t = nullptr;
            EXPECT_EQ(qel_plc_get_table_caps(on_shim(1, 1), &t), 0u) << r.name;
            // A retry asks the shims whose answers were not stored.
            PolicyScript fixed;
            fixed.table_caps = tables_of({{0x6, 0}});
            policy().set_script(4, fixed);
            EXPECT_EQ(qel_plc_load_tables(started.client), r.retry) << r.name;
            EXPECT_EQ(policy().counts(1).table_caps.load(), 1u) << r.name;
            if (r.retry == 0) {
                // The walk succeeds now that a load has completed. Tables 0x2 and 0x3 of the
                // wrong-kind row are absent, so nothing of the rejected answer stayed behind.
                EXPECT_EQ(walked_tables(started.client, nullptr), (std::vector<uint64_t>{on_shim(1, 1), on_shim(4, 6)}));
            }
        });
    }
}

// All three shims have a table script because a shim without one makes the table load fail. Shim 1
// has no pipeline script, and the pipeline load still returns 0: a missing handler is tolerated as
// long as some shim has one. A second load asks neither shim 3 nor shim 6 again.
TEST(PlcCaps, PipelinesStoreWhatShimsAnswerWhateverTheirStatus) {
    EXPECT_IN_CHILD({
        PolicyScript tables;
        tables.table_caps = tables_of({{0x1, 0}});
        PolicyScript three = tables;
        three.pipeline_caps = pipelines_of({0x30, 0x31}, 12);
        // A failing shim that leaves its outputs unset stores nothing.
        PolicyScript six = tables;
        six.pipeline_caps = [](qel_plc_pipeline_caps ***, uint32_t *, uint32_t) { return cerrno{0xa0000001u}; };
        PlcStarted started({{1, tables}, {3, three}, {6, six}});
        ASSERT_EQ(qel_plc_load_tables(started.client), 0u);
        cerrno rc = 0;
        walked_pipelines(started.client, &rc);
        EXPECT_EQ(rc, 0xa0000002u);
        ErrorMark mark;
        EXPECT_EQ(qel_plc_load_pipelines(started.client), 0u);
        EXPECT_EQ(mark.count("PLINFO445"), 0u);  // traced, not recorded as an error
        EXPECT_EQ(walked_pipelines(started.client), (std::vector<uint64_t>{0x30, 0x31}));
        EXPECT_EQ(qel_plc_load_pipelines(started.client), 0u);
        EXPECT_EQ(policy().counts(3).pipeline_caps.load(), 1u);
        EXPECT_EQ(policy().counts(6).pipeline_caps.load(), 1u);

        qel_plc_pipeline_caps *p = nullptr;
        ASSERT_EQ(qel_plc_get_pipeline_caps(0x30, &p), 0u);
        EXPECT_EQ(p->tables[0], on_shim(3, 0x10));
        // Grown past its capacity twice: every pair kept in order, with the
        // shim's bits.
        EXPECT_EQ(p->relation->count, 12u);
        EXPECT_EQ(p->relation->capacity, 21u);
        std::vector<std::pair<uint64_t, uint64_t>> pairs;
        auto collect = [](uint64_t a, uint64_t b, void *u) {
            auto *v = static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(u);
            v->emplace_back(a, b);
            // Returning false ends the walk. The relation holds 12 pairs, so stopping at 11 shows
            // that the walk obeys the callback, and it still returns 0, since an early stop is no
            // error.
            return v->size() < 11;
        };
        ASSERT_EQ(qel_plc_walk_pipeline_table_caps(p->relation, collect, &pairs), 0u);
        ASSERT_EQ(pairs.size(), 11u);
        for (uint32_t k = 0; k < pairs.size(); ++k)
            EXPECT_EQ(pairs[k], std::make_pair(on_shim(3, 1 + k), on_shim(3, 100 + k))) << k;
        EXPECT_EQ(qel_plc_walk_pipeline_table_caps(nullptr, collect, &pairs), kInvalid);
        EXPECT_EQ(qel_plc_get_pipeline_caps(0x32, &p), kNotFound);
        EXPECT_EQ(mark.count("PLERROR516: No pipeline cap found for this id[0x32]"), 1u);
    });
}

// The one shim present has no pipeline script, so no handler exists at all and the load fails,
// unlike the case above where some shims had one. The pipelines stay unloaded for a later walk,
// while the table stays readable.
TEST(PlcCaps, APipelineLoadWithoutHandlersFailsAndLeavesTheTables) {
    EXPECT_IN_CHILD({
        PolicyScript tables;
        tables.table_caps = tables_of({{0x1, 0}});
        PlcStarted started({{2, tables}});
        ASSERT_EQ(qel_plc_load_tables(started.client), 0u);
        ErrorMark mark;
        EXPECT_EQ(qel_plc_load_pipelines(started.client), kInvalid);
        EXPECT_EQ(mark.count("PLERROR511: shim pipeline get failed"), 1u);
        EXPECT_EQ(walked_tables(started.client, nullptr), std::vector<uint64_t>{on_shim(2, 1)});
        cerrno rc = 0;
        walked_pipelines(started.client, &rc);
        EXPECT_EQ(rc, kNotFound);
        EXPECT_EQ(mark.count("PLERROR515: pipeline are not loaded bingo"), 1u);
    });
}

// Two children with the roles swapped. With shims 1 and 4 started, only shim 4's handler counts:
// the first child succeeds although shim 1 has none.
TEST(PlcCaps, GlobalCapabilitiesComeFromTheLastShim) {
    EXPECT_IN_CHILD({
        PolicyScript plain;
        PolicyScript global;
        global.global_caps = [](void *caps) {
            // The shim gets the record as an untyped pointer. The test reads this word back from
            // its own caps, which shows that the shim's write reaches the caller.
            static_cast<qel_plc_global_caps *>(caps)->words[3] = 0x5eed;
            return cerrno{0};
        };
        {
            PlcStarted started({{1, plain}, {4, global}});
            qel_plc_global_caps caps;
            ASSERT_EQ(qel_plc_global_caps_init(&caps), 0u);
            EXPECT_EQ(qel_plc_get_global_caps(started.client, &caps), 0u);
            EXPECT_EQ(caps.words[3], 0x5eedu);
            EXPECT_EQ(policy().counts(4).global_caps.load(), 1u);
            ErrorMark mark;
            EXPECT_EQ(qel_plc_get_global_caps(started.client, nullptr), kInvalid);
            EXPECT_EQ(mark.count("PLERROR507: Null argument"), 1u);
            auto *owned = static_cast<qel_plc_global_caps *>(qel_plc_shim_malloc(sizeof(qel_plc_global_caps)));
            EXPECT_EQ(qel_plc_free_global_caps(owned), 0u);
            EXPECT_EQ(qel_plc_free_global_caps(nullptr), kInvalid);
        }
    });
    // Here shim 1 could answer but shim 4 cannot, and the call fails naming shim 4 without falling
    // back to shim 1.
    EXPECT_IN_CHILD({
        PolicyScript global;
        global.global_caps = [](void *) { return cerrno{0}; };
        PlcStarted started({{1, global}, {4, PolicyScript{}}});
        qel_plc_global_caps caps{};
        ErrorMark mark;
        EXPECT_EQ(qel_plc_get_global_caps(started.client, &caps), kNoHandler);
        EXPECT_EQ(mark.count("PLERROR444: Null sync global cap handler passedshim_id[4]"), 1u);
        EXPECT_EQ(mark.count("PLERROR509: No global capabilites found"), 1u);
    });
}

// Starts no policy and needs no child: the allocators and init calls work on their own memory and
// leave the process's stores alone.
TEST(PlcCaps, AllocatorsRefuseNothingToMake) {
    ErrorMark mark;
    qel_plc_table_caps **tables = nullptr;
    qel_plc_table_match_caps *match = nullptr;
    uint64_t *handles = nullptr;
    qel_plc_table_relation *relation = nullptr;
    qel_plc_static_class *classes = nullptr;
    // Nine calls follow, each with a zero count, a null output or a null relation. The records
    // counted below account for all nine: six codes once each, and PLERROR441 three times.
    EXPECT_EQ(qel_plc_shim_alloc_table_caps(0, &tables), kInvalid);
    EXPECT_EQ(qel_plc_shim_alloc_pipeline_caps(1, nullptr), kInvalid);
    EXPECT_EQ(qel_plc_shim_alloc_table_match_caps(0, &match), kInvalid);
    EXPECT_EQ(qel_plc_shim_alloc_table_action_caps(1, nullptr), kInvalid);
    EXPECT_EQ(qel_plc_shim_alloc_default_actions_holder(nullptr), kInvalid);
    EXPECT_EQ(qel_plc_shim_alloc_pipeline_table_hdl(0, &handles), kInvalid);
    EXPECT_EQ(qel_plc_shim_alloc_pipeline_table_caps(0, &relation), kInvalid);
    EXPECT_EQ(qel_plc_shim_add_pipeline_tbl_rel(nullptr, 1, 2), kInvalid);
    EXPECT_EQ(qel_plc_shim_alloc_static_class_list(0, &classes), kInvalid);
    for (const char *code : {"PLERROR431: Null args passed", "PLERROR438: Null args", "PLERROR434: Null args",
                             "PLERROR436: Null args", "PLERROR449: Null args", "PLERROR448: Null args"})
        EXPECT_EQ(mark.count(code), 1u) << code;
    EXPECT_EQ(mark.count("PLERROR441: Null args"), 3u);

    // What a shim makes and the service would free, freed here.
    ASSERT_EQ(qel_plc_shim_alloc_static_class_list(3, &classes), 0u);
    qel_plc_match *m = nullptr;
    // The last of the three classes is used, to show that every entry comes with a matches holder
    // ready for appending. The appended match is left for the list's free to release.
    EXPECT_EQ(qel_plc_match_append_dscp(classes[2].matches, &m), 0u);
    qel_plc_shim_free_static_class_list(3, classes);
    ASSERT_EQ(qel_plc_shim_alloc_pipeline_table_caps(2, &relation), 0u);
    EXPECT_EQ(relation->capacity, 2u);
    // A new relation counts its slots as used, which suits a shim that fills them by index. One
    // that appends pairs must set count to 0 first, as pipelines_of does.
    EXPECT_EQ(relation->count, 2u);
    // The zero id is what is refused here, not the full relation, which would simply grow.
    EXPECT_EQ(qel_plc_shim_add_pipeline_tbl_rel(relation, 0, 2), kInvalid);
    // Takes the address of the pointer so that it can null the caller's copy; a null argument, as
    // below, is accepted too.
    qel_plc_shim_free_pipeline_table_caps(&relation);
    EXPECT_EQ(relation, nullptr);
    qel_plc_shim_free_pipeline_table_caps(nullptr);
    ASSERT_EQ(qel_plc_shim_alloc_table_caps(2, &tables), 0u);
    ASSERT_NE(tables[1]->default_actions, nullptr);
    // The records go first because they are reached through the array, which is freed separately
    // afterwards.
    for (int i = 0; i < 2; ++i) qel_plc_shim_free_caps_table(tables[i]);
    qel_plc_shim_free(tables);
    qel_plc_table_caps record;
    EXPECT_EQ(qel_plc_table_caps_init(&record), 0u);
    EXPECT_EQ(qel_plc_pipeline_caps_init(nullptr), kInvalid);
    qel_plc_table_filter filter;
    EXPECT_EQ(qel_plc_table_filter_init(&filter), 0u);
    // The init call stamps the filter, which is why the table test initialises its filter before
    // setting a selector and walking with it.
    EXPECT_EQ(filter.magic, QEL_INIT_MAGIC);
}

}  // namespace
}  // namespace qel::nettest
