// The started flag of the network services, written only by their start and
// stop (and by tests that stand in for them).
#ifndef QEL_NET_ASYNC_NETINFRA_STATE_H
#define QEL_NET_ASYNC_NETINFRA_STATE_H

namespace qel::net {

void netinfra_set_started(bool started);

}  // namespace qel::net

#endif
