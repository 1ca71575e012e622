// The Linux default interface shim: the host's links from rtnetlink, in a
// set guarded by the shim's mutex. The first binding dumps the kernel's
// table, the last unbinding tears it down; notifications arrive on one event
// socket watched on every registrant's dispatch manager. Reports to the
// service are made after the mutex is released, as the service asks.
#include <net/if.h>  // before the kernel's headers
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qel/qel_if.h>
#include <qel/qel_cerrno.h>
#include <qel/qel_if_lnx.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "if_internal.h"
#include "if_trace.h"
#include "lnx_msg.h"
#include "lnx_shim.h"
#include "unique_fd.h"

namespace qel::net::iface::lnx {
namespace {

constexpr cerrno kEmpty = 0x8000000bu;
constexpr cerrno kKernel = 0xa000000eu;
constexpr size_t kBuffer = 32 * 1024;  // a dump datagram of a few links is ~11 KiB
constexpr uint32_t kEventGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;

cerrno os_error(int e) noexcept { return 0xa0000000u | uint32_t(e); }

struct Socket {
    UniqueFd fd;
    uint32_t port = 0;
};

struct Event {
    uint32_t id;  // 0 creation, 1 deletion
    uint64_t index;
};

struct Shim {
    std::mutex mu;
    Set set;
    Socket dump;
    Socket event;
    uint32_t bindings = 0;
    uint32_t event_regs = 0;
    std::map<qel_dm_handle, uint32_t> watches;  // registrations per dispatch manager
    // A hint for handle by name: each hit is checked against the set, a miss
    // scans the set and rebuilds it, so changes to the set need not touch it.
    std::unordered_map<std::string, uint64_t> by_name;
};

Shim &shim_state() noexcept {
    static Shim *const s = new Shim;  // never destroyed: dispatch managers may outlive exit
    return *s;
}

// A NETLINK_ROUTE socket bound to groups, its port read back (the kernel
// picks one unique in the process).
cerrno open_socket(uint32_t groups, Socket &out) noexcept {
    UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) return os_error(errno);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    socklen_t len = sizeof sa;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return os_error(errno);
    out.fd = std::move(fd);
    out.port = sa.nl_pid;
    return 0;
}

void close_socket(Socket &s) noexcept { s = Socket{}; }

qel_if_lnx_intf record_of(const LinkMsg &m) noexcept {
    qel_if_lnx_intf r{};
    r.index = m.index;
    r.type = m.link_type == ARPHRD_ETHER ? 4 : m.link_type == ARPHRD_LOOPBACK ? 3 : 0;
    r.encap = r.type == 4 ? 10 : 0;
    // IFLA_LINK 0 (a veth whose peer is not made yet) names no base.
    r.base_if = m.has_link && m.link != 0 ? m.link : m.index;
    std::memcpy(r.name, m.name, sizeof r.name);
    r.mtu = m.has_mtu ? m.mtu : 1500;
    r.rx_bandwidth = r.tx_bandwidth = r.speed = r.speed_max = 10000;
    r.input_flow_control = 1;
    r.auto_negotiation = 1;
    r.snmp_index = m.index;
    r.phys_loc[0] = r.phys_loc[1] = 1;
    std::memcpy(r.mac, m.mac, m.mac_len);
    return r;
}

void set_states(qel_if_lnx_intf &r, uint32_t flags) noexcept {
    const bool up = (flags & IFF_UP) != 0;
    r.admin_state = up ? 0 : 1;
    r.oper_state = up && (flags & IFF_RUNNING) != 0 ? QEL_IF_OPER_STATE_UP : QEL_IF_OPER_STATE_DOWN;
}

// The first end of a veth pair is announced before its peer exists (its
// IFLA_LINK is 0) and is not announced again once the peer is made: the
// peer's message names it, so it takes the peer as its base then.
void take_veth_peer(Set &set, const LinkMsg &m) noexcept {
    if (!m.veth || !m.has_link || m.link == 0 || m.link == m.index || m.link_netns) return;
    const auto peer = set.find(m.link);
    if (peer != set.end() && peer->second.base_if == peer->first) peer->second.base_if = m.index;
}

// One link message into set; with events, what the service is to be told.
// A link already known takes the message whole (a rename, an MTU, a veth's
// peer made since), without an event.
cerrno apply(Set &set, const LinkMsg &m, std::vector<Event> *events) noexcept {
    try {
        const auto it = set.find(m.index);
        if (m.type == RTM_NEWLINK) {
            qel_if_lnx_intf r = record_of(m);
            set_states(r, m.flags);
            if (it != set.end())
                it->second = r;
            else
                set.emplace(m.index, r);
            take_veth_peer(set, m);
            if (it == set.end() && events != nullptr) events->push_back({0, m.index});
            return 0;
        }
        if (it == set.end()) return QEL_IF_ERR_NOT_FOUND;
        if (events != nullptr) events->push_back({1, m.index});
        set.erase(it);
        return 0;
    } catch (const std::bad_alloc &) {
        return QEL_IF_ERR_NO_MEMORY;
    }
}

// One datagram: its length, 0 for nothing (or would block), -1 with errno.
ssize_t receive(int fd, uint8_t *buf, bool wait, bool &truncated, bool &kernel) noexcept {
    sockaddr_nl sa{};
    iovec iov{buf, kBuffer};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd, &msg, wait ? 0 : MSG_DONTWAIT);
    truncated = n > 0 && (msg.msg_flags & MSG_TRUNC) != 0;
    kernel = sa.nl_pid == 0;
    return n;
}

