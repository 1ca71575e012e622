/*
 * Steps through the netlink messages of one datagram and decodes link messages into a LinkMsg.
 * next_message checks a header against the bytes left, moves the offset past the message, then
 * filters and classifies it; link messages go on to read_attrs, which uses for_each_attr, as
 * is_veth does for the nested link info. State lives in the caller's offset and LinkMsg, which
 * must be fresh for each message because absent attributes leave their fields untouched.
 */
#include "lnx_msg.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace qel::net::iface::lnx {
namespace {

// Calls fn(type, value, value length) for each attribute of p in turn,
// each length checked before its value is read: false when an attribute
// runs past len or fn refuses one.
template <class Fn>
bool for_each_attr(const uint8_t *p, size_t len, Fn &&fn) noexcept {
    size_t off = 0;
    while (len - off >= sizeof(rtattr)) {
        rtattr a;
        std::memcpy(&a, p + off, sizeof a);
        // A length below the header's would underflow the value length below, and a zero length
        // would never advance.
        if (a.rta_len < sizeof(rtattr) || a.rta_len > len - off) return false;
        if (!fn(a.rta_type, p + off + RTA_LENGTH(0), size_t(a.rta_len - RTA_LENGTH(0)))) return false;
        const size_t step = RTA_ALIGN(a.rta_len);
        // The last attribute may lack its padding: with 7 bytes left and rta_len 7, step is 8 and
        // the walk ends well.
        if (step >= len - off) break;
        off += step;
    }
    return true;
}

// Whether IFLA_LINKINFO's kind is "veth" (with or without its NUL).
bool is_veth(const uint8_t *p, size_t len) noexcept {
    static constexpr char kVeth[] = "veth";
    constexpr size_t n = sizeof kVeth - 1;
    bool veth = false;
    // A broken nest ends this inner walk but does not make the message malformed.
    for_each_attr(p, len, [&](uint16_t type, const uint8_t *v, size_t vlen) {
        if (type == IFLA_INFO_KIND)
            veth = (vlen == n || (vlen == n + 1 && v[n] == '\0')) && std::memcmp(v, kVeth, n) == 0;
        return true;
    });
    return veth;
}

// Attributes of one link message.
bool read_attrs(const uint8_t *p, size_t len, LinkMsg &m) noexcept {
    return for_each_attr(p, len, [&](uint16_t type, const uint8_t *v, size_t vlen) {
        switch (type) {
        case IFLA_ADDRESS:
            // Longer link-layer addresses are cut to 6 bytes.
            m.mac_len = uint8_t(vlen < sizeof m.mac ? vlen : sizeof m.mac);
            std::memcpy(m.mac, v, m.mac_len);
            break;
        case IFLA_IFNAME: {
            const size_t n = vlen < sizeof m.name - 1 ? vlen : sizeof m.name - 1;
            std::memcpy(m.name, v, n);
            m.name[n] = '\0';
            break;
        }
        case IFLA_MTU:
            if (vlen < 4) return false;
            std::memcpy(&m.mtu, v, 4);
            m.has_mtu = true;
            break;
        case IFLA_LINK: {
            if (vlen < 4) return false;
            uint32_t link;
            // Read as 32 bits first, since m.link is 64 bits wide.
            std::memcpy(&link, v, 4);
            m.link = link;
            m.has_link = true;
            break;
        }
        case IFLA_LINK_NETNSID:
            m.link_netns = true;
            break;
        case IFLA_LINKINFO:
            m.veth = is_veth(v, vlen);
            break;
        default:
            break;
        }
        return true;
    });
}

}  // namespace

int next_message(const uint8_t *data, size_t len, size_t *off, bool check_seq, uint32_t seq, uint32_t port,
                 LinkMsg *out) noexcept {
    if (*off >= len) return -1;
    const size_t left = len - *off;
    if (left < sizeof(nlmsghdr)) return 4;
    nlmsghdr h;
    std::memcpy(&h, data + *off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) return 4;
    const uint8_t *body = data + *off + NLMSG_HDRLEN;
    const size_t blen = h.nlmsg_len - NLMSG_HDRLEN;
    // Padding may be missing after the last message: length 33 with 33 left gives step 36, so the
    // offset becomes len and the next call returns -1.
    const size_t step = NLMSG_ALIGN(h.nlmsg_len);
    *off = step >= left ? len : *off + step;
    // Tested before the type, so a foreign NLMSG_DONE or NLMSG_ERROR cannot end the walk.
    if (check_seq && (h.nlmsg_seq != seq || h.nlmsg_pid != port)) return 0;
    switch (h.nlmsg_type) {
    case NLMSG_ERROR:
        return 3;
    case NLMSG_DONE:
        return 2;
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        if (blen < sizeof(ifinfomsg)) return 4;
        ifinfomsg ifi;
        std::memcpy(&ifi, body, sizeof ifi);
        out->type = h.nlmsg_type;
        out->index = uint32_t(ifi.ifi_index);
        out->link_type = ifi.ifi_type;
        out->flags = ifi.ifi_flags;
        const size_t head = NLMSG_ALIGN(sizeof(ifinfomsg));
        if (blen > head && !read_attrs(body + head, blen - head, *out)) return 4;
        // Index 0 names no link, so the message is skipped.
        return out->index != 0 ? 1 : 0;
    }
    default:
        return 0;
    }
}

}  // namespace qel::net::iface::lnx
