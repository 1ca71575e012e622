// The persisted configuration document, "./ch_config".
#include <wob/ch_pf_config.h>
#include <wob/ch_trace.h>

#include "common/fd_io.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *kConfigFile = "./ch_config";
constexpr const char *kConfigName = "ch_config";

// Filter handed to remove_stale_temps; it compares the bare name, without the "./" of kConfigFile.
bool is_config(std::string_view name) { return name == kConfigName; }

// A save killed before its rename left its temporary copy: those of writers
// that are gone go, at start-up and before each save.
void remove_stale_copies(int dir) { wob::remove_stale_temps(dir, is_config); }

}  // namespace

// For callers that need no result: a failure shows only in the trace.
WOB_PF_API void ch_pf_save_config(const char *text) { ch_pf_save_config_rc(text); }

// Returns 0 once the new file is in place, 26 for a null text and 1 for any other failure.
WOB_PF_API int ch_pf_save_config_rc(const char *text) {
    CH_TRACE(API, TRACE, "save call-home configuration");
    if (text == nullptr) return 26;
    // A new file takes the old one's place only once it is whole on disk.
    qel::UniqueFd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Clean-up and replacement share one directory descriptor, so both act on the same directory
    // even if the working directory changes in between.
    if (dir) remove_stale_copies(dir.get());
    // A directory that cannot be opened is folded into kCreateFailed, so the switch reports it
    // like a file that cannot be created.
    const wob::Replaced r = !dir ? wob::Replaced::kCreateFailed
                                 : wob::replace_file(dir.get(), kConfigName, text, 0600);
    dir.reset();
    switch (r) {
    case wob::Replaced::kDone:
        return 0;
    case wob::Replaced::kCreateFailed:
        CH_TRACE(API, ERROR, "fail to open call-home config file");
        break;
    case wob::Replaced::kWriteFailed:
        CH_TRACE(API, ERROR, "call-home config was partially saved");
        break;
    case wob::Replaced::kRenameFailed:
        CH_TRACE(API, ERROR, "fail to replace call-home config file");
        break;
    }
    return 1;
}

// *text is written only after a complete read; on every failure it keeps the caller's value, so
// the caller must set it beforehand. The buffer comes from calloc and passes to the caller to
// free.
WOB_PF_API void ch_pf_load_config(char **text) {
    CH_TRACE(API, TRACE, "load call-home configuration");
    if (text == nullptr) return;
    // The service loads its configuration once, at start-up.
    if (const qel::UniqueFd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) remove_stale_copies(dir.get());
    qel::UniqueFd fd(open(kConfigFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        CH_TRACE(API, TRACE, "Could not open config file.");
        return;
    }
    struct stat st{};
    // A directory can also be opened read-only, but only a regular file's st_size says how many
    // bytes to read.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        CH_TRACE(API, ERROR, "Fail to get file size.");
        return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // The extra zeroed byte terminates the text; an empty file thus gives an empty string, not a
    // null pointer.
    char *buf = static_cast<char *>(std::calloc(size + 1, 1));
    if (buf == nullptr) {
        CH_TRACE(API, ERROR, "Fail to calloc for file content.");
        return;
    }
    size_t got = 0;
    // Short reads are continued. End of file before size bytes, as when the file shrank after
    // fstat, leaves the loop and is caught by the check below.
    while (got < size) {
        const ssize_t r = read(fd.get(), buf + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    fd.reset();
    if (got < size) {
        CH_TRACE(API, ERROR, "Fail to read, only read in %zu bytes.", got);
        std::free(buf);
        return;
    }
    *text = buf;
}