// Reads a dump's answers into set until NLMSG_DONE.
cerrno read_dump(const Socket &s, Set &set, std::vector<Event> *events) noexcept {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBuffer]);
    if (buf == nullptr) return QEL_IF_ERR_NO_MEMORY;
    for (;;) {
        bool truncated = false, kernel = false;
        const ssize_t n = receive(s.fd.get(), buf.get(), true, truncated, kernel);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? kEmpty : os_error(errno);
        if (truncated) return kKernel;
        if (!kernel) continue;  // only the kernel speaks on this socket
        cerrno rc = 0;
        const Walk w = walk_datagram(buf.get(), size_t(n), true, 1, s.port, [&](const LinkMsg &m) {
            rc = apply(set, m, events);
            return rc == 0;
        });
        if (rc != 0) return rc;
        if (w == Walk::error || w == Walk::malformed) return kKernel;
        if (w == Walk::done) return 0;
    }
}

// Asks for the link table on s and reads it into set.
cerrno dump(const Socket &s, Set &set, std::vector<Event> *events) noexcept {
    struct {
        nlmsghdr h;
        rtgenmsg g;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.h.nlmsg_pid = s.port;
    req.g.rtgen_family = AF_PACKET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(s.fd.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        return os_error(errno);
    return read_dump(s, set, events);
}

// Throws away what the event socket holds now.
void discard_pending(int fd, uint8_t *buf) noexcept {
    for (;;) {
        bool truncated = false, kernel = false;
        const ssize_t n = receive(fd, buf, false, truncated, kernel);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
        return;
    }
}

// REQUIRES: the shim's mutex. Notifications were lost: what is still queued
// is older than the dump to come (a link it creates may be gone, its
// deletion among the lost), so it is thrown away; the dump replaces the set
// and its differences are reported as creations and deletions. Only
// notifications read after it are applied.
cerrno resync(Shim &sh, uint8_t *buf, std::vector<Event> &events) noexcept {
    discard_pending(sh.event.fd.get(), buf);
    Set fresh;
    {
        Socket s;
        if (const cerrno rc = open_socket(0, s); rc != 0) return rc;
        if (const cerrno rc = dump(s, fresh, nullptr); rc != 0) return rc;
    }
    const size_t before = events.size();
    try {
        for (const auto &[index, r] : sh.set)
            if (fresh.find(index) == fresh.end()) events.push_back({1, index});
        for (const auto &[index, r] : fresh)
            if (sh.set.find(index) == sh.set.end()) events.push_back({0, index});
    } catch (const std::bad_alloc &) {
        events.resize(before);
        return QEL_IF_ERR_NO_MEMORY;
    }
    sh.set.swap(fresh);
    return 0;
}

// REQUIRES: the shim's mutex. What is pending on the event socket.
cerrno read_events(Shim &sh, std::vector<Event> &events) noexcept {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kBuffer]);
    if (buf == nullptr) return QEL_IF_ERR_NO_MEMORY;
    bool any = false;
    for (;;) {
        bool truncated = false, kernel = false;
        const ssize_t n = receive(sh.event.fd.get(), buf.get(), false, truncated, kernel);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {
            if (const cerrno rc = resync(sh, buf.get(), events); rc != 0) return rc;
            any = true;
            continue;
        }
        if (n < 0) return any || errno == EAGAIN ? (any ? 0 : kEmpty) : os_error(errno);
        if (n == 0) return any ? 0 : kEmpty;
        any = true;
        if (truncated) return kKernel;
        if (!kernel) continue;
        cerrno rc = 0;
        const Walk w = walk_datagram(buf.get(), size_t(n), false, 0, 0, [&](const LinkMsg &m) {
            rc = apply(sh.set, m, &events);
            return rc == 0;
        });
        if (rc != 0) return rc;
        if (w == Walk::error || w == Walk::malformed) return kKernel;
    }
}

