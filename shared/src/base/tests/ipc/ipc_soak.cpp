// The IPC kill soak (scripts/soak): an exec'd server and clients (ipc_peer)
// exchange checksummed, sequence-numbered messages of 16 B to 64 KiB,
// synchronous, asynchronous and asynchronous with a reply, and the server
// sends to every client, while a client or the server is killed with SIGKILL
// every 50-500 ms and started again. It fails on a payload that is not its
// sender's (or broken, or out of order), a peer that reports nothing past a
// bound, heap bytes in use above the header's once all are idle, or a
// channel segment left after everybody exited.
//   ipc_soak [seconds (45)] [clients (6)]
#include <qel/qel_ipc.h>
#include <qel/qel_ipc_ring.h>
#include <qel/qel_mem_vchunk.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ipc_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char *kName = "soak";
constexpr uint32_t kMsgs = 256;
constexpr uint32_t kHeap = 0x4000000;
constexpr auto kBound = seconds(90);  // longer than a send can wait for credit, several times over

std::mt19937 g_rng{uint32_t(getpid())};
uint32_t pick(uint32_t lo, uint32_t hi) { return lo + g_rng() % (hi - lo + 1); }

// One ipc_peer and what the soak knows of it.
struct Proc {
    std::vector<std::string> args;
    std::unique_ptr<qel::test::Peer> peer;
    std::string partial;
    bool opened = false, busy = false, server = false;
    bool refused = false;  // its open failed: it exits, and starts again
    bool ended = false;    // its output reached its end
    char mode = 'a';
    Clock::time_point since;  // of the start or of the command under way
    bool running() const { return peer != nullptr && peer->pid() > 0; }
};

void start(Proc &p, const std::string &root) {
    std::vector<std::string> all{"chan", kName};
    all.insert(all.end(), p.args.begin(), p.args.end());
    p.peer = std::make_unique<qel::test::Peer>(all, -1, root);
    p.partial.clear();
    p.opened = p.busy = p.refused = p.ended = false;
    p.since = Clock::now();
}

void command(Proc &p, const std::string &c) {
    if (!p.peer->command(c)) return;
    p.busy = true;
    p.since = Clock::now();
}

struct Totals {
    uint64_t kills = 0, server_kills = 0, sent = 0, sync_ok = 0, send_errors = 0;
    uint64_t reply_failed = 0, open_failed = 0, bad = 0, hangs = 0;
    std::map<std::string, uint64_t> codes;  // last codes of sends that failed
};

// Handles one line of a peer; false when it reports a fault.
bool line(Proc &p, const std::string &l, Totals &t) {
    if (l.rfind("open ", 0) == 0) {
        p.opened = true;
    } else if (l.rfind("sent ", 0) == 0) {
        unsigned ok = 0, errs = 0;
        char code[16] = "";
        std::sscanf(l.c_str(), "sent %u %u %15s", &ok, &errs, code);
        t.sent += ok;
        if (p.mode == 's') t.sync_ok += ok;
        t.send_errors += errs;
        if (errs != 0) t.codes[code] += errs;
        p.busy = false;
    } else if (l.rfind("reply-failed", 0) == 0) {
        ++t.reply_failed;
    } else if (l.rfind("open-failed", 0) == 0) {
        ++t.open_failed;
        p.refused = true;
    } else if (l.rfind("error", 0) == 0 || l.rfind("refused", 0) == 0) {
        std::printf("soak: pid %d: %s\n", p.peer->pid(), l.c_str());
        ++t.bad;
        return false;
    }
    return true;
}

// Reads what the peers wrote, for up to ms.
void pump(std::vector<Proc> &procs, Totals &t, int ms) {
    std::vector<pollfd> fds;
    for (auto &p : procs) fds.push_back({p.running() && !p.ended ? p.peer->out() : -1, POLLIN, 0});
    if (poll(fds.data(), fds.size(), ms) <= 0) return;
    for (size_t i = 0; i < procs.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = read(procs[i].peer->out(), buf, sizeof buf);
        if (n == 0) procs[i].ended = true;
        if (n <= 0) continue;
        procs[i].partial.append(buf, size_t(n));
        for (size_t nl; (nl = procs[i].partial.find('\n')) != std::string::npos;) {
            line(procs[i], procs[i].partial.substr(0, nl), t);
            procs[i].partial.erase(0, nl + 1);
        }
    }
}

