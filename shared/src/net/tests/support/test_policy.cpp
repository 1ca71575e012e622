// The test policy provider: one record per shim id with its script, its
// counters and a worker thread that makes its reports in posting order.
#include "test_policy.h"

#include <cstring>
#include <cstdio>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

namespace qel::nettest {
namespace {

// Both the size of the record array and the modulus that maps an id to a record, so the two have
// to stay the same value.
constexpr uint32_t kShims = QEL_PLC_MAX_SHIMS;

// A thread that runs what is posted to it, one at a time in order.
class Worker {
public:
    // The thread is started before the mutex is taken. The job itself runs later without the
    // mutex, so a job may post further jobs to the same worker.
    void post(std::function<void()> fn) {
        start();
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(fn));
        // One condition variable serves three waits: for a job, for idleness and for the thread
        // id. Waking a single waiter could pick one whose condition does not hold and leave the
        // right one asleep.
        cv_.notify_all();
    }
    // An empty queue is not enough, because the running job has already been taken off it; busy_
    // covers that gap. A worker whose thread was never started counts as idle and returns at once.
    // Calling this from a job on the same worker would wait for itself forever.
    void wait_idle() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return jobs_.empty() && !busy_; });
    }
    // Starts the thread if nothing was posted yet, then waits until loop() has stored its id. A
    // default-constructed id means no thread, so it serves as the "not yet known" value.
    std::thread::id id() {
        start();
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return id_ != std::thread::id(); });
        return id_;
    }

private:
    void start() {
        // post() and id() may race to be the first use; call_once lets exactly one of them create
        // the thread.
        std::call_once(started_, [this] { std::thread([this] { loop(); }).detach(); });
    }
    // Holds the mutex except while waiting or running a job. An exception that leaves a job would
    // leave the thread function and end the process, so jobs must handle their own failures.
    [[noreturn]] void loop() {
        std::unique_lock lock(mu_);
        id_ = std::this_thread::get_id();
        cv_.notify_all();
        for (;;) {
            cv_.wait(lock, [this] { return !jobs_.empty(); });
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            // Set under the same lock that removed the job, so wait_idle() cannot see an empty
            // queue and an idle worker between the two steps.
            busy_ = true;
            lock.unlock();
            fn();
            lock.lock();
            // fn is destroyed at the end of this pass, still under the lock, so a waiter returns
            // only after the job's captures are gone. For the same reason a capture's destructor
            // must not post to this worker.
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::once_flag started_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    std::thread::id id_;
};

// All state of one shim id. Handlers run on the threads of whoever calls them and on the worker,
// while tests read from their own thread, so the lists are touched only under mu. counts and
// worker are used without it.
struct Shim {
    std::mutex mu;  // guards script, results, held, held_sets, made and set_results
    PolicyScript script;
    std::vector<cerrno> results;
    std::vector<uint32_t> held;
    std::vector<uint32_t> held_sets;  // op ids
    std::vector<uint64_t> made;
    std::vector<cerrno> set_results;
    // Last value given out by own_value(), which changes it under mu.
    uint64_t own_handles = 0;
    PolicyShimCounts counts;
    Worker worker;
    std::string name;

    // Returns a copy, so callers can act on the script, and call the functions in it, without
    // holding mu. The mutex is not recursive: call this before locking mu, not while holding it.
    // Two calls in a row may see two different scripts.
    PolicyScript current() {
        std::lock_guard lock(mu);
        return script;
    }
};

// Never destroyed: the workers run until the process ends.
Shim *shims() {
    static Shim *const all = new Shim[kShims];
    return all;
}
// Ids wrap around, so an id equal to kShims shares record 0. The array access stays in range for
// any id.
Shim &shim(uint32_t id) { return shims()[id % kShims]; }
Shim &shim_of(const qel_plc_shim_info *info) { return shim(info->shim_id); }

// A bind report as a shim makes it: guard, its bind record, the report,
// yield.
void report(uint32_t id, uint32_t op_id, uint32_t status, bool as_result) {
    Shim &s = shim(id);
    qel_async_ctx *ctx = nullptr;
    cerrno rc = qel_plc_shim_op_guard(op_id, &ctx);
    if (rc == 0) {
        (void)qel_plc_shim_get_bind_ctx(ctx);
        rc = as_result ? plc_shim_set_op_result(ctx, status) : qel_plc_shim_provide_bind_result(ctx, status);
        // The yield pairs with the successful guard above, and ctx is not used after it.
        qel_plc_shim_op_yield(ctx);
    }
    ++s.counts.reports;
    std::lock_guard lock(s.mu);
    s.results.push_back(rc);
}

// The record is filled in before the scripted status is returned, so a failing init is counted as
// well.
cerrno on_init(qel_plc_shim_info *info) {
    Shim &s = shim_of(info);
    s.counts.init_qdm = info->qdm;
    ++s.counts.init;
    return s.current().init_status;
}

cerrno on_fini(qel_plc_shim_info *info) {
    ++shim_of(info).counts.fini;
    return 0;
}

// The scripted status is the bind's final answer here; accept, hold and reports play a part only
// in the asynchronous form.
cerrno on_bind_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind) {
    Shim &s = shim_of(info);
    s.counts.last_bind = bind;
    ++s.counts.binds;
    return s.current().status;
}

