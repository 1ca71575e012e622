// Composite error codes: the registry of subsystem tables, the library's own
// table, and decoding a code into its texts (per thread, so that returned
// texts need no lock).
#include <qel/qel_cerrno.h>

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include <qel/qel_mem.h>

#include "cerrno_map.h"

// The buffers are filled with snprintf bounded by sizeof, so they must stay arrays, not pointers.
// Longer texts are cut to 49 characters here and to 249 in code_buf.
static_assert(sizeof(((cerr_thread_info *)nullptr)->subsys_buf) == 50);
static_assert(sizeof(((cerr_thread_info *)nullptr)->err_buf) == 50);
static_assert(sizeof(((cerr_thread_info *)nullptr)->code_buf) == 250);

namespace {

constexpr const char *kUndecodable = "Unable to decode cerrno";
// Room for the fixed words of the message in cerr_strerror: its longer format has 33 characters
// besides the four texts, 34 with the terminator. Lengthening that format beyond 50 would cut
// messages short.
constexpr size_t kComposeSlack = 50;

// Written only by constructors, before any thread can decode.
qel_cerrno_node *g_modules = nullptr;

const qel_cerrno_code kInfraCodes[] = {
    {1, "Invalid args"},
    {2, "Corrupt data structure"},
    {3, "Could not allocate from heap"},
    {4, "Corrupt data structure in shared memory"},
    {5, "Could not allocate from shared memory"},
    {6, "Could not lock or unlock mutex"},
};

// num_codes follows from the table, so a new row in kInfraCodes needs no other change here.
qel_cerrno_info g_infra_info = {
    .reserved = 2,
    .name = "QEL Cerrno Infra",
    .subsys = QEL_CERRNO_SUBSYS,
    .num_codes = sizeof kInfraCodes / sizeof kInfraCodes[0],
    .codes = kInfraCodes,
    .ver_major = 1,
    .ver_minor = 0,
};

qel_cerrno_node g_infra_node = {QEL_CERRNO_NODE_MAGIC, nullptr, &g_infra_info};
bool g_infra_registered = false;

// Runs at load time. The list head, node and flag have constant initial values, so the order in
// which constructors of different modules run does not matter.
__attribute__((constructor)) void register_own_module() { qel_register_cerrno_module(); }

std::mutex g_key_mutex;
std::atomic<bool> g_key_made{false};
pthread_key_t g_key;

// Run by pthreads at thread exit with the thread's record. The message is a separate allocation
// and has to go first, while the record can still be read.
void free_thread_info(void *p) {
    auto *ti = static_cast<cerr_thread_info *>(p);
    qel_named_free(ti->msg);
    qel_named_free(ti);
}

// Double-checked: the release store publishes g_key to threads whose acquire load sees true. A
// failed creation leaves the flag false, so the next call tries again.
bool make_key() {
    if (g_key_made.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(g_key_mutex);
    if (g_key_made.load(std::memory_order_relaxed)) return true;
    if (pthread_key_create(&g_key, free_thread_info) != 0) return false;
    g_key_made.store(true, std::memory_order_release);
    return true;
}

// Compares the masked bits in place, without shifting. A value with no case, such as 0x60000000,
// gives "unknown".
const char *severity_text(cerrno code) {
    switch (code & CERR_SEV_MASK) {
    case 0x00000000u: return "success";
    case 0x20000000u: return "informational";
    case 0x40000000u: return "warning";
    case 0x80000000u: return "try again";
    case 0xa0000000u: return "fatal";
    case 0xc0000000u: return "resource not available";
    default: return "unknown";
    }
}

// The system's text for an errno number, or "Unknown Error(%d)" when it has
// none of its own.
const char *errno_text(cerr_thread_info &ti, uint32_t err) {
    char sys[128];
    // This is the GNU strerror_r, which may return a static string and leave sys untouched, so
    // only the returned pointer is used.
    const char *text = strerror_r(static_cast<int>(err), sys, sizeof sys);
    char generic[40];
    std::snprintf(generic, sizeof generic, "Unknown error %u", err);
    // An unassigned number such as 9999 comes back as "Unknown error 9999", equals generic, and is
    // rewritten as "Unknown Error(9999)".
    const std::string_view t = text != nullptr ? text : "";
    if (t.empty() || t == "Unknown error" || t == generic)
        std::snprintf(ti.err_buf, sizeof ti.err_buf, "Unknown Error(%d)", static_cast<int>(err));
    else
        std::snprintf(ti.err_buf, sizeof ti.err_buf, "%s", text);
    return ti.err_buf;
}

size_t text_length(const char *s) { return s != nullptr ? std::strlen(s) : 0; }

const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

// Makes room for n bytes in the thread's message buffer; it never shrinks.
bool reserve_message(cerr_thread_info &ti, size_t n) {
    if (ti.msg != nullptr && ti.msg_cap >= n) return true;
    // The old text is not carried over, so earlier pointers to it die here. Zeroing the capacity
    // first keeps the pair consistent if the allocation fails, and a later call can start afresh.
    qel_named_free(ti.msg);
    ti.msg_cap = 0;
    ti.msg = static_cast<char *>(qel_named_malloc(n, QEL_MEM_UTILS));
    if (ti.msg == nullptr) return false;
    ti.msg_cap = n;
    return true;
}

}  // namespace

namespace qel::cerr {

qel_cerrno_node *registered_modules() { return g_modules; }

}  // namespace qel::cerr

extern "C" {

// Pushes at the front, so the latest registration is met first. The node itself is linked, not
// copied, and must outlive its use in the list.
QEL_API void __register_cerrno(qel_cerrno_node *node) {
    if (node == nullptr) return;
    node->next = g_modules;
    g_modules = node;
}

QEL_API void qel_register_cerrno_module(void) {
    // Pushing the same node twice would make the list a cycle.
    if (g_infra_registered) return;
    g_infra_registered = true;
    __register_cerrno(&g_infra_node);
}

// Returns 0 for a usable table; a single null or empty text rejects all of it. Only the low 16
// bits of the versions count, so major 0x10000 with minor 0 is refused as 0/0.
QEL_API cerrno qel_cerrno_validate_info(const qel_cerrno_info *info) {
    if (info == nullptr || info->subsys > CERR_SUBSYS_MAX) return QEL_CERR_INVALID_ARGS;
    if (info->name == nullptr || info->name[0] == '\0') return QEL_CERR_INVALID_ARGS;
    if (info->num_codes == 0 || info->codes == nullptr) return QEL_CERR_INVALID_ARGS;
    // Versions are published as 16-bit halves, where 0/0 means "none".
    if ((info->ver_major & 0xffffu) == 0 && (info->ver_minor & 0xffffu) == 0)
        return QEL_CERR_INVALID_ARGS;
    for (uint32_t i = 0; i < info->num_codes; ++i) {
        const char *t = info->codes[i].text;
        if (t == nullptr || t[0] == '\0') return QEL_CERR_INVALID_ARGS;
    }
    return 0;
}

// Makes the calling thread's record on first use, or returns null on failure. It must start
// zeroed: reserve_message relies on a null message and zero capacity.
QEL_API cerr_thread_info *cerr_threadspecific(void) {
    if (!make_key()) return nullptr;
    if (void *p = pthread_getspecific(g_key)) return static_cast<cerr_thread_info *>(p);
    auto *ti = static_cast<cerr_thread_info *>(
        qel_named_calloc(1, sizeof(cerr_thread_info), QEL_MEM_UTILS));
    if (ti == nullptr) return nullptr;
    if (pthread_setspecific(g_key, ti) != 0) {
        // The key does not hold the record, so free_thread_info would never see it.
        qel_named_free(ti);
        return nullptr;
    }
    return ti;
}

// The result lives in the calling thread's record: the next decode on that thread overwrites it,
// and the caller must not free it. Once the record is found, *out is set even if an error is
// returned.
QEL_API cerrno cerr_getstrings(cerrno code, cerr_strings **out) {
    if (out == nullptr) return QEL_CERR_INVALID_ARGS;
    cerr_thread_info *ti = cerr_threadspecific();
    if (ti == nullptr) return QEL_CERR_NO_HEAP;
    cerr_strings &s = ti->strings;
    *out = &s;

    const uint32_t err = CERR_ERRNO(code);
    s.err = errno_text(*ti, err);
    // No bits beyond the errno part means a plain errno, which has no subsystem, severity or code
    // text.
    if (code == err) {
        s.filled = 0;
        s.severity = s.subsystem = s.code = nullptr;
        return 0;
    }

    const uint32_t subsys = CERR_SUBSYS(code);
    const uint32_t code_bits = CERR_CODE(code);
    // The fallback texts go in first, so the error returns below and a code missing from its table
    // still leave printable strings.
    std::snprintf(ti->subsys_buf, sizeof ti->subsys_buf, "Unknown Subsystem(%d)",
                  static_cast<int>(subsys));
    std::snprintf(ti->code_buf, sizeof ti->code_buf, "Unknown Code(%d)",
                  static_cast<int>(code_bits));
    s.filled = 1;
    s.severity = severity_text(code);
    s.subsystem = ti->subsys_buf;
    s.code = ti->code_buf;
    if (subsys == 0 || subsys > CERR_SUBSYS_MAX) return QEL_CERR_INVALID_ARGS;

    qel::cerr::DecodeLock lock;
    // The lock's own errno travels in the low bits of the returned code.
    if (lock.error() != 0)
        return QEL_CERR_MUTEX | (static_cast<uint32_t>(lock.error()) & CERR_ERRNO_MASK);
    if (qel_cerrno_lookup *rec = qel_get_cerrno_info(subsys)) {
        // Name and texts are copied into the thread's buffers because the record is freed before
        // returning. Passing them through "%s" keeps any percent sign in a table literal.
        std::snprintf(ti->subsys_buf, sizeof ti->subsys_buf, "%s", rec->name);
        for (uint32_t i = 0; i < rec->num_codes; ++i) {
            if (rec->codes[i].code == code_bits) {
                std::snprintf(ti->code_buf, sizeof ti->code_buf, "%s", rec->codes[i].text);
                break;
            }
        }
        qel_named_free(rec);
    }
    return 0;
}

// Never returns null. The text belongs to the calling thread and lasts at most until its next call
// here.
QEL_API const char *cerr_strerror(cerrno code) {
    cerr_thread_info *ti = cerr_threadspecific();
    if (ti == nullptr) return kUndecodable;
    const uint32_t err = CERR_ERRNO(code);
    if (code == err || CERR_CODE(code) == 0) return errno_text(*ti, err);

    cerr_strings *s = nullptr;
    // An error alone does not stop the message: an unregistered or out-of-range subsystem still
    // yields its "Unknown" texts. Only a missing result gives up.
    if (cerr_getstrings(code, &s) != 0 && s == nullptr) return kUndecodable;

    const size_t need = kComposeSlack + text_length(s->subsystem) + text_length(s->severity) +
                        text_length(s->code) + text_length(s->err);
    if (!reserve_message(*ti, need)) return kUndecodable;
    if (err != 0)
        std::snprintf(ti->msg, ti->msg_cap, "'%s' detected the '%s' condition '%s': %s",
                      or_empty(s->subsystem), or_empty(s->severity), or_empty(s->code),
                      or_empty(s->err));
    else
        std::snprintf(ti->msg, ti->msg_cap, "'%s' detected the '%s' condition '%s'",
                      or_empty(s->subsystem), or_empty(s->severity), or_empty(s->code));
    return ti->msg;
}

// Returns what vprintf does: the number of characters written, or a negative value on error, as
// for a null format.
QEL_API int qel_cli_printf(const char *format, ...) {
    if (format == nullptr) return -1;
    va_list ap;
    va_start(ap, format);
    const int n = std::vprintf(format, ap);
    va_end(ap);
    return n;
}

}  // extern "C"
