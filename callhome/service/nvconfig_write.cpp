// Writing the persisted configuration document from the live database.
#include <wob/ch_ds.h>
#include <wob/ch_em.h>
#include <wob/ch_trace.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/xml/xml_escape.h"
#include "db/profile/address.h"
#include "db/config_record.h"
#include "db/nvconfig_trace.h"
#include "db/profile/profile.h"
#include "nvconfig.h"
#include "nvconfig_profile.h"

namespace {

// XML allows a declaration only at the very start of a document, so build_document writes this
// before the root element.
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr char kRoot[] = "call_home_nvconfig";

// The document being written, in one growing block. A failed allocation
// marks it failed; then nothing more is written and there is no document.
class Doc {
public:
    Doc() = default;
    // Not copyable, because two objects would free the same block.
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    ~Doc() { std::free(buf_); }

    void put(const char *s, std::size_t n) {
        // After a failure each write does nothing, so the functions below need no checks of their
        // own and the outcome is tested once, in release().
        if (failed_ || !room_for(n)) return;
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
    }
    void put(const char *s) { put(s, std::strlen(s)); }

    void open(const char *tag) {
        start(tag);
        put("\n");
    }
    void close(const char *tag) {
        put("</");
        put(tag);
        put(">\n");
    }
    // No line break follows the opening tag, unlike in open(), since a break would become part of
    // the value.
    void start(const char *tag) {
        put("<");
        put(tag);
        put(">");
    }
    void end(const char *tag) { close(tag); }
    void text(const char *tag, const char *value) {
        start(tag);
        escaped(value);
        end(tag);
    }
    void number(const char *tag, long long value) {
        // The longest long long, -9223372036854775808, takes 20 characters and a terminator.
        char digits[24];
        const int n = std::snprintf(digits, sizeof digits, "%lld", value);
        start(tag);
        put(digits, std::size_t(n));
        end(tag);
    }
    // Prints the 32 bits as a signed number, so 4294967295 becomes -1. The reader uses atoi, whose
    // int holds such a value, and casts it back to the same bits.
    void signed32(const char *tag, uint32_t value) { number(tag, static_cast<int32_t>(value)); }
    void boolean(const char *tag, bool value) {
        start(tag);
        put(value ? "True" : "False");
        end(tag);
    }
    void empty(const char *tag) {
        start(tag);
        end(tag);
    }
    void mail_server(const ch_mail_server &s) {
        char priority[16];
        std::snprintf(priority, sizeof priority, "%u", s.priority);
        put("<mail_server priority=\"");
        put(priority);
        put("\">");
        // Escaped like every other text: a '<' or '&' in a name would make
        // the reader refuse the whole document at the next start.
        escaped(s.name);
        end("mail_server");
    }
    void escaped(const char *s) {
        const std::size_t n = std::strlen(s);
        // The first call, without a buffer, only measures. The escaped text can be longer than n,
        // so room is made for the measured length before the second call writes it.
        const std::size_t length = wob::xml::escape(s, n, nullptr);
        if (failed_ || !room_for(length)) return;
        len_ += wob::xml::escape(s, n, buf_ + len_);
    }
    void fail() { failed_ = true; }
    // The text (free it), or null when anything failed.
    char *release() {
        // room_for(0) makes sure there is a block with a free byte for the terminator, even if
        // nothing was written.
        if (failed_ || !room_for(0)) return nullptr;
        buf_[len_] = '\0';
        char *out = buf_;
        // The caller owns the block from here on, so the destructor must not free it. Nothing may
        // be written to this object afterwards, because len_ and cap_ still describe the block
        // given away.
        buf_ = nullptr;
        return out;
    }

private:
    // Makes room for n more bytes and one for the terminator, which release() relies on. The size
    // doubles from 4096: with 4000 bytes used and 5000 to add, 9001 are needed and the block grows
    // to 16384.
    bool room_for(std::size_t n) {
        if (len_ + n + 1 <= cap_) return true;
        std::size_t cap = cap_ == 0 ? 4096 : cap_;
        while (cap < len_ + n + 1) cap *= 2;
        // Kept apart from buf_, since a failed realloc leaves the old block allocated and the
        // destructor still has to free it.
        char *grown = static_cast<char *>(std::realloc(buf_, cap));
        if (grown == nullptr) {
            failed_ = true;
            return false;
        }
        buf_ = grown;
        cap_ = cap;
        return true;
    }

