// The text of one mail: Date and Message-ID lines, headers, body.
#include <wob/ch_pf_mail.h>
#include <wob/ch_trace.h>

#include "common/address_list.h"
#include "mail_internal.h"

#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

constexpr int kOk = 0;
constexpr int kError = 1;
constexpr int kNoMemory = 2;

// Appends bytes at *pos when they fit with the terminator; nothing is cut.
bool put(char **pos, size_t *left, std::string_view s) {
    if (s.size() >= *left) return false;
    std::memcpy(*pos, s.data(), s.size());
    *pos += s.size();
    **pos = '\0';
    *left -= s.size();
    return true;
}

bool put_line(char **pos, size_t *left, std::string_view label, std::string_view value) {
    if (label.size() + value.size() + 2 >= *left) return false;
    return put(pos, left, label) && put(pos, left, value) && put(pos, left, "\r\n");
}

// Day and month names must be English whatever locale the host set.
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// The local time now, formatted; 0 or 1 with the failure traced.
int local_time_text(const char *fmt, char *out, size_t size) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        CH_TRACE(TRANS, ERROR, "clock gettime failed");
        return kError;
    }
    tm local{};
    if (localtime_r(&now.tv_sec, &local) == nullptr) {
        CH_TRACE(TRANS, ERROR, "localtime failed");
        return kError;
    }
    const locale_t loc = c_locale();
    const size_t n = loc != static_cast<locale_t>(0) ? strftime_l(out, size, fmt, &local, loc)
                                                     : strftime(out, size, fmt, &local);
    if (n == 0) {
        CH_TRACE(TRANS, ERROR, "strftime returned 0");
        return kError;
    }
    return kOk;
}

// The host part of a Message-ID: host name, else domain name, else a word.
void id_host(char *host, size_t size, char *domain, size_t domain_size) {
    char name[256] = "";
    if (gethostname(name, sizeof name) != 0) name[0] = '\0';
    name[sizeof name - 1] = '\0';
    char dom[256] = "";
    if (getdomainname(dom, sizeof dom) != 0) dom[0] = '\0';
    dom[sizeof dom - 1] = '\0';
    std::snprintf(domain, domain_size, "%.64s", dom);
    if (name[0] != '\0')
        std::snprintf(host, size, "%.39s", name);
    else if (domain[0] != '\0')
        std::snprintf(host, size, "%s", domain);
    else
        std::snprintf(host, size, "CALL-HOME");
}

// Bytes that the header lines of these arguments can take, at most.
size_t header_room(const char *to, const char *from, const char *reply_to, const char *cc,
                   const char *subject) {
    const size_t to_len = std::strlen(to);
    // Each non-empty piece of to costs its bytes and "To: " CRLF; pieces are
    // at least one byte and a comma apart.
    return std::strlen(from) + std::strlen(reply_to) + std::strlen(cc) + std::strlen(subject) +
           to_len + 6 * (to_len / 2 + 1) + 64;
}

// Bytes that the body lines can take: CRLF for LF, and one CRLF more.
size_t body_room(const char *body) {
    const size_t len = std::strlen(body);
    return len + len / 2 + 8;
}

const char *or_empty(const char *s) { return s == nullptr ? "" : s; }

}  // namespace

WOB_PF_API int ch_pf_smtp_mail_fill_date(char **pos, size_t *left) {
    if (pos == nullptr || *pos == nullptr || left == nullptr) return kError;
    char when[64];
    if (local_time_text("%a, %d %b %Y %H:%M:%S %z", when, sizeof when) != kOk) return kError;
    CH_TRACE(TRANS, TRACE, "time string \"%s\"", when);
    // The blank before the line end is kept as the service has always sent it.
    char line[96];
    std::snprintf(line, sizeof line, "Date: %s \r\n", when);
    return put(pos, left, line) ? kOk : kError;
}

int wob::pf::fill_id(char **pos, size_t *left, int32_t mail_no) {
    if (pos == nullptr || *pos == nullptr || left == nullptr) return kError;
    char when[32];
    if (local_time_text("%Y%m%d%H%M%S%H", when, sizeof when) != kOk) return kError;
    // The number this mail took, less one: the first mail of a process shows 0000.
    char unique[48];
    std::snprintf(unique, sizeof unique, "%04x%s", static_cast<uint32_t>(mail_no) - 1u, when);
    CH_TRACE(TRANS, TRACE, "unique string \"%s\"", unique);
    char host[65];
    char domain[65];
    id_host(host, sizeof host, domain, sizeof domain);
    CH_TRACE(TRANS, TRACE, "unique id \"%s\", name \"%s\", domain \"%s\"", unique, host, domain);
    char line[160];
    std::snprintf(line, sizeof line, "Message-ID: <%s@%s>\r\n", unique, host);
    return put(pos, left, line) ? kOk : kError;
}

