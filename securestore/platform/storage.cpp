// The default storage-creation hook: S, S/1 and S/1/<application directory>.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace {

// Creates a chain of three directories, opening each lower level relative to the checked
// descriptor above it, so renaming a parent meanwhile cannot redirect the next step. Existing
// directories are accepted if they pass their check, which makes repeated calls harmless. A
// failure leaves the levels made before it in place.
constexpr mode_t shared_mode = 0770;
constexpr mode_t private_mode = 0700;

// Creates the directory when absent and opens what is there, checked.
uint32_t make_dir(int at_fd, const char *name, mode_t mode, dov::DirRule rule, const char *shown, int &fd) {
    // EEXIST may also mean a file or a link; the checked open below refuses those.
    if (mkdirat(at_fd, name, mode) != 0 && errno != EEXIST) {
        DOV_ERR("Failed to create directory %s: Error:%s\n", shown, strerror(errno));
        return KRO_ERROR_RESOURCE;
    }
    fd = dov::open_dir_checked(at_fd, name, rule);
    if (fd < 0) {
        DOV_ERR("Failed to create directory %s: Error:%s\n", shown, strerror(errno));
        return KRO_ERROR_RESOURCE;
    }
    return KRO_SUCCESS;
}

}  // namespace

extern "C" uint32_t dovpd_create_app_storage(const char *dir_name) {
    const char *root = dovpi_get_storage_dir();
    // The name must be a single component, since a slash or ".." would leave the level directory.
    if (!root || !dir_name || !*dir_name || std::strchr(dir_name, '/') || std::strcmp(dir_name, "..") == 0 ||
        std::strcmp(dir_name, ".") == 0)
        return DOV_BAD_PARM();
    const size_t root_len = strnlen(root, DOV_STORAGE_DIR_SIZE);
    if (root_len + strnlen(dir_name, DOV_STORAGE_DIR_SIZE) + 5 + 57 > dov::path_size - 1) {
        DOV_ERR("Storage directories could not be created, path too long. Error:%s\n", strerror(errno));
        return KRO_ERROR_INVALID_PARM;
    }
    // A trailing slash would make the kernel follow a link at the last component.
    char root_path[DOV_STORAGE_DIR_SIZE];
    std::memcpy(root_path, root, root_len + 1);
    // "/data/store//" becomes "/data/store", while a root of "/" stays as it is because n stops at
    // 1.
    for (size_t n = root_len; n > 1 && root_path[n - 1] == '/'; --n) root_path[n - 1] = '\0';

    char level[16], shown[dov::path_size];
    std::snprintf(level, sizeof level, "%d", dov::layout_level);
    int fd = -1;
    uint32_t rc = make_dir(AT_FDCWD, root_path, shared_mode, dov::DirRule::shared, root, fd);
    if (rc != KRO_SUCCESS) return rc;
    qel::UniqueFd root_fd(fd);
    // This full path serves only the error messages; the calls themselves use the descriptor and
    // the short name.
    std::snprintf(shown, sizeof shown, "%s/%d", root, dov::layout_level);
    if ((rc = make_dir(root_fd.get(), level, shared_mode, dov::DirRule::shared, shown, fd)) != KRO_SUCCESS) return rc;
    qel::UniqueFd level_fd(fd);
    std::snprintf(shown, sizeof shown, "%s/%d/%s/", root, dov::layout_level, dir_name);
    if ((rc = make_dir(level_fd.get(), dir_name, private_mode, dov::DirRule::private_, shown, fd)) != KRO_SUCCESS)
        return rc;
    // Nothing more is done with the directory; the owner just closes the descriptor on return.
    qel::UniqueFd app_fd(fd);
    return KRO_SUCCESS;
}
