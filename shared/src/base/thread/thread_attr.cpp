// Thread attributes: the caller's record with the POSIX attributes behind it.
#include <qel/qel_mem.h>
#include <qel/qel_thread.h>

#include <pthread.h>
#include <sched.h>

#include <cerrno>

namespace {

constexpr uint32_t kMaxStackPercent = 499;
constexpr uint64_t kStackGranule = 1024;

// Tells an initialised record from a destroyed one by posix_attr alone. A record that was never
// initialised must therefore be zeroed before it reaches a function that checks this.
bool ready(const qel_thread_attr *attr) { return attr != nullptr && attr->posix_attr != nullptr; }

uint64_t default_stack_size(const pthread_attr_t *posix) {
    size_t size = 0;
    if (pthread_attr_getstacksize(posix, &size) != 0 || size == 0) return QEL_THREAD_FALLBACK_STACK;
    return size;
}

// Priority for a kind under the calling process's policy, taken from its
// own range so it is valid for that policy.
int priority_for(uint32_t kind, int lo, int hi) {
    // With a range of 1 to 99 the middle is 1 + 98 / 2 = 50 and the default case gives 97, two
    // below the top. When the range is 0 to 0, as for SCHED_OTHER, hi - 2 would fall below lo, so
    // hi itself is used.
    switch (kind) {
        case QEL_THREAD_PRIO_MIN:
            return lo;
        case QEL_THREAD_PRIO_MID:
            return lo + (hi - lo) / 2;
        default:
            return hi - 2 < lo ? hi : hi - 2;
    }
}

}  // namespace

