// Publishing of registered error-code tables into shared memory, and their
// lookup (through a small cache of mapped module segments) for decoding.
// Module segments come from other processes: everything read from them is
// checked against the mapped length before it is used.
#include "cerrno_map.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include <qel/qel_atomic.h>
#include <qel/qel_mem.h>
#include <qel/qel_queue.h>
#include <qel/qel_shm.h>

#include "scope_guard.h"
#include "shm_state.h"

namespace qel::cerr {

namespace {

constexpr uint32_t kCacheMax = 5;
constexpr uint32_t kMapWaitMs = 100;
constexpr uint32_t kMapWaits = 9;  // ten looks in all

const shm::StateValues kMapStates{kMapNew, kMapBusy, kMapReady, std::nullopt};

pthread_mutex_t g_decode_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

struct Version {
    uint16_t major = 0;
    uint16_t minor = 0;

    static Version of(const qel_cerrno_info &info) {
        return {static_cast<uint16_t>(info.ver_major), static_cast<uint16_t>(info.ver_minor)};
    }
    static Version unpack(uint32_t word) {
        return {static_cast<uint16_t>(word & 0xffffu), static_cast<uint16_t>(word >> 16)};
    }
    uint32_t pack() const {
        return static_cast<uint32_t>(major) | (static_cast<uint32_t>(minor) << 16);
    }
    bool none() const { return major == 0 && minor == 0; }
    auto operator<=>(const Version &) const = default;
};

struct ModuleName {
    char text[kModuleNameSize];
    ModuleName(uint32_t subsys, Version v) {
        std::snprintf(text, sizeof text, kModuleNameFormat, subsys, unsigned{v.major},
                      unsigned{v.minor});
    }
};

struct CacheEntry {
    qel_dqueue link;  // first: the queue hands back this address
    uint32_t subsys;
    Version version;
    qel_shm_segment seg;
};

// Process-local map state, all under the decode mutex.
qel_shm_segment g_header_seg{};
MapHeader *g_header = nullptr;
qel_dqueue g_cache = {&g_cache, &g_cache, nullptr};  // most recently used first
uint32_t g_cached = 0;

Version published(const MapHeader &hdr, uint32_t subsys) {
    return Version::unpack(__atomic_load_n(&hdr.entries[subsys], __ATOMIC_ACQUIRE));
}

void publish_entry(MapHeader &hdr, uint32_t subsys, Version v) {
    __atomic_store_n(&hdr.entries[subsys], v.pack(), __ATOMIC_RELEASE);
}

// The header's lock word, held across the processes that publish.
class HeaderLock {
public:
    explicit HeaderLock(MapHeader &hdr) : word_(&hdr.lock) { qel_atomic_lock(word_); }
    ~HeaderLock() { qel_atomic_unlock(word_); }
    HeaderLock(const HeaderLock &) = delete;
    HeaderLock &operator=(const HeaderLock &) = delete;

private:
    volatile uint32_t *word_;
};

enum class Claim { kComplete, kWrite, kCorrupt };

// The state protocol as writers of the map use it. After the bound, a
// segment that existed counts as complete and one made here is written.
Claim claim_for_writing(volatile uint32_t *state, bool existed) {
    switch (shm::acquire_state(state, nullptr, kMapStates, {kMapWaitMs, kMapWaits, true})) {
    case shm::StateOutcome::kReady: return Claim::kComplete;
    case shm::StateOutcome::kInitialise:
    case shm::StateOutcome::kTakenOver: return Claim::kWrite;
    case shm::StateOutcome::kTimedOut: return existed ? Claim::kComplete : Claim::kWrite;
    default: return Claim::kCorrupt;
    }
}

void mark_header_ready(MapHeader &hdr) {
    HeaderLock lock(hdr);
    shm::settle_state(&hdr.state, nullptr, kMapReady);
}

size_t module_length(const qel_cerrno_info &info) {
    size_t len = sizeof(ModuleHeader);
    for (uint32_t i = 0; i < info.num_codes; ++i)
        len += std::strlen(info.codes[i].text) + kRowFixed;
    return qel_round64bit(len);
}

void write_module(void *addr, const qel_cerrno_info &info) {
    auto *mh = static_cast<ModuleHeader *>(addr);
    mh->subsys = info.subsys;
    std::snprintf(mh->name, sizeof mh->name, "%s", info.name);
    mh->num_codes = info.num_codes;
    mh->reserved = 0;
    char *p = static_cast<char *>(addr) + sizeof(ModuleHeader);
    for (uint32_t i = 0; i < info.num_codes; ++i) {
        std::memcpy(p, &info.codes[i].code, sizeof(uint32_t));
        p += sizeof(uint32_t);
        const size_t n = std::strlen(info.codes[i].text) + 1;
        std::memcpy(p, info.codes[i].text, n);
        p += n;
    }
    shm::settle_state(&mh->state, nullptr, kMapReady);
}

// Publishes one module whose version is newer than the header's entry.
cerrno publish_module(MapHeader &hdr, const qel_cerrno_info &info, Version old) {
    const Version v = Version::of(info);
    const size_t len = module_length(info);
    if (len > UINT32_MAX) return QEL_CERR_INVALID_ARGS;
    const ModuleName name(info.subsys, v);
    qel_shm_segment seg{};
    int existed = 0;
    if (int rc = qel_shm_open(name.text, static_cast<uint32_t>(len), &seg, &existed))
        return QEL_CERR_NO_SHM | (static_cast<uint32_t>(rc) & CERR_ERRNO_MASK);
    qel::ScopeGuard closer([&seg] { qel_shm_close(&seg); });
    auto *mh = static_cast<ModuleHeader *>(seg.addr);
    bool complete = false;
    switch (claim_for_writing(&mh->state, existed != 0)) {
    case Claim::kCorrupt: return QEL_CERR_CORRUPT_SHM;
    case Claim::kWrite:
        write_module(seg.addr, info);
        complete = true;
        break;
    case Claim::kComplete:
        // Publishers are serialised by the lock word, so a complete segment
        // that the header does not name was left by a publisher that stopped
        // before naming it: name it now, or the table stays unreachable.
        complete = shm::load_state(&mh->state) == kMapReady;
        break;
    }
    if (!complete) return 0;
    publish_entry(hdr, info.subsys, v);
    if (!old.none()) qel_shm_unlink(ModuleName(info.subsys, old).text);
    return 0;
}

cerrno publish_registered(MapHeader &hdr) {
    for (qel_cerrno_node *node = registered_modules(); node != nullptr; node = node->next) {
        if (node->magic != QEL_CERRNO_NODE_MAGIC) return QEL_CERR_CORRUPT;
        if (node->info == nullptr || node->info->codes == nullptr) return QEL_CERR_INVALID_ARGS;
        const qel_cerrno_info &info = *node->info;
        if (info.subsys > CERR_SUBSYS_MAX) return QEL_CERR_INVALID_ARGS;
        const Version old = published(hdr, info.subsys);
        if (!old.none() && Version::of(info) <= old) continue;
        if (cerrno rc = qel_cerrno_validate_info(&info)) return rc;
        if (cerrno rc = publish_module(hdr, info, old)) return rc;
    }
    return 0;
}

cerrno init_locked() {
    const bool was_mapped = g_header != nullptr;
    bool initialises = false;
    if (!was_mapped) {
        qel_shm_segment seg{};
        int existed = 0;
        if (int rc = qel_shm_open(kHeaderName, sizeof(MapHeader), &seg, &existed))
            return QEL_CERR_NO_SHM | (static_cast<uint32_t>(rc) & CERR_ERRNO_MASK);
        auto *hdr = static_cast<MapHeader *>(seg.addr);
        const Claim claim = claim_for_writing(&hdr->state, existed != 0);
        if (claim == Claim::kCorrupt) {
            qel_shm_close(&seg);
            return QEL_CERR_CORRUPT_SHM;
        }
        initialises = claim == Claim::kWrite;
        g_header_seg = seg;
        g_header = hdr;
    }
    if (registered_modules() == nullptr) {
        if (initialises || was_mapped) mark_header_ready(*g_header);
        return 0;
    }
    HeaderLock lock(*g_header);
    const cerrno rc = publish_registered(*g_header);
    if (initialises || was_mapped) shm::settle_state(&g_header->state, nullptr, kMapReady);
    return rc;
}

// Walks the code rows of a mapped module segment without ever leaving it.
class RowReader {
public:
    explicit RowReader(const qel_shm_segment &seg)
        : base_(static_cast<const char *>(seg.addr)),
          end_(seg.length),
          pos_(sizeof(ModuleHeader)) {}