void report(const std::vector<Event> &events) noexcept {
    static const uint32_t one = 1;
    const qel_if_shim_event_arg arg{sizeof one, &one};
    for (const Event &e : events) {
        if (e.id == 0)
            qel_if_shim_report_if_creation(e.index, &arg);
        else
            qel_if_shim_report_if_deletion(e.index, &arg);
    }
}

// ---- The shim's slots ----

void teardown_locked(Shim &sh) noexcept {
    sh.set.clear();
    sh.by_name.clear();
    close_socket(sh.dump);
}

cerrno bind_slot(qel_if_shim_bind_info *info) {
    Shim &sh = shim_state();
    {
        std::lock_guard lock(sh.mu);
        if (sh.bindings == 0) {
            cerrno rc = open_socket(0, sh.dump);
            if (rc == 0) rc = dump(sh.dump, sh.set, nullptr);
            if (rc != 0) {
                teardown_locked(sh);
                return rc;
            }
        }
        ++sh.bindings;
    }
    qel_if_shim_bind_status st;
    qel_if_shim_bind_status_init(&st);
    st.app_handle = info->app_handle;
    st.status = 0;
    const cerrno rc = qel_if_shim_report_bind_status(&st);
    if (rc != 0) {
        // The service frees a failed binding without unbinding it.
        std::lock_guard lock(sh.mu);
        if (--sh.bindings == 0) teardown_locked(sh);
    }
    return rc;
}

cerrno unbind_slot(qel_if_shim_bind_info *) {
    Shim &sh = shim_state();
    std::lock_guard lock(sh.mu);
    if (sh.bindings > 0 && --sh.bindings == 0) teardown_locked(sh);
    return 0;
}

// Watches are counted per dispatch manager: 0 stands for the default one,
// which may be an application's own.
qel_dm_handle watch_key(const qel_if_shim_bind_info *nh) noexcept {
    return nh->qdm != 0 ? nh->qdm : qel_dm_get_handle();
}

// REQUIRES: the shim's mutex. Takes back one watch of qdm, closing the
// socket with the last registration.
void unwatch_locked(Shim &sh, qel_dm_handle qdm) noexcept {
    const auto it = sh.watches.find(qdm);
    if (it != sh.watches.end() && --it->second == 0) sh.watches.erase(it);
    if (sh.event_regs == 0) close_socket(sh.event);
}

