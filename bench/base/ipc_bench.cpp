// IPC against Boost.Interprocess. The chunk heap: bursts of 16 allocations
// of 200 B to 64 KiB and their frees, in one process and with three more
// processes doing the same on the same shared heap, against
// managed_shared_memory. Rings: a round trip of one 128-byte message each
// way between two processes (allocate, produce, consume, free on both
// sides, busy polling), against message_queue try_send/try_receive; the
// floor is the same round trip over one shared word.
#include <qel/qel_ipc_ring.h>
#include <qel/qel_mem_vchunk.h>

#include <benchmark/benchmark.h>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_shm_root.h"

namespace bip = boost::interprocess;

namespace {

// The most that four processes can hold at once is 4 * 16 * 65535 bytes, just under 4 MiB, so a
// full set of live bursts takes about an eighth of this heap.
constexpr uint32_t kHeapSize = 32u << 20;
constexpr int kBurst = 16;
constexpr uint32_t kMsgBytes = 128;

// The pid keeps two runs at the same time from sharing a name: pid 4321 gives
// "qelbench.4321.vheap". The parent builds the names before it forks, and the children use the
// objects they inherit.
std::string unique(const char *what) { return std::string("qelbench.") + std::to_string(getpid()) + "." + what; }

// Sizes of one burst, the same for every implementation.
const std::vector<uint32_t> &burst_sizes() {
    // The fixed seed matters because a forked child may be the first in its process to call this.
    // It then builds its own vector, and the same seed gives it the same sizes as the parent.
    static const std::vector<uint32_t> sizes = [] {
        std::mt19937 rng(3);
        std::vector<uint32_t> v;
        // The remainder runs from 0 to 65335, so sizes run from 200 to 65535 bytes.
        for (int i = 0; i < kBurst; ++i) v.push_back(200 + rng() % (65536 - 200));
        return v;
    }();
    return sizes;
}

// A word in memory shared with forked children.
struct SharedWords {
    SharedWords() {
        // An anonymous shared mapping has no name to open, so only processes forked after this
        // point can reach it. Construct the object before the fork.
        void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        w = static_cast<std::atomic<uint32_t> *>(p);
        // Four words start at zero. Children uses w[0] of its own mapping as the stop flag, and
        // ring_word uses w[1] of another one.
        new (w) std::atomic<uint32_t>[4] {};
    }
    ~SharedWords() { munmap(w, 4096); }
    std::atomic<uint32_t> *w;
};

// Children that run body(stop) until stop is set, then exit.
class Children {
public:
    // With n == 0 nothing is forked, which is how the one-process heap runs work. The body gets
    // the stop word by reference into the shared mapping, so a store by the parent shows up in the
    // child.
    template <class Body>
    Children(int n, Body body) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                body(words_.w[0]);
                // _exit skips the destructors and exit handlers the child inherited. Returning
                // instead would carry on into the benchmark, and the child would remove the shared
                // objects the parent still uses.
                _exit(0);
            }
            pids_.push_back(pid);
        }
    }
    // Stops the children and reaps each one before words_ is unmapped, since members go after this
    // body. The callers put the object in an inner scope so that no child still runs when the
    // heap, rings or queues are closed and removed.
    ~Children() {
        words_.w[0].store(1);
        for (pid_t p : pids_) {
            int st;
            waitpid(p, &st, 0);
        }
    }

private:
    SharedWords words_;
    std::vector<pid_t> pids_;
};

// One unit of work for both heaps: kBurst allocations, then their frees in reverse order, so the
// newest block goes first. A failed allocation leaves a null slot, which is neither written nor
// freed.
template <class Alloc, class Free>
void burst(Alloc &&alloc, Free &&free) {
    void *ps[kBurst];
    const auto &sizes = burst_sizes();
    for (int i = 0; i < kBurst; ++i) {
        ps[i] = alloc(sizes[i]);
        // Writing 64 bytes stays inside the smallest block, which is 200 bytes.
        if (ps[i] != nullptr) std::memset(ps[i], 1, 64);
    }
    for (int i = kBurst - 1; i >= 0; --i)
        if (ps[i] != nullptr) free(ps[i]);
}

void heap_qel(benchmark::State &state) {
    const std::string name = unique("vheap");
    uint32_t h = 0;
    if (qel_mem_vchunk_shm_create(name.c_str(), 200, kHeapSize, 0, &h) != 0) {
        state.SkipWithError("heap");
        return;
    }
    auto alloc = [&h](uint32_t n) { return qel_mem_vchunk_malloc(h, n); };
    auto free = [&h](void *p) { qel_mem_vchunk_free(h, p); };
    {
        // The argument counts this process too: Arg(4) forks three children and Arg(1) none. They
        // use the copy of h that the fork gave them.
        Children others(int(state.range(0)) - 1, [&](std::atomic<uint32_t> &stop) {
            while (!stop.load(std::memory_order_relaxed)) burst(alloc, free);
        });
        for (auto _ : state) burst(alloc, free);
    }
    // Only this process's allocations are counted, 16 per iteration. The work of the children
    // shows up as contention, not as items.
    state.SetItemsProcessed(state.iterations() * kBurst);
    qel_mem_vchunk_close(&h);
    qel_mem_vchunk_destroy(name.c_str());
}

