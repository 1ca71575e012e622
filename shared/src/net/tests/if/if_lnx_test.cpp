// The Linux default shim against the kernel, each case in a child process
// in a private network namespace with links made by ip(8).
#include <gtest/gtest.h>
#include <net/if.h>
#include <linux/if.h>
#include <net/if_arp.h>
#include <netlink/cache.h>
#include <netlink/route/link.h>
#include <netlink/socket.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qel/qel_if_lnx.h>
#include <qel/qel_netinfra.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "if_test_util.h"
#include "netlink_proc.h"
#include "test_support.h"

namespace qel::nettest {
namespace {

// Enters a fresh network namespace with lo up and the links the commands
// make; false (and a failure) when that cannot be done.
bool private_net(const std::vector<std::string> &commands) {
    if (unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET) needs root";
        return false;
    }
    std::string script = "ip link set lo up";
    for (const std::string &c : commands) script += " && " + c;
    script += " >/dev/null 2>&1";
    const bool ok = std::system(script.c_str()) == 0;
    EXPECT_TRUE(ok) << script;
    return ok;
}

void sh(const std::string &cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

// The kernel's hardware address of link (sysfs shows the host's namespace).
std::vector<uint8_t> hw_address(const char *link) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, link, IFNAMSIZ - 1);
    const bool ok = ioctl(fd, SIOCGIFHWADDR, &req) == 0;
    close(fd);
    EXPECT_TRUE(ok) << link;
    return std::vector<uint8_t>(req.ifr_hwaddr.sa_data, req.ifr_hwaddr.sa_data + 6);
}

// A read through the service's attribute dispatch, with the caller's length.
cerrno read(uint32_t app, uint64_t ifh, qel_if_attr a, void *out, uint64_t len) {
    app_ctx *ctx = nullptr;
    if (qel_if_retain_client_ctx(app, &ctx) != 0) return QEL_IF_ERR_INVALID;
    const cerrno rc = qel_if_get_attribute_dispatch(ctx, ifh, a, out, len);
    qel_if_release_client_ctx(app);
    return rc;
}
template <class T>
cerrno attr(uint32_t app, uint64_t ifh, qel_if_attr a, T &out) {
    return read(app, ifh, a, &out, sizeof out);
}

// Interface events as they arrive: (callback id, index), value 1 checked.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, uint64_t>> events;
    std::atomic<uint32_t> bad_values{0};
    bool wait_for(uint32_t id, uint64_t index) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto &e : events)
                if (e == std::pair{id, index}) return true;
            return false;
        });
    }
    void add(uint32_t id, uint64_t obj, uint32_t value) {
        if (value != 1) ++bad_values;
        std::lock_guard lock(mu);
        events.emplace_back(id, obj);
        cv.notify_all();
    }
};
Seen *g_seen = nullptr;
void on_create(uint64_t obj, uint32_t value, void *) { g_seen->add(0, obj, value); }
void on_delete(uint64_t obj, uint32_t value, void *) { g_seen->add(1, obj, value); }

std::vector<uint64_t> glob_all(uint32_t app, uint32_t type = QEL_IF_ITER_ANY_TYPE) {
    qel_if_iteration_filter f;
    qel_if_iteration_filter_init(&f);
    f.type = type;
    uint64_t *a = nullptr, n = 0;
    EXPECT_EQ(qel_if_iterator_glob(app, &f, &a, &n), 0u);
    std::vector<uint64_t> out(a, a + n);
    std::free(a);
    return out;
}