cerrno register_events_slot(qel_if_shim_bind_info *nh, qel_if_shim_event_reg *) {
    Shim &sh = shim_state();
    const qel_dm_handle qdm = watch_key(nh);
    std::lock_guard lock(sh.mu);
    if (!sh.event.fd)
        if (const cerrno rc = open_socket(kEventGroups, sh.event); rc != 0) return rc;
    try {
        ++sh.watches[qdm];
    } catch (const std::bad_alloc &) {
        if (sh.event_regs == 0) close_socket(sh.event);
        return QEL_IF_ERR_NO_MEMORY;
    }
    // No dispatch manager to watch the socket (none named, and the process
    // has no public one): the events could never come, so the caller is told.
    if (qel_dm_fd_register(qdm, sh.event.fd.get(), QEL_DM_COND_READ, qel_if_lnx_event_handler, nullptr) != 0) {
        unwatch_locked(sh, qdm);
        return QEL_IF_ERR_INVALID;
    }
    ++sh.event_regs;
    return 0;
}

cerrno deregister_events_slot(qel_if_shim_bind_info *nh, qel_if_shim_event_reg *) {
    Shim &sh = shim_state();
    std::lock_guard lock(sh.mu);
    if (sh.event_regs == 0) return 0;
    const qel_dm_handle qdm = watch_key(nh);
    const auto it = sh.watches.find(qdm);
    if (it != sh.watches.end() && --it->second == 0) {
        qel_dm_fd_register(qdm, sh.event.fd.get(), 0, nullptr, nullptr);
        sh.watches.erase(it);
    }
    if (--sh.event_regs > 0) return 0;
    // The last: no dispatch manager may go on watching the number.
    for (const auto &[watcher, n] : sh.watches) qel_dm_fd_register(watcher, sh.event.fd.get(), 0, nullptr, nullptr);
    sh.watches.clear();
    close_socket(sh.event);
    return 0;
}

cerrno unsupported(const char *code, uint32_t app, uint64_t ifh, const char *what, cerrno rc) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: shim=%d, rc='%s', apph=0x%x, ifh=0x%x, attr=%s", code, 0, cerr_strerror(rc), app,
                     uint32_t(ifh), what);
    return rc;
}

const char *property_name(qel_if_property p) noexcept {
    static const char *const names[] = {"visible", "hidden", "resync", "layer2", "virtual", "subinterface", "physical"};
    if (p < sizeof names / sizeof names[0]) return names[p];
    return p == QEL_IF_PROP_DELETED ? "deleted" : "unknown";
}

cerrno has_property_slot(qel_if_shim_bind_info *nh, uint64_t ifh, qel_if_property prop, uint8_t *answer) {
    if (prop == QEL_IF_PROP_RESYNC) {
        if (answer != nullptr) *answer = 0;
        return 0;
    }
    return unsupported("IFERROR532", nh != nullptr ? nh->app_handle : 0, ifh, property_name(prop), QEL_NO_HANDLER);
}

template <class T>
cerrno put(qel_if_attr_value *v, const T &value) noexcept {
    if (v->value == nullptr || v->value_len < sizeof value) return QEL_IF_ERR_INVALID;
    std::memcpy(v->value, &value, sizeof value);
    return 0;
}

