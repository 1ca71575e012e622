// The walk over one rtnetlink datagram: a pure function over bytes, so that
// its table test and its fuzz target compile it alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::net::iface::lnx {

// What one link message says, its attributes bounded and checked.
struct LinkMsg {
    uint16_t type = 0;  // RTM_NEWLINK or RTM_DELLINK
    uint64_t index = 0;
    uint16_t link_type = 0;  // ARPHRD_*
    uint32_t flags = 0;      // IFF_*
    bool has_link = false;
    uint64_t link = 0;         // IFLA_LINK
    bool link_netns = false;   // IFLA_LINK_NETNSID: link names another namespace's index
    bool veth = false;         // IFLA_LINKINFO's kind is "veth"
    bool has_mtu = false;
    uint32_t mtu = 0;
    char name[64] = {};
    uint8_t mac[6] = {};
    uint8_t mac_len = 0;  // at most 6
};

// How a datagram ended.
enum class Walk {
    more,       // all messages read; more datagrams follow
    done,       // NLMSG_DONE seen
    error,      // NLMSG_ERROR
    malformed,  // a header or attribute runs past its bounds
};

// Calls fn(const LinkMsg&) for each well-formed link message of the
// datagram, in order; other message types are skipped. With check_seq, a
// message whose sequence or port differs from seq and port is foreign and
// skipped. fn returns false to stop the walk (reported as more).
template <class Fn>
Walk walk_datagram(const uint8_t *data, size_t len, bool check_seq, uint32_t seq, uint32_t port, Fn &&fn);

// The untemplated core: the next message at *off, 0 when the datagram is
// used up; sets out and *kind (0 skip, 1 link, 2 done, 3 error, 4 malformed).
int next_message(const uint8_t *data, size_t len, size_t *off, bool check_seq, uint32_t seq, uint32_t port,
                 LinkMsg *out) noexcept;

template <class Fn>
Walk walk_datagram(const uint8_t *data, size_t len, bool check_seq, uint32_t seq, uint32_t port, Fn &&fn) {
    size_t off = 0;
    Walk end = Walk::more;
    for (;;) {
        LinkMsg m;
        const int kind = next_message(data, len, &off, check_seq, seq, port, &m);
        if (kind < 0) return end;
        if (kind == 1 && !fn(static_cast<const LinkMsg &>(m))) return end;
        if (kind == 2) end = Walk::done;
        if (kind == 3) return Walk::error;
        if (kind == 4) return Walk::malformed;
    }
}

}  // namespace qel::net::iface::lnx
