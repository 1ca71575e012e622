// Node address text: a dotted IPv4 address with an optional ":port".
#include "node_addr.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pym {

namespace {
constexpr uint32_t kDefaultPort = 6154;
}

int parse_node_addr(const char *text, uint32_t *node, uint32_t *port) {
    if (!text || !node || !port) return 22;
    for (const char *p = text; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == ':')) return 22;
    // The port is what follows the last colon: digits only by now, empty
    // for the default, any zeros in front while the value fits.
    const char *colon = std::strrchr(text, ':');
    std::string host = colon ? std::string(text, colon) : std::string(text);
    uint32_t p = kDefaultPort;
    if (colon && colon[1]) {
        errno = 0;
        const unsigned long v = std::strtoul(colon + 1, nullptr, 10);
        if (errno == ERANGE || v > 65535) return 22;
        p = static_cast<uint32_t>(v);
    }
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return 14;
    *node = a.s_addr;
    *port = static_cast<uint32_t>(htons(static_cast<uint16_t>(p))) << 16;
    return 0;
}

}  // namespace pym
