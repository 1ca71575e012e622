// Internal: the file that a segment name stands for, for callers that must
// tell whether a name still names the segment they mapped, or find the
// segment in another process's mappings.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace qel::shm {

// Where shm_open keeps the segments.
inline constexpr char kShmDir[] = "/dev/shm";

// The file of a name that already carries the prefix (as shm_open takes
// it) into out; false when it does not fit.
bool file_of(const char *shm_name, char *out, size_t size) noexcept;

// "/dev/shm/" and the name with the "qel.shm.root" prefix, as the open calls
// form it; false for a name that is too long.
bool segment_file(const char *name, std::string &out) noexcept;

// What a name names now: its file's device, inode and change time (set
// when the segment was made and sized). False when the name names nothing.
struct SegmentId {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime = {};
    bool operator==(const SegmentId &o) const {
        return dev == o.dev && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};
bool segment_id(const char *name, SegmentId &out) noexcept;

}  // namespace qel::shm
