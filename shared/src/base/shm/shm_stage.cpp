// Segments made under a private name and renamed into place, and the
// removal of what stagers that died left behind.
#include "shm_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shm_path.h"
#include "shm_state.h"
#include "unique_fd.h"

namespace qel::shm {
namespace {

// "<name>.~staged.<pid>.<n>": the pid tells a later stager whether its
// maker still lives.
constexpr char kStagedTag[] = ".~staged.";

std::atomic<uint32_t> g_staged_seq{0};

// Removes the private segments of shm_name whose stagers are gone: a
// stager killed before its rename leaves one.
void remove_stale(const char *shm_name) noexcept {
    const char *base = shm_name;
    while (*base == '/') ++base;
    const size_t base_len = std::strlen(base);
    DIR *dir = opendir(kShmDir);
    if (dir == nullptr) return;
    while (const dirent *e = readdir(dir)) {
        const char *n = e->d_name;
        if (std::strncmp(n, base, base_len) != 0) continue;
        n += base_len;
        if (std::strncmp(n, kStagedTag, sizeof kStagedTag - 1) != 0) continue;
        n += sizeof kStagedTag - 1;
        char *end = nullptr;
        const unsigned long pid = std::strtoul(n, &end, 10);
        if (end == n || *end != '.' || pid == 0 || pid > UINT32_MAX) continue;
        if (process_gone(uint32_t(pid))) unlinkat(dirfd(dir), e->d_name, 0);
    }
    closedir(dir);
}

}  // namespace

bool file_of(const char *shm_name, char *out, size_t size) noexcept {
    while (*shm_name == '/') ++shm_name;  // shm_open's rule
    const int n = std::snprintf(out, size, "%s/%s", kShmDir, shm_name);
    return n > 0 && size_t(n) < size;
}

StagedSegment::~StagedSegment() {
    if (addr_ != nullptr) munmap(addr_, length_);
    if (staged_) shm_unlink(temp_);
}

int StagedSegment::make(const char *shm_name, uint32_t length) noexcept {
    if (addr_ != nullptr || staged_ || length == 0) return EINVAL;
    int n = std::snprintf(name_, sizeof name_, "%s", shm_name);
    if (n < 0 || size_t(n) >= sizeof name_) return ENAMETOOLONG;
    n = std::snprintf(temp_, sizeof temp_, "%s%s%u.%u", shm_name, kStagedTag, unsigned(getpid()),
                      g_staged_seq.fetch_add(1, std::memory_order_relaxed));
    if (n < 0 || size_t(n) >= sizeof temp_) return ENAMETOOLONG;
    remove_stale(shm_name);

    UniqueFd fd(shm_open(temp_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (fd.get() < 0) return errno;
    staged_ = true;
    // The mode is set explicitly so that the process umask neither needs
    // changing nor can take the owner's access away.
    if (fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return errno;
    if (ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return errno;
    void *addr = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) return errno;
    addr_ = addr;
    length_ = length;
    return 0;
}

int StagedSegment::publish(bool replace) noexcept {
    if (!staged_ || addr_ == nullptr) return EINVAL;
    char from[kNameMax + sizeof kShmDir], to[kNameMax + sizeof kShmDir];
    if (!file_of(temp_, from, sizeof from) || !file_of(name_, to, sizeof to)) return ENAMETOOLONG;
    const int rc = replace ? rename(from, to)
                           : renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (rc != 0) return errno;
    staged_ = false;
    return 0;
}

qel_shm_segment StagedSegment::take(uint32_t hdr_offset) noexcept {
    qel_shm_segment seg{0, hdr_offset, static_cast<char *>(addr_) + hdr_offset,
                        length_ - hdr_offset};
    addr_ = nullptr;
    length_ = 0;
    return seg;
}

}  // namespace qel::shm