WOB_PF_API int ch_pf_smtp_mail_fill_header(char **pos, size_t *left, const char *to,
                                           const char *from, const char *reply_to,
                                           const char *cc, const char *subject) {
    if (pos == nullptr || *pos == nullptr || left == nullptr) return kNoMemory;
    to = or_empty(to);
    reply_to = or_empty(reply_to);
    cc = or_empty(cc);
    if (!put_line(pos, left, "From: ", or_empty(from))) return kNoMemory;
    if (*reply_to != '\0' && !put_line(pos, left, "Reply-To: ", reply_to)) return kNoMemory;
    bool fits = true;
    wob::common::for_each_address(to, wob::common::EmptyPiece::kSkip, [&](std::string_view piece) {
        return fits = put_line(pos, left, "To: ", piece);
    });
    if (!fits) return kNoMemory;
    if (*cc != '\0' && !put_line(pos, left, "Cc: ", cc)) return kNoMemory;
    if (!put_line(pos, left, "Subject: ", or_empty(subject))) return kNoMemory;
    return kOk;
}

WOB_PF_API int ch_pf_smtp_mail_fill_body(char **pos, size_t *left, const char *body) {
    if (pos == nullptr || *pos == nullptr || left == nullptr) return kNoMemory;
    if (!put(pos, left, "\r\n")) return kNoMemory;
    // Lines end in CRLF on the wire; libcurl stuffs a leading dot and ends the
    // data itself, so a "." line of the body cannot end it early.
    for (std::string_view rest = or_empty(body); !rest.empty();) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && !put_line(pos, left, "", line)) return kNoMemory;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return kOk;
}

int wob::pf::compose_mail(int32_t mail_no, const char *to, const char *from,
                          const char *reply_to, const char *cc, const char *subject,
                          const char *body, char **out) {
    if (out == nullptr) return kError;
    to = or_empty(to);
    from = or_empty(from);
    reply_to = or_empty(reply_to);
    cc = or_empty(cc);
    subject = or_empty(subject);
    body = or_empty(body);
    // Sized from what goes in, so that nothing is ever cut.
    size_t size = 512 + header_room(to, from, reply_to, cc, subject) + body_room(body);
    char *buf = static_cast<char *>(std::calloc(size, 1));
    if (buf == nullptr) {
        CH_TRACE(TRANS, ERROR, "failed to calloc, len %zu", size);
        return kNoMemory;
    }
    char *pos = buf;
    int rc = ch_pf_smtp_mail_fill_date(&pos, &size);
    if (rc != kOk) CH_TRACE(TRANS, ERROR, "failed to fill date, err %d", rc);
    if (rc == kOk) rc = wob::pf::fill_id(&pos, &size, mail_no);
    if (rc == kOk && (rc = ch_pf_smtp_mail_fill_header(&pos, &size, to, from, reply_to, cc,
                                                       subject)) != kOk)
        CH_TRACE(TRANS, ERROR, "failed to fill header, err %d", rc);
    if (rc == kOk && (rc = ch_pf_smtp_mail_fill_body(&pos, &size, body)) != kOk)
        CH_TRACE(TRANS, ERROR, "failed to fill body, err %d", rc);
    if (rc != kOk) {
        std::free(buf);
        return rc;
    }
    CH_TRACE(TRANS, TRACE, "buf size left %zu", size);
    *out = buf;
    return kOk;
}

// The exported stages show the number the next mail will take, as a mail
// composed now would.
WOB_PF_API int ch_pf_smtp_mail_fill_id(char **pos, size_t *left) {
    return wob::pf::fill_id(pos, left, wob::pf::next_mail_number());
}

WOB_PF_API int ch_pf_smtp_compose_mail(const char *to, const char *from, const char *reply_to,
                                       const char *cc, const char *subject, const char *body,
                                       char **out) {
    return wob::pf::compose_mail(wob::pf::next_mail_number(), to, from, reply_to, cc, subject,
                                 body, out);
}
