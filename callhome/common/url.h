// Reading the parts of a URL that call-home cares about, without a full
// parse, and the one form in which trace lines show a destination. Built into
// libwob and, as it cannot reach libwob's inner names, libwob_pf.
#pragma once

#include <string>
#include <string_view>

namespace wob::common {

// The scheme (as written) before a ":/", as libcurl reads URLs ("http:/h",
// "http:///h" are http), or empty when there is none.
std::string_view url_scheme(std::string_view url);

// True when the URL's scheme is the given one, compared without case.
bool url_scheme_is(std::string_view url, std::string_view scheme);

// The URL with its user-info ("user:password@") removed, for trace lines,
// wherever libcurl would find one; where it is unclear, more is removed.
// Also for the addresses libcurl reads as URLs without a scheme: a proxy
// host, a mail server. Such an address loses all up to its last '@', and so
// does a URL whose authority holds a ':' (outside an IPv6 literal) before its
// first '/', '?' or '#' (a password led by digits, "http://u:12/pw@h").
// Where more than the user-info libcurl reads goes, "***@" stands in its
// place, after the host libcurl reads there and a ':' ("http://h:80/?c=a@b"
// shows "http://h:***@b"); none is kept where libcurl reads a password in
// the authority. A trace form masked again keeps its mark.
std::string url_for_trace(std::string_view url);

// url_for_trace of a C string that may be null (then "").
std::string url_for_trace(const char *url);

// A comma-separated list of URLs with url_for_trace applied to each piece;
// the commas stay where they are. Null gives "". Only for lists: a single
// address may hold a comma in its password.
std::string url_list_for_trace(const char *list);
std::string url_list_for_trace(std::string_view list);

// A free text of libcurl's (its error text, a line of its trace) with every
// address in it in url_for_trace's form: the quoted one, where libcurl
// writes it whole whatever it holds, and each piece between blanks. The line
// naming the user libcurl authenticates as shows that user whole.
std::string text_for_trace(std::string_view text);

}  // namespace wob::common
