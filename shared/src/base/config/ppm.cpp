// Tunables: one process-wide store of named integers and strings behind one
// mutex, filled from the override file on the first access.
//
// String values are interned: each distinct text is stored once and never
// freed, and records point at their interned text. A pointer handed out by
// the string getter therefore stays valid whatever sets, removes or destroy
// happen afterwards on other threads. The cost is that the pool keeps every
// distinct text the process ever stored (at most 32 bytes each).
#include <qel/qel_hash.h>
#include <qel/qel_ppm.h>

#include "ppm_file.h"
#include "pthread_lock.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

struct Record {
    qel_hashset_link link;
    uint8_t name_len;
    char name[QEL_PPM_NAME_MAX + 1];
    bool is_string;
    int32_t integer;
    const char *text;  // interned
};

struct Interned {
    qel_hashset_link link;
    uint8_t len;
    char text[QEL_PPM_STRING_MAX + 1];
};

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
qel_hashset *g_records = nullptr;   // made on the first insertion
qel_hashset *g_interned = nullptr;  // lives for the process
bool g_file_read = false;

std::string_view cut(const char *s, size_t max) { return {s, strnlen(s, max)}; }
std::string_view cut(std::string_view s, size_t max) { return s.substr(0, max); }

uint32_t record_hash(const void *e, void *) {
    const auto *r = static_cast<const Record *>(e);
    return qel_hash_calculate(r->name, r->name_len);
}

bool record_equal(const void *probe, const void *e, void *) {
    const auto *a = static_cast<const Record *>(probe);
    const auto *b = static_cast<const Record *>(e);
    return a->name_len == b->name_len && std::memcmp(a->name, b->name, a->name_len) == 0;
}

uint32_t interned_hash(const void *e, void *) {
    const auto *t = static_cast<const Interned *>(e);
    return qel_hash_calculate(t->text, t->len);
}

bool interned_equal(const void *probe, const void *e, void *) {
    const auto *a = static_cast<const Interned *>(probe);
    const auto *b = static_cast<const Interned *>(e);
    return a->len == b->len && std::memcmp(a->text, b->text, a->len) == 0;
}

// The store's mutex as a Lockable.
constinit qel::PthreadMutexRef g_store_mutex(&g_mutex);

// Name already cut to QEL_PPM_NAME_MAX.
Record probe_for(std::string_view name) {
    Record r{};
    r.name_len = static_cast<uint8_t>(name.size());
    std::memcpy(r.name, name.data(), name.size());
    return r;
}

Record *find(std::string_view name) {
    if (!g_records) return nullptr;
    const Record probe = probe_for(name);
    return static_cast<Record *>(qel_hashset_get(g_records, &probe));
}

// The interned copy of text (already cut), or null without memory.
const char *intern(std::string_view text) {
    if (!g_interned &&
        qel_hashset_create(&g_interned, nullptr, offsetof(Interned, link), interned_hash,
                           interned_equal, nullptr) != 0)
        return nullptr;
    Interned probe{};
    probe.len = static_cast<uint8_t>(text.size());
    std::memcpy(probe.text, text.data(), text.size());
    if (auto *found = static_cast<Interned *>(qel_hashset_get(g_interned, &probe)))
        return found->text;
    auto *t = static_cast<Interned *>(qel_named_malloc(sizeof(Interned), QEL_MEM_UTILS));
    if (!t) return nullptr;
    *t = probe;
    qel_hashset_insert(g_interned, t);
    return t->text;
}

// Finds or makes the record of name (already cut): null without memory.
Record *record_for(std::string_view name) {
    if (Record *r = find(name)) return r;
    if (!g_records && qel_hashset_create(&g_records, nullptr, offsetof(Record, link), record_hash,
                                         record_equal, nullptr) != 0)
        return nullptr;
    auto *r = static_cast<Record *>(qel_named_calloc(1, sizeof(Record), QEL_MEM_UTILS));
    if (!r) return nullptr;
    *r = probe_for(name);
    qel_hashset_insert(g_records, r);
    return r;
}

int store_integer(std::string_view name, int32_t value) {
    Record *r = record_for(cut(name, QEL_PPM_NAME_MAX));
    if (!r) return ENOMEM;
    r->is_string = false;
    r->integer = value;
    r->text = nullptr;
    return 0;
}

int store_string(std::string_view name, std::string_view value) {
    const char *text = intern(cut(value, QEL_PPM_STRING_MAX));
    if (!text) return ENOMEM;
    Record *r = record_for(cut(name, QEL_PPM_NAME_MAX));
    if (!r) return ENOMEM;
    r->is_string = true;
    r->integer = 0;
    r->text = text;
    return 0;
}

