// The stored document as trace lines show it: the destinations lose their
// user-info, every other byte stays. The proxy and each mail server are one
// address, whatever their passwords hold; a profile's HTTP addresses a list.
#include <gtest/gtest.h>

#include <string>

#include "db/nvconfig_trace.h"

namespace {

using wob::db::nvconfig_for_trace;

TEST(NvconfigTrace, DestinationsLoseTheirUserInfoAndNothingElseChanges) {
    const std::string stored =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<call_home_nvconfig>\n"
        "<http_proxy_addr>pu:Summer9,Winter7@proxy.example</http_proxy_addr>\n"
        "<contact_email>ops:x@example.org</contact_email>\n"
        "<mail_server priority=\"1\">mu:Mail1pw,Letter2@smtp.example:25</mail_server>\n"
        "<mail_server priority=\"2\">smtp2.example</mail_server>\n"
        "<profile>\n<profile_email_addr_list>a:b@example.org,c@example.org,</profile_email_addr_list>\n"
        "<profile_http_addr_list>https://u:hpw@h1/p,http://h2/q@r,u2:h2pw@h3/,</profile_http_addr_list>\n"
        "</profile>\n<ds_var name=\"v\">k:v@w</ds_var>\n</call_home_nvconfig>\n";
    const std::string shown =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<call_home_nvconfig>\n"
        "<http_proxy_addr>proxy.example</http_proxy_addr>\n"
        "<contact_email>ops:x@example.org</contact_email>\n"
        "<mail_server priority=\"1\">smtp.example:25</mail_server>\n"
        "<mail_server priority=\"2\">smtp2.example</mail_server>\n"
        "<profile>\n<profile_email_addr_list>a:b@example.org,c@example.org,</profile_email_addr_list>\n"
        "<profile_http_addr_list>https://h1/p,http://h2/q@r,h3/,</profile_http_addr_list>\n"
        "</profile>\n<ds_var name=\"v\">k:v@w</ds_var>\n</call_home_nvconfig>\n";
    EXPECT_EQ(nvconfig_for_trace(stored.c_str()), shown);
    // An element left open at the end is masked up to the end.
    EXPECT_EQ(nvconfig_for_trace("<x>a</x><mail_server>u:pw@h"), "<x>a</x><mail_server>h");
    EXPECT_EQ(nvconfig_for_trace(nullptr), "");
}

}  // namespace