// There are three outcomes. A nonzero accept refuses the bind and no report follows; hold parks
// the op id until release(); otherwise the reports are queued on the worker. The script is read
// once, so a later set_script() does not change reports already queued.
cerrno on_bind_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind, uint32_t op_id) {
    Shim &s = shim_of(info);
    s.counts.last_bind = bind;
    ++s.counts.binds;
    const PolicyScript sc = s.current();
    if (sc.accept != 0) return sc.accept;
    if (sc.hold) {
        std::lock_guard lock(s.mu);
        s.held.push_back(op_id);
        return 0;
    }
    const uint32_t id = info->shim_id;
    // Each pass queues a separate report for the same operation. With reports = 2 the second one
    // shows, in report_results(), how a repeated report is answered; with 0 the bind is accepted
    // and stays unanswered.
    for (int i = 0; i < sc.reports; ++i) s.worker.post([=] { report(id, op_id, sc.status, sc.report_as_result); });
    return 0;
}

cerrno on_unbind(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *bind) {
    Shim &s = shim_of(info);
    // The client handle is read out during the call and kept as a value, so tests need not follow
    // the bind record after the unbind.
    s.counts.last_unbound = bind->client_handle;
    ++s.counts.unbinds;
    return 0;
}

// A set request answered as the script says, from whichever thread the
// shim runs it on.
class Answer {
public:
    explicit Answer(uint32_t id) : id_(id), s_(shim(id)), sc_(s_.current().set) {}

    // Any opcode other than the class map set is walked as a policy map list. The returned overall
    // status comes straight from the script and is not derived from the element or operation
    // statuses, so a test can make them disagree.
    uint32_t list(uint32_t opcode, qel_plc_olist_req *req) {
        s_.counts.set_shim = id_;
        if (opcode == QEL_PLC_OPCODE_CMAP_SET) {
            for (qel_plc_op_cmap *op = qel_plc_olist_cmap_get_next(req->list, nullptr); op != nullptr;
                 op = qel_plc_olist_cmap_get_next(req->list, op))
                cmap(op);
        } else {
            for (qel_plc_op_pmap *op = qel_plc_olist_pmap_get_next(req->list, nullptr); op != nullptr;
                 op = qel_plc_olist_pmap_get_next(req->list, op))
                pmap(op);
        }
        // Counted after the walk: by then the statuses and handles of the whole list are in place.
        ++s_.counts.sets;
        return sc_.overall;
    }

private:
    // Yields 1, 2, 3 and so on for each shim, shared by class maps, classes and policy maps.
    // Incrementing first keeps 0 from being the first value.
    uint64_t own_value() {
        std::lock_guard lock(s_.mu);
        return ++s_.own_handles;
    }
    void made(uint64_t h) {
        std::lock_guard lock(s_.mu);
        s_.made.push_back(h);
    }
    // A given name is used as it is, cut to the size of the key's name field; without one, a name
    // is made from the kind and a number. The number is shared by all shims and kinds, so an
    // unnamed class and then an unnamed policy map get "class-1" and "pmap-2". It is atomic
    // because several workers may come here at once.
    static qel_plc_key key_for(const char *name, const char *kind) {
        static std::atomic<uint64_t> n{0};
        qel_plc_key k{};
        if (name != nullptr && name[0] != '\0')
            std::snprintf(k.name, sizeof k.name, "%s", name);
        else
            std::snprintf(k.name, sizeof k.name, "%s-%llu", kind, static_cast<unsigned long long>(++n));
        return k;
    }

    // A match that holds several values carries a nested holder, which is walked the same way.
    // Such a match with three plain values inside adds 4 to set_elems: itself and the three.
    void matches(qel_plc_match_holder *h) {
        for (qel_plc_match *m = qel_plc_match_get_next(h, nullptr); m != nullptr; m = qel_plc_match_get_next(h, m)) {
            qel_plc_shim_match_set_status(m, sc_.elem_status);
            ++s_.counts.set_elems;
            // The value is checked first, so a match without one gets its status but is not looked
            // into.
            if (m->value != nullptr && qel_plc_match_is_mv(m)) matches(qel_plc_match_get_mv_holder(m));
        }
    }
    void actions(qel_plc_action_holder *h) {
        for (qel_plc_action *a = qel_plc_action_get_next(h, nullptr); a != nullptr; a = qel_plc_action_get_next(h, a)) {
            qel_plc_shim_action_set_status(a, sc_.elem_status);
            ++s_.counts.set_elems;
        }
    }
    void targets(qel_plc_target_holder *h) {
        for (qel_plc_target *t = qel_plc_target_get_next(h, nullptr); t != nullptr; t = qel_plc_target_get_next(h, t)) {
            qel_plc_shim_target_set_status(t, sc_.elem_status);
            ++s_.counts.set_elems;
        }
    }

