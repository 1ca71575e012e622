// Named POSIX shared-memory segments, the safe open with its hidden header,
// and process-shared synchronisation objects that live inside segments.
#include <qel/qel_shm.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <qel/qel_ppm.h>
#include <qel/qel_time.h>

#include "shm_path.h"
#include "shm_stage.h"
#include "shm_state.h"
#include "unique_fd.h"

static_assert(offsetof(qel_shm_safe_header, state) == 0);
static_assert(offsetof(qel_shm_safe_header, version) == 4);
static_assert(offsetof(qel_shm_safe_header, reserved) == 8);

namespace {

constexpr uint32_t kSafeHeader = sizeof(qel_shm_safe_header);
constexpr uint32_t kSizeWaitMs = 100;
constexpr int kSizeWaits = 9;
// Retries 0 asks for no count limit; a dead or wedged peer must still not
// hold the caller for ever.
constexpr uint32_t kSafeWaitMs = 1;
constexpr uint32_t kSafeUnboundedWaits = 10000;  // about 10 s
// A name that appears and vanishes under us (a peer failing its initialiser
// removes it) is retried a few times before the error is passed on.
constexpr int kOpenAttempts = 4;

const qel::shm::StateValues kSafeStates{QEL_SHM_STATE_NEW, QEL_SHM_STATE_INIT, QEL_SHM_STATE_READY,
                                        QEL_SHM_STATE_FAILED};

struct ShmName {
    char path[QEL_SHM_NAME_MAX];
};

int make_name(const char *name, ShmName &out) {
    const std::string_view n(name);
    if (n.size() >= QEL_SHM_NAME_MAX) return ENAMETOOLONG;
    std::string_view root;
    if (n.empty() || n.front() != '/') {
        const char *r = "";
        if (qel_ppm_get_string("qel.shm.root", "", &r) == 0 && r != nullptr) root = r;
    }
    if (root.size() + n.size() >= QEL_SHM_NAME_MAX) return ENAMETOOLONG;
    if (!root.empty()) std::memcpy(out.path, root.data(), root.size());
    if (!n.empty()) std::memcpy(out.path + root.size(), n.data(), n.size());
    out.path[root.size() + n.size()] = '\0';
    return 0;
}

// Closes a mapped segment unless the caller keeps it.
class MappedSegment {
public:
    explicit MappedSegment(qel_shm_segment &seg) : seg_(&seg) {}
    ~MappedSegment() {
        if (seg_ != nullptr) qel_shm_close(seg_);
    }
    MappedSegment(const MappedSegment &) = delete;
    MappedSegment &operator=(const MappedSegment &) = delete;
    void release() { seg_ = nullptr; }

private:
    qel_shm_segment *seg_;
};

enum class Wait { kYes, kNo };

qel::shm::SegmentId id_of(const struct stat &st) { return {st.st_dev, st.st_ino, st.st_ctim}; }

// How long ago a file was made or last changed, in ms (0 when the clock says
// it lies ahead).
int64_t age_ms(const struct stat &st) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t ms = (int64_t(now.tv_sec) - st.st_ctim.tv_sec) * 1000 +
                       (int64_t(now.tv_nsec) - st.st_ctim.tv_nsec) / 1000000;
    return ms > 0 ? ms : 0;
}

// A zero-length segment whose maker never sized it: removes the name when
// it still names that segment. Reclaimers hold the file's lock, so that one
// never removes what another made anew under the name meanwhile (makers
// never replace a name). ENOENT when the name no longer names it (removed
// here or before), 0 when it was sized meanwhile, 11 when another reclaimer
// holds the lock and the caller may not wait.
int reclaim_unsized(const char *path, int fd, Wait wait) {
    if (flock(fd, LOCK_EX | (wait == Wait::kNo ? LOCK_NB : 0)) != 0)
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    struct stat mine;
    if (fstat(fd, &mine) != 0) return errno;
    if (mine.st_size != 0) return 0;
    qel::UniqueFd named(shm_open(path, O_RDONLY | O_CLOEXEC, 0));
    struct stat now;
    if (named.get() >= 0 && fstat(named.get(), &now) == 0 && now.st_dev == mine.st_dev &&
        now.st_ino == mine.st_ino)
        shm_unlink(path);
    return ENOENT;  // the lock goes with the caller's descriptor
}

