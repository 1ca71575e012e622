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
#include <string_view>

#include "shm_path.h"
#include "shm_state.h"
#include "unique_fd.h"

namespace qel::shm {
namespace {

// "<name>.~staged.<pid>.<n>": the pid tells a later maker whether this one
// still lives; n is this process's count of private segments.
constexpr char kStagedTag[] = ".~staged.";

std::atomic<uint64_t> g_staged_seq{0};

// The decimal digits at s up to stop, as a number no larger than max; s
// moves to stop. No sign, blank or other character is part of it.
bool read_number(const char *&s, char stop, uint64_t max, uint64_t &out) {
    uint64_t v = 0;
    const char *p = s;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = uint64_t(*p - '0');
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (p == s || *p != stop) return false;
    out = v;
    s = p;
    return true;
}

// Whether entry is exactly "<base>.~staged.<pid>.<n>", the form of a
// maker's private names, and nothing else.
bool private_name_of(const char *entry, std::string_view base, uint64_t &pid, uint64_t &seq) {
    if (std::strncmp(entry, base.data(), base.size()) != 0) return false;
    const char *p = entry + base.size();
    if (std::strncmp(p, kStagedTag, sizeof kStagedTag - 1) != 0) return false;
    p += sizeof kStagedTag - 1;
    if (!read_number(p, '.', UINT32_MAX, pid)) return false;
    ++p;
    return read_number(p, '\0', UINT64_MAX, seq);
}

// Whether the maker of a private name can no longer rename it: its process
// is gone, or, under this process's own pid, n is a number this process has
// not handed out (a predecessor with this pid left it). The count is read
// after the name was seen, so every number handed out before it was made is
// below it.
bool maker_gone(uint64_t pid, uint64_t seq) {
    if (pid == uint64_t(getpid())) return seq >= g_staged_seq.load(std::memory_order_seq_cst);
    return process_gone(uint32_t(pid));
}

}  // namespace

void remove_stale_staged(const char *shm_name) noexcept {
    while (*shm_name == '/') ++shm_name;  // shm_open's rule
    const std::string_view base(shm_name);
    DIR *dir = opendir(kShmDir);
    if (dir == nullptr) return;
    while (const dirent *e = readdir(dir)) {
        uint64_t pid = 0, seq = 0;
        if (private_name_of(e->d_name, base, pid, seq) && maker_gone(pid, seq))
            unlinkat(dirfd(dir), e->d_name, 0);
    }
    closedir(dir);
}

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
    // Before the number is taken, so that what a predecessor with this pid
    // left at the numbers ahead goes too.
    remove_stale_staged(shm_name);
    n = std::snprintf(temp_, sizeof temp_, "%s%s%u.%llu", shm_name, kStagedTag, unsigned(getpid()),
                      static_cast<unsigned long long>(
                          g_staged_seq.fetch_add(1, std::memory_order_seq_cst)));
    if (n < 0 || size_t(n) >= sizeof temp_) return ENAMETOOLONG;

    UniqueFd fd(shm_open(temp_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    // The private name is never the segment's name: a file holding it is a
    // predecessor's that could not be removed, and the caller may try again.
    if (fd.get() < 0) return errno == EEXIST ? EAGAIN : errno;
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