    // Only a create gets a handle; other operation types go straight to the elements. The
    // operation's own status is set last, after its matches have theirs.
    void cmap(qel_plc_op_cmap *op) {
        qel_plc_op_cmap_info *info = qel_plc_op_cmap_get_info(op);
        if (info->op_type == QEL_PLC_CMAP_OP_CREATE) {
            uint64_t h = 0;
            if (sc_.own_handles) {
                qel_plc_shim_op_cmap_set_handle(op, own_value());
                // Read back from the operation rather than taken from own_value(), so
                // made_handles() shows what the operation holds after the call.
                h = info->cmap_handle;
            } else {
                const qel_plc_key key = key_for(info->name, "cmap");
                // The return code is not looked at. h starts at 0, so a call that leaves it alone
                // shows up as 0 in made_handles().
                qel_plc_shim_op_cmap_create_handle(op, &key, id_, &h);
            }
            made(h);
        }
        matches(qel_plc_op_cmap_get_match_holder(op));
        qel_plc_shim_op_cmap_set_status(op, sc_.op_status);
        ++s_.counts.set_ops;
    }

    void klass(qel_plc_op_class *c) {
        qel_plc_op_class_info *info = qel_plc_op_class_get_info(c);
        if (info->op_type == QEL_PLC_CLASS_OP_ADD) {
            uint64_t h = 0;
            if (sc_.own_handles) {
                qel_plc_shim_op_class_set_handle(c, own_value());
                h = info->class_handle;
            } else {
                // No name is passed for a class, so its key is generated.
                const qel_plc_key key = key_for(nullptr, "class");
                qel_plc_shim_op_class_create_handle(c, &key, id_, &h);
            }
            made(h);
        }
        actions(qel_plc_op_class_get_action_holder(c));
        // Unlike the action holder, the match holder may be absent; the class then gets only its
        // action statuses and its own.
        if (qel_plc_match_holder *m = qel_plc_op_class_get_match_holder(c)) matches(m);
        qel_plc_shim_op_class_set_status(c, sc_.op_status);
        ++s_.counts.set_ops;
    }

    // The policy map's handle is made before its classes are visited, so in made_handles() it
    // comes ahead of theirs. Each class counts as an operation too: a policy map with two classes
    // adds 3 to set_ops.
    void pmap(qel_plc_op_pmap *op) {
        qel_plc_op_pmap_info *info = qel_plc_op_pmap_get_info(op);
        if (info->op_type == QEL_PLC_PMAP_OP_CREATE) {
            uint64_t h = 0;
            if (sc_.own_handles) {
                qel_plc_shim_op_pmap_set_handle(op, own_value());
                h = info->pmap_handle;
            } else {
                const qel_plc_key key = key_for(info->name, "pmap");
                qel_plc_shim_op_pmap_create_handle(op, &key, id_, &h);
            }
            made(h);
        }
        targets(qel_plc_op_pmap_get_target_holder(op));
        for (qel_plc_op_class *c = qel_plc_op_class_get_next(op, nullptr); c != nullptr;
             c = qel_plc_op_class_get_next(op, c))
            klass(c);
        qel_plc_shim_op_pmap_set_status(op, sc_.op_status);
        ++s_.counts.set_ops;
    }

    uint32_t id_;
    Shim &s_;
    SetScript sc_;
};

cerrno on_cmap_set_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_olist_req *req) {
    return Answer(info->shim_id).list(QEL_PLC_OPCODE_CMAP_SET, req);
}

cerrno on_pmap_set_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_olist_req *req) {
    return Answer(info->shim_id).list(QEL_PLC_OPCODE_PMAP_SET, req);
}

// An accepted set answered as an asynchronous shim does: guard, the
// request part read again, the answer, the report, yield.
void answer_set(uint32_t id, uint32_t op_id) {
    qel_async_ctx *ctx = nullptr;
    cerrno rc = qel_plc_shim_op_guard(op_id, &ctx);
    if (rc == 0) {
        // The opcode decides which list is fetched and which provide call is used; the two choices
        // must match.
        const uint32_t opcode = ctx->opcode;
        const bool cmap = opcode == QEL_PLC_OPCODE_CMAP_SET;
        qel_plc_olist_req *req = cmap ? qel_plc_shim_get_olist_cmap_ctx(ctx) : qel_plc_shim_get_olist_pmap_ctx(ctx);
        const uint32_t status = Answer(id).list(opcode, req);
        rc = cmap ? qel_plc_shim_provide_olist_cmap_result(ctx, status) : qel_plc_shim_provide_olist_pmap_result(ctx, status);
        qel_plc_shim_op_yield(ctx);
    }
    Shim &s = shim(id);
    std::lock_guard lock(s.mu);
    // Holds the guard's code when the guard failed and the provide call's code otherwise, one
    // entry for each attempt.
    s.set_results.push_back(rc);
}