void heap_boost(benchmark::State &state) {
    const std::string name = unique("bheap");
    // create_only throws if the name exists, so a leftover segment has to go first.
    bip::shared_memory_object::remove(name.c_str());
    {
        bip::managed_shared_memory seg(bip::create_only, name.c_str(), kHeapSize);
        // With std::nothrow a full segment gives null, which burst skips, instead of an exception.
        auto alloc = [&seg](uint32_t n) { return seg.allocate(n, std::nothrow); };
        auto free = [&seg](void *p) { seg.deallocate(p); };
        // Declared after seg, so destroyed before it: the children are gone when the parent unmaps
        // the segment.
        Children others(int(state.range(0)) - 1, [&](std::atomic<uint32_t> &stop) {
            while (!stop.load(std::memory_order_relaxed)) burst(alloc, free);
        });
        for (auto _ : state) burst(alloc, free);
    }
    bip::shared_memory_object::remove(name.c_str());
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// Ring round trip: this process owns ring 0, the child ring 1.
void ring_qel(benchmark::State &state) {
    const std::string r0n = unique("ring.0"), r1n = unique("ring.1");
    qel_ring *r0 = nullptr, *r1 = nullptr;
    if (qel_ring_open(r0n.c_str(), 0, 64, kMsgBytes, nullptr, &r0) != 0 ||
        qel_ring_open(r1n.c_str(), 1, 64, kMsgBytes, r0, &r1) != 0) {
        state.SkipWithError("rings");
        return;
    }
    char payload[kMsgBytes] = {};
    {
        // The child polls r1 and answers on r0; the parent does the reverse. The parent sets stop
        // only after it has consumed its last reply, so no message is under way by then and the
        // child is back at polling.
        Children peer(1, [&](std::atomic<uint32_t> &stop) {
            qel_ring_msg *m = nullptr;
            while (!stop.load(std::memory_order_relaxed)) {
                if (qel_ring_msg_consume(r1, &m) != 0) continue;
                char in[kMsgBytes];
                // The payload starts right behind the message header, hence m + 1. It is copied
                // out before the message is given back, because m is then reused for the reply.
                std::memcpy(in, m + 1, kMsgBytes);
                qel_ring_msg_free(r1, m);
                qel_ring_msg_add_to_free_pool(r1, m);
                while (qel_ring_msg_alloc(r1, &m) != 0) {
                }
                std::memcpy(m + 1, in, kMsgBytes);
                qel_ring_msg_produce(r0, m);
            }
        });
        for (auto _ : state) {
            qel_ring_msg *m = nullptr;
            while (qel_ring_msg_alloc(r0, &m) != 0) {
            }
            std::memcpy(m + 1, payload, kMsgBytes);
            qel_ring_msg_produce(r1, m);
            while (qel_ring_msg_consume(r0, &m) != 0) {
            }
            std::memcpy(payload, m + 1, kMsgBytes);
            qel_ring_msg_free(r0, m);
        }
    }
    // Closed in reverse order of opening, since r1 was opened with r0 as an argument.
    qel_ring_close(&r1);
    qel_ring_close(&r0);
    qel_ring_destroy(r1n.c_str());
    qel_ring_destroy(r0n.c_str());
}

void ring_boost(benchmark::State &state) {
    const std::string to = unique("mq.to"), from = unique("mq.from");
    bip::message_queue::remove(to.c_str());
    bip::message_queue::remove(from.c_str());
    {
        // The depth of 64 and the message size are the figures the rings are opened with.
        bip::message_queue q_to(bip::create_only, to.c_str(), 64, kMsgBytes);
        bip::message_queue q_from(bip::create_only, from.c_str(), 64, kMsgBytes);
        char payload[kMsgBytes] = {};
        Children peer(1, [&](std::atomic<uint32_t> &stop) {
            char in[kMsgBytes];
            bip::message_queue::size_type n;
            unsigned prio;
            while (!stop.load(std::memory_order_relaxed)) {
                // The buffer must hold the queue's largest message, or try_receive throws. Here
                // both are kMsgBytes, and n bytes go back, the length that came in.
                if (!q_to.try_receive(in, sizeof in, n, prio)) continue;
                while (!q_from.try_send(in, n, 0)) {
                }
            }
        });
        bip::message_queue::size_type n;
        unsigned prio;
        for (auto _ : state) {
            while (!q_to.try_send(payload, kMsgBytes, 0)) {
            }
            while (!q_from.try_receive(payload, sizeof payload, n, prio)) {
            }
        }
    }
    bip::message_queue::remove(to.c_str());
    bip::message_queue::remove(from.c_str());
}

// The floor: the round trip over one shared word.
void ring_word(benchmark::State &state) {
    // This mapping is separate from the one that holds the stop flag, so polling stop does not
    // touch the cache line that carries the round trip.
    SharedWords ping;
    std::atomic<uint32_t> &w = ping.w[1];
    {
        Children peer(1, [&](std::atomic<uint32_t> &stop) {
            uint32_t seen = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const uint32_t v = w.load(std::memory_order_acquire);
                // Odd values are requests and even ones replies. From 0 the parent stores 1, the
                // child answers 2, the parent stores 3, the child answers 4. Wrapping at 2^32
                // keeps the parity, so the scheme survives it.
                if (v != seen && (v & 1)) {
                    w.store(v + 1, std::memory_order_release);
                    seen = v + 1;
                }
            }
        });
        uint32_t v = 0;
        for (auto _ : state) {
            w.store(v + 1, std::memory_order_release);
            while (w.load(std::memory_order_acquire) != v + 2) {
            }
            v += 2;
        }
    }
}

// The argument is the number of processes that work on the heap. Wall-clock time is used because
// the CPU time of this process alone would leave out its peers.
BENCHMARK(heap_qel)->Name("ipc_heap_burst:qel")->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(heap_boost)->Name("ipc_heap_burst:boost")->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(ring_qel)->Name("ipc_ring_round_trip:qel")->UseRealTime();
BENCHMARK(ring_boost)->Name("ipc_ring_round_trip:boost")->UseRealTime();
BENCHMARK(ring_word)->Name("ipc_ring_round_trip:word")->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return qel::bench::run_with_shm_root(argc, argv); }
