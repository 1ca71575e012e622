// The machine-wide directory "qdt_buffers": the names of every trace buffer.
#include <qel/qel_shm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "errno_values.h"
#include "trace_buffer.h"

namespace qel::trace {
namespace {

// Keeps the names of trace buffers in one shared segment that is mapped only for the length of a
// call. DirectoryMap opens the segment, or creates it with init_directory as the initialiser, and
// closes it at scope end. No lock guards the entries: a writer moves an entry to kDirClaiming by
// atomic exchange, edits the name and then stores kDirInUse or kDirFree. Lookups and the listing
// read names only from entries they saw in use.
int init_directory(qel_shm_segment *view, void *, uint32_t length, uint32_t) {
    if (view == nullptr || view->addr == nullptr || length < sizeof(Directory)) return EINVAL;
    auto *d = static_cast<Directory *>(view->addr);
    std::memset(d, 0, sizeof *d);
    d->magic = kDirectoryMagic;
    d->count = kDirectoryEntries;
    d->count2 = kDirectoryEntries;
    d->zero = 0;
    return 0;
}

// The directory mapped for the length of one operation.
class DirectoryMap {
public:
    DirectoryMap() {
        rc_ = qel_shm_safe_open(kDirectoryName, QEL_SHM_SAFE_CREATE, sizeof(Directory),
                                kDirectoryLabel, init_directory, nullptr, 0, &seg_);
        // The length is tested first, because the magic may be read only when the mapping holds a
        // whole Directory. Setting rc_ after the close keeps the destructor from closing the
        // mapping a second time.
        if (rc_ == 0 && (seg_.length < sizeof(Directory) ||
                         load_word(get()->magic, std::memory_order_relaxed) != kDirectoryMagic)) {
            qel_shm_close(&seg_);
            rc_ = 14;
        }
    }
    ~DirectoryMap() {
        if (rc_ == 0) qel_shm_close(&seg_);
    }
    DirectoryMap(const DirectoryMap &) = delete;
    DirectoryMap &operator=(const DirectoryMap &) = delete;

    int rc() const { return rc_; }
    Directory *get() const { return static_cast<Directory *>(seg_.addr); }

private:
    qel_shm_segment seg_{};
    int rc_;
};

// Comparing the lengths first keeps a mere prefix from matching and memcmp within the entry.
// strnlen bounds the scan because other processes write these bytes and a NUL is not certain.
bool same_name(const DirectoryEntry &e, std::string_view name) {
    return strnlen(e.name, QEL_DT_NAME_MAX) == name.size() &&
           std::memcmp(e.name, name.data(), name.size()) == 0;
}

}  // namespace

int directory_add(std::string_view name) noexcept {
    if (name.empty() || name.size() >= QEL_DT_NAME_MAX) return EINVAL;
    DirectoryMap dir;
    if (dir.rc() != 0) return dir.rc();
    DirectoryEntry *entries = dir.get()->entries;
    // A creator that died after listing the name, and a process taking over
    // its initialisation, must not list it twice.
    for (uint32_t i = 0; i < kDirectoryEntries; ++i) {
        if (load_word(entries[i].state) == kDirInUse && same_name(entries[i], name)) return 0;
    }
    for (uint32_t i = 0; i < kDirectoryEntries; ++i) {
        // A failed exchange overwrites expected with the state it found, so it has to be set
        // afresh for each entry.
        uint32_t expected = kDirFree;
        if (!shared_word(entries[i].state)
                 .compare_exchange_strong(expected, kDirClaiming, std::memory_order_acq_rel))
            continue;
        std::memset(entries[i].name, 0, sizeof entries[i].name);
        std::memcpy(entries[i].name, name.data(), name.size());
        // The release store comes after the copy, so a process whose acquire load sees kDirInUse
        // also sees the whole name.
        shared_word(entries[i].state).store(kDirInUse, std::memory_order_release);
        return 0;
    }
    return ENOSPC;
}

int directory_remove(std::string_view name) noexcept {
    DirectoryMap dir;
    if (dir.rc() != 0) return dir.rc();
    DirectoryEntry *entries = dir.get()->entries;
    for (uint32_t i = 0; i < kDirectoryEntries; ++i) {
        uint32_t expected = kDirInUse;
        // The walk goes on after freeing an entry, so a name that was listed twice would lose
        // both.
        if (load_word(entries[i].state) != kDirInUse || !same_name(entries[i], name)) continue;
        if (!shared_word(entries[i].state)
                 .compare_exchange_strong(expected, kDirClaiming, std::memory_order_acq_rel))
            continue;
        std::memset(entries[i].name, 0, sizeof entries[i].name);
        shared_word(entries[i].state).store(kDirFree, std::memory_order_release);
    }
    return 0;
}

}  // namespace qel::trace

using namespace qel::trace;

extern "C" QEL_API int qel_dt_buffer_get_names(qel_dt_names_fn callback, void *user) {
    if (callback == nullptr) return EINVAL;
    DirectoryMap dir;
    if (dir.rc() != 0) return dir.rc();
    DirectoryEntry *entries = dir.get()->entries;
    uint32_t in_use = 0;
    for (uint32_t i = 0; i < kDirectoryEntries; ++i)
        if (load_word(entries[i].state) == kDirInUse) ++in_use;

    using Name = char[QEL_DT_NAME_MAX];
    // At least one element is requested because calloc may return null for a zero size, which
    // would be taken for ENOMEM. An empty directory thus still reaches the callback, with count 0.
    std::unique_ptr<Name[], decltype(&std::free)> names(
        static_cast<Name *>(std::calloc(in_use == 0 ? 1 : in_use, sizeof(Name))), &std::free);
    if (!names) return ENOMEM;
    // Entries may change while we copy: take at most what we counted, each
    // one terminated within its 128 bytes.
    uint32_t count = 0;
    for (uint32_t i = 0; i < kDirectoryEntries && count < in_use; ++i) {
        if (load_word(entries[i].state) != kDirInUse) continue;
        size_t len = strnlen(entries[i].name, QEL_DT_NAME_MAX - 1);
        std::memcpy(names[count], entries[i].name, len);
        names[count][len] = '\0';
        ++count;
    }
    // The array is freed on return, so the callback must copy the names it wants to keep. Its
    // result is passed on unchanged.
    return callback(names.get(), count, user);
}
