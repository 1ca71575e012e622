// The walk over one rtnetlink datagram, byte by byte.
#include <gtest/gtest.h>
#include <net/if.h>  // before the kernel's headers
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include "lnx_msg.h"

namespace {

using namespace qel::net::iface::lnx;

// Builds datagrams message by message.
struct Datagram {
    std::vector<uint8_t> bytes;
    // Offset in bytes of the message being built. begin() sets it and end() writes the length
    // there, so end() has to be called before the next begin(), or the earlier message keeps a
    // length of 0.
    size_t msg = 0;

    // The default sequence 1 and port 7 are the ones walk() passes to walk_datagram, so a message
    // passes the check unless a test overrides them. nlmsg_len stays 0 until end().
    Datagram &begin(uint16_t type, uint32_t seq = 1, uint32_t pid = 7) {
        msg = bytes.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_seq = seq;
        h.nlmsg_pid = pid;
        put(&h, sizeof h);
        return *this;
    }
    // Also serves as a 16-byte filler body for messages that are not about links, such as
    // RTM_NEWADDR and NLMSG_ERROR below.
    Datagram &link(int index, uint16_t arphrd, uint32_t flags) {
        ifinfomsg i{};
        i.ifi_index = index;
        i.ifi_type = arphrd;
        i.ifi_flags = flags;
        put(&i, sizeof i);
        return *this;
    }
    Datagram &attr(uint16_t type, const void *v, size_t n) {
        rtattr a{};
        a.rta_type = type;
        // The length covers the 4-byte header and the payload but not the padding that put() adds:
        // "veth0" with its NUL gives 10, while 12 bytes are appended.
        a.rta_len = uint16_t(RTA_LENGTH(n));
        put(&a, sizeof a);
        put(v, n);
        return *this;
    }
    Datagram &end() {
        const uint32_t len = uint32_t(bytes.size() - msg);
        // nlmsg_len is the first field of nlmsghdr, so the four bytes go at the message's own
        // offset. The length counts the header and the last attribute's padding.
        std::memcpy(bytes.data() + msg, &len, 4);
        return *this;
    }
    void put(const void *v, size_t n) {
        const auto *p = static_cast<const uint8_t *>(v);
        bytes.insert(bytes.end(), p, p + n);
        // Pads with zeros to a multiple of 4, so the next header or attribute starts aligned, as
        // netlink requires.
        bytes.resize(NLMSG_ALIGN(bytes.size()));
    }
};

struct Result {
    Walk walk;
    std::vector<LinkMsg> links;
};

// Runs the walk with the sequence and port that begin() uses by default and gathers the reported
// links in order. With check false, messages of other sequences and ports are reported too.
Result walk(const std::vector<uint8_t> &b, bool check = true) {
    Result r{};
    r.walk = walk_datagram(b.data(), b.size(), check, 1, 7, [&](const LinkMsg &m) {
        r.links.push_back(m);
        return true;
    });
    return r;
}

TEST(IfLnxMsg, LinkMessagesCarryTheirAttributes) {
    const uint32_t mtu = 9000, base = 3;
    const uint8_t mac[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // longer than an Ethernet address
    Datagram d;
    d.begin(RTM_NEWLINK).link(5, ARPHRD_ETHER, IFF_UP).attr(IFLA_IFNAME, "veth0", 6).attr(IFLA_MTU, &mtu, 4)
        .attr(IFLA_LINK, &base, 4).attr(IFLA_ADDRESS, mac, sizeof mac).attr(IFLA_TXQLEN, &mtu, 4).end();
    // An address message between two link messages must be passed over without ending the walk:
    // two links are expected from the four messages.
    d.begin(RTM_NEWADDR).link(5, 0, 0).end();
    d.begin(RTM_DELLINK).link(6, ARPHRD_LOOPBACK, 0).end();
    d.begin(NLMSG_DONE).end();
    const Result r = walk(d.bytes);
    EXPECT_EQ(r.walk, Walk::done);
    ASSERT_EQ(r.links.size(), 2u);
    const LinkMsg &a = r.links[0];
    EXPECT_EQ(a.type, RTM_NEWLINK);
    EXPECT_EQ(a.index, 5u);
    EXPECT_STREQ(a.name, "veth0");
    EXPECT_TRUE(a.has_mtu && a.mtu == 9000);
    EXPECT_TRUE(a.has_link && a.link == 3);
    // Eight address bytes were sent and six are kept; the surplus is cut off and the message is
    // still reported.
    EXPECT_EQ(a.mac_len, 6);
    EXPECT_EQ(std::memcmp(a.mac, mac, 6), 0);
    EXPECT_EQ(r.links[1].type, RTM_DELLINK);
    // The second message had no IFLA_MTU, so the 9000 of the first must not carry over.
    EXPECT_FALSE(r.links[1].has_mtu);
}

// A link message whose IFLA_LINKINFO holds the kind given (null: none),
// with IFLA_LINK_NETNSID when netns.
LinkMsg with_kind(const char *kind, size_t kind_len, bool netns = false) {
    // Built without begin() and end(), so the bytes start directly with an rtattr, as the payload
    // of IFLA_LINKINFO does. With a null kind the payload is empty.
    Datagram info;  // the nested attributes alone
    if (kind != nullptr) info.attr(IFLA_INFO_KIND, kind, kind_len);
    const uint32_t peer = 9, nsid = 1;
    Datagram d;
    d.begin(RTM_NEWLINK).link(5, ARPHRD_ETHER, 0).attr(IFLA_LINK, &peer, 4);
    if (netns) d.attr(IFLA_LINK_NETNSID, &nsid, 4);
    d.attr(IFLA_LINKINFO, info.bytes.data(), info.bytes.size()).end();
    const Result r = walk(d.bytes);
    EXPECT_EQ(r.links.size(), 1u);
    // EXPECT_EQ does not stop the function, so an empty result has to be caught here before
    // links[0] is read.
    return r.links.empty() ? LinkMsg{} : r.links[0];
}

TEST(IfLnxMsg, VethKindAndForeignLink) {
    EXPECT_TRUE(with_kind("veth", 5).veth);
    // The kind matches with its terminating NUL (length 5) or without it (length 4), but neither a
    // longer name nor a prefix such as "vet" does.
    EXPECT_TRUE(with_kind("veth", 4).veth);
    EXPECT_FALSE(with_kind("vethx", 6).veth);
    EXPECT_FALSE(with_kind("bridge", 7).veth);
    EXPECT_FALSE(with_kind("vet", 3).veth);
    EXPECT_FALSE(with_kind(nullptr, 0).veth);
    EXPECT_FALSE(with_kind("veth", 5).link_netns);
    const LinkMsg other = with_kind("veth", 5, true);
    EXPECT_TRUE(other.veth && other.link_netns && other.link == 9);
}

TEST(IfLnxMsg, MalformedAndForeignDatagrams) {
    const uint32_t mtu = 1500;
    Datagram good;
    good.begin(RTM_NEWLINK).link(2, ARPHRD_ETHER, 0).attr(IFLA_MTU, &mtu, 4).end();

    Datagram overlong = good;  // the header claims more than the datagram
    // The good message is 40 bytes: 16 of header, 16 of ifinfomsg and 8 of attribute. The header
    // now claims 44.
    const uint32_t big = uint32_t(overlong.bytes.size() + 4);
    std::memcpy(overlong.bytes.data(), &big, 4);

    Datagram bad_attr;  // an attribute running past its message
    bad_attr.begin(RTM_NEWLINK).link(2, ARPHRD_ETHER, 0).attr(IFLA_MTU, &mtu, 4).end();
    const uint16_t attr_len = 200;
    // rta_len is the first field of the attribute, which starts at offset 32. It claims 200 bytes
    // where 8 remain.
    std::memcpy(bad_attr.bytes.data() + NLMSG_HDRLEN + sizeof(ifinfomsg), &attr_len, 2);

    Datagram short_mtu;  // a 2-byte MTU
    // Padding makes this message 40 bytes too, so only rta_len, 6 instead of 8, shows that the
    // value is short.
    short_mtu.begin(RTM_NEWLINK).link(2, ARPHRD_ETHER, 0).attr(IFLA_MTU, &mtu, 2).end();

    Datagram no_body;  // a link message without its ifinfomsg
    no_body.begin(RTM_NEWLINK).end();

    Datagram foreign;  // another sequence, then another port
    foreign.begin(RTM_NEWLINK, 9).link(2, ARPHRD_ETHER, 0).end();
    foreign.begin(RTM_NEWLINK, 1, 8).link(3, ARPHRD_ETHER, 0).end();

    Datagram error;
    error.begin(NLMSG_ERROR).link(0, 0, 0).end();
    // A valid link message after the error, which must not be reported: the case expects 0 links.
    error.begin(RTM_NEWLINK).link(2, ARPHRD_ETHER, 0).end();

    std::vector<uint8_t> truncated = good.bytes;
    // Leaves 34 of 40 bytes, cutting into the attribute while the header still claims 40.
    truncated.resize(truncated.size() - 6);

    // Walk::more is the result when the bytes run out with neither NLMSG_DONE nor an error, which
    // includes an empty datagram and one whose messages were all skipped.
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        Walk walk;
        size_t links;
    } cases[] = {
        {"empty", {}, Walk::more, 0},
        {"short header", {1, 2, 3}, Walk::malformed, 0},
        {"overlong", overlong.bytes, Walk::malformed, 0},
        {"truncated", truncated, Walk::malformed, 0},
        {"bad attribute", bad_attr.bytes, Walk::malformed, 0},
        {"short MTU", short_mtu.bytes, Walk::malformed, 0},
        {"no ifinfomsg", no_body.bytes, Walk::malformed, 0},
        {"foreign", foreign.bytes, Walk::more, 0},
        {"error first", error.bytes, Walk::error, 0},
        {"good", good.bytes, Walk::more, 1},
    };
    for (const auto &c : cases) {
        const Result r = walk(c.bytes);
        EXPECT_EQ(r.walk, c.walk) << c.name;
        EXPECT_EQ(r.links.size(), c.links) << c.name;
    }
    // Notifications come from other ports and sequences.
    EXPECT_EQ(walk(foreign.bytes, false).links.size(), 2u);
}

}  // namespace
