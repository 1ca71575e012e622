// Directories of the store, opened and checked without following links.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dov {

int open_dir_checked(int at_fd, const char *path, DirRule rule) {
    qel::UniqueFd fd(openat(at_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        int e = errno;
        fd.reset();
        errno = e;
        return -1;
    }
    const uid_t me = geteuid();
    bool ok = rule == DirRule::shared ? !(st.st_mode & S_IWOTH)
                                      : st.st_uid == me && !(st.st_mode & (S_IRWXG | S_IRWXO));
    if (!ok) {
        fd.reset();
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

}  // namespace dov
