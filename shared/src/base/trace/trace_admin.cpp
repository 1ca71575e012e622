// Administration of a trace buffer: pause, one-shot mode, clear, attributes
// and resize. Processes serialise administration through the admin bit of
// the header's flags; writers go on writing meanwhile.
#include <qel/qel_trace_admin.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "errno_values.h"
#include "shm_path.h"
#include "shm_stage.h"
#include "shm_state.h"
#include "trace_buffer.h"

namespace qel::trace {
namespace {

std::atomic_ref<uint32_t> flags_of(BufferHeader *h) { return shared_word(h->flags); }

// In one-shot mode the ring restarts its one-shot round at the current
// position; the start is stored before "full" is cleared so that a writer
// never sees an old start with a cleared full flag.
void restart_one_shot(BufferHeader *h) {
    shared_word(h->one_shot_pos).store(load_word(h->position), std::memory_order_release);
    flags_of(h).fetch_and(~kFlagOneShotFull, std::memory_order_acq_rel);
}

void clear_locked(BufferHeader *h) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    shared_word(h->cleared_sec).store(uint32_t(now.tv_sec), std::memory_order_relaxed);
    shared_word(h->cleared_nsec).store(uint32_t(now.tv_nsec), std::memory_order_release);
    if ((load_word(h->flags) & kFlagOneShot) != 0) restart_one_shot(h);
    shared_word(h->written_lo).store(0, std::memory_order_relaxed);
    shared_word(h->written_hi).store(0, std::memory_order_relaxed);
    shared_word(h->dropped).store(0, std::memory_order_relaxed);
    shared_word(h->wraps).store(0, std::memory_order_release);
}

// One administration step on a header whose admin bit is held. Each may run
// again over a half-done run of itself and ends as a whole run does, which
// is what a process that takes over from a dead holder relies on. A resize
// is not completed here: its segment is undone where it is found under its
// name (undo_dead_resize).
void run_step(BufferHeader *h, uint32_t step) {
    switch (step) {
    case kAdminPause: flags_of(h).fetch_or(kFlagPaused, std::memory_order_acq_rel); break;
    case kAdminUnpause: flags_of(h).fetch_and(~kFlagPaused, std::memory_order_acq_rel); break;
    case kAdminSetOneShot:
        flags_of(h).fetch_or(kFlagOneShot, std::memory_order_acq_rel);
        clear_locked(h);
        break;
    case kAdminUnsetOneShot:
        flags_of(h).fetch_and(~(kFlagOneShot | kFlagOneShotFull), std::memory_order_acq_rel);
        break;
    case kAdminClear: clear_locked(h); break;
    default: break;
    }
}

// A resizer that died holding the admin bit may have left its new segment
// under a private name: it goes when the bit is taken over.
void remove_dead_resizers_segment(BufferHeader *h) {
    char name[QEL_DT_NAME_MAX + 1];
    const size_t len = strnlen(h->name, QEL_DT_NAME_MAX);
    std::memcpy(name, h->name, len);
    name[len] = '\0';
    if (name_ok(name)) remove_stale_stagers(name);
}

// Holds the admin bit of one header for a scope, doing step; other
// processes see 11. The holder word is the lock: the bit is set once it is
// taken and cleared before it is given back. A holder that is gone (killed
// while administering) is taken over, and the step it left is completed
// first.
class AdminBit {
public:
    AdminBit(BufferHeader *h, uint32_t step) : h_(h) {
        auto holder = shared_word(h_->admin_pid);
        const uint32_t self = uint32_t(getpid());
        uint32_t seen = holder.load(std::memory_order_acquire);
        for (;;) {
            if (seen != 0 && !qel::shm::process_gone(seen)) return;
            if (holder.compare_exchange_weak(seen, self, std::memory_order_acq_rel)) break;
        }
        held_ = true;
        flags_of(h_).fetch_or(kFlagAdmin, std::memory_order_acq_rel);
        if (seen != 0) {
            const uint32_t left = load_word(h_->admin_step);
            run_step(h_, left);
            if (left == kAdminResize) remove_dead_resizers_segment(h_);
        }
        shared_word(h_->admin_step).store(step, std::memory_order_release);
    }
    ~AdminBit() {
        if (!held_) return;
        shared_word(h_->admin_step).store(kAdminNone, std::memory_order_release);
        flags_of(h_).fetch_and(~kFlagAdmin, std::memory_order_acq_rel);
        shared_word(h_->admin_pid).store(0, std::memory_order_release);
    }
    AdminBit(const AdminBit &) = delete;
    AdminBit &operator=(const AdminBit &) = delete;
    explicit operator bool() const { return held_; }

private:
    BufferHeader *h_;
    bool held_ = false;
};

// Enters the handle, follows a resize, checks the header and takes the
// admin bit around fn(header).
template <typename Fn>
int administer(qel_dt_buffer *buf, uint32_t step, Fn &&fn) {
    if (buf == nullptr) return EINVAL;
    BufferUse use(buf);
    if (!use) return EAGAIN;
    for (int round = 0; round < 3; ++round) {
        if (const int rc = use.follow_resize(); rc != 0) return rc > 0 ? rc : EAGAIN;
        if (!header_valid(buf->seg)) return EFAULT;
        BufferHeader *h = header(buf->seg);
        AdminBit admin(h, step);
        if (!admin) return EAGAIN;
        // Resized meanwhile, or left marked by a resizer that died: follow
        // (or undo) that first.
        if ((load_word(h->flags) & kFlagReplaced) != 0) continue;
        return fn(h);
    }
    return EAGAIN;
}

int administer(qel_dt_buffer *buf, uint32_t step) {
    return administer(buf, step, [step](BufferHeader *h) {
        run_step(h, step);
        return 0;
    });
}

// Takes the handle for replacing its mapping while this thread holds one
// use of it. 0, 11 when another thread of the process re-maps.
int take_exclusive_for_resize(qel_dt_buffer *buf) {
    for (;;) {
        const int rc = take_exclusive(buf, kUseStep);
        if (rc == 0) return 0;
        if (rc != EINTR) return EAGAIN;
    }
}

// The new segment is made and initialised under a private name and then
// takes the buffer's name in one rename, so that whenever the resizer dies
// the name holds the old buffer or the new one. The old segment is marked
// replaced just before: other processes' writers leave it alone from then
// on, and find the new one once it has the name.
int resize_locked(qel_dt_buffer *buf, BufferHeader *h, uint32_t size) {
    if (load_word(h->size) == size) return 0;
    const uint32_t blocks = blocks_for_size(size);
    if (blocks == 0) return EINVAL;
    if (take_exclusive_for_resize(buf) != 0) return EAGAIN;

    char name_buf[QEL_DT_NAME_MAX + 1];
    const std::string_view name_in = header_name(buf->seg);
    std::memcpy(name_buf, name_in.data(), name_in.size());
    const std::string_view name(name_buf, name_in.size());

    // The directory keeps its entry for the name throughout.
    qel::shm::StagedSegment staged;
    int rc = stage_segment(name, blocks, load_word(h->first_size), size, staged);
    if (rc == 0) {
        auto *nh = reinterpret_cast<BufferHeader *>(static_cast<char *>(staged.addr()) +
                                                    sizeof(qel_shm_safe_header));
        shared_word(nh->level).store(load_word(h->level), std::memory_order_relaxed);
        // Neither the admin bit nor one-shot full moves to the new buffer.
        const uint32_t carried = load_word(h->flags) & (kFlagPaused | kFlagOneShot);
        flags_of(nh).fetch_or(carried, std::memory_order_acq_rel);
        flags_of(h).fetch_or(kFlagReplaced, std::memory_order_acq_rel);
        rc = staged.publish(true);
        if (rc == 0)
            replace_mapping(buf, staged.take(sizeof(qel_shm_safe_header)));
        else
            flags_of(h).fetch_and(~kFlagReplaced, std::memory_order_acq_rel);
    }
    const int released = release_exclusive(buf);
    if (rc != 0) return rc;
    return released != 0 ? EINTR : 0;
}

}  // namespace

