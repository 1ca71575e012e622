// The kernel's route tables over rtnetlink, for the test routing provider.
#include "kernel_routes.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::nettest {
namespace {

// Changes and reads the kernel's route tables over one netlink socket, and hears of route changes
// over a second one with a thread of its own. Updates go out in batches whose messages carry
// consecutive sequence numbers, and the acknowledgements are matched to routes by those numbers.
// Dumps and notifications share one parser, which turns a kernel message back into a route.
// Requests and dumps use the same socket and sequence counter without a lock, so they must not run
// at the same time on one object.
constexpr size_t kReplyBuffer = 32 * 1024;
// A batch stays well inside the socket's buffers, acknowledgements too.
constexpr size_t kBatchBuffer = 16 * 1024;
constexpr size_t kRouteRoom = 512;  // one route message at most

// Any family but AF_INET counts as IPv6 here, so parse checks the family before it asks.
size_t addr_len(int family) { return family == AF_INET ? 4 : 16; }

// The result points into ss and lasts no longer than ss does.
const void *addr_of(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET) return &reinterpret_cast<const sockaddr_in &>(ss).sin_addr;
    return &reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr;
}

// Clears the whole structure first, so nothing of an earlier address stays when parse sets a
// prefix twice. The caller provides 4 readable bytes for AF_INET and 16 otherwise.
void set_addr(sockaddr_storage &ss, int family, const void *bytes) {
    std::memset(&ss, 0, sizeof ss);
    ss.ss_family = sa_family_t(family);
    if (family == AF_INET)
        std::memcpy(&reinterpret_cast<sockaddr_in &>(ss).sin_addr, bytes, 4);
    else
        std::memcpy(&reinterpret_cast<sockaddr_in6 &>(ss).sin6_addr, bytes, 16);
}

// One route message: RTM_NEWROUTE (flags as given) or RTM_DELROUTE, with
// its next hops (several as RTA_MULTIPATH).
void put_route(nlmsghdr *nlh, uint16_t type, uint16_t flags, uint32_t seq, uint32_t table,
               const KernelRoutes::Route &r) {
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
    nlh->nlmsg_seq = seq;
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    const int family = r.l3.prefix.ss_family;
    rtm->rtm_family = uint8_t(family);
    rtm->rtm_dst_len = uint8_t(r.l3.prefix_len);
    // The header field has eight bits. Table 254 fits and goes both here and in RTA_TABLE; table
    // 1000 goes as RT_TABLE_UNSPEC here, and RTA_TABLE alone carries its number.
    rtm->rtm_table = table < 256 ? uint8_t(table) : uint8_t(RT_TABLE_UNSPEC);
    rtm->rtm_protocol = RTPROT_STATIC;
    // For a delete, RT_SCOPE_NOWHERE tells the kernel to match a route whatever its scope.
    rtm->rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : RT_SCOPE_UNIVERSE;
    rtm->rtm_type = RTN_UNICAST;
    mnl_attr_put_u32(nlh, RTA_TABLE, table);
    mnl_attr_put(nlh, RTA_DST, addr_len(family), addr_of(r.l3.prefix));
    // A delete names the route by table and prefix and carries no next hops.
    if (type == RTM_DELROUTE) return;
    if (r.hops.size() == 1) {
        const sockaddr_storage &gw = r.hops[0].l3.addr;
        mnl_attr_put(nlh, RTA_GATEWAY, addr_len(gw.ss_family), addr_of(gw));
        return;
    }
    // Without next hops the message has neither a gateway nor a multipath attribute, and the
    // kernel's answer to it becomes the route's status.
    if (r.hops.empty()) return;
    nlattr *mp = mnl_attr_nest_start(nlh, RTA_MULTIPATH);
    for (const auto &h : r.hops) {
        auto *nh = static_cast<rtnexthop *>(mnl_nlmsg_get_payload_tail(nlh));
        // An rtnexthop is a bare structure inside the nest, not an attribute, so the message
        // length is moved past it by hand. Otherwise mnl_attr_put would write the gateway over it.
        nlh->nlmsg_len += MNL_ALIGN(sizeof(rtnexthop));
        std::memset(nh, 0, sizeof *nh);
        const size_t before = nlh->nlmsg_len;
        mnl_attr_put(nlh, RTA_GATEWAY, addr_len(h.l3.addr.ss_family), addr_of(h.l3.addr));
        // The length covers the structure and its gateway attribute. For IPv4 that is 8 + (4 + 4)
        // = 16 bytes, for IPv6 8 + (4 + 16) = 28.
        nh->rtnh_len = uint16_t(sizeof(rtnexthop) + (nlh->nlmsg_len - before));
    }
    // Closing the nest sets its length from the message's current tail, so it has to follow the
    // last hop.
    mnl_attr_nest_end(nlh, mp);
}

