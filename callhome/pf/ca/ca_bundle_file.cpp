// The CA file that HTTPS transfers name to libcurl: written from the built-in
// bundle, or an existing one kept when nobody but us or root could have put it
// there and it holds a certificate.
#include "ca_bundle_file.h"

#include "dir_setup.h"
#include "common/fd_io.h"
#include "unique_fd.h"

#include <wob/ch_pf_http.h>
#include <wob/ch_trace.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace wob::pf {

namespace {

// Whether the file at fd holds at least one certificate libcurl could read:
// an empty or cut file (a write that never finished) holds none.
bool holds_certificate(qel::UniqueFd fd) {
    FILE *fp = ::fdopen(fd.get(), "r");
    if (fp == nullptr) return false;
    fd.release();  // the stream's now
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_fp(fp, BIO_CLOSE), BIO_free);
    if (!bio) {
        std::fclose(fp);
        return false;
    }
    X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    X509_free(cert);
    return cert != nullptr;
}

void set_flag(uint8_t v) { __atomic_store_n(&ca_file_is_created, v, __ATOMIC_RELEASE); }

bool is_ca_file(std::string_view name) { return name == kCaFileName; }

}  // namespace

std::string ca_file_path() { return rooted(std::string(kWorkDir) + kCaFileName); }

void ca_file_remove() {
    if (__atomic_load_n(&ca_file_is_created, __ATOMIC_ACQUIRE) == 0) return;
    if (const qel::UniqueFd dir(open_work_dir()); dir) ::unlinkat(dir.get(), kCaFileName, 0);
    set_flag(0);
}

}  // namespace wob::pf

WOB_PF_API void ch_pf_curl_ca_file_create(void) {
    using namespace wob::pf;
    using wob::Replaced;
    using wob::replace_file;
    CH_TRACE(TRANS, TRACE, "try to create ca file");
    set_flag(0);
    const std::string path = ca_file_path();
    std::string refused;
    const qel::UniqueFd dir(open_work_dir(&refused));
    if (!dir) {
        CH_TRACE(TRANS, ERROR, "directory \"%s\" is open to others, no ca file used", refused.c_str());
        return;
    }
    // A start-up killed while writing the file left its temporary copy.
    wob::remove_stale_temps(dir.get(), is_ca_file);
    struct stat st;
    if (::fstatat(dir.get(), kCaFileName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode) || !owned_safely(st)) {
            CH_TRACE(TRANS, ERROR, "file \"%s\" is open to others, not used", path.c_str());
            return;
        }
        qel::UniqueFd fd(::openat(dir.get(), kCaFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd && holds_certificate(std::move(fd))) {
            CH_TRACE(TRANS, TRACE, "file \"%s\" already existed", path.c_str());
            set_flag(1);
            return;
        }
        CH_TRACE(TRANS, ERROR, "file \"%s\" holds no certificate, written again", path.c_str());
    }
    const char *bundle = ch_pf_ca_content;
    switch (replace_file(dir.get(), kCaFileName, bundle, 0644)) {
    case Replaced::kDone:
        set_flag(1);
        CH_TRACE(TRANS, TRACE, "ca file is created successfully");
        break;
    case Replaced::kCreateFailed:
        CH_TRACE(TRANS, ERROR, "failed to create file");
        break;
    case Replaced::kWriteFailed:
    case Replaced::kRenameFailed:
        CH_TRACE(TRANS, ERROR, "failed to write");
        break;
    }
}