bool undo_dead_resize(BufferHeader *h, const char *seg_name,
                      const qel::shm::SegmentId &id) noexcept {
    AdminBit admin(h, kAdminResize);
    if (!admin) return false;
    // Holding the bit, no resizer can give the name away now.
    qel::shm::SegmentId named;
    if (!qel::shm::segment_id(seg_name, named) || !(named == id)) return false;
    flags_of(h).fetch_and(~kFlagReplaced, std::memory_order_acq_rel);
    return true;
}

}  // namespace qel::trace

using namespace qel::trace;

extern "C" {

QEL_API int qel_dt_buffer_pause(qel_dt_buffer *buf) { return administer(buf, kAdminPause); }

QEL_API int qel_dt_buffer_unpause(qel_dt_buffer *buf) { return administer(buf, kAdminUnpause); }

QEL_API int qel_dt_buffer_set_one_shot_mode(qel_dt_buffer *buf) {
    return administer(buf, kAdminSetOneShot);
}

QEL_API int qel_dt_buffer_unset_one_shot_mode(qel_dt_buffer *buf) {
    return administer(buf, kAdminUnsetOneShot);
}

QEL_API int qel_dt_buffer_clear(qel_dt_buffer *buf) { return administer(buf, kAdminClear); }

QEL_API int qel_dt_buffer_resize(qel_dt_buffer *buf, uint32_t size2, uint32_t size) {
    if (buf == nullptr || (size2 == 0 && size == 0)) return EINVAL;
    return administer(buf, kAdminResize,
                      [&](BufferHeader *h) { return resize_locked(buf, h, size); });
}

// Reading the attributes needs no exclusion among readers: it does not take
// the admin bit, but reports 11 while another process administers. A bit
// whose holder is gone is taken over here (and its step completed), so
// that what is read is whole.
QEL_API int qel_dt_buffer_get_attr(qel_dt_buffer *buf, qel_dt_buffer_attr *out) {
    if (buf == nullptr || out == nullptr) return EINVAL;
    BufferUse use(buf);
    if (!use) return EAGAIN;
    if (const int rc = use.follow_resize(); rc != 0) return rc > 0 ? rc : EAGAIN;
    if (buf->seg.addr == nullptr || buf->seg.length < sizeof(BufferHeader)) return EFAULT;
    BufferHeader *h = header(buf->seg);
    const bool valid = header_valid(buf->seg);
    bool busy = false;
    if (valid && (load_word(h->flags) & kFlagAdmin) != 0) busy = !AdminBit(h, kAdminNone);
    std::memset(out, 0, sizeof *out);
    const std::string_view name = header_name(buf->seg);
    std::memcpy(out->name, name.data(), name.size() < sizeof out->name ? name.size() : sizeof out->name - 1);
    out->first_size = load_word(h->first_size);
    out->size = load_word(h->size);
    out->dropped = load_word(h->dropped);
    out->written = uint64_t(load_word(h->written_hi)) << 32 | load_word(h->written_lo);
    const uint32_t flags = load_word(h->flags);
    out->paused = (flags & kFlagPaused) != 0;
    out->one_shot = (flags & kFlagOneShot) != 0;
    out->one_shot_full = (flags & kFlagOneShotFull) != 0;
    out->cleared_sec = load_word(h->cleared_sec);
    out->cleared_nsec = load_word(h->cleared_nsec);
    if (!valid) return EFAULT;
    return busy ? EAGAIN : 0;
}

}  // extern "C"