// The set against libnl-route-3's link cache: the same indexes (through
// glob), and each link's name, MTU, type, states, address and base link
// through get_ifx and the getters.
void expect_matches_libnl(uint32_t app) {
    nl_sock *sock = nl_socket_alloc();
    ASSERT_NE(sock, nullptr);
    ASSERT_EQ(nl_connect(sock, NETLINK_ROUTE), 0);
    nl_cache *cache = nullptr;
    ASSERT_EQ(rtnl_link_alloc_cache(sock, AF_UNSPEC, &cache), 0);
    std::vector<uint64_t> kernel;
    for (nl_object *o = nl_cache_get_first(cache); o != nullptr; o = nl_cache_get_next(o)) {
        auto *l = reinterpret_cast<rtnl_link *>(o);
        const uint64_t index = uint64_t(rtnl_link_get_ifindex(l));
        kernel.push_back(index);
        SCOPED_TRACE(rtnl_link_get_name(l));
        qel_if_lnx_intf r{};
        ASSERT_EQ(get_ifx(index, &r), 0u);
        EXPECT_STREQ(r.name, rtnl_link_get_name(l));
        uint64_t by_name = 0;
        EXPECT_EQ(qel_if_get_handle(app, r.name, &by_name), 0u);
        EXPECT_EQ(by_name, index);
        uint32_t mtu = 0, admin = 9, oper = 9;
        EXPECT_EQ(qel_if_get_mtu(app, index, &mtu), 0u);
        EXPECT_EQ(mtu, rtnl_link_get_mtu(l));
        const unsigned arp = rtnl_link_get_arptype(l);
        EXPECT_EQ(r.type, arp == ARPHRD_LOOPBACK ? 3u : arp == ARPHRD_ETHER ? 4u : 0u);
        const unsigned flags = rtnl_link_get_flags(l);
        const bool up = (flags & IFF_UP) != 0;
        EXPECT_EQ(qel_if_get_admin_state(app, index, &admin), 0u);
        EXPECT_EQ(admin, up ? 0u : 1u);
        EXPECT_EQ(qel_if_get_oper_state(app, index, &oper), 0u);
        EXPECT_EQ(oper, up && (flags & IFF_RUNNING) != 0 ? QEL_IF_OPER_STATE_UP : QEL_IF_OPER_STATE_DOWN);
        // Without IFLA_LINK (libnl's 0) the base is the link itself.
        const uint64_t base = uint64_t(rtnl_link_get_link(l));
        EXPECT_EQ(r.base_if, base != 0 ? base : index);
        if (nl_addr *a = rtnl_link_get_addr(l); a != nullptr && nl_addr_get_len(a) == 6) {
            EXPECT_EQ(std::memcmp(r.mac, nl_addr_get_binary_addr(a), 6), 0);
        }
    }
    nl_cache_free(cache);
    nl_socket_free(sock);
    std::sort(kernel.begin(), kernel.end());
    EXPECT_EQ(glob_all(app), kernel);
}

// Takes the registration (when given) back and destroys the application.
void unbind(uint32_t app, uint32_t reg) {
    if (reg != 0) {
        EXPECT_EQ(qel_if_deregister_callbacks(app, &reg), 0u);
    }
    qel_if_destroy(&app);
}

class IfLnx : public IfTest {
protected:
    struct Watch {
        uint32_t app = 0, reg = 0;
    };
    // An application on loop's dispatch manager whose creation and deletion
    // callbacks go to seen.
    static Watch watch(test::Loop &loop, Seen &seen) {
        g_seen = &seen;
        Watch w;
        w.app = bind(loop.handle());
        if (w.app != 0) w.reg = register_cbs(w.app, {{0, QEL_IF_EVENT_CB(on_create)}, {1, QEL_IF_EVENT_CB(on_delete)}});
        return w;
    }
};

