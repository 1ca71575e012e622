// Whole writes to a descriptor, and whole files put in place at once. Built
// into libwob and, as it cannot reach libwob's inner names, libwob_pf.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace wob {

// Writes all n bytes, retried across short writes and signals: false on an
// error.
bool write_all(int fd, const char *data, std::size_t n);

enum class Replaced { kDone, kCreateFailed, kWriteFailed, kRenameFailed };

// Puts a file holding exactly text at name in the directory dir (a
// descriptor): written to a new private file beside it, synced, then renamed
// over name, and the directory synced. A crash or failure at any step leaves
// the previous file whole (and no temporary file behind a failure). A
// predecessor with this process's pid that left a temporary name in the way
// loses it.
Replaced replace_file(int dir, const char *name, std::string_view text, mode_t mode);

// Removes the temporary files replace_file left in dir, for the names that
// is_target accepts, when their writer was killed before its rename: only
// those whose writing process is gone (a zombie is, unless a thread of it
// still runs: its main thread alone ended). A live writer's, this
// process's included, stays (its write may be under way); a name with this
// process's pid that it has not used yet is a killed predecessor's with the
// same pid, and goes.
void remove_stale_temps(int dir, bool (*is_target)(std::string_view name));

}  // namespace wob