// Reads one reply datagram: its length, 0 to go on (another sender), -1
// with errno on failure (EMSGSIZE: truncated).
ssize_t read_reply(mnl_socket *sock, char *buf) {
    sockaddr_nl from{};
    iovec iov{buf, kReplyBuffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(mnl_socket_get_fd(sock), &msg, 0);
    if (n < 0) return -1;
    // The kernel drops the part of a datagram that did not fit, so a truncated one is turned into
    // an error and its beginning is not parsed.
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        errno = EMSGSIZE;
        return -1;
    }
    // The kernel sends from port 0. For any other sender the result 0 makes msg_ok fail at once in
    // the callers' loops, and they go back to waiting.
    if (msg.msg_namelen != sizeof from || from.nl_pid != 0) return 0;
    return n;
}

// Opens a route socket, bound to the given multicast groups or to none for plain requests. The
// caller owns the result; null means that opening or binding failed, and then nothing stays open.
mnl_socket *open_socket(unsigned groups, uint32_t *port) {
    mnl_socket *s = mnl_socket_open(NETLINK_ROUTE);
    if (s == nullptr) return nullptr;
    const int big = 8 << 20;
    // Asks for 8 MiB, past the system's usual limit, which needs CAP_NET_ADMIN. The result is not
    // checked: without the privilege the socket keeps its default size and works on.
    setsockopt(mnl_socket_get_fd(s), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    if (mnl_socket_bind(s, groups, MNL_SOCKET_AUTOPID) < 0) {
        mnl_socket_close(s);
        return nullptr;
    }
    if (port != nullptr) *port = mnl_socket_get_portid(s);
    return s;
}

}  // namespace

// A failed open does not throw. It leaves sock_ null, which ok() reports.
KernelRoutes::KernelRoutes() { sock_ = open_socket(0, &port_); }

// The listener goes first, because its thread uses this object's members and a std::thread must be
// joined before it is destroyed.
KernelRoutes::~KernelRoutes() {
    stop_listening();
    if (sock_ != nullptr) mnl_socket_close(sock_);
}

bool KernelRoutes::msg_ok(const void *data, int len) {
    const auto *nlh = static_cast<const nlmsghdr *>(data);
    // The test for a whole header comes first and rules out a negative len, so the cast to
    // unsigned is exact. Negative values do occur: with 18 bytes left and a message of 17,
    // mnl_nlmsg_next steps by the aligned 20 and leaves -2, which ends the loop.
    return len >= int(sizeof(nlmsghdr)) && nlh->nlmsg_len >= sizeof(nlmsghdr) && nlh->nlmsg_len <= uint32_t(len);
}

