// Trust-pool stand-in: a directory of PEM bundles; downloads only count.
#include <tp/tp_control.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"

namespace {

// The limit is inclusive: a file of exactly 1,048,576 bytes is accepted. It also keeps the size
// cast to int in only_certificates within range.
constexpr off_t kMaxBundle = 1 << 20;

// Guards the three variables below. It is held only to copy or update them, not during file work.
std::mutex g_mutex;
std::string g_store = "/var/lib/tp";
int g_download_result = 0;
int g_download_calls = 0;

// Returns a copy, so a caller can go on using the path after the lock is released, even if
// tp_control_set_store replaces it meanwhile.
std::string store() {
    std::lock_guard lock(g_mutex);
    return g_store;
}

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Only PEM certificate blocks (at least one), each a valid certificate, and
// nothing but blank space around them.
bool only_certificates(const std::string &text) {
    // The BIO reads the string in place without copying, so text must stay alive and unchanged
    // until the loop ends.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    if (!bio) return false;
    int certs = 0;
    for (;;) {
        char *name = nullptr, *header = nullptr;
        unsigned char *data = nullptr;
        long len = 0;
        // What precedes a block must be blank: PEM_read_bio skips other lines.
        const char *before = text.data() + (text.size() - static_cast<std::size_t>(BIO_pending(bio.get())));
        // The unread tail of the text: with 3000 bytes in all and 1000 still pending, it starts at
        // offset 2000.
        const std::string_view rest(before, static_cast<std::size_t>(BIO_pending(bio.get())));
        const auto begin = rest.find("-----BEGIN ");
        // With no further block, begin is npos and substr takes the whole tail, so text after the
        // last certificate is checked too.
        if (rest.substr(0, begin).find_first_not_of(" \t\r\n") != std::string_view::npos) return false;
        if (begin == std::string_view::npos) break;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return false;
        const unsigned char *p = data;
        // Another PEM label, or a block with header lines, gives a null certificate and fails the
        // whole file.
        X509 *cert = std::strcmp(name, "CERTIFICATE") == 0 && (header == nullptr || header[0] == '\0') ? d2i_X509(nullptr, &p, len) : nullptr;
        // d2i_X509 moves p past what it parsed; stopping short of the end means extra bytes follow
        // the certificate inside its block.
        const bool ok = cert != nullptr && p == data + len;
        X509_free(cert);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!ok) return false;
        ++certs;
    }
    return certs > 0;
}

bool read_bundle(const char *path, std::string &text) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the check on the open
    // descriptor then refuses everything but regular files.
    qel::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxBundle)
        return false;
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file before st_size bytes means the file shrank after fstat; failing here avoids
        // accepting a tail of zeros left by resize.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::string &text) {
    std::size_t put = 0;
    while (put < text.size()) {
        const ssize_t n = ::write(fd, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TP_API int tp_api_init(void) {
    const std::string dir = store();
    // EEXIST is also reported when a plain file has that name, hence the stat below. Only the last
    // path component is created, so a missing parent fails.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return 1;
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : 1;
}

TP_API int tp_api_auto_download(void) {
    std::lock_guard lock(g_mutex);
    ++g_download_calls;
    return g_download_result;
}

TP_API int tp_api_private_bundle_import(const char *path) {
    if (path == nullptr) return 1;
    const std::string_view p(path);
    // "/a/b.pem" gives "b.pem"; a path ending in a slash gives an empty name, which plain_name
    // refuses.
    const std::string name(p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1));
    std::string text;
    if (!plain_name(name) || !read_bundle(path, text) || !only_certificates(text)) return 1;
    const std::string dir = store();
    // The temporary file lives in the store itself so that the rename stays within one file system
    // and can replace an old bundle atomically.
    std::string tmp = dir + "/.import.XXXXXX";
    qel::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) return 1;
    // mkostemp creates the file with mode 0600, so the mode is widened explicitly. Data is synced
    // before the rename, so the final name is not given to content still unwritten.
    if (!write_all(fd.get(), text) || ::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0 ||
        ::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
        ::unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

TP_API int tp_api_private_bundle_remove(const char *name) {
    if (name == nullptr || !plain_name(name)) return 1;
    qel::UniqueFd dir(::open(store().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return 1;
    // Without AT_REMOVEDIR this fails on a directory, and a symbolic link is unlinked itself.
    return ::unlinkat(dir.get(), name, 0) == 0 ? 0 : 1;
}

TP_API void tp_control_set_store(const char *dir) {
    std::lock_guard lock(g_mutex);
    g_store = dir == nullptr ? "" : dir;
}

TP_API void tp_control_set_download_result(int result) {
    std::lock_guard lock(g_mutex);
    g_download_result = result;
}

TP_API int tp_control_download_calls(void) {
    std::lock_guard lock(g_mutex);
    return g_download_calls;
}
