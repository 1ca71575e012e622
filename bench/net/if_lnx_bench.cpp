// The Linux default shim against the kernel, in a network namespace of the
// benchmark's own with lo and 500 taps:
//
//   if_dump:qel        the first bind (the shim's RTM_GETLINK dump into its
//                      set) and the last unbind;
//   if_dump:libnl      a libnl-route-3 link-cache fill;
//   if_dump:libmnl     a libmnl RTM_GETLINK dump into a hash map;
//   if_dump:ip_json_process  `ip -j link` from a child, its output read
//                      whole (mostly process start-up);
//   if_by_name:qel     qel_if_get_handle of each of the 500 names;
//   if_by_name:if_nametoindex, if_by_name:libnl (rtnl_link_get_by_name);
//   if_by_name:limit   a hash lookup in memory;
//   if_mtu_state:qel   qel_if_get_mtu and qel_if_get_oper_state of all 500;
//   if_mtu_state:libnl from a filled link cache;
//   if_mtu_state:ioctl SIOCGIFMTU and SIOCGIFFLAGS;
//   if_mtu_state:limit a hash lookup in memory;
//   if_settle:qel      from the end of a burst that makes 1,000 links (500
//                      veth pairs) until the set of an application watching
//                      for events holds them all, its dispatch manager free
//                      to read the notifications as they come;
//   if_settle_enobufs:qel  the same with the dispatch manager held through
//                      the burst, so the event socket overflows (ENOBUFS)
//                      and the set is dumped again: from the release.
//   Their "drops" counter is the kernel's count of notifications refused.
#include <qel/qel_if.h>
#include <qel/qel_if_lnx.h>
#include <qel/qel_netinfra.h>

#include <benchmark/benchmark.h>
#include <qel/qel_dm.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/route/link.h>
#include <netlink/socket.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_shm_root.h"
#include "netlink_proc.h"