// Writes to table and route just before it returns true, so on false both keep their old values. A
// route without a gateway still parses, with an empty list of hops.
bool KernelRoutes::parse(const void *data, size_t len, uint32_t *table, Route *route) {
    const auto *nlh = static_cast<const nlmsghdr *>(data);
    if (len > size_t(INT32_MAX) || !msg_ok(nlh, int(len))) return false;
    if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE) return false;
    if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN + sizeof(rtmsg)) return false;
    const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
    if (rtm->rtm_type != RTN_UNICAST || (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6)) return false;
    const size_t alen = addr_len(rtm->rtm_family);
    // At most 32 for IPv4 and 128 for IPv6.
    if (rtm->rtm_dst_len > alen * 8) return false;
    Route r;
    uint8_t zero[16] = {};
    // The kernel sends no RTA_DST for a default route, so the prefix starts as all zeros.
    set_addr(r.l3.prefix, rtm->rtm_family, zero);
    r.l3.prefix_len = rtm->rtm_dst_len;
    // The eight-bit table number holds until an RTA_TABLE attribute gives the full one.
    uint32_t t = rtm->rtm_table;
    // mnl_attr_for_each, over a message it may not change.
    auto *msg = const_cast<nlmsghdr *>(nlh);
    for (auto *attr = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(msg, sizeof(rtmsg)));
         mnl_attr_ok(attr, int(static_cast<const char *>(mnl_nlmsg_get_payload_tail(msg)) -
                               reinterpret_cast<const char *>(attr)));
         attr = mnl_attr_next(attr)) {
        const uint16_t type = mnl_attr_get_type(attr);
        const uint16_t plen = mnl_attr_get_payload_len(attr);
        const void *p = mnl_attr_get_payload(attr);
        if (type == RTA_TABLE && plen >= 4) {
            t = mnl_attr_get_u32(attr);
        } else if (type == RTA_DST && plen == alen) {
            // An attribute whose length does not suit the family is passed over, so set_addr reads
            // no further than the payload.
            set_addr(r.l3.prefix, rtm->rtm_family, p);
        } else if (type == RTA_GATEWAY && plen == alen) {
            RtgProvider::Hop h;
            set_addr(h.l3.addr, rtm->rtm_family, p);
            r.hops.push_back(h);
        } else if (type == RTA_MULTIPATH) {
            const char *at = static_cast<const char *>(p);
            size_t left = plen;
            while (left >= sizeof(rtnexthop)) {
                const auto *nh = reinterpret_cast<const rtnexthop *>(at);
                if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
                // The next hop's own attributes follow it.
                const char *a = at + RTNH_ALIGN(sizeof(rtnexthop));
                // Cannot wrap below zero, as rtnh_len was just found to be at least the
                // structure's size.
                size_t alen_left = nh->rtnh_len - RTNH_ALIGN(sizeof(rtnexthop));
                while (alen_left >= sizeof(nlattr)) {
                    const auto *na = reinterpret_cast<const nlattr *>(a);
                    if (na->nla_len < sizeof(nlattr) || na->nla_len > alen_left) break;
                    // The mask strips the flag bits that share the type field.
                    if ((na->nla_type & NLA_TYPE_MASK) == RTA_GATEWAY && na->nla_len - sizeof(nlattr) == alen) {
                        RtgProvider::Hop h;
                        set_addr(h.l3.addr, rtm->rtm_family, a + sizeof(nlattr));
                        r.hops.push_back(h);
                    }
                    const size_t step = NLA_ALIGN(na->nla_len);
                    // Padding after the last attribute may be absent: with 5 bytes left and
                    // nla_len 5 the step is 8, and subtracting it would wrap the unsigned count.
                    if (step >= alen_left) break;
                    a += step;
                    alen_left -= step;
                }
                const size_t step = RTNH_ALIGN(nh->rtnh_len);
                // The same guard for the hops: a last hop of 16 bytes with 16 left ends the walk
                // here.
                if (step >= left) break;
                at += step;
                left -= step;
            }
        }
    }
    *table = t;
    *route = r;
    return true;
}

// Blocks until count acknowledgements have come. errnos must already hold count entries. On false
// some of them may be unset, and apply then overwrites the whole batch with one error.
bool KernelRoutes::send_and_ack(const char *buf, size_t len, uint32_t first, uint32_t count,
                                std::vector<int> &errnos) {
    if (mnl_socket_sendto(sock_, buf, len) < 0) return false;
    std::vector<char> reply(kReplyBuffer);
    uint32_t heard = 0;
    while (heard < count) {
        const ssize_t n = read_reply(sock_, reply.data());
        if (n < 0) return false;
        int left = int(n);
        for (auto *nlh = reinterpret_cast<const nlmsghdr *>(reply.data()); msg_ok(nlh, left);
             nlh = mnl_nlmsg_next(nlh, &left)) {
            // Replies to other requests are skipped by number: with first 7 and count 3, just 7, 8
            // and 9 are taken.
            if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_seq < first || nlh->nlmsg_seq >= first + count) continue;
            if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN + sizeof(nlmsgerr)) continue;
            const auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
            // The kernel reports 0 or a negative errno. With first 7, an error of -17 for message
            // 8 puts 17 (EEXIST) in errnos[1].
            errnos[nlh->nlmsg_seq - first] = -err->error;
            ++heard;
        }
    }
    return true;
}

