// Reading class maps back: iterator pages over a key table of mixed owners
// (sizes 0, 2, 3), the end of the walk; get-handles merged from sync,
// async (reporting concurrently) and library-served shims; the client
// checks; content by handle and by name from sync, async and
// library-served shims. Each case
// runs policy in a child process.
#include <gtest/gtest.h>

#include <qel/qel_plc_query.h>
#include <qel/qel_string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "plc_olist.h"
#include "plc_test_util.h"
#include "plc_query_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

// Checks the class-map queries against maps made through Owners or handles scripted into test
// shims. A query is started with a request, waited for, fetched and then freed with the call of
// its own kind; the helpers handles_of and by_name run it up to the fetch, and the test that
// called them frees the answer. Which side answers depends on the PolicyScript given to each shim:
// a scripted slot makes the shim answer, and an empty script leaves get-handles and by-name to the
// library's key table.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// Collects the handles of each page up to the code that ends the walk, stored in *end. Starting
// and ending itr is left to the caller, so the same iterator can be read again after a walk has
// ended.
std::vector<std::vector<uint64_t>> pages(qel_plc_itr *itr, cerrno *end) {
    const ItrCalls<qel_plc_cmap_itr_result> calls{qel_plc_cmap_itr_get_next_async, qel_plc_cmap_get_itr_result,
                                                  qel_plc_cmap_free_itr_result};
    return itr_pages(calls, itr, end, [](const qel_plc_cmap_itr_result &) {});
}

struct PageCase {
    // Keys examined for one page, with 0 acting as 1; keys of other owners use up room without
    // being delivered. With 3 the first page covers class-default, a0 and b0 and gives {a0}, the
    // second covers a1, a2 and b1 and gives {a1, a2}. Class-default belongs to neither client, so
    // it takes a place but never shows up as a handle.
    uint32_t page_size;
    std::vector<std::vector<int>> pages;  // indexes into the client's maps
};

TEST(PlcCmapIterator, PagesKeepTheClientsOwnAmongMixedOwners) {
    // Pool order: class-default, a0, b0, a1, a2, b1 (a: the client's).
    const PageCase cases[] = {
        {0, {{}, {0}, {}, {1}, {2}, {}}},
        {2, {{0}, {1}, {2}}},
        {3, {{0}, {1, 2}}},
        {4, {{0, 1}, {2}}},  // a short last page is delivered
        {100, {{0, 1, 2}}},
    };
    EXPECT_IN_CHILD({
        Owners o;
        const uint32_t me = o.started.client;
        const uint64_t a0 = o.cmap(me, "a0");
        o.cmap(o.other, "b0");
        const uint64_t a1 = o.cmap(me, "a1");
        const uint64_t a2 = o.cmap(me, "a2");
        o.cmap(o.other, "b1");
        const uint64_t mine[] = {a0, a1, a2};
        for (const PageCase &c : cases) {
            qel_plc_itr *itr = nullptr;
            ASSERT_EQ(qel_plc_cmap_itr_start(me, c.page_size, nullptr, &itr), 0u);
            // No filter was passed to start, yet the iterator holds an initialised one, with the
            // same selector that the get-handles filter gets from its init call.
            EXPECT_EQ(itr->filter.magic, QEL_INIT_MAGIC);
            EXPECT_EQ(itr->filter.selector, 3u);
            cerrno end = 0;
            const auto got = pages(itr, &end);
            // Running out of keys is reported as not found, so this code is the normal end of a
            // walk. The page size is printed to tell which case failed.
            EXPECT_EQ(end, kNotFound) << c.page_size;
            std::vector<std::vector<uint64_t>> want;
            for (const auto &p : c.pages) {
                // Pushed first so that an empty index list expects a page without handles, not a
                // missing page.
                want.emplace_back();
                for (int i : p) want.back().push_back(mine[i]);
            }
            EXPECT_EQ(got, want) << c.page_size;
            EXPECT_EQ(qel_plc_cmap_itr_end(&itr), 0u);
            EXPECT_EQ(itr, nullptr);
        }
    });
}

