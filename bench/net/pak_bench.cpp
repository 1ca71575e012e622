// Packet buffers against DPDK's mbufs (pool allocation, prepend and adj,
// rte_memcpy) and the checksum against libnet's and DPDK's, with malloc and
// free of the same (zeroed) blocks, a bare pointer move and one memcpy as
// limits. Inserting into a packet queue of 10^3 to 10^6 packets, against
// std::list's insert and a bare link as limits: its time should not grow
// with the queue.
// The DPDK cases run only when its environment starts here (no huge pages,
// no PCI, no shared configuration); otherwise they are left out with a note.
#include <qel/qel_pak.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <vector>

#include "bench_shm_root.h"

#if QEL_BENCH_HAVE_DPDK
#include <rte_eal.h>
#include <rte_ip.h>
#include <rte_mbuf.h>
#include <rte_memcpy.h>
#endif

#if QEL_BENCH_HAVE_LIBNET
#include <libnet.h>
#endif

namespace {

constexpr uint16_t kHeader = 14;  // an Ethernet header prepended and trimmed
constexpr uint64_t kCopy = 64;
constexpr int kSumLength = 1500;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
    return v;
}

qel_pak *pak_of(uint64_t length) {
    qel_pak *p = nullptr;
    if (qel_pak_get_buffer(length, &p) != 0) std::abort();
    return p;
}

void pak_get_return_qel(benchmark::State &state) {
    const uint64_t length = uint64_t(state.range(0));
    for (auto _ : state) {
        qel_pak *p = nullptr;
        qel_pak_get_buffer(length, &p);
        benchmark::DoNotOptimize(p);
        qel_pak_return_buffer(&p);
    }
}

