// Debug flags: a tree of named flags, each with TTYs whose filter requests
// decide which records reach the log sink.
#include <qel/qel_mem.h>
#include <qel/qel_trace_admin.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "errno_values.h"
#include "trace_sink.h"

extern "C" {
// Holds a tree of debug flags and passes a record on to the sink once for each TTY of its flag
// that has a matching or unconditional request. The exported calls and flag_send take g_dbg_lock
// and check the flag's magic; the helpers ending in _locked expect both to be done. Changes made
// to a flag are carried down to its children by recursion, where independent children are left out
// of enabling and filtering but not of disabling or destroying. Removing a TTY's last request
// removes the TTY, so a flag counts as enabled while it lists one.
QEL_API pthread_mutex_t qdt_dbg_lock = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

constexpr uint32_t kUnsupportedTypes = 0x04 | 0x08 | 0x20 | 0x40;
constexpr size_t kStringMax = QEL_DT_TTY_NAME_MAX;  // request strings, 127 characters

// An unconditional request keeps type 0 and lets any record through. A conditional one uses text
// for the string type and number for the others.
struct Request {
    uint8_t uncond = 0;
    uint32_t type = 0;
    uint64_t number = 0;
    char text[kStringMax + 1] = "";
};

struct Tty {
    char name[QEL_DT_TTY_NAME_MAX + 1] = "";
    std::vector<Request> requests;
};

}  // namespace

// Lives in memory from qel_named_malloc, so it is built by placement new and needs an explicit
// destructor call before the block is freed. A parent owns its children: destroying it destroys
// the whole subtree.
struct qel_dt_flag_ {
    uint32_t magic = QEL_DT_FLAG_MAGIC;
    char name[QEL_DT_FLAG_NAME_MAX + 1] = "";
    uint32_t options = 0;
    uint32_t supported = 0;
    // Order matters: the filter calls take the first entry when no TTY name is given. Adding or
    // removing an entry invalidates Tty pointers into the vector.
    std::vector<Tty> ttys;
    qel_dt_flag_ *parent = nullptr;
    std::vector<qel_dt_flag_ *> children;
};

