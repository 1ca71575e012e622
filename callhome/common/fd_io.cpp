#include "common/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "unique_fd.h"

namespace wob {

namespace {

std::atomic<unsigned> g_temp_seq{0};

// A new file beside name that nobody else can have opened: none held when
// none could be made.
qel::UniqueFd create_temp(int dir, const char *name, mode_t mode, std::string *temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%d.%u", static_cast<int>(::getpid()),
                      g_temp_seq.fetch_add(1, std::memory_order_relaxed));
        *temp = std::string(".") + name + suffix;
        qel::UniqueFd fd(::openat(dir, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd || errno != EEXIST) return fd;
    }
    return qel::UniqueFd();
}

}  // namespace

bool write_all(int fd, const char *data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

Replaced replace_file(int dir, const char *name, std::string_view text, mode_t mode) {
    std::string temp;
    qel::UniqueFd fd = create_temp(dir, name, mode, &temp);
    if (!fd) return Replaced::kCreateFailed;
    // The mode asked for, whatever the umask took off.
    const bool written = ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), text.data(), text.size()) &&
                         ::fsync(fd.get()) == 0;
    if (fd.close() != 0 || !written) {
        ::unlinkat(dir, temp.c_str(), 0);
        return Replaced::kWriteFailed;
    }
    if (::renameat(dir, temp.c_str(), dir, name) != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return Replaced::kRenameFailed;
    }
    // The rename reaches the disk only once the directory is synced.
    ::fsync(dir);
    return Replaced::kDone;
}

}  // namespace wob
