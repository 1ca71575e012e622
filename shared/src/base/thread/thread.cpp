// Thread creation with a name and a per-thread record, replaceable create and
// exit hooks, and thin wrappers over the POSIX calls the system uses.
#include <qel/qel_mem.h>
#include <qel/qel_thread.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "named_ptr.h"

namespace {

// Plain hooks in intent (set before threads start); atomics only so that a
// late setter is not a data race.
std::atomic<qel_thread_create_fn> g_create_fn{nullptr};
std::atomic<qel_thread_exit_fn> g_exit_fn{nullptr};

// Held only while the key is being made. Without it two threads could each create a key, and the
// second would overwrite g_key after records had been stored under the first.
std::mutex g_key_mutex;
// Set with release after g_key is written, so a thread that reads true with acquire also sees the
// finished key and can skip the lock.
std::atomic<bool> g_key_ready{false};
pthread_key_t g_key;

// Registered as the key's destructor. POSIX runs it at thread end for a non-null value, so a
// thread that never stored a record costs nothing here.
void free_record(void *rec) { qel_named_free(rec); }

// The key that holds each thread's record. A failed creation is retried on
// the next use; until then nothing can be stored.
bool record_key(pthread_key_t *key) {
    if (!g_key_ready.load(std::memory_order_acquire)) {
        // Locking a std::mutex may throw std::system_error. It is turned into a plain failure here
        // because the callers are C entry points that report by return code.
        try {
            std::lock_guard lock(g_key_mutex);
            // Another thread may have created the key while this one waited for the lock. The
            // mutex already orders this read, so relaxed is enough.
            if (!g_key_ready.load(std::memory_order_relaxed)) {
                if (pthread_key_create(&g_key, free_record) != 0) return false;
                g_key_ready.store(true, std::memory_order_release);
            }
        } catch (...) {
            return false;
        }
    }
    *key = g_key;
    return true;
}

// Unlike record_key, this never creates the key: while no key exists, no thread can have a record,
// so null is the right answer.
qel_thread_record *current_record() {
    if (!g_key_ready.load(std::memory_order_acquire)) return nullptr;
    return static_cast<qel_thread_record *>(pthread_getspecific(g_key));
}

void set_os_name(std::string_view name) {
    // pthread_setname_np refuses a name longer than the kernel keeps.
    char os_name[QEL_THREAD_OS_NAME_MAX + 1];
    // copy() cuts the text at the limit and adds no terminator, hence the explicit one below. The
    // record still holds the full name.
    size_t n = name.copy(os_name, QEL_THREAD_OS_NAME_MAX);
    os_name[n] = '\0';
    (void)pthread_setname_np(pthread_self(), os_name);
}

// The hook runs before pthread_exit, while the key's destructor has not yet freed the record, so
// it can still ask for the thread's name. If the hook returns, the thread ends here with the same
// result.
QEL_NORETURN void end_thread(void *result) {
    if (qel_thread_exit_fn fn = g_exit_fn.load(std::memory_order_acquire)) fn(result);
    pthread_exit(result);
}

}  // namespace

