/*
 * Forwards the database's calls to other areas through three independently set function tables. A
 * setter publishes a table pointer; each wrapper loads it afresh, picks one member and calls it if
 * both table and member are non-null. A table may therefore be left partly filled.
 */
#include "db/hooks.h"

#include <atomic>

namespace {

std::atomic<const ch_db_event_registry *> g_registry{nullptr};
std::atomic<const ch_db_stats_mirror *> g_mirror{nullptr};
std::atomic<const ch_db_engine_hooks *> g_engine{nullptr};

// The function of a table member, or null when the table or the member is.
template <class Table, class Member>
auto hook(const std::atomic<const Table *> &table, Member member) {
    // The acquire load pairs with the setters' release store, so a thread that sees the pointer
    // also sees the table contents written before it was published. Loading once into t makes the
    // null test and the member read use the same table even if a setter runs in between.
    const Table *t = table.load(std::memory_order_acquire);
    return t != nullptr ? t->*member : nullptr;
}

}  // namespace

void ch_db_set_event_registry(const ch_db_event_registry *registry) {
    // The store does not wait for calls already under way, so a replaced table may still be read
    // for a moment and must stay valid.
    g_registry.store(registry, std::memory_order_release);
}

void ch_db_set_stats_mirror(const ch_db_stats_mirror *mirror) {
    g_mirror.store(mirror, std::memory_order_release);
}

void ch_db_set_engine_hooks(const ch_db_engine_hooks *hooks) {
    g_engine.store(hooks, std::memory_order_release);
}

namespace wob::db {

uint32_t reg_event(const ch_event_spec *spec, int32_t kind, const char *name) {
    auto fn = hook(g_registry, &ch_db_event_registry::reg_event);
    return fn != nullptr ? fn(spec, kind, name) : 0;
}

void unreg_event(uint32_t event_id) {
    if (auto fn = hook(g_registry, &ch_db_event_registry::unreg_event)) fn(event_id);
}

void reset_event_settings() {
    if (auto fn = hook(g_registry, &ch_db_event_registry::set_default_all_config)) fn();
}

void mirror_global_entry(const ch_stats_entry *entry, bool bulk) {
    if (auto fn = hook(g_mirror, &ch_db_stats_mirror::global_entry)) fn(entry, bulk);
}

void mirror_profile_entry(const char *profile, const ch_stats_entry *entry, bool bulk) {
    if (auto fn = hook(g_mirror, &ch_db_stats_mirror::profile_entry)) fn(profile, entry, bulk);
}

void engine_on_profile_create(const ch_profile_ *profile) {
    if (auto fn = hook(g_engine, &ch_db_engine_hooks::on_profile_create)) fn(profile);
}

void engine_on_profile_remove(const ch_profile_ *profile) {
    if (auto fn = hook(g_engine, &ch_db_engine_hooks::on_profile_remove)) fn(profile);
}

void engine_on_profile_status_change(const ch_profile_ *profile) {
    if (auto fn = hook(g_engine, &ch_db_engine_hooks::on_profile_status_change)) fn(profile);
}

void engine_on_mandatory_cfg_change(bool ready) {
    if (auto fn = hook(g_engine, &ch_db_engine_hooks::on_mandatory_cfg_change)) fn(ready);
}

void engine_set_all_default() {
    // The hook's int result is dropped, so a failed engine reset is not reported to the caller.
    if (auto fn = hook(g_engine, &ch_db_engine_hooks::set_all_default)) fn();
}

}  // namespace wob::db