// The limit: the same zeroed block from the allocator, and nothing else.
void pak_get_return_calloc(benchmark::State &state) {
    const size_t block = 120 + QEL_PAK_HEADROOM_DEFAULT + size_t(state.range(0));
    for (auto _ : state) {
        void *p = std::calloc(1, block);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

void pak_head_trim_qel(benchmark::State &state) {
    qel_pak *p = pak_of(1500);
    for (auto _ : state) {
        qel_pak_add_head(p, kHeader);
        qel_pak_trim_head(p, kHeader);
        benchmark::ClobberMemory();
    }
    qel_pak_return_buffer(&p);
}

// The limit: the pointer and the size move, nothing is checked.
void pak_head_trim_ptr(benchmark::State &state) {
    struct {
        uint8_t *start;
        uint16_t size;
    } bare{nullptr, 1500};
    static uint8_t area[2048];
    bare.start = area + 128;
    for (auto _ : state) {
        bare.start -= kHeader;
        bare.size = uint16_t(bare.size + kHeader);
        benchmark::DoNotOptimize(bare);
        bare.start += kHeader;
        bare.size = uint16_t(bare.size - kHeader);
        benchmark::DoNotOptimize(bare);
    }
}

void pak_write_read_qel(benchmark::State &state) {
    qel_pak *p = pak_of(1500);
    const std::vector<uint8_t> src = pattern(kCopy);
    std::vector<uint8_t> dst(kCopy);
    for (auto _ : state) {
        uint64_t n = 0;
        qel_pak_write(p, QEL_PAK_OFFSET_DATAGRAM, 100, src.data(), kCopy, &n);
        qel_pak_read(p, QEL_PAK_OFFSET_DATAGRAM, 100, dst.data(), kCopy, &n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    qel_pak_return_buffer(&p);
}

void pak_write_read_memcpy(benchmark::State &state) {
    std::vector<uint8_t> area(1500);
    const std::vector<uint8_t> src = pattern(kCopy);
    std::vector<uint8_t> dst(kCopy);
    for (auto _ : state) {
        benchmark::DoNotOptimize(area.data());
        std::memcpy(area.data() + 100, src.data(), kCopy);
        std::memcpy(dst.data(), area.data() + 100, kCopy);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

void pak_checksum_qel(benchmark::State &state) {
    const std::vector<uint8_t> bytes = pattern(kSumLength);
    qel_pak *p = nullptr;
    qel_pak_from_buf_lnx(bytes.data(), bytes.size(), &p);
    for (auto _ : state) {
        uint16_t sum = 0;
        qel_pak_checksum(p, QEL_PAK_OFFSET_DATAGRAM, 0, kSumLength, &sum);
        benchmark::DoNotOptimize(sum);
    }
    qel_pak_return_buffer(&p);
}

void pak_checksum_memcpy(benchmark::State &state) {
    const std::vector<uint8_t> bytes = pattern(kSumLength);
    std::vector<uint8_t> copy(kSumLength);
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), kSumLength);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}

#if QEL_BENCH_HAVE_LIBNET
void pak_checksum_libnet(benchmark::State &state) {
    std::vector<uint8_t> bytes = pattern(kSumLength);
    for (auto _ : state) {
        int sum = libnet_in_cksum(reinterpret_cast<uint16_t *>(bytes.data()), kSumLength);
        sum = (sum >> 16) + (sum & 0xffff);  // folded, not complemented, as ours
        sum += sum >> 16;
        benchmark::DoNotOptimize(uint16_t(sum));
    }
}
#endif

// A queue of n packets, each one byte long.
struct PakQueue {
    explicit PakQueue(int64_t n) {
        qel_queue_init(&q, 0);
        for (int64_t i = 0; i < n; ++i) {
            qel_pak *p = pak_of(1);
            if (qel_pak_queue_enqueue(&q, p) != 0) std::abort();
        }
        spare = pak_of(1);
    }
    ~PakQueue() {
        while (qel_pak *p = qel_pak_queue_dequeue(&q)) qel_pak_return_buffer(&p);
        qel_pak_return_buffer(&spare);
    }
    PakQueue(const PakQueue &) = delete;
    PakQueue &operator=(const PakQueue &) = delete;
    qel_pak_queue q;
    qel_pak *spare = nullptr;
};

// Insert behind the head, the packet furthest from the tail, then take the
// head off: the queue keeps its length.
void pak_queue_insert_qel(benchmark::State &state) {
    PakQueue pq(state.range(0));
    for (auto _ : state) {
        auto *head = static_cast<qel_pak *>(qel_queue_peek_head(&pq.q));
        if (qel_pak_queue_insert(&pq.q, pq.spare, head) != 0) {
            state.SkipWithError("insert refused");
            break;
        }
        pq.spare = qel_pak_queue_dequeue(&pq.q);
    }
}

void pak_queue_insert_list(benchmark::State &state) {
    std::list<void *> l(size_t(state.range(0)), nullptr);
    void *spare = &l;
    for (auto _ : state) {
        l.insert(std::next(l.begin()), spare);
        spare = l.front();
        l.pop_front();
        benchmark::DoNotOptimize(spare);
    }
}

// The limit: two links set and the head moved, nothing checked.
void pak_queue_insert_link(benchmark::State &state) {
    struct Node {
        Node *next;
    };
    std::vector<Node> nodes(size_t(state.range(0)) + 1);
    for (size_t i = 0; i + 2 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
    Node *head = &nodes[0];
    Node *spare = &nodes.back();
    for (auto _ : state) {
        spare->next = head->next;
        head->next = spare;
        Node *old = head;
        head = spare;
        old->next = nullptr;
        spare = old;
        benchmark::DoNotOptimize(head);
        benchmark::ClobberMemory();
    }
}

#if QEL_BENCH_HAVE_DPDK
rte_mempool *g_pool = nullptr;

void pak_get_return_dpdk(benchmark::State &state) {
    const uint16_t length = uint16_t(state.range(0));
    for (auto _ : state) {
        rte_mbuf *m = rte_pktmbuf_alloc(g_pool);
        rte_pktmbuf_append(m, length);
        benchmark::DoNotOptimize(m);
        rte_pktmbuf_free(m);
    }
}

void pak_head_trim_dpdk(benchmark::State &state) {
    rte_mbuf *m = rte_pktmbuf_alloc(g_pool);
    rte_pktmbuf_append(m, 1500);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rte_pktmbuf_prepend(m, kHeader));
        benchmark::DoNotOptimize(rte_pktmbuf_adj(m, kHeader));
        benchmark::ClobberMemory();
    }
    rte_pktmbuf_free(m);
}

void pak_write_read_dpdk(benchmark::State &state) {
    rte_mbuf *m = rte_pktmbuf_alloc(g_pool);
    rte_pktmbuf_append(m, 1500);
    const std::vector<uint8_t> src = pattern(kCopy);
    std::vector<uint8_t> dst(kCopy);
    for (auto _ : state) {
        // The checks a caller makes before touching the mbuf's data.
        if (100 + kCopy <= rte_pktmbuf_data_len(m)) {
            rte_memcpy(rte_pktmbuf_mtod_offset(m, uint8_t *, 100), src.data(), kCopy);
            rte_memcpy(dst.data(), rte_pktmbuf_mtod_offset(m, uint8_t *, 100), kCopy);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    rte_pktmbuf_free(m);
}

void pak_checksum_dpdk(benchmark::State &state) {
    const std::vector<uint8_t> bytes = pattern(kSumLength);
    for (auto _ : state) benchmark::DoNotOptimize(rte_raw_cksum(bytes.data(), kSumLength));
}

// Starts DPDK's environment for this process alone: true when it did.
bool start_dpdk() {
    // --no-huge implies legacy memory, which --in-memory refuses; --no-shconf
    // is the part of it that keeps the run to this process.
    char prog[] = "pak_bench", nohuge[] = "--no-huge", nopci[] = "--no-pci", mem[] = "--no-shconf",
         lcores[] = "-l0", quiet[] = "--log-level=lib.*:error", notele[] = "--no-telemetry";
    char *argv[] = {prog, nohuge, nopci, mem, lcores, quiet, notele, nullptr};
    if (rte_eal_init(7, argv) < 0) return false;
    g_pool = rte_pktmbuf_pool_create("pak_bench", 1023, 256, 0, RTE_MBUF_DEFAULT_BUF_SIZE, SOCKET_ID_ANY);
    return g_pool != nullptr;
}
#endif

void register_all(bool dpdk) {
    for (int length : {64, 1500}) {
        benchmark::RegisterBenchmark("pak_get_return:qel", pak_get_return_qel)->Arg(length);
        benchmark::RegisterBenchmark("pak_get_return:calloc", pak_get_return_calloc)->Arg(length);
#if QEL_BENCH_HAVE_DPDK
        if (dpdk) benchmark::RegisterBenchmark("pak_get_return:dpdk", pak_get_return_dpdk)->Arg(length);
#endif
    }
    benchmark::RegisterBenchmark("pak_head_trim:qel", pak_head_trim_qel);
    benchmark::RegisterBenchmark("pak_head_trim:ptr", pak_head_trim_ptr);
    benchmark::RegisterBenchmark("pak_write_read_64:qel", pak_write_read_qel);
    benchmark::RegisterBenchmark("pak_write_read_64:memcpy", pak_write_read_memcpy);
    benchmark::RegisterBenchmark("pak_checksum_1500:qel", pak_checksum_qel);
    benchmark::RegisterBenchmark("pak_checksum_1500:memcpy", pak_checksum_memcpy);
#if QEL_BENCH_HAVE_LIBNET
    benchmark::RegisterBenchmark("pak_checksum_1500:libnet", pak_checksum_libnet);
#endif
#if QEL_BENCH_HAVE_DPDK
    if (dpdk) {
        benchmark::RegisterBenchmark("pak_head_trim:dpdk", pak_head_trim_dpdk);
        benchmark::RegisterBenchmark("pak_write_read_64:dpdk", pak_write_read_dpdk);
        benchmark::RegisterBenchmark("pak_checksum_1500:dpdk", pak_checksum_dpdk);
    }
#endif
    for (int64_t n : {1000, 10000, 100000, 1000000}) {
        benchmark::RegisterBenchmark("pak_queue_insert:qel", pak_queue_insert_qel)->Arg(n);
        benchmark::RegisterBenchmark("pak_queue_insert:list", pak_queue_insert_list)->Arg(n);
        benchmark::RegisterBenchmark("pak_queue_insert:link", pak_queue_insert_link)->Arg(n);
    }
    (void)dpdk;
}

}  // namespace

int main(int argc, char **argv) {
    qel::bench::ShmRoot root;
    bool dpdk = false;
#if QEL_BENCH_HAVE_DPDK
    dpdk = start_dpdk();
    if (!dpdk) std::printf("note: DPDK's environment did not start here; its cases are left out\n");
#else
    std::printf("note: built without DPDK (dpdk-dev); its cases are left out\n");
#endif
    register_all(dpdk);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#if QEL_BENCH_HAVE_DPDK
    if (dpdk) rte_eal_cleanup();
#endif
    return 0;
}