// Reaching the end does not finish an iterator. The first walk meets only class-default, a short
// page with nothing of the client's, so it gives no page and not found; after a map is made, the
// same iterator delivers that map. The test also shows that filter init leaves word0 as the caller
// set it and that start carries the value into the iterator.
TEST(PlcCmapIterator, KeysMadeBetweenCallsAreSeenInIdOrder) {
    EXPECT_IN_CHILD({
        Owners o;
        const uint32_t me = o.started.client;
        qel_plc_itr_filter f;
        f.word0 = 0x5a;
        ASSERT_EQ(qel_plc_itr_filter_init(&f), 0u);
        EXPECT_EQ(f.word0, 0x5au);
        qel_plc_itr *itr = nullptr;
        ASSERT_EQ(qel_plc_cmap_itr_start(me, 5, &f, &itr), 0u);
        EXPECT_EQ(itr->filter.word0, 0x5au);
        cerrno end = 0;
        EXPECT_TRUE(pages(itr, &end).empty());
        EXPECT_EQ(end, kNotFound);
        const uint64_t later = o.cmap(me, "later");
        EXPECT_EQ(pages(itr, &end), (std::vector<std::vector<uint64_t>>{{later}}));
        EXPECT_EQ(qel_plc_cmap_itr_end(&itr), 0u);
    });
}

// The junk value in itr shows that a refused start sets it to null. Each refusal changes one thing
// and the request is rebuilt after its magic was spoiled, so that the next code has a single
// cause. Writing an unknown client into the started iterator proves that get-next checks the
// client on each call. The last end call succeeds although that client is still unknown, so
// cleanup does not depend on it.
TEST(PlcCmapIterator, ChecksRefuseBadCalls) {
    EXPECT_IN_CHILD({
        PlcStarted started;
        ErrorMark mark;
        qel_plc_itr *itr = reinterpret_cast<qel_plc_itr *>(1);
        qel_plc_itr_filter f{};
        EXPECT_EQ(qel_plc_itr_filter_init(nullptr), kInvalid);
        EXPECT_EQ(qel_plc_cmap_itr_start(started.client, 0, nullptr, nullptr), kInvalid);
        EXPECT_EQ(qel_plc_cmap_itr_start(started.client, 0, &f, &itr), kBadMagic);
        EXPECT_EQ(itr, nullptr);
        EXPECT_EQ(qel_plc_cmap_itr_start(0x7777, 0, nullptr, &itr), kInvalid);
        EXPECT_EQ(mark.count("PLERROR061"), 1u);
        ASSERT_EQ(qel_plc_cmap_itr_start(started.client, 0, nullptr, &itr), 0u);
        qel_async_req req = request_for();
        qel_async_handle h{};
        EXPECT_EQ(qel_plc_cmap_itr_get_next_async(itr, nullptr, &h), kInvalid);
        req.magic = 0;
        EXPECT_EQ(qel_plc_cmap_itr_get_next_async(itr, &req, &h), kBadMagic);
        req = request_for();
        itr->client_handle = 0x7777;
        EXPECT_EQ(qel_plc_cmap_itr_get_next_async(itr, &req, &h), kInvalid);
        EXPECT_EQ(mark.count("PLERROR064"), 1u);
        EXPECT_EQ(qel_plc_cmap_get_itr_result(&h, nullptr), kInvalid);
        EXPECT_EQ(qel_plc_cmap_free_itr_result(nullptr), kInvalid);
        EXPECT_EQ(qel_plc_cmap_itr_end(nullptr), kInvalid);
        EXPECT_EQ(qel_plc_shim_cmap_init_itr_result(), 0xa000005fu);
        EXPECT_EQ(qel_plc_cmap_itr_end(&itr), 0u);
    });
}

// Script of a shim that answers get-handles itself, in the given slot, with count handles and the
// given status. Callers give each shim its own status, so the merged answer shows whose report
// came last.
PolicyScript handles_from(Slot slot, uint32_t count, uint32_t status) {
    PolicyScript s;
    s.cmap_handles = slot;
    s.handles = count;
    s.handles_status = status;
    return s;
}

// Asks get-handles and fetches the answer (null when that failed).
qel_plc_handles_result *handles_of(uint32_t client) {
    qel_plc_cmap_get_filter f;
    EXPECT_EQ(qel_plc_cmap_get_filter_init(&f), 0u);
    // A marker to recognise the caller's filter in the answer.
    f.word2 = 0x77;
    const qel_async_req req = request_for();
    qel_async_handle h{};
    EXPECT_EQ(qel_plc_cmap_get_handles_async(client, &f, &req, &h), 0u);
    // Lets shims that answer asynchronously finish before the result is fetched.
    EXPECT_EQ(qel_async_wait(&h), 0u);
    qel_plc_handles_result *r = nullptr;
    EXPECT_EQ(qel_plc_cmap_get_handles_result(&h, &r), 0u);
    if (r != nullptr) {
        // The answer carries its own copy of the filter. It has to, because f lives on this
        // function's stack while the answer is returned to the caller.
        EXPECT_NE(r->filter, &f);
        EXPECT_EQ(static_cast<qel_plc_cmap_get_filter *>(r->filter)->word2, 0x77u);
    }
    return r;
}

