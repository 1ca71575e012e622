// The blocking policy calls against synchronous shims: the client's policy
// maps found with the identity's words in the filter, all of them deleted
// in one set request (also when one cannot be added, and none sent when
// there are none), and the content of one policy map or class map; the
// missing-argument records, failed starts and failed waits (the wait
// replaced in this program). Each case runs policy in a
// child process.
#include <gtest/gtest.h>

#include <qel/qel_plc_query.h>

#include <dlfcn.h>

#include <atomic>
#include <vector>

#include "plc_test_util.h"
#include "plc_query_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// What the next wait answers instead of waiting (0: it waits).
std::atomic<cerrno> g_wait_fails{0};

}  // namespace
}  // namespace qel::nettest

// Replaces the wait that libqel's blocking calls make.
extern "C" cerrno qel_async_wait(const qel_async_handle *handle) {
    if (const cerrno rc = qel::nettest::g_wait_fails.exchange(0); rc != 0) return rc;
    static const auto real = reinterpret_cast<cerrno (*)(const qel_async_handle *)>(dlsym(RTLD_NEXT, "qel_async_wait"));
    return real(handle);
}

namespace qel::nettest {
namespace {

PolicyScript sync_maps(uint32_t count) {
    PolicyScript s;
    s.pmap_handles = Slot::kSync;
    s.handles = count;
    s.pmap_get = Slot::kSync;
    s.cmap_get = Slot::kSync;
    return s;
}

TEST(PlcSync, FindsTheClientsPolicyMapsWithTheIdentitysWords) {
    EXPECT_IN_CHILD({
        PlcStarted started({{1, sync_maps(2)}, {3, sync_maps(1)}});
        const qel_plc_app_identity plain{0, 9, 0, 0};
        qel_plc_handles_result *r = nullptr;
        ASSERT_EQ(qel_plc_find_pmap_app_handles(&started.client, &plain, &r), 0u);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->count, 3u);
        PolicyShimCounts &c = TestPolicy::instance().counts(1);
        EXPECT_EQ(c.filter_type.load(), 9u);
        EXPECT_EQ(c.filter_selector.load(), 3u);  // the filter's own when 0
        EXPECT_EQ(qel_plc_pmap_free_get_handles_result(r), 0u);
        const qel_plc_app_identity selected{0, 9, 0, 5};
        ASSERT_EQ(qel_plc_find_pmap_app_handles(&started.client, &selected, &r), 0u);
        EXPECT_EQ(c.filter_selector.load(), 5u);
        EXPECT_EQ(qel_plc_pmap_free_get_handles_result(r), 0u);

        ErrorMark mark;
        EXPECT_EQ(qel_plc_find_pmap_app_handles(nullptr, &plain, &r), kInvalid);
        EXPECT_EQ(mark.count("PLERROR2000"), 1u);
        EXPECT_EQ(qel_plc_find_pmap_app_handles(&started.client, &plain, nullptr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR2001"), 1u);
        const uint32_t unknown = 0x7777;
        r = nullptr;
        EXPECT_EQ(qel_plc_find_pmap_app_handles(&unknown, &plain, &r), kNotFound);
        EXPECT_EQ(mark.count("PLERROR2005"), 1u);
        EXPECT_EQ(r, nullptr);
    });
}

TEST(PlcSync, DeleteSendsTheHandlesThatCouldBeAdded) {
    EXPECT_IN_CHILD({
        // Shim 1's two maps and shim 3's one: a list holds one shim's, so
        // the maps of whichever shim merged second cannot be added.
        PlcStarted started({{1, sync_maps(2)}, {3, sync_maps(1)}});
        ErrorMark mark;
        const qel_plc_app_identity id{0, QEL_PLC_CLIENT_TEST, 0, 0};
        qel_plc_delete_pmap(&started.client, &id);
        PolicyShimCounts &c1 = TestPolicy::instance().counts(1);
        PolicyShimCounts &c3 = TestPolicy::instance().counts(3);
        ASSERT_EQ(c1.sets.load() + c3.sets.load(), 1u);
        const bool first_was_1 = c1.sets.load() == 1;
        EXPECT_EQ(first_was_1 ? c1.set_ops.load() : c3.set_ops.load(), first_was_1 ? 2u : 1u);
        EXPECT_EQ(mark.count("PLERROR2011"), first_was_1 ? 1u : 2u);
        EXPECT_EQ(mark.count("PLERROR2013"), 0u);
        qel_plc_delete_pmap(nullptr, &id);
        EXPECT_EQ(mark.count("PLERROR2008"), 1u);
    });
}

TEST(PlcSync, DeleteWithoutPolicyMapsSendsNothing) {
    EXPECT_IN_CHILD({
        PlcStarted started({{1, sync_maps(0)}, {3, {}}});  // shim 3 served from the (empty) key table
        ErrorMark mark;
        const qel_plc_app_identity id{0, QEL_PLC_CLIENT_TEST, 0, 0};
        qel_plc_delete_pmap(&started.client, &id);
        EXPECT_EQ(TestPolicy::instance().counts(1).sets.load() + TestPolicy::instance().counts(3).sets.load(), 0u);
        EXPECT_TRUE(mark.none());
    });
}

TEST(PlcSync, ContentOfOnePolicyMapOrClassMap) {
    EXPECT_IN_CHILD({
        PlcStarted started({{1, {}}, {3, sync_maps(0)}});
        PolicyShimCounts &c = TestPolicy::instance().counts(3);
        const uint64_t pmap = on_shim(3, 0x31);
        qel_plc_pmap_by_handle_result *r = nullptr;
        ASSERT_EQ(qel_plc_find_pmap_content_by_handle(&started.client, &pmap, nullptr, 1, &r), 0u);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(c.pmap_get_classes.load(), 0u);
        EXPECT_EQ(c.pmap_get_option.load(), 1u);
        EXPECT_EQ(r->pmap_handle, pmap);
        EXPECT_EQ(r->class_count, 0u);
        EXPECT_EQ(qel_plc_pmap_free_get_by_handle_result(r), 0u);
        const uint64_t klass = 0x45;
        ASSERT_EQ(qel_plc_find_pmap_content_by_handle(&started.client, &pmap, &klass, 2, &r), 0u);
        EXPECT_EQ(c.pmap_get_classes.load(), 1u);
        EXPECT_EQ(c.pmap_get_first.load(), 0x45u);
        ASSERT_EQ(r->class_count, 1u);
        EXPECT_EQ(r->classes[0].class_handle, on_shim(3, 0x45));
        EXPECT_EQ(qel_plc_pmap_free_get_by_handle_result(r), 0u);

        const uint64_t cmap = 0x51;
        qel_plc_cmap_by_handle_result *cr = nullptr;
        ASSERT_EQ(qel_plc_find_cmap_content_by_handle(&started.client, &cmap, 0, &cr), 0u);
        ASSERT_NE(cr, nullptr);
        ASSERT_EQ(cr->count, 1u);
        EXPECT_EQ(cr->handles[0], on_shim(3, 0x51));
        EXPECT_EQ(qel_plc_cmap_free_get_by_handle_result(cr), 0u);

        ErrorMark mark;
        struct Missing {
            const uint32_t *client;
            const uint64_t *handle;
            bool out;
            const char *pmap_code, *cmap_code;
        };
        const Missing cases[] = {
            {nullptr, &pmap, true, "PLERROR2018", "PLERROR2026"},
            {&started.client, nullptr, true, "PLERROR2019", "PLERROR2027"},
            {&started.client, &pmap, false, "PLERROR2020", "PLERROR2028"},
        };
        for (const Missing &m : cases) {
            EXPECT_EQ(qel_plc_find_pmap_content_by_handle(m.client, m.handle, nullptr, 0, m.out ? &r : nullptr),
                      kInvalid);
            EXPECT_EQ(mark.count(m.pmap_code), 1u);
            EXPECT_EQ(qel_plc_find_cmap_content_by_handle(m.client, m.handle, 0, m.out ? &cr : nullptr), kInvalid);
            EXPECT_EQ(mark.count(m.cmap_code), 1u);
        }
        // A failed start: its code, and no answer.
        r = nullptr;
        const uint64_t nobody = on_shim(6, 1);
        EXPECT_EQ(qel_plc_find_pmap_content_by_handle(&started.client, &nobody, nullptr, 0, &r), kInvalid);
        EXPECT_EQ(mark.count("PLERROR2023"), 1u);
        EXPECT_EQ(r, nullptr);
        cr = nullptr;
        EXPECT_EQ(qel_plc_find_cmap_content_by_handle(&started.client, &cmap, 4, &cr), 0xa000004au);
        EXPECT_EQ(mark.count("PLERROR2031"), 1u);
        EXPECT_EQ(cr, nullptr);
        // A failed wait: its code, and no answer.
        g_wait_fails = 0xa0000001u;
        EXPECT_EQ(qel_plc_find_pmap_content_by_handle(&started.client, &pmap, nullptr, 0, &r), 0xa0000001u);
        EXPECT_EQ(mark.count("PLERROR2024"), 1u);
        EXPECT_EQ(r, nullptr);
        g_wait_fails = 0xa0000001u;
        EXPECT_EQ(qel_plc_find_cmap_content_by_handle(&started.client, &cmap, 0, &cr), 0xa0000001u);
        EXPECT_EQ(mark.count("PLERROR2032"), 1u);
        EXPECT_EQ(cr, nullptr);
        qel_plc_handles_result *found = nullptr;
        const qel_plc_app_identity id{0, QEL_PLC_CLIENT_TEST, 0, 0};
        g_wait_fails = 0xa0000001u;
        EXPECT_EQ(qel_plc_find_pmap_app_handles(&started.client, &id, &found), 0xa0000001u);
        EXPECT_EQ(mark.count("PLERROR2006"), 1u);
        EXPECT_EQ(found, nullptr);
    });
}

}  // namespace
}  // namespace qel::nettest