namespace {

using qel::trace::g_dbg_lock;

bool good(const qel_dt_flag *f) { return f != nullptr && f->magic == QEL_DT_FLAG_MAGIC; }

// Cuts src to cap - 1 characters and terminates it; null is stored as an empty string. cap must be
// at least 1.
void copy_bounded(char *dst, size_t cap, const char *src) {
    if (src == nullptr) src = "";
    const size_t n = strnlen(src, cap - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Clips the name to the length add_tty stores, so an overlong name still finds its TTY. Null and
// "" give equal keys.
std::string_view tty_key(const char *name) {
    if (name == nullptr) return {};
    return {name, strnlen(name, QEL_DT_TTY_NAME_MAX)};
}

// Any bit outside the supported set, or no bit at all, is not a filter type.
bool type_supported(const qel_dt_flag *f, uint32_t type) {
    // With a supported set of 0x03, type 0x01 passes, while 0x10 leaves a bit outside the set and
    // is refused.
    return type != 0 && (type & kUnsupportedTypes) == 0 && (type & ~f->supported) == 0;
}

// For the string type, value carries a pointer; the text is copied, so the caller's string need
// not outlive the call. For the 32-bit type the upper half is dropped: 0x100000005 is stored as 5,
// and matches() cuts the record's value the same way.
Request make_request(uint32_t type, uint64_t value) {
    Request r;
    r.type = type;
    if (type == QEL_DT_FILTER_STRING)
        copy_bounded(r.text, sizeof r.text, reinterpret_cast<const char *>(value));
    else if (type == QEL_DT_FILTER_U32)
        r.number = static_cast<uint32_t>(value);
    else
        r.number = value;
    return r;
}

Request unconditional() {
    Request r;
    r.uncond = 1;
    return r;
}

bool same_request(const Request &a, const Request &b) {
    if (a.uncond != b.uncond || a.type != b.type) return false;
    if (a.type == QEL_DT_FILTER_STRING) return std::strncmp(a.text, b.text, kStringMax) == 0;
    return a.number == b.number;
}

// A record's filter value against a conditional request.
bool matches(const Request &r, uint32_t type, uint64_t value) {
    if (r.type != type) return false;
    switch (type) {
    case QEL_DT_FILTER_STRING: {
        const char *s = reinterpret_cast<const char *>(value);
        // Comparing 128 characters takes in the terminator of a stored text of 127, so a longer
        // record string with the same beginning does not match. A null string matches nothing.
        return s != nullptr && std::strncmp(r.text, s, 128) == 0;
    }
    case QEL_DT_FILTER_U32:
        return r.number == static_cast<uint32_t>(value);
    default:
        return r.number == value;
    }
}

Tty *find_tty(qel_dt_flag *f, const char *name) {
    const auto key = tty_key(name);
    for (auto &t : f->ttys)
        if (key == std::string_view(t.name)) return &t;
    return nullptr;
}

// An empty or null name means the first TTY (when there is one).
Tty *find_tty_or_first(qel_dt_flag *f, const char *name) {
    // Only the filter calls use this fallback. Enabling and disabling go through find_tty, where
    // an empty name means a TTY whose name is empty.
    if ((name == nullptr || *name == '\0') && !f->ttys.empty()) return &f->ttys.front();
    return find_tty(f, name);
}

// Does not look for an existing TTY of that name; callers do so first. The reference holds only
// until the vector changes again.
Tty &add_tty(qel_dt_flag *f, const char *name) {
    Tty t;
    copy_bounded(t.name, sizeof t.name, name);
    f->ttys.push_back(std::move(t));
    return f->ttys.back();
}

void remove_tty(qel_dt_flag *f, const Tty *t) {
    f->ttys.erase(f->ttys.begin() + (t - f->ttys.data()));
}

// Since fn does the recursion, skipping an independent child also skips everything below it.
template <typename Fn>
void for_followers(qel_dt_flag *f, Fn &&fn) {
    for (auto *c : f->children)
        if ((c->options & QEL_DT_FLAG_OPT_INDEPENDENT) == 0) fn(c);
}

void enable_locked(qel_dt_flag *f, const char *tty) {
    Tty *t = find_tty(f, tty);
    if (t == nullptr) t = &add_tty(f, tty);
    // Drops any conditional requests, leaving the unconditional one alone in the list.
    t->requests.assign(1, unconditional());
    for_followers(f, [&](qel_dt_flag *c) { enable_locked(c, tty); });
}

void disable_locked(qel_dt_flag *f, const char *tty) {
    if (Tty *t = find_tty(f, tty)) remove_tty(f, t);
    // Visits independent children too, unlike enable_locked, so disabling a flag clears this TTY
    // name in the whole subtree.
    for (auto *c : f->children) disable_locked(c, tty);
}

void set_filter_locked(qel_dt_flag *f, bool add, const Request &req, const char *tty) {
    Tty *t = find_tty_or_first(f, tty);
    if (add) {
        if (t == nullptr) {
            add_tty(f, tty).requests.push_back(req);
        } else {
            auto &q = t->requests;
            size_t front = 0;
            while (front < q.size() && !q[front].uncond) ++front;
            // Erases the conditional requests ahead of the first unconditional one. With two
            // conditional requests front is 2, the list empties and req takes their place; with an
            // unconditional one first, front is 0 and nothing changes.
            q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(front));
            // A TTY that logs everything stays so; otherwise the new request
            // replaces the conditional ones.
            if (q.empty()) q.push_back(req);
        }
    } else if (t != nullptr) {
        auto &q = t->requests;
        for (auto it = q.begin(); it != q.end(); ++it) {
            // Unconditional requests are passed over, so removing a filter does not stop a TTY
            // that logs everything; only disabling does.
            if (!it->uncond && same_request(*it, req)) {
                q.erase(it);
                break;
            }
        }
        if (q.empty()) remove_tty(f, t);
    }
    // The name is handed on as given, so with an empty one each child picks its own first TTY,
    // which may differ from the parent's.
    for_followers(f, [&](qel_dt_flag *c) { set_filter_locked(c, add, req, tty); });
}

// Adds req beside the existing requests instead of replacing them: a TTY filtering on 5 that gets
// 7 lets both values through. An unconditional or equal request already there makes the addition
// needless.
void set_filter_or_locked(qel_dt_flag *f, const Request &req, const char *tty) {
    Tty *t = find_tty_or_first(f, tty);
    if (t == nullptr) {
        add_tty(f, tty).requests.push_back(req);
    } else {
        bool present = false;
        for (const auto &r : t->requests) present = present || r.uncond || same_request(r, req);
        if (!present) t->requests.push_back(req);
    }
    for_followers(f, [&](qel_dt_flag *c) { set_filter_or_locked(c, req, tty); });
}

void destroy_locked(qel_dt_flag *f) {
    // Children unlink themselves from f->children while it is walked, so
    // take them from the back.
    while (!f->children.empty()) destroy_locked(f->children.back());
    if (f->parent != nullptr) {
        auto &sib = f->parent->children;
        // Unlinking from the parent is what shrinks the list and ends the loop above when the
        // parent is itself being destroyed.
        for (auto it = sib.begin(); it != sib.end(); ++it) {
            if (*it == f) {
                sib.erase(it);
                break;
            }
        }
    }
    f->magic = QEL_DT_FLAG_DEAD;
    f->~qel_dt_flag_();
    qel_named_free(f);
}

// Runs a mutation that may allocate; a failed allocation leaves what was
// changed so far and reports 12.
template <typename Fn>
int guarded(Fn &&fn) {
    // Exceptions are turned into a return code here because the exported callers have C linkage
    // and their callers may not be able to handle one.
    try {
        fn();
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return ENOMEM;
    }
}

}  // namespace

namespace qel::trace {

int flag_send(qel_dt_flag *flag, uint32_t type, uint64_t value, const char *format, va_list ap) {
    std::lock_guard lock(g_dbg_lock);
    if (!good(flag) || (type & 0x40) != 0) return EINVAL;
    if (type != 0 && (type & ~flag->supported) != 0) return EINVAL;
    if (flag->parent == nullptr) return EINVAL;  // a root flag never logs
    for (const auto &t : flag->ttys) {
        for (const auto &r : t.requests) {
            // A record of type 0 gets through unconditional requests only, as conditional ones
            // have a nonzero type.
            if (!r.uncond && !matches(r, type, value)) continue;
            va_list copy;
            // The sink uses up the argument list it is given, so each TTY gets a copy that starts
            // at the first argument.
            va_copy(copy, ap);
            const int rc = sink_call(t.name, format, copy);
            va_end(copy);
            // The first sink error ends the call, and the TTYs after it do not get the record. The
            // break below sends a record once per TTY even when several requests match.
            if (rc != 0) return rc;
            break;
        }
    }
    return 0;
}

}  // namespace qel::trace

extern "C" {

QEL_API int qel_dt_flag_init(qel_dt_flag **out, const char *name, qel_dt_flag *parent,
                             const qel_dt_flag_attr *attr, uint32_t options) {
    if (out == nullptr || name == nullptr || *name == '\0' || options > 1) return EINVAL;
    const uint32_t supported = attr != nullptr ? attr->supported_types : 0;
    std::lock_guard lock(g_dbg_lock);
    if (parent != nullptr && !good(parent)) return EINVAL;
    if ((supported & kUnsupportedTypes) != 0) return EOPNOTSUPP;
    // Compared as stored: names that differ only past 63 characters clash.
    char stored[QEL_DT_FLAG_NAME_MAX + 1];
    copy_bounded(stored, sizeof stored, name);
    if (parent != nullptr) {
        // Only siblings are compared; root flags are not checked against each other.
        for (const auto *c : parent->children)
            if (std::strncmp(c->name, stored, sizeof stored) == 0) return EEXIST;
    }
    void *mem = qel_named_malloc(sizeof(qel_dt_flag), QEL_MEM_QDT);
    if (mem == nullptr) return ENOMEM;
    auto *f = new (mem) qel_dt_flag;
    std::memcpy(f->name, stored, sizeof stored);
    f->options = options;
    f->supported = supported;
    if (parent != nullptr) {
        // Linking may fail for lack of memory, so the new flag is taken apart by hand. parent is
        // set only once the parent lists the child.
        if (guarded([&] { parent->children.push_back(f); }) != 0) {
            f->~qel_dt_flag_();
            qel_named_free(mem);
            return ENOMEM;
        }
        f->parent = parent;
    }
    *out = f;
    return 0;
}

QEL_API int qel_dt_flag_destroy(qel_dt_flag **flag) {
    if (flag == nullptr) return EINVAL;
    std::lock_guard lock(g_dbg_lock);
    if (!good(*flag)) return EINVAL;
    // Pointers the caller still holds to flags below this one become invalid as well; only the
    // handle passed in is set to null.
    destroy_locked(*flag);
    *flag = nullptr;
    return 0;
}

QEL_API int qel_dt_flag_enable(qel_dt_flag *flag, const char *tty) {
    std::lock_guard lock(g_dbg_lock);
    if (!good(flag)) return EINVAL;
    return guarded([&] { enable_locked(flag, tty); });
}

QEL_API int qel_dt_flag_disable(qel_dt_flag *flag, const char *tty) {
    std::lock_guard lock(g_dbg_lock);
    if (!good(flag)) return EINVAL;
    // Only removes entries and so allocates nothing, which is why guarded is not needed.
    disable_locked(flag, tty);
    return 0;
}

QEL_API bool qel_dt_flag_enabled(qel_dt_flag *flag) {
    std::lock_guard lock(g_dbg_lock);
    return good(flag) && !flag->ttys.empty();
}

QEL_API int qel_dt_flag_set_filter(qel_dt_flag *flag, int add, uint32_t type, uint64_t value,
                                   const char *tty) {
    std::lock_guard lock(g_dbg_lock);
    if (!good(flag) || !type_supported(flag, type)) return EINVAL;
    // The request is built once, after the type check, and copied into each flag that takes it.
    // add decides between adding (nonzero) and removing (0).
    const Request req = make_request(type, value);
    return guarded([&] { set_filter_locked(flag, add != 0, req, tty); });
}

QEL_API int qel_dt_flag_set_filter_or(qel_dt_flag *flag, uint32_t type, uint64_t value,
                                      const char *tty) {
    std::lock_guard lock(g_dbg_lock);
    if (!good(flag) || !type_supported(flag, type)) return EINVAL;
    const Request req = make_request(type, value);
    return guarded([&] { set_filter_or_locked(flag, req, tty); });
}

QEL_API int qel_dt_flag_print_state(qel_dt_flag *flag) {
    if (flag == nullptr) return EINVAL;
    std::lock_guard lock(g_dbg_lock);
    const bool ok = good(flag);
    std::printf("Flag: %p\n", static_cast<void *>(flag));
    std::printf("  - Name: %s, Magic: 0x%x (%s\n", ok ? flag->name : "", flag->magic,
                ok ? "good)" : "BAD!)");
    // With a bad magic the other fields cannot be relied on, so only the address and the magic are
    // printed, with an empty name.
    if (!ok) return EINVAL;
    std::printf("  - Parent: %p, Child Count: %d, Options: 0x%x, Supported Filters: 0x%x\n",
                static_cast<void *>(flag->parent), static_cast<int>(flag->children.size()),
                flag->options, flag->supported);
    const int ntty = static_cast<int>(flag->ttys.size());
    std::printf("  - Active TTY Count: %d\n", ntty);
    for (int i = 0; i < ntty; ++i) {
        const Tty &t = flag->ttys[static_cast<size_t>(i)];
        const int nreq = static_cast<int>(t.requests.size());
        std::printf("    * TTY [%d/%d] Name: %s, Requests: %d\n", i + 1, ntty, t.name, nreq);
        for (int j = 0; j < nreq; ++j) {
            const Request &r = t.requests[static_cast<size_t>(j)];
            std::printf("      ~ Req [%d/%d] Uncond: %d Type: 0x%x", j + 1, nreq, r.uncond, r.type);
            if (!r.uncond) {
                if (r.type == QEL_DT_FILTER_U32)
                    std::printf(", Value: %lu", static_cast<unsigned long>(r.number));
                else if (r.type == QEL_DT_FILTER_U64)
                    std::printf(", Value: %llu", static_cast<unsigned long long>(r.number));
                else if (r.type == QEL_DT_FILTER_STRING)
                    std::printf(", Value: %s", r.text);
            }
            std::printf("\n");
        }
    }
    std::fflush(stdout);
    return 0;
}

}  // extern "C"
