/*
 * Brings the shared engine back to an empty state. Installed and failure records are freed before
 * their tables close, then the plain queues and the two command queues are emptied, and last the
 * counters, texts and flags go to zero.
 */
#include "engine_reset.h"

#include <qel/qel_dm.h>

#include <cstdlib>
#include <cstring>

#include "ds/command_queue.h"
#include "ds/engine.h"
#include "ds/model/info.h"
#include "ds/run/requisite.h"

namespace wob::ds {
namespace {

template <typename Free>
void drain(qel_dm_watched_queue *q, Free &&free_item) {
    // A queue once destroyed is left at 0, so a second call does nothing. Otherwise items are
    // freed until dequeue returns nonzero, and just then is the queue destroyed.
    if (*q == 0) return;
    void *item = nullptr;
    while (qel_dm_watched_queue_dequeue(*q, &item) == 0) free_item(item);
    qel_dm_watched_queue_destroy(q);
    *q = 0;
}

}  // namespace

void command_queues_destroy() {
    Engine &e = engine();
    drain(&e.main_queue, [](void *item) { std::free(item); });
    drain(&e.file_queue, [](void *item) {
        // The content is a separate allocation reached through the command, so it goes first.
        std::free(static_cast<ds_file_cmd_t *>(item)->content);
        std::free(item);
    });
}

void reset_engine() {
    Engine &e = engine();
    e.active.close();
    e.installed.release_all([](void *r) { call_home_ds_info_free(static_cast<ds_info_t *>(r)); });
    e.installed.close();
    e.failures.release_all([](void *r) { std::free(r); });
    e.failures.close();
    while (void *r = qel_queue_dequeue(&e.requisites))
        call_home_ds_requisite_entry_free(static_cast<ds_requisite_t *>(r));
    while (void *v = qel_queue_dequeue(&e.env_vars)) std::free(v);
    while (void *v = qel_queue_dequeue(&e.sys_templates)) std::free(v);
    command_queues_destroy();
    std::memset(e.installed_count, 0, sizeof e.installed_count);
    std::memset(e.dnld, 0, sizeof e.dnld);
    e.global_status = 0;
    std::memset(e.url, 0, sizeof e.url);
    std::memset(e.profile, 0, sizeof e.profile);
    e.periodic_update = 0;
}

}  // namespace wob::ds