namespace {

// With lo the namespace holds kTaps + 1 = 501 links, the count that the dump cases check and the
// settle cases start from.
constexpr int kTaps = 500;

std::string tap(int i) { return "tap" + std::to_string(i); }

// False when any step fails, and main then runs nothing. The taps go through one batch file, so a
// single ip process makes all 500 instead of 500 processes making one each.
bool fresh_namespace() {
    // unshare moves just the calling thread. Threads and children started afterwards inherit the
    // new namespace, so this has to come before any of them, the ip commands below included.
    if (unshare(CLONE_NEWNET) != 0) return false;
    // A new network namespace starts with lo present but down.
    if (std::system("ip link set lo up") != 0) return false;
    const std::string batch = "/tmp/if_lnx_bench." + std::to_string(getpid());
    FILE *f = std::fopen(batch.c_str(), "w");
    if (f == nullptr) return false;
    for (int i = 0; i < kTaps; ++i) std::fprintf(f, "tuntap add %s mode tap\n", tap(i).c_str());
    std::fclose(f);
    const bool ok = std::system(("ip -batch " + batch + " >/dev/null 2>&1").c_str()) == 0;
    std::remove(batch.c_str());
    return ok;
}

// Returns 0 when the bind fails, which callers take as "no application". A pending result counts
// as bound, as its handle is already filled in. scope is static because attr holds its address,
// which then stays valid after the return.
uint32_t bind_app() {
    static uint32_t scope = 0;
    qel_if_bind_attr attr;
    qel_if_bind_attr_init(&attr);
    attr.scope = &scope;
    uint32_t h = 0;
    const cerrno rc = qel_if_bind(&h, "if_lnx_bench", &attr);
    return rc == 0 || rc == QEL_ASYNC_PENDING ? h : 0;
}

// The iterator hands back an allocated array that the caller frees; just its length is wanted
// here. A failed call gives 0, which can match none of the expected counts (501 or more), so
// callers see it as a wrong set.
uint64_t glob_count(uint32_t app) {
    qel_if_iteration_filter f;
    qel_if_iteration_filter_init(&f);
    uint64_t *a = nullptr, n = 0;
    if (qel_if_iterator_glob(app, &f, &a, &n) != 0) return 0;
    std::free(a);
    return n;
}

// The application is destroyed within each round, so that the next bind is again the first one and
// dumps afresh. The time therefore covers bind and unbind together.
void dump_qel(benchmark::State &state) {
    for (auto _ : state) {
        uint32_t app = bind_app();
        if (app == 0) {
            state.SkipWithError("bind failed");
            break;
        }
        qel_if_destroy(&app);
    }
    // The dump is whole: lo and every tap.
    uint32_t app = bind_app();
    // Checked outside the timed loop on a bind of its own, so counting the links adds nothing to
    // the measured time.
    if (glob_count(app) != kTaps + 1) state.SkipWithError("set short of the kernel's links");
    qel_if_destroy(&app);
}

// Owns one libnl route socket and the link cache read through it. sock is allocated by its
// initializer, before the constructor body connects it; if connecting fails it is freed and set to
// null, and fill() then returns false.
struct NlCache {
    nl_sock *sock = nl_socket_alloc();
    nl_cache *cache = nullptr;
    bool fill() {
        // The previous cache goes first, so repeated fills don't leak. In dump_libnl the time thus
        // includes freeing the last round's cache. The pointer is cleared next, so a failed fill
        // leaves null and the destructor doesn't free it twice.
        if (cache != nullptr) nl_cache_free(cache);
        cache = nullptr;
        return sock != nullptr && rtnl_link_alloc_cache(sock, AF_UNSPEC, &cache) == 0;
    }
    NlCache() {
        if (sock != nullptr && nl_connect(sock, NETLINK_ROUTE) != 0) {
            nl_socket_free(sock);
            sock = nullptr;
        }
    }
    ~NlCache() {
        if (cache != nullptr) nl_cache_free(cache);
        if (sock != nullptr) nl_socket_free(sock);
    }
};

void dump_libnl(benchmark::State &state) {
    NlCache nl;
    for (auto _ : state) {
        if (!nl.fill()) {
            state.SkipWithError("libnl cache fill failed");
            break;
        }
    }
    if (nl.cache != nullptr && nl_cache_nitems(nl.cache) != kTaps + 1) state.SkipWithError("short cache");
}

// What one RTM_NEWLINK message yields; a field whose attribute is absent or malformed keeps its
// default, an empty name or 0.
struct Link {
    std::string name;
    uint32_t mtu = 0;
    uint32_t flags = 0;
};
using LinkMap = std::unordered_map<int, Link>;

// Called by mnl_attr_parse for each attribute of one message, with data pointing at the Link that
// mnl_link is filling. Length and type are validated before a value is read, and MNL_CB_OK keeps
// the parse going past attributes of no interest.
int mnl_attr(const nlattr *a, void *data) {
    Link &l = *static_cast<Link *>(data);
    switch (mnl_attr_get_type(a)) {
    case IFLA_IFNAME:
        if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0) l.name = mnl_attr_get_str(a);
        break;
    case IFLA_MTU:
        if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) l.mtu = mnl_attr_get_u32(a);
        break;
    default:
        break;
    }
    return MNL_CB_OK;
}

int mnl_link(const nlmsghdr *h, void *data) {
    const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(h));
    Link l;
    l.flags = ifi->ifi_flags;
    // The attributes start after the fixed ifinfomsg, hence the offset of its size. The finished
    // Link is then moved into the map under its interface index, so a second message for the same
    // index would replace the first.
    mnl_attr_parse(h, sizeof *ifi, mnl_attr, &l);
    (*static_cast<LinkMap *>(data))[ifi->ifi_index] = std::move(l);
    return MNL_CB_OK;
}

// Sends one dump request and gathers the multipart reply into out. The same buffer serves for the
// request and for the replies, which works because the request has been sent before the first
// receive overwrites it.
bool mnl_dump(mnl_socket *nl, uint32_t seq, LinkMap &out) {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *h = mnl_nlmsg_put_header(buf.data());
    h->nlmsg_type = RTM_GETLINK;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->nlmsg_seq = seq;
    auto *ifi = static_cast<rtgenmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(rtgenmsg)));
    ifi->rtgen_family = AF_PACKET;
    if (mnl_socket_sendto(nl, h, h->nlmsg_len) < 0) return false;
    const unsigned port = mnl_socket_get_portid(nl);
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
        if (n <= 0) return false;
        // mnl_cb_run checks each message against seq and port, and calls mnl_link for the links.
        // It gives MNL_CB_STOP at the message that ends the dump, a negative value on an error,
        // and otherwise a positive one, which means another datagram has to be read.
        const int rc = mnl_cb_run(buf.data(), size_t(n), seq, port, mnl_link, &out);
        if (rc == MNL_CB_STOP) return true;
        if (rc < 0) return false;
    }
}

