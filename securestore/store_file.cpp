// The store's own changes to an application's directory. The tests' build
// (ZARVODOV_TEST_SEAMS) passes each, and each step of the default write
// hook, through a seam first; libzarvodov has none.
#include "store_file.h"

#include "internal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#ifdef ZARVODOV_TEST_SEAMS
void (*dov_file_op_seam)(const char *path) = nullptr;
#endif

namespace dov {

void before_change([[maybe_unused]] const char *path) {
#ifdef ZARVODOV_TEST_SEAMS
    if (dov_file_op_seam) dov_file_op_seam(path);
#endif
}

bool remove_file(const char *path) {
    if (!path_exists(path)) return true;
    before_change(path);
    if (unlink(path) == 0 || errno == ENOENT) return true;
    return errno == EISDIR && (rmdir(path) == 0 || errno == ENOENT);
}

bool move_file(const char *from, const char *to) {
    before_change(from);
    return std::rename(from, to) == 0;
}

}  // namespace dov
