// The CA file that HTTPS transfers name to libcurl: written from the built-in
// bundle, or an existing one kept when nobody but us or root could have put it
// there.
#include "ca_bundle_file.h"

#include "dir_setup.h"

#include <wob/ch_pf_http.h>
#include <wob/ch_trace.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace wob::pf {

namespace {

// write may take fewer bytes than asked, so the loop advances by what was taken. An interrupted
// call is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The release store pairs with the acquire load in ca_file_remove.
void set_flag(uint8_t v) { __atomic_store_n(&ca_file_is_created, v, __ATOMIC_RELEASE); }

}  // namespace

std::string ca_file_path() { return rooted(std::string(kWorkDir) + kCaFileName); }

// The flag is also set for an accepted file that already existed, so that one is deleted too. It
// is cleared even when the directory is refused and the file stays.
void ca_file_remove() {
    if (__atomic_load_n(&ca_file_is_created, __ATOMIC_ACQUIRE) == 0) return;
    const int dir = open_work_dir();
    if (dir >= 0) {
        ::unlinkat(dir, kCaFileName, 0);
        ::close(dir);
    }
    set_flag(0);
}

}  // namespace wob::pf

WOB_PF_API void ch_pf_curl_ca_file_create(void) {
    using namespace wob::pf;
    CH_TRACE(TRANS, TRACE, "try to create ca file");
    // Cleared first, so each early return below leaves the flag at 0.
    set_flag(0);
    const std::string path = ca_file_path();
    std::string refused;
    const int dir = open_work_dir(&refused);
    if (dir < 0) {
        CH_TRACE(TRANS, ERROR, "directory \"%s\" is open to others, no ca file used", refused.c_str());
        return;
    }
    struct stat st;
    // A symbolic link is examined itself rather than its target, so it fails S_ISREG and is
    // refused.
    if (::fstatat(dir, kCaFileName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode) && owned_safely(st)) {
            CH_TRACE(TRANS, TRACE, "file \"%s\" already existed", path.c_str());
            set_flag(1);
        } else {
            CH_TRACE(TRANS, ERROR, "file \"%s\" is open to others, not used", path.c_str());
        }
        ::close(dir);
        return;
    }
    // With O_EXCL, a file that appeared since the fstatat makes the open fail instead of being
    // overwritten.
    const int fd = ::openat(dir, kCaFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        CH_TRACE(TRANS, ERROR, "failed to create file");
        ::close(dir);
        return;
    }
    const char *bundle = ch_pf_ca_content;
    // The umask may have taken bits from the mode given to openat; fchmod sets exactly 0644.
    const bool written = ::fchmod(fd, 0644) == 0 && write_all(fd, bundle, std::strlen(bundle));
    ::close(fd);
    // A partial file must go, or the next call would find it and keep it as an existing one.
    if (!written) {
        ::unlinkat(dir, kCaFileName, 0);
        CH_TRACE(TRANS, ERROR, "failed to write");
    } else {
        set_flag(1);
        CH_TRACE(TRANS, TRACE, "ca file is created successfully");
    }
    ::close(dir);
}
