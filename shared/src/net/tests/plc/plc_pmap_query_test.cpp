// Reading policy maps back: iterator pages over a policy-map key table of
// mixed owners, the end of the walk, a page freed with the class lists a
// shim gave it, the client checks, and the get-handles filter. Each case runs policy in a child
// process.
#include <gtest/gtest.h>

#include <qel/qel_mem.h>
#include <qel/qel_plc_query.h>
#include <qel/qel_string.h>

#include <memory>
#include <span>
#include <vector>

#include "plc_test_util.h"
#include "plc_query_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

// Drives the policy-map iterator and filter calls and compares the results with maps, pages and
// filters the tests set up. A walk runs start, then get-next, wait, get-result and free for each
// page, then end; pmap_pages does the middle part and leaves start and end to the test. The paging
// and refusal cases start policy in a child process, while the two cases about freeing work on
// plain objects in the test process and need no policy.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// Reads itr until get-next returns a code other than 0, which goes to *end. Each page gives one
// inner vector, empty when the page holds none of the client's maps. The iterator stays open, so
// the caller still has to end it.
std::vector<std::vector<uint64_t>> pmap_pages(qel_plc_itr *itr, cerrno *end) {
    const ItrCalls<qel_plc_pmap_itr_result> calls{qel_plc_pmap_itr_get_next_async, qel_plc_pmap_get_itr_result,
                                                  qel_plc_pmap_free_itr_result};
    return itr_pages(calls, itr, end, [](const qel_plc_pmap_itr_result &page) {
        // The count, not the pointer, tells whether a page carries class lists: the array pointer
        // is set even at count 0, and also on pages without handles.
        EXPECT_EQ(page.class_list_count, 0u);
        EXPECT_NE(page.class_lists, nullptr);
    });
}

TEST(PlcPmapIterator, PagesKeepTheClientsOwnAmongMixedOwners) {
    struct Case {
        // Counts the keys looked at for a page, whoever owns them, not the handles delivered; 0
        // behaves like 1. With 2 the keys fall into a0 b0, a1 a2 and b1, which gives {a0} and {a1,
        // a2}. The short rest, b1, holds nothing of the client's, so the walk ends there instead
        // of giving an empty page.
        uint32_t page_size;
        std::vector<std::vector<int>> pages;  // indexes into the client's maps
    };
    // Pool order: a0, b0, a1, a2, b1 (a: the client's).
    const Case cases[] = {
        {0, {{0}, {}, {1}, {2}, {}}},
        {2, {{0}, {1, 2}}},
        {3, {{0, 1}, {2}}},  // a short last page is delivered
        {100, {{0, 1, 2}}},
    };
    EXPECT_IN_CHILD({
        Owners o;
        const uint32_t me = o.started.client;
        const uint64_t a0 = o.pmap(me, "a0");
        o.pmap(o.other, "b0");
        const uint64_t a1 = o.pmap(me, "a1");
        const uint64_t a2 = o.pmap(me, "a2");
        o.pmap(o.other, "b1");
        const uint64_t mine[] = {a0, a1, a2};
        for (const Case &c : cases) {
            qel_plc_itr *itr = nullptr;
            ASSERT_EQ(qel_plc_pmap_itr_start(me, c.page_size, nullptr, &itr), 0u);
            cerrno end = 0;
            const auto got = pmap_pages(itr, &end);
            EXPECT_EQ(end, kNotFound) << c.page_size;
            std::vector<std::vector<uint64_t>> want;
            for (const auto &p : c.pages) {
                // Added before its handles so that an empty list still stands for a page: at size
                // 0 the key b0 takes up a whole page, which arrives with no handles.
                want.emplace_back();
                for (int i : p) want.back().push_back(mine[i]);
            }
            EXPECT_EQ(got, want) << c.page_size;
            EXPECT_EQ(qel_plc_pmap_itr_end(&itr), 0u);
            EXPECT_EQ(itr, nullptr);
        }
        // The class-map table is not walked.
        qel_plc_itr *itr = nullptr;
        ASSERT_EQ(qel_plc_cmap_itr_start(me, 100, nullptr, &itr), 0u);
        qel_async_req req = request_for();
        qel_async_handle h{};
        EXPECT_EQ(qel_plc_cmap_itr_get_next_async(itr, &req, &h), kNotFound);
        EXPECT_EQ(qel_plc_cmap_itr_end(&itr), 0u);
    });
}