    // The next row, or false at a row that does not fit.
    bool next(qel_cerrno_code &row) {
        if (end_ - pos_ < kRowFixed) return false;
        std::memcpy(&row.code, base_ + pos_, sizeof(uint32_t));
        const char *text = base_ + pos_ + sizeof(uint32_t);
        const size_t room = end_ - pos_ - sizeof(uint32_t);
        const void *nul = std::memchr(text, '\0', room);
        if (nul == nullptr || nul == text) return false;
        row.text = text;
        pos_ += sizeof(uint32_t) + static_cast<size_t>(static_cast<const char *>(nul) - text) + 1;
        return true;
    }

private:
    const char *base_;
    size_t end_;
    size_t pos_;
};

// A segment that is complete, names subsys, and whose name and rows all lie
// inside the mapping.
bool well_formed(const qel_shm_segment &seg, uint32_t subsys) {
    if (seg.length < sizeof(ModuleHeader)) return false;
    const auto *mh = static_cast<const ModuleHeader *>(seg.addr);
    if (shm::load_state(&mh->state) != kMapReady || mh->subsys != subsys) return false;
    if (std::memchr(mh->name, '\0', sizeof mh->name) == nullptr || mh->name[0] == '\0')
        return false;
    const uint32_t count = mh->num_codes;
    if (count == 0 || count > (seg.length - sizeof(ModuleHeader)) / kRowFixed) return false;
    RowReader rows(seg);
    qel_cerrno_code row;
    for (uint32_t i = 0; i < count; ++i)
        if (!rows.next(row)) return false;
    return true;
}

// Opens a published module segment for reading; false unless complete and
// well formed.
bool open_module(uint32_t subsys, Version v, qel_shm_segment &out) {
    qel_shm_segment seg{};
    int existed = 0;
    if (qel_shm_open(ModuleName(subsys, v).text, 0, &seg, &existed) != 0) return false;
    if (seg.length < sizeof(ModuleHeader)) {
        qel_shm_close(&seg);
        return false;
    }
    auto *mh = static_cast<ModuleHeader *>(seg.addr);
    // A reader never claims a segment: it only waits for the writer.
    const auto outcome =
        shm::acquire_state(&mh->state, nullptr, kMapStates, {kMapWaitMs, kMapWaits, false});
    if (outcome != shm::StateOutcome::kReady || !well_formed(seg, subsys)) {
        qel_shm_close(&seg);
        return false;
    }
    out = seg;
    return true;
}

// One allocation: the record, its rows, then copies of the name and texts,
// so what it hands out outlives the segment (a refresh or an eviction may
// unmap it while the caller still holds the record).
qel_cerrno_lookup *make_lookup(const qel_shm_segment &seg) {
    const auto *mh = static_cast<const ModuleHeader *>(seg.addr);
    const uint32_t count = mh->num_codes;
    const size_t name_bytes = std::strlen(mh->name) + 1;  // terminated: checked when opened
    size_t text_bytes = name_bytes;
    RowReader sizer(seg);
    for (uint32_t i = 0; i < count; ++i) {
        qel_cerrno_code row;
        if (!sizer.next(row)) return nullptr;  // changed since it was checked
        text_bytes += std::strlen(row.text) + 1;
    }
    static_assert(sizeof(qel_cerrno_lookup) % alignof(qel_cerrno_code) == 0);
    const size_t rows_bytes = static_cast<size_t>(count) * sizeof(qel_cerrno_code);
    auto *rec = static_cast<qel_cerrno_lookup *>(
        qel_named_malloc(sizeof(qel_cerrno_lookup) + rows_bytes + text_bytes, QEL_MEM_UTILS));
    if (rec == nullptr) return nullptr;
    auto *codes = reinterpret_cast<qel_cerrno_code *>(rec + 1);
    char *out = reinterpret_cast<char *>(codes) + rows_bytes;
    char *const end = out + text_bytes;
    auto copy = [&out, end](const char *text) -> const char * {
        const size_t n = std::strlen(text) + 1;
        if (n > static_cast<size_t>(end - out)) return nullptr;
        char *at = static_cast<char *>(std::memcpy(out, text, n));
        out += n;
        return at;
    };
    rec->name = copy(mh->name);
    RowReader rows(seg);
    for (uint32_t i = 0; i < count; ++i) {
        // A peer may rewrite the segment between the two walks.
        if (!rows.next(codes[i]) || (codes[i].text = copy(codes[i].text)) == nullptr) {
            qel_named_free(rec);
            return nullptr;
        }
    }
    rec->num_codes = count;
    rec->codes = codes;
    return rec;
}

CacheEntry *find_cached(uint32_t subsys) {
    for (qel_dqueue *q = g_cache.next; q != &g_cache; q = q->next) {
        auto *e = static_cast<CacheEntry *>(qel_dqueue_get_parent(q));
        if (e->subsys == subsys) return e;
    }
    return nullptr;
}

void drop_least_recent() {
    qel_dqueue *last = qel_dqueue_get_prev(&g_cache);
    if (last == &g_cache) return;
    auto *e = static_cast<CacheEntry *>(qel_dqueue_get_parent(last));
    qel_dqueue_remove(last);
    qel_shm_close(&e->seg);
    qel_named_free(e);
    --g_cached;
}

void make_most_recent(CacheEntry &e) {
    qel_dqueue_remove(&e.link);
    qel_dqueue_insert(&e.link, &g_cache);
}

qel_cerrno_lookup *lookup_locked(uint32_t subsys) {
    if (g_header == nullptr) {
        qel_cerrno_init();
        if (g_header == nullptr) return nullptr;
    }
    if (subsys > CERR_SUBSYS_MAX) return nullptr;
    switch (claim_for_writing(&g_header->state, true)) {
    case Claim::kCorrupt: return nullptr;
    case Claim::kWrite:  // found new: an empty map is all there is to write
        mark_header_ready(*g_header);
        break;
    case Claim::kComplete: break;
    }

    const Version current = published(*g_header, subsys);
    CacheEntry *e = find_cached(subsys);
    if (e == nullptr) {
        if (current.none()) return nullptr;
        qel_shm_segment seg{};
        if (!open_module(subsys, current, seg)) return nullptr;
        e = static_cast<CacheEntry *>(qel_named_calloc(1, sizeof(CacheEntry), QEL_MEM_UTILS));
        if (e == nullptr) {
            qel_cerrno_lookup *rec = make_lookup(seg);
            qel_shm_close(&seg);
            return rec;
        }
        if (g_cached >= kCacheMax) drop_least_recent();
        qel_dqueue_init(&e->link, e);
        e->subsys = subsys;
        e->version = current;
        e->seg = seg;
        qel_dqueue_insert(&e->link, &g_cache);
        ++g_cached;
    } else if (current < e->version) {
        return nullptr;
    } else if (e->version < current) {
        qel_shm_segment seg{};
        if (!open_module(subsys, current, seg)) return nullptr;
        qel_shm_close(&e->seg);
        qel_shm_unlink(ModuleName(subsys, e->version).text);
        e->seg = seg;
        e->version = current;
    }
    qel_cerrno_lookup *rec = make_lookup(e->seg);
    make_most_recent(*e);
    return rec;
}

}  // namespace

DecodeLock::DecodeLock() : rc_(pthread_mutex_lock(&g_decode_mutex)) {}

DecodeLock::~DecodeLock() {
    if (rc_ == 0) pthread_mutex_unlock(&g_decode_mutex);
}

}  // namespace qel::cerr

extern "C" {

QEL_API cerrno qel_cerrno_init(void) {
    qel::cerr::DecodeLock lock;
    if (lock.error() != 0)
        return QEL_CERR_MUTEX | (static_cast<uint32_t>(lock.error()) & CERR_ERRNO_MASK);
    return qel::cerr::init_locked();
}

QEL_API qel_cerrno_lookup *qel_get_cerrno_info(uint32_t subsys) {
    qel::cerr::DecodeLock lock;
    if (lock.error() != 0) return nullptr;
    return qel::cerr::lookup_locked(subsys);
}

}  // extern "C"