extern "C" {

// qel_thread_create passes this variable to pthread_create, so storing another function here
// changes the entry of later threads. Such an entry receives the record and takes over its
// ownership.
QEL_API qel_thread_start_fn thread_start_kludge = qel_thread_start;

// Returns a record the caller owns until it is handed to a thread, or null when memory runs out.
// The name is copied, so the caller's string may go away: "abc" takes four bytes behind the
// record.
QEL_API qel_thread_record *qel_thread_alloc_local_data(qel_thread_start_fn start, void *arg,
                                                       const char *name, uint32_t value,
                                                       int32_t sched_mode) {
    std::string_view text = name ? name : QEL_THREAD_DEFAULT_NAME;
    // The name lives right behind the record so that one free releases both.
    void *mem = qel_named_malloc_(sizeof(qel_thread_record) + text.size() + 1,
                                  qel_tag_e_get_string(QEL_MEM_BASE), "qel_thread_record");
    if (!mem) return nullptr;
    auto *rec = static_cast<qel_thread_record *>(mem);
    char *copy = static_cast<char *>(mem) + sizeof(qel_thread_record);
    text.copy(copy, text.size());
    copy[text.size()] = '\0';
    rec->start = start;
    rec->arg = arg;
    rec->value = value;
    rec->sched_mode = sched_mode;
    rec->name = copy;
    return rec;
}

QEL_API int qel_thread_create(pthread_t *tid, qel_thread_attr *attr, qel_thread_start_fn start,
                              void *arg, const char *name, uint32_t value) {
    if (start == nullptr) return EINVAL;
    if (name == nullptr) name = QEL_THREAD_DEFAULT_NAME;
    qel_thread_record *rec =
        qel_thread_alloc_local_data(start, arg, name, value, attr ? attr->sched_mode : 0);
    if (!rec) return ENOMEM;

    int rc;
    // A hook replaces pthread_create entirely. On success it has taken the record; on a non-zero
    // return it must not have freed it, because that happens below.
    if (qel_thread_create_fn hook = g_create_fn.load(std::memory_order_acquire)) {
        rc = hook(tid, name, attr, rec);
    } else {
        // pthread_create needs somewhere to write the id even when the caller does not want it.
        pthread_t local;
        rc = pthread_create(tid ? tid : &local, attr ? attr->posix_attr : nullptr,
                            thread_start_kludge, rec);
    }
    // After success the record belongs to the new thread, which may already have ended and freed
    // it, so it must not be touched here.
    if (rc != 0) qel_named_free(rec);
    return rc;
}

QEL_API void *qel_thread_start(void *record) {
    auto *rec = static_cast<qel_thread_record *>(record);
    if (!rec) return nullptr;
    set_os_name(rec->name);
    pthread_key_t key;
    // Until the key holds the record no destructor will free it, so this path does so itself and
    // ends the thread without calling its start function.
    if (!record_key(&key) || pthread_setspecific(key, rec) != 0) {
        qel_named_free(rec);
        end_thread(nullptr);
    }
    // The key's destructor frees rec when the thread ends, so read it first.
    qel_thread_start_fn start = rec->start;
    void *arg = rec->arg;
    return start(arg);
}

// Gives a record to a thread that was not started through qel_thread_create. It may be called
// again to replace the name; on failure the earlier record stays in place.
QEL_API int qel_thread_adopt(const char *name, int32_t sched_mode) {
    if (sched_mode == QEL_THREAD_SCHED_UNSUPPORTED) return EOPNOTSUPP;
    qel::NamedPtr<qel_thread_record> rec(qel_thread_alloc_local_data(nullptr, nullptr, name, 0, sched_mode));
    if (!rec) return ENOMEM;
    pthread_key_t key;
    if (!record_key(&key)) return EFAULT;
    // The old record is freed only after the new one is stored, so the key never points at freed
    // memory. This also ends the life of a name returned earlier by qel_thread_get_name.
    void *old = pthread_getspecific(key);
    if (pthread_setspecific(key, rec.get()) != 0) return EFAULT;
    (void)rec.release();  // the key's destructor frees it with the thread
    qel_named_free(old);
    return 0;
}

QEL_API void qel_thread_exit(void *result) { end_thread(result); }

QEL_API void qel_thread_set_create_fn(qel_thread_create_fn fn) {
    g_create_fn.store(fn, std::memory_order_release);
}

QEL_API void qel_thread_set_exit_fn(qel_thread_exit_fn fn) {
    g_exit_fn.store(fn, std::memory_order_release);
}

// The pointer leads into the calling thread's record, so it holds until that thread ends or adopts
// a new record. A thread without one gets an empty string, not null.
QEL_API const char *qel_thread_get_name(void) {
    const qel_thread_record *rec = current_record();
    return rec ? rec->name : "";
}

QEL_API pid_t qel_thread_get_pid(void) { return getpid(); }

QEL_API int qel_thread_get_cputime(int who, struct timespec *out) {
    if (out == nullptr) return EINVAL;
    int which;
    if (who == 0) {
        which = RUSAGE_SELF;
    } else if (who == -1) {
        which = RUSAGE_CHILDREN;
    } else {
        return EOPNOTSUPP;
    }
    rusage ru{};
    if (getrusage(which, &ru) != 0) return errno;
    // User and system microseconds can together exceed a second, so the excess is carried: 700000
    // + 600000 gives 1300000, which adds 1 to the seconds and leaves 300000000 ns.
    long usec = ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    out->tv_sec = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + usec / 1000000;
    out->tv_nsec = (usec % 1000000) * 1000;
    return 0;
}

QEL_API int qel_thread_detach(pthread_t tid) { return pthread_detach(tid); }

// The caller must hold the mutex and test its condition in a loop, since POSIX allows a wait to
// return without a signal.
QEL_API int qel_thread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
    if (cond == nullptr || mutex == nullptr) return EINVAL;
    return pthread_cond_wait(cond, mutex);
}

// The deadline is an absolute time on the condition variable's clock, not a length of time;
// passing it yields ETIMEDOUT.
QEL_API int qel_thread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                      const struct timespec *deadline) {
    if (cond == nullptr || mutex == nullptr || deadline == nullptr) return EINVAL;
    return pthread_cond_timedwait(cond, mutex, deadline);
}

}  // extern "C"
