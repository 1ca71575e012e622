// Helpers shared by the sources of libzarvodov.
#pragma once

#include <zarvodov/zarvodov.h>

#include <openssl/crypto.h>

#include <openssl/types.h>

#include <cstdint>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "store_file.h"
#include "unique_fd.h"

#define DOV_ERR(...) kro_platform_debug(KRO_DEBUG_ERROR, __VA_ARGS__)
// A missing or bad argument: one line with the operation's name, and 259.
#define DOV_BAD_PARM() ::dov::bad_parm(__func__, __LINE__)

namespace dov {

inline constexpr size_t path_size = 4096;
inline constexpr int layout_level = 1;  // the one level below the storage directory

inline uint32_t bad_parm(const char *func, int line) {
    DOV_ERR("%s %d: KRO_ERROR_INVALID_PARM\n", func, line);
    return KRO_ERROR_INVALID_PARM;
}

// A wipe the compiler cannot drop.
inline void wipe(void *p, size_t n) {
    if (p && n) OPENSSL_cleanse(p, n);
}

struct Free {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using CPtr = std::unique_ptr<T, Free>;

// A malloc'd record whose plaintext is wiped before it is freed.
template <class T>
struct WipeFree {
    void operator()(T *p) const {
        wipe(p, sizeof(T));
        std::free(p);
    }
};
template <class T>
using SecretPtr = std::unique_ptr<T, WipeFree<T>>;

// A malloc'd buffer of secret bytes: wiped before it is freed.
class SecretBuf {
public:
    SecretBuf() = default;
    SecretBuf(unsigned char *p, size_t n) : p_(p), n_(n) {}
    explicit SecretBuf(size_t n) : p_(static_cast<unsigned char *>(std::malloc(n ? n : 1))), n_(p_ ? n : 0) {}
    ~SecretBuf() { reset(); }
    SecretBuf(const SecretBuf &) = delete;
    SecretBuf &operator=(const SecretBuf &) = delete;
    SecretBuf(SecretBuf &&o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
    SecretBuf &operator=(SecretBuf &&o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_, n_ = o.n_;
            o.p_ = nullptr, o.n_ = 0;
        }
        return *this;
    }