// The shims report at the same time, so the order of their blocks may differ from round to round
// and only the grouping is fixed. Each answer holds 3 + 2 + 4 = 9 handles, and its status must be
// that of the block merged last: 0x53 when shim 3 ends the list, for example.
TEST(PlcCmapGetHandles, ConcurrentReportsMergeInReportOrder) {
    EXPECT_IN_CHILD({
        PlcStarted started({{1, handles_from(Slot::kAsync, 3, 0x51)},
                            {3, handles_from(Slot::kAsync, 2, 0x53)},
                            {5, handles_from(Slot::kAsync, 4, 0x55)}});
        expect_concurrent_merges([&] { return handles_of(started.client); }, qel_plc_cmap_free_get_handles_result);
    });
}

// Mixes a shim that reports from another thread with two that the library serves, so the place of
// shim 1's block is not fixed while a0 stays ahead of a1. The map of the other client, made by
// shim 3 as well, must not appear.
TEST(PlcCmapGetHandles, SyncAndLibraryServedShims) {
    EXPECT_IN_CHILD({
        // Shim 1 answers on the sync worker; 3 and 5 have no handlers and
        // are served from the key table (the client's own maps, each by the
        // shim that made it).
        Owners o({{1, handles_from(Slot::kSync, 3, 0x51)}, {3, {}}, {5, {}}});
        const uint32_t me = o.started.client;
        const uint64_t a0 = o.cmap(me, "a0", 3);
        o.cmap(o.other, "b0", 3);
        const uint64_t a1 = o.cmap(me, "a1", 5);
        qel_plc_handles_result *r = handles_of(me);
        ASSERT_NE(r, nullptr);
        // The sync worker's block lands before, between or after the
        // library's two, and the status is that of the last merged.
        const std::vector<uint64_t> got(r->handles, r->handles + r->count);
        const std::vector<std::vector<uint64_t>> served = {{a0}, {a1}};
        const std::vector<uint64_t> shim1 = shim_block(1, 3);
        bool matched = false;
        for (int at = 0; at < 3; ++at) {
            std::vector<uint64_t> want;
            // Builds the expected list with shim 1's block at position at and the two served
            // blocks around it in their own order. For at = 1 this gives a0, the three handles of
            // shim 1, then a1; next moves on only when a served block is taken.
            for (int block = 0, next = 0; block < 3; ++block) {
                const auto &b = block == at ? shim1 : served[size_t(next++)];
                want.insert(want.end(), b.begin(), b.end());
            }
            if (got == want) {
                matched = true;
                // Library-served blocks report 0, so shim 1's 0x51 survives only when its block is
                // merged last, at position 2.
                EXPECT_EQ(r->status, at == 2 ? 0x51u : 0u);
            }
        }
        EXPECT_TRUE(matched) << ::testing::PrintToString(got);
        EXPECT_EQ(qel_plc_cmap_free_get_handles_result(r), 0u);
        // A client without class maps: only shim 1's handles.
        const uint32_t third = bound_client(QEL_PLC_CLIENT_TEST, 3);
        r = handles_of(third);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::vector<uint64_t>(r->handles, r->handles + r->count), shim_block(1, 3));
        EXPECT_EQ(qel_plc_cmap_free_get_handles_result(r), 0u);
        unbind(third);
    });
}

// Two library-served shims: each gives the client's maps it made, so the
// client sees each of its maps once.
struct ServedCase {
    const char *name;
    // Picks the policy-map calls when true and the class-map calls when false, for making, asking
    // and freeing alike.
    bool pmap;
    // Maps the client makes through each of the two shims; 6 means an answer of 12 handles.
    int per_shim;
};

class PlcServedGetHandles : public ::testing::TestWithParam<ServedCase> {};

