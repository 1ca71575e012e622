// The default file hooks: whole files in the application's directory, never
// through a link, replaced atomically.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

std::atomic<unsigned> temp_counter{0};

}  // namespace

extern "C" uint32_t dovpd_read_enc_file(const char *path, unsigned char **data, uint32_t *length) {
    if (data) *data = nullptr;
    if (length) *length = 0;
    if (!path || !data || !length) return DOV_BAD_PARM();
    Place place;
    int fd = -1;
    if (open_place(path, place)) fd = openat(place.dir.get(), place.base, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
    char temp[dov::path_size];
    qel::UniqueFd fd;
    for (int tries = 0; !fd && tries < 100; ++tries) {
        int n = std::snprintf(temp, sizeof temp, ".%s.%ld.%u.tmp", place.base, static_cast<long>(getpid()),
                              temp_counter.fetch_add(1, std::memory_order_relaxed));
        if (n < 0 || static_cast<size_t>(n) >= sizeof temp) {
            errno = ENAMETOOLONG;
            break;
        }
        fd.reset(openat(place.dir.get(), temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
        DOV_ERR("Failed to open file for write %s: Error:%s\n", path, strerror(errno));
        return KRO_ERROR_RESOURCE;
    }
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
