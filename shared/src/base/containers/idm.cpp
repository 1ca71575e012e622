// Id manager: a process-wide table of pools, each mapping ids to contexts
// through slabs of entries allocated on first need, with a free queue that
// links the free entries through their context field.
//
// Lookups and releases that leave a reference behind take no lock: an
// entry's generation, flags and count share one word that a compare-and-swap
// checks and counts at once. The pool mutex serialises what changes an
// entry's binding (taking, reserving, the last release, withdrawing) and the
// walks; per-thread hazard words keep a destroyed pool's slabs until the
// lock-free readers that may have seen it live have left.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_queue.h>
#include <qel/qel_random.h>

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>

namespace {

constexpr cerrno kOk = 0;
constexpr cerrno kInvalid = QEL_IDM_ERR_INVALID;
constexpr cerrno kNoEnt = QEL_IDM_ERR_NOENT;
constexpr cerrno kNoSpace = QEL_IDM_ERR_NOSPC;
constexpr cerrno kFault = QEL_IDM_ERR_FAULT;
constexpr cerrno kWithdrawn = QEL_IDM_ERR_WITHDRAWN;
constexpr cerrno kInUse = QEL_IDM_ERR_IN_USE;

constexpr uint32_t kSlots = QEL_IDM_MAX_POOLS;
constexpr uint32_t kMaxSlabs = QEL_IDM_MAX_SLABS;
constexpr uint32_t kMaxSlabSize = QEL_IDM_MAX_SLAB_SIZE;
constexpr uint8_t kEntryInUse = QEL_IDM_ENTRY_IN_USE;
constexpr uint8_t kEntryWithdrawn = QEL_IDM_ENTRY_WITHDRAWN;
constexpr uint8_t kPersistentInUse = QEL_IDM_PERSISTENT_GEN_IN_USE;

static_assert(offsetof(qel_idm_entry, ctx) == 0, "a free entry's context is its queue link");
static_assert(sizeof(qel_idm_entry) == 16, "entries pack into 16 bytes");
static_assert(offsetof(qel_idm_entry, generation) == 8 && offsetof(qel_idm_entry, slab) == 9 &&
                  offsetof(qel_idm_entry, flags) == 10 && offsetof(qel_idm_entry, refcount) == 12,
              "generation, slab, flags and count fill the entry's second word");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the state word's byte order");

// The entry's second word: generation (bits 0-7), slab (8-15), flags
// (16-23) and reference count (32-63). It is only ever read and written as
// a whole and atomically, since lookups count on it without the pool mutex.
class State {
public:
    static constexpr uint64_t kOneRef = uint64_t{1} << 32;

    explicit State(uint64_t w = 0) : w_(w) {}
    uint64_t word() const { return w_; }
    uint8_t generation() const { return static_cast<uint8_t>(w_); }
    uint8_t slab() const { return static_cast<uint8_t>(w_ >> 8); }
    uint8_t flags() const { return static_cast<uint8_t>(w_ >> 16); }
    int32_t refcount() const { return static_cast<int32_t>(w_ >> 32); }
    bool in_use() const { return (flags() & kEntryInUse) != 0; }
    bool withdrawn() const { return (flags() & kEntryWithdrawn) != 0; }

