// A peer process for the IPC tests, exec'd so that its mappings land at
// other addresses than the test's. Usage: ipc_peer <shm root> [headless]
// <mode> args... (headless: the main thread ends once the mode runs in
// another).
// Channel roles: ipc_peer_chan.cpp. It sets "qel.shm.root" before anything opens a segment, reports on
// standard output and exits 0 when all went well.
#include <qel/qel_dm.h>
#include <qel/qel_ipc.h>
#include <qel/qel_ipc_ring.h>
#include <qel/qel_mem_vchunk.h>
#include <qel/qel_ppm.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vchunk_layout.h"
#include "ring_internal.h"

namespace {

// What a peer writes into a chunk it allocates, and passes on.
struct Stamp {
    uint32_t handle;
    uint32_t length;
    uint32_t pid;
    uint32_t seq;
};

uint32_t arg(char **argv, int i) { return uint32_t(std::strtoul(argv[i], nullptr, 0)); }

void fill(uint8_t *p, const Stamp &s) {
    std::memcpy(p, &s, sizeof s);
    for (uint32_t i = sizeof s; i < s.length; ++i) p[i] = uint8_t(s.pid + s.seq + i);
}

bool check(const uint8_t *p, const Stamp &s) {
    Stamp got;
    std::memcpy(&got, p, sizeof got);
    if (got.pid != s.pid || got.seq != s.seq || got.length != s.length) return false;
    for (uint32_t i = sizeof s; i < s.length; ++i)
        if (p[i] != uint8_t(s.pid + s.seq + i)) return false;
    return true;
}

void report(const char *line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// heap-alloc <name> <min> <size> <count>: allocate, stamp, pass on.
int heap_alloc(char **argv) {
    uint32_t h = 0;
    if (qel_mem_vchunk_shm_create(argv[3], arg(argv, 4), arg(argv, 5), 0, &h) != 0) return 2;
    const uint32_t count = arg(argv, 6);
    for (uint32_t seq = 0; seq < count; ++seq) {
        Stamp s{0, uint32_t(sizeof(Stamp) + (seq * 7919u) % 3000), uint32_t(getpid()), seq};
        uint8_t *p = nullptr;
        while ((p = static_cast<uint8_t *>(qel_mem_vchunk_malloc(h, s.length))) == nullptr)
            sched_yield();  // the checker frees as it goes
        s.handle = qel_mem_vchunk_addr_to_handle(h, p);
        if (s.handle == 0) return 3;
        fill(p, s);
        if (std::fwrite(&s, sizeof s, 1, stdout) != 1) return 4;
        std::fflush(stdout);
    }
    return 0;
}

// heap-check <name> <min> <size>: check and free what arrives on stdin.
int heap_check(char **argv) {
    uint32_t h = 0;
    if (qel_mem_vchunk_shm_create(argv[3], arg(argv, 4), arg(argv, 5), 0, &h) != 0) return 2;
    Stamp s;
    unsigned n = 0;
    while (std::fread(&s, sizeof s, 1, stdin) == 1) {
        auto *p = static_cast<uint8_t *>(qel_mem_vchunk_handle_to_addr(h, s.handle));
        if (p == nullptr || !check(p, s)) return 3;
        if (qel_mem_vchunk_free(h, p) != 0) return 4;
        ++n;
    }
    std::printf("%u\n", n);
    return 0;
}

// heap-hold <name> <min> <size>: dies holding the region mutex, in the
// middle of a step that broke a list link.
int heap_hold(char **argv) {
    uint32_t h = 0;
    if (qel_mem_vchunk_shm_create(argv[3], arg(argv, 4), arg(argv, 5), 0, &h) != 0) return 2;
    void *p = qel_mem_vchunk_malloc(h, 100);
    if (p == nullptr) return 3;
    auto *r = reinterpret_cast<qel::ipc::VchunkRegion *>(static_cast<char *>(p) -
                                                         qel_mem_vchunk_addr_to_handle(h, p));
    if (pthread_mutex_lock(&r->mutex) != 0) return 4;
    for (auto &l : r->lists) l.prev = 0x7fffffff;
    report("held\n");
    for (;;) pause();
}

// heap-corrupt <name> <min> <size> <offset> <value> <hold>: writes value
// into the region header word at offset; with hold 1 it then dies holding
// the region mutex (it reports "held" and waits to be killed).
int heap_corrupt(char **argv) {
    uint32_t h = 0;
    if (qel_mem_vchunk_shm_create(argv[3], arg(argv, 4), arg(argv, 5), 0, &h) != 0) return 2;
    void *p = qel_mem_vchunk_malloc(h, 1);
    if (p == nullptr) return 3;
    auto *r = reinterpret_cast<qel::ipc::VchunkRegion *>(static_cast<char *>(p) -
                                                         qel_mem_vchunk_addr_to_handle(h, p));
    if (arg(argv, 8) != 0 && pthread_mutex_lock(&r->mutex) != 0) return 4;
    const uint32_t value = arg(argv, 7);
    std::memcpy(reinterpret_cast<char *>(r) + arg(argv, 6), &value, sizeof value);
    if (arg(argv, 8) == 0) return 0;
    report("held\n");
    for (;;) pause();
}

// open-without-keys <name>: opens a channel once the process has no thread
// key left to give; prints the result.
int open_without_keys(char **argv) {
    qel_dm_handle qdm = 0;
    if (qel_dm_create(&qdm, "keys QDM", QEL_DM_FLAG_PRIVATE) != 0) return 2;
    pthread_key_t k;
    while (pthread_key_create(&k, nullptr) == 0) {
    }
    qel_ipc_attr a;
    qel_ipc_attr_init(&a, QEL_IPC_ROLE_SERVER);
    qel_ipc_handle ch = 0;
    const uint32_t rc = qel_ipc_open(&ch, argv[3], &a, qdm, [](qel_ipc_handle, qel_ipc_event, void *) {}, nullptr);
    std::printf("%x\n", rc);
    return 0;
}

struct Payload {
    uint32_t producer;
    uint32_t seq;
};

int open_ring0(char **argv, qel_ring **r) {
    return qel_ring_open(argv[3], 0, arg(argv, 4), arg(argv, 5), nullptr, r) == 0 ? 0 : 2;
}

// ring-produce <name> <slots> <msg size> <producer> <count>: into ring 0.
int ring_produce(char **argv) {
    qel_ring *r = nullptr;
    if (int rc = open_ring0(argv, &r)) return rc;
    const uint32_t id = arg(argv, 6), count = arg(argv, 7);
    report("ready\n");
    for (uint32_t seq = 0; seq < count; ++seq) {
        qel_ring_msg *m = nullptr;
        while (qel_ring_msg_alloc(r, &m) != 0) sched_yield();
        Payload p{id, seq};
        std::memcpy(m + 1, &p, sizeof p);
        if (qel_ring_msg_produce(r, m) != 0) return 3;
    }
    qel_ring_close(&r);
    return 0;
}

// ring-hold <name> <slots> <msg size> <producer> [half]: dies holding the
// production mutex after its message became visible at P, or with half 1
// after it placed it there and named the ring in it, before making it
// visible.
int ring_hold(int argc, char **argv) {
    qel_ring *r = nullptr;
    if (int rc = open_ring0(argv, &r)) return rc;
    qel_ring_msg *m = nullptr;
    if (qel_ring_msg_alloc(r, &m) != 0) return 3;
    Payload p{arg(argv, 6), 0};
    std::memcpy(m + 1, &p, sizeof p);
    qel::ipc::RingCtrl *c = qel::ipc::ctrl(r);
    if (pthread_mutex_lock(&c->prod_mutex) != 0) return 4;
    r->index[c->P] = uint16_t(qel::ipc::slot_of(r, m));
    m->pos = uint16_t(c->P);
    m->ring = 0;
    if (argc < 8 || arg(argv, 7) == 0) m->state = QEL_RING_MSG_PRODUCED;
    report("held\n");
    for (;;) pause();
}

// ring-churn <name> <slots> <msg size>: allocates from ring 0 for ever,
// producing half of the slots into it and giving the rest back unsent, so
// that it holds ring 0's release mutex much of the time; it is killed. It
// produces only while few messages wait, so that it seldom waits for a
// free slot instead.
int ring_churn(char **argv) {
    qel_ring *r = nullptr;
    if (int rc = open_ring0(argv, &r)) return rc;
    report("ready\n");
    for (uint32_t n = 0;; ++n) {
        qel_ring_msg *m = nullptr;
        if (qel_ring_msg_alloc(r, &m) != 0) {
            sched_yield();
            continue;
        }
        if (n % 2 == 0 && qel_ring_get_produced_count(r) < 8 && qel_ring_msg_produce(r, m) == 0) continue;
        if (qel_ring_msg_free(r, m) != 0) return 3;
    }
}

// idle: holds its pid, mapping nothing of a channel, until its input ends.
int idle() {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

}  // namespace

int chan_main(int argc, char **argv);

namespace {

int run(int argc, char **argv) {
    const std::string mode = argv[2];
    if (mode == "heap-alloc" && argc == 7) return heap_alloc(argv);
    if (mode == "heap-check" && argc == 6) return heap_check(argv);
    if (mode == "heap-hold" && argc == 6) return heap_hold(argv);
    if (mode == "heap-corrupt" && argc == 9) return heap_corrupt(argv);
    if (mode == "open-without-keys" && argc == 4) return open_without_keys(argv);
    if (mode == "ring-produce" && argc == 8) return ring_produce(argv);
    if (mode == "ring-hold" && (argc == 7 || argc == 8)) return ring_hold(argc, argv);
    if (mode == "ring-churn" && argc == 6) return ring_churn(argv);
    if (mode == "chan") return chan_main(argc, argv);
    if (mode == "idle" && argc == 3) return idle();
    return 64;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 64;
    qel_ppm_set_string("qel.shm.root", argv[1]);
    if (std::strcmp(argv[2], "headless") != 0) return run(argc, argv);
    // headless <mode> args...: the mode runs in another thread and the main
    // thread ends, so that /proc shows the process's leader with no mappings.
    if (argc < 4) return 64;
    // run() finds the root before the mode: the list moves up by one.
    argv[2] = argv[1];
    std::thread([argc, argv] {
        std::exit(run(argc - 1, argv + 1));
    }).detach();
    pthread_exit(nullptr);
}
