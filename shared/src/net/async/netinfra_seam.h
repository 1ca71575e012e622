/*
 * Test seam of libqel, outside its documented API (no installed header
 * declares it): a test or benchmark that starts only the services it
 * exercises marks the network services started or stopped, as their start
 * and stop do, so that qel_netinfra_is_init answers accordingly.
 */
#ifndef QEL_NET_ASYNC_NETINFRA_SEAM_H
#define QEL_NET_ASYNC_NETINFRA_SEAM_H

#include <stdbool.h>

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

QEL_API void qel_netinfra_test_set_started(bool started);

QEL_END_DECLS

#endif