// Both shims have empty scripts and read the same key table, so an answer that ignored which shim
// made a map would list it twice. The exact comparison with mine catches both repeats and a wrong
// order.
TEST_P(PlcServedGetHandles, EachMapOnce) {
    const ServedCase c = GetParam();
    EXPECT_IN_CHILD({
        Owners o({{3, {}}, {5, {}}});
        const uint32_t me = o.started.client;
        std::vector<uint64_t> mine;
        for (uint32_t shim : {3u, 5u})
            for (int i = 0; i < c.per_shim; ++i) {
                const std::string name = "m" + std::to_string(shim) + "." + std::to_string(i);
                mine.push_back(c.pmap ? o.pmap(me, name.c_str(), shim) : o.cmap(me, name.c_str(), shim));
                // The other client gets a map of the same name through the same shim, so neither
                // the name nor the shim is enough to pick the client's own.
                c.pmap ? o.pmap(o.other, name.c_str(), shim) : o.cmap(o.other, name.c_str(), shim);
            }
        const qel_async_req req = request_for();
        qel_async_handle h{};
        qel_plc_handles_result *r = nullptr;
        if (c.pmap) {
            qel_plc_pmap_filter *f = nullptr;
            ASSERT_EQ(qel_plc_pmap_create_filter(&f), 0u);
            // The query runs while the arguments are evaluated, so h is already filled when
            // fetched waits on it. A refused call gives a null answer instead of waiting.
            r = fetched<qel_plc_handles_result>(qel_plc_pmap_get_handles_async(me, f, &req, &h), h,
                                                qel_plc_pmap_get_handles_result);
            // Freed before the handles are read, so the answer must hold them independently of the
            // caller's filter.
            EXPECT_EQ(qel_plc_pmap_free_filter(&f), 0u);
        } else {
            qel_plc_cmap_get_filter f;
            ASSERT_EQ(qel_plc_cmap_get_filter_init(&f), 0u);
            r = fetched<qel_plc_handles_result>(qel_plc_cmap_get_handles_async(me, &f, &req, &h), h,
                                                qel_plc_cmap_get_handles_result);
        }
        ASSERT_NE(r, nullptr);
        // Shim 3 is served before shim 5, each in key-table order.
        EXPECT_EQ(std::vector<uint64_t>(r->handles, r->handles + r->count), mine);
        EXPECT_EQ(c.pmap ? qel_plc_pmap_free_get_handles_result(r) : qel_plc_cmap_free_get_handles_result(r), 0u);
    });
}

