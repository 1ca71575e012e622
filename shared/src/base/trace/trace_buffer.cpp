// Trace buffer handles: creating and opening "%s.qdt", closing, destroying,
// re-mapping after a resize, and the buffer's level.
#include "trace_buffer.h"

#include <qel/qel_mem.h>
#include <qel/qel_ppm.h>
#include <qel/qel_shm.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "errno_values.h"
#include "scope_guard.h"
#include "shm_path.h"
#include "shm_stage.h"

namespace qel::trace {
namespace {

int32_t level_tunable(std::string_view name) {
    char key[64 + QEL_DT_NAME_MAX];
    std::snprintf(key, sizeof key, "qel.trace.level.%.*s", int(name.size()), name.data());
    int32_t level = QEL_DT_LEVEL_WARNING;
    if (qel_ppm_get_integer(key, QEL_DT_LEVEL_WARNING, &level) != 0 || level < 0 || level > 7)
        level = QEL_DT_LEVEL_WARNING;
    return level;
}

struct InitArgs {
    std::string_view name;
    uint32_t blocks;
    uint32_t first_size;
    uint32_t size;
    bool ran;
};

// Runs in the creating process only (or in a process that takes over from a
// creator that died half way), so it writes every field from scratch.
int init_buffer(qel_shm_segment *view, void *arg, uint32_t length, uint32_t) {
    auto *a = static_cast<InitArgs *>(arg);
    a->ran = true;
    if (view == nullptr || view->addr == nullptr || length < area_length(a->blocks))
        return EINVAL;
    BufferHeader *h = header(*view);
    std::memset(h, 0, sizeof *h);
    h->magic = kBufferMagic;
    h->version = kBufferVersion;
    std::memcpy(h->name, a->name.data(), std::min(a->name.size(), size_t(QEL_DT_NAME_MAX - 1)));
    h->blocks = a->blocks;
    h->first_size = a->first_size;
    h->size = a->size;
    h->level = uint32_t(level_tunable(a->name));
    // One nanosecond before now, so that a record written in the same
    // nanosecond as the creation is still later than the last clear.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_nsec == 0) {
        now.tv_sec -= 1;
        now.tv_nsec = 999999999;
    } else {
        now.tv_nsec -= 1;
    }
    h->cleared_sec = uint32_t(now.tv_sec);
    h->cleared_nsec = uint32_t(now.tv_nsec);
    uint32_t *words = block_words(*view);
    for (uint32_t i = 0; i < a->blocks; ++i) words[i] = make_bw(0, kStateFree, 1);
    *end_marker(*view, a->blocks) = kEndMarker;
    return directory_add(a->name);
}

struct HandleFree {
    void operator()(qel_dt_buffer *b) const { qel_named_free(b); }
};
using HandlePtr = std::unique_ptr<qel_dt_buffer, HandleFree>;

HandlePtr new_handle() {
    return HandlePtr(
        static_cast<qel_dt_buffer *>(qel_named_calloc(1, sizeof(qel_dt_buffer), QEL_MEM_QDT)));
}

// Mappings replaced by a re-map, kept until their handle is closed.
std::mutex g_retired_mu;
std::vector<std::pair<qel_dt_buffer *, qel_shm_segment>> *g_retired = nullptr;

void retire(qel_dt_buffer *buf, const qel_shm_segment &old) noexcept {
    std::lock_guard lock(g_retired_mu);
    try {
        if (g_retired == nullptr) g_retired = new std::vector<std::pair<qel_dt_buffer *, qel_shm_segment>>();
        g_retired->emplace_back(buf, old);
    } catch (...) {
        // Without room to remember it the old mapping is left mapped for the
        // life of the process: a leak, never a dangling reader.
    }
}

void drop_retired(qel_dt_buffer *buf) noexcept {
    std::lock_guard lock(g_retired_mu);
    if (g_retired == nullptr) return;
    auto &v = *g_retired;
    for (size_t i = 0; i < v.size();) {
        if (v[i].first == buf) {
            qel_shm_close(&v[i].second);
            v[i] = v.back();
            v.pop_back();
        } else {
            ++i;
        }
    }
}

// Opens the buffer's segment, creating it when absent.
// The open with create comes first: only such an opener may take over the
// initialisation from a creator that died half way. An existing segment
// made (or resized) by another process with fewer blocks is refused by it
// and then opened as it is; any existing segment is checked. A process takes
// a buffer up once, so this is where what makers and resizers of it that
// died left goes.
int open_or_create(std::string_view name, uint32_t blocks, uint32_t size, qel_shm_segment *seg) {
    int rc = ENOENT;
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool created = false;
        rc = open_segment(name, QEL_SHM_SAFE_CREATE, blocks, size, size, seg, &created);
        if (rc == EINVAL) rc = open_segment(name, 0, 0, 0, 0, seg, nullptr);
        if (rc == ENOENT) continue;  // removed between two looks
        if (rc != 0) return rc;
        if (!created && !header_valid(*seg)) {
            qel_shm_close(seg);
            return EBADF;
        }
        remove_stale_stagers(name);
        return 0;
    }
    return rc;
}

