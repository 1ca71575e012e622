// The call-home database behind the engine's tests: the only test file that
// reaches the database's own headers.
#include <cstring>

#include "db/stats/db_stats.h"
#include "db/event_group.h"
#include "ds/db_view.h"
#include "ds_fixture.h"

namespace wob::ds::test {

void open_database() {
    // The lock stays held on return, and close_database releases it. A caller that unlocks in
    // between has to lock again before closing.
    ch_database_lock();
    ch_init_database();
    ASSERT_EQ(ch_init_event(), 0);
    ch_db_init_stats();
    ASSERT_EQ(ch_init_profiles(), 0);
}

void close_database() {
    ch_init_profiles_with_param(nullptr);
    ch_db_init_stats();
    ch_database_unlock();
}

void set_mandatory(bool ready) {
    // Writes the record directly instead of going through the setters, so no engine hook runs. The
    // caller holds the database lock.
    ch_config_record *db = ch_get_database();
    db->service_status = ready ? 1 : 0;
    std::strcpy(db->contact_email, ready ? "ops@example.net" : "");
}

void add_profile(const char *name, bool enabled, bool anonymous) {
    ASSERT_EQ(ch_add_profile(name), 0) << name;
    // Adding returns just a status, so the new profile is looked up by name to set its flags.
    ch_profile *p = ch_get_profile(name);
    ASSERT_NE(p, nullptr);
    p->enabled = enabled ? 1 : 0;
    p->anonymous = anonymous ? 1 : 0;
}

void set_privacy_level(uint16_t level) { ch_set_data_privacy_level(level); }

void add_http_addr(const char *profile, const char *url) {
    ch_profile *p = ch_get_profile(profile);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ch_set_profile_addr(p, 1, CH_TRANSPORT_HTTP, url), 0) << url;
}

std::string builtin_profile() {
    // Zeroed first, so the result is an empty string if no name is written.
    char name[32] = {};
    ch_get_duv_profile_name(name);
    return name;
}

}  // namespace wob::ds::test
