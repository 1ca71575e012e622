// Paths of the files in an application's directory.
#include "internal.h"

#include <sys/stat.h>

#include <cstdio>

namespace dov {

uint32_t store_path(const dov_session *s, const char *file_hash, char (&out)[path_size]) {
    const char *dir = dovpi_get_storage_dir();
    if (!dir) return KRO_ERROR_NOT_INITIALIZED;
    int n = std::snprintf(out, sizeof out, "%s/%d/%s/%s", dir, layout_level, s->dir_name, file_hash);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
        DOV_ERR("path too long for %s\n", file_hash);
        return KRO_ERROR_STRING_COPY;
    }
    return KRO_SUCCESS;
}

uint32_t name_path(const dov_session *s, std::string_view name, std::string_view suffix, char (&out)[path_size]) {
    char text[name_arg_bound + 16];
    if (name.size() + suffix.size() >= sizeof text) return KRO_ERROR_STRING_COPY;
    std::memcpy(text, name.data(), name.size());
    std::memcpy(text + name.size(), suffix.data(), suffix.size());
    text[name.size() + suffix.size()] = '\0';
    char *hash = nullptr;
    uint32_t rc = dovpi_hash_name(text, &hash);
    if (rc != KRO_SUCCESS) return rc;
    CPtr<char> owned(hash);
    return store_path(s, hash, out);
}

bool path_exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

}  // namespace dov
