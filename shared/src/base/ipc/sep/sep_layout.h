// Internal: the shared part of a signal end point, as IPC processes share
// it inside each endpoint record of a channel's control segment.
#pragma once

#include <qel/qel_ipc.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>

static_assert(sizeof(pthread_mutex_t) == 40, "shared mutexes are 40 bytes");
static_assert(sizeof(pthread_cond_t) == 48, "shared condition variables are 48 bytes");

namespace qel::ipc {

// A process-shared condition that holds no record of its waiters: a waiter
// that dies leaves nothing behind that could block or swallow a signal.
// The end point's thread sleeps on the futex word seq, which every signal
// for it bumps. While takers (threads of the owner waiting for synchronous
// replies) are counted, a signal of messages alone bumps reply_seq instead
// and wakes them; the owner's next serving resets the count.
struct SharedCond {
    uint32_t seq;
    uint32_t takers;
    uint32_t reply_seq;
    uint32_t reply_sleepers;  // takers asleep on reply_seq: no wake-up needed while 0
    uint32_t reserved[8];
};
static_assert(sizeof(SharedCond) == sizeof(pthread_cond_t));

}  // namespace qel::ipc

// Signal end point, shared part.
struct qel_sep_shm_ {
    uint32_t state;  // QEL_SEP_STATE_*
    uint32_t flags;  // pending signal flags
    pthread_mutex_t mutex;
    qel::ipc::SharedCond cond;
};

namespace qel::ipc {

using SepShared = qel_sep_shm_;
static_assert(sizeof(SepShared) == 96);
static_assert(offsetof(SepShared, flags) == 4);
static_assert(offsetof(SepShared, mutex) == 8);
static_assert(offsetof(SepShared, cond) == 48);

}  // namespace qel::ipc