// A size from 16 B to 64 KiB, each power of two as likely.
uint32_t payload_size() {
    const uint32_t lo = 16u << pick(0, 12);
    return std::min<uint32_t>(65536, pick(lo, 2 * lo));
}

void next_command(Proc &p) {
    if (p.server) {
        p.mode = 'a';
        return command(p, "send " + std::to_string(pick(1, 4)) + " " + std::to_string(payload_size()) + " a 0 all");
    }
    const char modes[] = {'a', 's', 'r'};
    p.mode = modes[pick(0, 2)];
    // Half the synchronous sends wait without a limit: only a dead server ends them then.
    const uint32_t timeout = p.mode == 's' && pick(0, 1) ? 2000 : 0;
    command(p, "send " + std::to_string(pick(1, 8)) + " " + std::to_string(payload_size()) + " " + p.mode + " " +
                   std::to_string(timeout));
}

bool hung(const Proc &p, Clock::time_point now) {
    return p.running() && (p.busy || !p.opened) && now - p.since > kBound;
}

// Heap bytes in use beyond the header; -1 when it cannot be attached.
int64_t heap_in_use() { return qel::test::HeapView(std::string(kName) + ".heap", 129, kHeap + 2048).in_use(); }

// Ring 0's free slots; with show, each slot in use is printed.
uint32_t free_slots(bool show) {
    qel_ring *r = nullptr;
    if (qel_ring_open((std::string(kName) + ".0").c_str(), 0, kMsgs, 128, nullptr, &r) != 0) return 0;
    const uint32_t n = qel_ring_get_free_count(r);
    for (uint32_t s = 0; show && n != kMsgs && s < kMsgs; ++s) {
        const auto *m = reinterpret_cast<const qel_ring_msg *>(r->slots + uint64_t(s) * r->stride);
        if (m->state != QEL_RING_MSG_FREE || m->ring != 0)  // in use, or released and not pooled
            std::printf("soak: slot %u out of the pool: handle %x state %u ring %u pos %u owner %u type %x\n", s, m->handle,
                        m->state, m->ring, m->pos, m->owner, m->type);
    }
    qel_ring_close(&r);
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    const int secs = argc > 1 ? std::atoi(argv[1]) : 45;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 6;
    signal(SIGPIPE, SIG_IGN);
    qel::test::ShmRoot root;
    const std::vector<std::string> shape{"heap=" + std::to_string(kHeap), "msgs=" + std::to_string(kMsgs),
                                         "clients=" + std::to_string(clients)};
    std::vector<Proc> procs(size_t(clients) + 1);
    procs[0].args = shape;
    procs[0].args.insert(procs[0].args.begin(), "server");
    procs[0].server = true;
    for (int i = 1; i <= clients; ++i) {
        procs[size_t(i)].args = shape;
        procs[size_t(i)].args.insert(procs[size_t(i)].args.begin(), "client");
        procs[size_t(i)].args.push_back("appid=" + std::to_string(i));
        procs[size_t(i)].args.push_back("me=" + std::to_string(1000 + i));
    }
    Totals t;
    start(procs[0], root.prefix());
    while (!procs[0].opened && Clock::now() - procs[0].since < kBound) pump(procs, t, 10);
    for (size_t i = 1; i < procs.size(); ++i) start(procs[i], root.prefix());

    const auto begin = Clock::now();
    const auto end = begin + seconds(secs);
    auto next_kill = begin + milliseconds(pick(50, 500));
    bool ok = true;
    while (ok && Clock::now() < end) {
        pump(procs, t, 5);
        const auto now = Clock::now();
        for (auto &p : procs) {
            if (hung(p, now)) {
                std::printf("soak: pid %d reported nothing for %lld s\n", p.peer->pid(),
                            static_cast<long long>(kBound.count()));
                ++t.hangs;
                ok = false;
            }
            if (p.refused) {
                p.peer->wait();
                start(p, root.prefix());
            }
            if (p.opened && !p.busy && (!p.server || pick(0, 9) == 0)) next_command(p);
        }
        if (now >= next_kill) {
            Proc &v = procs[pick(0, uint32_t(procs.size() - 1))];
            v.peer->kill9();
            v.peer->wait();
            ++t.kills;
            if (v.server) ++t.server_kills;
            start(v, root.prefix());
            next_kill = now + milliseconds(pick(50, 500));
        }
        ok = ok && t.bad == 0;
    }

    // Every send under way ends; then, all idle, the heap is back to its header.
    const auto settle = Clock::now();
    auto idle = [&] {
        for (auto &p : procs)
            if (p.busy || !p.opened) return false;
        return true;
    };
    while (ok && !idle() && Clock::now() - settle < kBound) pump(procs, t, 10);
    if (ok && !idle()) {
        std::printf("soak: sends still under way %lld s after the last kill\n",
                    static_cast<long long>(kBound.count()));
        ++t.hangs;
        ok = false;
    }
    // Slots come back too, but a message that no signal announced waits in
    // its ring for the next one (or the close): those are shown, not failed.
    int64_t used = heap_in_use();
    uint32_t slots = 0;
    for (const auto slot_bound = Clock::now() + seconds(10); ok; pump(procs, t, 50)) {
        used = heap_in_use();
        if (used == 0 && (free_slots(false) == kMsgs || Clock::now() > slot_bound)) break;
        if (used != 0 && Clock::now() - settle > kBound) break;
    }
    slots = free_slots(true);
    if (used != 0) ok = false;

    // Everybody closes and exits; nothing of the channel is left.
    for (size_t i = procs.size(); i-- > 0;) {
        Proc &p = procs[i];
        p.peer->close_input();
        const auto closing = Clock::now();
        while (!p.ended && Clock::now() - closing < kBound) pump(procs, t, 10);
        const int pid = p.peer->pid();
        if (!p.ended) {
            std::printf("soak: pid %d did not exit after its close\n", pid);
            ++t.hangs;
            ok = false;
        } else if (const int st = p.peer->wait(); st != 0) {
            std::printf("soak: pid %d ended with status %d\n", pid, st);
            ok = false;
        }
        p.peer.reset();
    }
    uint32_t left = 0;
    for (const auto &e : root.entries())
        if (e.rfind(kName, 0) == 0) {
            std::printf("soak: segment left: %s\n", e.c_str());
            ++left;
        }
    ok = ok && left == 0 && t.bad == 0;

    const double ran = std::chrono::duration<double>(settle - begin).count();
    std::printf("soak: %.0f s, %d clients, %llu kills (%llu of the server), %llu messages, %llu sync round trips\n",
                ran, clients, static_cast<unsigned long long>(t.kills),
                static_cast<unsigned long long>(t.server_kills), static_cast<unsigned long long>(t.sent),
                static_cast<unsigned long long>(t.sync_ok));
    std::printf("soak: sends failed %llu:", static_cast<unsigned long long>(t.send_errors));
    for (const auto &[code, n] : t.codes) std::printf(" %s x%llu", code.c_str(), static_cast<unsigned long long>(n));
    std::printf("; replies to gone senders %llu; opens refused %llu\n", static_cast<unsigned long long>(t.reply_failed),
                static_cast<unsigned long long>(t.open_failed));
    std::printf("soak: foreign or broken payloads %llu, hangs %llu, heap bytes in use when idle %lld, "
                "free slots %u of %u, segments left %u\n",
                static_cast<unsigned long long>(t.bad), static_cast<unsigned long long>(t.hangs),
                static_cast<long long>(used), slots, kMsgs, left);
    std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
