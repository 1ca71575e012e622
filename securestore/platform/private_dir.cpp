// Directories of the store, opened and checked without following links.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dov {

Fd::~Fd() {
    if (fd_ >= 0) close(fd_);
}

Fd &Fd::operator=(Fd &&o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

int open_dir_checked(int at_fd, const char *path, DirRule rule) {
    int fd = openat(at_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    const uid_t me = geteuid();
    bool ok = rule == DirRule::shared ? !(st.st_mode & S_IWOTH)
                                      : st.st_uid == me && !(st.st_mode & (S_IRWXG | S_IRWXO));
    if (!ok) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace dov
