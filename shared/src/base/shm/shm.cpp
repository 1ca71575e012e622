// Named POSIX shared-memory segments, the safe open with its hidden header,
// and process-shared synchronisation objects that live inside segments.
#include <qel/qel_shm.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include <qel/qel_ppm.h>
#include <qel/qel_time.h>

#include "shm_path.h"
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

// Removes a segment this call created unless the call succeeds.
class CreatedName {
public:
    explicit CreatedName(const char *path) : path_(path) {}
    ~CreatedName() {
        if (armed_) shm_unlink(path_);
    }
    CreatedName(const CreatedName &) = delete;
    CreatedName &operator=(const CreatedName &) = delete;
    void arm() { armed_ = true; }
    void release() { armed_ = false; }

private:
    const char *path_;
    bool armed_ = false;
};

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

// Opens path read-write, creating it exclusively when absent and wanted.
// Sets created when this call made it.
int open_or_create(const char *path, uint32_t length, uint32_t flags, qel::UniqueFd &fd, bool &created) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        fd.reset(shm_open(path, O_RDWR | O_CLOEXEC, 0));
        if (fd.get() >= 0) return 0;
        if (errno != ENOENT) return errno;
        if (length == 0) return ENOENT;
        // Exclusive, so that exactly one of several racing processes is the
        // creator; the others find it on the next plain open.
        fd.reset(shm_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (fd.get() >= 0) {
            created = true;
            return 0;
        }
        if (errno != EEXIST) return errno;
        if (flags & QEL_SHM_OPEN_EXCL) return EEXIST;
    }
    return EEXIST;
}

// The size of an existing segment, waiting for a creator that has not sized it.
int existing_size(int fd, uint32_t &size) {
    for (int waits = 0;; ++waits) {
        struct stat st;
        if (fstat(fd, &st) != 0) return errno;
        if (st.st_size > static_cast<off_t>(UINT32_MAX)) return EINVAL;
        if (st.st_size > 0) {
            size = static_cast<uint32_t>(st.st_size);
            return 0;
        }
        if (waits == kSizeWaits) return EINVAL;
        qel_time_sleep(kSizeWaitMs);
    }
}

int open_segment(const char *name, uint32_t length, qel_shm_segment *seg, int *existed,
                 uint32_t flags) {
    if (name == nullptr || seg == nullptr || existed == nullptr) return EINVAL;
    ShmName n;
    if (int rc = make_name(name, n)) return rc;

    qel::UniqueFd fd;
    bool created = false;
    if (int rc = open_or_create(n.path, length, flags, fd, created)) return rc;
    CreatedName undo(n.path);

    uint32_t size = length;
    if (created) {
        undo.arm();
        // The mode is set explicitly so that the process umask neither needs
        // changing nor can take the owner's access away.
        if (fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return errno;
        if (ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return errno;
    } else {
        if (flags & QEL_SHM_OPEN_EXCL) return EEXIST;
        if (int rc = existing_size(fd.get(), size)) return rc;
        if (length != 0 && size != length) return EINVAL;
    }

    void *addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) return errno;
    undo.release();
    seg->flags = 0;
    seg->hdr_offset = 0;
    seg->addr = addr;
    seg->length = size;
    *existed = created ? 0 : 1;
    return 0;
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

int safe_open(const char *name, uint32_t flags, uint32_t length, uint32_t version,
              qel_shm_init_fn init, void *arg, int32_t retries, qel_shm_segment *seg) {
    if (name == nullptr || seg == nullptr) return EINVAL;
    if (flags != 0 && length == 0) return EINVAL;
    if (length > UINT32_MAX - kSafeHeader) return EINVAL;

    qel_shm_segment raw{};
    bool creator = false;
    if (int rc = open_raw(name, flags, length, raw, creator)) return rc;
    MappedSegment keep(raw);
    if (!creator) {
        if (int rc = check_existing(raw, flags, length)) return rc;
    }

    auto *hdr = static_cast<qel_shm_safe_header *>(raw.addr);
    const qel::shm::WaitPolicy policy{
        kSafeWaitMs, retries > 0 ? static_cast<uint32_t>(retries) : kSafeUnboundedWaits,
        creator || (flags & QEL_SHM_SAFE_CREATE) != 0};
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
    if (name == nullptr || make_name(name, n) != 0) return false;
    const char *p = n.path;
    while (*p == '/') ++p;  // shm_open's rule
    try {
        out = std::string("/dev/shm/") + p;
    } catch (...) {
        return false;
    }
    return true;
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
    return shm_unlink(n.path) == 0 ? 0 : errno;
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