extern "C" {

// Fills the record without reading it, so its old content does not matter, but an already
// initialised record must be destroyed first or its POSIX attributes are lost. On failure the
// record is left untouched.
QEL_API int qel_thread_attr_init(qel_thread_attr *attr) {
    if (attr == nullptr) return EINVAL;
    auto *posix = static_cast<pthread_attr_t *>(qel_named_malloc_(
        sizeof(pthread_attr_t), qel_tag_e_get_string(QEL_MEM_BASE), "qel_thread_attr"));
    if (!posix) return ENOMEM;
    if (int rc = pthread_attr_init(posix); rc != 0) {
        qel_named_free(posix);
        return rc;
    }
    attr->stack_percent = 100;
    attr->detach_state = QEL_THREAD_JOINABLE;
    attr->priority_kind = QEL_THREAD_PRIO_LEAVE;
    // Kept as the fixed base for percentages. Reading it back from the POSIX attributes later
    // would give the size already scaled.
    attr->base_stack_size = default_stack_size(posix);
    // Threads made from these attributes copy the mode; start from the
    // supported one.
    attr->sched_mode = QEL_THREAD_SCHED_DEFAULT;
    attr->posix_attr = posix;
    return 0;
}

QEL_API int qel_thread_attr_destroy(qel_thread_attr *attr) {
    if (!ready(attr)) return EINVAL;
    if (int rc = pthread_attr_destroy(attr->posix_attr); rc != 0) return rc;
    qel_named_free(attr->posix_attr);
    // Makes ready() fail from now on, so a second destroy returns EINVAL instead of freeing twice.
    attr->posix_attr = nullptr;
    return 0;
}

QEL_API int qel_thread_attr_setdetachstate(qel_thread_attr *attr, uint32_t state) {
    if (!ready(attr)) return EINVAL;
    int posix_state;
    if (state == QEL_THREAD_JOINABLE) {
        posix_state = PTHREAD_CREATE_JOINABLE;
    } else if (state == QEL_THREAD_DETACHED) {
        posix_state = PTHREAD_CREATE_DETACHED;
    } else {
        return EINVAL;
    }
    // The POSIX attributes are changed first and the record follows only on success, so the
    // getter, which reads the record, agrees with what a new thread will get.
    if (int rc = pthread_attr_setdetachstate(attr->posix_attr, posix_state); rc != 0) return rc;
    attr->detach_state = state;
    return 0;
}

QEL_API int qel_thread_attr_getdetachstate(const qel_thread_attr *attr, uint32_t *state) {
    if (!ready(attr) || state == nullptr) return EINVAL;
    *state = attr->detach_state;
    return 0;
}

// The percentage applies to base_stack_size, so repeated calls do not compound: 50 followed by 100
// gives the full base again.
QEL_API int qel_thread_attr_setstacksize(qel_thread_attr *attr, uint32_t percent) {
    // Rejecting bad percentages here leaves both the record and the POSIX attributes as they were.
    if (!ready(attr) || percent < 1 || percent > kMaxStackPercent) return EINVAL;
    // The extra granule keeps a small percentage from rounding down to nothing.
    uint64_t size = (percent * attr->base_stack_size / 100 + kStackGranule) / kStackGranule *
                    kStackGranule;
    // With a base of 8388608, 50 percent is 4194304; adding 1024 and rounding down gives 4195328,
    // so an exact multiple grows by one granule. One percent is 83886 and becomes 83968. The
    // system may still refuse a size below its minimum, and then stack_percent keeps its old
    // value.
    if (int rc = pthread_attr_setstacksize(attr->posix_attr, size); rc != 0) return rc;
    attr->stack_percent = percent;
    return 0;
}

// Reports bytes from the POSIX attributes, not the percentage that the setter takes.
QEL_API int qel_thread_attr_getstacksize(const qel_thread_attr *attr, size_t *size) {
    if (!ready(attr) || size == nullptr) return EINVAL;
    return pthread_attr_getstacksize(attr->posix_attr, size);
}

QEL_API int qel_thread_attr_setsched_priority(qel_thread_attr *attr, uint32_t kind) {
    if (!ready(attr)) return EINVAL;
    attr->priority_kind = kind;
    if (kind > QEL_THREAD_PRIO_HIGH) return EINVAL;
    // Leaves the POSIX attributes alone, so a priority set by an earlier call stays in them.
    if (kind == QEL_THREAD_PRIO_LEAVE) return 0;

    // Pid 0 means the caller, so the numeric priority depends on the policy in force at this call
    // and is not recomputed if the policy changes later.
    int policy = sched_getscheduler(0);
    if (policy < 0) return errno;
    int lo = sched_get_priority_min(policy);
    int hi = sched_get_priority_max(policy);
    if (lo < 0 || hi < 0) return errno;
    // The POSIX attributes check a priority against their own policy, so a
    // real-time range needs its policy there too.
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        // Must come before the parameter is set: the attributes start with SCHED_OTHER, whose
        // range is 0 to 0, and a priority such as 50 would be refused.
        if (int rc = pthread_attr_setschedpolicy(attr->posix_attr, policy); rc != 0) return rc;
    }
    sched_param param{};
    param.sched_priority = priority_for(kind, lo, hi);
    return pthread_attr_setschedparam(attr->posix_attr, &param);
}

QEL_API int qel_thread_attr_getsched_priority(const qel_thread_attr *attr, uint32_t *kind) {
    if (!ready(attr) || kind == nullptr) return EINVAL;
    *kind = attr->priority_kind;
    return 0;
}

QEL_API int qel_thread_attr_setsched_mode(qel_thread_attr *attr, int32_t mode) {
    if (!ready(attr)) return EINVAL;
    // Both known modes are stored and visible to the getter, but the unsupported one still returns
    // EOPNOTSUPP. Another value returns EINVAL and changes nothing.
    if (mode != QEL_THREAD_SCHED_DEFAULT && mode != QEL_THREAD_SCHED_UNSUPPORTED) return EINVAL;
    attr->sched_mode = mode;
    return mode == QEL_THREAD_SCHED_DEFAULT ? 0 : EOPNOTSUPP;
}

QEL_API int qel_thread_attr_getsched_mode(const qel_thread_attr *attr, int32_t *mode) {
    if (!ready(attr) || mode == nullptr) return EINVAL;
    *mode = attr->sched_mode;
    return 0;
}

}  // extern "C"
