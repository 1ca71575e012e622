/*
 * Keeps signature documents on disk, one "<id>.ds" file per signature in a single directory.
 * Saves, replacements and deletions are only queued here, and the file queue's handler later calls
 * the disk functions below to carry them out, so callers do not wait for the disk. Reads bypass
 * the queue and may therefore still see the state before a pending command. The directory path is
 * shared by all of this and must be set before the first command or read.
 */
#include "ds/store/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include "common/fd_io.h"
#include "ds/alloc.h"
#include "ds/command_queue.h"
#include "ds/result.h"
#include "unique_fd.h"

namespace wob::ds {
namespace {

// Set once on the engine thread before any file is read or written.
char g_ds_path[DS_PATH_MAX + 1];

// Sent as the opcode of a file command, so these values must agree with the DS_FILE_CMD_ constants
// that ds_file_queue_handle switches on.
enum FileCmd : int32_t { kWrite = 0, kRemove = 1 };

using Text = std::unique_ptr<char, decltype(&free)>;

// Loops because read may return fewer bytes than asked. End of file also counts as success, so the
// caller must compare *got with n to notice a short file.
bool read_all(int fd, char *out, std::size_t n, std::size_t *got) {
    *got = 0;
    while (*got < n) {
        const ssize_t r = ::read(fd, out + *got, n - *got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r == 0;
        *got += static_cast<std::size_t>(r);
    }
    return true;
}

// kOk means only that the command was handed to the queue, not that anything reached the disk. The
// text is copied, so the caller keeps its own buffer.
uint32_t file_queue_write(const ds_info_t *info, const char *text, uint32_t len) {
    if (text == nullptr) {
        CH_TRACE(DS, ERROR, "Could not save NULL buf into ds file");
        return kNullFileText;
    }
    // A zero length still needs a non-null copy: the disk write refuses null text, while "" with
    // length 0 yields an empty file.
    char *copy = len == 0 ? copy_text("") : copy_text(text, len);
    if (copy == nullptr) {
        CH_TRACE(DS, ERROR, "not enough memory");
        return kNoMemory;
    }
    call_home_ds_file_cmd_send(kWrite, info->id, copy, static_cast<int32_t>(len));
    return kOk;
}

}  // namespace

const char *ds_path() { return g_ds_path; }

void ds_path_set(const char *path) { snprintf(g_ds_path, sizeof g_ds_path, "%s", path); }

}  // namespace wob::ds

using namespace wob::ds;

extern "C" {

void call_home_ds_file_path_init(void) {
    char path[DS_PATH_MAX + 1];
    ch_pf_get_ds_path(path, sizeof path);
    ds_path_set(path);
    CH_TRACE(DS, TRACE, "Get ds path as %s", g_ds_path);
}

// Returns the length the full path needs, as snprintf does, so a result above DS_PATH_MAX means
// out was cut short. out must hold DS_PATH_MAX + 1 bytes.
int call_home_ds_file_path_compose(char *out, const char *id) {
    return snprintf(out, DS_PATH_MAX + 1, "%s/%s.ds", g_ds_path, id);
}

// The caller owns the returned text and releases it with free; null stands for every failure.
char *call_home_ds_file_read(const char *path) {
    CH_TRACE(DS, TRACE, "Read in file %s", path);
    // No link followed, no FIFO or device waited on: only regular files.
    qel::UniqueFd f(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) {
        CH_TRACE(DS, TRACE, "Fail to open file, %d", errno);
        return nullptr;
    }
    struct stat st;
    // Checked on the open descriptor, so the type and size belong to the very file that is read,
    // even if the path is replaced meanwhile.
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > DS_FILE_MAX) {
        CH_TRACE(DS, ERROR, "Fail to get file size");
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // The extra zeroed byte terminates the text, as the read fills at most size bytes.
    Text buf(static_cast<char *>(alloc_zeroed(size + 1)), &free);
    if (!buf) return nullptr;
    std::size_t got = 0;
    if (!read_all(f.get(), buf.get(), size, &got) || got != size) {
        CH_TRACE(DS, ERROR, "Fail to read in file with %d bytes, only read in  %d bytes.",
                 static_cast<int>(size), static_cast<int>(got));
        return nullptr;
    }
    return buf.release();
}

uint32_t call_home_ds_file_save(const ds_info_t *info, const char *text, uint32_t len) {
    return file_queue_write(info, text, len);
}

uint32_t call_home_ds_file_replace(const ds_info_t *info, const char *text, uint32_t len) {
    return file_queue_write(info, text, len);
}

void call_home_ds_file_del(const ds_info_t *info) {
    call_home_ds_file_cmd_send(kRemove, info->id, nullptr, 0);
}

int call_home_ds_file_sync_update(void) { return 0; }

// Returns 0 when the directory exists or was made. EEXIST from mkdir is tolerated because another
// caller may create it after the stat; a directory found by the stat keeps its mode.
int create_ds_dir(void) {
    struct stat st;
    if (::stat(g_ds_path, &st) != 0) {
        // The mode whatever the umask.
        if ((::mkdir(g_ds_path, 0744) != 0 && errno != EEXIST) || ::chmod(g_ds_path, 0744) != 0) {
            CH_TRACE(DS, ERROR, "make DS dir %s failed", g_ds_path);
            return 1;
        }
        CH_TRACE(DS, TRACE, "successfully created DS dir %s", g_ds_path);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) return 0;
    CH_TRACE(DS, ERROR, "file with name %s already exist", g_ds_path);
    return 1;
}

int call_home_ds_disk_file_write(const char *id, const char *text, int32_t len) {
    char path[DS_PATH_MAX + 1];
    // The composed path serves the length check and the traces; the write itself goes through the
    // directory descriptor and the bare file name.
    if (call_home_ds_file_path_compose(path, id) > DS_PATH_MAX) return 1;
    CH_TRACE(DS, TRACE, "Write to DS file %s", path);
    if (create_ds_dir() != 0) return 1;
    if (text == nullptr || len < 0) return 1;
    // Never reads past the terminator, which is written when len leaves room: "abc" with len 10
    // gives 4 bytes, with len 3 just the 3 letters.
    const std::size_t n = std::min(strlen(text) + 1, static_cast<std::size_t>(len));
    qel::UniqueFd dir(::open(g_ds_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = std::string(id) + ".ds";
    // A crash mid-write leaves the old file whole: the new one goes in by rename.
    switch (!dir ? wob::Replaced::kCreateFailed
                 : wob::replace_file(dir.get(), name.c_str(), std::string_view(text, n), 0644)) {
    case wob::Replaced::kDone:
        return 0;
    case wob::Replaced::kCreateFailed:
        CH_TRACE(DS, ERROR, "Open DS file %s failed", path);
        return 1;
    case wob::Replaced::kWriteFailed:
    case wob::Replaced::kRenameFailed:
        break;
    }
    CH_TRACE(DS, ERROR, "Write to DS file failed, write %d, shoule write %d", 0, static_cast<int>(n));
    return 1;
}

int call_home_ds_disk_file_remove(const char *id) {
    char path[DS_PATH_MAX + 1];
    if (call_home_ds_file_path_compose(path, id) > DS_PATH_MAX) return 1;
    CH_TRACE(DS, TRACE, "Remove DS file %s", path);
    // A file that is already gone counts as a failure too.
    if (::unlink(path) != 0) {
        CH_TRACE(DS, ERROR, "Remove DS file %s failed", path);
        return 1;
    }
    return 0;
}

}  // extern "C"