// Works on a copy, so the caller's routes keep their actions and hops and get just status and
// detail, at their own positions.
void KernelRoutes::apply(uint32_t table, std::vector<Route> &routes) {
    // UPDATE: the next-hop actions applied to the route as the kernel has
    // it, sent as a REPLACE (a route left without next hops is deleted).
    std::vector<Route> sent = routes;
    bool any_update = false;
    for (const Route &r : routes) any_update |= r.action == QEL_RTG_ROUTE_ACTION_UPDATE;
    if (any_update) {
        // The table is read once, before any message goes out, so the merges start from the state
        // before this call.
        std::map<Route::Key, Route> now = dump(table);
        for (Route &r : sent) {
            if (r.action != QEL_RTG_ROUTE_ACTION_UPDATE) continue;
            std::map<Route::Key, Route> one;
            if (auto it = now.find(r.key()); it != now.end()) one.insert(*it);
            RtgProvider::apply_to(one, r);
            Route merged = one.empty() ? r : one.begin()->second;
            merged.action = merged.hops.empty() ? QEL_RTG_ROUTE_ACTION_DEL : QEL_RTG_ROUTE_ACTION_REPLACE;
            r = merged;
        }
    }
    // The message that overflows a batch is written in full before mnl_nlmsg_batch_next finds that
    // it does not fit, so the buffer extends one message past the batch's limit.
    std::vector<char> buf(kBatchBuffer + kRouteRoom);
    size_t i = 0;
    while (i < sent.size()) {
        mnl_nlmsg_batch *b = mnl_nlmsg_batch_start(buf.data(), kBatchBuffer);
        const size_t start = i;
        const uint32_t first = seq_;
        for (; i < sent.size(); ++i) {
            const Route &r = sent[i];
            auto *nlh = mnl_nlmsg_put_header(mnl_nlmsg_batch_current(b));
            uint16_t type = RTM_NEWROUTE;
            // For an ADD, NLM_F_EXCL makes the kernel answer EEXIST when the route is already
            // there. REPLACE creates a missing route and overwrites an existing one.
            uint16_t flags = NLM_F_CREATE | NLM_F_EXCL;
            if (r.action == QEL_RTG_ROUTE_ACTION_REPLACE) flags = NLM_F_CREATE | NLM_F_REPLACE;
            if (r.action == QEL_RTG_ROUTE_ACTION_DEL) type = RTM_DELROUTE, flags = 0;
            put_route(nlh, type, flags, seq_, table, r);
            // A message past the batch's end is not in it: the next batch
            // makes it again.
            if (!mnl_nlmsg_batch_next(b)) break;
            // Counted up just for messages that are in the batch. The one pushed out gets the same
            // number again in the next batch, and the numbers stay consecutive, as send_and_ack
            // needs for its index.
            ++seq_;
        }
        const uint32_t count = uint32_t(i - start);
        std::vector<int> errnos(count, EIO);
        if (!send_and_ack(static_cast<const char *>(mnl_nlmsg_batch_head(b)), mnl_nlmsg_batch_size(b), first,
                          count, errnos))
            std::fill(errnos.begin(), errnos.end(), errno != 0 ? errno : EIO);
        mnl_nlmsg_batch_stop(b);
        for (uint32_t k = 0; k < count; ++k) {
            routes[start + k].status = uint32_t(errnos[k]);
            // An errno of 17 gives 0xa0000011, success gives 0.
            routes[start + k].detail = errnos[k] == 0 ? 0 : 0xa0000000u | uint32_t(errnos[k]);
        }
    }
}