// The last argument names the cases after ServedCase::name. GoogleTest accepts only letters,
// digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Kinds, PlcServedGetHandles,
                         ::testing::Values(ServedCase{"ClassMaps", false, 6}, ServedCase{"PolicyMaps", true, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// Having nothing to give is a success for get-handles: the operation completes with status 0, a
// count of 0 and a null array. The iterator differs, as it answers not found when it has nothing
// left.
TEST(PlcCmapGetHandles, NoMapsAnywhereCompletesEmpty) {
    EXPECT_IN_CHILD({
        PlcStarted started;
        qel_plc_handles_result *r = handles_of(started.client);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->count, 0u);
        EXPECT_EQ(r->handles, nullptr);
        EXPECT_EQ(r->status, 0u);
        EXPECT_EQ(qel_plc_cmap_free_get_handles_result(r), 0u);
    });
}

// Client 0 is refused as an invalid argument, while 0x7777 passes the argument checks and fails in
// the lookup with not found. For that last code to be reached, the request and the filter magic
// spoiled by earlier steps must be put right first.
TEST(PlcCmapGetHandles, ChecksRefuseBadCalls) {
    EXPECT_IN_CHILD({
        PlcStarted started;
        ErrorMark mark;
        qel_plc_cmap_get_filter f;
        ASSERT_EQ(qel_plc_cmap_get_filter_init(&f), 0u);
        EXPECT_EQ(f.selector, 3u);
        qel_async_req req = request_for();
        qel_async_handle h{};
        EXPECT_EQ(qel_plc_cmap_get_filter_init(nullptr), kInvalid);
        EXPECT_EQ(qel_plc_cmap_get_handles_async(0, &f, &req, &h), kInvalid);
        EXPECT_EQ(qel_plc_cmap_get_handles_async(started.client, nullptr, &req, &h), kInvalid);
        req.magic = 0;
        EXPECT_EQ(qel_plc_cmap_get_handles_async(started.client, &f, &req, &h), kBadMagic);
        req = request_for();
        f.magic = 0;
        EXPECT_EQ(qel_plc_cmap_get_handles_async(started.client, &f, &req, &h), kBadMagic);
        EXPECT_EQ(mark.count("PLERROR278"), 1u);
        f.magic = QEL_INIT_MAGIC;
        EXPECT_EQ(qel_plc_cmap_get_handles_async(0x7777, &f, &req, &h), kNotFound);
        EXPECT_EQ(mark.count("PLERROR002"), 1u);
        EXPECT_EQ(qel_plc_cmap_get_handles_result(&h, nullptr), kInvalid);
        EXPECT_EQ(qel_plc_cmap_free_get_handles_result(nullptr), kInvalid);
        qel_plc_handles_result partial{};
        EXPECT_EQ(qel_plc_shim_cmap_get_handles_result_alloc(nullptr, 0, &partial), kInvalid);
        EXPECT_EQ(qel_plc_shim_cmap_get_handles_result_alloc(nullptr, 2, nullptr), kInvalid);
    });
}

// Script of a shim that answers by-handle and by-name queries in the same slot. One status serves
// both, so the test expects 0x5c from either.
PolicyScript content(Slot slot) {
    PolicyScript s;
    s.cmap_get = slot;
    s.cmap_by_name = slot;
    s.handles_status = 0x5c;
    return s;
}

// Asks for the names and returns the fetched answer, or null when the call was refused or gave
// none. The vector is taken by value and lives until fetched has waited, so the array of name
// pointers stays valid during the operation; the strings themselves must be kept alive by the
// caller.
qel_plc_cmap_by_name_result *by_name(uint32_t client, std::vector<const char *> names) {
    const qel_async_req req = request_for();
    qel_async_handle h{};
    return fetched<qel_plc_cmap_by_name_result>(
        qel_plc_cmap_get_by_name_async(client, names.size(), names.data(), 3, &req, &h), h,
        qel_plc_cmap_get_by_name_result);
}

class PlcCmapContent : public ::testing::TestWithParam<Slot> {};

// Shim 1 has no content handlers, so shim 5 has to answer. Handle 0x11 comes back with shim 5's
// id, while the one already marked for shim 1 keeps its mark. The handles given for names are
// 0x400 plus the length the shim received: 0x403 for "web", and 0x41f for the name of 40
// characters, which proves that it was cut to 31 before the shim saw it. The handles array must be
// a copy, not the caller's.
TEST_P(PlcCmapContent, TheLastShimAnswersByHandleAndByName) {
    EXPECT_IN_CHILD({
        PlcStarted started({{1, {}}, {5, content(GetParam())}});
        std::vector<uint64_t> asked{0x11, on_shim(1, 0x12)};
        qel_plc_cmap_input in;
        ASSERT_EQ(qel_plc_cmap_input_init(&in), 0u);
        in.count = asked.size();
        in.handles = asked.data();
        in.value = 0x99;
        const qel_async_req req = request_for();
        qel_async_handle h{};
        qel_plc_cmap_by_handle_result *r = fetched<qel_plc_cmap_by_handle_result>(
            qel_plc_cmap_get_by_handle_async(started.client, &in, 2, &req, &h), h, qel_plc_cmap_get_by_handle_result);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, 0x5cu);
        ASSERT_EQ(r->count, 2u);
        EXPECT_EQ(r->value, 0x99u);
        EXPECT_NE(r->handles, asked.data());
        // The answering shim's id goes on handles without one.
        EXPECT_EQ(r->handles[0], on_shim(5, 0x11));
        EXPECT_EQ(r->handles[1], on_shim(1, 0x12));
        EXPECT_EQ(r->attrs[1].words[0], on_shim(1, 0x12));
        EXPECT_NE(r->attrs[1].matches, nullptr);
        EXPECT_STREQ(r->names[1], "map1");
        EXPECT_EQ(r->statuses[1], 0u);
        EXPECT_EQ(qel_plc_cmap_free_get_by_handle_result(r), 0u);

        // Names reach the shim cut to 31 characters.
        const std::string forty(40, 'n');
        qel_plc_cmap_by_name_result *n = by_name(started.client, {"web", forty.c_str()});
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->status, 0x5cu);
        EXPECT_EQ(handles_in(n), (std::vector<uint64_t>{on_shim(5, 0x403), on_shim(5, 0x400 + 31)}));
        ASSERT_NE(n->names, nullptr);
        EXPECT_EQ(std::string(n->names[1]), forty.substr(0, 31));
        EXPECT_EQ(qel_plc_cmap_free_get_by_name_result(n), 0u);
    });
}

// The same expectations hold for both slots, so a caller cannot tell from the answer whether the
// shim worked synchronously. Without a name function the cases are numbered 0 and 1.
INSTANTIATE_TEST_SUITE_P(Slots, PlcCmapContent, ::testing::Values(Slot::kSync, Slot::kAsync));

