// Every request code through its client function, then each family's walks,
// limits and faults against the real settings record and the doubles.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "client_api_fixture.h"
#include <wob/ch_trace.h>

#include "handler.h"

namespace wob::test {
namespace {

using doubles::ds_state;
using doubles::last_service_call;
using doubles::service_calls;

// A started service has this profile without anyone adding it, so tests use it wherever a profile
// must exist. It has rules of its own: renaming it or changing its subscriptions gives 21 and
// removing it gives 20.
constexpr const char *kDuv = "ZarvoDUV-1";

// One request code: the client call (which also checks its outputs), the
// result it gives and the operation the handler reached, with what it saw.
struct CodeCase {
    int32_t code;
    // Runs in the child process after the start. The calls capture nothing and work on statics, so
    // they stay valid after code_cases has returned.
    std::function<uint32_t()> call;
    // What a freshly started service answers, which is often not 0: walks over empty lists give 6,
    // resetting a setting that still has its default gives 4, and a profile that does not exist
    // gives 18.
    uint32_t rc;
    // The text holds the arguments as the operation received them, so it also shows narrowing on
    // the way: 257 sent as the service status arrives as 1, port 65536 + 8080 as 8080 and privacy
    // level 0x10002 as 2.
    std::string seen;  // the last recorded service call; empty: none recorded
};

// Lets the test framework print a failing case as its request code instead of raw bytes. It has to
// stay in the namespace of CodeCase to be found.
std::ostream &operator<<(std::ostream &o, const CodeCase &c) { return o << c.code; }

// Outputs for the reads: filled with a marker, so a write shows.
bool b_out;
uint16_t u16_out;
int32_t i32_out;
// Shared by all text reads and also used as the cursor of the name and address walks. Those two
// cases empty it first, because leftover text would be taken as the element to continue from.
char text_out[256];

// The records and pointers are static because the calls run long after this function has returned,
// once per test and each in its own child process. Walk cases clear their static record before
// use, so that the walk begins at the first element.
std::vector<CodeCase> code_cases() {
    static ch_mail_server ms;
    static ch_event_spec spec;
    static ch_stats_entry entry;
    static ch_backend_request breq;
    static ch_backend_status bstat;
    static ch_lib_ds_env_var var = {"v", "1"};
    // The doubles accept the value 5 for the name known, so the same record serves both the set
    // case (3204) and the verify case (3205) with result 0.
    static ds_prompt_value_t prompt = {"known", "5", "", ""};
    static ds_prompt_value_t *prompts;
    static ch_lib_ds_env_var *vars;
    // One untyped pointer takes the results of several list reads, each casting it to its own
    // record type. These cases check the result and the operation reached, not the contents.
    static void *array;
    static uint32_t count;
    static char *content;
    return {
        {1001, [] { return ch_lib_get_service_status(&b_out); }, 0, "ch_mgr_get_service_status()"},
        {1002, [] { return ch_lib_get_http_proxy(text_out, &u16_out); }, 0, "ch_mgr_get_http_proxy()"},
        {1003, [] { return ch_lib_get_contact_email(text_out); }, 0, "ch_mgr_get_contact_email()"},
        {1004, [] { return ch_lib_get_from_addr(text_out); }, 0, "ch_mgr_get_from_addr()"},
        {1005, [] { return ch_lib_get_reply_to_addr(text_out); }, 0, "ch_mgr_get_reply_to_addr()"},
        {1006, [] { return ch_lib_get_phone_number(text_out); }, 0, "ch_mgr_get_phone_number()"},
        {1007, [] { return ch_lib_get_street_addr(text_out); }, 0, "ch_mgr_get_street_addr()"},
        {1008, [] { return ch_lib_get_customer_id(text_out); }, 0, "ch_mgr_get_customer_id()"},
        {1009, [] { return ch_lib_get_contract_id(text_out); }, 0, "ch_mgr_get_contract_id()"},
        {1010, [] { return ch_lib_get_site_id(text_out); }, 0, "ch_mgr_get_site_id()"},
        {1011, [] { return ch_lib_get_rate_limit(&i32_out); }, 0, "ch_mgr_get_rate_limit()"},
        {1012, [] { ms = {}; return ch_lib_get_mail_server(&ms); }, 6, "ch_mgr_get_mail_server(,0)"},
        {1013, [] { return ch_lib_get_data_privacy_level(&u16_out); }, 0, "ch_mgr_get_data_privacy_level()"},
        {1014, [] { return ch_lib_get_event_throttle_status(&b_out); }, 0, ""},
        {1016, [] { entry = {}; return ch_lib_get_global_stats_entry(&entry); }, 6, "ch_mgr_get_stats_entry(,)"},
        {1018, [] { return ch_lib_get_debug_flag(&i32_out); }, 0, ""},
        {1201, [] { return ch_lib_set_service_status(257); }, 0, "ch_mgr_set_service_status(1)"},
        {1202, [] { return ch_lib_set_http_proxy("proxy", 65536 + 8080); }, 0, "ch_mgr_set_http_proxy(proxy,8080)"},
        {1203, [] { return ch_lib_set_contact_email("a@b"); }, 0, "ch_mgr_set_contact_email(a@b)"},
        {1204, [] { return ch_lib_set_from_addr("f@b"); }, 0, "ch_mgr_set_from_addr(f@b)"},
        {1205, [] { return ch_lib_set_reply_to_addr("r@b"); }, 0, "ch_mgr_set_reply_to_addr(r@b)"},
        {1206, [] { return ch_lib_set_phone_number("+1"); }, 0, "ch_mgr_set_phone_number(+1)"},
        {1207, [] { return ch_lib_set_street_addr("s"); }, 0, "ch_mgr_set_street_addr(s)"},
        {1208, [] { return ch_lib_set_customer_id("c"); }, 0, "ch_mgr_set_customer_id(c)"},
        {1209, [] { return ch_lib_set_contract_id("k"); }, 0, "ch_mgr_set_contract_id(k)"},
        {1210, [] { return ch_lib_set_site_id("i"); }, 0, "ch_mgr_set_site_id(i)"},
        {1211, [] { return ch_lib_set_rate_limit(30); }, 0, "ch_mgr_set_rate_limit(30)"},
        {1212, [] { ms = mail_server("m", 5); return ch_lib_set_mail_server(&ms, 0x100); }, 30, "ch_mgr_set_mail_server(m,5,0)"},
        {1213, [] { return ch_lib_set_data_privacy_level(0x10002); }, 0, "ch_mgr_set_data_privacy_level(2)"},
        {1214, [] { return ch_lib_set_event_throttle_status(0); }, 0, ""},
        {1215, [] { return ch_lib_set_debug_flag(4); }, 0, ""},
        {1401, [] { return ch_lib_set_default_all_config(); }, 0, "ch_mgr_set_default_all_config()"},
        {1402, [] { return ch_lib_set_default_service_status(); }, 4, "ch_mgr_set_default_service_status()"},
        {1403, [] { return ch_lib_set_default_http_proxy(); }, 4, "ch_mgr_set_default_http_proxy()"},
        {1404, [] { return ch_lib_set_default_contact_email(); }, 4, "ch_mgr_set_default_contact_email()"},
        {1405, [] { return ch_lib_set_default_from_addr(); }, 4, "ch_mgr_set_default_from_addr()"},
        {1406, [] { return ch_lib_set_default_reply_to_addr(); }, 4, "ch_mgr_set_default_reply_to_addr()"},
        {1407, [] { return ch_lib_set_default_phone_number(); }, 4, "ch_mgr_set_default_phone_number()"},
        {1408, [] { return ch_lib_set_default_street_addr(); }, 4, "ch_mgr_set_default_street_addr()"},
        {1409, [] { return ch_lib_set_default_customer_id(); }, 4, "ch_mgr_set_default_customer_id()"},
        {1410, [] { return ch_lib_set_default_contract_id(); }, 4, "ch_mgr_set_default_contract_id()"},
        {1411, [] { return ch_lib_set_default_site_id(); }, 4, "ch_mgr_set_default_site_id()"},
        {1412, [] { return ch_lib_set_default_rate_limit(); }, 4, "ch_mgr_set_default_rate_limit()"},
        {1413, [] { return ch_lib_set_default_all_mail_server(); }, 0, "ch_mgr_set_default_mail_servers()"},
        {1414, [] { return ch_lib_set_default_data_privacy_level(); }, 4, "ch_mgr_set_default_data_privacy_level()"},
        {1415, [] { return ch_lib_set_default_event_throttle_status(); }, 4, ""},
        {2001, [] { text_out[0] = '\0'; return ch_lib_get_profile_name(text_out); }, 0, "ch_mgr_get_profile_name()"},
        {2002, [] { return ch_lib_get_profile_status(kDuv, &b_out); }, 0, "ch_mgr_get_profile_status(ZarvoDUV-1)"},
        {2003, [] { return ch_lib_is_profile_duv(kDuv, &b_out); }, 0, "ch_mgr_is_profile_duv(ZarvoDUV-1)"},
        {2004, [] { return ch_lib_get_profile_anonymous(kDuv, &b_out); }, 0, "ch_mgr_get_profile_anonymous(ZarvoDUV-1)"},
        {2005, [] { return ch_lib_get_profile_report_data(kDuv, &u16_out); }, 0, "ch_mgr_get_profile_report_data(ZarvoDUV-1)"},
        {2006, [] { return ch_lib_get_profile_msg_format(kDuv, &i32_out); }, 0, "ch_mgr_get_profile_msg_format(ZarvoDUV-1)"},
        {2007, [] { return ch_lib_get_profile_msg_size_limit(kDuv, &i32_out); }, 0, "ch_mgr_get_profile_msg_size_limit(ZarvoDUV-1)"},
        {2008, [] { return ch_lib_get_profile_transport_method(kDuv, &u16_out); }, 0, "ch_mgr_get_profile_transport_method(ZarvoDUV-1)"},
        {2009, [] { text_out[0] = '\0'; return ch_lib_get_profile_addr(kDuv, 2, text_out); }, 0, "ch_mgr_get_profile_addr(ZarvoDUV-1,2,)"},
        {2010, [] { spec = {}; return ch_lib_get_profile_subscribe_event(kDuv, &spec); }, 6, "ch_mgr_get_profile_subscribe_event(ZarvoDUV-1,)"},
        {2011, [] { entry = {}; return ch_lib_get_profile_stats_entry("nobody", &entry); }, 18, "ch_mgr_get_stats_entry(nobody,)"},
        {2201, [] { return ch_lib_add_profile("p"); }, 0, "ch_mgr_add_profile(p)"},
        {2202, [] { return ch_lib_rm_profile("p"); }, 18, "ch_mgr_rm_profile(p)"},
        {2203, [] { return ch_lib_rename_profile(kDuv, "q"); }, 21, "ch_mgr_rename_profile(ZarvoDUV-1,q)"},
        {2204, [] { return ch_lib_copy_profile(kDuv, "q"); }, 0, "ch_mgr_copy_profile(ZarvoDUV-1,q)"},
        {2205, [] { return ch_lib_set_profile_status(kDuv, false); }, 0, "ch_mgr_set_profile_status(ZarvoDUV-1,0)"},
        {2206, [] { return ch_lib_set_profile_anonymous(kDuv, true); }, 0, "ch_mgr_set_profile_anonymous(ZarvoDUV-1,1)"},
        {2207, [] { return ch_lib_set_profile_report_data(kDuv, 3); }, 0, "ch_mgr_set_profile_report_data(ZarvoDUV-1,3)"},
        {2208, [] { return ch_lib_set_profile_msg_format(kDuv, 2); }, 0, "ch_mgr_set_profile_msg_format(ZarvoDUV-1,2)"},
        {2209, [] { return ch_lib_set_profile_msg_size_limit(kDuv, 9); }, 0, "ch_mgr_set_profile_msg_size_limit(ZarvoDUV-1,9)"},
        {2210, [] { return ch_lib_set_profile_transport_method(kDuv, 3); }, 0, "ch_mgr_set_profile_transport_method(ZarvoDUV-1,3)"},
        {2211, [] { return ch_lib_set_profile_addr(kDuv, true, 1, "x@y"); }, 0, "ch_mgr_set_profile_addr(ZarvoDUV-1,1,1,x@y)"},
        {2212, [] { spec = event_spec("a", "b"); return ch_lib_set_profile_subscribe_event(kDuv, true, &spec); }, 21, "ch_mgr_set_profile_subscribe_event(ZarvoDUV-1,1,a)"},
        {2401, [] { return ch_lib_set_default_profile("all"); }, 0, "ch_mgr_set_default_profile(all)"},
        {2402, [] { return ch_lib_set_default_profile_status(kDuv); }, 0, "ch_mgr_set_default_profile_status(ZarvoDUV-1)"},
        {2403, [] { return ch_lib_set_default_profile_anonymous(kDuv); }, 0, "ch_mgr_set_default_profile_anonymous(ZarvoDUV-1)"},
        {2404, [] { return ch_lib_set_default_profile_report_data(kDuv); }, 0, "ch_mgr_set_default_profile_report_data(ZarvoDUV-1)"},
        {2405, [] { return ch_lib_set_default_profile_msg_format(kDuv); }, 0, "ch_mgr_set_default_profile_msg_format(ZarvoDUV-1)"},
        {2406, [] { return ch_lib_set_default_profile_msg_size_limit(kDuv); }, 0, "ch_mgr_set_default_profile_msg_size_limit(ZarvoDUV-1)"},
        {2407, [] { return ch_lib_set_default_profile_transport_method(kDuv); }, 0, "ch_mgr_set_default_profile_transport_method(ZarvoDUV-1)"},
        {2408, [] { return ch_lib_set_default_profile_addr(kDuv, 3); }, 23, "ch_mgr_set_default_profile_addr(ZarvoDUV-1,3)"},
        {2409, [] { return ch_lib_set_default_profile_subscribe_event("nobody"); }, 18, "ch_mgr_set_default_profile_subscribe_event(nobody)"},
        {3001, [] { return ch_lib_ds_get_global_status(&b_out); }, 0, "ch_ds_get_global_status()"},
        {3002, [] { return ch_lib_ds_get_profile(text_out); }, 0, "ch_ds_get_profile()"},
        {3003, [] { return ch_lib_ds_get_all_env_var(&vars, &count); }, 0, "ch_ds_get_all_env_var()"},
        {3004, [] { return ch_lib_ds_get_all_ds_base_info(reinterpret_cast<ds_base_info_t **>(&array), &count); }, 0, "ch_ds_get_all_base_info()"},
        {3005, [] { content = nullptr; const uint32_t rc = ch_lib_ds_get_one_ds_content(&content, "7", 2); std::free(content); return rc; }, 0, "ch_ds_show_content(7,2)"},
        {3006, [] { return ch_lib_ds_get_failure(reinterpret_cast<ds_failure_record_t **>(&array), &count); }, 0, "ch_ds_get_failure()"},
        {3007, [] { return ch_lib_ds_get_run_stats(reinterpret_cast<ds_run_stats_record_t **>(&array), &count); }, 0, "ch_ds_get_run_stats()"},
        {3008, [] { return ch_lib_ds_get_dnld_stats(reinterpret_cast<ds_dnld_stats_record_t **>(&array), &count); }, 0, "ch_ds_get_dnld_stats()"},
        {3009, [] { return ch_lib_ds_get_prompt_var("7", &prompts, &count); }, 0, "ch_ds_get_all_prompt_var(7)"},
        {3201, [] { return ch_lib_ds_set_global_status(false); }, 0, "ch_ds_set_global_status(0)"},
        {3202, [] { return ch_lib_ds_set_profile("p"); }, 0, "ch_ds_set_profile(p)"},
        {3203, [] { return ch_lib_ds_set_env_var(&var, true); }, 0, "ch_ds_set_env_var(1,v,1)"},
        {3204, [] { return ch_lib_ds_set_prompt_var("7", &prompt, 1); }, 0, "ch_ds_set_prompt_var(7,1,5)"},
        {3205, [] { return ch_lib_ds_verify_prompt_var("7", &prompt); }, 0, "ch_ds_verify_prompt_var(7,known,5)"},
        {3401, [] { return ch_lib_ds_set_default_global_status(); }, 0, "ch_ds_set_default_global_status()"},
        {3402, [] { return ch_lib_ds_set_default_profile(); }, 0, "ch_ds_set_default_profile()"},
        {3403, [] { return ch_lib_ds_set_default_env_var("v"); }, 0, "ch_ds_set_default_env_var(v)"},
        {3404, [] { return ch_lib_ds_set_default_all_config(); }, 0, "ch_ds_set_all_default()"},
        {4001, [] { return ch_lib_save_nvconfig(); }, 0, "ch_save_nvconfig()"},
        {4002, [] { return ch_lib_ondemand_test_profile("hi", kDuv, &u16_out); }, 0, "ch_ondemand_test_profile(hi,ZarvoDUV-1)"},
        {4003, [] { return ch_lib_ondemand_send_event_msg("t", "s", "l", "p"); }, 0, "ch_ondemand_send_event_msg(t,s,l,p)"},
        {4004, [] { return ch_lib_clear_wob_stats(); }, 0, "ch_mgr_clear_all_stats()"},
        {4006, [] { breq = {}; return ch_lib_request_backend_status(&breq, &bstat); }, 0, "ch_request_backend_status(,)"},
        {4007, [] { return ch_lib_ds_install_immediate("7"); }, 0, "ch_ds_install_immediate(7)"},
        {4008, [] { return ch_lib_ds_deinstall("7"); }, 0, "ch_ds_deinstall(7)"},
        {4009, [] { return ch_lib_ds_download(nullptr); }, 0, "ch_ds_download((null))"},
        {4010, [] { return ch_lib_ds_clear_failure(); }, 0, "ch_ds_clear_failure()"},
        {4011, [] { return ch_lib_ds_clear_run_stats(); }, 0, "ch_ds_clear_run_stats()"},
        {4012, [] { return ch_lib_ds_clear_dnld_stats(); }, 0, "ch_ds_clear_dnld_stats()"},
        {4013, [] { return ch_lib_tp_import_private_bundle("/nonexistent/bundle.pem"); }, 61, ""},
        {4014, [] { return ch_lib_tp_remove_private_bundle("/nonexistent/bundle.pem"); }, 61, ""},
    };
}

class EveryCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(EveryCode, ReachesItsOperation) {
    // The fixture clears the recorded calls after the start and before this body, so whatever is
    // recorded here was caused by the case's own call.
    const CodeCase &c = GetParam();
    in_started_service([&] {
        EXPECT_EQ(c.call(), c.rc);
        const auto calls = service_calls();
        // An empty text demands that nothing at all was recorded. Otherwise the last call is
        // compared, so earlier calls made on the way would not fail the case.
        if (c.seen.empty())
            EXPECT_TRUE(calls.empty()) << calls.back();
        else {
            // Has to stop the body when the list is empty, because calling back() on an empty
            // vector is undefined.
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back(), c.seen);
        }
    });
}

// The request code becomes the test's name suffix. The framework requires these names to be unique
// and made of letters, digits or underscores, so two cases for one code would be rejected.
INSTANTIATE_TEST_SUITE_P(ClientApi, EveryCode, ::testing::ValuesIn(code_cases()),
                         [](const auto &info) { return std::to_string(info.param.code); });

// Comparing the sets catches a gap on either side: a table row with no client case, or a case
// whose code has left the table. Whoever adds a request code must extend code_cases too. No
// service is needed, since the cases are built but not called.
TEST(ClientApi, EveryRowHasItsClientCase) {
    std::set<int32_t> table, cases;
    for (const auto &row : ch_ipc_cli_handler_table()) table.insert(row.req_code);
    for (const auto &c : code_cases()) cases.insert(c.code);
    EXPECT_EQ(table, cases);
}

// Reads copy out on 0 only; a failing read leaves every output as it was.
TEST(ClientApi, OutputsAreWrittenOnlyOnSuccess) {
    in_started_service([] {
        // Each output starts with a value that the failing reads would not plausibly write, so a
        // stray write shows. One check of b after three calls covers all three reads.
        bool b = true;
        uint16_t u = 77;
        int32_t i = 77;
        char addr[201] = "cursor";
        ch_event_spec spec = event_spec("kept", "");
        ch_stats_entry entry = stats_entry("kept", "", 3);
        // A copy taken before the failing read, so the whole record can be compared afterwards and
        // not just its key.
        const ch_stats_entry entry_before = entry;
        const char *nobody = "nobody";
        EXPECT_EQ(ch_lib_get_profile_status(nobody, &b), 18u);
        EXPECT_EQ(ch_lib_get_profile_anonymous(nobody, &b), 18u);
        EXPECT_EQ(ch_lib_is_profile_duv(nobody, &b), 18u);
        EXPECT_TRUE(b);
        EXPECT_EQ(ch_lib_get_profile_report_data(nobody, &u), 18u);
        EXPECT_EQ(ch_lib_get_profile_transport_method(nobody, &u), 18u);
        EXPECT_EQ(u, 77);
        EXPECT_EQ(ch_lib_get_profile_msg_format(nobody, &i), 18u);
        EXPECT_EQ(ch_lib_get_profile_msg_size_limit(nobody, &i), 18u);
        EXPECT_EQ(i, 77);
        // Here the profile exists and the transport number 3 is what gets refused, with 23. The
        // cursor text stays even though it matches no address.
        EXPECT_EQ(ch_lib_get_profile_addr(kDuv, 3, addr), 23u);
        EXPECT_STREQ(addr, "cursor");
        EXPECT_EQ(ch_lib_get_profile_subscribe_event(nobody, &spec), 18u);
        EXPECT_STREQ(spec.event_type, "kept");
        EXPECT_EQ(ch_lib_get_profile_stats_entry(nobody, &entry), 18u);
        EXPECT_EQ(std::memcmp(&entry, &entry_before, sizeof entry), 0);

        ASSERT_EQ(ch_lib_is_profile_duv(kDuv, &b), 0u);
        EXPECT_TRUE(b);
        // The same variable held 77 through the failing reads above, so 2 shows that a successful
        // read does write it.
        ASSERT_EQ(ch_lib_get_profile_transport_method(kDuv, &u), 0u);
        EXPECT_EQ(u, 2);
    });
}

// The limits of the global settings.
TEST(GlobalSettings, Limits) {
    in_started_service([] {
        // Covers both edges: 1 and 60 are accepted, 0 and 61 are refused with 28. The second 60
        // gives 4 because the value is already set, so the order of these pairs matters.
        for (auto [limit, rc] : {std::pair{0, 28u}, {61, 28u}, {-1, 28u}, {1, 0u}, {60, 0u}, {60, 4u}})
            EXPECT_EQ(ch_lib_set_rate_limit(limit), rc) << limit;
        int32_t limit = 0;
        ASSERT_EQ(ch_lib_get_rate_limit(&limit), 0u);
        EXPECT_EQ(limit, 60);

        // Priorities 0 and 101 are both out of range. The last of the three calls passes 0 as its
        // second argument, which asks for removal, and the priority is refused with 29 there as
        // well, before the missing name could give 30.
        ch_mail_server m = mail_server("zero", 0);
        EXPECT_EQ(ch_lib_set_mail_server(&m, 1), 29u);
        m.priority = 101;
        EXPECT_EQ(ch_lib_set_mail_server(&m, 1), 29u);
        EXPECT_EQ(ch_lib_set_mail_server(&m, 0), 29u);
        // Added out of order, with the priority as part of each name, so the walk below can prove
        // that the list is sorted. These five also fill it, which the next call needs in order to
        // get 31.
        for (uint32_t p : {50u, 10u, 30u, 20u, 40u}) {
            m = mail_server(("s" + std::to_string(p)).c_str(), p);
            ASSERT_EQ(ch_lib_set_mail_server(&m, 1), 0u);
        }
        m = mail_server("sixth", 5);
        EXPECT_EQ(ch_lib_set_mail_server(&m, 1), 31u);
        m = mail_server("nowhere", 5);
        EXPECT_EQ(ch_lib_set_mail_server(&m, 0), 30u);
        // A name that is already configured is updated and not added, so this works although the
        // list is full. Moving s50 from priority 50 to 1 puts it ahead of s10.
        m = mail_server("s50", 1);  // a new priority moves it first
        EXPECT_EQ(ch_lib_set_mail_server(&m, 1), 0u);

        std::vector<std::string> order;
        // An empty cursor asks for the first server. Each successful call replaces the cursor with
        // the next one, and the first result other than 0 ends the loop.
        ch_mail_server cursor{};
        while (ch_lib_get_mail_server(&cursor) == 0) order.push_back(cursor.name);
        EXPECT_EQ(order, (std::vector<std::string>{"s50", "s10", "s20", "s30", "s40"}));
        // A server cursor has to match in both name and priority. The list has s10 with priority
        // 10, so 11 counts as an element that is gone: the answer is 5 and the buffer is kept.
        cursor = mail_server("s10", 11);  // configured name, other priority
        EXPECT_EQ(ch_lib_get_mail_server(&cursor), 5u);
        EXPECT_STREQ(cursor.name, "s10");
        EXPECT_EQ(cursor.priority, 11u);

        // Turned on first so that the next call has something to change: 256 & 0xff is 0, which
        // turns the service off. The output starts as true, so the false read back must have been
        // written.
        EXPECT_EQ(ch_lib_set_service_status(1), 0u);
        EXPECT_EQ(ch_lib_set_service_status(256), 0u);  // low 8 bits: disabled
        bool on = true;
        ASSERT_EQ(ch_lib_get_service_status(&on), 0u);
        EXPECT_FALSE(on);

        EXPECT_EQ(ch_lib_set_contact_email("me@here"), 0u);
        // Setting the value that is already stored gives 4 and not 0, so callers have to treat 4
        // as unchanged. A null text is refused with 26.
        EXPECT_EQ(ch_lib_set_contact_email("me@here"), 4u);
        EXPECT_EQ(ch_lib_set_contact_email(nullptr), 26u);

        char phone[32];
        std::memset(phone, 'x', sizeof phone);
        // The 21 characters sent are cut to 17, the plus sign and 16 digits. The terminator lands
        // in phone[17], so phone[18] must still hold the marker.
        ASSERT_EQ(ch_lib_set_phone_number("+12345678901234567890"), 0u);
        ASSERT_EQ(ch_lib_get_phone_number(phone), 0u);
        EXPECT_EQ(std::string(phone), "+1234567890123456");
        EXPECT_EQ(phone[18], 'x');

        char proxy[65];
        uint16_t port = 0;
        // The port is kept in 16 bits, so 70000 is stored as 70000 - 65536 = 4464 and the call
        // still answers 0.
        ASSERT_EQ(ch_lib_set_http_proxy("proxy.example", 70000), 0u);
        ASSERT_EQ(ch_lib_get_http_proxy(proxy, &port), 0u);
        EXPECT_STREQ(proxy, "proxy.example");
        EXPECT_EQ(port, 70000 & 0xffff);

        uint16_t level = 0;
        // Cut to 16 bits in the same way: 0x10004 becomes 4, which is accepted.
        ASSERT_EQ(ch_lib_set_data_privacy_level(0x10004), 0u);
        ASSERT_EQ(ch_lib_get_data_privacy_level(&level), 0u);
        EXPECT_EQ(level, 4);

        // Throttling is on after a fresh start, so the output begins as false to make the read
        // visible.
        bool throttle = false;
        ASSERT_EQ(ch_lib_get_event_throttle_status(&throttle), 0u);
        EXPECT_TRUE(throttle);
        EXPECT_EQ(ch_lib_set_event_throttle_status(0x100), 0u);  // low 8 bits: off
        ASSERT_EQ(ch_lib_get_event_throttle_status(&throttle), 0u);
        EXPECT_FALSE(throttle);
        // Gives 0 because the setting was just turned off. On a fresh service, where it still has
        // its default, the same call gives 4, as case 1415 expects.
        EXPECT_EQ(ch_lib_set_default_event_throttle_status(), 0u);
    });
}

// A walk's cursor: the first element for an empty one, 6 after the last,
// 5 when the cursor's element went away between calls (buffer kept).
TEST(Walks, NamesAddressesSubscriptionsServersStatistics) {
    in_started_service([] {
        char name[32] = "";
        ASSERT_EQ(ch_lib_get_profile_name(name), 0u);
        EXPECT_STREQ(name, kDuv);
        // The cursor now names the only profile, which is also the last one, so the walk is over.
        EXPECT_EQ(ch_lib_get_profile_name(name), 6u);

        ASSERT_EQ(ch_lib_add_profile("one"), 0u);
        ASSERT_EQ(ch_lib_add_profile("two"), 0u);
        // Puts the cursor back on the first profile, so the next call moves on to the one added
        // after it. Profiles are walked in the order they were added.
        std::strcpy(name, kDuv);
        ASSERT_EQ(ch_lib_get_profile_name(name), 0u);
        EXPECT_STREQ(name, "one");
        // Removes the very profile the cursor stands on. The walk cannot tell where to continue
        // and answers 5, and the caller has to begin again with an empty cursor.
        ASSERT_EQ(ch_lib_rm_profile("one"), 0u);
        EXPECT_EQ(ch_lib_get_profile_name(name), 5u);
        EXPECT_STREQ(name, "one");
        const std::string long_name = std::string(31, 't') + "wo-and-more";  // cut to 31
        // Renames the last profile to 31 letters, the longest name that fits the 32-byte cursor.
        // The longer text cut to 31 then equals it, so the walk finds its element and answers 6. A
        // mismatch would give 5.
        ASSERT_EQ(ch_lib_rename_profile("two", std::string(31, 't').c_str()), 0u);
        std::strncpy(name, long_name.c_str(), sizeof name - 1);
        // Needed because strncpy adds no terminator when the source is longer than the count it is
        // given.
        name[31] = '\0';
        EXPECT_EQ(ch_lib_get_profile_name(name), 6u);

        char addr[201] = "";
        // This transport already has a configured address, so the new one goes behind it and the
        // first read returns the older one. The second argument chooses between adding (true) and
        // removing (false).
        ASSERT_EQ(ch_lib_set_profile_addr(kDuv, true, 2, "https://two"), 0u);
        ASSERT_EQ(ch_lib_get_profile_addr(kDuv, 2, addr), 0u);
        EXPECT_STREQ(addr, "https://backend.invalid/its");
        ASSERT_EQ(ch_lib_set_profile_addr(kDuv, false, 2, "https://backend.invalid/its"), 0u);
        EXPECT_EQ(ch_lib_get_profile_addr(kDuv, 2, addr), 5u);
        // The word all removes every address of this transport. An empty cursor on an empty list
        // gives 6 and not 5, because there was no element to lose.
        ASSERT_EQ(ch_lib_set_profile_addr(kDuv, false, 2, "all"), 0u);
        addr[0] = '\0';
        EXPECT_EQ(ch_lib_get_profile_addr(kDuv, 2, addr), 6u);

        // A profile of its own is needed here, since the built-in one refuses subscription changes
        // with 21.
        ASSERT_EQ(ch_lib_add_profile("subs"), 0u);
        const ch_event_spec a = event_spec("a", "x"), b = event_spec("b", "y");
        ASSERT_EQ(ch_lib_set_profile_subscribe_event("subs", true, &a), 0u);
        ASSERT_EQ(ch_lib_set_profile_subscribe_event("subs", true, &b), 0u);
        ch_event_spec cursor{};
        ASSERT_EQ(ch_lib_get_profile_subscribe_event("subs", &cursor), 0u);
        // Compares the whole record, which works because event_spec zeroes it before filling it
        // in. The cursor has to come back identical to what was subscribed.
        EXPECT_EQ(std::memcmp(&cursor, &a, sizeof a), 0);
        ASSERT_EQ(ch_lib_set_profile_subscribe_event("subs", false, &a), 0u);
        EXPECT_EQ(ch_lib_get_profile_subscribe_event("subs", &cursor), 5u);
        EXPECT_EQ(std::memcmp(&cursor, &a, sizeof a), 0);

        ch_mail_server ms{};
        EXPECT_EQ(ch_lib_get_mail_server(&ms), 6u);
        const ch_mail_server m1 = mail_server("m1", 1), m2 = mail_server("m2", 2);
        ASSERT_EQ(ch_lib_set_mail_server(&m1, 1), 0u);
        ASSERT_EQ(ch_lib_set_mail_server(&m2, 1), 0u);
        ASSERT_EQ(ch_lib_get_mail_server(&ms), 0u);
        // The cursor still holds m1 when it is removed. Although m2 remains, the walk answers 5
        // and does not skip ahead, and the cursor keeps the old name.
        ASSERT_EQ(ch_lib_set_mail_server(&m1, 0), 0u);
        EXPECT_EQ(ch_lib_get_mail_server(&ms), 5u);
        EXPECT_STREQ(ms.name, "m1");

        ch_stats_entry e{};
        EXPECT_EQ(ch_lib_get_global_stats_entry(&e), 6u);
        EXPECT_EQ(e.key.event_type[0], '\0');
        // An empty profile name puts the entry in the global table, while subs gets a table of its
        // own. The two are read separately further down.
        doubles::add_stats_entry("", stats_entry("a", "b", 1));
        doubles::add_stats_entry("", stats_entry("c", "d", 2));
        doubles::add_stats_entry("subs", stats_entry("p", "q", 3));
        ASSERT_EQ(ch_lib_get_global_stats_entry(&e), 0u);
        EXPECT_STREQ(e.key.event_type, "a");
        EXPECT_EQ(e.key.transport_method, 2);
        EXPECT_EQ(e.success, 1u);
        EXPECT_NE(e.last_success.tv_sec, 0);
        // Clearing sets the counters and times to zero but keeps the entries. That is why the
        // cursor on a is still found and the walk goes on to c, now with success 0 and no last
        // success.
        ASSERT_EQ(ch_lib_clear_wob_stats(), 0u);
        ASSERT_EQ(ch_lib_get_global_stats_entry(&e), 0u);
        EXPECT_STREQ(e.key.event_type, "c");
        EXPECT_EQ(e.success, 0u);
        EXPECT_EQ(e.last_success.tv_sec, 0);
        EXPECT_EQ(ch_lib_get_global_stats_entry(&e), 6u);
        // No entry with this key was ever recorded, so the cursor is treated like one whose
        // element went away.
        ch_stats_entry stranger = stats_entry("zz", "", 0);
        EXPECT_EQ(ch_lib_get_global_stats_entry(&stranger), 5u);
        ch_stats_entry pe{};
        ASSERT_EQ(ch_lib_get_profile_stats_entry("subs", &pe), 0u);
        EXPECT_STREQ(pe.key.event_type, "p");
        pe = {};
        // An empty profile name is not an error here but selects the global table, so its first
        // entry a comes back instead of p.
        ASSERT_EQ(ch_lib_get_profile_stats_entry("", &pe), 0u);  // the global table
        EXPECT_STREQ(pe.key.event_type, "a");
    });
}

TEST(Profiles, AllAndDefaults) {
    in_started_service([] {
        // Only the built-in profile exists at this point, and all does not cover it, so nothing
        // changes and the answer is 4.
        EXPECT_EQ(ch_lib_rm_profile("all"), 4u);
        ASSERT_EQ(ch_lib_add_profile("one"), 0u);
        // Names are compared without regard to case, so ONE collides with one and gives 17.
        EXPECT_EQ(ch_lib_add_profile("ONE"), 17u);
        ASSERT_EQ(ch_lib_set_profile_msg_format("one", 2), 0u);
        // Resets the profiles to their defaults without removing the added one: its format goes
        // from 2 back to 0. The output starts at -1, so the 0 must have been written by the read.
        ASSERT_EQ(ch_lib_set_default_profile("all"), 0u);
        int32_t format = -1;
        ASSERT_EQ(ch_lib_get_profile_msg_format("one", &format), 0u);
        EXPECT_EQ(format, 0);
        // Now there is something to remove and the answer is 0. The profile one is gone (18),
        // while the built-in one is still there, and naming it directly is refused with 20.
        EXPECT_EQ(ch_lib_rm_profile("all"), 0u);
        bool duv = false;
        EXPECT_EQ(ch_lib_is_profile_duv("one", &duv), 18u);
        EXPECT_EQ(ch_lib_is_profile_duv(kDuv, &duv), 0u);
        EXPECT_EQ(ch_lib_rm_profile(kDuv), 20u);
    });
}

TEST(Statistics, DebugFlag) {
    in_started_service([] {
        ASSERT_EQ(ch_lib_set_debug_flag(7), 0u);
        int32_t flag = 0;
        ASSERT_EQ(ch_lib_get_debug_flag(&flag), 0u);
        EXPECT_EQ(flag, 7);
        // Read once through a client request and once directly, to show that the request changes
        // the flag the service itself uses.
        EXPECT_EQ(ch_get_debug_flag(), 7);
        ASSERT_EQ(ch_lib_set_debug_flag(4), 0u);
    });
}

TEST(Actions, SaveTestBackendTrustPool) {
    in_started_service([] {
        doubles::set_save_result(2);  // the document cannot be built: nothing stored
        EXPECT_EQ(ch_lib_save_nvconfig(), 2u);
        // The relative path works because the fixture has made a fresh temporary directory the
        // working directory, so no configuration from another test can be lying there.
        EXPECT_FALSE(std::filesystem::exists("ch_config"));
        doubles::set_save_result(0);
        EXPECT_EQ(ch_lib_save_nvconfig(), 0u);
        EXPECT_TRUE(std::filesystem::exists("ch_config"));
        // A document the platform cannot store is no success.
        std::filesystem::remove("ch_config");
        // A directory under the file's name makes the write fail although the document itself was
        // built. It has to be removed again before going on.
        std::filesystem::create_directory("ch_config");
        EXPECT_EQ(ch_lib_save_nvconfig(), 1u);
        std::filesystem::remove("ch_config");

        // The two reason bits combine to 4 + 8 = 12. The result is a failure on purpose, because
        // this output, unlike most reads, is copied out even then.
        doubles::set_test_profile_result(44, 4 | 8);
        uint16_t reasons = 0;
        EXPECT_EQ(ch_lib_ondemand_test_profile(nullptr, kDuv, &reasons), 44u);
        EXPECT_EQ(reasons, 12);  // written whatever the result
        EXPECT_EQ(last_service_call(), "ch_ondemand_test_profile((null),ZarvoDUV-1)");

        ch_backend_status status{};
        std::strcpy(status.reg_status, "registered");
        // Fills the tenth address as well, so the comparison of whole records below would notice a
        // reply that carries only the first ones.
        std::strcpy(status.notify_emails[9], "last@x");
        doubles::set_backend_status(0, status);
        ch_backend_request req{};
        std::strcpy(req.account_id, "acct");
        std::strcpy(req.password, "secret");
        ch_backend_status out{};
        ASSERT_EQ(ch_lib_request_backend_status(&req, &out), 0u);
        // The request record is also an output: its profile name gets filled in and its password
        // is replaced. A caller who needs the original password has to keep a copy.
        EXPECT_STREQ(req.profile_name, kDuv);  // changed in place
        EXPECT_STREQ(req.password, "scrambled");
        EXPECT_EQ(std::memcmp(&out, &status, sizeof out), 0);

        doubles::set_backend_status(34, status);
        ch_backend_status untouched;
        // Filled with 0x5a and not zeros, so that even a write of zeros on the failing path would
        // show up in the comparison.
        std::memset(&untouched, 0x5a, sizeof untouched);
        ch_backend_status out2 = untouched;
        EXPECT_EQ(ch_lib_request_backend_status(&req, &out2), 34u);
        EXPECT_EQ(std::memcmp(&out2, &untouched, sizeof out2), 0);

        // A null path gives the same 61 as the path that does not exist in case 4013.
        EXPECT_EQ(ch_lib_tp_import_private_bundle(nullptr), 61u);
    });
}

TEST(Signatures, Lists) {
    in_started_service([] {
        // Address 1 is a marker and is never dereferenced. An empty list is a success that gives a
        // null pointer and a count of 0, so both outputs must be overwritten.
        ds_base_info_t *base = reinterpret_cast<ds_base_info_t *>(1);
        uint32_t count = 9;
        ASSERT_EQ(ch_lib_ds_get_all_ds_base_info(&base, &count), 0u);
        EXPECT_EQ(base, nullptr);
        EXPECT_EQ(count, 0u);

        ds_dnld_stats_record_t periodic{}, ondemand{};
        ondemand.kind = 1;
        std::strcpy(periodic.kind_text, "Periodic");
        std::strcpy(ondemand.kind_text, "Ondemand");
        // The doubles' state can be set directly because client and service run in the same
        // process. The second record has kind 1 and the first keeps 0, so the order can be
        // checked.
        ds_state().dnld = {periodic, ondemand};
        ds_dnld_stats_record_t *dnld = nullptr;
        ASSERT_EQ(ch_lib_ds_get_dnld_stats(&dnld, &count), 0u);
        ASSERT_EQ(count, 2u);
        EXPECT_STREQ(dnld[0].kind_text, "Periodic");
        EXPECT_STREQ(dnld[1].kind_text, "Ondemand");
        // The list belongs to the caller, who releases it with a single free.
        std::free(dnld);

        // A reply whose blob is missing or shorter than count x record size
        // hands out nothing.
        void *raw = reinterpret_cast<void *>(1);
        // Code 1011 answers with a plain number and no blob, so reading it as a list of 88-byte
        // records has to fail with 2 instead of handing out a count without data.
        EXPECT_EQ(ch_lib_get_array_by_code(1011, 88, &raw, &count), 2u);  // a count, no blob
        EXPECT_EQ(raw, nullptr);
        EXPECT_EQ(count, 0u);
        // The two download records set above are still there and take 2 x 48 = 96 bytes. Claiming
        // 49 bytes per record needs 98, so the reply is too short and both outputs are cleared.
        EXPECT_EQ(ch_lib_get_array_by_code(3008, 49, &raw, &count), 2u);  // 2 x 48 < 2 x 49
        EXPECT_EQ(raw, nullptr);
        EXPECT_EQ(count, 0u);

        ds_state().base.resize(100);
        // The size 9 leaves room for eight characters and the terminator. Each id is its own
        // index, so base[99] reading 99 shows that the last record arrived in place.
        for (size_t i = 0; i < 100; ++i) std::snprintf(ds_state().base[i].id, 9, "%zu", i);
        ASSERT_EQ(ch_lib_ds_get_all_ds_base_info(&base, &count), 0u);
        ASSERT_EQ(count, 100u);
        EXPECT_STREQ(base[99].id, "99");
        std::free(base);

        // Makes the list operation itself fail. Its result reaches the caller, and the count left
        // at 100 by the previous read must drop to 0.
        ds_state().list_rc = 2;
        base = nullptr;
        EXPECT_EQ(ch_lib_ds_get_all_ds_base_info(&base, &count), 2u);
        EXPECT_EQ(base, nullptr);
        EXPECT_EQ(count, 0u);

        // Texts of different lengths, with the last element checked, so a mistake in where one
        // entry ends and the next begins would show.
        ds_state().env = {{"a", "1"}, {"bb", "22"}, {"ccc", "333"}};
        ch_lib_ds_env_var *vars = nullptr;
        ASSERT_EQ(ch_lib_ds_get_all_env_var(&vars, &count), 0u);
        ASSERT_EQ(count, 3u);
        EXPECT_STREQ(vars[2].name, "ccc");
        EXPECT_STREQ(vars[2].value, "333");
        std::free(vars);

        ds_prompt_value_t p{};
        std::strcpy(p.name, "n");
        // Two identical records on purpose: the count must be 2, since entries are passed on as
        // they are and not merged.
        ds_state().prompts = {p, p};
        ds_prompt_value_t *prompts = nullptr;
        ASSERT_EQ(ch_lib_ds_get_prompt_var("7", &prompts, &count), 0u);
        EXPECT_EQ(count, 2u);
        std::free(prompts);
    });
}

TEST(Signatures, ContentVerifyInstallDownload) {
    in_started_service([] {
        char *text = reinterpret_cast<char *>(1);
        // The last argument 7 is refused with 1 and the pointer keeps its marker. The list reads
        // behave differently and set their pointer to null on failure.
        EXPECT_EQ(ch_lib_ds_get_one_ds_content(&text, "7", 7), 1u);
        EXPECT_EQ(text, reinterpret_cast<char *>(1));
        ds_state().content = "the text";
        // On success the caller receives a text of its own, which it has to free.
        ASSERT_EQ(ch_lib_ds_get_one_ds_content(&text, "7", 0), 0u);
        EXPECT_STREQ(text, "the text");
        std::free(text);

        ds_prompt_value_t bad{};
        std::strcpy(bad.name, "known");
        std::strcpy(bad.value, "bad");
        // The record is both input and output: when the value is rejected, the explanation is
        // written into the caller's message field.
        EXPECT_EQ(ch_lib_ds_verify_prompt_var("7", &bad), 1030u);
        EXPECT_STREQ(bad.message, "known must be 1-10");
        // Copied from the rejected record, so it still carries the old message. Finding it empty
        // afterwards shows that a successful check clears it.
        ds_prompt_value_t good = bad;
        std::strcpy(good.value, "5");
        EXPECT_EQ(ch_lib_ds_verify_prompt_var("7", &good), 0u);
        EXPECT_EQ(good.message[0], '\0');
        ds_prompt_value_t stranger{};
        std::strcpy(stranger.name, "other");
        std::strcpy(stranger.message, "as it was");
        // An unknown name gives 1027 and leaves the message alone, unlike a rejected value, so
        // callers should not show the message for every failure.
        EXPECT_EQ(ch_lib_ds_verify_prompt_var("7", &stranger), 1027u);
        EXPECT_STREQ(stranger.message, "as it was");

        // A result of 1003 from the install operation is turned into 0 for the caller, while 1017
        // is passed on unchanged.
        ds_state().install_rc = 1003;
        EXPECT_EQ(ch_lib_ds_install_immediate("7"), 0u);
        ds_state().install_rc = 1017;
        EXPECT_EQ(ch_lib_ds_install_immediate("7"), 1017u);

        // Cleared first, so the empty list below proves that the null name was refused before any
        // operation was reached.
        doubles::clear_service_calls();
        EXPECT_EQ(ch_lib_ds_set_default_env_var(nullptr), 1u);
        EXPECT_TRUE(service_calls().empty());
    });
}

// Many threads read and change settings and walk profiles at once.
TEST(ClientApi, ManyThreads) {
    in_started_service([] {
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t, &bad] {
                // A name for each thread, p0 to p7, so no thread's add can collide with another's.
                // All of them begin with p, which the mail check below relies on.
                const std::string name = "p" + std::to_string(t);
                if (ch_lib_add_profile(name.c_str()) != 0) ++bad;
                for (int i = 0; i < 200; ++i) {
                    // Stays within the accepted range of 1 to 60. With t = 7 and i = 199 it is 1 +
                    // 248 % 60 = 9.
                    const int32_t limit = 1 + (t * 7 + i) % 60;
                    const uint32_t rc = ch_lib_set_rate_limit(limit);
                    // A result of 4 is no fault here, because another thread may have just set the
                    // same limit.
                    if (rc != 0 && rc != 4) ++bad;
                    int32_t got = 0;
                    // The value read may come from another thread, so only its range can be
                    // checked and not whether it equals limit.
                    if (ch_lib_get_rate_limit(&got) != 0 || got < 1 || got > 60) ++bad;
                    char mail[201];
                    if (ch_lib_set_contact_email(name.c_str()) > 4) ++bad;
                    // Whichever thread wrote last, the address is one of the names and starts with
                    // p. This thread has already set one, so it cannot be empty either.
                    if (ch_lib_get_contact_email(mail) != 0 || mail[0] != 'p') ++bad;
                    char cursor[32] = "";
                    // The loop body is empty because the call moves the cursor itself. No profile
                    // is removed during this test, so a walk loses no element, though others may
                    // be added while it runs.
                    while (ch_lib_get_profile_name(cursor) == 0) {
                    }
                    // Each thread changes its own profile and uses a new value in each round, from
                    // 1 to 200, so here nothing but 0 is accepted.
                    if (ch_lib_set_profile_msg_size_limit(name.c_str(), i + 1) != 0) ++bad;
                }
            });
        for (auto &th : threads) th.join();
        EXPECT_EQ(bad.load(), 0);
    });
}

}  // namespace
}  // namespace wob::test