// Serves both the class map and the policy map slot. The request argument is left alone because
// answer_set() fetches it again from the guarded context, which also tells the two kinds apart.
cerrno on_set_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_olist_req *, uint32_t op_id) {
    const uint32_t id = info->shim_id;
    Shim &s = shim(id);
    if (s.current().set.hold) {
        std::lock_guard lock(s.mu);
        s.held_sets.push_back(op_id);
        return 0;
    }
    s.worker.post([=] { answer_set(id, op_id); });
    return 0;
}

cerrno on_table_caps(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_table_caps ***tables, uint32_t *count,
                     uint32_t index) {
    Shim &s = shim_of(info);
    ++s.counts.table_caps;
    // The function runs on a copy of the script, outside the record's lock. The slot is installed
    // only when the script has this function at registration, so a script set later must keep it.
    return s.current().table_caps(tables, count, index);
}

cerrno on_pipeline_caps(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_pipeline_caps ***pipelines,
                        uint32_t *count, uint32_t index) {
    Shim &s = shim_of(info);
    ++s.counts.pipeline_caps;
    return s.current().pipeline_caps(pipelines, count, index);
}

cerrno on_global_caps(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, void *caps) {
    Shim &s = shim_of(info);
    ++s.counts.global_caps;
    return s.current().global_caps(caps);
}

// A statistics answer as the script says; null when no class was asked.
qel_plc_stat_result *stat_answer(uint32_t id, qel_plc_stat_request *req) {
    Shim &s = shim(id);
    s.counts.stat_categories = req->categories;
    s.counts.stat_classes = req->class_count;
    ++s.counts.stats;
    qel_plc_stat_result *r = nullptr;
    // The request was already counted and recorded above, so a test sees the query even when this
    // returns null.
    if (qel_plc_shim_stat_result_alloc(req, req->class_count, &r) != 0) return nullptr;
    for (uint64_t i = 0; i < r->class_count; ++i) {
        qel_plc_class_stat &c = r->classes[i];
        // Clears the shim bits of the handle, so the answer names the class by its remaining bits
        // only.
        c.class_handle = req->class_handles[i] & ~QEL_PLC_HANDLE_SHIM_MASK;
        qel_plc_stat_elem *e = nullptr;
        if (c.match_stats != nullptr) qel_plc_match_stat_append_generic(c.match_stats, QEL_PLC_MATCH_DSCP, 1, &e);
        if (c.action_stats != nullptr)
            qel_plc_action_stat_append_police(c.action_stats, QEL_PLC_ACTION_POLICE, 2, &e);
    }
    r->status = s.current().stat_status;
    // Raised only after the loop, which must stay within the entries allocated. With three classes
    // and overstate = 1 the answer claims four while three are filled in.
    r->class_count += s.current().overstate;
    return r;
}

cerrno on_stat_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_stat_request *req,
                    qel_plc_stat_result **answer) {
    *answer = stat_answer(info->shim_id, req);
    return 0;
}

cerrno on_clear_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_stat_clear_request *,
                     uint32_t *answer) {
    ++shim_of(info).counts.clears;
    *answer = 0xc1ea0000u | info->shim_id;
    return 0;
}

// Room is made for two entries, and the first byte of the first is the low 8 bits of the shim id,
// so the answer can be traced to its shim. If allocation fails, neither the data nor the count is
// touched here.
void fill_client_data(uint32_t id, qel_plc_client_data_result *answer) {
    ++shim(id).counts.client_datas;
    if (qel_plc_shim_pmap_get_client_data_result_alloc(2, answer) != 0) return;
    answer->entries[0].data[0] = uint8_t(id);
    answer->count += shim(id).current().overstate;
}

cerrno on_client_data_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_client_data_result *answer) {
    fill_client_data(info->shim_id, answer);
    return 0;
}

// The asynchronous forms answer from the shim's thread.
template <class Answer>
cerrno answer_later(uint32_t id, uint32_t op_id, Answer answer) {
    shim(id).worker.post([=] {
        qel_async_ctx *ctx = nullptr;
        // If the guard fails, the callable is not run and nothing is recorded, unlike in report()
        // and answer_set().
        if (qel_plc_shim_op_guard(op_id, &ctx) != 0) return;
        answer(ctx);
        qel_plc_shim_op_yield(ctx);
    });
    return 0;
}

