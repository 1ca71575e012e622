// The default identity text: the MAC address files of the network interfaces.
#include "internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <safe_str_lib.h>

#include <cerrno>

namespace {

// Builds the identity text by joining the contents of address files in the caller's buffer. The
// fixed eth0 and eth1 files come first, and both are used when both are readable; only when
// neither is does a directory scan pick a single other interface. Either way append_file does the
// reading, moving the shared offset forward and keeping the text terminated.
constexpr const char *net_dir = "/sys/class/net/";
constexpr const char *fixed_files[] = {"/sys/class/net/eth0/address", "/sys/class/net/eth1/address"};
// wanted_interface compares three characters, so an entry longer than that would match on its
// first three alone.
constexpr const char *name_prefixes[] = {"eno", "ens", "enp", "enx", "eth"};
constexpr size_t text_max = DOV_IDENTITY_SIZE - 1;

// Appends the whole file behind the text so far (never past text_max bytes).
uint32_t append_file(const char *path, char *buffer, size_t &used, const char *open_failure) {
    qel::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        DOV_ERR(open_failure, path);
        return KRO_ERROR_RESOURCE;
    }
    size_t got = 0;
    // Short reads are continued until the file ends, a read fails or the buffer is full; what does
    // not fit is dropped.
    while (used + got < text_max) {
        ssize_t n = read(fd.get(), buffer + used + got, text_max - used - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    fd.reset();
    if (got == 0) {
        DOV_ERR("unable to read dov identity info from %s\n", path);
        return KRO_ERROR_RESOURCE;
    }
    kro_platform_debug(KRO_DEBUG_INFO, "Read identity info (%d bytes) from %s\n", static_cast<int>(got), path);
    used += got;
    buffer[used] = '\0';
    return KRO_SUCCESS;
}

bool wanted_interface(const char *name) {
    for (const char *prefix : name_prefixes)
        if (std::strncmp(name, prefix, 3) == 0) return true;
    return false;
}

// "/sys/class/net/<name>/address" in a new buffer.
uint32_t address_path(const char *name, dov::CPtr<char> &path) {
    // For "enp3s0" this is 15 + 6 + 256 = 277 bytes; the spare 256 hold "/address" and the
    // terminator.
    size_t size = std::strlen(net_dir) + std::strlen(name) + 256;
    path.reset(static_cast<char *>(std::malloc(size)));
    if (!path) {
        DOV_ERR("malloc failure for MAC addr filename\n");
        return KRO_ERROR_RESOURCE;
    }
    char *p = path.get();
    size_t at = 0;
    // The offset grows by each piece: 0, 15, 21 and finally 29 for "enp3s0".
    for (const char *piece : {net_dir, name, "/address"}) {
        if (strncpy_s(p + at, size - at, piece, size - at - 1) != EOK) {
            DOV_ERR("strncpy_s() failure with \"%s\"\n", piece);
            return KRO_ERROR_STRING_COPY;
        }
        at += strnlen_s(p + at, size - at);
    }
    return KRO_SUCCESS;
}

// The first eno/ens/enp/enx/eth interface, in directory order, with a readable address.
uint32_t read_first_interface(char *buffer, size_t &used) {
    DIR *dir = opendir(net_dir);
    if (!dir) {
        DOV_ERR("unable to find any dov identity info\n");
        return KRO_ERROR_RESOURCE;
    }
    uint32_t rc = 0;
    while (dirent *e = readdir(dir)) {
        // Skipped by name: directory order does not promise "." and ".." first.
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!wanted_interface(e->d_name)) continue;
        dov::CPtr<char> path;
        if ((rc = address_path(e->d_name, path)) != KRO_SUCCESS) break;
        if (access(path.get(), R_OK) != 0) {
            // address_path left KRO_SUCCESS here. Back at 0, rc again says that no interface was
            // used, which the check after the loop turns into an error.
            rc = 0;
            continue;
        }
        rc = append_file(path.get(), buffer, used, "unable to load dov identity info from %s\n");
        break;
    }
    if (rc == 0) {
        DOV_ERR("unable to find any dov identity info\n");
        rc = KRO_ERROR_RESOURCE;
    }
    if (closedir(dir) != 0) DOV_ERR("unable to close directory %s\n", net_dir);
    return rc;
}

}  // namespace

extern "C" uint32_t dovpd_identity_info_read(char *buffer) {
    // The buffer must arrive as an empty string, so a caller clears it first.
    if (!buffer || strnlen(buffer, DOV_IDENTITY_SIZE) != 0) return DOV_BAD_PARM();
    size_t used = 0;
    bool any = false;
    for (const char *path : fixed_files) {
        if (access(path, R_OK) != 0) continue;
        uint32_t rc = append_file(path, buffer, used, "unable to open %s for dov identity info\n");
        // A file that passed access() but cannot be read fails the whole call, without falling
        // back to the scan.
        if (rc != KRO_SUCCESS) return rc;
        any = true;
    }
    if (any) return KRO_SUCCESS;
    return read_first_interface(buffer, used);
}
