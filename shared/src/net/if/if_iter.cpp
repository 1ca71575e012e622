// Interface iterators over the Linux shim's set, or over an application's
// context database restricted to interfaces the set knows. An iterator holds
// the last index it gave, never a position, and resumes after it under the
// set's mutex.
#include <qel/qel_if.h>
#include <qel/qel_if_lnx.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "if_internal.h"
#include "if_trace.h"
#include "linux/lnx_shim.h"

// Walks interface handles in ascending order, either one per call or all at once into an array.
// Start checks the filter and copies it into a heap iterator whose last is 0; each get_next
// searches for the first matching handle above last and stores it there, and end frees the
// iterator. The glob call makes no iterator: it applies the same filter rules but gathers every
// match in one pass. Because stepping locks afresh on each call, interfaces may come and go
// between two steps, while glob tests all its candidates under a single lock.
struct qel_if_iterator_ {
    uint32_t app_handle;
    // A copy, so the caller's filter may go after start; its ctx_db is only a pointer, and that
    // database must outlive the iterator.
    qel_if_iteration_filter filter;
    uint64_t last;  // 0 before the first
};

namespace qel::net::iface {
namespace {

bool valid(const qel_if_iteration_filter &f) noexcept {
    // Bit 0 of match_flags excludes bits 1 to 4: 0x1 and 0x6 pass, 0x3 is refused.
    return f.type >= 1 && f.type <= 29 && f.encap <= 12 && f.base_if != 0 &&
           !((f.match_flags & 0x1) != 0 && (f.match_flags & 0x1e) != 0);
}

bool passes(const qel_if_iteration_filter &f, const qel_if_lnx_intf &r) noexcept {
    return (f.type == QEL_IF_ITER_ANY_TYPE || f.type == r.type) &&
           (f.encap == QEL_IF_ITER_ANY_ENCAP || f.encap == r.encap) &&
           (f.base_if == QEL_IF_ITER_ANY_BASE || f.base_if == r.base_if);
}

// The first index after `after` that passes the filter, 0 at the end.
uint64_t next_after(const qel_if_iteration_filter &f, uint64_t after) noexcept {
    if (f.ctx_db == nullptr) {
        lnx::Set *set = nullptr;
        // Held until the function returns, since the loop's position in the set is only good while
        // nobody changes it.
        const auto lock = lnx::lock_set(set);
        // The bound is strict, so the last index need not exist any more: with 3, 5 and 9 in the
        // set, after = 5 gives 9, and still does once 5 is removed.
        for (auto it = set->upper_bound(after); it != set->end(); ++it)
            if (passes(f, it->second)) return it->first;
        return 0;
    }
    for (uint64_t ifh = after;;) {
        // ifh is both the start and the result, so a rejected handle is stepped over on the next
        // turn and the loop moves on.
        if (!ctx_db_next_after(f.ctx_db, ifh, ifh)) return 0;
        qel_if_lnx_intf r;
        // A handle whose record cannot be had is skipped; it does not end the iteration.
        if (get_ifx(ifh, &r) == 0 && passes(f, r)) return ifh;
    }
}

// The reference is dropped again at once, so this only tells that the application existed at the
// time of the call.
bool app_known(uint32_t h) noexcept { return bool(AppRef(h)); }

// Every interface of the iteration, in one hold of the set (and, for a
// database, one of its mutex before it).
cerrno collect(const qel_if_iteration_filter &f, std::vector<uint64_t> &out) noexcept {
    // push_back may throw, and an exception leaving this noexcept function would terminate the
    // process.
    try {
        std::vector<uint64_t> from_db;
        // The database is read out before the set is locked, so its walk never runs inside the
        // set's lock.
        if (f.ctx_db != nullptr)
            for (uint64_t ifh = 0; ctx_db_next_after(f.ctx_db, ifh, ifh);) from_db.push_back(ifh);
        lnx::Set *set = nullptr;
        const auto lock = lnx::lock_set(set);
        if (f.ctx_db == nullptr) {
            for (const auto &[index, r] : *set)
                if (passes(f, r)) out.push_back(index);
        } else {
            // Keeps the database's order and drops handles the set does not hold.
            for (const uint64_t ifh : from_db) {
                const auto it = set->find(ifh);
                if (it != set->end() && passes(f, it->second)) out.push_back(ifh);
            }
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return QEL_IF_ERR_NO_MEMORY;
    }
}

}  // namespace
}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

QEL_API void qel_if_iteration_filter_init(qel_if_iteration_filter *filter) {
    if (filter == nullptr) return;
    // Leaves ctx_db null, which selects the whole set rather than a database.
    std::memset(filter, 0, sizeof *filter);
    filter->magic = QEL_INIT_MAGIC;
    filter->type = QEL_IF_ITER_ANY_TYPE;
    filter->encap = QEL_IF_ITER_ANY_ENCAP;
    filter->base_if = QEL_IF_ITER_ANY_BASE;
    filter->extra[0] = filter->extra[1] = 0xffffffffu;
}

QEL_API cerrno qel_if_iterator_start(uint32_t app_handle, const qel_if_iteration_filter *filter,
                                     qel_if_iterator **iterator) {
    if (filter == nullptr || iterator == nullptr || !valid(*filter)) {
        args_record("IFERROR199");
        return QEL_IF_ERR_INVALID;
    }
    if (!app_known(app_handle)) {
        app_record("IFERROR200", app_handle);
        return QEL_IF_ERR_INVALID;
    }
    auto *it = new (std::nothrow) qel_if_iterator{app_handle, *filter, 0};
    if (it == nullptr) {
        alloc_record("IFERROR201");
        return QEL_IF_ERR_NO_MEMORY;
    }
    *iterator = it;
    return 0;
}

QEL_API cerrno qel_if_iterator_get_next(uint32_t app_handle, qel_if_iterator *iterator, uint64_t *ifh) {
    if (iterator == nullptr || ifh == nullptr || iterator->app_handle != app_handle) {
        args_record("IFERROR203");
        return QEL_IF_ERR_INVALID;
    }
    if (!app_known(app_handle)) {
        app_record("IFERROR204", app_handle);
        return QEL_IF_ERR_INVALID;
    }
    const uint64_t next = next_after(iterator->filter, iterator->last);
    // The end is not remembered: last stays put, so a later call finds an interface added since
    // with a higher index.
    if (next == 0) return QEL_IF_ERR_NOT_FOUND;
    iterator->last = next;
    *ifh = next;
    return 0;
}

QEL_API cerrno qel_if_iterator_end(uint32_t app_handle, qel_if_iterator *iterator) {
    cerrno rc = 0;
    if (iterator != nullptr && app_handle != 0) {
        // The application is not looked up, so an iterator can still be freed after its
        // application has gone.
        delete iterator;
    } else {
        args_record("IFERROR202");
        rc = QEL_IF_ERR_INVALID;
    }
    QEL_IF_EVENT(kLifecycle, "%s: done, apph=0x%x, it=%p", "IFEVENT26", app_handle, static_cast<void *>(iterator));
    return rc;
}

QEL_API cerrno qel_if_iterator_glob(uint32_t app_handle, const qel_if_iteration_filter *filter, uint64_t **ifhs,
                                    uint64_t *count) {
    if (filter == nullptr || ifhs == nullptr || count == nullptr) return QEL_IF_ERR_INVALID;
    const AppRef app(app_handle);
    if (!app) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain app_ctx", "IFERROR504");
        return QEL_IF_ERR_INVALID;
    }
    cerrno rc = 0;
    std::vector<uint64_t> found;
    if (!valid(*filter)) {
        args_record("IFERROR199");
        QEL_ERROR_RECORD("ERROR: %s: Failed to initialize iterator", "IFERROR430");
        rc = QEL_IF_ERR_INVALID;
    } else {
        rc = collect(*filter, found);
    }
    uint64_t *array = nullptr;
    // No match is a success with a null array and a count of 0.
    if (rc == 0 && !found.empty()) {
        array = static_cast<uint64_t *>(std::calloc(found.size(), sizeof *array));
        if (array == nullptr) {
            alloc_record("IFERROR505");
            rc = QEL_IF_ERR_NO_MEMORY;
        } else {
            std::memcpy(array, found.data(), found.size() * sizeof *array);
        }
    }
    // The caller's outputs are written only on success and keep their old values on failure.
    if (rc == 0) {
        *ifhs = array;
        *count = found.size();
    }
    return rc;
}

}  // extern "C"