// Answers keep the order of the names asked, with 0 for one that is not found. "class-default" in
// first place is a case of its own: it gives that class's handle and leaves the following a0 at 0,
// although a0 exists. The short name sits in a heap block of exactly 6 bytes, so that a comparison
// running on for the full length of "class-default" would read past the block, where ASan can
// report it; being a mere prefix, it must also not match.
TEST(PlcCmapByName, TheLibraryAnswersFromTheKeyTable) {
    EXPECT_IN_CHILD({
        Owners o;  // shims without content handlers
        const uint32_t me = o.started.client;
        const uint64_t a0 = o.cmap(me, "a0");
        const uint64_t b0 = o.cmap(o.other, "b0");
        qel_plc_cmap_by_name_result *r = by_name(me, {"b0", "nope", "a0"});
        ASSERT_NE(r, nullptr);
        // Keys of every client are compared.
        EXPECT_EQ(handles_in(r), (std::vector<uint64_t>{b0, 0, a0}));
        EXPECT_EQ(r->names, nullptr);
        EXPECT_EQ(r->status, 0u);
        EXPECT_EQ(qel_plc_cmap_free_get_by_name_result(r), 0u);
        r = by_name(me, {"class-default", "a0"});
        EXPECT_EQ(handles_in(r), (std::vector<uint64_t>{o.started.class_default, 0}));
        qel_plc_cmap_free_get_by_name_result(r);
        // A first name shorter than "class-default" is read up to its end.
        const std::unique_ptr<char[]> shorter(new char[6]{'c', 'l', 'a', 's', 's', '\0'});
        r = by_name(me, {shorter.get()});
        EXPECT_EQ(handles_in(r), (std::vector<uint64_t>{0}));
        qel_plc_cmap_free_get_by_name_result(r);
    });
}

// Most calls use an unknown client on purpose: a result of not found means that the arguments
// passed, and any other code shows which check came first. By handle, 4 as the third argument
// gives bad magic while 3 gets as far as the lookup. The closing call is valid but meets a shim
// without by-handle handlers and fails at once, whereas by-name queries fall back to the key
// table.
TEST(PlcCmapContentChecks, RefuseBadCallsBeforeTheClientLookup) {
    EXPECT_IN_CHILD({
        PlcStarted started;
        qel_async_req req = request_for();
        qel_async_handle h{};
        std::vector<uint64_t> one{1};
        qel_plc_cmap_input in;
        ASSERT_EQ(qel_plc_cmap_input_init(&in), 0u);
        in.handles = one.data();
        const char *names[] = {"x"};
        const uint32_t unknown = 0x7777;
        EXPECT_EQ(qel_plc_cmap_input_init(nullptr), kInvalid);
        EXPECT_EQ(qel_plc_cmap_get_by_handle_async(unknown, &in, 0, &req, &h), kInvalid);  // count 0
        in.count = 1;
        EXPECT_EQ(qel_plc_cmap_get_by_handle_async(unknown, &in, 4, &req, &h), kBadMagic);
        EXPECT_EQ(qel_plc_cmap_get_by_handle_async(unknown, &in, 3, &req, &h), kNotFound);
        in.magic = 0;
        EXPECT_EQ(qel_plc_cmap_get_by_handle_async(started.client, &in, 0, &req, &h), kBadMagic);
        EXPECT_EQ(qel_plc_cmap_get_by_name_async(unknown, 0, names, 0, &req, &h), kInvalid);
        EXPECT_EQ(qel_plc_cmap_get_by_name_async(unknown, 1, names, 4, &req, &h), kBadMagic);
        EXPECT_EQ(qel_plc_cmap_get_by_name_async(unknown, 1, names, 0, &req, &h), kNotFound);
        req.magic = 0;
        EXPECT_EQ(qel_plc_cmap_get_by_name_async(started.client, 1, names, 0, &req, &h), kBadMagic);
        EXPECT_EQ(qel_plc_cmap_get_by_name_async(started.client, 1, nullptr, 0, &req, &h), kInvalid);
        // A shim without by-handle handlers.
        req = request_for();
        in.magic = QEL_INIT_MAGIC;
        EXPECT_EQ(qel_plc_cmap_get_by_handle_async(started.client, &in, 0, &req, &h), 0xa000005fu);
    });
}

}  // namespace
}  // namespace qel::nettest