cerrno on_stat_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_stat_request *, uint32_t op_id) {
    const uint32_t id = info->shim_id;
    return answer_later(id, op_id, [id](qel_async_ctx *ctx) {
        // The request comes from the context, not from the handler's argument. A null from
        // stat_answer() is passed on as the answer.
        qel_plc_shim_pmap_provide_get_stat_result(ctx, stat_answer(id, qel_plc_shim_pmap_get_stat_ctx(ctx)));
    });
}

cerrno on_clear_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_stat_clear_request *, uint32_t op_id) {
    const uint32_t id = info->shim_id;
    return answer_later(id, op_id, [id](qel_async_ctx *ctx) {
        ++shim(id).counts.clears;
        // The low bits carry the shim id: shim 3 answers 0xc1ea0003.
        qel_plc_shim_pmap_provide_clear_stat_result(ctx, 0xc1ea0000u | id);
    });
}

cerrno on_client_data_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, uint32_t op_id) {
    const uint32_t id = info->shim_id;
    return answer_later(id, op_id, [id](qel_async_ctx *ctx) {
        qel_plc_client_data_result *answer = qel_plc_shim_get_client_data_result(ctx);
        fill_client_data(id, answer);
        qel_plc_shim_pmap_provide_client_data_result(ctx, answer);
    });
}

void fill_handles(uint32_t id, qel_plc_handles_result *partial) {
    const PolicyScript s = shim(id).current();
    if (partial == nullptr) return;
    // Set before the early return, so a shim with no handles, or a failed allocation, still hands
    // over its status.
    partial->status = s.handles_status;
    if (s.handles == 0 || qel_plc_shim_cmap_get_handles_result_alloc(nullptr, s.handles, partial) != 0) return;
    // Shim 3 with two handles gives 0x301 and 0x302. Starting at 1 keeps shim 0 from handing out a
    // zero handle.
    for (uint32_t n = 0; n < s.handles; ++n) partial->handles[n] = uint64_t{id} << 8 | (n + 1);
    partial->count += s.overstate;
}

cerrno on_cmap_handles_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_cmap_get_filter *,
                            qel_plc_handles_result *partial) {
    fill_handles(info->shim_id, partial);
    // The handler itself reports success; the scripted failure travels in the result's status.
    return 0;
}

cerrno on_cmap_handles_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, const qel_plc_cmap_get_filter *,
                             uint32_t op_id) {
    const uint32_t id = info->shim_id;
    return answer_later(id, op_id, [id](qel_async_ctx *ctx) {
        qel_plc_handles_result *partial = qel_plc_shim_get_cmap_handles_result(ctx);
        fill_handles(id, partial);
        qel_plc_shim_cmap_provide_get_handles_result(ctx, partial);
    });
}

// Each entry echoes its handle in words[0] and gets a name from its position, "map0", "map1", so a
// test can check that answers stay lined up with the question. The loop relies on the allocation
// having set count and handles.
void fill_by_handle(uint32_t id, qel_plc_cmap_get_request *q, qel_plc_cmap_by_handle_result *answer) {
    answer->status = shim(id).current().handles_status;
    if (qel_plc_shim_cmap_get_by_handle_result_alloc(q, answer) != 0) return;
    for (uint64_t i = 0; i < answer->count; ++i) {
        answer->attrs[i].words[0] = answer->handles[i];
        std::snprintf(answer->names[i], 32, "map%u", unsigned(i));
    }
    answer->count += shim(id).current().overstate;
}

void fill_by_name(uint32_t id, qel_plc_cmap_get_request *q, qel_plc_cmap_by_name_result *answer) {
    answer->status = shim(id).current().handles_status;
    if (qel_plc_shim_cmap_get_by_name_result_alloc(q, answer) != 0) return;
    // The handle is built from the name's length: "abc" gives 0x403. Names of equal length get
    // equal handles, so tests that tell them apart need different lengths.
    for (uint64_t i = 0; i < answer->count; ++i) answer->handles[i] = 0x400 + std::strlen(answer->names[i]);
    answer->count += shim(id).current().overstate;
}

cerrno on_cmap_get_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_cmap_get_request *q,
                        qel_plc_cmap_by_handle_result *answer) {
    fill_by_handle(info->shim_id, q, answer);
    return 0;
}

cerrno on_cmap_by_name_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_cmap_get_request *q,
                            qel_plc_cmap_by_name_result *answer) {
    fill_by_name(info->shim_id, q, answer);
    return 0;
}

cerrno on_cmap_get_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_cmap_get_request *,
                         uint32_t op_id) {
    const uint32_t id = info->shim_id;
    return answer_later(id, op_id, [id](qel_async_ctx *ctx) {
        qel_plc_cmap_get_request *q = qel_plc_shim_get_cmap_get_ctx(ctx);
        // One handler serves both asynchronous slots, by handle and by name, and the opcode tells
        // which result the request carries.
        if (q->opcode == QEL_PLC_OPCODE_CMAP_GET_BY_HANDLE) {
            fill_by_handle(id, q, q->by_handle);
            qel_plc_shim_cmap_provide_get_by_handle_result(ctx, q->by_handle);
        } else {
            fill_by_name(id, q, q->by_name);
            qel_plc_shim_cmap_provide_get_by_name_result(ctx, q->by_name);
        }
    });
}