cerrno read_attr(const qel_if_lnx_intf &r, qel_if_shim_bind_info *nh, qel_if_attr attr, qel_if_attr_value *v) {
    const bool ether = r.type == 4;
    switch (attr) {
    case QEL_IF_ATTR_BASE_IF: return put(v, r.base_if);
    case QEL_IF_ATTR_IF_TYPE: return put(v, r.type);
    case QEL_IF_ATTR_PHYS_LOC: {
        qel_if_physical_loc loc{};
        loc.level[1] = r.phys_loc[0];
        loc.level[3] = r.phys_loc[1];
        return put(v, loc);
    }
    case QEL_IF_ATTR_IF_ENCAP: return put(v, r.encap);
    case QEL_IF_ATTR_OPER_STATE: return put(v, r.oper_state);
    case QEL_IF_ATTR_ADMIN_STATE: return put(v, r.admin_state);
    case QEL_IF_ATTR_IF_NAME:
    case QEL_IF_ATTR_IF_SHORT_NAME: {
        if (v->value == nullptr || v->value_len == 0) return QEL_IF_ERR_INVALID;
        const size_t n = strnlen(r.name, sizeof r.name);
        const size_t m = n < v->value_len - 1 ? n : size_t(v->value_len - 1);
        std::memcpy(v->value, r.name, m);
        static_cast<char *>(v->value)[m] = '\0';
        return 0;
    }
    case QEL_IF_ATTR_SNMP_INDEX: return put(v, r.snmp_index);
    case QEL_IF_ATTR_UNIDIR_MODE: return put(v, r.unidir_mode);
    case QEL_IF_ATTR_MTU: return put(v, r.mtu);
    case QEL_IF_ATTR_TX_BANDWIDTH: return put(v, r.tx_bandwidth);
    case QEL_IF_ATTR_RX_BANDWIDTH: return put(v, r.rx_bandwidth);
    case QEL_IF_ATTR_MAC_ADDR: {
        if (!ether) return QEL_NO_HANDLER;
        if (v->value == nullptr) return QEL_IF_ERR_INVALID;
        // Never more than the address holds, whatever the caller's length.
        std::memcpy(v->value, r.mac, v->value_len < sizeof r.mac ? size_t(v->value_len) : sizeof r.mac);
        return 0;
    }
    case QEL_IF_ATTR_DUPLEX_MODE: return ether ? put(v, r.duplex_mode) : QEL_NO_HANDLER;
    case QEL_IF_ATTR_SPEED: return ether ? put(v, r.speed) : QEL_NO_HANDLER;
    case QEL_IF_ATTR_SPEED_MAX: return ether ? put(v, r.speed_max) : QEL_NO_HANDLER;
    case QEL_IF_ATTR_INPUT_FLOW_CONTROL: return ether ? put(v, r.input_flow_control) : QEL_NO_HANDLER;
    case QEL_IF_ATTR_OUTPUT_FLOW_CONTROL: return ether ? put(v, r.output_flow_control) : QEL_NO_HANDLER;
    case QEL_IF_ATTR_AUTO_NEGOTIATION: return ether ? put(v, r.auto_negotiation) : QEL_NO_HANDLER;
    case QEL_IF_ATTR_IS_LAYER2: {
        uint8_t answer = 0;
        const cerrno rc = has_property_slot(nh, r.index, QEL_IF_PROP_LAYER2, &answer);
        return rc != 0 ? rc : put(v, answer);
    }
    case QEL_IF_ATTR_IF_DESCRIPTION:
        QEL_ERROR_RECORD("ERROR: %s: unsupported functionality called, apph=0x%x", "IFERROR472",
                         nh != nullptr ? nh->app_handle : 0);
        return QEL_NO_HANDLER;
    default:
        return attr >= QEL_IF_ATTR_PC_ID ? 95u : QEL_NO_HANDLER;
    }
}

cerrno get_attr_slot(qel_if_shim_bind_info *nh, uint64_t ifh, qel_if_attr attr, qel_if_attr_value *value) {
    qel_if_lnx_intf r;
    cerrno rc = get_ifx(ifh, &r);
    if (rc == 0) rc = value != nullptr ? read_attr(r, nh, attr, value) : QEL_IF_ERR_INVALID;
    if (rc != 0) unsupported("IFERROR266", nh != nullptr ? nh->app_handle : 0, ifh, attr_name(attr), rc);
    return rc;
}

