#include "common/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "process_gone.h"
#include "unique_fd.h"

namespace wob {

namespace {

std::atomic<unsigned> g_temp_seq{0};

struct DirClose {
    void operator()(DIR *d) const { ::closedir(d); }
};

// A new file beside name that nobody else can have opened: none held when
// none could be made.
qel::UniqueFd create_temp(int dir, const char *name, mode_t mode, std::string *temp) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%d.%u", static_cast<int>(::getpid()),
                      g_temp_seq.fetch_add(1, std::memory_order_acq_rel));
        *temp = std::string(".") + name + suffix;
        qel::UniqueFd fd(::openat(dir, temp->c_str(), kFlags, mode));
        if (fd || errno != EEXIST) return fd;
        // This process never used the name: a killed predecessor that had
        // the same pid (a restarted container's) left it.
        if (::unlinkat(dir, temp->c_str(), 0) == 0) {
            fd = qel::UniqueFd(::openat(dir, temp->c_str(), kFlags, mode));
            if (fd || errno != EEXIST) return fd;
        }
    }
    return qel::UniqueFd();
}

struct TempName {
    long pid;
    unsigned long seq;
};

// The process id and counter in ".<target>.<pid>.<n>", a temporary name of
// create_temp for a name is_target accepts; a pid of -1 when name is none.
TempName temp_name(std::string_view name, bool (*is_target)(std::string_view)) {
    if (name.size() < 2 || name[0] != '.') return {-1, 0};
    const auto last = name.rfind('.');
    const auto pid_dot = last == std::string_view::npos || last == 0 ? std::string_view::npos : name.rfind('.', last - 1);
    if (pid_dot == std::string_view::npos || pid_dot == 0) return {-1, 0};
    const std::string_view base = name.substr(1, pid_dot - 1);
    const std::string_view pid = name.substr(pid_dot + 1, last - pid_dot - 1);
    const std::string_view seq = name.substr(last + 1);
    const auto digits = [](std::string_view d) {
        return !d.empty() && d.size() <= 10 && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(pid) || !digits(seq) || !is_target(base)) return {-1, 0};
    return {std::stol(std::string(pid)), std::stoul(std::string(seq))};
}

// Whether the process is gone. A process of another user still counts.
bool writer_gone(long pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return qel::process_gone(static_cast<pid_t>(pid));
}

bool is_regular(int dir, const struct dirent &e) {
    if (e.d_type != DT_UNKNOWN) return e.d_type == DT_REG;
    // Some file systems do not tell the type in the entry.
    struct stat st{};
    return ::fstatat(dir, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Whether the temporary file's writer is gone. This process's own names
// from its counter onwards are a killed predecessor's with the same pid:
// the counter is read after the entry, so a name that one of its threads
// took before creating the file is below it.
bool temp_is_stale(const TempName &t, long self) {
    if (t.pid < 0) return false;
    if (t.pid == self) return t.seq >= g_temp_seq.load(std::memory_order_acquire);
    return writer_gone(t.pid);
}

}  // namespace

void remove_stale_temps(int dir, bool (*is_target)(std::string_view name)) {
    // A descriptor of its own: a dup would share the caller's place in dir.
    qel::UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    const std::unique_ptr<DIR, DirClose> d(::fdopendir(fd.get()));
    if (d == nullptr) return;
    // The stream closes the descriptor from here on.
    fd.release();
    const long self = static_cast<long>(::getpid());
    while (const struct dirent *e = ::readdir(d.get())) {
        const TempName t = temp_name(e->d_name, is_target);
        if (t.pid >= 0 && is_regular(dir, *e) && temp_is_stale(t, self)) ::unlinkat(dir, e->d_name, 0);
    }
}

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