// The page is built by hand because the iterator's own pages have a class_list_count of 0 here, so
// freeing them would not reach the nested arrays.
TEST(PlcPmapIterator, FreeTakesTheClassListsInUse) {
    // Run under ASan/LSan: every class-list array of the entries in use goes.
    auto *page = static_cast<qel_plc_pmap_itr_result *>(qel_named_calloc(1, sizeof(qel_plc_pmap_itr_result), QEL_MEM_PLC));
    page->handles = static_cast<uint64_t *>(qel_named_calloc(2, sizeof(uint64_t), QEL_MEM_PLC));
    page->class_lists = static_cast<qel_plc_class_list *>(qel_named_calloc(2, sizeof(qel_plc_class_list), QEL_MEM_PLC));
    for (auto &l : std::span(page->class_lists, 2)) {
        l.count = 3;
        l.handles = static_cast<uint64_t *>(qel_named_calloc(3, sizeof(uint64_t), QEL_MEM_PLC));
    }
    // The free call goes by this count to find the entries whose handles arrays it must release;
    // at 0 the two arrays of 3 handles would leak.
    page->class_list_count = 2;
    EXPECT_EQ(qel_plc_pmap_free_itr_result(page), 0u);
}

TEST(PlcPmapFilter, MadeWithAnEmptyHolderAndFreedWithItsTargets) {
    // Run under ASan/LSan: the holder's elements go with the filter.
    qel_plc_pmap_filter *f = nullptr;
    ASSERT_EQ(qel_plc_pmap_create_filter(&f), 0u);
    EXPECT_EQ(f->magic, QEL_INIT_MAGIC);
    EXPECT_EQ(f->selector, 3u);
    ASSERT_NE(f->targets, nullptr);
    // Only receives the appended element. The elements belong to the holder, so the test reuses
    // the pointer and must not free them itself.
    qel_plc_target *t = nullptr;
    ASSERT_EQ(qel_plc_target_append_if(f->targets, &t), 0u);
    ASSERT_EQ(qel_plc_target_append_vrf(f->targets, &t), 0u);
    // Takes the address of the pointer and clears it, which is why the second free below meets a
    // null filter.
    EXPECT_EQ(qel_plc_pmap_free_filter(&f), 0u);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(qel_plc_pmap_free_filter(&f), 0u);  // a null filter is accepted
    ErrorMark mark;
    EXPECT_EQ(qel_plc_pmap_create_filter(nullptr), kInvalid);
    // The address itself is null here, which is refused, unlike the address of a null filter
    // above. Create and free log the same code, hence the count of 2.
    EXPECT_EQ(qel_plc_pmap_free_filter(nullptr), kInvalid);
    EXPECT_EQ(mark.count("PLERROR274"), 2u);
}

// itr starts as a non-null junk value so that the null check proves a refused start clears it. The
// zeroed filter fails on its magic. Overwriting client_handle in a live iterator shows that
// get-next looks the client up again instead of relying on the check made at start; ending the
// iterator still works with that unknown client.
TEST(PlcPmapIterator, ChecksRefuseBadCalls) {
    EXPECT_IN_CHILD({
        PlcStarted started;
        ErrorMark mark;
        qel_plc_itr *itr = reinterpret_cast<qel_plc_itr *>(1);
        qel_plc_itr_filter f{};
        EXPECT_EQ(qel_plc_pmap_itr_start(started.client, 0, nullptr, nullptr), kInvalid);
        EXPECT_EQ(qel_plc_pmap_itr_start(started.client, 0, &f, &itr), kBadMagic);
        EXPECT_EQ(itr, nullptr);
        EXPECT_EQ(qel_plc_pmap_itr_start(0x7777, 0, nullptr, &itr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR058"), 1u);
        EXPECT_EQ(mark.count("PLERROR248"), 1u);
        EXPECT_EQ(mark.count("PLERROR270"), 1u);
        ASSERT_EQ(qel_plc_pmap_itr_start(started.client, 0, nullptr, &itr), 0u);
        qel_async_req req = request_for();
        qel_async_handle h{};
        EXPECT_EQ(qel_plc_pmap_itr_get_next_async(itr, nullptr, &h), kInvalid);
        req.magic = 0;
        EXPECT_EQ(qel_plc_pmap_itr_get_next_async(itr, &req, &h), kBadMagic);
        req = request_for();
        EXPECT_EQ(qel_plc_pmap_itr_get_next_async(itr, &req, &h), kNotFound);
        EXPECT_EQ(mark.count("PLERROR091"), 1u);
        itr->client_handle = 0x7777;
        EXPECT_EQ(qel_plc_pmap_itr_get_next_async(itr, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLERROR063"), 1u);
        EXPECT_EQ(mark.count("PLERROR036"), 1u);
        EXPECT_EQ(mark.count("PLERROR245"), 1u);
        EXPECT_EQ(qel_plc_pmap_get_itr_result(&h, nullptr), kInvalid);
        EXPECT_EQ(qel_plc_pmap_free_itr_result(nullptr), kInvalid);
        EXPECT_EQ(qel_plc_pmap_itr_end(nullptr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR266"), 1u);
        EXPECT_EQ(mark.count("PLERROR273"), 1u);
        EXPECT_EQ(mark.count("PLERROR065"), 1u);
        EXPECT_EQ(qel_plc_shim_pmap_init_itr_result(), 0xa000005fu);
        EXPECT_EQ(qel_plc_pmap_itr_end(&itr), 0u);
    });
}

}  // namespace
}  // namespace qel::nettest
