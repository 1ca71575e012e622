// Start and submit failures of the asynchronous layer. This program defines
// the dispatch-manager and id-manager calls the layer makes, so the
// library's calls reach these definitions, which fail on demand or pass on
// to the library's own.
#include <qel/qel_async.h>
#include <qel/qel_dm.h>
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "async_test_util.h"
#include "shm_root.h"

namespace {

// The call to fail and what it answers (0: none).
std::atomic<int> g_dm_create_fails{0};      // for the QDM of g_fail_name
std::atomic<int> g_threadpool_fails{0};     // for the QDM of g_fail_name
std::atomic<cerrno> g_pool_create_fails{0};
std::atomic<cerrno> g_set_destructor_fails{0};
std::atomic<int> g_execute_fails{0};        // for jobs on the QDM of g_fail_name
std::atomic<int> g_pool_creates{0};
std::atomic<qel_idm_pool_handle> g_async_pool{0};  // the last pool the layer made
std::atomic<int> g_pool_destroys{0};
std::atomic<const char *> g_fail_name{""};
std::atomic<bool> g_async_alloc_fails{false};  // allocations under the layer's tag

template <class Fn>
Fn real(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool named(const char *name) { return name != nullptr && std::strcmp(g_fail_name, name) == 0; }
bool named(qel_dm_handle h) { return named(qel_dm_get_name(h)); }

}  // namespace

extern "C" {

int qel_dm_create(qel_dm_handle *out, const char *name, uint32_t flags) {
    if (g_dm_create_fails != 0 && named(name)) return g_dm_create_fails;
    static const auto fn = real<int (*)(qel_dm_handle *, const char *, uint32_t)>("qel_dm_create");
    return fn(out, name, flags);
}

int qel_dm_threadpool_create(qel_dm_handle qdm, uint32_t flags, qel_dm_threadpool_attr *attr,
                             struct qel_thread_attr_ *thread_attr) {
    if (g_threadpool_fails != 0 && named(qdm)) return g_threadpool_fails;
    static const auto fn = real<int (*)(qel_dm_handle, uint32_t, qel_dm_threadpool_attr *,
                                        struct qel_thread_attr_ *)>("qel_dm_threadpool_create");
    return fn(qdm, flags, attr, thread_attr);
}

int qel_dm_execute(qel_dm_handle qdm, qel_dm_exec_handler handler, uint64_t arg, uint64_t modifier) {
    if (g_execute_fails != 0 && named(qdm)) return g_execute_fails;
    static const auto fn = real<int (*)(qel_dm_handle, qel_dm_exec_handler, uint64_t, uint64_t)>("qel_dm_execute");
    return fn(qdm, handler, arg, modifier);
}

cerrno qel_idm_pool_create(const char *name, uint32_t max_ids, uint32_t persistent, qel_idm_pool_handle *out) {
    if (name != nullptr && std::strcmp(name, QEL_ASYNC_POOL_NAME) == 0) {
        ++g_pool_creates;
        if (g_pool_create_fails != 0) return g_pool_create_fails;
    }
    static const auto fn = real<cerrno (*)(const char *, uint32_t, uint32_t, qel_idm_pool_handle *)>(
        "qel_idm_pool_create");
    const cerrno rc = fn(name, max_ids, persistent, out);
    if (rc == 0 && name != nullptr && std::strcmp(name, QEL_ASYNC_POOL_NAME) == 0) g_async_pool = *out;
    return rc;
}

cerrno qel_idm_set_destructor(qel_idm_pool_handle pool, qel_idm_destructor destructor, void *arg) {
    // Other pools (the dispatch managers' own) are left alone.
    if (g_set_destructor_fails != 0 && pool == g_async_pool) return g_set_destructor_fails;
    static const auto fn =
        real<cerrno (*)(qel_idm_pool_handle, qel_idm_destructor, void *)>("qel_idm_set_destructor");
    return fn(pool, destructor, arg);
}

void *qel_named_malloc_(size_t size, const char *tag, const char *name) {
    if (g_async_alloc_fails && tag != nullptr && std::strcmp(tag, qel_tag_e_get_string(QEL_MEM_ASYNC)) == 0)
        return nullptr;
    static const auto fn = real<void *(*)(size_t, const char *, const char *)>("qel_named_malloc_");
    return fn(size, tag, name);
}

void qel_idm_pool_destroy(qel_idm_pool_handle *pool) {
    ++g_pool_destroys;
    static const auto fn = real<void (*)(qel_idm_pool_handle *)>("qel_idm_pool_destroy");
    fn(pool);
}

}  // extern "C"

namespace qel::nettest {
namespace {

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

class AsyncFault : public ::testing::Test {
protected:
    void TearDown() override {
        g_dm_create_fails = g_threadpool_fails = g_execute_fails = 0;
        g_pool_create_fails = g_set_destructor_fails = 0;
        g_async_alloc_fails = false;
        qel_async_impl_fini();
    }
    // A start that fails leaves nothing: no handle, no thread, no pool.
    static void expect_nothing_left() {
        EXPECT_EQ(qel_async_impl_get_qdm(), 0u);
        uint32_t capacity = 0;
        uint32_t used = 0;
        EXPECT_EQ(qel_async_get_stats(&capacity, &used), 0u);
        EXPECT_EQ(used, 0u);
    }
    // A start that works afterwards.
    static void expect_start() {
        ASSERT_EQ(qel_async_impl_init(), 0u);
        EXPECT_NE(qel_async_impl_get_qdm(), 0u);
        EXPECT_EQ(qel_async_impl_fini(), 0u);
    }
};

struct QdmFailure {
    const char *qdm;
    bool at_create;  // else at its thread pool
    const char *record;
};

class AsyncQdmFailure : public AsyncFault, public ::testing::WithParamInterface<QdmFailure> {};

TEST_P(AsyncQdmFailure, UndoesWhatTheStartMade) {
    g_fail_name = GetParam().qdm;
    (GetParam().at_create ? g_dm_create_fails : g_threadpool_fails) = 12;
    test::ErrorMark mark;
    const int creates = g_pool_creates;
    EXPECT_EQ(qel_async_impl_init(), QEL_ASYNC_ERR_DM(12));
    EXPECT_EQ(mark.count(GetParam().record), 1u);
    EXPECT_EQ(mark.count(std::string("'") + GetParam().qdm + "'"), 1u);
    EXPECT_EQ(g_pool_creates, creates);
    expect_nothing_left();
    g_dm_create_fails = g_threadpool_fails = 0;
    expect_start();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AsyncQdmFailure,
    ::testing::Values(QdmFailure{QEL_ASYNC_QDM_NAME, true, "ADERROR016: Failed to create QDM"},
                      QdmFailure{QEL_ASYNC_QDM_NAME, false, "ADERROR017: Failed to create thread pool"},
                      QdmFailure{QEL_ASYNC_SYNC_QDM_NAME, true, "ADERROR016: Failed to create QDM"},
                      QdmFailure{QEL_ASYNC_SYNC_QDM_NAME, false, "ADERROR017: Failed to create thread pool"}));

TEST_F(AsyncFault, PoolCreationFails) {
    g_pool_create_fails = 0xa0000016u;
    test::ErrorMark mark;
    EXPECT_EQ(qel_async_impl_init(), 0xa0000016u);
    EXPECT_EQ(mark.count("ADERROR009: Failed to create ID pool size 512"), 1u);
    expect_nothing_left();
    g_pool_create_fails = 0;
    expect_start();
}

// The destructor cannot be set: the new pool goes again, and the layer
// counts as stopped.
TEST_F(AsyncFault, SettingTheDestructorFails) {
    g_set_destructor_fails = 0xa0000016u;
    test::ErrorMark mark;
    const int creates = g_pool_creates;
    const int destroys = g_pool_destroys;
    EXPECT_EQ(qel_async_impl_init(), 0xa0000016u);
    EXPECT_EQ(mark.count("ADERROR010: Failed to set ID pool ctor"), 1u);
    EXPECT_EQ(g_pool_creates, creates + 1);
    EXPECT_EQ(g_pool_destroys, destroys + 1);
    expect_nothing_left();
    g_set_destructor_fails = 0;
    expect_start();
}

// The sync worker refuses a job: the service discards the operation.
TEST_F(AsyncFault, ASubmitThatFails) {
    ASSERT_EQ(qel_async_impl_init(), 0u);
    TestService &svc = TestService::instance();
    const uint32_t client = svc.bind(0);
    g_fail_name = QEL_ASYNC_SYNC_QDM_NAME;
    g_execute_fails = 12;
    test::ErrorMark mark;
    qel_async_req req;
    qel_async_req_init(&req);
    qel_async_handle h{};
    EXPECT_EQ(svc.op_async(client, &req, &h), QEL_ASYNC_ERR_DM(12));
    EXPECT_EQ(mark.count("ADERROR021: Failed to submit async operation ID"), 1u);
    EXPECT_EQ(ops_in_use(), 0u);
    g_execute_fails = 0;
    EXPECT_EQ(svc.unbind(client), 0u);
}

// No memory for a context: the record gives the size of the context callers
// see.
TEST_F(AsyncFault, AContextThatCannotBeAllocated) {
    ASSERT_EQ(qel_async_impl_init(), 0u);
    qel_async_req req;
    qel_async_req_init(&req);
    qel_async_handle h{};
    qel_async_ctx *ctx = nullptr;
    test::ErrorMark mark;
    g_async_alloc_fails = true;
    EXPECT_EQ(qel_async_impl_create_ctx(1, &req, &h, &ctx), 0xa000000cu);
    g_async_alloc_fails = false;
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(mark.count("ADERROR019: Failed to allocate async context, size 256"), 1u);
    EXPECT_EQ(ops_in_use(), 0u);
}

}  // namespace
}  // namespace qel::nettest
