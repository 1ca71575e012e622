// Spool files: each mail is written to its own private file in the working
// directory and uploaded from that open file.
#include <wob/ch_pf_mail.h>
#include <wob/ch_trace.h>

#include "dir_setup.h"
#include "common/fd_io.h"
#include "mail_internal.h"
#include "unique_fd.h"

#include <limits.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

using wob::write_all;

constexpr int kOk = 0;
constexpr int kError = 1;
constexpr const char *kSpoolName = "call_home_smtp";

}  // namespace

size_t wob::pf::compose_filename(char *name, size_t size, int32_t mail_no) {
    if (name == nullptr || size == 0) return 0;
    int n = -1;
    try {
        const std::string dir = wob::pf::rooted(wob::pf::kWorkDir);
        n = std::snprintf(name, size, "%s%s.%u", dir.c_str(), kSpoolName,
                          static_cast<uint32_t>(mail_no));
    } catch (const std::bad_alloc &) {
    }
    if (n < 0 || static_cast<size_t>(n) >= size) {
        name[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n);
}

WOB_PF_API int ch_pf_smtp_file_create(const char *path, FILE **file, const char *text) {
    if (path == nullptr || file == nullptr || text == nullptr) return kError;
    // A name left by a crashed process (or planted as a link) is removed, not
    // followed; O_EXCL then refuses anything put there in between.
    if (unlink(path) != 0 && errno != ENOENT) {
        CH_TRACE(TRANS, ERROR, "failed to create file");
        return kError;
    }
    qel::UniqueFd fd(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        CH_TRACE(TRANS, ERROR, "failed to create file");
        return kError;
    }
    if (!write_all(fd.get(), text, std::strlen(text))) {
        fd.reset();
        unlink(path);
        CH_TRACE(TRANS, ERROR, "failed to write");
        return kError;
    }
    // The upload reads this descriptor: no second open of the name.
    FILE *fp = lseek(fd.get(), 0, SEEK_SET) == 0 ? fdopen(fd.get(), "r") : nullptr;
    if (fp == nullptr) {
        fd.reset();
        unlink(path);
        CH_TRACE(TRANS, ERROR, "failed to create file");
        return kError;
    }
    fd.release();  // the stream's now
    *file = fp;
    CH_TRACE(TRANS, TRACE, "file \"%s\" is created successfully", path);
    return kOk;
}

int wob::pf::file_prepare(char *name, size_t size, int32_t mail_no, FILE **file,
                          const char *text) {
    // Message text goes only where no one else can swap or read it.
    bool dir_ok = false;
    try {
        std::string refused;
        const qel::UniqueFd dir(wob::pf::open_work_dir(&refused));
        dir_ok = static_cast<bool>(dir);
        if (!dir_ok) CH_TRACE(TRANS, ERROR, "directory \"%s\" refused", refused.c_str());
    } catch (const std::bad_alloc &) {
    }
    int rc = kError;
    if (dir_ok && compose_filename(name, size, mail_no) > 0)
        rc = ch_pf_smtp_file_create(name, file, text);
    if (rc != kOk) CH_TRACE(TRANS, ERROR, "failed to create file, rc %d", rc);
    return rc;
}

WOB_PF_API size_t ch_pf_smtp_compose_filename(char *name) {
    return wob::pf::compose_filename(name, PATH_MAX, wob::pf::take_mail_number());
}

WOB_PF_API int ch_pf_smtp_file_prepare(char *name, FILE **file, const char *text) {
    return wob::pf::file_prepare(name, PATH_MAX, wob::pf::take_mail_number(), file, text);
}
