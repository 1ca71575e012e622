// Administration of a trace buffer: pause, one-shot mode, clear, attributes
// and resize. Processes serialise administration through the admin bit of
// the header's flags; writers go on writing meanwhile.
#include <qel/qel_trace_admin.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "errno_values.h"
#include "trace_buffer.h"

namespace qel::trace {
namespace {

std::atomic_ref<uint32_t> flags_of(BufferHeader *h) { return shared_word(h->flags); }

// Holds the admin bit of one header for a scope; other processes see 11.
class AdminBit {
public:
    explicit AdminBit(BufferHeader *h) : h_(h) {
        uint32_t f = flags_of(h_).load(std::memory_order_acquire);
        while ((f & kFlagAdmin) == 0) {
            if (flags_of(h_).compare_exchange_weak(f, f | kFlagAdmin, std::memory_order_acq_rel)) {
                held_ = true;
                return;
            }
        }
    }
    ~AdminBit() {
        if (held_) flags_of(h_).fetch_and(~kFlagAdmin, std::memory_order_acq_rel);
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
int administer(qel_dt_buffer *buf, Fn &&fn) {
    if (buf == nullptr) return EINVAL;
    BufferUse use(buf);
    if (!use) return EAGAIN;
    if (const int rc = use.follow_resize(); rc != 0) return rc > 0 ? rc : EAGAIN;
    if (!header_valid(buf->seg)) return EFAULT;
    BufferHeader *h = header(buf->seg);
    AdminBit admin(h);
    if (!admin) return EAGAIN;
    return fn(h);
}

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

// Takes the handle for replacing its mapping while this thread holds one
// use of it. 0, 11 when another thread of the process re-maps.
int take_exclusive_for_resize(qel_dt_buffer *buf) {
    for (;;) {
        const int rc = take_exclusive(buf, kUseStep);
        if (rc == 0) return 0;
        if (rc != EINTR) return EAGAIN;
    }
}

// Writes old's area into a new segment of the same block count, so that a
// resize that cannot build the new buffer leaves the old one in place.
int restore(std::string_view name, const qel_shm_segment &old, uint32_t blocks,
            qel_shm_segment *fresh) {
    const BufferHeader *oh = header(old);
    bool created = false;
    int rc = open_segment(name, QEL_SHM_SAFE_CREATE | QEL_SHM_SAFE_EXCL, blocks, oh->first_size,
                          oh->size, fresh, &created);
    if (rc != 0) return rc;
    std::memcpy(fresh->addr, old.addr, area_length(blocks));
    shared_word(header(*fresh)->flags)
        .fetch_and(~(kFlagAdmin | kFlagReplaced), std::memory_order_acq_rel);
    return 0;
}

int resize_locked(qel_dt_buffer *buf, BufferHeader *h, uint32_t size) {
    if (load_word(h->size) == size) return 0;
    const uint32_t blocks = blocks_for_size(size);
    if (blocks == 0) return EINVAL;
    if (take_exclusive_for_resize(buf) != 0) return EAGAIN;

    char name_buf[QEL_DT_NAME_MAX + 1];
    const std::string_view name_in = header_name(buf->seg);
    std::memcpy(name_buf, name_in.data(), name_in.size());
    const std::string_view name(name_buf, name_in.size());
    const uint32_t old_blocks = valid_blocks(buf->seg);
    char seg_name[kSegmentNameBuf];
    int rc = segment_name(name, seg_name, sizeof seg_name) ? 0 : EINVAL;

    qel_shm_segment fresh{};
    if (rc == 0) {
        // The directory keeps its entry for the name throughout: the new
        // segment takes the same one, so the buffer is never unlisted.
        qel_shm_unlink(seg_name);
        bool created = false;
        rc = open_segment(name, QEL_SHM_SAFE_CREATE | QEL_SHM_SAFE_EXCL, blocks,
                          load_word(h->first_size), size, &fresh, &created);
        if (rc == 0) {
            BufferHeader *nh = header(fresh);
            shared_word(nh->level).store(load_word(h->level), std::memory_order_relaxed);
            // Neither the admin bit nor one-shot full moves to the new buffer.
            const uint32_t carried = load_word(h->flags) & (kFlagPaused | kFlagOneShot);
            flags_of(nh).fetch_or(carried, std::memory_order_acq_rel);
        } else if (rc != EEXIST) {
            const int why = rc;
            if (restore(name, buf->seg, old_blocks, &fresh) != 0) {
                directory_remove(name);
                fresh = qel_shm_segment{};
            }
            rc = why;
        }
        // 17: another process made the name anew meanwhile; every handle,
        // this one included, follows that segment.
    }
    if (rc == 0 || fresh.addr != nullptr || rc == EEXIST) {
        flags_of(h).fetch_or(kFlagReplaced, std::memory_order_acq_rel);
        if (fresh.addr != nullptr) replace_mapping(buf, fresh);
    }
    const int released = release_exclusive(buf);
    if (rc != 0) return rc;
    return released != 0 ? EINTR : 0;
}

}  // namespace
}  // namespace qel::trace

using namespace qel::trace;

extern "C" {

QEL_API int qel_dt_buffer_pause(qel_dt_buffer *buf) {
    return administer(buf, [](BufferHeader *h) {
        flags_of(h).fetch_or(kFlagPaused, std::memory_order_acq_rel);
        return 0;
    });
}

QEL_API int qel_dt_buffer_unpause(qel_dt_buffer *buf) {
    return administer(buf, [](BufferHeader *h) {
        flags_of(h).fetch_and(~kFlagPaused, std::memory_order_acq_rel);
        return 0;
    });
}

QEL_API int qel_dt_buffer_set_one_shot_mode(qel_dt_buffer *buf) {
    return administer(buf, [](BufferHeader *h) {
        flags_of(h).fetch_or(kFlagOneShot, std::memory_order_acq_rel);
        clear_locked(h);
        return 0;
    });
}

QEL_API int qel_dt_buffer_unset_one_shot_mode(qel_dt_buffer *buf) {
    return administer(buf, [](BufferHeader *h) {
        flags_of(h).fetch_and(~(kFlagOneShot | kFlagOneShotFull), std::memory_order_acq_rel);
        return 0;
    });
}

QEL_API int qel_dt_buffer_clear(qel_dt_buffer *buf) {
    return administer(buf, [](BufferHeader *h) {
        clear_locked(h);
        return 0;
    });
}

QEL_API int qel_dt_buffer_resize(qel_dt_buffer *buf, uint32_t size2, uint32_t size) {
    if (buf == nullptr || (size2 == 0 && size == 0)) return EINVAL;
    return administer(buf, [&](BufferHeader *h) { return resize_locked(buf, h, size); });
}

// Reading the attributes needs no exclusion among readers: it does not take
// the admin bit, but reports 11 while another process administers.
QEL_API int qel_dt_buffer_get_attr(qel_dt_buffer *buf, qel_dt_buffer_attr *out) {
    if (buf == nullptr || out == nullptr) return EINVAL;
    BufferUse use(buf);
    if (!use) return EAGAIN;
    if (const int rc = use.follow_resize(); rc != 0) return rc > 0 ? rc : EAGAIN;
    if (buf->seg.addr == nullptr || buf->seg.length < sizeof(BufferHeader)) return EFAULT;
    BufferHeader *h = header(buf->seg);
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
    if (!header_valid(buf->seg)) return EFAULT;
    if ((flags & kFlagAdmin) != 0) return EAGAIN;
    return 0;
}

}  // extern "C"