void fill_pmap_handles(uint32_t id, const qel_plc_pmap_filter *filter, qel_plc_handles_result *partial) {
    Shim &sh = shim(id);
    const PolicyScript s = sh.current();
    ++sh.counts.pmap_queries;
    // A null filter leaves the recorded filter values as they are. The asynchronous form passes
    // null because it has already noted the type and selector during the caller's call.
    if (filter != nullptr) {
        sh.counts.filter_type = filter->client_type;
        sh.counts.filter_selector = filter->selector;
        uint32_t n = 0;
        for (qel_plc_target *t = qel_plc_target_get_next(filter->targets, nullptr); t != nullptr;
             t = qel_plc_target_get_next(filter->targets, t))
            ++n;
        sh.counts.filter_targets = n;
    }
    if (partial == nullptr) return;
    partial->status = s.handles_status;
    if (s.handles == 0 || qel_plc_shim_pmap_get_handles_result_alloc(nullptr, s.handles, partial) != 0) return;
    const uint64_t base = s.handles_base != 0 ? s.handles_base : uint64_t{id} << 8;
    // The number is merged with OR, so the base needs clear low bits. A base of 0x1000 gives
    // 0x1001 and 0x1002, but a base of 1 would give 1, 3 and 3 for three handles.
    for (uint32_t n = 0; n < s.handles; ++n) partial->handles[n] = base | (n + 1);
    partial->count += s.overstate;
}

cerrno on_pmap_handles_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_pmap_filter *filter,
                            qel_plc_handles_result *partial) {
    fill_pmap_handles(info->shim_id, filter, partial);
    return 0;
}

cerrno on_pmap_handles_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, const qel_plc_pmap_filter *filter,
                             uint32_t op_id) {
    const uint32_t id = info->shim_id;
    // The caller's filter lives only during this call.
    Shim &sh = shim(id);
    sh.counts.filter_type = filter->client_type;
    sh.counts.filter_selector = filter->selector;
    return answer_later(id, op_id, [id](qel_async_ctx *ctx) {
        qel_plc_handles_result *partial = qel_plc_shim_get_pmap_handles_result(ctx);
        fill_pmap_handles(id, nullptr, partial);
        qel_plc_shim_pmap_provide_get_handles_result(ctx, partial);
    });
}

void fill_pmap_by_handle(uint32_t id, qel_plc_pmap_get_request *q, qel_plc_pmap_by_handle_result *answer) {
    Shim &sh = shim(id);
    ++sh.counts.pmap_queries;
    sh.counts.pmap_get_classes = q->count;
    sh.counts.pmap_get_first = q->class_handles != nullptr ? q->class_handles[0] : 0;
    sh.counts.pmap_get_option = q->option;
    answer->status = sh.current().handles_status;
    if (qel_plc_shim_pmap_get_by_handle_result_alloc(q, answer) != 0) return;
    std::snprintf(answer->name, 32, "pmap");
    // The classes need a second allocation on top of the one for the map itself. A request for no
    // classes ends here with just the status and the name, and overstate does not apply.
    if (q->count == 0 || qel_plc_shim_class_get_result_alloc(q, q->count, answer) != 0) return;
    for (uint64_t i = 0; i < answer->class_count; ++i) {
        qel_plc_class_attr &c = answer->classes[i];
        c.words[0] = q->option;
        // Class 0 gets 0x70, class 1 gets 0x71; the flag below marks the handle as present.
        c.cmap_handle = 0x70 + i;
        c.flags = QEL_PLC_CLASS_ATTR_HAS_CMAP;
        qel_plc_action *a = nullptr;
        qel_plc_match *m = nullptr;
        qel_plc_action_append_police(c.actions, &a);
        qel_plc_match_append_dscp(c.matches, &m);
    }
    answer->class_count += sh.current().overstate;
}

void fill_pmap_by_name(uint32_t id, qel_plc_pmap_get_request *q, qel_plc_pmap_by_name_result *answer) {
    ++shim(id).counts.pmap_queries;
    answer->status = shim(id).current().handles_status;
    if (qel_plc_shim_pmap_get_by_name_result_alloc(q, answer) != 0) return;
    // Same scheme as for class maps but from a different start: "edge" gives 0x504, so the two
    // kinds of answer differ for names of the same length.
    for (uint64_t i = 0; i < answer->count; ++i) answer->handles[i] = 0x500 + std::strlen(answer->names[i]);
    answer->count += shim(id).current().overstate;
}

