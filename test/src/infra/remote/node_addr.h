// Node address text "a.b.c.d[:port]".
#pragma once

#include <cstdint>

namespace pym {

// 0, 22 or 14 (see pym_set_node).
int parse_node_addr(const char *text, uint32_t *node, uint32_t *port);

}  // namespace pym