TEST_F(IfLnx, FirstBindDumpsTheLinks) {
    EXPECT_IN_CHILD({
        if (!private_net({"ip link add va mtu 1400 type veth peer name vb", "ip link set va up",
                          "ip link set vb up", "ip link add br0 type bridge"}))
            return;
        const uint32_t app = bind();
        ASSERT_NE(app, 0u);
        const uint64_t lo = if_nametoindex("lo"), va = if_nametoindex("va"), vb = if_nametoindex("vb");
        uint64_t ifh = 0;
        ASSERT_EQ(qel_if_get_handle(app, "va", &ifh), 0u);
        EXPECT_EQ(ifh, va);
        EXPECT_EQ(qel_if_get_handle(app, "nope", &ifh), 0xa0000013u);

        qel_if_lnx_intf r{};
        ASSERT_EQ(get_ifx(va, &r), 0u);
        EXPECT_STREQ(r.name, "va");
        EXPECT_EQ(r.mtu, 1400u);
        EXPECT_EQ(r.type, 4u);
        EXPECT_EQ(r.encap, 10u);
        EXPECT_EQ(r.base_if, vb);  // a veth's IFLA_LINK is its peer
        EXPECT_EQ(get_ifx(0, &r), QEL_IF_ERR_INVALID);
        EXPECT_EQ(get_ifx(9999, &r), QEL_IF_ERR_NOT_FOUND);

        uint32_t v = 0;
        EXPECT_EQ(attr(app, lo, QEL_IF_ATTR_IF_TYPE, v), 0u);
        EXPECT_EQ(v, 3u);
        EXPECT_EQ(attr(app, lo, QEL_IF_ATTR_SPEED, v), QEL_NO_HANDLER);
        EXPECT_EQ(attr(app, va, QEL_IF_ATTR_AUTO_NEGOTIATION, v), 0u);
        EXPECT_EQ(v, 1u);
        EXPECT_EQ(attr(app, va, QEL_IF_ATTR_ADMIN_STATE, v), 0u);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(attr(app, if_nametoindex("br0"), QEL_IF_ATTR_ADMIN_STATE, v), 0u);
        EXPECT_EQ(v, 1u);

        // The address, and never more than six bytes of it.
        uint8_t mac[12];
        std::memset(mac, 0xee, sizeof mac);
        ASSERT_EQ(read(app, va, QEL_IF_ATTR_MAC_ADDR, mac, sizeof mac), 0u);
        EXPECT_EQ(std::memcmp(mac, hw_address("va").data(), 6), 0);
        EXPECT_EQ(mac[6], 0xee);

        // Iterators and glob see the same set: every link, Ethernet ones by type.
        std::vector<uint64_t> all{lo, va, vb, if_nametoindex("br0")};
        std::sort(all.begin(), all.end());
        EXPECT_EQ(glob_all(app), all);
        EXPECT_EQ(glob_all(app, 4).size(), 3u);  // veths and the bridge
        qel_if_iteration_filter f;
        qel_if_iteration_filter_init(&f);
        f.type = 3;
        qel_if_iterator *it = nullptr;
        ASSERT_EQ(qel_if_iterator_start(app, &f, &it), 0u);
        EXPECT_EQ(qel_if_iterator_get_next(app + 1, it, &ifh), QEL_IF_ERR_INVALID);
        EXPECT_EQ(qel_if_iterator_get_next(app, it, &ifh), 0u);
        EXPECT_EQ(ifh, lo);
        EXPECT_EQ(qel_if_iterator_get_next(app, it, &ifh), QEL_IF_ERR_NOT_FOUND);
        EXPECT_EQ(qel_if_iterator_end(app, it), 0u);
        f.base_if = 0;
        EXPECT_EQ(qel_if_iterator_start(app, &f, &it), QEL_IF_ERR_INVALID);
        f.base_if = QEL_IF_ITER_ANY_BASE;
        f.match_flags = 0x3;
        EXPECT_EQ(qel_if_iterator_start(app, &f, &it), QEL_IF_ERR_INVALID);

        expect_matches_libnl(app);

        // A second application reads on after the first unbinds.
        const uint32_t second = bind();
        uint32_t first = app;
        qel_if_destroy(&first);
        EXPECT_EQ(attr(second, va, QEL_IF_ATTR_MTU, v), 0u);
        EXPECT_EQ(v, 1400u);
        uint32_t s = second;
        qel_if_destroy(&s);
        EXPECT_EQ(get_ifx(va, &r), QEL_IF_ERR_NOT_FOUND);  // the last unbind tears the set down
    });
}

