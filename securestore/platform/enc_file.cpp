// The default file hooks: whole files in the application's directory, never
// through a link, replaced atomically; and the removal of what a writer
// killed before its rename left.
#include "internal.h"
#include "process_gone.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace {

// The checked directory of a file and the file's name within it.
struct Place {
    qel::UniqueFd dir;
    const char *base = nullptr;
};

bool open_place(const char *path, Place &place) {
    const char *slash = std::strrchr(path, '/');
    char dir[dov::path_size];
    if (!slash) {
        std::strcpy(dir, ".");
        place.base = path;
    } else {
        size_t len = static_cast<size_t>(slash - path);
        if (len >= sizeof dir) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(dir, path, len ? len : 1);
        dir[len ? len : 1] = '\0';
        place.base = slash + 1;
    }
    if (!*place.base) {
        errno = EISDIR;
        return false;
    }
    place.dir.reset(dov::open_dir_checked(AT_FDCWD, dir, dov::DirRule::private_));
    return static_cast<bool>(place.dir);
}

// The numbers in this process's temporary file names: each taken once.
std::atomic<unsigned> temp_counter{0};
// Writes of this process under way: while none is, no temporary file bearing
// its id is its own.
std::atomic<unsigned> writes_in_flight{0};

struct WriteInFlight {
    WriteInFlight() { writes_in_flight.fetch_add(1); }
    ~WriteInFlight() { writes_in_flight.fetch_sub(1); }
    WriteInFlight(const WriteInFlight &) = delete;
    WriteInFlight &operator=(const WriteInFlight &) = delete;
};

constexpr std::string_view temp_tail = ".tmp";

// A number as "%ld" or "%u" prints it (digits, no sign, no leading zero), up to max.
bool printed_number(std::string_view text, unsigned long max, unsigned long &value) {
    if (text.empty() || text.size() > 10 || (text[0] == '0' && text.size() > 1)) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value <= max;
}

// The files the store writes: a name hash, or one with the pending suffix.
bool store_file_name(std::string_view name) {
    if (name.ends_with(dov::pending_suffix)) name.remove_suffix(dov::pending_suffix.size());
    return dov::is_name_hash(name);
}

// The writer of a temporary file of the write hook (".<base>.<pid>.<n>.tmp")
// for a file of the store; 0 for any other name.
pid_t temp_writer(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(temp_tail)) return 0;
    name.remove_prefix(1);
    name.remove_suffix(temp_tail.size());
    unsigned long n = 0, pid = 0;
    size_t dot = name.rfind('.');
    if (dot == name.npos || !printed_number(name.substr(dot + 1), UINT_MAX, n)) return 0;
    name = name.substr(0, dot);
    dot = name.rfind('.');
    if (dot == name.npos || !printed_number(name.substr(dot + 1), INT_MAX, pid) || pid == 0) return 0;
    return store_file_name(name.substr(0, dot)) ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