// The size of an existing segment. Makers here size a segment before it
// gets its name, but a maker that creates the name first and sizes it then
// is waited for; a zero-length segment older than the wait is taken for a
// dead maker's and removed (ENOENT: the name is free). Without waiting, 11
// while it is younger.
int existing_size(const char *path, int fd, uint32_t &size, Wait wait, qel::shm::SegmentId *id) {
    for (int waits = 0;; ++waits) {
        struct stat st;
        if (fstat(fd, &st) != 0) return errno;
        if (st.st_size > static_cast<off_t>(UINT32_MAX)) return EINVAL;
        if (st.st_size > 0) {
            size = static_cast<uint32_t>(st.st_size);
            if (id != nullptr) *id = id_of(st);
            return 0;
        }
        if (waits == kSizeWaits || age_ms(st) >= int64_t(kSizeWaits) * kSizeWaitMs) {
            const int rc = reclaim_unsized(path, fd, wait);
            if (rc != 0) return rc;
            continue;  // sized meanwhile
        }
        if (wait == Wait::kNo) return EAGAIN;
        qel_time_sleep(kSizeWaitMs);
    }
}

// Makes the segment under a private name, sized and mapped, and gives it
// the name only then: 0, 17 when the name exists, or errno.
int create_segment(const char *path, uint32_t length, qel_shm_segment *seg) {
    qel::shm::StagedSegment staged;
    if (int rc = staged.make(path, length)) return rc;
    if (int rc = staged.publish(false)) return rc;
    *seg = staged.take(0);
    return 0;
}

int open_segment(const char *name, uint32_t length, qel_shm_segment *seg, int *existed,
                 uint32_t flags, Wait wait = Wait::kYes, qel::shm::SegmentId *id = nullptr) {
    if (name == nullptr || seg == nullptr || existed == nullptr) return EINVAL;
    ShmName n;
    if (int rc = make_name(name, n)) return rc;

    // A name that appears or vanishes between two looks (a racing maker, a
    // peer removing it) is looked at again a few times.
    int rc = EEXIST;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        qel::UniqueFd fd(shm_open(n.path, O_RDWR | O_CLOEXEC, 0));
        if (fd.get() < 0) {
            if (errno != ENOENT) return errno;
            if (length == 0) return ENOENT;
            rc = create_segment(n.path, length, seg);
            if (rc == EEXIST && !(flags & QEL_SHM_OPEN_EXCL)) continue;
            if (rc == 0) *existed = 0;
            return rc;
        }
        if (flags & QEL_SHM_OPEN_EXCL) return EEXIST;
        uint32_t size = 0;
        rc = existing_size(n.path, fd.get(), size, wait, id);
        if (rc == ENOENT) continue;
        if (rc != 0) return rc;
        if (length != 0 && size != length) return EINVAL;

        void *addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (addr == MAP_FAILED) return errno;
        seg->flags = 0;
        seg->hdr_offset = 0;
        seg->addr = addr;
        seg->length = size;
        *existed = 1;
        return 0;
    }
    return rc;
}

// Opens (or creates) the raw segment of a safe open. creator tells whether
// this call's exclusive create made it.
int open_raw(const char *name, uint32_t flags, uint32_t length, qel_shm_segment &raw,
             bool &creator) {
    int existed = 0;
    int rc = ENOENT;
    for (int attempt = 0; attempt < kOpenAttempts && rc == ENOENT; ++attempt) {
        rc = open_segment(name, 0, &raw, &existed, 0);
        if (rc != ENOENT || !(flags & QEL_SHM_SAFE_CREATE)) break;
        rc = open_segment(name, length + kSafeHeader, &raw, &existed, QEL_SHM_OPEN_EXCL);
        if (rc == 0) {
            creator = true;
            return 0;
        }
        if (rc == EEXIST && (flags & QEL_SHM_SAFE_EXCL)) return EEXIST;
        if (rc == EEXIST) rc = ENOENT;  // lost the race to create: open it as it is
    }
    return rc;
}

int check_existing(const qel_shm_segment &raw, uint32_t flags, uint32_t length) {
    if (flags & QEL_SHM_SAFE_EXCL) return EEXIST;
    if (raw.length < kSafeHeader) return EINVAL;
    if ((flags & QEL_SHM_SAFE_EXACT) && raw.length != length + kSafeHeader) return EINVAL;
    // Never hand out a mapping shorter than the caller is going to use.
    if (raw.length < length + kSafeHeader) return EINVAL;
    return 0;
}

int run_initialiser(const char *name, qel_shm_segment &raw, qel_shm_safe_header *hdr,
                    uint32_t length, uint32_t version, qel_shm_init_fn init, void *arg,
                    bool taken_over) {
    char *area = static_cast<char *>(raw.addr) + kSafeHeader;
    // Whatever a dead initialiser wrote is discarded: the area starts as zeros,
    // as it does in a new segment.
    if (taken_over) std::memset(area, 0, raw.length - kSafeHeader);
    if (init != nullptr) {
        qel_shm_segment view{0, kSafeHeader, area, length};
        if (int rc = init(&view, arg, length, view.flags)) {
            qel::shm::settle_state(&hdr->state, &hdr->reserved, QEL_SHM_STATE_FAILED);
            qel_shm_close(&raw);
            qel_shm_unlink(name);
            return rc;
        }
    }
    __atomic_store_n(&hdr->version, version, __ATOMIC_RELAXED);
    qel::shm::settle_state(&hdr->state, &hdr->reserved, QEL_SHM_STATE_READY);
    return 0;
}