void dump_libmnl(benchmark::State &state) {
    mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
    if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        state.SkipWithError("libmnl socket");
        if (nl != nullptr) mnl_socket_close(nl);
        return;
    }
    // One socket serves all rounds, so each request takes a new number, from 1 up, and a leftover
    // reply to an earlier request can't pass as part of this one.
    uint32_t seq = 0;
    size_t links = 0;
    for (auto _ : state) {
        // A new map each round, so links is the size of one dump and the time includes building
        // and freeing the map, as an application would pay for it.
        LinkMap m;
        if (!mnl_dump(nl, ++seq, m)) {
            state.SkipWithError("libmnl dump failed");
            break;
        }
        links = m.size();
    }
    mnl_socket_close(nl);
    if (links != kTaps + 1) state.SkipWithError("short dump");
}

void dump_ip_json(benchmark::State &state) {
    // Reused 64 KiB buffer: each fread overwrites the last piece, as the output is drained but not
    // parsed. total serves to reject an empty output.
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        FILE *p = popen("ip -j link", "r");
        size_t total = 0;
        while (p != nullptr && !std::feof(p)) total += std::fread(buf.data(), 1, buf.size(), p);
        // pclose waits for the child, so its exit is part of the time, and a non-zero status fails
        // the case.
        if (p == nullptr || pclose(p) != 0 || total == 0) {
            state.SkipWithError("ip -j link failed");
            break;
        }
    }
}

// One application bound for the single-interface reads.
struct Bound {
    // The initializer binds before the constructor body runs. names and ifhs run in parallel:
    // ifhs[i] is the kernel's index of names[i], looked up once so that no benchmark loop pays for
    // it.
    uint32_t app = bind_app();
    std::vector<std::string> names;
    std::vector<uint64_t> ifhs;
    Bound() {
        for (int i = 0; i < kTaps; ++i) {
            names.push_back(tap(i));
            ifhs.push_back(if_nametoindex(names.back().c_str()));
        }
    }
    ~Bound() {
        if (app != 0) qel_if_destroy(&app);
    }
};

void by_name_qel(benchmark::State &state) {
    Bound b;
    for (auto _ : state) {
        for (int i = 0; i < kTaps; ++i) {
            uint64_t ifh = 0;
            // The handle is compared with the kernel's own index for the name, so a wrong answer
            // fails the case just as an error does. Returning from here still unbinds through
            // Bound's destructor.
            if (qel_if_get_handle(b.app, b.names[i].c_str(), &ifh) != 0 || ifh != b.ifhs[i]) {
                state.SkipWithError("handle by name failed");
                return;
            }
        }
    }
    // One iteration is a pass over all 500 names, so the reported time is per pass while the item
    // rate is per lookup: 10 iterations count as 5,000 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * kTaps);
}

void by_name_if_nametoindex(benchmark::State &state) {
    std::vector<std::string> names;
    for (int i = 0; i < kTaps; ++i) names.push_back(tap(i));
    for (auto _ : state)
        for (const std::string &n : names) benchmark::DoNotOptimize(if_nametoindex(n.c_str()));
    state.SetItemsProcessed(int64_t(state.iterations()) * kTaps);
}

