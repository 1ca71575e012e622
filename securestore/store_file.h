// The store's own changes to an application's directory, beside the file
// writes of the write hook: removals and renames.
#pragma once

namespace dov {

// True once nothing is at the path (removed, or absent before). A link goes
// itself, never its target; an empty directory goes too.
bool remove_file(const char *path);
// rename(2): replaces what is at `to`.
bool move_file(const char *from, const char *to);
// Called before each of the changes above and before each step of the
// default write hook that finds its temporary file on disk; a no-op but in
// the tests' build.
void before_change(const char *path);

}  // namespace dov

#ifdef ZARVODOV_TEST_SEAMS
// Tests' build only: called with the path before each change above, so that
// a test can end or stop the process at any of them.
extern "C" void (*dov_file_op_seam)(const char *path);
#endif
