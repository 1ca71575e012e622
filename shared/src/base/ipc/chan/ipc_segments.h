// Internal: the names of a channel's segments besides its control segment,
// which carries the channel name itself: the rings and the large-data heap.
#pragma once

#include <qel/qel_ipc.h>

#include <cstdio>

namespace qel::ipc {

// "%s.%d" cut to 35 characters, and "%s.heap" cut to 37: the cut is the
// naming rule, not an accident.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
struct RingName {
    char text[36];
};
struct HeapName {
    char text[38];
};

inline RingName ring_name(const char *channel, unsigned ep) {
    RingName n;
    std::snprintf(n.text, sizeof n.text, "%s.%u", channel, ep);
    return n;
}

inline HeapName heap_name(const char *channel) {
    HeapName n;
    std::snprintf(n.text, sizeof n.text, "%s.heap", channel);
    return n;
}

// The ring of endpoint ep with the channel's shape: its slot count from
// the control segment, its message size the one given (a ring segment of
// another shape is refused).
uint32_t open_ring_sized(const qel_ipc_ctl *control, uint32_t ep, uint32_t msg_size, qel_ring *store,
                         qel_ring **ring_out) noexcept;

}  // namespace qel::ipc

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