    unsigned char *get() const { return p_; }
    size_t size() const { return n_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands the buffer to the caller, who then owns it.
    unsigned char *release() {
        unsigned char *p = p_;
        p_ = nullptr, n_ = 0;
        return p;
    }
    void reset() {
        wipe(p_, n_);
        std::free(p_);
        p_ = nullptr, n_ = 0;
    }

private:
    unsigned char *p_ = nullptr;
    size_t n_ = 0;
};

// Lowercase hexadecimal, two characters per byte, and a terminator.
inline void to_hex(const unsigned char *bytes, size_t n, char *out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

// A session is usable while its cookie is the live context's.
inline bool session_valid(const dov_session *s) { return s->cookie != 0 && s->cookie == active; }

// 1 for a usable session, else 256 with its line.
inline uint32_t check_session(const dov_session *s) {
    if (session_valid(s)) return KRO_SUCCESS;
    DOV_ERR("Invalid session\n");
    return KRO_ERROR_INVALID_SESSION;
}

// The text of a fixed-size name field: up to its first NUL, at most max bytes.
inline std::string_view bounded(const char *s, size_t max) { return {s, strnlen(s, max)}; }

// "S/1/<application directory>/<file hash>" into out.
uint32_t store_path(const dov_session *s, const char *file_hash, char (&out)[path_size]);
// "S/1/<application directory>" into out.
uint32_t app_dir_path(const dov_session *s, char (&out)[path_size]);
// The path of the file for name + suffix (hashed) in the application's directory.
uint32_t name_path(const dov_session *s, std::string_view name, std::string_view suffix, char (&out)[path_size]);
// Anything at the path, a link included (links are never followed).
bool path_exists(const char *path);
// Which file stands at a path (not following a link): its device and inode.
// A file written or moved there since, or removed, has another mark; the
// same file changed in place keeps its mark.
struct FileMark {
    bool present = false;
    uint64_t dev = 0, ino = 0;
    bool operator==(const FileMark &) const = default;
};
FileMark file_mark(const char *path);

// The pad rule of the record: data below short_data pads to one range of
// record lengths, longer data takes a pad of long_pad_base to
// long_pad_base + pad_spread - 1 bytes.
inline constexpr uint32_t short_data = 2048;
inline constexpr uint32_t pad_spread = 2032;
inline constexpr uint32_t long_pad_base = 16;
// The longest record the store writes for up to n data bytes.
constexpr uint32_t longest_record(uint32_t n) {
    return (n < short_data ? short_data : n) + long_pad_base + pad_spread - 1 + DOV_RECORD_OVERHEAD;
}

// A name list holds at most this many names: kroc_so_list counts in 16 bits.
inline constexpr uint32_t max_names = UINT16_MAX;
inline constexpr uint32_t slot_size = DOV_OBJECT_NAME_MAX;
// No file the store writes is longer: the largest name list (the largest
// object's data file is shorter). A longer file is refused unread.
inline constexpr uint32_t max_record_len =
    longest_record(max_names * slot_size > DOV_OBJECT_MAX_SIZE ? max_names * slot_size : DOV_OBJECT_MAX_SIZE);

// Seals and opens records with the session key.
uint32_t seal(const dov_session *s, const unsigned char *data, uint32_t n, CPtr<unsigned char> &record,
              uint32_t &record_len);
// Opens a record in its own buffer: on success the buffer holds the n data
// bytes and zeros behind them; on failure it is wiped and freed.
uint32_t open_record(const dov_session *s, SecretBuf &record, uint32_t &n);
// A whole file through the file-read hook, in a buffer wiped when freed.
// Nothing at the path is 1793, and so is a file that went from it before the
// hook could read it (a writer moved or removed it), whatever stands there
// by then. A file that fails while it still stands there is read once more,
// and that result is returned.
uint32_t read_record(const char *path, SecretBuf &record);

// Object names as the caller gives them (hashed whole) and as the store keeps them.
inline constexpr size_t name_arg_bound = 4096;
inline std::string_view object_name(const char *name) { return bounded(name, name_arg_bound); }

inline constexpr std::string_view attr_suffix = ".kroAttr";
inline constexpr std::string_view namelist_suffix = ".namelist";
// A file's replacement while a change is under way lies beside it, named
// with this added: never a name hash, nor a write hook's temporary file.
inline constexpr std::string_view pending_suffix = ".new";

// A name the store gives its files in an application's directory: a name
// hash, 56 lowercase hexadecimal characters.
inline bool is_name_hash(std::string_view name) {
    return name.size() == DOV_NAME_HASH_SIZE - 1 && name.find_first_not_of("0123456789abcdef") == name.npos;
}

// What lies at a pending replacement's path: nothing; a file a write of the
// store could have left (a regular file of this user, no longer than any
// file the store writes, with no other name in the application's directory:
// a snapshot's hard links lie elsewhere); anything else no write leaves (a
// link, another file of the store under a second name, a directory, a FIFO,
// another user's file, a longer one), which is never opened; or a file with
// another name there that is none of the store's, or whose other names could
// not be looked for (unsure): never opened, and changes refuse on it.
enum class PendingFile { absent, file, unusable, unsure };
PendingFile pending_file(const char *path);

// The files of one object: its attribute file, its data file and the data
// file's pending replacement.
struct ObjectFiles {
    char attr[path_size], data[path_size], data_pending[path_size];
};
uint32_t object_files(const dov_session *s, std::string_view name, ObjectFiles &f);
// The application's name list and its pending replacement.
struct ListFiles {
    char list[path_size], pending[path_size];
};
uint32_t list_files(const dov_session *s, ListFiles &f);
// Removes what a name's earlier object left behind (a death in its delete):
// only while the name has no attribute file.
uint32_t discard_leftovers(const ObjectFiles &f);

// A name whose data file would be another file of the store: one ending in
// the attribute suffix, or the application's name-list name. 259 with a line
// for such a name, else 1.
bool name_collides(const dov_session *s, std::string_view name);
uint32_t refuse_colliding(const dov_session *s, std::string_view name);

// Who may own a directory of the store and how open it may be.
enum class DirRule {
    shared,   // any owner (applications of one group share it), not writable by others
    private_  // the user's, no group or other bits
};
// Opens a directory (relative to at_fd) without following a link in its last
// component and checks it against the rule; -1 with errno set otherwise
// (EPERM for a directory that fails the rule).
int open_dir_checked(int at_fd, const char *path, DirRule rule);
// Calls fn with the directory's descriptor and each name in it but "." and
// "..", until fn returns false; takes the descriptor. False when the
// directory is not open or could not be read through.
bool for_each_entry(qel::UniqueFd dir, const std::function<bool(int dir_fd, const char *name)> &fn);
// Removes from the application's directory the default write hook's
// temporary files whose writer is gone (killed before its rename), and
// those bearing this process's id while no write of it is under way (a
// predecessor with the same id left them): regular files only, never a live
// writer's.
void remove_dead_writers_files(const char *dir);

// The failure lines of one digest's steps (init takes the code as "0x%x").
struct DigestLines {
    const char *create, *init, *update, *final, *length;
};
// The digest of the parts, in order, into out_len bytes of out.
uint32_t digest(const EVP_MD *md, std::initializer_list<std::string_view> parts, const DigestLines &lines,
                unsigned char *out, unsigned out_len);

// The stored record of the named object. A record that names another object
// is refused with 1792, and *foreign (when given) says so.
uint32_t load_attr(dov_session *s, const char *name, SecretPtr<dov_object_attr> &attr, bool *foreign);
// Loads an object's record, with the caller's line for a failure.
uint32_t load_attr_for(dov_session *s, const char *name, SecretPtr<dov_object_attr> &attr);

// Writes an object's attribute file content at the path.
uint32_t save_attr_at(dov_session *s, const char *path, const dov_object_attr *attr);

// Name-list nodes, freed in a chain.
void free_names(dov_name_node *head);

// An application's name list in memory: its 32-byte slots in file order,
// with room for one more.
class NameList {
public:
    size_t size() const { return count_; }
    std::string_view name(size_t i) const { return bounded(slot(i), slot_size); }
    const unsigned char *slots() const { return buf_.get(); }
    bool contains(std::string_view name) const;
    // Drops every slot holding the name; true when there was one.
    bool drop(std::string_view name);
    void push_front(std::string_view name);
    void push_back(std::string_view name);
    void reverse();
    void sort();
    // The first count slots of the bytes (none for nullptr), with room for room more.
    bool assign(const unsigned char *slots, size_t count, size_t room = 1);
    // The tag of the record the list was loaded from (zeros for none): every
    // write of a list file seals it under a new IV, so another write's differs.
    const unsigned char *tag() const { return tag_; }
    void set_tag(const unsigned char *tag) { std::memcpy(tag_, tag, sizeof tag_); }

private:
    const char *slot(size_t i) const { return reinterpret_cast<const char *>(buf_.get()) + i * slot_size; }
    void put(size_t i, std::string_view name);
    SecretBuf buf_;
    size_t count_ = 0;
    unsigned char tag_[DOV_RECORD_TAG_SIZE] = {};
};
// An absent list is 1793, and leaves the list empty (with its room).
uint32_t load_list(dov_session *s, const char *path, NameList &list);
uint32_t save_list(dov_session *s, const char *path, const NameList &list);
// Puts the name in front of the list; with replace, drops its other entries.
uint32_t namelist_add(dov_session *s, std::string_view name, bool replace);
// Removes every entry equal to the name; removes the file when none is left.
// *removed (when given) says whether the list held it.
uint32_t namelist_remove(dov_session *s, std::string_view name, bool *removed = nullptr);

// A rename that a whole new name list records and nobody has finished yet.
struct PendingRename {
    bool pending = false;
    char from[DOV_OBJECT_NAME_MAX + 1] = {}, to[DOV_OBJECT_NAME_MAX + 1] = {};
};
// What lies beside the list when no rename is pending there: nothing, a
// file no rename wrote (a change drops it), or one that is unsure (a change
// refuses).
enum class StrayList { none, drop, keep };
// Looks for one beside the list; *next (when given) gets the new list.
uint32_t find_pending_rename(dov_session *s, const ListFiles &f, PendingRename &r, NameList *next = nullptr,
                             StrayList *stray = nullptr);
uint32_t find_pending_rename(dov_session *s, PendingRename &r);
// Finishes a rename whose new name list was written (a process died before
// it ended), drops a stray pending list and refuses on an unsure one; every
// call that changes objects runs it first.
uint32_t settle_rename(dov_session *s);
// The named object's record as readers see the store, a pending rename
// counted in; *files (when given) gets the files that hold its data.
uint32_t load_seen_attr(dov_session *s, const char *name, const PendingRename &r, SecretPtr<dov_object_attr> &attr,
                        ObjectFiles *files = nullptr);
// Renames the object: from the new list's write on, it has happened.
uint32_t rename_object(dov_session *s, const ListFiles &lists, NameList &list, std::string_view from,
                       std::string_view to);

// What an object's pending data file holds against its recorded length.
enum class PendingData {
    absent,
    matches,     // the recorded data: plain holds it
    stale,       // another length, a file no write finished, or one no write leaves
    unsure,      // unread: a file with a second name that may be another's
    unreadable   // there, but not read: rc says why
};
PendingData check_pending_data(dov_session *s, const char *path, uint32_t data_len, SecretBuf &plain, uint32_t &n,
                               uint32_t &rc);
// Puts a pending data file that matches the record in place of the data
// file, removes one that does not, and refuses on an unsure one.
uint32_t settle_data(dov_session *s, const ObjectFiles &f, uint32_t data_len);

}  // namespace dov
