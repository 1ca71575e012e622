// Internal: a segment made under a private name beside its own name, so that
// the name never shows a segment that is not sized yet (or, for a caller
// that initialises it first, not initialised yet). publish() then gives it
// the name with one rename.
#pragma once

#include <qel/qel_shm.h>

#include <cstddef>
#include <cstdint>

#include "shm_path.h"

namespace qel::shm {

class StagedSegment {
public:
    StagedSegment() = default;
    // A segment that was never published is unmapped and removed.
    ~StagedSegment();
    StagedSegment(const StagedSegment &) = delete;
    StagedSegment &operator=(const StagedSegment &) = delete;

    // Makes and maps a zero-filled segment of length bytes (mode 0600) for
    // shm_name, a name that already carries the prefix. What stagers of the
    // same name that died left behind is removed first. 0 or errno (never
    // 17: the private name is not the segment's).
    int make(const char *shm_name, uint32_t length) noexcept;
    void *addr() const noexcept { return addr_; }
    uint32_t length() const noexcept { return length_; }

    // Gives it its name: 0, 17 when the name exists and replace is false, or
    // errno. With replace, whatever the name named gives way in one step.
    int publish(bool replace) noexcept;

    // After publish: the mapping passes to the caller, hdr_offset bytes of
    // it in front of the caller's area.
    qel_shm_segment take(uint32_t hdr_offset) noexcept;

private:
    static constexpr size_t kNameMax = QEL_SHM_NAME_MAX + 40;
    char name_[kNameMax] = {};
    char temp_[kNameMax] = {};
    void *addr_ = nullptr;
    uint32_t length_ = 0;
    bool staged_ = false;  // temp_ exists and is this object's
};

// Removes the private segments of shm_name (a name that already carries
// the prefix) whose makers are gone: a maker killed before its rename leaves
// one, and so does a resizer. Never a live maker's. It reads the whole
// segment folder, so it runs where a name is made or removed, or first taken
// up by a process, not on every open.
void remove_stale_staged(const char *shm_name) noexcept;

// The same for a name as the open calls take it ("qel.shm.root" in front).
void remove_stale_staged_of(const char *name) noexcept;

// Makes a safe segment of length bytes behind its hidden header under a
// private name and initialises it there (init as for qel_shm_safe_open;
// the state ready with the version label when it returns 0). Nobody sees it
// before out.publish(). 0, the initialiser's result or errno.
int stage_safe(const char *name, uint32_t length, uint32_t version, qel_shm_init_fn init,
               void *arg, StagedSegment &out) noexcept;

// Opens an existing safe segment without ever waiting: 0; 11 while it is
// not sized or not initialised yet; otherwise as qel_shm_safe_open without
// flags. id (may be null) gets what was opened, to be compared with
// segment_id of the name later.
int safe_open_now(const char *name, uint32_t version, qel_shm_segment *seg,
                  SegmentId *id) noexcept;

}  // namespace qel::shm
