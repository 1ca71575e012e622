// The URL pieces call-home reads: the scheme, and the user-info that trace
// lines leave out.
#include "common/url.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using wob::common::url_for_trace;
using wob::common::url_list_for_trace;
using wob::common::url_scheme_is;

// A URL is shown as a one-piece list is: each piece without its user-info,
// the commas where they were.
TEST(Url, TraceFormDropsTheUserInfoOfEachPiece) {
    struct Case {
        const char *text, *shown;
    };
    const Case cases[] = {
        {"https://host/p", "https://host/p"},
        {"https://user:pw@host:8443/p?q=a@b", "https://host:8443/p?q=a@b"},
        {"http://user@host", "http://host"},
        {"http://u:p@ss@host/x", "http://host/x"},
        {"http://u:pa?ss@host/x", "http://host/x"},
        {"user:pw@host/x", "host/x"},
        {"http://host/a@b", "http://host/a@b"},
        // libcurl takes one to three slashes after the scheme, and a scheme
        // may begin with a digit.
        {"http:///u:pw@h/x", "http:///h/x"},
        {"http:/u:pw@h/x", "http:/h/x"},
        {"1a:///u:p@h", "1a:///h"},
        {"http:u:pw@h/x", "h/x"},
        // The authority ends at '/', '?' or '#': an '@' after it names no host.
        {"http://host?x=a@b", "http://host?x=a@b"},
        {"http://host#a@b", "http://host#a@b"},
        {"http://[::1]:80/a@b", "http://[::1]:80/a@b"},
        {"http://u:p@[::1]:8/", "http://[::1]:8/"},
        // A '/', '?' or '#' in a password: libcurl refuses the URL, the trace
        // shows it anyway.
        {"http://u:p/w@h/x", "http://h/x"},
        {"http://u:p#w@h/x?e=a@b", "http://h/x?e=a@b"},
        {"http://[u:p/w@h/", "http://h/"},
        {"@a://u:pw@host/x", "a://host/x"},
        {"", ""},
        {"http://u:p@a/x,https://b/,", "http://a/x,https://b/,"},
        {",,u:p@c,", ",,c,"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(url_list_for_trace(c.text), c.shown) << c.text;
        if (std::string_view(c.text).find(',') == std::string_view::npos) {
            EXPECT_EQ(url_for_trace(c.text), c.shown) << c.text;
        }
    }
    EXPECT_EQ(url_for_trace(static_cast<const char *>(nullptr)), "");
    EXPECT_EQ(url_list_for_trace(static_cast<const char *>(nullptr)), "");
}

TEST(Url, SchemeIsComparedWithoutCase) {
    struct Case {
        const char *url;
        bool https;
    };
    const Case cases[] = {
        {"https://h/", true}, {"HTTPS://h/", true}, {"HtTpS://h/", true}, {"http://h/", false},
        {"httpsx://h/", false}, {"https:/h/", true}, {"https:///h/", true}, {"https:h/", false}, {"xhttps://h/", false}, {"h/https://", false},
    };
    for (const Case &c : cases) EXPECT_EQ(url_scheme_is(c.url, "https"), c.https) << c.url;
}

}  // namespace