// Waits for the state of an opened safe segment as policy says and, when it
// falls to this caller, initialises it. On success seg gets the caller's
// view; on failure raw is closed (and removed when its initialiser failed).
int settle_safe(const char *name, qel_shm_segment &raw, uint32_t length, uint32_t version,
                qel_shm_init_fn init, void *arg, const qel::shm::WaitPolicy &policy,
                qel_shm_segment *seg) {
    MappedSegment keep(raw);
    auto *hdr = static_cast<qel_shm_safe_header *>(raw.addr);
    using qel::shm::StateOutcome;
    const StateOutcome outcome =
        qel::shm::acquire_state(&hdr->state, &hdr->reserved, kSafeStates, policy);
    switch (outcome) {
    case StateOutcome::kReady:
        if (__atomic_load_n(&hdr->version, __ATOMIC_RELAXED) != version) return EFAULT;
        break;
    case StateOutcome::kFailed: return EFAULT;
    case StateOutcome::kTimedOut: return ETIMEDOUT;
    case StateOutcome::kCorrupt: return EINVAL;
    case StateOutcome::kInitialise:
    case StateOutcome::kTakenOver:
        if (int rc = run_initialiser(name, raw, hdr, length, version, init, arg,
                                     outcome == StateOutcome::kTakenOver)) {
            keep.release();  // already closed and removed
            return rc;
        }
        break;
    }
    keep.release();
    seg->flags = 0;
    seg->hdr_offset = kSafeHeader;
    seg->addr = static_cast<char *>(raw.addr) + kSafeHeader;
    seg->length = raw.length - kSafeHeader;
    return 0;
}

int safe_open(const char *name, uint32_t flags, uint32_t length, uint32_t version,
              qel_shm_init_fn init, void *arg, int32_t retries, qel_shm_segment *seg) {
    if (name == nullptr || seg == nullptr) return EINVAL;
    if (flags != 0 && length == 0) return EINVAL;
    if (length > UINT32_MAX - kSafeHeader) return EINVAL;

    qel_shm_segment raw{};
    bool creator = false;
    if (int rc = open_raw(name, flags, length, raw, creator)) return rc;
    if (!creator) {
        if (int rc = check_existing(raw, flags, length)) {
            qel_shm_close(&raw);
            return rc;
        }
    }
    const qel::shm::WaitPolicy policy{
        kSafeWaitMs, retries > 0 ? static_cast<uint32_t>(retries) : kSafeUnboundedWaits,
        creator || (flags & QEL_SHM_SAFE_CREATE) != 0};
    return settle_safe(name, raw, length, version, init, arg, policy, seg);
}

// RAII for the attribute objects of the shared-object initialisers.
class MutexAttr {
public:
    MutexAttr() : rc_(pthread_mutexattr_init(&attr_)) {}
    ~MutexAttr() {
        if (rc_ == 0) pthread_mutexattr_destroy(&attr_);
    }
    MutexAttr(const MutexAttr &) = delete;
    MutexAttr &operator=(const MutexAttr &) = delete;
    int status() const { return rc_; }
    pthread_mutexattr_t *get() { return &attr_; }

private:
    pthread_mutexattr_t attr_;
    int rc_;
};

class CondAttr {
public:
    CondAttr() : rc_(pthread_condattr_init(&attr_)) {}
    ~CondAttr() {
        if (rc_ == 0) pthread_condattr_destroy(&attr_);
    }
    CondAttr(const CondAttr &) = delete;
    CondAttr &operator=(const CondAttr &) = delete;
    int status() const { return rc_; }
    pthread_condattr_t *get() { return &attr_; }

private:
    pthread_condattr_t attr_;
    int rc_;
};

}  // namespace

