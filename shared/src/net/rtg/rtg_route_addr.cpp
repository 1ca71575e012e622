// Address setters of routes and next hops: a prefix or a next-hop address
// from its text, parsed with inet_pton into the record's socket address.
#include <qel/qel_rtg.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "rtg_internal.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// Writes the family of afi into storage and parses text into its address;
// code names the parse failure's record. The family stays written when the
// text does not parse.
uint32_t set_address(uint32_t afi, const char *text, sockaddr_storage &storage, const char *code) noexcept {
    void *addr = nullptr;
    int family = 0;
    if (afi == QEL_RTG_AFI_IPV4) {
        family = AF_INET;
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        addr = &in->sin_addr;
    } else {
        family = AF_INET6;
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        addr = &in6->sin6_addr;
    }
    errno = 0;
    const int rc = inet_pton(family, text, addr);
    if (rc == 1) return 0;
    const int err = errno;
    QEL_ERROR_RECORD("ERROR: %s: rc %d errno %d %s", code, rc, err, strerror(err));
    return kBadText;
}

bool known_afi(uint32_t afi) noexcept { return afi == QEL_RTG_AFI_IPV4 || afi == QEL_RTG_AFI_IPV6; }

}  // namespace
}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API uint32_t qel_rtg_l3_ucast_prefix_set(uint32_t afi, const char *addr, uint16_t prefix_len,
                                             qel_rtg_l3_ucast_route *route) {
    if (route == nullptr || addr == nullptr) return kInvalid;
    if (!known_afi(afi)) return QEL_NO_HANDLER;
    const uint16_t max = afi == QEL_RTG_AFI_IPV4 ? 32 : 128;
    if (prefix_len > max) {
        QEL_ERROR_RECORD("ERROR: %s: Prefix Length incorrect - %d", afi == QEL_RTG_AFI_IPV4 ? "RTERROR212" : "RTERROR213",
                         int(prefix_len));
        return kInvalid;
    }
    if (const uint32_t rc = set_address(afi, addr, route->prefix, "RTERROR179"); rc != 0) return rc;
    route->prefix_len = prefix_len;
    return 0;
}

QEL_API uint32_t qel_rtg_l3_ucast_nh_addr_set(uint32_t afi, const char *addr, qel_rtg_l3_ucast_next_hop *nh) {
    if (nh == nullptr || addr == nullptr) return kInvalid;
    if (!known_afi(afi)) return QEL_NO_HANDLER;
    return set_address(afi, addr, nh->addr, "RTERROR178");
}

}  // extern "C"