// Name of the buffer a handle maps, copied out of shared memory.
bool handle_name(const qel_dt_buffer *buf, char (&out)[QEL_DT_NAME_MAX + 1]) {
    out[0] = '\0';
    if (buf->seg.addr == nullptr || buf->seg.length < sizeof(BufferHeader)) return false;
    std::string_view n = header_name(buf->seg);
    std::memcpy(out, n.data(), n.size());
    out[n.size()] = '\0';
    return name_ok(out);
}

}  // namespace

bool name_ok(const char *name) {
    if (name == nullptr) return false;
    size_t len = strnlen(name, QEL_DT_NAME_MAX + 1);
    return len >= 1 && len <= QEL_DT_NAME_MAX && std::memchr(name, '/', len) == nullptr;
}

bool segment_name(std::string_view name, char *out, size_t size) {
    int n = std::snprintf(out, size, "%.*s.qdt", int(name.size()), name.data());
    return n > 0 && size_t(n) < size;
}

uint32_t blocks_for_size(uint64_t size) {
    if (size > QEL_DT_MAX_SIZE) return 0;
    uint64_t n = (size + kBlockSize - 1) / kBlockSize;
    return n < kMinBlocks ? kMinBlocks : uint32_t(n);
}

int open_segment(std::string_view name, uint32_t flags, uint32_t blocks, uint32_t first_size,
                 uint32_t size, qel_shm_segment *out, bool *created) {
    char seg_name[kSegmentNameBuf];
    if (created != nullptr) *created = false;
    if (!segment_name(name, seg_name, sizeof seg_name)) return ENAMETOOLONG;
    InitArgs args{name, blocks, first_size, size, false};
    bool create = (flags & QEL_SHM_SAFE_CREATE) != 0;
    if (create && (blocks < 1 || blocks > kMaxBlocks)) return EINVAL;
    uint32_t length = create ? uint32_t(area_length(blocks)) : 0;
    *out = qel_shm_segment{};
    int rc = qel_shm_safe_open(seg_name, flags, length, kBufferLabel, create ? init_buffer : nullptr,
                               &args, 0, out);
    if (created != nullptr) *created = rc == 0 && args.ran;
    return rc;
}

void remove_stale_stagers(std::string_view name) noexcept {
    char seg_name[kSegmentNameBuf];
    if (segment_name(name, seg_name, sizeof seg_name)) qel::shm::remove_stale_staged_of(seg_name);
}

int stage_segment(std::string_view name, uint32_t blocks, uint32_t first_size, uint32_t size,
                  qel::shm::StagedSegment &out) {
    char seg_name[kSegmentNameBuf];
    if (!segment_name(name, seg_name, sizeof seg_name)) return ENAMETOOLONG;
    if (blocks < 1 || blocks > kMaxBlocks) return EINVAL;
    InitArgs args{name, blocks, first_size, size, false};
    return qel::shm::stage_safe(seg_name, uint32_t(area_length(blocks)), kBufferLabel, init_buffer,
                                &args, out);
}

int BufferUse::follow_resize() noexcept {
    if (!entered_) return -1;
    for (int round = 0; round < 16; ++round) {
        if (buf_->seg.addr == nullptr || buf_->seg.length < sizeof(BufferHeader)) return EFAULT;
        if ((load_word(header(buf_->seg)->flags, std::memory_order_acquire) & kFlagReplaced) == 0)
            return 0;
        int rc = take_exclusive(buf_, kUseStep);
        if (rc == EINTR) continue;  // the counter moved under us: look again
        if (rc != 0) return rc;
        rc = 0;
        if (load_word(header(buf_->seg)->flags) & kFlagReplaced) rc = remap_locked(buf_);
        release_exclusive(buf_);
        if (rc != 0) return rc;
    }
    return EINTR;
}