namespace qel::shm {

bool segment_file(const char *name, std::string &out) noexcept {
    ShmName n;
    char file[sizeof n.path + sizeof kShmDir];
    if (name == nullptr || make_name(name, n) != 0 || !file_of(n.path, file, sizeof file))
        return false;
    try {
        out = file;
    } catch (...) {
        return false;
    }
    return true;
}

int stage_safe(const char *name, uint32_t length, uint32_t version, qel_shm_init_fn init,
               void *arg, StagedSegment &out) noexcept {
    if (name == nullptr || length == 0 || length > UINT32_MAX - kSafeHeader) return EINVAL;
    ShmName n;
    if (int rc = make_name(name, n)) return rc;
    if (int rc = out.make(n.path, length + kSafeHeader)) return rc;
    auto *hdr = static_cast<qel_shm_safe_header *>(out.addr());
    hdr->state = QEL_SHM_STATE_INIT;
    if (init != nullptr) {
        qel_shm_segment view{0, kSafeHeader, static_cast<char *>(out.addr()) + kSafeHeader, length};
        if (int rc = init(&view, arg, length, view.flags)) return rc;
    }
    __atomic_store_n(&hdr->version, version, __ATOMIC_RELAXED);
    settle_state(&hdr->state, &hdr->reserved, QEL_SHM_STATE_READY);
    return 0;
}

void remove_stale_staged_of(const char *name) noexcept {
    ShmName n;
    if (name != nullptr && make_name(name, n) == 0) remove_stale_staged(n.path);
}

int safe_open_now(const char *name, uint32_t version, qel_shm_segment *seg,
                  SegmentId *id) noexcept {
    if (name == nullptr || seg == nullptr) return EINVAL;
    qel_shm_segment raw{};
    int existed = 0;
    if (int rc = open_segment(name, 0, &raw, &existed, 0, Wait::kNo, id)) return rc;
    if (int rc = check_existing(raw, 0, 0)) {
        qel_shm_close(&raw);
        return rc;
    }
    const int rc = settle_safe(name, raw, 0, version, nullptr, nullptr,
                               WaitPolicy{kSafeWaitMs, 0, false}, seg);
    return rc == ETIMEDOUT ? EAGAIN : rc;
}

bool segment_id(const char *name, SegmentId &out) noexcept {
    std::string path;
    struct stat st;
    if (!segment_file(name, path) || ::stat(path.c_str(), &st) != 0) return false;
    out = SegmentId{st.st_dev, st.st_ino, st.st_ctim};
    return true;
}

}  // namespace qel::shm

extern "C" {

QEL_API int qel_shm_open(const char *name, uint32_t length, qel_shm_segment *seg, int *existed) {
    return open_segment(name, length, seg, existed, 0);
}

QEL_API int qel_shm_open_int(const char *name, uint32_t length, qel_shm_segment *seg, int *existed,
                             uint32_t flags) {
    return open_segment(name, length, seg, existed, flags);
}

QEL_API void qel_shm_close(qel_shm_segment *seg) {
    if (seg == nullptr || seg->addr == nullptr) return;
    void *base = static_cast<char *>(seg->addr) - seg->hdr_offset;
    munmap(base, static_cast<size_t>(seg->length) + seg->hdr_offset);
    seg->addr = nullptr;
}


QEL_API int qel_shm_unlink(const char *name) {
    if (name == nullptr) return EINVAL;
    ShmName n;
    if (int rc = make_name(name, n)) return rc;
    const int rc = shm_unlink(n.path) == 0 ? 0 : errno;
    // What makers of the name that died left goes with it.
    qel::shm::remove_stale_staged(n.path);
    return rc;
}

QEL_API int qel_shm_safe_open(const char *name, uint32_t flags, uint32_t length, uint32_t version,
                              qel_shm_init_fn init, void *arg, int32_t retries,
                              qel_shm_segment *seg) {
    return safe_open(name, flags, length, version, init, arg, retries, seg);
}

QEL_API int qel_shm_safe_resize(void) { return ENOSYS; }

QEL_API int qel_init_shared_mutex(pthread_mutex_t *mutex) {
    if (mutex == nullptr) return EINVAL;
    MutexAttr attr;
    if (attr.status() != 0) return attr.status();
    if (int rc = pthread_mutexattr_setpshared(attr.get(), PTHREAD_PROCESS_SHARED)) return rc;
    // A peer may die holding it; the next locker then gets EOWNERDEAD
    // instead of blocking for ever.
    if (int rc = pthread_mutexattr_setrobust(attr.get(), PTHREAD_MUTEX_ROBUST)) return rc;
    return pthread_mutex_init(mutex, attr.get());
}

QEL_API int qel_init_shared_condvar(pthread_cond_t *cond) {
    if (cond == nullptr) return EINVAL;
    CondAttr attr;
    if (attr.status() != 0) return attr.status();
    if (int rc = pthread_condattr_setpshared(attr.get(), PTHREAD_PROCESS_SHARED)) return rc;
    return pthread_cond_init(cond, attr.get());
}

QEL_API int qel_revive_and_monitor_mutex(pthread_mutex_t *mutex) {
    if (mutex == nullptr) return EINVAL;
    return pthread_mutex_consistent(mutex);
}

QEL_API size_t qel_round64bit(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

QEL_API size_t qel_round32bit(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

}  // extern "C"
