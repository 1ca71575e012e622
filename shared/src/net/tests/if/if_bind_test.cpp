// Application binding: arguments, the binding with every registered shim in
// index order, shims that answer later or refuse, and the shims' bind-status
// reports reaching the application's dispatch manager.
#include <qel/qel_if.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "if_test_util.h"

namespace qel::nettest {
namespace {

// Binds applications to the interface service through its public calls, with test shims in the
// place of the interface providers. Most tests register their shims first, then bind, then compare
// the returned code with what the shims counted and with the error and event records traced
// meanwhile. Status reports travel the other way: from a shim into the service, from there as a
// job to the application's loop, and into a callback that files them in a Heard record. A report
// therefore arrives after the call that caused it, and the tests flush the shim and wait before
// they read the record.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

using IfBind = IfTest;

TEST_F(IfBind, BadArgumentsAreRefused) {
    add_shim(0);
    test::Loop loop(1);
    uint32_t scope = 5;
    qel_if_bind_attr good;
    ASSERT_EQ(qel_if_bind_attr_init(&good), 0u);
    EXPECT_EQ(good.magic, QEL_INIT_MAGIC);
    EXPECT_EQ(good.options, QEL_IF_OPTION_ALLOW_DELETED);
    good.scope = &scope;
    uint32_t h = 0;

    struct Case {
        const char *what;
        uint32_t *out;
        const char *name;
        qel_if_bind_attr attr;
        cerrno rc;
    };
    // Each bad attribute is a copy of the good one with a single field spoiled, so the expected
    // code can come from that field alone.
    qel_if_bind_attr no_scope = good;
    no_scope.scope = nullptr;
    qel_if_bind_attr bad_qdm = good;
    // Zero would mean a bind without dispatch manager, which is allowed; this value is nonzero and
    // belongs to no loop of the test.
    bad_qdm.qdm = loop.handle() + 0x1000;
    qel_if_bind_attr no_marker = good;
    no_marker.magic = 0;
    const Case cases[] = {
        {"no handle out", nullptr, "app", good, QEL_IF_ERR_INVALID},
        {"no name", &h, nullptr, good, QEL_IF_ERR_INVALID},
        {"no scope", &h, "app", no_scope, QEL_IF_ERR_INVALID},
        {"not a dispatch manager", &h, "app", bad_qdm, QEL_IF_ERR_INVALID},
        {"no marker", &h, "app", no_marker, QEL_IF_ERR_NO_MARKER},
    };
    for (const Case &c : cases) {
        // A new mark for each row keeps the records of earlier rows out of the count.
        test::ErrorMark mark;
        EXPECT_EQ(qel_if_bind(c.out, c.name, &c.attr), c.rc) << c.what;
        // The missing marker has a code of its own and leaves no IFERROR427, so one record is
        // expected for the first four rows and none for the fifth.
        EXPECT_EQ(mark.count("IFERROR427"), c.rc == QEL_IF_ERR_INVALID ? 1u : 0u) << c.what;
    }
    test::ErrorMark mark;
    EXPECT_EQ(qel_if_bind(&h, "app", nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_bind_attr_init(nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_init(&h, "app", nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR425"), 1u);
    EXPECT_EQ(mark.count("IFERROR429"), 1u);
    // h was the output of several refused calls above and still holds its initial zero: a refused
    // bind writes no handle.
    EXPECT_EQ(h, 0u);
}

TEST_F(IfBind, NoShimRegisteredTakesTheLinuxShim) {
    test::ErrorMark mark;
    cerrno rc = 0;
    uint32_t h = bind(0, nullptr, nullptr, &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_NE(h, 0u);
    // The test adds no shim, so the one counted here was registered in the course of the bind.
    EXPECT_EQ(qel_if_get_num_shim_reg(), 1u);
    EXPECT_EQ(mark.count("IFERROR288"), 0u);
    qel_if_destroy(&h);
}

// Bind operation for a stub shim: it changes the scope through the pointer it is handed, and its 0
// accepts the application.
cerrno bump_scope(qel_if_shim_bind_info *info) {
    *info->scope += 100;
    return 0;
}

TEST_F(IfBind, EachShimGetsItsBindInformation) {
    test::Loop loop(1);
    TestIfShim &s0 = add_shim(0);
    TestIfShim &s3 = add_shim(3);
    char name[] = "first app";
    uint32_t scope = 7;
    // This shorter way to bind carries a scope and a dispatch manager but no status callback,
    // which is why status_cb is expected to be 0 below.
    qel_if_init_params params{&scope, loop.handle()};
    uint32_t first = 0;
    ASSERT_EQ(qel_if_init(&first, name, &params), 0u);
    std::memcpy(name, "XXXXX", 5);  // the service keeps a copy
    uint32_t second = bind();
    ASSERT_NE(second, 0u);
    ASSERT_NE(first, second);

    // Indices 0 and 3 leave a gap on purpose: a shim_index counted by position would come out as 1
    // for the second shim.
    for (TestIfShim *s : {&s0, &s3}) {
        const qel_if_shim_bind_info *a = s->native_of(first);
        const qel_if_shim_bind_info *b = s->native_of(second);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(a->app_name, "first app");
        EXPECT_EQ(a->app_handle, first);
        EXPECT_EQ(a->shim_index, s->index());
        EXPECT_EQ(*a->scope, 7u);
        EXPECT_EQ(a->qdm, loop.handle());
        // The count includes the application being bound, and it is read here after both binds:
        // the first information still says 1 while the second says 2.
        EXPECT_EQ(a->apps_bound, 1u);
        EXPECT_EQ(a->status_cb, 0u);
        EXPECT_EQ(b->apps_bound, 2u);
        EXPECT_EQ(b->qdm, 0u);
    }
    ASSERT_EQ(qel_if_destroy(&first), 0u);
    // Destroying takes the variable's address and clears it, so the old handle value does not stay
    // behind with the caller.
    EXPECT_EQ(first, 0u);
    ASSERT_EQ(qel_if_destroy(&second), 0u);
    EXPECT_EQ(s0.unbinds(), 2u);
    EXPECT_EQ(s3.unbinds(), 2u);
    EXPECT_EQ(s0.contract_breaches() + s3.contract_breaches(), 0u);
}

TEST_F(IfBind, ScopeChangedByAShimIsWrittenBack) {
    qel_if_shim_registration r = stub_registration(2);
    r.ops.bind = bump_scope;
    ASSERT_EQ(qel_if_shim_register(&r), 0u);
    uint32_t scope = 1;
    const qel_if_bind_attr attr = attr_with(&scope);
    uint32_t h = 0;
    ASSERT_EQ(qel_if_bind(&h, "scoped", &attr), 0u);
    // The caller passed 1 and the only shim added 100, so 101 shows that the shim's change reached
    // the caller's variable.
    EXPECT_EQ(scope, 101u);
    ASSERT_EQ(qel_if_destroy(&h), 0u);
}

TEST_F(IfBind, LastShimDecidesPending) {
    struct Case {
        cerrno first, second, rc;
    };
    // Shims 1 and 4 are bound in that order. Pending followed by 0 gives 0, and 0 followed by
    // pending gives pending, so the bind returns the later shim's answer and does not remember an
    // earlier pending one.
    for (const Case &c : {Case{QEL_ASYNC_PENDING, 0, 0}, Case{0, QEL_ASYNC_PENDING, QEL_ASYNC_PENDING}}) {
        TestIfShim a(1);
        TestIfShim b(4);
        a.answer_bind(c.first);
        b.answer_bind(c.second);
        ASSERT_EQ(a.register_shim(), 0u);
        ASSERT_EQ(b.register_shim(), 0u);
        cerrno rc = 0;
        uint32_t h = bind(0, nullptr, nullptr, &rc);
        EXPECT_EQ(rc, c.rc);
        ASSERT_NE(h, 0u);  // usable in both cases
        // Whatever a pending shim still has to report goes out while the handle exists, before the
        // destroy below.
        a.flush();
        b.flush();
        EXPECT_EQ(qel_if_destroy(&h), 0u);
    }
}

// The shims are asked in the order 0, 1, 2. Shim 0 accepts and is unbound again, shim 1 refuses
// and so has nothing to undo, and shim 2 is not asked at all. The refusing shim's code comes back
// to the caller unchanged.
TEST_F(IfBind, RefusingShimUnbindsTheOthersAndLeavesNoHandle) {
    TestIfShim &s0 = add_shim(0);
    TestIfShim &s1 = add_shim(1);
    TestIfShim &s2 = add_shim(2);
    s1.answer_bind(0xa0000099u);
    // Must exist before the first bind, since the count of IFEVENT60 below takes in both the
    // refused bind and the repeated one.
    IfEvents events;
    test::ErrorMark mark;
    uint32_t scope = 3;
    const qel_if_bind_attr attr = attr_with(&scope);
    // A value no bind has produced, so that the check after the call can tell an untouched output
    // from one that was cleared.
    uint32_t h = 77;
    EXPECT_EQ(qel_if_bind(&h, "refused", &attr), 0xa0000099u);
    EXPECT_EQ(h, 77u);
    EXPECT_EQ(s0.binds(), 1u);
    EXPECT_EQ(s0.unbinds(), 1u);
    EXPECT_EQ(s1.binds(), 1u);
    EXPECT_EQ(s1.unbinds(), 0u);
    EXPECT_EQ(s2.binds(), 0u);
    EXPECT_EQ(mark.count("IFERROR290"), 1u);
    EXPECT_EQ(mark.count("IFERROR502"), 1u);
    // The context went with its handle, and the handle pool with it: the
    // next bind makes it again.
    EXPECT_EQ(events.count("IFEVENT10"), 1u);
    s1.answer_bind(0);
    uint32_t again = bind();
    ASSERT_NE(again, 0u);
    EXPECT_EQ(events.count("IFEVENT60"), 2u);
    EXPECT_EQ(qel_if_destroy(&again), 0u);
}

// Bind-status reports.

struct Heard {
    // Guards both vectors, which the callback fills on the loop's thread while the test's thread
    // polls the size.
    std::mutex mu;
    std::vector<qel_if_bind_status_payload> reports;
    std::vector<std::thread::id> threads;
    // Takes the mutex itself, and std::mutex is not recursive: a caller that already holds mu must
    // read the vectors directly.
    size_t size() {
        std::lock_guard lock(mu);
        return reports.size();
    }
};

// The cookie is the Heard given at bind time. The payload is copied, so the test can read it after
// the callback has returned, and both vectors grow under one lock, so equal positions belong to
// the same report.
void on_status(qel_if_bind_status_payload *p) {
    auto *heard = static_cast<Heard *>(p->cookie);
    std::lock_guard lock(heard->mu);
    heard->reports.push_back(*p);
    heard->threads.push_back(std::this_thread::get_id());
}

TEST_F(IfBind, PendingShimReportsLaterOnTheApplicationsDispatchManager) {
    TestIfShim &s = add_shim(0);
    s.answer_bind(QEL_ASYNC_PENDING);
    test::Loop loop(1);
    Heard heard;
    cerrno rc = 0;
    uint32_t h = bind(loop.handle(), on_status, &heard, &rc);
    ASSERT_EQ(rc, QEL_ASYNC_PENDING);
    // The bind has already returned pending; the flush lets the shim send its late report, whose
    // status is 0, and the callback then runs as a job of the loop, hence the wait.
    s.flush();
    ASSERT_TRUE(test::eventually([&] { return heard.size() == 1; }));
    // The three numbers arrive as status, detail and flag, in this order.
    s.report_status_later(h, 7, 42, 9);
    s.flush();
    ASSERT_TRUE(test::eventually([&] { return heard.size() == 2; }));
    std::lock_guard lock(heard.mu);
    EXPECT_EQ(heard.reports[0].app_handle, h);
    EXPECT_EQ(heard.reports[0].status, 0u);
    EXPECT_EQ(heard.reports[1].status, 7u);
    EXPECT_EQ(heard.reports[1].detail, 42u);
    EXPECT_EQ(heard.reports[1].flag, 9u);
    EXPECT_EQ(heard.reports[1].cookie, &heard);
    for (const std::thread::id &t : heard.threads) EXPECT_EQ(t, loop.thread_id());
    EXPECT_EQ(qel_if_destroy(&h), 0u);
}

TEST_F(IfBind, BindStatusReportChecks) {
    add_shim(0);
    Heard heard;
    uint32_t no_qdm = bind(0, on_status, &heard);
    uint32_t no_cb = bind();
    qel_if_shim_bind_status s;
    ASSERT_EQ(qel_if_shim_bind_status_init(&s), 0u);
    s.app_handle = no_qdm;
    EXPECT_EQ(qel_if_shim_report_bind_status(&s), QEL_IF_ERR_INVALID);  // a callback, nowhere to run it
    s.app_handle = no_cb;
    // Without a callback there is nothing to deliver, so the missing dispatch manager does not
    // matter and the report succeeds.
    EXPECT_EQ(qel_if_shim_report_bind_status(&s), 0u);
    EXPECT_EQ(qel_if_shim_report_bind_status(nullptr), QEL_IF_ERR_INVALID);
    // Zeroed by hand instead of by the init call: the handle is good, but the marker is absent.
    qel_if_shim_bind_status unmarked{};
    unmarked.app_handle = no_cb;
    EXPECT_EQ(qel_if_shim_report_bind_status(&unmarked), QEL_IF_ERR_NO_MARKER);
    test::ErrorMark mark;
    EXPECT_EQ(qel_if_shim_bind_status_init(nullptr), QEL_IF_ERR_INVALID);
    s.app_handle = 0x12345;
    EXPECT_EQ(qel_if_shim_report_bind_status(&s), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR528"), 1u);
    // The colon matters: without it the text would also match longer numbers that begin the same
    // way, such as IFERROR502.
    EXPECT_EQ(mark.count("IFERROR50:"), 1u);
    EXPECT_EQ(heard.size(), 0u);
    // The fan-out reports to the one application with a callback.
    EXPECT_EQ(qel_if_shim_demux_and_report_bind_status(0, 0, 0), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_destroy(&no_qdm), 0u);
    EXPECT_EQ(qel_if_destroy(&no_cb), 0u);
}

// A global because never_heard makes no use of its handle; it stays 0 as long as the ended
// operation completes to nobody.
int g_unheard = 0;
void never_heard(qel_async_handle *) { ++g_unheard; }
void heard_event(uint64_t, uint32_t, void *ctx) { ++*static_cast<int *>(ctx); }

// Status 1 ends the application's registrations and pending operations;
// its handle stays.
TEST_F(IfBind, EndedBindingEndsRegistrationsAndOperations) {
    // Needed before an operation can start; the matching stop is the last statement, after the
    // number of operations in use has come down to zero.
    ASSERT_EQ(qel_async_impl_init(), 0u);
    TestIfShim &s = add_shim(0);
    test::Loop loop(1);
    uint32_t h = bind(loop.handle());
    ASSERT_NE(h, 0u);
    int events = 0;
    ASSERT_NE(register_cbs(h, {{QEL_IF_EVENT_MTU, QEL_IF_EVENT_CB(heard_event)}}, nullptr, &events), 0u);
    qel_async_handle op{};
    ASSERT_EQ(IfCompletions::start(h, loop.handle(), never_heard, &op), 0u);
    EXPECT_EQ(s.event_records().size(), 1u);

    s.report_status_later(h, QEL_IF_BIND_STATUS_ENDED);
    s.flush();
    // The test never deregisters its callback, so this one deregistration is the service's own
    // doing on the ended status.
    EXPECT_EQ(s.event_deregistrations(), 1u);
    EXPECT_TRUE(qel_if_reg_ctx_is_gone(h));
    qel_async_ctx *ctx = nullptr;
    EXPECT_NE(qel_async_impl_retain_and_lock_ctx(op.op_id, &ctx), 0u);
    // The provider's late result reaches nobody.
    EXPECT_NE(IfCompletions::provide(op.op_id), 0u);
    const uint32_t mtu = 9000;
    const qel_if_shim_attr_change change{QEL_IF_ATTR_MTU, sizeof mtu, &mtu};
    // The application had registered for just this event. The shim's report still succeeds, only
    // with no one left to hear it.
    EXPECT_EQ(qel_if_shim_report_attr_change(s.handle(1), &change), 0u);
    // Lets jobs already queued on the loop run first; without it the zero counts below could
    // merely mean that nothing had run yet.
    loop.settle();
    EXPECT_EQ(events, 0);
    EXPECT_EQ(g_unheard, 0);
    EXPECT_FALSE(qel_if_client_ctx_is_gone(h));
    EXPECT_EQ(qel_if_destroy(&h), 0u);
    EXPECT_TRUE(test::eventually([] {
        uint32_t cap = 0, used = 0;
        qel_async_get_stats(&cap, &used);
        return used == 0;
    }));
    EXPECT_EQ(qel_async_impl_fini(), 0u);
}

}  // namespace
}  // namespace qel::nettest