void fill_classes(uint32_t id, qel_plc_class_handles_result *answer) {
    ++shim(id).counts.pmap_queries;
    answer->status = shim(id).current().handles_status;
    // The outer count is already set when this is called. Each entry gets its own allocation, and
    // a failure stops the walk, leaving the later entries as they were.
    for (uint64_t m = 0; m < answer->count; ++m) {
        if (qel_plc_shim_class_get_handles_result_alloc(2, nullptr, &answer->classes[m]) != 0) return;
        // The first map's classes are 0x10 and 0x11, the second's 0x20 and 0x21, so a handle shows
        // both its map and its position.
        for (uint64_t k = 0; k < 2; ++k) answer->classes[m].handles[k] = (m + 1) << 4 | k;
        // Here overstate applies to each map's class count, not to the number of maps.
        answer->classes[m].count += shim(id).current().overstate;
    }
}

cerrno on_pmap_get_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_pmap_get_request *q,
                        qel_plc_pmap_by_handle_result *answer) {
    fill_pmap_by_handle(info->shim_id, q, answer);
    return 0;
}

cerrno on_pmap_by_name_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_pmap_get_request *q,
                            qel_plc_pmap_by_name_result *answer) {
    fill_pmap_by_name(info->shim_id, q, answer);
    return 0;
}

cerrno on_pmap_get_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_pmap_get_request *,
                         uint32_t op_id) {
    const uint32_t id = info->shim_id;
    return answer_later(id, op_id, [id](qel_async_ctx *ctx) {
        qel_plc_pmap_get_request *q = qel_plc_shim_get_pmap_get_ctx(ctx);
        if (q->opcode == QEL_PLC_OPCODE_PMAP_GET_BY_HANDLE) {
            fill_pmap_by_handle(id, q, q->by_handle);
            qel_plc_shim_pmap_provide_get_by_handle_result(ctx, q->by_handle);
        } else {
            fill_pmap_by_name(id, q, q->by_name);
            qel_plc_shim_pmap_provide_get_by_name_result(ctx, q->by_name);
        }
    });
}

cerrno on_class_handles_sync(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_class_get_request *,
                             qel_plc_class_handles_result *answer) {
    fill_classes(info->shim_id, answer);
    return 0;
}

cerrno on_class_handles_async(qel_plc_shim_info *info, qel_plc_shim_bind_ctx *, qel_plc_class_get_request *,
                              uint32_t op_id) {
    const uint32_t id = info->shim_id;
    return answer_later(id, op_id, [id](qel_async_ctx *ctx) {
        qel_plc_class_handles_result *answer = qel_plc_shim_get_class_handles_result(ctx);
        fill_classes(id, answer);
        qel_plc_shim_class_provide_get_handles_result(ctx, answer);
    });
}

}  // namespace

TestPolicy &TestPolicy::instance() {
    static TestPolicy *const policy = new TestPolicy;
    return *policy;
}

// Turns the script into a set of handler slots. Each operation's choice is a single Slot value, so
// its synchronous and asynchronous handlers are not both set; a value that is neither leaves both
// as the init call left them. The script is not stored here; add() does that.
qel_plc_shim_registration TestPolicy::registration(uint32_t id, const PolicyScript &script) {
    qel_plc_shim_registration reg;
    qel_plc_shim_registration_init(&reg);
    Shim &s = shim(id);
    // Named once and not changed afterwards, so the pointer handed out in reg.name stays good
    // across repeated registrations.
    if (s.name.empty()) s.name = "test policy shim " + std::to_string(id);
    reg.shim_id = id;
    reg.name = s.name.c_str();
    qel_plc_shim_handlers &h = reg.handlers;
    if (script.with_init) h.init = on_init;
    if (script.with_fini) h.fini = on_fini;
    if (script.bind == Slot::kSync) h.bind_sync = on_bind_sync;
    if (script.bind == Slot::kAsync) h.bind_async = on_bind_async;
    h.unbind = on_unbind;
    if (script.cmap_set == Slot::kSync) h.cmap_set_sync = on_cmap_set_sync;
    if (script.cmap_set == Slot::kAsync) h.cmap_set_async = on_set_async;
    if (script.pmap_set == Slot::kSync) h.pmap_set_sync = on_pmap_set_sync;
    if (script.pmap_set == Slot::kAsync) h.pmap_set_async = on_set_async;
    if (script.table_caps) h.table_caps = on_table_caps;
    if (script.pipeline_caps) h.pipeline_caps = on_pipeline_caps;
    if (script.global_caps) h.global_caps = on_global_caps;
    if (script.stat == Slot::kSync) h.stat_get_sync = on_stat_sync;
    if (script.stat == Slot::kAsync) h.stat_get_async = on_stat_async;
    if (script.clear == Slot::kSync) h.stat_clear_sync = on_clear_sync;
    if (script.clear == Slot::kAsync) h.stat_clear_async = on_clear_async;
    if (script.client_data == Slot::kSync) h.pmap_client_data_sync = on_client_data_sync;
    if (script.client_data == Slot::kAsync) h.pmap_client_data_async = on_client_data_async;
    if (script.cmap_handles == Slot::kSync) h.cmap_get_handles_sync = on_cmap_handles_sync;
    if (script.cmap_handles == Slot::kAsync) h.cmap_get_handles_async = on_cmap_handles_async;
    if (script.cmap_get == Slot::kSync) h.cmap_get_sync = on_cmap_get_sync;
    if (script.cmap_get == Slot::kAsync) h.cmap_get_async = on_cmap_get_async;
    if (script.cmap_by_name == Slot::kSync) h.cmap_get_by_name_sync = on_cmap_by_name_sync;
    if (script.cmap_by_name == Slot::kAsync) h.cmap_get_by_name_async = on_cmap_get_async;
    if (script.pmap_handles == Slot::kSync) h.pmap_get_handles_sync = on_pmap_handles_sync;
    if (script.pmap_handles == Slot::kAsync) h.pmap_get_handles_async = on_pmap_handles_async;
    if (script.pmap_get == Slot::kSync) h.pmap_get_sync = on_pmap_get_sync;
    if (script.pmap_get == Slot::kAsync) h.pmap_get_async = on_pmap_get_async;
    if (script.pmap_by_name == Slot::kSync) h.pmap_get_by_name_sync = on_pmap_by_name_sync;
    if (script.pmap_by_name == Slot::kAsync) h.pmap_get_by_name_async = on_pmap_get_async;
    if (script.class_handles == Slot::kSync) h.class_get_handles_sync = on_class_handles_sync;
    if (script.class_handles == Slot::kAsync) h.class_get_handles_async = on_class_handles_async;
    return reg;
}

