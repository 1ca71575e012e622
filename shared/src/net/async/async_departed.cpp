// Operations ended for a departed client before their provider provided:
// the provider's reference goes with the provide, or once the client's shim
// has been unbound, or at the stop, so that a provider that forgets them
// keeps no op id.
//
// Their op ids are noted, not their contexts: a provide may free a context
// at any time, and a lookup by id finds one only while it lives.
#include <qel/qel_async.h>
#include <qel/qel_idm.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "async_internal.h"
#include "async_trace.h"

namespace qel::net::async {
namespace {

// More noted ids than this, and those done with are forgotten at once.
constexpr size_t kNotedBound = 4 * QEL_ASYNC_MAX_OPS;

pthread_mutex_t g_noted_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit PthreadMutexRef g_noted_mu(&g_noted_mutex);

std::vector<uint32_t> &noted() noexcept {
    static auto *const ids = new std::vector<uint32_t>;  // never destroyed: a stop may come at exit
    return *ids;
}

bool pick_none(qel_async_ctx *, void *) noexcept { return false; }

// Drops op_id's provider reference when the operation is still departed
// and pick (null: any) picks it. True when the id is done with: gone,
// provided meanwhile, or released here.
bool settle(uint32_t op_id, qel_async_pick_fn pick, void *arg) noexcept {
    auto *ctx = static_cast<qel_async_ctx *>(qel_idm_lookup_and_retain_any_id(pool(), op_id));
    if (ctx == nullptr) return true;
    OpBlock *b = block_of(ctx);
    op_mutex(ctx).lock();
    bool done = !b->departed;
    bool provider = false;
    if (!done && (pick == nullptr || pick(ctx, arg))) {
        provider = take_provider_ref(b);
        done = true;
    }
    op_mutex(ctx).unlock();
    if (provider) release_op(op_id, "ADERROR030");
    release_op(op_id, "ADERROR029");
    return done;
}

// Settles the noted ids (no lock held meanwhile: pick runs under the
// operation's) and forgets those done with.
void settle_noted(qel_async_pick_fn pick, void *arg) noexcept {
    try {
        std::vector<uint32_t> ids;
        {
            std::lock_guard lock(g_noted_mu);
            ids = noted();
        }
        std::vector<uint32_t> done;
        done.reserve(ids.size());
        for (uint32_t id : ids)
            if (settle(id, pick, arg)) done.push_back(id);
        std::sort(done.begin(), done.end());
        std::lock_guard lock(g_noted_mu);
        std::vector<uint32_t> &all = noted();
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [&](uint32_t id) { return std::binary_search(done.begin(), done.end(), id); }),
                  all.end());
    } catch (const std::bad_alloc &) {  // left noted for the next time
    }
}

}  // namespace

void note_departed(uint32_t op_id) noexcept {
    bool crowded = false;
    {
        std::lock_guard lock(g_noted_mu);
        try {
            noted().push_back(op_id);
        } catch (const std::bad_alloc &) {  // the provide alone drops it then
        }
        crowded = noted().size() > kNotedBound;
    }
    if (crowded) settle_noted(pick_none, nullptr);
}

void release_all_departed() noexcept { settle_noted(nullptr, nullptr); }

}  // namespace qel::net::async

using namespace qel::net::async;

extern "C" {

QEL_API cerrno qel_async_impl_release_departed(qel_async_pick_fn pick, void *arg) {
    if (pick == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "ADERROR011");
        return QEL_ASYNC_ERR_INVALID;
    }
    settle_noted(pick, arg);
    return 0;
}

}  // extern "C"
