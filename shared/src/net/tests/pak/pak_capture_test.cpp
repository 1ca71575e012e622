// A real datagram: sent on the loopback interface of a private network
// namespace, captured with a packet socket and copied into a packet, whose
// IPv4 header then sums to all ones.
#include <qel/qel_pak.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pak_test_util.h"
#include "shm_root.h"
#include "test_support.h"

namespace {

using namespace qel::test;

// A child process enters a network namespace of its own, raises loopback there, binds a packet
// socket and sends itself one UDP datagram. The captured frame is copied into a packet, whose
// layer offsets are set from the header lengths before its header fields, checksum and payload are
// checked. The packet socket must be bound before the send, or the frame goes by unseen. The
// parent only turns the child's result into a pass, a skip or a failure.
[[maybe_unused]] auto *const g_env = ShmRootEnvironment::instance();

constexpr int kNoNamespace = 77;  // the child's exit code when it cannot unshare

// The descriptors below live as long as the child, which closes them when it
// ends.
void bring_up_loopback() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(0, ioctl(s, SIOCGIFFLAGS, &ifr)) << std::strerror(errno);
    // SIOCSIFFLAGS replaces the whole set, so the flags read above are kept and IFF_UP is added to
    // them.
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(0, ioctl(s, SIOCSIFFLAGS, &ifr)) << std::strerror(errno);
}

// The first IPv4 frame that carries UDP to port, as the packet socket saw it.
std::vector<uint8_t> capture_udp(int ps, uint16_t port) {
    std::vector<uint8_t> frame(65536);
    for (;;) {
        pollfd pfd{ps, POLLIN, 0};
        // A bound against a hang, not a timing expectation.
        if (poll(&pfd, 1, 20000) != 1) {
            ADD_FAILURE() << "nothing captured";
            return {};
        }
        const ssize_t n = recv(ps, frame.data(), frame.size(), 0);
        // The Ethernet header (14), the shortest IPv4 header (20) and the UDP header (8) make 42
        // bytes. A shorter frame, or the -1 of a failed recv, is passed over before the fixed
        // indexes below are read.
        if (n < ETH_HLEN + 28) continue;
        const uint8_t *ip = frame.data() + ETH_HLEN;
        const size_t ihl = size_t(ip[0] & 0x0f) * 4;
        if (frame[12] != 0x08 || frame[13] != 0x00 || ip[9] != IPPROTO_UDP ||
            size_t(n) < ETH_HLEN + ihl + 8)
            continue;
        // Bytes 2 and 3 of the UDP header hold the destination port in network order; port is in
        // host order.
        if ((uint16_t(ip[ihl + 2]) << 8 | ip[ihl + 3]) != port) continue;
        frame.resize(size_t(n));
        return frame;
    }
}

void capture_and_check() {
    if (unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    bring_up_loopback();
    // A fatal assertion returns only from the function it stands in, so the caller has to ask for
    // it here.
    if (::testing::Test::HasFatalFailure()) return;

    const int ps = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
    ASSERT_GE(ps, 0) << std::strerror(errno);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = int(if_nametoindex("lo"));
    ASSERT_EQ(0, bind(ps, reinterpret_cast<sockaddr *>(&sll), sizeof sll)) << std::strerror(errno);

    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr *>(&to), sizeof to));
    socklen_t tolen = sizeof to;
    // The bind to port 0 let the kernel choose; the chosen port is read back into the address that
    // the send then uses.
    ASSERT_EQ(0, getsockname(rx, reinterpret_cast<sockaddr *>(&to), &tolen));
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    const std::string payload = "packet buffer capture";
    ASSERT_EQ(ssize_t(payload.size()), sendto(tx, payload.data(), payload.size(), 0,
                                              reinterpret_cast<sockaddr *>(&to), sizeof to));

    const std::vector<uint8_t> frame = capture_udp(ps, ntohs(to.sin_port));
    ASSERT_FALSE(frame.empty());
    qel_pak *raw = nullptr;
    ASSERT_EQ(0u, qel_pak_from_buf_lnx(frame.data(), frame.size(), &raw));
    PakPtr p(raw);

    ASSERT_EQ(0u, qel_pak_set_offset(p.get(), QEL_PAK_OFFSET_NETWORK, ETH_HLEN));
    uint8_t version_ihl = 0;
    ASSERT_EQ(0u, qel_pak_uint8_get(p.get(), QEL_PAK_OFFSET_NETWORK, 0, &version_ihl));
    EXPECT_EQ(4, version_ihl >> 4);
    const uint64_t ihl = uint64_t(version_ihl & 0x0f) * 4;
    uint16_t sum = 0;
    ASSERT_EQ(0u, qel_pak_checksum(p.get(), QEL_PAK_OFFSET_NETWORK, 0, ihl, &sum));
    // The cast matters: ~ works on int, so ~0xffff alone would be 0xffff0000 and not 0.
    EXPECT_EQ(0, uint16_t(~sum)) << "the complemented sum of a good header is 0";

    ASSERT_EQ(0u, qel_pak_set_offset(p.get(), QEL_PAK_OFFSET_TRANSPORT, ETH_HLEN + ihl));
    ASSERT_EQ(0u, qel_pak_set_offset(p.get(), QEL_PAK_OFFSET_APPLICATION, ETH_HLEN + ihl + 8));
    uint16_t port = 0;
    ASSERT_EQ(0u, qel_pak_uint16_get(p.get(), QEL_PAK_OFFSET_TRANSPORT, 2, &port));
    EXPECT_EQ(ntohs(to.sin_port), port);
    std::string text(payload.size(), '\0');
    uint64_t n = 0;
    // A read stops at the end of the datagram: with a 20-byte IPv4 header 63 - 42 = 21 bytes are
    // left, so n is 21 although 1000 are asked for.
    ASSERT_EQ(0u, qel_pak_read(p.get(), QEL_PAK_OFFSET_APPLICATION, 0, text.data(), 1000, &n));
    EXPECT_EQ(payload.size(), n);
    EXPECT_EQ(payload, text);

    // A changed time to live no longer sums to all ones.
    uint8_t ttl = 0;
    ASSERT_EQ(0u, qel_pak_uint8_get(p.get(), QEL_PAK_OFFSET_NETWORK, 8, &ttl));
    ASSERT_EQ(0u, qel_pak_uint8_put(p.get(), QEL_PAK_OFFSET_NETWORK, 8, uint8_t(ttl - 1)));
    ASSERT_EQ(0u, qel_pak_checksum(p.get(), QEL_PAK_OFFSET_NETWORK, 0, ihl, &sum));
    EXPECT_NE(0, uint16_t(~sum));
}

TEST(PakCapture, CapturedIpv4HeaderSumsToAllOnes) {
    const ChildResult r = run_in_child(capture_and_check);
    if (r.exited && r.exit_code == kNoNamespace) GTEST_SKIP() << "no private network namespace here";
    EXPECT_TRUE(r.ok()) << describe(r);
}

}  // namespace