    char *buf_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
    bool failed_ = false;
};

void write_globals(Doc &d) {
    // A reference to the live record and not a copy, which is why the database lock has to be held
    // throughout.
    const ch_config_record &db = *ch_get_database();
    d.boolean("call_home_service_enabled", db.service_status == 1);
    d.text("http_proxy_addr", db.http_proxy_addr);
    d.number("http_proxy_port", db.http_proxy_port);
    d.text("contact_email", db.contact_email);
    d.text("sender_from_addr", db.from_addr);
    d.text("reply_to_addr", db.reply_to_addr);
    d.text("phone_number", db.phone_number);
    d.text("street_addr", db.street_addr);
    d.text("customer_id", db.customer_id);
    d.text("contract_id", db.contract_id);
    d.text("site_id", db.site_id);
    d.signed32("rate_limit", db.rate_limit);
    d.number("data_privacy", db.data_privacy_level);
    d.boolean("event_throttle", ch_em_mgr_get_event_throttle_status() == 1);
    d.text("http_vrf_name", db.http_vrf);
    d.text("email_vrf_name", db.email_vrf);
    for (const ch_mail_server &s : db.mail_servers) {
        // The first empty name ends the list, so servers must be stored without gaps: one behind
        // an empty entry would not be written.
        if (s.name[0] == '\0') break;
        d.mail_server(s);
    }
}

// Every address of the transport, each followed by a comma.
void write_addr_list(Doc &d, const char *tag, ch_profile *p, uint16_t transport) {
    d.start(tag);
    // addr goes in empty on the first call and with the previous address on each later one, so it
    // must not be changed inside the loop. Two addresses a and b come out as "a,b,".
    char addr[201] = "";
    while (ch_get_profile_addr(p, transport, addr) == 0) {
        d.escaped(addr);
        d.put(",");
    }
    d.end(tag);
}

void write_subscription(Doc &d, const ch_event_spec &spec) {
    d.open("profile_event");
    d.text("event_type", spec.event_type);
    d.text("event_subtype", spec.event_subtype);
    d.number("event_subscribed_type", spec.event_subscribed_type);
    d.signed32("event_severity", spec.event_severity);
    d.text("event_param", spec.event_param);
    d.text("event_expand_part", spec.event_expand_part);
    // The reader subscribes when it meets this marker, so it has to stay behind the fields.
    d.empty("event_end");
    d.close("profile_event");
}

void write_profile(Doc &d, ch_profile *p) {
    const bool builtin = ch_is_profile_duv(p) != 0;
    d.open("profile");
    // The name goes first, because the reader skips settings that come before it.
    d.text("profile_name", wob::db::profile_name(p));
    d.boolean("profile_enabled", ch_get_profile_status(p) == 1);
    d.boolean("profile_anonymous", ch_get_profile_anonymous(p) == 1);
    d.number("profile_report_data", ch_get_profile_report_data(p));
    if (builtin) {
        // The built-in profile's format and limit are the platform's.
        d.empty("profile_msg_format");
        d.empty("profile_msg_size_limit");
    } else {
        d.signed32("profile_msg_format", ch_get_profile_msg_format(p));
        d.signed32("profile_msg_size_limit", ch_get_profile_msg_size_limit(p));
    }
    d.number("profile_transport_method", ch_get_profile_transport_method(p));
    write_addr_list(d, "profile_email_addr_list", p, CH_TRANSPORT_EMAIL);
    write_addr_list(d, "profile_http_addr_list", p, CH_TRANSPORT_HTTP);
    // The built-in profile's subscriptions are left out, so reading the document back subscribes
    // it to nothing.
    if (!builtin)
        wob::db::for_each_subscription(p, [&](const ch_event_spec &s) { write_subscription(d, s); });
    d.close("profile");
}

char *build_document() {
    Doc d;
    d.put(kDeclaration);
    d.open(kRoot);
    write_globals(d);
    wob::db::for_each_profile([&](ch_profile *p) { write_profile(d, p); });
    // The engine's part is already markup, so it goes in unescaped, inside the root element. The
    // block is freed here whether or not it could be added.
    char *ds = ch_ds_get_nvconfig();
    if (ds == nullptr)
        d.fail();  // the engine's settings would be lost
    else
        d.put(ds);
    std::free(ds);
    d.close(kRoot);
    d.put("\n");
    return d.release();
}

}  // namespace

// The caller owns the returned text. A null means that memory ran out or that the engine's part
// was missing.
char *ch_get_nvconfig(void) {
    char *text = build_document();
    if (text == nullptr) {
        CH_TRACE(DB, ERROR, "Fail to get nvconfig string");
        return nullptr;
    }
    CH_TRACE(DB, TRACE, "Get nvconfig string as\n%s", wob::db::nvconfig_for_trace(text).c_str());
    return text;
}
