// Paths of the files in an application's directory.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace dov {

// Only builds text and touches no file. The session's dir_name must be set already, or the path
// would lack the application's directory.
uint32_t store_path(const dov_session *s, const char *file_hash, char (&out)[path_size]) {
    const char *dir = dovpi_get_storage_dir();
    if (!dir) return KRO_ERROR_NOT_INITIALIZED;
    int n = std::snprintf(out, sizeof out, "%s/%d/%s/%s", dir, layout_level, s->dir_name, file_hash);
    // snprintf returns the length it wanted, without the terminator. A result equal to the buffer
    // size therefore already means a cut path, which could name a different file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
        DOV_ERR("path too long for %s\n", file_hash);
        return KRO_ERROR_STRING_COPY;
    }
    return KRO_SUCCESS;
}

uint32_t app_dir_path(const dov_session *s, char (&out)[path_size]) {
    const char *dir = dovpi_get_storage_dir();
    if (!dir) return KRO_ERROR_NOT_INITIALIZED;
    int n = std::snprintf(out, sizeof out, "%s/%d/%s", dir, layout_level, s->dir_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) return KRO_ERROR_STRING_COPY;
    return KRO_SUCCESS;
}

// The suffix is hashed together with the name, so an object's attribute file and data file get
// unrelated hashes in the same directory.
uint32_t name_path(const dov_session *s, std::string_view name, std::string_view suffix, char (&out)[path_size]) {
    char text[name_arg_bound + 16];
    // Equality is refused as well, because the terminator needs one more byte.
    if (name.size() + suffix.size() >= sizeof text) return KRO_ERROR_STRING_COPY;
    std::memcpy(text, name.data(), name.size());
    std::memcpy(text + name.size(), suffix.data(), suffix.size());
    text[name.size() + suffix.size()] = '\0';
    char *hash = nullptr;
    uint32_t rc = dovpi_hash_name(text, &hash);
    if (rc != KRO_SUCCESS) return rc;
    // Frees the hash on return, after store_path has printed it into out.
    CPtr<char> owned(hash);
    return store_path(s, hash, out);
}

// lstat looks at a link itself, so a dangling link counts as present and remove_file can unlink
// it. Any lstat failure reads as absent.
bool path_exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// Device and inode tell whether a path still leads to the same file: a rename over it changes the
// mark, a change in place does not. read_record relies on this after a failed read.
FileMark file_mark(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return {};
    return {true, st.st_dev, st.st_ino};
}

namespace {

// Whose a file with more than one name is, by the other names in its own
// directory: another file of the store there makes it no write's result;
// a name there that is none of the store's, or a directory not read
// through, leaves it unsure; none there (a snapshot's links lie elsewhere)
// leaves it a file a write could have left.
PendingFile other_names(const char *path, const struct stat &st) {
    const char *slash = std::strrchr(path, '/');
    char dir[path_size];
    if (!slash || static_cast<size_t>(slash - path) >= sizeof dir) return PendingFile::unsure;
    std::memcpy(dir, path, static_cast<size_t>(slash - path));
    dir[slash - path] = '\0';
    const char *own = slash + 1;
    PendingFile seen = PendingFile::file;
    const bool read_through = for_each_entry(
        qel::UniqueFd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), [&](int fd, const char *name) {
            struct stat other;
            if (std::strcmp(name, own) == 0) return true;
            if (fstatat(fd, name, &other, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) seen = PendingFile::unsure;  // gone meanwhile: no name of it
                return true;
            }
            // Hard links to one file share device and inode, so an entry that differs in either is
            // another file.
            if (other.st_dev != st.st_dev || other.st_ino != st.st_ino) return true;
            if (is_name_hash(name)) {
                seen = PendingFile::unusable;
                return false;
            }
            // The walk goes on, since a later entry may still be a store file's name and turn the
            // answer into unusable.
            seen = PendingFile::unsure;
            return true;
        });
    return read_through ? seen : PendingFile::unsure;
}

// Here the suffix follows the finished hash instead of being hashed with the name. The pending
// file thus lies beside its target, and a rename can replace the target within one directory.
uint32_t pending_path(const char (&path)[path_size], char (&out)[path_size]) {
    int n = std::snprintf(out, sizeof out, "%s%.*s", path, static_cast<int>(pending_suffix.size()),
                          pending_suffix.data());
    if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
        DOV_ERR("path too long for %s\n", path);
        return KRO_ERROR_STRING_COPY;
    }
    return KRO_SUCCESS;
}

}  // namespace

// Sorts what lies at a pending path without opening it. Links and directories, files of another
// owner and files longer than open_record accepts are all unusable.
PendingFile pending_file(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return PendingFile::absent;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || static_cast<uint64_t>(st.st_size) > max_record_len)
        return PendingFile::unusable;
    // Only the rare file with several names costs a look through the directory.
    return st.st_nlink == 1 ? PendingFile::file : other_names(path, st);
}

// The data path must be built before the pending path, which extends it. On an error f may be
// partly filled and must not be used.
uint32_t object_files(const dov_session *s, std::string_view name, ObjectFiles &f) {
    uint32_t rc;
    if ((rc = name_path(s, name, attr_suffix, f.attr)) != KRO_SUCCESS ||
        (rc = name_path(s, name, "", f.data)) != KRO_SUCCESS)
        return rc;
    return pending_path(f.data, f.data_pending);
}

uint32_t list_files(const dov_session *s, ListFiles &f) {
    // The list is found by hashing the application's name with its suffix, just as an object's
    // files are, which is why name_collides has to exist.
    uint32_t rc = name_path(s, bounded(s->app_name, sizeof s->app_name), namelist_suffix, f.list);
    return rc == KRO_SUCCESS ? pending_path(f.list, f.pending) : rc;
}

// An absent file counts as removed, so repeating the call does no harm. The first failure stops
// the loop, and the attribute file is left alone.
uint32_t discard_leftovers(const ObjectFiles &f) {
    for (const char *path : {f.data, f.data_pending}) {
        if (!remove_file(path)) {
            DOV_ERR("couldn't delete so file %s\n", path);
            return KRO_ERROR_FAILURE;
        }
    }
    return KRO_SUCCESS;
}

bool name_collides(const dov_session *s, std::string_view name) {
    const std::string_view app = bounded(s->app_name, sizeof s->app_name);
    // An object called "a.kroAttr" would get the attribute path of object "a" as its data path.
    // For the list, the length test demands an exact match: with application "testapp",
    // "testapp.namelist" (7 + 9 = 16 characters) collides, while "testapp.old.namelist" (20)
    // passes although both its ends match.
    return name.ends_with(attr_suffix) || (name.size() == app.size() + namelist_suffix.size() &&
                                           name.starts_with(app) && name.ends_with(namelist_suffix));
}

uint32_t refuse_colliding(const dov_session *s, std::string_view name) {
    if (!name_collides(s, name)) return KRO_SUCCESS;
    // The explicit precision is needed because a string_view need not end in a null byte.
    DOV_ERR("object name %.*s would name a file of the store itself\n", static_cast<int>(name.size()), name.data());
    return KRO_ERROR_INVALID_PARM;
}

}  // namespace dov
