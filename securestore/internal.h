// Helpers shared by the sources of libzarvodov.
#pragma once

#include <zarvodov/zarvodov.h>

#include <openssl/crypto.h>

#include <openssl/types.h>

#include <cstdint>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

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
// The path of the file for name + suffix (hashed) in the application's directory.
uint32_t name_path(const dov_session *s, std::string_view name, std::string_view suffix, char (&out)[path_size]);
// Anything at the path, a link included (links are never followed).
bool path_exists(const char *path);

// Seals and opens records with the session key.
uint32_t seal(const dov_session *s, const unsigned char *data, uint32_t n, CPtr<unsigned char> &record,
              uint32_t &record_len);
// Opens a record in its own buffer: on success the buffer holds the n data
// bytes and zeros behind them; on failure it is wiped and freed.
uint32_t open_record(const dov_session *s, SecretBuf &record, uint32_t &n);

// Object names as the caller gives them (hashed whole) and as the store keeps them.
inline constexpr size_t name_arg_bound = 4096;
inline std::string_view object_name(const char *name) { return bounded(name, name_arg_bound); }

inline constexpr std::string_view attr_suffix = ".kroAttr";
inline constexpr std::string_view namelist_suffix = ".namelist";

// Who may own a directory of the store and how open it may be.
enum class DirRule {
    shared,   // any owner (applications of one group share it), not writable by others
    private_  // the user's, no group or other bits
};
// Opens a directory (relative to at_fd) without following a link in its last
// component and checks it against the rule; -1 with errno set otherwise
// (EPERM for a directory that fails the rule).
int open_dir_checked(int at_fd, const char *path, DirRule rule);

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

// Name-list nodes, freed in a chain.
void free_names(dov_name_node *head);
// Removes every entry equal to the name; removes the file when none is left.
uint32_t namelist_remove(dov_session *s, std::string_view name);

}  // namespace dov