TEST_F(IfLnx, NotificationsKeepTheSetCurrent) {
    EXPECT_IN_CHILD({
        if (!private_net({})) return;
        test::Loop loop(1, "lnx events");
        Seen seen;
        const Watch w = watch(loop, seen);
        ASSERT_NE(w.reg, 0u);
        const uint32_t app = w.app, reg = w.reg;
        // A second registration on the default dispatch manager shares the socket.
        const uint32_t other = bind();
        const uint32_t other_reg = register_cbs(other, {{0, QEL_IF_EVENT_CB(on_create)}});
        ASSERT_NE(other_reg, 0u);
        uint32_t o_reg = other_reg;
        qel_if_deregister_callbacks(other, &o_reg);

        sh("ip link add ta type veth peer name tb");
        const uint64_t ta = if_nametoindex("ta");
        ASSERT_TRUE(seen.wait_for(0, ta));
        uint32_t state = 0;
        EXPECT_EQ(attr(app, ta, QEL_IF_ATTR_ADMIN_STATE, state), 0u);
        EXPECT_EQ(state, 1u);
        sh("ip link set ta up");
        // The update is no event: wait until the set says so.
        for (int i = 0; i < 3000 && (attr(app, ta, QEL_IF_ATTR_ADMIN_STATE, state), state != 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(state, 0u);
        uint64_t ifh = 0;
        ASSERT_EQ(qel_if_get_handle(app, "ta", &ifh), 0u);
        EXPECT_EQ(ifh, ta);
        sh("ip link del ta");
        ASSERT_TRUE(seen.wait_for(1, ta));
        EXPECT_EQ(attr(app, ta, QEL_IF_ATTR_MTU, state), QEL_IF_ERR_NOT_FOUND);
        // Names follow the set: a deleted name is gone, a name made again
        // has its new index.
        EXPECT_EQ(qel_if_get_handle(app, "ta", &ifh), 0xa0000013u);
        sh("ip link add ta type veth peer name tb");
        const uint64_t ta2 = if_nametoindex("ta"), tb = if_nametoindex("tb");
        ASSERT_TRUE(seen.wait_for(0, ta2));
        ASSERT_TRUE(seen.wait_for(0, tb));
        ASSERT_EQ(qel_if_get_handle(app, "ta", &ifh), 0u);
        EXPECT_EQ(ifh, ta2);
        ASSERT_EQ(qel_if_get_handle(app, "tb", &ifh), 0u);
        EXPECT_EQ(ifh, tb);
        EXPECT_EQ(qel_if_get_handle(app, std::string(70, 'x').c_str(), &ifh), 0xa0000013u);
        sh("ip link del ta");
        EXPECT_EQ(seen.bad_values.load(), 0u);

        unbind(app, reg);
        unbind(other, 0);
        loop.stop();
        g_seen = nullptr;
    });
}

TEST_F(IfLnx, ConcurrentFirstBindsAndIterationUnderChurn) {
    EXPECT_IN_CHILD({
        if (!private_net({})) return;
        // Sixteen first binds at once: one registers the shim, all bind.
        std::vector<std::thread> binders;
        std::atomic<uint32_t> failed{0};
        std::vector<uint32_t> apps(16);
        for (size_t i = 0; i < apps.size(); ++i)
            binders.emplace_back([&, i] {
                cerrno rc = 0;
                apps[i] = bind(0, nullptr, nullptr, &rc);
                if (rc != 0) ++failed;
            });
        for (auto &t : binders) t.join();
        EXPECT_EQ(failed.load(), 0u);
        EXPECT_EQ(qel_if_get_num_shim_reg(), 1u);
        for (uint32_t &h : apps) qel_if_destroy(&h);  // "qel.if.max.bind" is 16

        test::Loop loop(1, "lnx churn");
        Seen seen;
        const Watch w = watch(loop, seen);
        ASSERT_NE(w.reg, 0u);
        const uint32_t app = w.app, reg = w.reg;
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> unexpected{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t)
            readers.emplace_back([&] {
                while (!stop.load()) {
                    qel_if_iteration_filter f;
                    qel_if_iteration_filter_init(&f);
                    qel_if_iterator *it = nullptr;
                    if (qel_if_iterator_start(app, &f, &it) != 0) { ++unexpected; continue; }
                    uint64_t ifh = 0, last = 0;
                    cerrno rc;
                    while ((rc = qel_if_iterator_get_next(app, it, &ifh)) == 0) {
                        if (ifh <= last) ++unexpected;  // resumes after the last index, in order
                        last = ifh;
                        uint32_t mtu = 0;
                        const cerrno arc = attr(app, ifh, QEL_IF_ATTR_MTU, mtu);
                        if (arc != 0 && arc != QEL_IF_ERR_NOT_FOUND) ++unexpected;
                    }
                    if (rc != QEL_IF_ERR_NOT_FOUND) ++unexpected;
                    qel_if_iterator_end(app, it);
                    uint64_t *a = nullptr, n = 0;
                    if (qel_if_iterator_glob(app, &f, &a, &n) != 0) ++unexpected;
                    std::free(a);
                }
            });
        std::string add, del;
        for (int i = 0; i < 50; ++i) {
            add += "link add c" + std::to_string(i) + "a type veth peer name c" + std::to_string(i) + "b\n";
            del += "link del c" + std::to_string(i) + "a\n";
        }
        for (const auto &[file, text] : {std::pair{"/tmp/lnx_add", add}, std::pair{"/tmp/lnx_del", del}})
            std::ofstream(std::string(file) + std::to_string(getpid())) << text;
        const std::string pid = std::to_string(getpid());
        sh("ip -batch /tmp/lnx_add" + pid);
        const uint64_t last_link = if_nametoindex("c49b");
        ASSERT_TRUE(seen.wait_for(0, last_link)) << last_link << " after " << seen.events.size() << " events";
        sh("ip -batch /tmp/lnx_del" + pid);
        stop = true;
        for (auto &t : readers) t.join();
        EXPECT_EQ(unexpected.load(), 0u);
        // Resync or not, the set ends as the kernel's table.
        for (int i = 0; i < 3000 && glob_all(app).size() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(glob_all(app), std::vector<uint64_t>{if_nametoindex("lo")});
        std::remove(("/tmp/lnx_add" + pid).c_str());
        std::remove(("/tmp/lnx_del" + pid).c_str());

        unbind(app, reg);
        loop.stop();
        g_seen = nullptr;
    });
}

// The shim's event socket (groups 0x111).
NetlinkSocket event_socket() { return route_socket("00000111"); }
long event_socket_drops() { return event_socket().drops; }

// Returns once the shim has read everything the kernel queued for it: the
// socket is empty and a job on its dispatch manager ran after the handler.
// Whether the kernel has finished changing its links' states: it sets a
// link's operational state (and with it IFF_RUNNING) from its carrier
// later, from its own work queue, and tells of each change when it does.
bool kernel_links_settled() {
    nl_sock *sock = nl_socket_alloc();
    if (sock == nullptr) return false;
    nl_cache *cache = nullptr;
    bool settled = nl_connect(sock, NETLINK_ROUTE) == 0 && rtnl_link_alloc_cache(sock, AF_UNSPEC, &cache) == 0;
    for (nl_object *o = settled ? nl_cache_get_first(cache) : nullptr; o != nullptr; o = nl_cache_get_next(o)) {
        auto *l = reinterpret_cast<rtnl_link *>(o);
        const uint8_t oper = rtnl_link_get_operstate(l);
        if (oper == IF_OPER_UNKNOWN) continue;  // a link that keeps no such state (loopback)
        const bool up = (rtnl_link_get_flags(l) & IFF_UP) != 0 && rtnl_link_get_carrier(l) != 0;
        if (up != (oper == IF_OPER_UP)) settled = false;
    }
    if (cache != nullptr) nl_cache_free(cache);
    nl_socket_free(sock);
    return settled;
}

// The kernel settled, then every notification it sent taken by the shim.
bool settle(test::Loop &loop) {
    if (!test::eventually(kernel_links_settled, std::chrono::seconds(30))) return false;
    for (int round = 0; round < 100; ++round) {
        if (!test::eventually([] { return event_socket().queued == 0; }, std::chrono::seconds(30))) return false;
        if (!test::run_job(loop.handle(), [] {})) return false;
        if (event_socket().queued == 0) return true;
    }
    return false;
}

// The kernel's link indexes now.
std::set<uint64_t> kernel_links() {
    std::set<uint64_t> out;
    if (struct if_nameindex *all = if_nameindex()) {
        for (struct if_nameindex *i = all; i->if_index != 0; ++i) out.insert(i->if_index);
        if_freenameindex(all);
    }
    return out;
}

// Every creation and deletion the shim reported came once and in turn: for
// each index the events alternate from its presence before to the kernel's
// after, and an index that came or went has its event.
void expect_events_once(Seen &seen, const std::set<uint64_t> &before, const std::set<uint64_t> &after) {
    std::lock_guard lock(seen.mu);
    std::map<uint64_t, bool> present;
    for (uint64_t i : before) present[i] = true;
    for (uint64_t i : after) present.try_emplace(i, false);
    for (const auto &[id, index] : seen.events) {
        bool &p = present[index];
        EXPECT_EQ(p, id == 1) << (id == 0 ? "creation" : "deletion") << " of " << index << " out of turn";
        p = id == 0;
    }
    for (const auto &[index, p] : present) EXPECT_EQ(p, after.count(index) != 0) << index;
}

// A burst of link changes, read as it comes or across an overflow of the
// event socket (its dispatch manager held meanwhile).
struct Burst {
    const char *name;
    bool overflow;
};

class IfLnxBurst : public IfLnx, public ::testing::WithParamInterface<Burst> {};

TEST_P(IfLnxBurst, EndsAsTheKernelWithEachEventOnce) {
    EXPECT_IN_CHILD({
        if (!private_net({"ip link add gone type veth peer name gone2", "ip link add keep type veth peer name keep2"}))
            return;
        const uint64_t gone = if_nametoindex("gone"), keep = if_nametoindex("keep");
        test::Loop loop(1, "lnx burst");
        Seen seen;
        const Watch w = watch(loop, seen);
        ASSERT_NE(w.reg, 0u);
        const uint32_t app = w.app, reg = w.reg;
        const std::set<uint64_t> before = kernel_links();

        // A job holds the application's dispatch manager while far more link
        // notifications come than the event socket holds.
        std::mutex mu;
        std::condition_variable cv;
        bool held = false, release = false;
        auto job = [&] {
            std::unique_lock lock(mu);
            held = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::minutes(2), [&] { return release; });
        };
        std::thread holder;
        if (GetParam().overflow) {
            holder = std::thread([&] { ASSERT_TRUE(test::run_job(loop.handle(), job)); });
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
        }
        // Links made and gone again within the burst, a link changed in it,
        // and enough new ones to overflow the socket.
        const std::string file = "/tmp/lnx_many" + std::to_string(getpid());
        {
            std::ofstream batch(file);
            batch << "link del gone\n";
            for (int i = 0; i < 40; ++i) batch << "link add p" << i << "a type veth peer name p" << i << "b\n";
            batch << "link set keep name kept mtu 3000\n";
            for (int i = 0; i < 300; ++i) batch << "link add m" << i << "a type veth peer name m" << i << "b\n";
            for (int i = 0; i < 40; ++i) batch << "link del p" << i << "a\n";
        }
        sh("ip -batch " + file);
        std::remove(file.c_str());
        if (GetParam().overflow) {
            EXPECT_GT(event_socket_drops(), 0);  // the kernel refused some: ENOBUFS on the next read
            {
                std::lock_guard lock(mu);
                release = true;
                cv.notify_all();
            }
            holder.join();
        }

        ASSERT_TRUE(settle(loop));
        EXPECT_TRUE(seen.wait_for(1, gone));
        EXPECT_TRUE(seen.wait_for(0, if_nametoindex("m299b")));
        EXPECT_EQ(seen.bad_values.load(), 0u);
        expect_matches_libnl(app);
        expect_events_once(seen, before, kernel_links());
        qel_if_lnx_intf r{};
        ASSERT_EQ(get_ifx(keep, &r), 0u);
        EXPECT_STREQ(r.name, "kept");
        EXPECT_EQ(r.mtu, 3000u);

        unbind(app, reg);
        loop.stop();
        g_seen = nullptr;
    });
}

INSTANTIATE_TEST_SUITE_P(Bursts, IfLnxBurst,
                         ::testing::Values(Burst{"AsItComes", false}, Burst{"AcrossAnOverflow", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Changes to links the shim knows, each read back as the kernel shows it.
struct Change {
    const char *name;
    const char *batch;     // run once the shim watches
    const char *old_name;  // a name no link has any more, or null
};

class IfLnxChange : public IfLnx, public ::testing::WithParamInterface<Change> {};

TEST_P(IfLnxChange, ReadsBackAsTheKernel) {
    EXPECT_IN_CHILD({
        if (!private_net({"ip link add ea type veth peer name eb"})) return;
        test::Loop loop(1, "lnx change");
        Seen seen;
        const Watch w = watch(loop, seen);
        ASSERT_NE(w.reg, 0u);
        const std::string file = "/tmp/lnx_change" + std::to_string(getpid());
        std::ofstream(file) << GetParam().batch;
        sh("ip -batch " + file);
        std::remove(file.c_str());
        ASSERT_TRUE(settle(loop));
        expect_matches_libnl(w.app);
        if (const char *old = GetParam().old_name) {
            uint64_t ifh = 0;
            EXPECT_EQ(qel_if_get_handle(w.app, old, &ifh), 0xa0000013u);
        }
        unbind(w.app, w.reg);
        loop.stop();
        g_seen = nullptr;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Changes, IfLnxChange,
    ::testing::Values(Change{"Rename", "link set ea name ea2\n", "ea"},
                      Change{"Mtu", "link set ea mtu 4000\nlink set eb mtu 1280\n", nullptr},
                      Change{"Address", "link set ea address 02:00:00:00:61:01\n", nullptr},
                      Change{"RenameWhileUp", "link set ea up\nlink set eb up\nlink set ea down\n"
                                              "link set ea name ea3 mtu 2000\nlink set ea3 up\n", "ea"},
                      Change{"NewVethPair", "link add na type veth peer name nb\n", nullptr},
                      Change{"VethPeerRenamed", "link add nc type veth peer name nd\nlink set nc mtu 9000\n"
                                                "link set nd name ne\n", "nd"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IfLnx, RegistrationWithoutADispatchManagerIsRefused) {
    EXPECT_IN_CHILD({
        if (!private_net({})) return;
        ASSERT_EQ(qel_dm_get_handle(), 0u);  // no public dispatch manager in this process
        const uint32_t app = bind();
        ASSERT_NE(app, 0u);
        cerrno rc = 0;
        EXPECT_EQ(register_cbs(app, {{0, QEL_IF_EVENT_CB(on_create)}}, nullptr, nullptr, &rc), 0u);
        EXPECT_EQ(rc, QEL_IF_ERR_INVALID);
        // Nothing else in this process refuses a registration: the record is
        // looked for in the whole buffer, not by position.
        EXPECT_TRUE(test::eventually([] {
            for (const std::string &r : test::buffer_lines(QEL_DT_ERROR_BUFFER))
                if (r.find("IFERROR145") != std::string::npos) return true;
            return false;
        }));
        EXPECT_EQ(event_socket().queued, -1);  // no socket left open for nobody

        // With a dispatch manager named at bind the registration is taken.
        test::Loop loop(1, "lnx late");
        Seen seen;
        const Watch w = watch(loop, seen);
        EXPECT_NE(w.reg, 0u);
        sh("ip link add la type veth peer name lb");
        EXPECT_TRUE(seen.wait_for(0, if_nametoindex("la")));
        unbind(w.app, w.reg);
        unbind(app, 0);
        loop.stop();
        g_seen = nullptr;
    });
}

TEST_F(IfLnx, NetworkServicesStartAndStop) {
    EXPECT_IN_CHILD({
        if (!private_net({})) return;
        EXPECT_EQ(qel_netinfra_fini(), 0xa0000002u);
        ASSERT_EQ(qel_netinfra_init(7), 0u);
        EXPECT_TRUE(qel_netinfra_is_init());
        EXPECT_EQ(qel_if_get_num_shim_reg(), 1u);  // the Linux default shim in slot 0
        EXPECT_EQ(qel_netinfra_init(7), 0xa0000010u);
        EXPECT_EQ(qel_netinfra_fini(), 0u);
        EXPECT_FALSE(qel_netinfra_is_init());
        EXPECT_EQ(qel_if_get_num_shim_reg(), 0u);

        // A kept registration failure refuses the start until it is cleared.
        qel_if_shim_registration bad = stub_registration(9);
        EXPECT_EQ(qel_if_shim_register(&bad), QEL_IF_ERR_INDEX);
        EXPECT_EQ(qel_netinfra_init(0), QEL_IF_ERR_INDEX);
        EXPECT_FALSE(qel_netinfra_is_init());
        qel_if_clear_shim_reg_error();

        // A provider in slot 0 keeps it; the stop removes it, others stay.
        qel_if_shim_registration mine = stub_registration(0, "provider");
        qel_if_shim_registration side = stub_registration(3, "side");
        ASSERT_EQ(qel_if_shim_register(&mine), 0u);
        ASSERT_EQ(qel_if_shim_register(&side), 0u);
        ASSERT_EQ(qel_netinfra_init(0), 0u);
        EXPECT_EQ(qel_if_get_num_shim_reg(), 2u);
        EXPECT_EQ(qel_netinfra_fini(), 0u);
        EXPECT_EQ(qel_if_get_num_shim_reg(), 1u);
        ASSERT_EQ(qel_netinfra_init(0), 0u);  // the Linux shim takes slot 0 again
        EXPECT_EQ(qel_if_get_num_shim_reg(), 2u);
        EXPECT_EQ(qel_netinfra_fini(), 0u);
    });
}

}  // namespace
}  // namespace qel::nettest
