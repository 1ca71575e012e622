// The parsed CA file, kept between transfers: with a bundle of a hundred or
// more certificates, parsing it costs far more than the TLS handshake.
#include "ca_store.h"

#include "ca_bundle_file.h"
#include "dir_setup.h"
#include "unique_fd.h"

#include <wob/ch_trace.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace wob::pf {

namespace {

constexpr off_t kMaxCaFile = 16 << 20;

enum class Source { kStore, kPath, kRefused };

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const Identity &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Identity identity_of(const struct stat &st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// Guarded by g_mutex.
std::mutex g_mutex;
X509_STORE *g_store = nullptr;
Identity g_identity;

bool read_all(int fd, std::string &out, std::size_t size) {
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, out.data() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The certificates and CRLs of a PEM text, as libcurl's own loading of a CA
// file takes them, with intermediates accepted as anchors like libcurl does.
X509_STORE *parse(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    STACK_OF(X509_INFO) *infos = bio == nullptr ? nullptr : PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE *store = infos == nullptr ? nullptr : X509_STORE_new();
    int added = 0;
    for (int i = 0; store != nullptr && i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO *info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
        if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) == 1) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    if (store != nullptr && (added == 0 || X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1)) {
        X509_STORE_free(store);
        store = nullptr;
    }
    return store;
}

// Brings g_store up to date with the file; kPath when it cannot be parsed
// here (libcurl then reads it and reports what is wrong with it).
Source refresh() {
    qel::UniqueFd dir(open_work_dir());
    if (!dir) return Source::kRefused;
    Source source = Source::kPath;
    const qel::UniqueFd fd(::openat(dir.get(), kCaFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    dir.reset();
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return Source::kPath;
    if (!S_ISREG(st.st_mode) || !owned_safely(st)) {
        source = Source::kRefused;
    } else if (g_store != nullptr && identity_of(st) == g_identity) {
        source = Source::kStore;
    } else {
        std::string pem;
        X509_STORE *store =
            st.st_size <= kMaxCaFile && read_all(fd.get(), pem, static_cast<std::size_t>(st.st_size)) ? parse(pem) : nullptr;
        X509_STORE_free(g_store);
        g_store = store;
        g_identity = identity_of(st);
        source = store != nullptr ? Source::kStore : Source::kPath;
    }
    return source;
}

CURLcode use_store(CURL *, void *ssl_ctx, void *) {
    std::lock_guard lock(g_mutex);
    if (g_store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX *>(ssl_ctx), g_store);
    return CURLE_OK;
}

bool openssl_backend() {
    static const bool yes = [] {
        const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
        return v != nullptr && v->ssl_version != nullptr && std::strncmp(v->ssl_version, "OpenSSL/", 8) == 0;
    }();
    return yes;
}

}  // namespace

CURLcode ca_store_apply(CURL *handle) {
    Source source;
    {
        std::lock_guard lock(g_mutex);
        source = refresh();
    }
    if (source == Source::kRefused) {
        CH_TRACE(TRANS, ERROR, "file \"%s\" is open to others, not used", ca_file_path().c_str());
        return CURLE_OK;
    }
    // The CA file alone decides: not the system's certificate directory too.
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    if (rc != CURLE_OK) return rc;
    using CtxFn = CURLcode (*)(CURL *, void *, void *);
    if (source == Source::kStore && openssl_backend() &&
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, static_cast<CtxFn>(use_store)) == CURLE_OK)
        return curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    return curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_path().c_str());
}

void ca_store_reset() {
    std::lock_guard lock(g_mutex);
    X509_STORE_free(g_store);
    g_store = nullptr;
    g_identity = {};
}

}  // namespace wob::pf