    static State of(uint8_t generation, uint8_t slab, uint8_t flags, int32_t refcount) {
        return State(uint64_t{generation} | uint64_t{slab} << 8 | uint64_t{flags} << 16 |
                     uint64_t{static_cast<uint32_t>(refcount)} << 32);
    }
    State with_flags(uint8_t flags) const {
        return State((w_ & ~(uint64_t{0xff} << 16)) | uint64_t{flags} << 16);
    }
    State plus_ref() const { return State(w_ + kOneRef); }
    State minus_ref() const { return State(w_ - kOneRef); }

private:
    uint64_t w_;
};

// The word as the compiler may see it through a wider type than its fields.
using StateWord = uint64_t __attribute__((may_alias));

StateWord *state_word(qel_idm_entry &e) { return reinterpret_cast<StateWord *>(&e.generation); }

State load_state(qel_idm_entry &e, int order = __ATOMIC_ACQUIRE) {
    return State(__atomic_load_n(state_word(e), order));
}

void store_state(qel_idm_entry &e, State s) {
    __atomic_store_n(state_word(e), s.word(), __ATOMIC_RELEASE);
}

// On failure `seen` holds the word found.
bool swap_state(qel_idm_entry &e, State &seen, State next) {
    uint64_t expected = seen.word();
    const bool ok = __atomic_compare_exchange_n(state_word(e), &expected, next.word(), false,
                                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    if (!ok) seen = State(expected);
    return ok;
}

constexpr size_t kCacheLine = 64;

// The slab table is read by every lookup and the entries are written by
// every retain and release, so neither may share a cache line with other
// heap data: a line of zeroed padding on each side keeps them apart.
void *padded_calloc(size_t count, size_t size) {
    size_t bytes = count * size + 2 * kCacheLine;
    auto *raw = static_cast<char *>(qel_named_calloc(bytes, 1, QEL_MEM_BASE));
    return raw != nullptr ? raw + kCacheLine : nullptr;
}

void padded_free(void *p) {
    if (p != nullptr) qel_named_free(static_cast<char *>(p) - kCacheLine);
}

struct NamedFree {
    void operator()(void *p) const { qel_named_free(p); }
};
struct PaddedFree {
    void operator()(void *p) const { padded_free(p); }
};
using Slab = qel_idm_entry *;
using NameCopy = std::unique_ptr<char, NamedFree>;
using SlabTable = std::unique_ptr<Slab, PaddedFree>;
using SlabMemory = std::unique_ptr<qel_idm_entry, PaddedFree>;

// A generation for a fresh entry: low byte of a random number in 1..99999.
uint8_t fresh_generation() { return static_cast<uint8_t>(qel_random_bounded_uint32(1, 100000)); }

// Where an id points, before any check against the pool.
struct Location {
    uint32_t generation;
    uint32_t slab;
    uint32_t index;
};

// A plain mutex that never throws (std::mutex::lock may, and nothing may
// escape the C interface) and needs no run-time initialisation, so no pool
// slot has a set-up step that could fail.
class Mutex {
public:
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

// ---- Lock-free readers ----
//
// A thread inside a pool without its mutex names the pool's slot in its own
// hazard word, together with the destroy epoch it read on entering. Hazard
// words are per thread, so readers of one pool on different threads write
// no line in common.
//
// A destroy clears the handle, moves the epoch on and marks the slot
// draining with the new epoch, then makes sure that every thread's hazard
// stores made before are visible to it. A reader that entered with the new
// epoch or a later one finds the handle cleared and leaves without touching
// the pool; only those of older epochs that still name the slot may be
// inside it. The destroy waits for none of them: when none is left it frees
// the pool's memory itself, else the last of them frees it on leaving (a
// leaving reader of an older epoch that finds the slot draining looks for
// the others). The slot takes a new pool only once the memory is freed.
// Lookups that come after the destroy began, fail, and keep coming never
// hold anything up.
//
// Where the kernel offers an expedited process-wide barrier, readers name
// the slot with a plain store and the destroy pays for the barrier; else (and
// under the thread sanitizer, which cannot see that barrier) each reader
// exchanges its word, a full barrier of its own.
// Epochs are kept shifted past the slot's bits, so a word is epoch | slot
// and words compare as their epochs do.
constexpr uint64_t kEpochStep = 256;
constexpr uint64_t kSlotMask = kEpochStep - 1;
static_assert(kSlots <= kEpochStep);

struct Hazard {
    std::atomic<uint64_t> word{0};  // epoch | slot; 0: no pool
    std::atomic<bool> taken{true};  // owned by a live thread
    Hazard *next = nullptr;         // the registry's link; records are never unlinked
};

constinit std::atomic<Hazard *> g_hazards{nullptr};
constinit std::atomic<bool> g_asymmetric{false};
// Moved on by every destroy (under the table mutex); read by every lock-free
// entry, written rarely, so it keeps a line of its own.
alignas(64) constinit std::atomic<uint64_t> g_epoch{kEpochStep};
constinit thread_local Hazard *t_hazard [[gnu::tls_model("initial-exec")]] = nullptr;
pthread_key_t g_hazard_key;
constinit pthread_once_t g_hazard_once = PTHREAD_ONCE_INIT;
constinit bool g_hazard_key_made = false;

long membarrier(int cmd) { return syscall(__NR_membarrier, cmd, 0, 0); }

// A thread that ends gives its record back for the next one.
void hazard_release(void *h) {
    auto *hazard = static_cast<Hazard *>(h);
    if (t_hazard == hazard) t_hazard = nullptr;
    hazard->word.store(0, std::memory_order_release);
    hazard->taken.store(false, std::memory_order_release);
}

// Only the forking thread lives on in a child: the others' records name no
// pool any more and are free to take.
void hazards_after_fork() {
    for (Hazard *h = g_hazards.load(std::memory_order_acquire); h != nullptr; h = h->next) {
        if (h == t_hazard) continue;
        h->word.store(0, std::memory_order_relaxed);
        h->taken.store(false, std::memory_order_relaxed);
    }
}

void hazard_setup() {
    g_hazard_key_made = pthread_key_create(&g_hazard_key, hazard_release) == 0;
    pthread_atfork(nullptr, nullptr, hazards_after_fork);
}

// The calling thread's record, taken or added on first use; null without
// memory or key, and the caller then takes the pool mutex instead.
[[gnu::noinline]] Hazard *hazard_slow() {
    pthread_once(&g_hazard_once, hazard_setup);
    if (!g_hazard_key_made) return nullptr;
    Hazard *h = g_hazards.load(std::memory_order_acquire);
    for (; h != nullptr; h = h->next) {
        bool free_one = false;
        if (h->taken.compare_exchange_strong(free_one, true, std::memory_order_acquire)) break;
    }
    if (h == nullptr) {
        h = new (std::nothrow) Hazard;
        if (h == nullptr) return nullptr;
        Hazard *head = g_hazards.load(std::memory_order_relaxed);
        do {
            h->next = head;
        } while (!g_hazards.compare_exchange_weak(head, h, std::memory_order_release,
                                                  std::memory_order_relaxed));
    }
    (void)pthread_setspecific(g_hazard_key, h);
    t_hazard = h;
    return h;
}

// Names slot in h's word, ordered before the caller's check of the handle,
// and returns the word. The epoch is read first: one that a destroy moved
// on comes after its clearing of the handle, which the check then sees.
[[gnu::always_inline]] inline uint64_t hazard_enter(Hazard *h, uint32_t slot) {
    const uint64_t word = g_epoch.load(std::memory_order_acquire) | slot;
    if (g_asymmetric.load(std::memory_order_relaxed)) {
        h->word.store(word, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        h->word.exchange(word, std::memory_order_seq_cst);
    }
    return word;
}

// Clears h's word, ordered before the caller's look at the slot's draining
// mark.
[[gnu::always_inline]] inline void hazard_leave(Hazard *h) {
    if (g_asymmetric.load(std::memory_order_relaxed)) {
        h->word.store(0, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        h->word.exchange(0, std::memory_order_seq_cst);
    }
}

// Once per process, with the table mutex held: readers may go barrier-free
// once the process is registered for the expedited barrier.
void choose_reader_barrier() {
#if !defined(__SANITIZE_THREAD__)
    static bool tried = false;
    if (tried) return;
    tried = true;
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0)
        g_asymmetric.store(true, std::memory_order_release);
#endif
}

// A destroy's side of the readers' plain stores: after it, the caller sees
// every hazard store made before, and every reader's later loads see the
// caller's stores made before. Without the expedited barrier both sides'
// operations are sequentially consistent already.
void reader_barrier() {
    if (!g_asymmetric.load(std::memory_order_relaxed)) return;
    // A forked child inherits the choice but not always the registration;
    // the global barrier needs none.
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
        (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0 ||
         membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0))
        (void)membarrier(MEMBARRIER_CMD_GLOBAL);
}

// Whether a reader that entered slot with an epoch before `epoch` may still
// be inside it.
bool readers_inside(uint32_t slot, uint64_t epoch) {
    for (Hazard *h = g_hazards.load(std::memory_order_acquire); h != nullptr; h = h->next) {
        const uint64_t word = h->word.load(std::memory_order_seq_cst);
        if ((word & kSlotMask) == slot && word < epoch) return true;
    }
    return false;
}

// The draining mark while the memory is being freed: below every reader's
// word, so no leaving reader stops for it.
constexpr uint64_t kReclaiming = 1;

// One slot of the process-wide table. Everything but the atomics is guarded
// by `mu`; lock-free lookups read the layout fields (constant while the pool
// lives, published by the release of `handle`) and the slab pointers (set
// once, atomically). A handle of 0 and no draining mark make a free slot.
// Each slot starts a cache line, so the fields every lookup reads share
// one, and pools busy on different threads do not share any.
struct alignas(64) Pool {
    Mutex mu;
    std::atomic<uint32_t> handle{0};
    std::atomic<uint32_t> ids{0};
    // The epoch of the destroy whose pool's memory is still here, for the
    // readers that entered before it; 0 when none.
    std::atomic<uint64_t> draining{0};
    Slab *slabs = nullptr;
    char *name = nullptr;
    uint32_t slab_count = 0;
    uint32_t slab_size = 0;
    uint32_t max_ids = 0;
    bool persistent = false;
    qel_idm_destructor destructor = nullptr;
    void *destructor_arg = nullptr;
    qel_queue free_entries{};

    Location locate(qel_idm_id id) const {
        uint32_t raw = id - 1;
        // A persistent id has no generation byte: anything above the slab
        // number makes the slab out of range.
        if (persistent) return {0, raw >> 16, raw & 0xffffu};
        return {raw >> 24, (raw >> 16) & 0xffu, raw & 0xffffu};
    }

    qel_idm_id id_of(uint32_t slab, uint32_t index, uint8_t generation) const {
        uint32_t gen = persistent ? 0 : uint32_t{generation} << 24;
        return (gen | slab << 16 | index) + 1;
    }

    qel_idm_id id_of(qel_idm_entry *e, State s) const {
        auto index = static_cast<uint32_t>(e - slab_at(s.slab()));
        return id_of(s.slab(), index, s.generation());
    }

    Slab slab_at(uint32_t slab) const {
        return std::atomic_ref<Slab>(slabs[slab]).load(std::memory_order_acquire);
    }

    // The entry an id names, or null when the id is 0 or outside the
    // allocated layout.
    qel_idm_entry *entry_of(qel_idm_id id, Location &loc) const {
        if (id == 0) return nullptr;
        loc = locate(id);
        if (loc.slab >= slab_count || loc.index >= slab_size) return nullptr;
        Slab slab = slab_at(loc.slab);
        return slab != nullptr ? &slab[loc.index] : nullptr;
    }

    // The in-use bit guards against a guessed id of a free entry whose
    // generation happens to match.
    bool is_live(State s, const Location &loc) const {
        if (!s.in_use()) return false;
        return persistent || s.generation() == loc.generation;
    }

    // Allocates slab `slab` and queues its entries in index order, all but
    // `skip` (pass slab_size to queue every one). A negative generation
    // draws a fresh one per entry.
    bool add_slab(uint32_t slab, int generation, uint32_t skip) {
        SlabMemory mem(
            static_cast<qel_idm_entry *>(padded_calloc(slab_size, sizeof(qel_idm_entry))));
        if (!mem) return false;
        qel_idm_entry *entries = mem.get();
        for (uint32_t i = 0; i < slab_size; ++i) {
            qel_idm_entry &e = entries[i];
            uint8_t gen = 0;
            if (!persistent)
                gen = generation < 0 ? fresh_generation() : static_cast<uint8_t>(generation);
            store_state(e, State::of(gen, static_cast<uint8_t>(slab), 0, 0));
            if (i != skip) qel_queue_enqueue(&free_entries, &e);
        }
        std::atomic_ref<Slab>(slabs[slab]).store(mem.release(), std::memory_order_release);
        return true;
    }

    int32_t first_absent_slab() const {
        for (uint32_t s = 0; s < slab_count; ++s)
            if (slabs[s] == nullptr) return static_cast<int32_t>(s);
        return -1;
    }

    // A free entry (no lookup counts on it) gets the context and the
    // owner's reference; the state's release publishes the context.
    void bind(qel_idm_entry &e, void *ctx, uint8_t generation) {
        e.ctx = ctx;
        const State s = load_state(e, __ATOMIC_RELAXED);
        store_state(e, State::of(persistent ? kPersistentInUse : generation, s.slab(),
                                 kEntryInUse, 1));
        ids.fetch_add(1, std::memory_order_relaxed);
    }

    // Returns an entry whose last reference went to the free queue; its
    // next id in a normal pool differs in the generation, so this one goes
    // stale. The state was swapped to free before, so no lookup reads the
    // context any more.
    void unbind(qel_idm_entry &e) {
        e.ctx = nullptr;
        ids.fetch_sub(1, std::memory_order_relaxed);
        qel_queue_enqueue(&free_entries, &e);
    }

    State freed(State s) const {
        const uint8_t gen = persistent ? 0 : static_cast<uint8_t>(s.generation() + 1);
        return State::of(gen, s.slab(), 0, 0);
    }

    cerrno take(void *ctx, qel_idm_id *out) {
        if (ids.load(std::memory_order_relaxed) >= max_ids) return kNoEnt;
        auto *e = static_cast<qel_idm_entry *>(qel_queue_dequeue(&free_entries));
        if (e == nullptr) {
            int32_t slab = first_absent_slab();
            if (slab < 0 || !add_slab(static_cast<uint32_t>(slab), -1, slab_size)) return kNoSpace;
            e = static_cast<qel_idm_entry *>(qel_queue_dequeue(&free_entries));
        }
        const uint8_t gen = load_state(*e, __ATOMIC_RELAXED).generation();
        bind(*e, ctx, gen);
        *out = id_of(e, load_state(*e, __ATOMIC_RELAXED));
        return kOk;
    }

    cerrno reserve(qel_idm_id id, void *ctx) {
        if (id == 0) return kInvalid;
        if (persistent && (id - 1) >> 24 != 0) return kInvalid;
        Location loc = locate(id);
        if (loc.slab >= slab_count || loc.index >= slab_size) return kInvalid;
        const auto gen = static_cast<uint8_t>(loc.generation);
        if (slabs[loc.slab] != nullptr) {
            qel_idm_entry &e = slabs[loc.slab][loc.index];
            if (load_state(e, __ATOMIC_RELAXED).in_use()) return kInUse;
            // Every free entry is queued, so a miss means a broken queue;
            // refusing beats binding an entry the queue may hand out again.
            if (qel_queue_unqueue(&free_entries, &e) == nullptr) return kInUse;
            bind(e, ctx, gen);
            return kOk;
        }
        if (!add_slab(loc.slab, static_cast<int>(loc.generation), loc.index)) return kFault;
        bind(slabs[loc.slab][loc.index], ctx, gen);
        return kOk;
    }

    // The first entry in use after `prev` (0: from the start), skipping
    // withdrawn ones when asked.
    qel_idm_entry *next_in_use(qel_idm_id prev, bool skip_withdrawn) const {
        uint32_t slab = 0;
        uint32_t index = 0;
        if (prev != 0) {
            Location loc = locate(prev);
            slab = loc.slab;
            index = loc.index + 1;
            if (index >= slab_size) {
                ++slab;
                index = 0;
            }
        }
        for (; slab < slab_count; ++slab, index = 0) {
            Slab entries = slabs[slab];
            if (entries == nullptr) continue;
            for (; index < slab_size; ++index) {
                qel_idm_entry &e = entries[index];
                const State s = load_state(e);
                if (!s.in_use()) continue;
                if (skip_withdrawn && s.withdrawn()) continue;
                return &e;
            }
        }
        return nullptr;
    }

    // Makes the pool dead: the handle goes first, then the epoch moves on.
    // Returns the new epoch: readers that entered with an older one may
    // still be inside, and the memory stays until they have left.
    uint64_t retire() {
        handle.store(0, std::memory_order_seq_cst);
        const uint64_t epoch =
            g_epoch.fetch_add(kEpochStep, std::memory_order_seq_cst) + kEpochStep;
        reader_barrier();
        return epoch;
    }

    // Frees a dead pool's memory once no reader is left inside it (the
    // caller holds the draining mark as kReclaiming), and frees the slot.
    void reclaim() {
        for (uint32_t s = 0; s < slab_count; ++s) padded_free(slabs[s]);
        padded_free(slabs);
        qel_named_free(name);
        ids.store(0, std::memory_order_relaxed);
        slabs = nullptr;
        name = nullptr;
        slab_count = slab_size = max_ids = 0;
        persistent = false;
        destructor = nullptr;
        destructor_arg = nullptr;
        qel_queue_init(&free_entries, 0);
        draining.store(0, std::memory_order_release);
    }
};

// The table and its creation counter. Both stay constant-initialised and
// trivially destructible, so pools work from constructors and during exit.
static_assert(std::is_trivially_destructible_v<Pool>, "no exit-time teardown of the table");
constinit Pool g_pools[kSlots];
constinit Mutex g_table_mu;
constinit uint16_t g_pool_generation = 0;

Pool *slot_of(qel_idm_pool_handle handle) {
    uint32_t slot = handle & 0xffffu;
    if (slot == 0 || slot >= kSlots) return nullptr;
    return &g_pools[slot];
}

// Frees a destroyed pool's memory when no reader that entered before the
// destroy is left inside the slot: true once the slot holds nothing of it.
// The destroy, the readers leaving and a creation looking for a slot all
// try; one frees. The mark is set only after the destroy's barrier, so every
// older reader that found the pool live is seen here.
bool reclaim_if_left(uint32_t slot) {
    Pool &p = g_pools[slot];
    // Leaving readers clear their word and then read the mark and the
    // others' words: of two, at least one sees the other gone. Exchanged
    // words are ordered so already (and the thread sanitizer knows no fence).
#if !defined(__SANITIZE_THREAD__)
    if (g_asymmetric.load(std::memory_order_relaxed))
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    uint64_t epoch = p.draining.load(std::memory_order_acquire);
    if (epoch == 0) return true;
    if (epoch == kReclaiming || readers_inside(slot, epoch)) return false;
    if (!p.draining.compare_exchange_strong(epoch, kReclaiming, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
        return epoch == 0;
    p.reclaim();
    return true;
}

// A reader of an older epoch left a draining slot: perhaps the last one.
[[gnu::noinline]] void left_draining(uint32_t slot) { (void)reclaim_if_left(slot); }

// Slab layout for a maximum: 4 x the integer square root rounded up to even
// entries per slab, and as many slabs as the maximum needs.
void layout_for(uint32_t max_ids, uint64_t &slab_count, uint64_t &slab_size) {
    auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(max_ids)));
    while (root * root > max_ids) --root;
    while ((root + 1) * (root + 1) <= max_ids) ++root;
    root += root & 1;
    slab_size = 4 * root;
    slab_count = (max_ids + slab_size - 1) / slab_size;
}

NameCopy copy_name(std::string_view name) {
    NameCopy copy(static_cast<char *>(qel_named_malloc(name.size() + 1, QEL_MEM_BASE)));
    if (copy) {
        std::memcpy(copy.get(), name.data(), name.size());
        copy.get()[name.size()] = '\0';
    }
    return copy;
}

// Slot search starts at a random slot so that handles of pools made in the
// same order differ between processes.
Pool *free_slot(uint32_t &slot) {
    uint32_t s = qel_random_bounded_uint32(1, 100000) & (kSlots - 1);
    for (uint32_t tries = 0; tries < kSlots; ++tries) {
        if (s == 0) s = 1;
        if (g_pools[s].handle.load(std::memory_order_relaxed) == 0 && reclaim_if_left(s)) {
            slot = s;
            return &g_pools[s];
        }
        s = s == kSlots - 1 ? 1 : s + 1;
    }
    return nullptr;
}

cerrno create_pool(const char *name, uint64_t slab_count, uint64_t slab_size, uint32_t max_ids,
                   bool persistent, qel_idm_pool_handle *out) {
    if (name == nullptr || name[0] == '\0' || out == nullptr || max_ids == 0) return kInvalid;
    // The id holds the slab in 8 bits and index + 1 in 16.
    if (slab_count == 0 || slab_count > kMaxSlabs || slab_size == 0 || slab_size > kMaxSlabSize)
        return kInvalid;
    NameCopy name_copy = copy_name(name);
    SlabTable table(static_cast<Slab *>(padded_calloc(slab_count, sizeof(Slab))));
    if (!name_copy || !table) return kInvalid;

    std::lock_guard<Mutex> table_lock(g_table_mu);
    choose_reader_barrier();
    uint32_t slot = 0;
    Pool *p = free_slot(slot);
    if (p == nullptr) return kInvalid;
    std::lock_guard<Mutex> pool_lock(p->mu);
    p->slabs = table.release();
    p->name = name_copy.release();
    p->slab_count = static_cast<uint32_t>(slab_count);
    p->slab_size = static_cast<uint32_t>(slab_size);
    p->max_ids = max_ids;
    p->persistent = persistent;
    p->destructor = nullptr;
    p->destructor_arg = nullptr;
    qel_queue_init(&p->free_entries, 0);
    p->ids.store(0, std::memory_order_relaxed);
    g_pool_generation = g_pool_generation == 0xffff ? 1 : g_pool_generation + 1;
    qel_idm_pool_handle handle = slot | uint32_t{g_pool_generation} << 16;
    p->handle.store(handle, std::memory_order_release);
    *out = handle;
    return kOk;
}

// The pool behind a handle for a scope; empty when the handle is not valid.
// Locked, the slot's mutex is held either way, so a concurrent destroy
// cannot pull the pool out from under the check. Lock-free, the calling
// thread's hazard word names the slot instead (a thread without a hazard
// record holds the mutex after all).
class PoolRef {
public:
    enum Mode { kLocked, kLockFree };

    [[gnu::always_inline]] PoolRef(qel_idm_pool_handle handle, Mode mode) : handle_(handle) {
        const uint32_t slot = handle & 0xffffu;
        if (slot == 0 || slot >= kSlots) return;
        Pool *p = &g_pools[slot];
        if (mode == kLockFree) hazard_ = t_hazard != nullptr ? t_hazard : hazard_slow();
        if (hazard_ != nullptr)
            word_ = hazard_enter(hazard_, slot);
        else
            p->mu.lock();
        at_ = p;
        if (p->handle.load(std::memory_order_seq_cst) == handle)
            pool_ = p;
        else
            leave();
    }
    ~PoolRef() { leave(); }
    PoolRef(const PoolRef &) = delete;
    PoolRef &operator=(const PoolRef &) = delete;

    explicit operator bool() const { return pool_ != nullptr; }
    Pool *operator->() const { return pool_; }
    // The entry of id, or null when the handle or the id is bad.
    qel_idm_entry *entry(qel_idm_id id, Location &loc) const {
        return pool_ != nullptr ? pool_->entry_of(id, loc) : nullptr;
    }
    // Whether the pool is still the handle's: checked after a lock-free
    // reference was taken, so that one taken once a destroy began is not
    // handed out.
    bool still_live() const {
        return pool_->handle.load(std::memory_order_seq_cst) == handle_;
    }
    void leave() {
        if (at_ == nullptr) return;
        if (hazard_ == nullptr) {
            at_->mu.unlock();
        } else {
            hazard_leave(hazard_);
            // Only a reader that entered before the slot's destroy stops.
            if (word_ < at_->draining.load(std::memory_order_seq_cst)) [[unlikely]]
                left_draining(handle_ & 0xffffu);
            hazard_ = nullptr;
        }
        at_ = nullptr;
        pool_ = nullptr;
    }

private:
    Pool *pool_ = nullptr;  // set while the handle is valid
    Pool *at_ = nullptr;    // the slot entered, locked or named in the hazard word
    Hazard *hazard_ = nullptr;
    uint64_t word_ = 0;
    qel_idm_pool_handle handle_;
};

struct LockedPool : PoolRef {
    explicit LockedPool(qel_idm_pool_handle handle) : PoolRef(handle, kLocked) {}
};

// The hit paths of lookup and release.
struct ReadPool : PoolRef {
    [[gnu::always_inline]] explicit ReadPool(qel_idm_pool_handle handle)
        : PoolRef(handle, kLockFree) {}
};

void *lookup_and_retain(qel_idm_pool_handle pool, qel_idm_id id, bool any) {
    ReadPool p(pool);
    Location loc;
    qel_idm_entry *e = p.entry(id, loc);
    if (e == nullptr) return nullptr;
    State s = load_state(*e);
    for (;;) {
        if (!p->is_live(s, loc)) return nullptr;
        if (!any && s.withdrawn()) return nullptr;
        if (s.refcount() == INT32_MAX) return nullptr;
        // Counted while the word still says live with this generation, so
        // the entry cannot be freed before this reference goes.
        if (swap_state(*e, s, s.plus_ref())) break;
    }
    void *ctx = e->ctx;
    if (p.still_live()) [[likely]]
        return ctx;
    // The pool's destroy began meanwhile: its context is not handed out.
    s = load_state(*e);
    while (!swap_state(*e, s, s.minus_ref())) {
    }
    return nullptr;
}

// The last reference of a live entry, or a withdraw: under the pool mutex,
// which every change of an entry's binding takes.
cerrno release_locked(qel_idm_pool_handle pool, qel_idm_id id, bool withdraw) {
    cerrno rc = kOk;
    void *ctx = nullptr;
    qel_idm_destructor destructor = nullptr;
    void *arg = nullptr;
    {
        LockedPool p(pool);
        Location loc;
        qel_idm_entry *e = p.entry(id, loc);
        if (e == nullptr) return kInvalid;
        State s = load_state(*e);
        State next;
        do {
            if (!p->is_live(s, loc)) return kOk;
            // Only one withdraw of an id succeeds, also when a later one
            // drops the last reference: callers rely on the result to tell
            // which of them ends the object.
            rc = withdraw && s.withdrawn() ? kWithdrawn : kOk;
            if (s.refcount() > 1)
                next = withdraw ? s.minus_ref().with_flags(s.flags() | kEntryWithdrawn)
                                : s.minus_ref();
            else
                next = p->freed(s);
        } while (!swap_state(*e, s, next));
        if (next.refcount() > 0) return rc;
        ctx = e->ctx;
        destructor = p->destructor;
        arg = p->destructor_arg;
        p->unbind(*e);
    }
    // Outside the lock: the destructor may call back into this pool.
    if (destructor != nullptr && ctx != nullptr) destructor(ctx, arg);
    return rc;
}

cerrno release(qel_idm_pool_handle pool, qel_idm_id id, bool withdraw) {
    if (withdraw) return release_locked(pool, id, true);
    {
        ReadPool p(pool);
        Location loc;
        qel_idm_entry *e = p.entry(id, loc);
        if (e == nullptr) return kInvalid;
        State s = load_state(*e);
        while (s.refcount() > 1) {
            if (!p->is_live(s, loc)) return kOk;
            if (swap_state(*e, s, s.minus_ref())) return kOk;
        }
        if (!p->is_live(s, loc)) return kOk;
    }
    // Perhaps the last reference: the reader leaves before the mutex, which
    // a destroy holds while it waits for the readers.
    return release_locked(pool, id, false);
}

// The live entry of an id, for the queries that take no reference.
cerrno find_live(LockedPool &p, qel_idm_id id, qel_idm_entry *&e) {
    Location loc;
    e = p.entry(id, loc);
    if (e == nullptr) return kInvalid;
    return p->is_live(load_state(*e), loc) ? kOk : kNoEnt;
}

void *next_entry(qel_idm_pool_handle pool, qel_idm_id prev, qel_idm_id *out, bool retain) {
    if (out == nullptr) return nullptr;
    *out = 0;
    LockedPool p(pool);
    if (!p) return nullptr;
    if (!retain && !p->persistent) return nullptr;
    for (qel_idm_entry *e = p->next_in_use(prev, retain); e != nullptr;) {
        State s = load_state(*e);
        const qel_idm_id id = p->id_of(e, s);
        if (!retain) {
            *out = id;
            return e->ctx;
        }
        // Lock-free lookups and releases move the count meanwhile; the
        // binding itself cannot change under the mutex. A count at its
        // limit cannot take the walk's reference; passing over that one id
        // is better than wrapping the count.
        while (s.refcount() != INT32_MAX && !s.withdrawn() && !swap_state(*e, s, s.plus_ref())) {
        }
        if (s.refcount() != INT32_MAX && !s.withdrawn()) {
            *out = id;
            return e->ctx;
        }
        e = p->next_in_use(id, true);
    }
    return nullptr;
}

}  // namespace

extern "C" {

QEL_API cerrno qel_idm_pool_create(const char *name, uint32_t max_ids, uint32_t persistent,
                                   qel_idm_pool_handle *out) {
    if (max_ids == 0) return kInvalid;
    uint64_t slab_count = 0;
    uint64_t slab_size = 0;
    layout_for(max_ids, slab_count, slab_size);
    return create_pool(name, slab_count, slab_size, max_ids, persistent != 0, out);
}

QEL_API cerrno qel_idm_pool_create_by_slots(const char *name, uint32_t slab_count,
                                            uint32_t slab_size, uint32_t persistent,
                                            qel_idm_pool_handle *out) {
    uint64_t max_ids = uint64_t{slab_count} * slab_size;
    if (max_ids > UINT32_MAX) return kInvalid;
    return create_pool(name, slab_count, slab_size, static_cast<uint32_t>(max_ids), persistent != 0,
                       out);
}

QEL_API void qel_idm_pool_destroy(qel_idm_pool_handle *pool) {
    if (pool == nullptr) return;
    Pool *p = slot_of(*pool);
    if (p == nullptr) return;
    const uint32_t slot = *pool & 0xffffu;
    bool left = false;
    {
        std::lock_guard<Mutex> table_lock(g_table_mu);
        std::lock_guard<Mutex> pool_lock(p->mu);
        if (p->handle.load(std::memory_order_relaxed) != *pool) return;
        const uint64_t epoch = p->retire();
        left = !readers_inside(slot, epoch);
        // Either the memory is freed below, the slot held meanwhile, or
        // the readers still inside find the mark when they leave.
        p->draining.store(left ? kReclaiming : epoch, std::memory_order_seq_cst);
        if (!left) reader_barrier();
    }
    if (left)
        p->reclaim();
    else
        (void)reclaim_if_left(slot);
    *pool = 0;
}

QEL_API cerrno qel_idm_get_id(qel_idm_pool_handle pool, void *ctx, qel_idm_id *out) {
    if (ctx == nullptr || out == nullptr) return kInvalid;
    LockedPool p(pool);
    if (!p) return kInvalid;
    return p->take(ctx, out);
}

QEL_API cerrno qel_idm_reserve_id(qel_idm_pool_handle pool, qel_idm_id id, void *ctx) {
    if (ctx == nullptr) return kInvalid;
    LockedPool p(pool);
    if (!p) return kInvalid;
    return p->reserve(id, ctx);
}

QEL_API void *qel_idm_lookup_and_retain_id(qel_idm_pool_handle pool, qel_idm_id id) {
    return lookup_and_retain(pool, id, false);
}

QEL_API void *qel_idm_lookup_and_retain_any_id(qel_idm_pool_handle pool, qel_idm_id id) {
    return lookup_and_retain(pool, id, true);
}

QEL_API cerrno qel_idm_id_to_ctx(qel_idm_pool_handle pool, qel_idm_id id, void **ctx) {
    if (ctx == nullptr) return kInvalid;
    *ctx = nullptr;
    LockedPool p(pool);
    qel_idm_entry *e = nullptr;
    cerrno rc = find_live(p, id, e);
    if (rc == kOk) *ctx = e->ctx;
    return rc;
}

QEL_API cerrno qel_idm_release_id(qel_idm_pool_handle pool, qel_idm_id id) {
    return release(pool, id, false);
}

QEL_API cerrno qel_idm_delete_id(qel_idm_pool_handle pool, qel_idm_id *id) {
    if (id == nullptr) return kInvalid;
    return release(pool, *id, false);
}

QEL_API cerrno qel_idm_release_and_withdraw_id(qel_idm_pool_handle pool, qel_idm_id id) {
    return release(pool, id, true);
}

QEL_API void *qel_idm_lookup_next_and_retain(qel_idm_pool_handle pool, qel_idm_id prev,
                                             qel_idm_id *out) {
    return next_entry(pool, prev, out, true);
}

QEL_API void *qel_idm_get_next_id(qel_idm_pool_handle pool, qel_idm_id prev, qel_idm_id *out) {
    return next_entry(pool, prev, out, false);
}

QEL_API cerrno qel_idm_get_count(qel_idm_pool_handle pool, uint32_t *count) {
    Pool *p = slot_of(pool);
    if (p == nullptr || count == nullptr) return kInvalid;
    if (p->handle.load(std::memory_order_acquire) != pool) return kInvalid;
    *count = p->ids.load(std::memory_order_relaxed);
    return kOk;
}

QEL_API cerrno qel_idm_set_destructor(qel_idm_pool_handle pool, qel_idm_destructor destructor,
                                      void *arg) {
    if (destructor == nullptr) return kInvalid;
    LockedPool p(pool);
    if (!p) return kInvalid;
    p->destructor = destructor;
    p->destructor_arg = arg;
    return kOk;
}

QEL_API cerrno qel_idm_get_id_refcount(qel_idm_pool_handle pool, qel_idm_id id, uint32_t *count) {
    if (count == nullptr) return kInvalid;
    LockedPool p(pool);
    qel_idm_entry *e = nullptr;
    cerrno rc = find_live(p, id, e);
    if (rc == kOk) *count = static_cast<uint32_t>(load_state(*e).refcount());
    return rc;
}

QEL_API cerrno qel_idm_is_id_withdrawn(qel_idm_pool_handle pool, qel_idm_id id,
                                       uint8_t *withdrawn) {
    if (withdrawn == nullptr) return kInvalid;
    LockedPool p(pool);
    qel_idm_entry *e = nullptr;
    cerrno rc = find_live(p, id, e);
    if (rc == kOk) *withdrawn = load_state(*e).withdrawn() ? 1 : 0;
    return rc;
}

QEL_API cerrno qel_idm_id_to_index(qel_idm_pool_handle pool, qel_idm_id id, uint32_t *index) {
    if (index == nullptr) return kInvalid;
    LockedPool p(pool);
    qel_idm_entry *e = nullptr;
    cerrno rc = find_live(p, id, e);
    if (rc != kOk) return rc;
    Location loc = p->locate(id);
    *index = loc.slab * p->slab_size + loc.index;
    return kOk;
}

QEL_API cerrno qel_idm_index_to_id(qel_idm_pool_handle pool, uint32_t index, qel_idm_id *out) {
    if (out == nullptr) return kInvalid;
    LockedPool p(pool);
    if (!p || !p->persistent) return kInvalid;
    if (uint64_t{index} >= uint64_t{p->slab_count} * p->slab_size) return kInvalid;
    *out = p->id_of(index / p->slab_size, index % p->slab_size, 0);
    return kOk;
}

}  // extern "C"