cerrno get_handle_slot(qel_if_shim_bind_info *, const char *name, uint64_t *ifh) {
    if (name == nullptr || ifh == nullptr) return QEL_IF_ERR_INVALID;
    // No stored name is this long (names end within the record).
    const size_t len = strnlen(name, sizeof(qel_if_lnx_intf::name));
    if (len == sizeof(qel_if_lnx_intf::name)) return 0xa0000013u;
    const auto named = [&](const qel_if_lnx_intf &r) { return std::memcmp(r.name, name, len + 1) == 0; };
    Shim &sh = shim_state();
    std::lock_guard lock(sh.mu);
    try {
        if (const auto hint = sh.by_name.find(std::string(name, len)); hint != sh.by_name.end()) {
            const auto it = sh.set.find(hint->second);
            if (it != sh.set.end() && named(it->second)) {
                *ifh = it->first;
                return it->first == 0 ? QEL_IF_ERR_INVALID : 0;
            }
        }
    } catch (...) {  // no memory for the key: the scan below still answers
    }
    for (const auto &[index, r] : sh.set) {
        if (!named(r)) continue;
        *ifh = index;
        try {
            sh.by_name.clear();
            for (const auto &[i, e] : sh.set) sh.by_name.emplace(e.name, i);
        } catch (...) {
            sh.by_name.clear();
        }
        return index == 0 ? QEL_IF_ERR_INVALID : 0;
    }
    return 0xa0000013u;
}

cerrno cfg_slot(qel_if_shim_bind_info *, qel_if_cfg_res_attr *) { return QEL_NO_HANDLER; }

}  // namespace

std::unique_lock<std::mutex> lock_set(Set *&set) noexcept {
    Shim &sh = shim_state();
    set = &sh.set;
    return std::unique_lock(sh.mu);
}

}  // namespace qel::net::iface::lnx

using namespace qel::net::iface;
using namespace qel::net::iface::lnx;

extern "C" {

QEL_API cerrno get_ifx(uint64_t index, qel_if_lnx_intf *out) {
    if (index == 0 || out == nullptr) return QEL_IF_ERR_INVALID;
    Shim &sh = shim_state();
    std::lock_guard lock(sh.mu);
    const auto it = sh.set.find(index);
    if (it == sh.set.end()) return QEL_IF_ERR_NOT_FOUND;
    *out = it->second;
    return 0;
}

QEL_API cerrno qel_if_lnx_socket_recv_rtnlmsg(int sock) {
    Shim &sh = shim_state();
    std::vector<Event> events;
    cerrno rc;
    {
        std::lock_guard lock(sh.mu);
        if (sock >= 0 && sock == sh.event.fd.get())
            rc = read_events(sh, events);
        else if (sock >= 0 && sock == sh.dump.fd.get())
            rc = read_dump(sh.dump, sh.set, nullptr);
        else
            rc = QEL_IF_ERR_INVALID;
    }
    report(events);
    return rc;
}

QEL_API void qel_if_lnx_event_handler(qel_dm_handle qdm, int fd, uint32_t, void *) {
    Shim &sh = shim_state();
    std::vector<Event> events;
    {
        std::lock_guard lock(sh.mu);
        if (fd != sh.event.fd.get()) return;  // closed since it fired
        read_events(sh, events);
        // Registrations fire once: watch again while this manager still has
        // registrants (checked under the mutex, so a deregistration's
        // removal cannot come before this).
        if (sh.watches.count(qdm) != 0) qel_dm_fd_register(qdm, fd, QEL_DM_COND_READ, qel_if_lnx_event_handler, nullptr);
    }
    report(events);
}

QEL_API cerrno qel_if_register_default_shim_locked(void) {
    qel_if_shim_registration reg;
    qel_if_shim_registration_init(&reg);
    reg.index = 0;
    reg.flags = 0;
    reg.name = "Linux default shim";
    reg.ops.bind = bind_slot;
    reg.ops.unbind = unbind_slot;
    reg.ops.get_attr = get_attr_slot;
    reg.ops.register_events = register_events_slot;
    reg.ops.deregister_events = deregister_events_slot;
    reg.ops.get_handle_by_name = get_handle_slot;
    reg.ops.has_property = has_property_slot;
    reg.ops.cfg = cfg_slot;
    return qel_if_shim_register_locked(&reg);
}

}  // extern "C"
