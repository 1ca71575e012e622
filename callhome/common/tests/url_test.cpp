// The URL pieces call-home reads: the scheme, and the user-info that trace
// lines leave out.
#include "common/url.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using wob::common::text_for_trace;
using wob::common::url_for_trace;
using wob::common::url_list_for_trace;
using wob::common::url_scheme_is;

// A URL is shown as a one-piece list is: each piece without its user-info,
// the commas where they were; a single address holding a comma is one piece.
// A trace form masked again stays as it is.
TEST(Url, TraceFormDropsTheUserInfoOfEachPiece) {
    struct Case {
        const char *text, *shown;
        const char *single = nullptr;  // url_for_trace's form, where it differs
    };
    const Case cases[] = {
        {"https://host/p", "https://host/p"},
        {"https://user:pw@host:8443/p", "https://host:8443/p"},
        {"http://user@host", "http://host"},
        {"http://u:p@ss@host/x", "http://host/x"},
        {"http://user@host/a@b", "http://host/a@b"},
        {"http://u:pa?ss@host/x", "http://u:***@host/x"},
        {"user:pw@host/x", "host/x"},
        {"http://host/a@b", "http://host/a@b"},
        // libcurl takes one to three slashes after the scheme, and a scheme
        // may begin with a digit.
        {"http:///u:pw@h/x", "http:///h/x"},
        {"http:/u:pw@h/x", "http:/h/x"},
        {"1a:///u:p@h", "1a:///h"},
        {"http://u@/v:p@h", "http:///h"},
        {"http:u:pw@h/x", "h/x"},
        // The authority ends at '/', '?' or '#': an '@' after it names no host.
        {"http://host?x=a@b", "http://host?x=a@b"},
        {"http://host#a@b", "http://host#a@b"},
        {"http://u:p@[::1]:8/", "http://[::1]:8/"},
        // An IPv6 literal's ':' are its host's.
        {"http://[::1]/a@b", "http://[::1]/a@b"},
        // ... unless what stands before it holds a ':': a password holding a
        // '/', '?' or '#', which libcurl reads as a port and a path, or
        // refuses. All up to the last '@' goes, a mark in its place: what is
        // left is not the whole destination. The host libcurl reads (the text
        // before the first ':', or the IPv6 literal) stays ahead of the mark.
        {"http://127.0.0.1:8080/submit?contact=ops@example.org", "http://127.0.0.1:***@example.org"},
        {"http://[::1]:8080/a?c=ops@example.org", "http://[::1]:***@example.org"},
        {"http://[fe80::1%25eth0]:80/a@b", "http://[fe80::1%25eth0]:***@b"},
        {"http://puser:12/s3cretPW@h", "http://puser:***@h"},
        {"http://puser:12/s3cretPW@127.0.0.1:3128/ok", "http://puser:***@127.0.0.1:3128/ok"},
        {"http://puser:34/pr0xyPW@127.0.0.1", "http://puser:***@127.0.0.1"},
        {"HTTPS:///puser:12?pw@h", "HTTPS:///puser:***@h"},
        {"http://host:8080/a@b", "http://host:***@b"},
        {"http://h:8080/a@b/c@d", "http://h:***@d"},
        {"http://u@h:8080/a@b", "http://h:***@b"},
        {"http://u:p/w@h/x", "http://u:***@h/x"},
        {"http://u:p#w@h/x?e=a@b", "http://u:***@b"},
        {"http://[u:p/w@h/", "http://[u:***@h/"},
        // A password libcurl reads in the authority may begin a longer one
        // ("p@ss/w"): no host stays.
        {"https://user:pw@host:8443/p?q=a@b", "https://***@b"},
        {"http://u:p@ss/w@h", "http://***@h"},
        // The mark is the trace form's own: masked again, it stays; one that
        // hides nothing more is masked as any user-info.
        {"http://***@127.0.0.1", "http://***@127.0.0.1"},
        {"http://127.0.0.1:***@example.org", "http://127.0.0.1:***@example.org"},
        {"***@h", "***@h"},
        {"***@h/p:w@k", "h:***@k"},
        {"http://u:p:***@h", "http://h"},
        {"http://a@b:***@h", "http://h"},
        {"http://h:***@k/p?q=a@b", "http://***@b"},
        // No scheme libcurl reads, one meant: a blank or tab before it, a
        // character outside the scheme alphabet. The authority after its
        // slashes loses its user-info.
        {" http://user:pw@host/x", " http://host/x"},
        {"\thttp://user:pw@host/x", "\thttp://host/x"},
        {"h_ttp://u:pw@h/x", "h_ttp://h/x"},
        {"ht tp://u:pw@h", "ht tp://h"},
        {"h_ttp:/u:pw@h", "h_ttp:/h"},
        {" http://u:p/w@h/x", " http://u:***@h/x"},
        {"//u:pw@h/x", "//h/x"},
        {" http://host/a@b", " http://host/a@b"},
        // ... unless what comes before the slashes holds the user-info.
        {"u:p//w@h/x", "u:***@h/x"},
        // With no scheme, read or meant, all up to the last '@' goes, even
        // where libcurl reads a host and port before the '/'.
        {"puser:12/s3cretPW@127.0.0.1:3128", "puser:***@127.0.0.1:3128"},
        {"puser:34/x/s3cretPW@127.0.0.1", "puser:***@127.0.0.1"},
        {"u@h/p:w@k:25", "h:***@k:25"},
        {"@a://u:pw@host/x", "a:***@host/x"},
        {"host/a@b", "host:***@b"},
        {"", ""},
        {"http://u:p@a/x,https://b/,", "http://a/x,https://b/,"},
        {",,u:p@c,", ",,c,", "c,"},
        // A password holding a comma: a proxy or a mail server is one address.
        {"puser:Summer9,Winter7@127.0.0.1", "puser:Summer9,127.0.0.1", "127.0.0.1"},
        {"http://puser:Autumn3,Spring5@127.0.0.1:3128", "http://puser:Autumn3,127.0.0.1:3128", "http://127.0.0.1:3128"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(url_list_for_trace(c.text), c.shown) << c.text;
        EXPECT_EQ(url_list_for_trace(c.shown), c.shown) << c.text;
        const char *single = c.single != nullptr ? c.single : c.shown;
        EXPECT_EQ(url_for_trace(c.text), single) << c.text;
        EXPECT_EQ(url_for_trace(single), single) << c.text;
    }
    EXPECT_EQ(url_for_trace(static_cast<const char *>(nullptr)), "");
    EXPECT_EQ(url_list_for_trace(static_cast<const char *>(nullptr)), "");
}

// libcurl's error texts and trace lines: the address it quotes is one
// whatever it holds, any other stands between blanks.
TEST(Url, TextFormDropsTheUserInfoOfEachAddress) {
    struct Case {
        const char *text, *shown;
    };
    const Case cases[] = {
        {"Unsupported proxy scheme for 'ftp://puser:pw@127.0.0.1'", "Unsupported proxy scheme for 'ftp://127.0.0.1'"},
        {"Unsupported proxy syntax in 'puser:pw@127.0.0.1:70000'", "Unsupported proxy syntax in '127.0.0.1:70000'"},
        {"Unsupported proxy syntax in 'http://puser:12/pw@127.0.0.1:70000'", "Unsupported proxy syntax in 'http://puser:***@127.0.0.1:70000'"},
        {"Unsupported proxy syntax in 'puser:12/pw@127.0.0.1:70000'", "Unsupported proxy syntax in 'puser:***@127.0.0.1:70000'"},
        {"Unsupported proxy syntax in 'http://puser:p w@127.0.0.1'", "Unsupported proxy syntax in 'http://127.0.0.1'"},
        {"Unsupported proxy syntax in ' http://puser:pw@127.0.0.1'", "Unsupported proxy syntax in ' http://127.0.0.1'"},
        {"Unsupported proxy syntax in 'puser:p'w x@h'\n", "Unsupported proxy syntax in 'h'\n"},
        {"Uses proxy env variable http_proxy == \"http://u:p\"w@h:3128\"\n", "Uses proxy env variable http_proxy == \"http://h:3128\"\n"},
        {"proxy u:p@h, then http://a:b@k/x@y and 'c:d@m'", "proxy h, then http://***@y and 'm'"},
        {"Connected to 127.0.0.1 (127.0.0.1) port 8080 (#0)\n", "Connected to 127.0.0.1 (127.0.0.1) port 8080 (#0)\n"},
        // The line naming the user libcurl authenticates as quotes a user
        // name alone: shown whole ...
        {"Server auth using Basic with user 'puser'\n", "Server auth using Basic with user 'puser'\n"},
        {"Server auth using Basic with user 'ops@example.org'\n", "Server auth using Basic with user 'ops@example.org'\n"},
        {"Proxy auth using Basic with user 'proxyuser@corp.example'", "Proxy auth using Basic with user 'proxyuser@corp.example'"},
        {"Server auth using AWS_SIGV4 with user 'a b:c@d'\n", "Server auth using AWS_SIGV4 with user 'a b:c@d'\n"},
        {"Server auth using Basic with user ''\n", "Server auth using Basic with user ''\n"},
        // ... but only in that line whole: anything else in its shape is
        // masked as any text.
        {"Server auth using Basic with user 'puser' http://u:pw@h/x'\n", "Server auth using Basic with user 'puser' http://h/x'\n"},
        {"Server auth using Basic with user 'u:pw@h' \n", "Server auth using Basic with user 'h' \n"},
        {"Server auth using Basic with user 'u:pw@h'\nx", "Server auth using Basic with user 'h'\nx"},
        {"Proxy auth using Basic with user 'u:pw@h\r'\n", "Proxy auth using Basic with user 'h\r'\n"},
        {"Server auth using u:pw@h with user 'puser'\n", "Server auth using h with user 'puser'\n"},
        {" Server auth using Basic with user 'u:pw@h'\n", " Server auth using Basic with user 'h'\n"},
        {"Server auth using  with user 'u:pw@h'\n", "Server auth using  with user 'h'\n"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(text_for_trace(c.text), c.shown) << c.text;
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