std::map<KernelRoutes::Route::Key, KernelRoutes::Route> KernelRoutes::dump(uint32_t table) {
    std::map<Route::Key, Route> out;
    std::vector<char> reply(kReplyBuffer);
    for (int family : {AF_INET, AF_INET6}) {
        // A broken dump is tried again, up to five times for each family.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Collected apart from out, so the routes of a broken attempt are thrown away with it.
            std::map<Route::Key, Route> got;
            char req[MNL_SOCKET_BUFFER_SIZE];
            auto *nlh = mnl_nlmsg_put_header(req);
            nlh->nlmsg_type = RTM_GETROUTE;
            nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
            // A new number for each attempt lets the loop below skip replies left over from an
            // earlier one.
            nlh->nlmsg_seq = seq_++;
            auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
            rtm->rtm_family = uint8_t(family);
            bool done = false;
            bool again = false;
            if (mnl_socket_sendto(sock_, nlh, nlh->nlmsg_len) < 0) return out;
            while (!done) {
                const ssize_t n = read_reply(sock_, reply.data());
                if (n < 0) {
                    // Lost replies: the dump starts over.
                    if (errno == ENOBUFS) again = true;
                    break;
                }
                int left = int(n);
                for (auto *m = reinterpret_cast<const nlmsghdr *>(reply.data()); msg_ok(m, left);
                     m = mnl_nlmsg_next(m, &left)) {
                    if (m->nlmsg_seq != nlh->nlmsg_seq) continue;
                    // The kernel sets this flag when the table changed during the dump, so entries
                    // may be missing or repeated. The rest is still read up to the end, then the
                    // dump starts over.
                    if ((m->nlmsg_flags & NLM_F_DUMP_INTR) != 0) again = true;
                    if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR) {
                        done = true;
                        break;
                    }
                    uint32_t t = 0;
                    Route r;
                    // The request names no table, so routes of other tables arrive too and are
                    // dropped here.
                    if (parse(m, m->nlmsg_len, &t, &r) && t == table) got[r.key()] = r;
                }
            }
            if (again) {
                // Drain what is left of the broken dump first.
                while (!done) {
                    // Reached after lost replies, when the end of the dump was not seen. Reading
                    // goes on until the socket has been quiet for 100 ms or fails.
                    pollfd p{mnl_socket_get_fd(sock_), POLLIN, 0};
                    if (poll(&p, 1, 100) <= 0 || read_reply(sock_, reply.data()) < 0) break;
                }
                continue;
            }
            out.merge(got);
            break;
        }
    }
    return out;
}

// Both callbacks run on the listener thread, so they must not call stop_listening, which joins
// that thread. Stop a running listener before listening again. After a false result,
// stop_listening or the destructor closes whatever was opened.
bool KernelRoutes::listen(std::function<void(uint32_t, const Route &, bool)> fn, std::function<void()> resync) {
    events_ = open_socket(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, nullptr);
    // Wakes the thread from a poll that has no timeout.
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (events_ == nullptr || stop_fd_ < 0) return false;
    listener_ = std::thread([this, fn = std::move(fn), resync = std::move(resync)] {
        std::vector<char> buf(kReplyBuffer);
        for (;;) {
            pollfd p[2] = {{mnl_socket_get_fd(events_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            // After EINTR both revents are still zero from the initialiser, so the loop comes
            // round again.
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            // Looked at before the notifications, so a stop takes effect even while more of them
            // are waiting.
            if ((p[1].revents & POLLIN) != 0) return;
            if ((p[0].revents & POLLIN) == 0) continue;
            const ssize_t n = read_reply(events_, buf.data());
            if (n < 0) {
                if (errno == ENOBUFS) resync();
                continue;
            }
            int left = int(n);
            for (auto *m = reinterpret_cast<const nlmsghdr *>(buf.data()); msg_ok(m, left);
                 m = mnl_nlmsg_next(m, &left)) {
                uint32_t table = 0;
                Route r;
                // Routes of any table are passed on; the callback picks by table number.
                if (parse(m, m->nlmsg_len, &table, &r)) fn(table, r, m->nlmsg_type == RTM_DELROUTE);
            }
        }
    });
    return true;
}

// May be called repeatedly, or without a listener: each part is released if present and then
// reset.
void KernelRoutes::stop_listening() {
    if (listener_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = write(stop_fd_, &one, sizeof one);
        // The thread polls both descriptors, so they are closed after it has ended.
        listener_.join();
    }
    if (stop_fd_ >= 0) close(stop_fd_);
    stop_fd_ = -1;
    if (events_ != nullptr) mnl_socket_close(events_);
    events_ = nullptr;
}

}  // namespace qel::nettest
