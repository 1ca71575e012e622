// Directories of the platform layer, and the check that nobody else can swap
// what lies in the working directory.
#include "dir_setup.h"

#include <wob/ch_trace.h>

#include <qel/qel_ppm.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "unique_fd.h"

namespace wob::pf {

namespace {

// Tests point the root elsewhere; empty in production.
constexpr const char *kRootTunable = "wob.pf.root";

// The value is copied into a string; a null one is turned into an empty string, since std::string
// must not be built from null.
std::string root() {
    const char *r = "";
    qel_ppm_get_string(kRootTunable, "", &r);
    return r == nullptr ? std::string() : std::string(r);
}

// stat follows symbolic links, so a link to a directory counts here, whereas open_work_dir refuses
// one below the root.
bool is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir with an exact mode (the umask would clear the sticky and other bits).
bool make_dir(const std::string &path, mode_t mode) {
    // mkdir fails on an existing path, so the chmod reaches only a directory just made here.
    if (::mkdir(path.c_str(), mode) != 0) return false;
    return ::chmod(path.c_str(), mode) == 0;
}

// Creates the missing directories of path, parents first, each 0755.
bool make_dirs(const std::string &path) {
    // Each '/' after the first ends one prefix: "/software/dapo/QX/" gives "/software",
    // "/software/dapo" and "/software/dapo/QX". Without the trailing slash the last one would not
    // be made. EEXIST may also mean a plain file, so is_dir decides at the end.
    for (std::size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
        const std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return is_dir(path);
}

}  // namespace

std::string rooted(std::string_view path) { return root() + std::string(path); }

bool owned_safely(const struct stat &st) {
    // The sticky bit earns no exception: mode 0755 passes, 01777 does not.
    return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int open_work_dir(std::string *refused) {
    std::string path = root();
    qel::UniqueFd fd(::open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string_view rest = kWorkDir;
    for (;;) {
        struct stat st;
        // The check is made on the open descriptor from which the next openat starts, so a
        // directory renamed or replaced meanwhile cannot slip in between.
        if (!fd || ::fstat(fd.get(), &st) != 0 || !owned_safely(st)) break;
        // At the end of the path find_first_not_of gives npos, which min cuts to the remaining
        // size; rest then becomes empty and the walk is done.
        rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
        if (rest.empty()) return fd.release();
        const std::string name(rest.substr(0, rest.find('/')));
        rest.remove_prefix(name.size());
        // path serves only the report; extended before the open, it names the component that
        // fails.
        path += "/" + name;
        // openat runs before reset closes the parent descriptor it uses.
        fd.reset(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    fd.reset();
    if (refused != nullptr) *refused = path.empty() ? "/" : path;
    return -1;
}

}  // namespace wob::pf

int ch_pf_dir_setup() {
    using namespace wob::pf;
    CH_TRACE(TRANS, TRACE, "create wob directory");
    const std::string tmp = rooted(kTmpDir);
    bool made_tmp = false;
    if (!is_dir(tmp)) {
        CH_TRACE(TRANS, TRACE, "directory \"%s\" create", tmp.c_str());
        if (!make_dir(tmp, 01777)) {
            CH_TRACE(TRANS, ERROR, "fail to create dir \"%s\"", tmp.c_str());
            return 1;
        }
        made_tmp = true;
    }
    const std::string work = rooted(kWorkDir);
    if (is_dir(work)) return 0;
    CH_TRACE(TRANS, TRACE, "directory \"%s\" create", work.c_str());
    if (make_dirs(work)) return 0;
    CH_TRACE(TRANS, ERROR, "fail to create dir \"%s\"", work.c_str());
    // Undoes only a temporary directory made by this call; rmdir leaves it if something has been
    // put in it.
    if (made_tmp) ::rmdir(tmp.c_str());
    return 1;
}
