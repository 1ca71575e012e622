// Helpers of the interface-service tests: an empty registry per test (the
// process's is set aside and put back), the service's event records, binds,
// and completions queued for an application as the configuration requests
// queue them.
#pragma once

#include <gtest/gtest.h>

#include <qel/qel_async.h>
#include <qel/qel_if.h>
#include <qel/qel_trace_admin.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dm_test_util.h"
#include "if_internal.h"
#include "shm_root.h"
#include "test_if_shim.h"

namespace qel::nettest {

inline constexpr const char *kIfEvents = "qel.if.buffer.events";

// Admits every level to the interface service's event buffer and empties
// it; count() gives the records traced since that contain a text.
class IfEvents {
public:
    IfEvents() {
        if (qel_dt_buffer_init(&buf_, kIfEvents, 0, 0x8000) != 0) return;
        qel_dt_buffer_set_level(buf_, QEL_DT_LEVEL_DEBUG);
        qel_dt_buffer_clear(buf_);
    }
    ~IfEvents() {
        if (buf_ == nullptr) return;
        qel_dt_buffer_set_level(buf_, QEL_DT_LEVEL_WARNING);
        qel_dt_buffer_close(&buf_);
    }
    IfEvents(const IfEvents &) = delete;
    IfEvents &operator=(const IfEvents &) = delete;

    size_t count(const std::string &text) const {
        size_t n = 0;
        for (const std::string &l : test::buffer_lines(kIfEvents))
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    qel_dt_buffer *buf_ = nullptr;
};

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// Slots that answer 0 and do nothing else.
inline cerrno stub_bind(qel_if_shim_bind_info *) { return 0; }
inline cerrno stub_unbind(qel_if_shim_bind_info *) { return 0; }
inline cerrno stub_get_attr(qel_if_shim_bind_info *, uint64_t, qel_if_attr, qel_if_attr_value *) { return 0; }
inline cerrno stub_events(qel_if_shim_bind_info *, qel_if_shim_event_reg *) { return 0; }

// A record with the five required slots, stubbed.
inline qel_if_shim_registration stub_registration(uint32_t index, const char *name = "stub shim") {
    qel_if_shim_registration r;
    qel_if_shim_registration_init(&r);
    r.index = index;
    r.name = name;
    r.ops.bind = stub_bind;
    r.ops.unbind = stub_unbind;
    r.ops.get_attr = stub_get_attr;
    r.ops.register_events = stub_events;
    r.ops.deregister_events = stub_events;
    return r;
}

// Each test starts with an empty registry; the process's entries come back
// after it.
class IfTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_.reset(qel_if_backup_shim_reg());
        ASSERT_NE(saved_, nullptr);
        qel_if_clear_shim_reg();
        // Each test reads its records from an empty error buffer, so that an
        // earlier test's flood cannot wrap it under an ErrorMark.
        qel_dt_buffer_clear(test::open_error_buffer());
    }
    void TearDown() override {
        shims_.clear();
        qel_if_clear_shim_reg();
        qel_if_restore_shim_reg(saved_.get());
    }

    // A registered shim in slot index.
    TestIfShim &add_shim(uint32_t index, TestIfShim::Options options = {}) {
        auto &s = shims_.emplace_back(std::make_unique<TestIfShim>(index, std::move(options)));
        EXPECT_EQ(s->register_shim(), 0u);
        return *s;
    }

    // Default bind attributes with the scope given.
    static qel_if_bind_attr attr_with(uint32_t *scope, qel_dm_handle qdm = 0) {
        qel_if_bind_attr attr;
        qel_if_bind_attr_init(&attr);
        attr.scope = scope;
        attr.qdm = qdm;
        return attr;
    }

    // A bound application (0 on failure, with the bind's result in *rc).
    static uint32_t bind(qel_dm_handle qdm = 0, qel_if_bind_status_cb cb = nullptr, void *cookie = nullptr,
                         cerrno *rc = nullptr, const char *name = "test app") {
        // The bind writes the scope back: one per thread.
        static thread_local uint32_t scope = 0;
        qel_if_bind_attr attr = attr_with(&scope, qdm);
        attr.status_cb = cb;
        attr.cookie = cookie;
        uint32_t h = 0;
        const cerrno r = qel_if_bind(&h, name, &attr);
        if (rc != nullptr) *rc = r;
        return r == 0 || r == QEL_ASYNC_PENDING ? h : 0;
    }

    // A registration of the callbacks given (id, function) with the filter.
    static uint32_t register_cbs(uint32_t app, std::initializer_list<std::pair<uint32_t, qel_if_event_fn>> cbs,
                                 const qel_if_event_filter *filter = nullptr, void *ctx = nullptr,
                                 cerrno *rc = nullptr) {
        qel_if_event_callback_vector v{};
        for (const auto &[id, fn] : cbs) v.callbacks[id] = fn;
        uint32_t reg = 0;
        const cerrno r = qel_if_register_callbacks(app, &v, filter, ctx, &reg);
        if (rc != nullptr) *rc = r;
        return reg;
    }

    std::unique_ptr<qel_if_shim_reg_backup, FreeDeleter> saved_;
    std::vector<std::unique_ptr<TestIfShim>> shims_;
};

// Completions for an application, queued the way the configuration
// requests queue theirs: through the asynchronous layer's delivery with
// the application's own queue and drain job.
struct IfCompletions {
    static void *retain(uint32_t h) {
        app_ctx *app = nullptr;
        return qel_if_retain_client_ctx(h, &app) == 0 ? app : nullptr;
    }
    static qel_client_queue *queue(void *c) {
        auto *app = static_cast<app_ctx *>(c);
        return app->has_queue ? &app->if_client_event : nullptr;
    }
    static constexpr qel_client_service service() {
        qel_client_service s{};
        s.drain_job = qel_if_shim_event_dispatcher;
        s.retain = retain;
        s.release = qel_if_release_client_ctx;
        s.queue = queue;
        s.being_unbound = [](void *c) { return static_cast<app_ctx *>(c)->unbinding.load(); };
        s.run = [](void *, qel_client_job *) { return false; };
        return s;
    }
    static const qel_client_service &hooks() {
        static constexpr qel_client_service s = service();
        return s;
    }

    // A configuration operation (opcode 101) of the application.
    static cerrno start(uint32_t app_handle, qel_dm_handle qdm, qel_async_callback cb, qel_async_handle *h) {
        qel_async_req req;
        qel_async_req_init(&req);
        req.callback = cb;
        qel_async_ctx *ctx = nullptr;
        const cerrno rc = qel_async_impl_create_ctx(101, &req, h, &ctx);
        if (rc != 0) return rc;
        qel_async_impl_lock_op(ctx);
        ctx->service.head.client_qdm = qdm;
        ctx->service.head.client_handle = app_handle;
        qel_async_impl_unlock_op(ctx);
        return 0;
    }
    // The provider provides op_id.
    static cerrno provide(uint32_t op_id) {
        qel_async_ctx *ctx = nullptr;
        cerrno rc = qel_async_impl_op_guard(op_id, &ctx);
        if (rc != 0) return rc;
        qel_async_impl_lock_op(ctx);
        rc = qel_async_impl_deliver(&hooks(), ctx);
        qel_async_impl_op_yield(ctx);
        return rc;
    }
};

}  // namespace qel::nettest