namespace dov {

void remove_dead_writers_files(const char *dir) {
    const pid_t self = getpid();
    for_each_entry(qel::UniqueFd(open_dir_checked(AT_FDCWD, dir, DirRule::private_)), [&](int fd, const char *name) {
        const pid_t writer = temp_writer(name);
        struct stat st;
        if (writer == 0 || fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return true;
        // Read after the entry: a write that made the file counts from before it did.
        if (writer == self ? writes_in_flight.load() != 0 : !qel::process_gone(writer)) return true;
        if (unlinkat(fd, name, 0) != 0 && errno != ENOENT)
            DOV_ERR("couldn't delete file %s/%s: Error:%s\n", dir, name, strerror(errno));
        return true;
    });
}

}  // namespace dov

extern "C" uint32_t dovpd_read_enc_file(const char *path, unsigned char **data, uint32_t *length) {
    if (data) *data = nullptr;
    if (length) *length = 0;
    if (!path || !data || !length) return DOV_BAD_PARM();
    Place place;
    int fd = -1;
    // Never waiting on a FIFO: whatever is not a regular file is refused below, unread.
    if (open_place(path, place))
        fd = openat(place.dir.get(), place.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        DOV_ERR("Failed to open file %s: Error:%s\n", path, strerror(errno));
        return KRO_ERROR_RESOURCE;
    }
    qel::UniqueFd file(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        std::fprintf(stderr, "%s\n", strerror(errno));
        return KRO_ERROR_FAILURE;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        DOV_ERR("Failed to open file %s: Error:%s\n", path, "not a regular file of this user");
        return KRO_ERROR_RESOURCE;
    }
    // No file of the store is longer: a longer one is refused before anything is allocated or read.
    if (static_cast<uint64_t>(st.st_size) > dov::max_record_len) {
        DOV_ERR("Failed to read file %s: Error:%s\n", path, strerror(EFBIG));
        return KRO_ERROR_FAILURE;
    }
    const auto size = static_cast<uint32_t>(st.st_size);
    dov::CPtr<unsigned char> buf(static_cast<unsigned char *>(std::malloc(size ? size : 1)));
    if (!buf) return KRO_ERROR_RESOURCE;
    for (uint32_t got = 0; got < size;) {
        ssize_t n = read(fd, buf.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            DOV_ERR("Failed to read file %s: Error:%s\n", path, n < 0 ? strerror(errno) : "file shrank");
            return KRO_ERROR_FAILURE;
        }
        got += static_cast<uint32_t>(n);
    }
    *data = buf.release();
    *length = size;
    return KRO_SUCCESS;
}

extern "C" uint32_t dovpd_write_enc_file(const char *path, const unsigned char *data, uint32_t length) {
    if (!path || (!data && length)) return DOV_BAD_PARM();
    Place place;
    if (!open_place(path, place)) {
        DOV_ERR("Failed to open file for write %s: Error:%s\n", path, strerror(errno));
        return KRO_ERROR_RESOURCE;
    }
    // A private file beside the target, renamed over it once it is on disk:
    // a crash leaves the old content or the new one, never a part.
    const WriteInFlight in_flight;
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    char temp[dov::path_size];
    qel::UniqueFd fd;
    for (int tries = 0; !fd && tries < 100; ++tries) {
        int n = std::snprintf(temp, sizeof temp, ".%s.%ld.%u.tmp", place.base, static_cast<long>(getpid()),
                              temp_counter.fetch_add(1, std::memory_order_relaxed));
        if (n < 0 || static_cast<size_t>(n) >= sizeof temp) {
            errno = ENAMETOOLONG;
            break;
        }
        fd.reset(openat(place.dir.get(), temp, flags, 0600));
        if (fd || errno != EEXIST) break;
        // This process never took the number: a killed predecessor with its
        // id (a restarted container's pid 1) left the file.
        if (unlinkat(place.dir.get(), temp, 0) == 0) {
            fd.reset(openat(place.dir.get(), temp, flags, 0600));
            if (fd || errno != EEXIST) break;
        }
        errno = EEXIST;
    }
    if (!fd) {
        DOV_ERR("Failed to open file for write %s: Error:%s\n", path, strerror(errno));
        return KRO_ERROR_RESOURCE;
    }
    // From here to the rename a writer that dies leaves the file: the next
    // login removes it.
    dov::before_change(path);
    uint32_t rc = KRO_SUCCESS;
    for (uint32_t done = 0; done < length && rc == KRO_SUCCESS;) {
        ssize_t n = write(fd.get(), data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "%s\n", n < 0 ? strerror(errno) : "short write");
            rc = KRO_ERROR_RESOURCE;
        } else {
            done += static_cast<uint32_t>(n);
        }
    }
    if (rc == KRO_SUCCESS && fsync(fd.get()) != 0) {
        DOV_ERR("Failed to flush file %s: Error:%s\n", path, strerror(errno));
        rc = KRO_ERROR_FAILURE;
    }
    if (fd.close() != 0 && rc == KRO_SUCCESS) {
        DOV_ERR("Failed to flush file %s: Error:%s\n", path, strerror(errno));
        rc = KRO_ERROR_FAILURE;
    }
    if (rc == KRO_SUCCESS) dov::before_change(path);
    if (rc == KRO_SUCCESS && renameat(place.dir.get(), temp, place.dir.get(), place.base) != 0) {
        DOV_ERR("Failed to replace file %s: Error:%s\n", path, strerror(errno));
        rc = KRO_ERROR_RESOURCE;
    }
    if (rc != KRO_SUCCESS) {
        unlinkat(place.dir.get(), temp, 0);
        return rc;
    }
    // The rename itself is durable only once the directory is.
    if (fsync(place.dir.get()) != 0) {
        DOV_ERR("Failed to flush file %s: Error:%s\n", path, strerror(errno));
        return KRO_ERROR_FAILURE;
    }
    return KRO_SUCCESS;
}