void by_name_libnl(benchmark::State &state) {
    NlCache nl;
    // Filled once, before the loop: the case times lookups in a cache already held, and the cost
    // of the dump is left to dump_libnl.
    if (!nl.fill()) {
        state.SkipWithError("libnl cache fill failed");
        return;
    }
    std::vector<std::string> names;
    for (int i = 0; i < kTaps; ++i) names.push_back(tap(i));
    for (auto _ : state) {
        for (const std::string &n : names) {
            rtnl_link *l = rtnl_link_get_by_name(nl.cache, n.c_str());
            benchmark::DoNotOptimize(rtnl_link_get_ifindex(l));
            // The lookup returns a counted reference; without this put the count would grow with
            // each pass and the link would outlive its cache.
            rtnl_link_put(l);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTaps);
}

void by_name_limit(benchmark::State &state) {
    std::unordered_map<std::string, int> m;
    std::vector<std::string> names;
    for (int i = 0; i < kTaps; ++i) {
        names.push_back(tap(i));
        // The system call is made here, outside the timed loop. Every name searched for below has
        // been inserted, so find never returns end().
        m[names.back()] = int(if_nametoindex(names.back().c_str()));
    }
    for (auto _ : state)
        for (const std::string &n : names) benchmark::DoNotOptimize(m.find(n)->second);
    state.SetItemsProcessed(int64_t(state.iterations()) * kTaps);
}

void mtu_state_qel(benchmark::State &state) {
    Bound b;
    for (auto _ : state) {
        for (uint64_t ifh : b.ifhs) {
            uint32_t mtu = 0, oper = 0;
            if (qel_if_get_mtu(b.app, ifh, &mtu) != 0 || qel_if_get_oper_state(b.app, ifh, &oper) != 0) {
                state.SkipWithError("read failed");
                return;
            }
            // The sum depends on both values, so neither read can be dropped as unused.
            benchmark::DoNotOptimize(mtu + oper);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTaps);
}

void mtu_state_libnl(benchmark::State &state) {
    NlCache nl;
    if (!nl.fill()) {
        state.SkipWithError("libnl cache fill failed");
        return;
    }
    std::vector<int> idx;
    // Indexes are resolved up front, so the loop times the lookup by index and the two field
    // reads.
    for (int i = 0; i < kTaps; ++i) idx.push_back(int(if_nametoindex(tap(i).c_str())));
    for (auto _ : state) {
        for (int i : idx) {
            rtnl_link *l = rtnl_link_get(nl.cache, i);
            benchmark::DoNotOptimize(rtnl_link_get_mtu(l) + rtnl_link_get_operstate(l));
            rtnl_link_put(l);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTaps);
}

void mtu_state_ioctl(benchmark::State &state) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<ifreq> reqs(kTaps);
    // The vector zeroes each ifreq and at most 15 characters are copied, so the name stays
    // terminated. The requests are built once and reused, as the name lies outside the union that
    // the ioctls write into.
    for (int i = 0; i < kTaps; ++i) std::strncpy(reqs[i].ifr_name, tap(i).c_str(), IFNAMSIZ - 1);
    for (auto _ : state) {
        for (ifreq &r : reqs) {
            if (ioctl(fd, SIOCGIFMTU, &r) != 0) {
                state.SkipWithError("SIOCGIFMTU failed");
                break;
            }
            // ifr_mtu and ifr_flags share a union, so the MTU has to be copied out before the next
            // ioctl overwrites it.
            const int mtu = r.ifr_mtu;
            if (ioctl(fd, SIOCGIFFLAGS, &r) != 0) {
                state.SkipWithError("SIOCGIFFLAGS failed");
                break;
            }
            benchmark::DoNotOptimize(mtu + r.ifr_flags);
        }
    }
    close(fd);
    state.SetItemsProcessed(int64_t(state.iterations()) * kTaps);
}

void mtu_state_limit(benchmark::State &state) {
    LinkMap m;
    std::vector<int> idx;
    for (int i = 0; i < kTaps; ++i) {
        idx.push_back(int(if_nametoindex(tap(i).c_str())));
        // The stored values are fixed at 1500 and 0, as this case measures the lookup and not what
        // it finds.
        m[idx.back()] = Link{tap(i), 1500, 0};
    }
    for (auto _ : state)
        for (int i : idx) {
            const Link &l = m.find(i)->second;
            benchmark::DoNotOptimize(l.mtu + l.flags);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTaps);
}

// Each pair is two links, so a burst takes the set from 501 to 501 + 2 * 500 = 1,501.
constexpr int kBurstPairs = 500;

// Writes lines into an ip(8) batch file and runs it.
bool run_batch(const std::string &lines) {
    const std::string path = "/tmp/if_lnx_bench.burst." + std::to_string(getpid());
    if (FILE *f = std::fopen(path.c_str(), "w")) {
        std::fputs(lines.c_str(), f);
        std::fclose(f);
    } else {
        return false;
    }
    // ip's output is dropped and its exit status alone decides. The call returns once ip has
    // exited, so on success every link of the batch exists by then.
    const bool ok = std::system(("ip -batch " + path + " >/dev/null 2>&1").c_str()) == 0;
    std::remove(path.c_str());
    return ok;
}

// The burst's pairs are in a group of their own, so that one request
// deletes them all (deleted one by one, each would wait out the kernel's
// RCU grace period).
std::string burst_lines() {
    std::string lines;
    // For i = 0 the line is "link add b0a group 7 type veth peer name b0b group 7". Both ends name
    // the group, which settle_qel's "link del group 7" relies on.
    for (int i = 0; i < kBurstPairs; ++i)
        lines += "link add b" + std::to_string(i) + "a group 7 type veth peer name b" + std::to_string(i) + "b group 7\n";
    return lines;
}

// The kernel's drop count of the shim's event socket (groups 0x111).
long event_drops() { return qel::nettest::route_socket("00000111").drops; }

// Does nothing, because settling is judged by the contents of the set in wait_for and not by
// counting events. It exists so that there is something to register.
void ignore_event(uint64_t, uint32_t, void *) {}

// An application on a dispatch manager of its own, watching for interface
// creation and deletion; hold() keeps the manager busy until release().
class Watcher {
public:
    // Builds up in steps and returns at the first failure with ok_ still false; handles not
    // reached stay 0, which tells the destructor what there is to undo. The serving thread starts
    // before the bind, so the manager is being dispatched by the time the application uses it.
    Watcher() {
        if (qel_dm_create(&qdm_, "if_lnx_bench", QEL_DM_FLAG_PRIVATE) != 0) return;
        thread_ = std::thread([h = qdm_] {
            while (qel_dm_wait(h) == 0) qel_dm_dispatch(h);
        });
        static uint32_t scope = 0;
        qel_if_bind_attr attr;
        qel_if_bind_attr_init(&attr);
        attr.scope = &scope;
        attr.qdm = qdm_;
        if (qel_if_bind(&app_, "if_lnx_bench watcher", &attr) != 0) return;
        // Zeroed first, so that only the creation and deletion slots carry a callback.
        qel_if_event_callback_vector v{};
        v.callbacks[QEL_IF_EVENT_CREATED] = QEL_IF_EVENT_CB(ignore_event);
        v.callbacks[QEL_IF_EVENT_DELETED] = QEL_IF_EVENT_CB(ignore_event);
        ok_ = qel_if_register_callbacks(app_, &v, nullptr, nullptr, &reg_) == 0;
    }
    // Takes things down in reverse order. The manager is destroyed before the join because the
    // thread leaves its loop when qel_dm_wait stops returning 0; joining first would block. A job
    // still held would block it too, so each hold() needs its release() before this runs.
    ~Watcher() {
        if (reg_ != 0) qel_if_deregister_callbacks(app_, &reg_);
        if (app_ != 0) qel_if_destroy(&app_);
        if (qdm_ != 0) {
            qel_dm_handle h = qdm_;
            qel_dm_destroy(&h);
            thread_.join();
        }
    }
    bool ok() const { return ok_; }
    uint32_t app() const { return app_; }

    // Returns once a job of the manager waits for release().
    bool hold() {
        // Cleared before the job is queued, so that values left from an earlier round can't let
        // either wait through at once.
        held_ = release_ = false;
        const int rc = qel_dm_execute(
            qdm_,
            [](qel_dm_handle, uint64_t arg, uint64_t) {
                // The job captures nothing; this object reaches it as the integer argument.
                auto *w = reinterpret_cast<Watcher *>(arg);
                std::unique_lock lock(w->mu_);
                w->held_ = true;
                w->cv_.notify_all();
                // Waiting gives up mu_, which lets hold() see held_ and release() take the lock.
                // The manager's only serving thread stays inside this job meanwhile, so it
                // dispatches nothing else.
                w->cv_.wait(lock, [w] { return w->release_; });
            },
            reinterpret_cast<uint64_t>(this), 0);
        if (rc != 0) return false;
        std::unique_lock lock(mu_);
        // The predicate covers the case where the job has already set held_ and notified before
        // this wait begins.
        cv_.wait(lock, [this] { return held_; });
        return true;
    }
    void release() {
        std::lock_guard lock(mu_);
        release_ = true;
        cv_.notify_all();
    }
    // Waits until the set holds count links; false after 60 s.
    bool wait_for(uint64_t count) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls without sleeping, to notice the moment of settling closely. The count must match
        // exactly, so the same wait serves for growth to 1,501 and for the return to 501.
        while (glob_count(app_) != count)
            if (std::chrono::steady_clock::now() > end) return false;
        return true;
    }

private:
    qel_dm_handle qdm_ = 0;
    std::thread thread_;
    uint32_t app_ = 0, reg_ = 0;
    bool ok_ = false;
    std::mutex mu_;
    // Serves both directions: the job announces held_ to hold(), and release() announces release_
    // to the job.
    std::condition_variable cv_;
    bool held_ = false, release_ = false;
};

// Each round makes the burst, times how long the set takes to catch up, then deletes the burst and
// waits for the set to shrink again. With overflow the manager is held while the links are made,
// so their notifications pile up unread.
void settle_qel(benchmark::State &state, bool overflow) {
    Watcher w;
    if (!w.ok()) {
        state.SkipWithError("watching application");
        return;
    }
    const std::string add = burst_lines(), del = "link del group 7\n";
    const uint64_t base = kTaps + 1;
    // The kernel's count is a running total for the socket, so it is read once the watcher is
    // bound and the result is the difference from here.
    const long drops_before = event_drops();
    for (auto _ : state) {
        if (overflow && !w.hold()) {
            state.SkipWithError("hold");
            break;
        }
        if (!run_batch(add)) {
            // The failure path has to release as well, or the job would wait on and the Watcher's
            // destructor could not finish its join.
            if (overflow) w.release();
            state.SkipWithError("ip -batch add");
            break;
        }
        if (overflow) w.release();
        // The clock starts after ip has exited and, with overflow, after the release, so the
        // making of the links is not measured, just the lag of the set behind the kernel.
        const auto t0 = std::chrono::steady_clock::now();
        if (!w.wait_for(base + 2 * kBurstPairs)) {
            state.SkipWithError("the set never held the burst");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // Back to 501 links before the next round, or its wait would start from the wrong count.
        // The reported time was set above, so this isn't part of it.
        if (!run_batch(del) || !w.wait_for(base)) {
            state.SkipWithError("ip -batch del");
            break;
        }
    }
    state.counters["drops"] = double(event_drops() - drops_before);
    // Without a drop the overflow case would have measured the same thing as the plain one, so it
    // is rejected. The plain case merely reports its count.
    if (overflow && event_drops() == drops_before) state.SkipWithError("no overflow");
}

}  // namespace

BENCHMARK(dump_qel)->Name("if_dump:qel")->Unit(benchmark::kMicrosecond);
BENCHMARK(dump_libnl)->Name("if_dump:libnl")->Unit(benchmark::kMicrosecond);
BENCHMARK(dump_libmnl)->Name("if_dump:libmnl")->Unit(benchmark::kMicrosecond);
BENCHMARK(dump_ip_json)->Name("if_dump:ip_json_process")->Unit(benchmark::kMicrosecond);
BENCHMARK(by_name_qel)->Name("if_by_name:qel")->Unit(benchmark::kMicrosecond);
BENCHMARK(by_name_if_nametoindex)->Name("if_by_name:if_nametoindex")->Unit(benchmark::kMicrosecond);
BENCHMARK(by_name_libnl)->Name("if_by_name:libnl")->Unit(benchmark::kMicrosecond);
BENCHMARK(by_name_limit)->Name("if_by_name:limit")->Unit(benchmark::kMicrosecond);
BENCHMARK(mtu_state_qel)->Name("if_mtu_state:qel")->Unit(benchmark::kMicrosecond);
BENCHMARK(mtu_state_libnl)->Name("if_mtu_state:libnl")->Unit(benchmark::kMicrosecond);
BENCHMARK(mtu_state_ioctl)->Name("if_mtu_state:ioctl")->Unit(benchmark::kMicrosecond);
BENCHMARK(mtu_state_limit)->Name("if_mtu_state:limit")->Unit(benchmark::kMicrosecond);
// The captured flag is settle_qel's overflow argument. Time comes from SetIterationTime, and the
// rounds are fixed at 10 because the untimed creation and deletion of 1,000 links makes each one
// far longer than the time it reports.
BENCHMARK_CAPTURE(settle_qel, plain, false)
    ->Name("if_settle:qel")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(settle_qel, enobufs, true)
    ->Name("if_settle_enobufs:qel")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    // Root's own namespace, so the host's links stay out of it.
    if (!fresh_namespace()) {
        std::fprintf(stderr, "if_lnx_bench: a private network namespace with %d taps needs root and ip(8)\n", kTaps);
        return 1;
    }
    // Reached with the namespace already in place, so the threads and child processes that the
    // benchmarks start see lo and the taps.
    return qel::bench::run_with_shm_root(argc, argv);
}
