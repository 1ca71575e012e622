// The record of a sync variable.
#pragma once

#include <pym/pym.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct pym_syncvar_ {
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // on the monotonic clock
    std::atomic<int32_t> current;
    std::atomic<int32_t> target;
    std::atomic<int32_t> notify;
};