namespace {

// The lane of the calling thread: threads take the lanes in turn.
std::atomic<uint32_t> g_next_lane{0};
constexpr uint32_t kNoLane = ~0u;
thread_local uint32_t t_lane = kNoLane;

uint32_t lane() {
    if (t_lane == kNoLane) t_lane = g_next_lane.fetch_add(1, std::memory_order_relaxed) % kWriterLanes;
    return t_lane;
}

bool writers_inside(qel_dt_buffer *buf) {
    for (WriterLane &l : buf->lanes)
        if (std::atomic_ref<int32_t>(l.busy).load(std::memory_order_seq_cst) != 0) return true;
    return false;
}

}  // namespace

// The lane is counted first and the bit looked at second, and take_exclusive
// sets the bit first and looks at the lanes second (all sequentially
// consistent): either the writer sees the bit, or the re-mapper sees the
// writer and waits for it.
WriterUse::WriterUse(qel_dt_buffer *buf) noexcept : lane_(&buf->lanes[lane()].busy) {
    std::atomic_ref<int32_t>(*lane_).fetch_add(kUseStep, std::memory_order_seq_cst);
    entered_ = (std::atomic_ref<int32_t>(buf->busy).load(std::memory_order_seq_cst) &
                kExclusiveBit) == 0;
}

int take_exclusive(qel_dt_buffer *buf, int32_t own) noexcept {
    std::atomic_ref<int32_t> busy(buf->busy);
    int32_t v = busy.load(std::memory_order_acquire);
    if (v & kExclusiveBit) return -1;
    if (!busy.compare_exchange_strong(v, v | kExclusiveBit, std::memory_order_seq_cst))
        return (v & kExclusiveBit) ? -1 : EINTR;
    // Threads entering from now on see the bit and leave at once; wait for
    // the ones already inside.
    for (unsigned spin = 0;
         busy.load(std::memory_order_acquire) != (own | kExclusiveBit) || writers_inside(buf);
         ++spin) {
        if (spin < 64)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
    return 0;
}

int release_exclusive(qel_dt_buffer *buf) noexcept {
    int32_t old = std::atomic_ref<int32_t>(buf->busy).fetch_and(~kExclusiveBit,
                                                                std::memory_order_acq_rel);
    return (old & kExclusiveBit) ? 0 : EINTR;
}

void replace_mapping(qel_dt_buffer *buf, const qel_shm_segment &fresh) noexcept {
    if (buf->seg.addr != nullptr) retire(buf, buf->seg);
    buf->seg.flags = fresh.flags;
    buf->seg.hdr_offset = fresh.hdr_offset;
    buf->seg.length = fresh.length;
    std::atomic_ref<void *>(buf->seg.addr).store(fresh.addr, std::memory_order_release);
}

int remap_locked(qel_dt_buffer *buf) noexcept {
    char name[QEL_DT_NAME_MAX + 1];
    char seg_name[kSegmentNameBuf];
    if (!handle_name(buf, name) || !segment_name(name, seg_name, sizeof seg_name)) return EBADF;
    qel_shm_segment fresh{};
    qel::shm::SegmentId id;
    int rc = qel::shm::safe_open_now(seg_name, kBufferLabel, &fresh, &id);
    if (rc != 0) return rc;
    if (!header_valid(fresh)) rc = EBADF;
    else if ((load_word(header(fresh)->flags) & kFlagReplaced) != 0 &&
             !undo_dead_resize(header(fresh), seg_name, id))
        rc = EAGAIN;
    if (rc != 0) {
        qel_shm_close(&fresh);
        return rc;
    }
    replace_mapping(buf, fresh);
    return 0;
}

}  // namespace qel::trace

using namespace qel::trace;

