// The installed list against a std::map by id value; the install decision,
// feature-ready test, download URL and the other configuration values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ds/model/installed.h"
#include "ds/model/validate.h"
#include "ds_fixture.h"

namespace {

using wob::ds::test::ConfiguredTest;
using wob::ds::test::EngineTest;
using wob::ds::test::make_info;

// The ids of a walk with call_home_ds_info_getnext, each copy checked to
// carry no pointer of the record.
std::vector<std::string> walk() {
    std::vector<std::string> ids;
    // An empty id starts the walk. Each call reads the id in buf and overwrites buf with the
    // record of the next larger value, so the same buffer must be passed back.
    ds_info_t buf{};
    while (call_home_ds_info_getnext(&buf) == 0) {
        EXPECT_EQ(buf.content, nullptr);
        EXPECT_EQ(buf.functionality, nullptr);
        EXPECT_EQ(buf.raw_file, nullptr);
        EXPECT_EQ(buf.cur_script, nullptr);
        ids.push_back(buf.id);
    }
    return ids;
}

class Installed : public EngineTest {};

TEST_F(Installed, WalksInIdValueOrder) {
    // Inserted as 12, 3, 7 and walked as 3, 7, 12: the order is that of the numbers, where a text
    // sort would put "12" first.
    for (const char *id : {"12", "3", "7"}) {
        ds_info_t *info = make_info(id);
        info->functionality = strdup("what it does");  // a copy must not point at it
        info->raw_file = info->name;  // borrowed, as an install does
        // Static, because the listed record still points at it after the loop body ends.
        static ds_script_t script;
        info->cur_script = &script;
        ASSERT_EQ(call_home_ds_info_list_insert(info), 0);
    }
    EXPECT_EQ(walk(), (std::vector<std::string>{"3", "7", "12"}));
    ds_info_t buf{};
    std::strcpy(buf.id, "12");
    EXPECT_EQ(call_home_ds_info_getnext(&buf), 1017);
    EXPECT_STREQ(buf.id, "12");  // unchanged
    std::strcpy(buf.id, "4");    // not installed: the next larger one
    EXPECT_EQ(call_home_ds_info_getnext(&buf), 0);
    EXPECT_STREQ(buf.id, "7");
}

TEST_F(Installed, LeadingZerosNameTheSameSignature) {
    ds_info_t *twelve = make_info("12", "1.0", DS_SCOPE_SPECIFIC_USE);
    ASSERT_EQ(call_home_ds_info_list_insert(twelve), 0);
    EXPECT_EQ(call_home_ds_info_lkup("012"), twelve);
    EXPECT_EQ(call_home_ds_info_lkup("00000012"), twelve);
    // Eight characters are read, so this id is "00000001" and has the value 1, which is not
    // installed.
    EXPECT_EQ(call_home_ds_info_lkup("000000012"), nullptr);  // 8 characters: 1
    ds_info_t *again = make_info("0012");
    // The value 12 is taken, so the insert returns 1, counts nothing for a scope and leaves the
    // record with the caller, who frees it below.
    EXPECT_EQ(call_home_ds_info_list_insert(again), 1);
    EXPECT_EQ(call_home_ds_num_get_byscope(DS_SCOPE_SPECIFIC_USE), 1u);
    EXPECT_EQ(call_home_ds_num_get_byscope(DS_SCOPE_LIBRARY), 0u);
    // Scopes 0 and 1 are counted; a scope outside them reads as 0.
    EXPECT_EQ(call_home_ds_num_get_byscope(2), 0u);
    call_home_ds_info_free(again);
}

TEST_F(Installed, RandomOperationsMatchAMapByIdValue) {
    std::mt19937 rng(1037);
    // Keyed by the number, so "7" and "007" fall on one key just as they must on one list entry.
    std::map<uint32_t, ds_info_t *> model;
    uint32_t scopes[2] = {0, 0};
    // Pads with zeros to a random width of 0 to 3: the value 7 may come out as "7", "07" or "007".
    auto id_text = [&](uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%0*u", static_cast<int>(rng() % 4), v);
        return std::string(buf).substr(0, 8);
    };
    // Picks a random listed record. The model must not be empty, since the index is taken modulo
    // its size.
    auto pick = [&]() {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        return it;
    };
    for (int step = 0; step < 4000; ++step) {
        // Sixty values over 4000 steps make repeated ids frequent, so inserts often meet a taken
        // one.
        const uint32_t v = rng() % 60;
        switch (rng() % 5) {
        case 0: {  // insert
            ds_info_t *info = make_info(id_text(v).c_str(), "1", rng() % 3);
            const bool fresh = model.count(v) == 0;
            // On 0 the list owns the record. On 1 it stays with the test, which must free it.
            ASSERT_EQ(call_home_ds_info_list_insert(info), fresh ? 0 : 1);
            if (fresh) {
                model[v] = info;
                if (info->scope < 2) ++scopes[info->scope];
            } else {
                call_home_ds_info_free(info);
            }
            break;
        }
        case 1: {  // replace with a record of the same id value
            if (model.empty()) break;
            auto it = pick();
            // The new record takes the old one's scope, so the two scope counters need no change.
            // Its id may have other leading zeros.
            ds_info_t *next = make_info(id_text(it->first).c_str(), "2", it->second->scope);
            ASSERT_EQ(call_home_ds_info_replace(it->second, next), 0);
            // Replacing takes the old record off the list without freeing it; that is left to the
            // caller.
            call_home_ds_info_free(it->second);
            it->second = next;
            break;
        }
        case 2: {  // destroy
            if (model.empty()) break;
            auto it = pick();
            // The scope has to be read first: the destroy both unlists and frees the record.
            if (it->second->scope < 2) --scopes[it->second->scope];
            call_home_ds_info_destroy(it->second);
            model.erase(it);
            break;
        }
        default: {  // lookup
            const auto it = model.find(v);
            ASSERT_EQ(call_home_ds_info_lkup(id_text(v).c_str()), it == model.end() ? nullptr : it->second);
            break;
        }
        }
    }
    std::vector<std::string> expected;
    // The ids as their records spell them, zeros included, in order of value.
    for (const auto &[v, info] : model) expected.push_back(info->id);
    EXPECT_EQ(walk(), expected);
    EXPECT_EQ(call_home_ds_num_get_byscope(0), scopes[0]);
    EXPECT_EQ(call_home_ds_num_get_byscope(1), scopes[1]);
    // The qel_list walk sees the same order.
    std::vector<std::string> listed;
    for (qel_list_elem *e = qel_list_get_head(call_home_ds_list_get()); e != nullptr; e = ds_list_elem_next(e))
        listed.push_back(static_cast<ds_info_t *>(ds_list_elem_data(e))->id);
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(ds_list_elem_next(nullptr), nullptr);
    EXPECT_EQ(ds_list_elem_data(nullptr), nullptr);
}

TEST_F(Installed, ReplaceStopsAtTheFirstFailure) {
    ds_info_t *a = make_info("5"), *b = make_info("6"), *stranger = make_info("7");
    ASSERT_EQ(call_home_ds_info_list_insert(a), 0);
    ASSERT_EQ(call_home_ds_info_list_insert(b), 0);
    ds_info_t *n = make_info("6");
    // The first step, taking the old record off the list, fails for a record that is not on it, so
    // n is never inserted.
    EXPECT_EQ(call_home_ds_info_replace(stranger, n), 1);  // not listed
    EXPECT_EQ(call_home_ds_info_lkup("6"), b);
    // Not undone: a is already off the list when the insert of n fails on the taken id 6, so
    // neither a nor n is listed and both are the caller's to free.
    EXPECT_EQ(call_home_ds_info_replace(a, n), 1);  // a leaves, n's id is taken
    EXPECT_EQ(call_home_ds_info_lkup("5"), nullptr);
    EXPECT_EQ(call_home_ds_info_lkup("6"), b);
    EXPECT_EQ(ds_info_list_remove(a), 1);
    for (ds_info_t *r : {a, n, stranger}) call_home_ds_info_free(r);
}

TEST_F(Installed, BaseInformationInIdOrder) {
    ds_base_info_t *array = reinterpret_cast<ds_base_info_t *>(1);
    uint32_t count = 9;
    EXPECT_EQ(call_home_ds_all_base_info_get(&array, &count), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
    ds_info_t *a = make_info("20", "123456789");
    a->status = DS_STATUS_RUNNING;
    a->last_update = {1700000000, 42};
    ds_info_t *b = make_info("3");
    // No status has the value 9, so its text is "UNKNOWN".
    b->status = 9;
    // Fills the name up to its last byte, which stays the terminator; the 31 characters must come
    // through whole.
    std::memset(b->name, 'n', sizeof b->name - 1);
    ASSERT_EQ(call_home_ds_info_list_insert(a), 0);
    ASSERT_EQ(call_home_ds_info_list_insert(b), 0);
    ASSERT_EQ(call_home_ds_all_base_info_get(&array, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(array[0].id, "3");
    EXPECT_EQ(std::string(array[0].name), std::string(31, 'n'));
    EXPECT_STREQ(array[0].status, "UNKNOWN");
    EXPECT_STREQ(array[1].id, "20");
    EXPECT_STREQ(array[1].version, "123456789");
    EXPECT_STREQ(array[1].status, "running");
    EXPECT_EQ(array[1].last_update_sec, 1700000000);
    EXPECT_EQ(array[1].last_update_nsec, 42);
    // The reserved bytes must be zero, not whatever the allocation held.
    EXPECT_EQ(std::string(array[1].reserved, 5), std::string(5, '\0'));
    std::free(array);
    // Makes the next allocation fail. The call returns 2 and must reset the outputs, since array
    // still holds the address freed above.
    wob::ds::fail_allocations_after(0);
    EXPECT_EQ(call_home_ds_all_base_info_get(&array, &count), 2);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST_F(Installed, CreateFailsWithNothingKept) {
    // Fails the first allocation, then the second; either way the caller gets null. With -1
    // allocations work again.
    for (int after = 0; after < 2; ++after) {
        wob::ds::fail_allocations_after(after);
        EXPECT_EQ(call_home_ds_info_create(), nullptr);
    }
    wob::ds::fail_allocations_after(-1);
    ds_info_t *info = call_home_ds_info_create();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->content->owner, info);
    // The action list is empty and not prepared yet: the parse prepares it.
    EXPECT_EQ(info->content->actions.owner, nullptr);
    EXPECT_EQ(qel_queue_size(&info->content->actions.queue), 0u);
    // Each event slot knows its index and the content it belongs to, and starts with an occurrence
    // count of 1.
    for (int i = 0; i < DS_EVENT_SIG_MAX; ++i) {
        EXPECT_EQ(info->content->event_sigs[i].index, i);
        EXPECT_EQ(info->content->event_sigs[i].content, info->content);
        EXPECT_EQ(info->content->event_sigs[i].multi_spec.occurs, 1u);
    }
    call_home_ds_info_free(info);
    call_home_ds_info_free(nullptr);
}

struct DecisionCase {
    bool installed;
    const char *installed_version;
    bool deinstall;
    const char *received_version;
    uint32_t decision;
};
class Decision : public ::testing::TestWithParam<DecisionCase> {};
TEST_P(Decision, Decides) {
    const DecisionCase &c = GetParam();
    // Null stands for nothing installed; the free below accepts it.
    ds_info_t *installed = c.installed ? make_info("4", c.installed_version) : nullptr;
    ds_info_t *received = make_info("4", c.received_version);
    received->deinstall = c.deinstall;
    EXPECT_EQ(call_home_ds_update_type_chk(installed, received), c.decision);
    call_home_ds_info_free(installed);
    call_home_ds_info_free(received);
}
// The deinstall flag is looked at first: with nothing installed it gives no change, otherwise it
// removes even an equal version. Without it, versions are compared for equality alone: 2.0 against
// 1.0, 1.0 against 1.1 and "v1" against "V1" each give DS_UPDATE_OLD.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decision,
    ::testing::Values(DecisionCase{false, "", true, "1", DS_UPDATE_NO_CHANGE},
                      DecisionCase{true, "1", true, "1", DS_UPDATE_DEINSTALL},
                      DecisionCase{false, "", false, "1", DS_UPDATE_NEW},
                      DecisionCase{true, "1.0", false, "1.0", DS_UPDATE_NO_CHANGE},
                      DecisionCase{true, "2.0", false, "1.0", DS_UPDATE_OLD},
                      DecisionCase{true, "1.0", false, "1.1", DS_UPDATE_OLD},
                      DecisionCase{true, "v1", false, "V1", DS_UPDATE_OLD}));

TEST(Texts, Enumerations) {
    EXPECT_STREQ(call_home_ds_content_type2str(DS_CONTENT_APPLET), "APPLET");
    EXPECT_STREQ(call_home_ds_content_type2str(4), "UNKNOWN");
    EXPECT_STREQ(call_home_ds_status2str(DS_STATUS_TERMINATED), "terminated");
    EXPECT_STREQ(call_home_ds_update_type2str(DS_UPDATE_NO_CHANGE), "NO_CHANGE");
    EXPECT_STREQ(call_home_ds_update_type2str(7), "UNKNOWN");
}

class Config : public ConfiguredTest {};

TEST_F(Config, StartsWithTheDefaults) {
    EXPECT_EQ(call_home_ds_global_status_get(), 1);
    EXPECT_EQ(call_home_ds_status_dflt_get(), 1);
    EXPECT_EQ(std::string(call_home_ds_profile_get()), wob::ds::test::builtin_profile());
    EXPECT_TRUE(call_home_ds_profile_dflt_chk());
    EXPECT_TRUE(call_home_ds_dflt_cfg_chk());
    call_home_ds_global_status_set(0x101);  // the low 8 bits
    EXPECT_EQ(call_home_ds_global_status_get(), 1);
    call_home_ds_global_status_set(2);
    EXPECT_FALSE(call_home_ds_dflt_cfg_chk());
    call_home_ds_global_status_set(1);
    call_home_ds_profile_set("ZARVODUV-1");  // any case
    EXPECT_TRUE(call_home_ds_dflt_cfg_chk());
    // An empty name brings back the built-in profile instead of storing an empty one.
    call_home_ds_profile_set("");
    EXPECT_TRUE(call_home_ds_dflt_cfg_chk());
    EXPECT_EQ(std::string(call_home_ds_profile_get()), wob::ds::test::builtin_profile());
    // The name is cut to 31 characters, and the cut name is no longer the default.
    call_home_ds_profile_set(std::string(40, 'p').c_str());
    EXPECT_EQ(std::string(call_home_ds_profile_get()), std::string(31, 'p'));
    EXPECT_FALSE(call_home_ds_dflt_cfg_chk());
    call_home_ds_periodic_update_flag_set(1);
    EXPECT_EQ(call_home_ds_periodic_update_has_started(), 1);
}

struct ReadyCase {
    bool mandatory;
    uint8_t global_status;
    const char *profile;  // the signature profile: "on", "off" or a missing name
    bool ready;
};
class Ready : public ConfiguredTest, public ::testing::WithParamInterface<ReadyCase> {};
TEST_P(Ready, Decides) {
    const ReadyCase &c = GetParam();
    wob::ds::test::add_profile("on", true, false);
    wob::ds::test::add_profile("off", false, false);
    wob::ds::test::set_mandatory(c.mandatory);
    call_home_ds_global_status_set(c.global_status);
    call_home_ds_profile_set(c.profile);
    // Ready needs three things at once: the mandatory configuration, a global status of exactly 1
    // and an active profile.
    EXPECT_EQ(call_home_is_ds_feature_ready(), c.ready);
    // The profile check looks at the profile alone, so it still gives 1 in the cases where another
    // condition fails.
    EXPECT_EQ(call_home_ds_profile_active_chk(), std::string(c.profile) == "on" ? 1 : 0);
}
// Each case after the first breaks one condition. The last sets the empty name, which selects the
// built-in profile, not active here.
INSTANTIATE_TEST_SUITE_P(Cases, Ready,
                         ::testing::Values(ReadyCase{true, 1, "on", true},
                                           ReadyCase{false, 1, "on", false},
                                           ReadyCase{true, 0, "on", false},
                                           ReadyCase{true, 2, "on", false},
                                           ReadyCase{true, 1, "off", false},
                                           ReadyCase{true, 1, "gone", false},
                                           ReadyCase{true, 1, "", false}));

struct UrlCase {
    const char *profile;   // the signature profile
    const char *http;      // an HTTP address of profile "p", or null
    const char *configured; // the configured download URL
    const char *url;       // the result, null for none
};
class Url : public ConfiguredTest, public ::testing::WithParamInterface<UrlCase> {};
TEST_P(Url, Chooses) {
    const UrlCase &c = GetParam();
    wob::ds::test::add_profile("p", true, false);
    if (c.http != nullptr) wob::ds::test::add_http_addr("p", c.http);
    call_home_ds_profile_set(c.profile);
    call_home_ds_url_set(c.configured);
    char *url = call_home_ds_dnld_url_get();
    if (c.url == nullptr)
        EXPECT_EQ(url, nullptr);
    else
        EXPECT_STREQ(url, c.url);
    std::free(url);
}
// An HTTP address of the signature profile wins over the configured URL and comes in list form,
// with a comma after it. The configured URL is returned as it was set when the profile has no
// address or does not exist. With neither, the result is null.
INSTANTIATE_TEST_SUITE_P(
    Cases, Url,
    ::testing::Values(UrlCase{"p", "https://a.example/ds", "", "https://a.example/ds,"},
                      UrlCase{"p", "https://a.example/ds", "https://b.example", "https://a.example/ds,"},
                      UrlCase{"p", nullptr, "https://b.example", "https://b.example"},
                      UrlCase{"gone", nullptr, "https://b.example", "https://b.example"},
                      UrlCase{"gone", nullptr, "", nullptr}, UrlCase{"p", nullptr, "", nullptr}));

TEST_F(Config, UrlKeeps199Characters) {
    call_home_ds_profile_set("gone");
    const std::string long_url = "https://" + std::string(300, 'u');
    call_home_ds_url_set(long_url.c_str());
    char *url = call_home_ds_dnld_url_get();
    EXPECT_EQ(std::string(url), long_url.substr(0, 199));
    std::free(url);
}

// The calls must take null without crashing, and those whose result is checked give 0.
TEST_F(Config, VersionOneSuppressionFindsNothing) {
    call_home_suppress_v1_db_clear();
    call_home_suppress_v1_db_show();
    suppress_v1_entry_free(nullptr);
    call_home_suppress_v1_entry_del(nullptr);
    EXPECT_EQ(suppress_v1_entry_add(nullptr), 0);
    EXPECT_EQ(call_home_suppress_v1_entry_get(nullptr), 0);
    EXPECT_EQ(call_home_suppress_v1_entry_lkup(nullptr), 0);
    EXPECT_EQ(call_home_ds_active_interest_check(nullptr), 0);
}

}  // namespace
