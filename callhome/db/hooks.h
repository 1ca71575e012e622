// What the database reaches in the areas that stand on it: the event
// manager's registry (profile subscriptions, its settings reset), the HA
// records of changed statistics entries, and the signature engine's hooks on
// profiles and the mandatory settings. Those areas come after the database,
// so the service's start-up (or a test) hands their functions over here
// before anything else runs. Until then nothing is reached: a registration
// answers 0, the rest does nothing.
//
// The tables are kept by pointer: hand over ones that live for the process.
#pragma once

#include <stdint.h>

#include <wob/ch_event.h>
#include <wob/ch_stats.h>

struct ch_profile_;

struct ch_db_event_registry {
    // The new event id, 0 when nothing was registered.
    uint32_t (*reg_event)(const ch_event_spec *spec, int32_t kind, const char *name);
    void (*unreg_event)(uint32_t event_id);
    // The event manager's settings back to their defaults.
    void (*set_default_all_config)(void);
};

struct ch_db_stats_mirror {
    void (*global_entry)(const ch_stats_entry *entry, bool bulk);
    void (*profile_entry)(const char *profile, const ch_stats_entry *entry, bool bulk);
};

// Called with the database lock held, except set_all_default (lock free).
struct ch_db_engine_hooks {
    void (*on_profile_create)(const struct ch_profile_ *profile);
    void (*on_profile_remove)(const struct ch_profile_ *profile);
    void (*on_profile_status_change)(const struct ch_profile_ *profile);
    void (*on_mandatory_cfg_change)(bool ready);
    int (*set_all_default)(void);
};

// Null takes the link away again.
void ch_db_set_event_registry(const ch_db_event_registry *registry);
void ch_db_set_stats_mirror(const ch_db_stats_mirror *mirror);
void ch_db_set_engine_hooks(const ch_db_engine_hooks *hooks);

// The database's own calls through them.
namespace wob::db {

uint32_t reg_event(const ch_event_spec *spec, int32_t kind, const char *name);
void unreg_event(uint32_t event_id);
void reset_event_settings();
void mirror_global_entry(const ch_stats_entry *entry, bool bulk);
void mirror_profile_entry(const char *profile, const ch_stats_entry *entry, bool bulk);
void engine_on_profile_create(const struct ch_profile_ *profile);
void engine_on_profile_remove(const struct ch_profile_ *profile);
void engine_on_profile_status_change(const struct ch_profile_ *profile);
void engine_on_mandatory_cfg_change(bool ready);
void engine_set_all_default();

}  // namespace wob::db