extern "C" {

QEL_API int qel_dt_buffer_init(qel_dt_buffer **out, const char *name, uint32_t size2,
                               uint32_t size) {
    if (out == nullptr || !name_ok(name) || (size2 == 0 && size == 0) || size > QEL_DT_MAX_SIZE)
        return EINVAL;
    if (const int rc = qel_dt_tp_list_open(); rc != 0) return rc;
    // The list stays open with the handle, and only when a handle is made.
    qel::ScopeGuard list([] { qel_dt_tp_list_close(); });
    HandlePtr h = new_handle();
    if (!h) return ENOMEM;

    std::string_view n(name);
    char key[64 + QEL_DT_NAME_MAX];
    std::snprintf(key, sizeof key, "qel.trace.kbytes.%s", name);
    int32_t kbytes = -1;
    if (qel_ppm_get_integer(key, -1, &kbytes) != 0) kbytes = -1;
    uint64_t effective = kbytes > 0 ? uint64_t(kbytes) * 1024 : size;
    uint32_t blocks = blocks_for_size(effective);
    if (blocks == 0) return EINVAL;  // the tunable asks for more than 64 MiB

    int rc = open_or_create(n, blocks, uint32_t(effective), &h->seg);
    if (rc != 0) return rc;
    list.dismiss();
    *out = h.release();
    return 0;
}

QEL_API int qel_dt_buffer_open(qel_dt_buffer **holder, const char *name) {
    if (holder == nullptr || !name_ok(name)) return EINVAL;
    if (const int rc = qel_dt_tp_list_open(); rc != 0) return rc;
    // The list stays open with the handle, and only when a handle is made.
    qel::ScopeGuard list([] { qel_dt_tp_list_close(); });
    HandlePtr h = new_handle();
    if (!h) return ENOMEM;
    int rc = open_segment(name, 0, 0, 0, 0, &h->seg, nullptr);
    if (rc != 0) return rc;
    if (!header_valid(h->seg)) {
        qel_shm_close(&h->seg);
        return EBADF;
    }
    list.dismiss();
    *holder = h.release();
    return 0;
}

QEL_API int qel_dt_buffer_close(qel_dt_buffer **holder) {
    if (holder == nullptr || *holder == nullptr) return EINVAL;
    qel_dt_buffer *buf = *holder;
    qel_shm_close(&buf->seg);
    drop_retired(buf);
    qel_named_free(buf);
    *holder = nullptr;
    qel_dt_tp_list_close();
    return 0;
}

QEL_API int qel_dt_buffer_destroy(qel_dt_buffer **buf) {
    if (buf == nullptr || *buf == nullptr) return EINVAL;
    char name[QEL_DT_NAME_MAX + 1];
    bool named = handle_name(*buf, name);
    if (named) directory_remove(name);
    qel_dt_buffer_close(buf);
    if (!named) return EFAULT;
    char seg_name[kSegmentNameBuf];
    if (!segment_name(name, seg_name, sizeof seg_name)) return ENAMETOOLONG;
    int rc = qel_shm_unlink(seg_name);
    return rc == ENOENT ? 0 : rc;
}

QEL_API int qel_dt_buffer_check_and_remap(qel_dt_buffer *buf) {
    if (buf == nullptr) return EINVAL;
    int rc = take_exclusive(buf, 0);
    if (rc != 0) return rc;
    rc = remap_locked(buf);
    release_exclusive(buf);
    return rc;
}

QEL_API uint32_t qel_dt_buffer_get_size(uint32_t blocks) { return 68u * blocks + 228u; }

QEL_API int qel_dt_buffer_set_level(qel_dt_buffer *buf, int level) {
    if (buf == nullptr) return EINVAL;
    if (level < QEL_DT_LEVEL_ERROR || level > QEL_DT_LEVEL_DEBUG) return 1;
    BufferUse use(buf);
    if (!use) return EAGAIN;
    int rc = use.follow_resize();
    if (rc != 0) return rc < 0 ? EAGAIN : rc;
    if (!header_valid(buf->seg)) return EFAULT;
    shared_word(header(buf->seg)->level).store(uint32_t(level), std::memory_order_relaxed);
    return 0;
}

QEL_API int qel_dt_buffer_get_level(qel_dt_buffer *buf, int *level) {
    if (buf == nullptr || level == nullptr) return EINVAL;
    BufferUse use(buf);
    if (!use) return EAGAIN;
    int rc = use.follow_resize();
    if (rc != 0) return rc < 0 ? EAGAIN : rc;
    if (!header_valid(buf->seg)) return EFAULT;
    *level = int(load_word(header(buf->seg)->level, std::memory_order_relaxed));
    return 0;
}

// Runs before every record a component considers, so it neither enters the
// handle nor writes anything: mappings replaced by a re-map stay mapped
// until the handle is closed, so the address read here is always mapped.
QEL_API bool qel_dt_trace_enabled(qel_dt_buffer *buf, int level) {
    if (buf == nullptr) return false;
    void *addr = std::atomic_ref<void *>(buf->seg.addr).load(std::memory_order_acquire);
    if (addr == nullptr) return false;
    if (std::atomic_ref<int32_t>(buf->busy).load(std::memory_order_relaxed) & kExclusiveBit)
        return false;
    auto *h = static_cast<BufferHeader *>(addr);
    if (load_word(h->flags, std::memory_order_relaxed) & kFlagReplaced) {
        // Rare: another process resized the buffer; take the slow path once.
        BufferUse use(buf);
        if (!use || use.follow_resize() != 0 || !header_valid(buf->seg)) return false;
        h = header(buf->seg);
    }
    return int32_t(load_word(h->level, std::memory_order_relaxed)) >= level;
}

}  // extern "C"