// The script is stored first because the handlers, init among them, read it from the record and
// may be called as soon as the shim is registered.
cerrno TestPolicy::add(uint32_t id, const PolicyScript &script) {
    set_script(id, script);
    const qel_plc_shim_registration reg = registration(id, script);
    return qel_plc_shim_register(&reg);
}

// Takes effect the next time a handler or queued answer reads the script. It does not add or
// remove registered slots; those were chosen from the script given at registration.
void TestPolicy::set_script(uint32_t id, const PolicyScript &script) {
    Shim &s = shim(id);
    std::lock_guard lock(s.mu);
    s.script = script;
}

// A reference to the live counters, not a snapshot. Call quiesce() before comparing values that
// queued jobs still change.
PolicyShimCounts &TestPolicy::counts(uint32_t id) { return shim(id).counts; }

std::vector<cerrno> TestPolicy::report_results(uint32_t id) {
    Shim &s = shim(id);
    std::lock_guard lock(s.mu);
    return s.results;
}

std::thread::id TestPolicy::thread_of(uint32_t id) { return shim(id).worker.id(); }

std::vector<uint32_t> TestPolicy::held(uint32_t id) {
    Shim &s = shim(id);
    std::lock_guard lock(s.mu);
    return s.held;
}

// The status given here replaces the script's, and each held bind gets one report whatever the
// script's reports value is. The list is swapped out under the lock and posted after it, so a bind
// held meanwhile waits for the next release and a second call does not report the same ones again.
void TestPolicy::release(uint32_t id, uint32_t status) {
    Shim &s = shim(id);
    const bool as_result = s.current().report_as_result;
    std::vector<uint32_t> ops;
    {
        std::lock_guard lock(s.mu);
        ops.swap(s.held);
    }
    for (uint32_t op : ops) s.worker.post([=] { report(id, op, status, as_result); });
}

size_t TestPolicy::held_sets(uint32_t id) {
    Shim &s = shim(id);
    std::lock_guard lock(s.mu);
    return s.held_sets.size();
}

// Takes no status, as each set is answered by the script current when its job runs. Call
// set_script() first to change the answer.
void TestPolicy::release_sets(uint32_t id) {
    Shim &s = shim(id);
    std::vector<uint32_t> sets;
    {
        std::lock_guard lock(s.mu);
        sets.swap(s.held_sets);
    }
    for (uint32_t op_id : sets) s.worker.post([=] { answer_set(id, op_id); });
}

std::vector<uint64_t> TestPolicy::made_handles(uint32_t id) {
    Shim &s = shim(id);
    std::lock_guard lock(s.mu);
    return s.made;
}

std::vector<cerrno> TestPolicy::set_results(uint32_t id) {
    Shim &s = shim(id);
    std::lock_guard lock(s.mu);
    return s.set_results;
}

void TestPolicy::post(uint32_t id, std::function<void()> fn) { shim(id).worker.post(std::move(fn)); }

// Waits for the workers one after another in id order. A job that posts to a shim already passed
// is not waited for, and calling this from a worker's own job would not return.
void TestPolicy::quiesce() {
    for (uint32_t id = 0; id < kShims; ++id) shim(id).worker.wait_idle();
}

}  // namespace qel::nettest
