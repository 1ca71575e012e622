// Directories of the store, opened and checked without following links.
#include "internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Opens directories, checks owner and mode on the open descriptor rather than on the path, and
// walks entries through a callback. for_each_entry takes ownership of the descriptor and returns
// false for an invalid one, so the result of open_dir_checked can go straight in.
struct CloseDir {
    void operator()(DIR *d) const { closedir(d); }
};

}  // namespace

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
    // A shared directory may be 0770 but not 0777; a private one must be the user's own, and 0750
    // is already too open.
    bool ok = rule == DirRule::shared ? !(st.st_mode & S_IWOTH)
                                      : st.st_uid == me && !(st.st_mode & (S_IRWXG | S_IRWXO));
    if (!ok) {
        fd.reset();
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

bool for_each_entry(qel::UniqueFd dir, const std::function<bool(int dir_fd, const char *name)> &fn) {
    if (!dir) return false;
    std::unique_ptr<DIR, CloseDir> entries(fdopendir(dir.get()));
    if (!entries) return false;
    // closedir closes the descriptor too, so keeping it in dir would close it twice.
    const int fd = dir.release();  // the stream's from here on
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart.
        errno = 0;
        const dirent *e = readdir(entries.get());
        if (!e) return errno == 0;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!fn(fd, e->d_name)) return true;
    }
}

}  // namespace dov
