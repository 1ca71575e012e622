// Query tests' fixture: policy started, a bound client and a second one,
// class maps and policy maps made for either of them, and an iterator's
// pages read until the walk ends. Include after plc_test_util.h.
#pragma once

#include <gtest/gtest.h>
#include <qel/qel_async.h>
#include <qel/qel_plc_query.h>
#include <qel/qel_string.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "plc_olist.h"
#include "plc_test_util.h"

namespace qel::nettest {

// A query's answer once its operation ended: null (and a failure) when the
// call was refused or the fetch failed.
template <class Answer, class Fetch>
Answer *fetched(cerrno rc, qel_async_handle &h, Fetch &&fetch) {
    EXPECT_EQ(rc, 0u);
    if (rc != 0) return nullptr;
    EXPECT_EQ(qel_async_wait(&h), 0u);
    Answer *r = nullptr;
    EXPECT_EQ(fetch(&h, &r), 0u);
    return r;
}

// The handles of a by-name answer, in order.
template <class Answer>
std::vector<uint64_t> handles_in(const Answer *r) {
    return r == nullptr ? std::vector<uint64_t>{} : std::vector<uint64_t>(r->handles, r->handles + r->count);
}

class Owners {
public:
    explicit Owners(const std::vector<std::pair<uint32_t, PolicyScript>> &shims = {{1, {}}, {3, {}}, {5, {}}})
        : started(shims), other(bound_client(QEL_PLC_CLIENT_TEST, 2)) {}
    ~Owners() {
        for (auto &l : lists_) qel_plc_release_client_ctx(l->req.client_bind->client_handle);
        unbind(other);
    }
    Owners(const Owners &) = delete;
    Owners &operator=(const Owners &) = delete;

    // A class map or a policy map of client that shim made (its handle).
    uint64_t cmap(uint32_t client, const char *name, uint32_t shim = 1) {
        return make<qel_plc_op_cmap>(client, name, shim, QEL_PLC_CMAP_OP_CREATE, qel_plc_shim_op_cmap_create_handle);
    }
    uint64_t pmap(uint32_t client, const char *name, uint32_t shim = 1) {
        return make<qel_plc_op_pmap>(client, name, shim, QEL_PLC_PMAP_OP_CREATE, qel_plc_shim_op_pmap_create_handle);
    }

    // A class of policy map pmap, made by client.
    uint64_t klass(uint32_t client, uint64_t pmap, const char *name) {
        auto list = std::make_unique<qel_plc_olist>();
        EXPECT_EQ(qel_plc_retain_client_ctx(client, &list->req.client_bind), 0u);
        qel_plc_op_pmap map{};
        map.list = list.get();
        map.info.pmap_handle = pmap;
        qel_plc_op_class op{};
        op.info.op_type = QEL_PLC_CLASS_OP_ADD;
        op.pmap = &map;
        op.shim_id = 1;
        qel_plc_key key{};
        sstrncpy(key.name, name, sizeof key.name);
        uint64_t h = 0;
        EXPECT_EQ(qel_plc_shim_op_class_create_handle(&op, &key, 1, &h), 0u);
        lists_.push_back(std::move(list));
        return h;
    }

    PlcStarted started;
    uint32_t other;

private:
    template <class Op>
    uint64_t make(uint32_t client, const char *name, uint32_t shim, uint32_t create,
                  cerrno (*create_handle)(Op *, const qel_plc_key *, uint32_t, uint64_t *)) {
        auto list = std::make_unique<qel_plc_olist>();
        EXPECT_EQ(qel_plc_retain_client_ctx(client, &list->req.client_bind), 0u);
        Op op{};
        op.info.op_type = create;
        op.list = list.get();
        op.shim_id = uint16_t(shim);
        qel_plc_key key{};
        sstrncpy(key.name, name, sizeof key.name);
        uint64_t h = 0;
        EXPECT_EQ(create_handle(&op, &key, shim, &h), 0u);
        lists_.push_back(std::move(list));
        return h;
    }

    std::vector<std::unique_ptr<qel_plc_olist>> lists_;
};

// Each get-next's handles until the walk ends (its code then); check sees
// every page.
template <class Page>
struct ItrCalls {
    cerrno (*next)(qel_plc_itr *, const qel_async_req *, qel_async_handle *);
    cerrno (*get)(const qel_async_handle *, Page **);
    cerrno (*free)(Page *);
};

template <class Page, class Check>
std::vector<std::vector<uint64_t>> itr_pages(const ItrCalls<Page> &calls, qel_plc_itr *itr, cerrno *end,
                                             Check check) {
    std::vector<std::vector<uint64_t>> out;
    for (;;) {
        const qel_async_req req = request_for();
        qel_async_handle h{};
        const cerrno rc = calls.next(itr, &req, &h);
        if (rc != 0) {
            *end = rc;
            return out;
        }
        EXPECT_EQ(qel_async_wait(&h), 0u);
        Page *page = nullptr;
        EXPECT_EQ(calls.get(&h, &page), 0u);
        if (page == nullptr) return out;
        EXPECT_EQ(page->status, 0u);
        check(*page);
        out.emplace_back(page->handles, page->handles + page->count);
        EXPECT_EQ(calls.free(page), 0u);
    }
}

// The handles a test shim gives: shim id << 8 | n for n from 1, with the
// shim's id on top.
inline std::vector<uint64_t> shim_block(uint32_t shim, uint32_t count) {
    std::vector<uint64_t> out;
    for (uint32_t n = 1; n <= count; ++n) out.push_back(on_shim(shim, uint64_t{shim} << 8 | n));
    return out;
}

// Checks a merged get-handles answer: each shim's handles together and in
// order (block(shim) gives them), every shim of shims once. Returns the
// shim merged last (0 when the answer does not parse).
template <class Block>
uint32_t expect_blocks(const std::vector<uint64_t> &got, std::vector<uint32_t> shims, Block block) {
    size_t at = 0;
    uint32_t last = 0;
    std::vector<uint32_t> seen;
    while (at < got.size()) {
        const uint32_t shim = QEL_PLC_HANDLE_SHIM(got[at]);
        const std::vector<uint64_t> want = block(shim);
        if (want.empty() || at + want.size() > got.size()) {
            ADD_FAILURE() << "no block of shim " << shim << " at " << at;
            return 0;
        }
        EXPECT_EQ(std::vector<uint64_t>(got.begin() + long(at), got.begin() + long(at + want.size())), want);
        seen.push_back(shim);
        last = shim;
        at += want.size();
    }
    std::sort(seen.begin(), seen.end());
    std::sort(shims.begin(), shims.end());
    EXPECT_EQ(seen, shims);
    return last;
}

// Twenty get-handles answers (ask, then free) from asynchronous shims 1, 3
// and 5 giving 3, 2 and 4 handles with status 0x50 | their id: each merged
// in report order, with the status of the shim merged last.
template <class Ask, class Free>
void expect_concurrent_merges(Ask ask, Free free) {
    for (int round = 0; round < 20; ++round) {
        qel_plc_handles_result *r = ask();
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->count, 9u);
        const std::vector<uint64_t> got(r->handles, r->handles + r->count);
        const uint32_t last = expect_blocks(got, {1, 3, 5}, [](uint32_t shim) {
            return shim_block(shim, shim == 1 ? 3 : shim == 3 ? 2 : 4);
        });
        EXPECT_EQ(r->status, 0x50u | last);
        EXPECT_EQ(free(r), 0u);
    }
}

}  // namespace qel::nettest