void store_setting(const qel::ppm::Setting &s, void *) {
    // A setting that cannot be stored leaves the default in place.
    if (s.is_integer)
        store_integer(s.name, s.integer);
    else
        store_string(s.name, s.text);
}

// Lines of the file refused by its read, kept (under the mutex) until the
// reporter takes them.
constexpr size_t kRefusedKept = 16;
qel::ppm::RefusedLine g_refused[kRefusedKept];
size_t g_refused_count = 0;
uint32_t g_refused_more = 0;
std::atomic<bool> g_refused_pending{false};
std::atomic<qel::ppm::RefusalReporter> g_reporter{nullptr};

void keep_refusal(uint32_t line, qel::ppm::Refusal why, void *) {
    if (g_refused_count < kRefusedKept)
        g_refused[g_refused_count++] = {line, why};
    else
        ++g_refused_more;
    g_refused_pending.store(true, std::memory_order_release);
}

// Called with the mutex held, so the file is read by exactly one caller.
void read_file_once() {
    if (g_file_read) return;
    qel::ppm::read_file(QEL_PPM_FILE, std::getenv(QEL_PPM_PROC_ENV),
                        {store_setting, keep_refusal, nullptr});
    g_file_read = true;
}

// The store's mutex, with the file read on the first access. The reporter
// of refused lines writes trace records, which read tunables: it is called
// only once the mutex is released.
class StoreAccess {
public:
    StoreAccess() : lock_(g_store_mutex) { read_file_once(); }
    ~StoreAccess() {
        lock_.unlock();
        if (!g_refused_pending.load(std::memory_order_acquire)) return;
        if (const auto report = g_reporter.load(std::memory_order_acquire)) report();
    }
    StoreAccess(const StoreAccess &) = delete;
    StoreAccess &operator=(const StoreAccess &) = delete;

private:
    std::unique_lock<qel::PthreadMutexRef> lock_;
};

int free_record(qel_hashset *, void *elem, void *) {
    qel_named_free(elem);  // the walk has read the link already
    return 0;
}

}  // namespace

namespace qel::ppm {

void set_refusal_reporter(RefusalReporter reporter) {
    g_reporter.store(reporter, std::memory_order_release);
}

bool refusals_pending() { return g_refused_pending.load(std::memory_order_acquire); }

size_t take_refusals(RefusedLine *out, size_t cap, uint32_t *more) {
    std::lock_guard lock(g_store_mutex);
    const size_t n = g_refused_count < cap ? g_refused_count : cap;
    std::copy(g_refused, g_refused + n, out);
    *more = g_refused_more + uint32_t(g_refused_count - n);
    g_refused_count = 0;
    g_refused_more = 0;
    g_refused_pending.store(false, std::memory_order_release);
    return n;
}

}  // namespace qel::ppm

extern "C" {

QEL_API int qel_ppm_get_integer(const char *name, int32_t def, int32_t *out) {
    if (!name || !out) return EINVAL;
    StoreAccess access;
    const Record *r = find(cut(name, QEL_PPM_NAME_MAX));
    *out = r && !r->is_string ? r->integer : def;
    return 0;
}

QEL_API int qel_ppm_get_string(const char *name, const char *def, const char **out) {
    if (!name || !out) return EINVAL;
    StoreAccess access;
    const Record *r = find(cut(name, QEL_PPM_NAME_MAX));
    *out = r && r->is_string ? r->text : def;
    return 0;
}

QEL_API int qel_ppm_set_integer(const char *name, int32_t value) {
    if (!name) return EINVAL;
    StoreAccess access;
    return store_integer(cut(name, QEL_PPM_NAME_MAX), value);
}

QEL_API int qel_ppm_set_string(const char *name, const char *value) {
    if (!name || !value) return EINVAL;
    StoreAccess access;
    return store_string(cut(name, QEL_PPM_NAME_MAX), cut(value, QEL_PPM_STRING_MAX));
}

QEL_API void qel_ppm_remove(const char *name) {
    if (!name) return;
    StoreAccess access;
    if (Record *r = find(cut(name, QEL_PPM_NAME_MAX))) {
        qel_hashset_remove(g_records, r);
        qel_named_free(r);
    }
}

// The result is the unlock's, so this one pairs the calls itself.
QEL_API int qel_ppm_destroy(void) {
    (void)pthread_mutex_lock(&g_mutex);
    if (g_records) {
        qel_hashset_iterate(g_records, free_record, nullptr);
        qel_hashset_free(&g_records);
    }
    g_file_read = true;  // a destroyed store does not go back to the file
    return pthread_mutex_unlock(&g_mutex);
}

}  // extern "C"
