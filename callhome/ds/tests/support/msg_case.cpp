/*
 * Sets up and takes down the surroundings of a message case, and gives its body the means to make
 * profiles, mail servers and notify copies. run_msg_case resets the engine, opens the database and
 * configures the engine before the body, then undoes this in reverse.
 */
#include "msg_case.h"

#include <gtest/gtest.h>
#include <qel/qel_ppm.h>

#include <cstring>

#include "db/database_lock.h"
#include "db/mgr/mgr.h"
#include "ds/db_view.h"
#include "ds/engine.h"
#include "ds/model/config.h"
#include "ds/msg/ch_fill.h"
#include "ds_fixture.h"
#include "engine_reset.h"
#include "http_case.h"

namespace wob::ds::test {

void run_msg_case(const std::function<void()> &body) {
    wob::pf::test::run_http_case([&](const wob::pf::test::LayerDirs &) {
        ASSERT_EQ(ch_mgr_init(), 0);
        ASSERT_EQ(qel_ppm_set_integer("wob.notify.pause.percent", 0), 0);
        wob::test::name_time_zone();
        reset_engine();
        call_home_ds_db_init();
        open_database();
        call_home_ds_cfg_init();
        set_mandatory(true);
        // The body starts without the lock, so helpers that need it must be called between
        // lock_database and unlock_database.
        ch_database_unlock();
        body();
        // A failed ASSERT inside the body returns from the body alone, so the closing steps still
        // run.
        lock_database();
        close_database();
        reset_engine();
    });
}

void lock_database() { ch_database_lock(); }
void unlock_database() { ch_database_unlock(); }

void make_sig_profile(const SigProfile &p) {
    // A failed ASSERT leaves this function at once, and the profile is then not chosen for the
    // signature.
    ASSERT_EQ(ch_add_profile(p.name.c_str()), 0) << p.name;
    ch_profile *profile = ch_get_profile(p.name.c_str());
    ASSERT_NE(profile, nullptr);
    profile->enabled = 1;
    profile->anonymous = p.anonymous ? 1 : 0;
    profile->transport_method = p.transport;
    profile->msg_format = p.format;
    for (const std::string &u : p.urls) ASSERT_EQ(ch_set_profile_addr(profile, 1, CH_TRANSPORT_HTTP, u.c_str()), 0) << u;
    for (const std::string &e : p.emails)
        ASSERT_EQ(ch_set_profile_addr(profile, 1, CH_TRANSPORT_EMAIL, e.c_str()), 0) << e;
    call_home_ds_profile_set(p.name.c_str());
}

void add_mail_server(const std::string &server) {
    ch_mail_server s{};
    // The zeroed struct and the bound of size less one keep the name terminated; a longer name is
    // cut.
    std::strncpy(s.name, server.c_str(), sizeof s.name - 1);
    s.priority = 1;
    ASSERT_EQ(ch_set_mail_server(&s, 1), 0) << server;
}

void clear_mail_servers() { ASSERT_EQ(ch_set_default_mail_servers(), 0); }

void set_from_addr(const std::string &addr) { ch_set_from_addr(addr.c_str()); }

void remove_profile(const std::string &name) {
    ch_profile *profile = ch_get_profile(name.c_str());
    ASSERT_NE(profile, nullptr);
    ASSERT_EQ(ch_rm_profile(profile), 0);
}

Copy::Copy(const char *id, uint32_t count, const char *type, const char *etag) : p(call_home_ds_cb_notify_create()) {
    std::strncpy(p->ds_id, id, sizeof p->ds_id - 1);
    // With more than one context the etag argument is ignored.
    std::strncpy(p->etag, count > 1 ? "multi-events" : etag, sizeof p->etag - 1);
    ctx.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        ctx[i].event_id = 100 + i;
        std::strncpy(ctx[i].event.type, type, sizeof ctx[i].event.type - 1);
        std::snprintf(ctx[i].event.description, sizeof ctx[i].event.description, "event %u", i);
    }
    // Points into the vector's own storage, so ctx must not be resized afterwards.
    p->ctx = ctx.empty() ? nullptr : ctx.data();
    p->ctx_count = count;
}

Copy::~Copy() { call_home_ds_cb_notify_free(p); }

int Copy::fill() {
    lock_database();
    const int rc = call_home_ds_ch_fill(p, nullptr);
    unlock_database();
    return rc;
}

std::vector<ch_stats_entry> stats_of(const std::string &profile) {
    std::vector<ch_stats_entry> out;
    // The same entry, zeroed at first, goes back into each call until one returns nonzero.
    ch_stats_entry e{};
    while (ch_mgr_get_stats_entry(profile.c_str(), &e) == 0) out.push_back(e);
    return out;
}

}  // namespace wob::ds::test
