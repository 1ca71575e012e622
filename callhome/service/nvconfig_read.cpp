// Reading the persisted configuration document back into the database.
#include <wob/ch_em.h>
#include <wob/ch_trace.h>
#include <wob/fh_xml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "common/address_list.h"
#include "db/profile/address.h"
#include "db/config_record.h"
#include "db/mandatory.h"
#include "db/nvconfig_trace.h"
#include "db/profile/profile.h"
#include "db/profile/subscription.h"
#include "nvconfig.h"

namespace {


// Handed to the handlers as their context pointer for one parse. profile stays null until a
// profile_name has been accepted, and pending gathers the fields of one subscription until its
// event_end arrives.
struct ParseCtx {
    ch_profile *profile;
    ch_event_spec pending;
};

ParseCtx &ctx_of(void *c) { return *static_cast<ParseCtx *>(c); }

// At most N characters of the element's content, terminated.
template <std::size_t N>
struct Value {
    // One character more than N, so that content of exactly N characters still gets its
    // terminator.
    char text[N + 1];
    std::size_t len;
    // Longer content is cut to its first N characters, not refused: with N = 64, a customer id of
    // 70 characters keeps the first 64.
    explicit Value(const fh_element *e) : len(std::min<std::size_t>(e->content_length, N)) {
        std::memcpy(text, e->content, len);
        text[len] = '\0';
    }
    bool empty() const { return len == 0; }
    // Text that does not start with a number, the empty text included, gives 0, so callers cannot
    // tell a missing value from a written 0.
    int number() const { return std::atoi(text); }
};

// A leading part of "True" (the empty text included) or of "False".
bool read_bool(const fh_element *e, bool *out) {
    // The length is checked before Value cuts the content. Without this, "Falsehood" would be cut
    // to "False" and accepted.
    if (e->content_length > 5) return false;
    const Value<5> v(e);
    // Comparing only v.len characters is what accepts a leading part: "Tr" matches on two
    // characters, and the empty text matches on none and so reads as true. Case matters, so "true"
    // is refused.
    if (v.len <= 4 && std::strncmp("True", v.text, v.len) == 0) {
        *out = true;
        return true;
    }
    // Reached by five-character texts and by shorter ones that do not begin "True", such as "F" or
    // "Fal".
    if (std::strncmp("False", v.text, v.len) == 0) {
        *out = false;
        return true;
    }
    return false;
}

// A text that read_bool refuses is traced and the setter is not called, so the setting keeps its
// value. The handler returns 0 in either case, and the setter's own result goes to the trace
// alone.
#define CH_BOOL_HANDLER(fn, kind, setter)                                  \
    int fn(fh_dom *, fh_iterator *, fh_element *e, void *) {               \
        bool on = false;                                                   \
        if (!read_bool(e, &on)) {                                          \
            CH_TRACE(DB, ERROR, "Invalid " kind);                          \
            return 0;                                                      \
        }                                                                  \
        const int rc = setter(on ? 1 : 0);                                 \
        CH_TRACE(DB, TRACE, "Set " kind " done, rc %d", rc);               \
        return 0;                                                          \
    }
// An empty element turns these two settings on, because read_bool takes the empty text as true.
// The text settings below differ: there an empty element changes nothing.
CH_BOOL_HANDLER(on_service_enabled, "service status", ch_set_service_status)
CH_BOOL_HANDLER(on_event_throttle, "event throttle status", ch_em_mgr_set_event_throttle_status)
#undef CH_BOOL_HANDLER

// A text setting; an empty element keeps the current value.
#define CH_TEXT_HANDLER(fn, max, words, setter)                     \
    int fn(fh_dom *, fh_iterator *, fh_element *e, void *) {        \
        const Value<max> v(e);                                      \
        if (v.empty()) return 0;                                    \
        const int rc = setter(v.text);                              \
        CH_TRACE(DB, TRACE, "Set " words " done, rc %d", rc);       \
        return 0;                                                   \
    }
CH_TEXT_HANDLER(on_proxy_addr, 64, "http proxy addr", ch_set_http_proxy_addr)
CH_TEXT_HANDLER(on_contact_email, 200, "contact email", ch_set_contact_email)
CH_TEXT_HANDLER(on_from_addr, 200, "sender from addr", ch_set_from_addr)
CH_TEXT_HANDLER(on_reply_to_addr, 200, "reply-to addr", ch_set_reply_to_addr)
CH_TEXT_HANDLER(on_phone_number, 17, "phone number", ch_set_phone_number)
CH_TEXT_HANDLER(on_street_addr, 200, "street addr", ch_set_street_addr)
CH_TEXT_HANDLER(on_customer_id, 64, "customer id", ch_set_customer_id)
CH_TEXT_HANDLER(on_contract_id, 64, "contract id", ch_set_contract_id)
CH_TEXT_HANDLER(on_site_id, 200, "site id", ch_set_site_id)
CH_TEXT_HANDLER(on_http_vrf, 255, "http vrf", ch_set_http_vrf)
CH_TEXT_HANDLER(on_email_vrf, 255, "email vrf", ch_set_email_vrf)
#undef CH_TEXT_HANDLER

#define CH_NUMBER_HANDLER(fn, max, words, setter, type)            \
    int fn(fh_dom *, fh_iterator *, fh_element *e, void *) {       \
        const int rc = setter(static_cast<type>(Value<max>(e).number())); \
        CH_TRACE(DB, TRACE, "Set " words " done, rc %d", rc);      \
        return 0;                                                  \
    }
CH_NUMBER_HANDLER(on_proxy_port, 16, "http proxy port", ch_set_http_proxy_port, uint16_t)
CH_NUMBER_HANDLER(on_rate_limit, 32, "rate limit", ch_set_rate_limit, uint32_t)
CH_NUMBER_HANDLER(on_data_privacy, 16, "data privacy level", ch_set_data_privacy_level, uint16_t)
#undef CH_NUMBER_HANDLER

int on_mail_server(fh_dom *, fh_iterator *, fh_element *e, void *) {
    // Zeroed first, so a server without a priority attribute is stored with priority 0.
    ch_mail_server entry{};
    const Value<sizeof entry.name - 1> name(e);
    // The extra byte is the terminator. It fits because name was limited to one character less
    // than the field.
    std::memcpy(entry.name, name.text, name.len + 1);
    for (const fh_attr *a = e->attributes; a != nullptr; a = a->next)
        if (a->name != nullptr && std::strcmp(a->name, "priority") == 0 && a->value != nullptr) {
            // A bounded copy: at most 32 characters of the attribute value are looked at.
            char priority[33];
            std::snprintf(priority, sizeof priority, "%s", a->value);
            entry.priority = static_cast<uint32_t>(std::atoi(priority));
        }
    const int rc = ch_set_mail_server(&entry, 1);
    CH_TRACE(DB, TRACE, "Set mail server done, rc %d", rc);
    return 0;
}

// Forgets the profile before this one. If the new profile has no usable name, its settings then
// find no current profile and are skipped, and do not land on the previous profile.
int on_profile(fh_dom *, fh_iterator *, fh_element *, void *c) {
    ctx_of(c).profile = nullptr;
    return 0;
}

// Chooses the profile that the elements after it apply to, so the name has to come before the
// other settings of a profile. The built-in profile is looked up and not added; any other name is
// added first and then looked up.
int on_profile_name(fh_dom *, fh_iterator *, fh_element *e, void *c) {
    const Value<31> name(e);
    // The current profile remains the null that on_profile left, so the rest of this profile is
    // skipped with a trace for each setting.
    if (name.empty()) return 0;
    ParseCtx &ctx = ctx_of(c);
    if (ch_is_profile_name_duv(name.text)) {
        CH_TRACE(DB, TRACE, "Deal with DUV profile");
        ctx.profile = ch_get_profile(name.text);
        return 0;
    }
    const int rc = ch_add_profile(name.text);
    CH_TRACE(DB, TRACE, "Add profile \"%s\" done, rc %d", name.text, rc);
    // After a failed add there is no current profile, even if one of that name could be found, so
    // its settings and subscriptions are dropped.
    ctx.profile = rc == 0 ? ch_get_profile(name.text) : nullptr;
    return 0;
}

// The handlers of one profile's settings: nothing without a current profile.
#define CH_PROFILE_HANDLER(fn, what)                                 \
    int fn##_apply(ch_profile *profile, const fh_element *e);        \
    int fn(fh_dom *, fh_iterator *, fh_element *e, void *c) {        \
        ch_profile *profile = ctx_of(c).profile;                     \
        if (profile == nullptr) {                                    \
            CH_TRACE(DB, ERROR, "No current profile to parse " what "."); \
            return 0;                                                \
        }                                                            \
        return fn##_apply(profile, e);                               \
    }                                                                \
    int fn##_apply(ch_profile *profile, const fh_element *e)

// Shared by the two on/off settings of a profile; what only names the setting in the traces.
// Invalid text leaves the flag as it is, while an empty element sets it to 1.
int apply_profile_flag(ch_profile *profile, const fh_element *e, const char *what,
                       int (*setter)(ch_profile *, uint8_t)) {
    bool on = false;
    if (!read_bool(e, &on)) {
        CH_TRACE(DB, ERROR, "Invalid profile %s", what);
        return 0;
    }
    const int rc = setter(profile, on ? 1 : 0);
    CH_TRACE(DB, TRACE, "Set profile %s done, rc %d", what, rc);
    return 0;
}

CH_PROFILE_HANDLER(on_profile_enabled, "status") {
    return apply_profile_flag(profile, e, "status", ch_set_profile_status);
}

CH_PROFILE_HANDLER(on_profile_anonymous, "anonymous") {
    return apply_profile_flag(profile, e, "anonymous", ch_set_profile_anonymous);
}

CH_PROFILE_HANDLER(on_profile_report_data, "report data") {
    // Only the lowest bit is kept: 3 is stored as 1, and 2 as 0.
    const auto bits = static_cast<uint16_t>(Value<16>(e).number() & 1);
    const int rc = ch_set_profile_report_data(profile, bits);
    CH_TRACE(DB, TRACE, "Set profile report data done, rc %d", rc);
    return 0;
}

CH_PROFILE_HANDLER(on_profile_msg_format, "msg format") {
    const int format = Value<32>(e).number();
    // Formats 0 to 2 are accepted and others leave the profile's format alone. An empty element,
    // which the writer produces for the built-in profile, reads as 0 and so passes this check and
    // reaches the setter.
    if (format < 0 || format > 2) {
        CH_TRACE(DB, ERROR, "Invalid msg format %d", format);
        return 0;
    }
    const int rc = ch_set_profile_msg_format(profile, uint32_t(format));
    CH_TRACE(DB, TRACE, "Set profile msg format done, rc %d", rc);
    return 0;
}

CH_PROFILE_HANDLER(on_profile_msg_size_limit, "msg size limit") {
    // The writer prints this limit as a signed number, so a negative text is expected here. The
    // cast turns it back into the large unsigned value it came from.
    const auto limit = static_cast<uint32_t>(Value<32>(e).number());
    const int rc = ch_set_profile_msg_size_limit(profile, limit);
    CH_TRACE(DB, TRACE, "Set profile msg size limit done, rc %d", rc);
    return 0;
}

CH_PROFILE_HANDLER(on_profile_transport, "transport method") {
    // Keeps the low 16 bits of the number, so 65537 would be stored as 1.
    const auto bits = static_cast<uint16_t>(Value<16>(e).number());
    const int rc = ch_set_profile_transport_method(profile, bits);
    CH_TRACE(DB, TRACE, "Set profile transport method done, rc %d", rc);
    return 0;
}

// Replaces the addresses of one transport by the comma-terminated list.
int apply_addr_list(ch_profile *profile, const fh_element *e, uint16_t transport) {
    // This test must stay ahead of the removal: an empty list leaves the profile's addresses alone
    // instead of deleting them.
    if (e->content_length == 0) return 0;
    ch_rm_profile_all_addr(profile, transport);
    const std::string_view list(e->content, std::size_t(e->content_length));
    wob::common::for_each_address(list, wob::common::EmptyPiece::kSkip, [&](std::string_view piece) {
        char addr[256];
        // An address has to leave room for its terminator, so 255 characters are the most
        // accepted. A longer one is skipped whole, since a cut address would name a different
        // destination. The callback returns true here just as it does after an address it has
        // passed on.
        if (piece.size() >= sizeof addr) {
            CH_TRACE(DB, ERROR, "Skip an address of %zu characters.", piece.size());
            return true;
        }
        // string_view::copy writes no terminator, hence the next line.
        piece.copy(addr, piece.size());
        addr[piece.size()] = '\0';
        const int rc = ch_set_profile_addr(profile, 1, transport, addr);
        CH_TRACE(DB, TRACE, "Add profile addr done, rc %d", rc);
        return true;
    });
    return 0;
}

CH_PROFILE_HANDLER(on_email_addr_list, "email addr list") {
    return apply_addr_list(profile, e, CH_TRANSPORT_EMAIL);
}
CH_PROFILE_HANDLER(on_http_addr_list, "http addr list") {
    return apply_addr_list(profile, e, CH_TRANSPORT_HTTP);
}
#undef CH_PROFILE_HANDLER

// Starts a subscription from zero, so that a field missing from this one does not keep the value
// of the subscription before it.
int on_profile_event(fh_dom *, fh_iterator *, fh_element *, void *c) {
    ctx_of(c).pending = ch_event_spec{};
    return 0;
}

// N is deduced from the field, so each field sets its own limit of N - 1 characters. An empty
// element leaves an empty string.
template <std::size_t N>
void take_spec_text(char (&field)[N], const fh_element *e) {
    const Value<N - 1> v(e);
    std::memcpy(field, v.text, v.len + 1);
}

int on_event_type(fh_dom *, fh_iterator *, fh_element *e, void *c) {
    take_spec_text(ctx_of(c).pending.event_type, e);
    return 0;
}
int on_event_subtype(fh_dom *, fh_iterator *, fh_element *e, void *c) {
    take_spec_text(ctx_of(c).pending.event_subtype, e);
    return 0;
}
int on_event_param(fh_dom *, fh_iterator *, fh_element *e, void *c) {
    take_spec_text(ctx_of(c).pending.event_param, e);
    return 0;
}
int on_event_expand_part(fh_dom *, fh_iterator *, fh_element *e, void *c) {
    take_spec_text(ctx_of(c).pending.event_expand_part, e);
    return 0;
}

int on_event_subscribed_type(fh_dom *, fh_iterator *, fh_element *e, void *c) {
    int kind = Value<16>(e).number();
    // Exactly one of the three values is accepted. A sum such as 3, or the 0 that an empty element
    // gives, becomes 1, and the subscription is kept.
    if (kind != 1 && kind != 2 && kind != 4) {
        CH_TRACE(DB, ERROR, "Parsed an invalid subscribed type %d, change it to normal", kind);
        kind = 1;
    }
    ctx_of(c).pending.event_subscribed_type = static_cast<uint16_t>(kind);
    return 0;
}

int on_event_severity(fh_dom *, fh_iterator *, fh_element *e, void *c) {
    int severity = Value<32>(e).number();
    // Both sides of the range end at the top value: 10 and -1 each become 9. An empty element
    // reads as 0, which is in range and stays 0.
    if (severity < 0 || severity > 9) {
        CH_TRACE(DB, ERROR, "Parsed an invalid severity %d, change it to catastrophic", severity);
        severity = 9;
    }
    ctx_of(c).pending.event_severity = static_cast<uint32_t>(severity);
    return 0;
}

// The subscription is made here and not in the field handlers, so the marker has to follow all the
// fields of its event. Fields read without a current profile are still gathered in pending and are
// dropped at this point.
int on_event_end(fh_dom *, fh_iterator *, fh_element *, void *c) {
    ParseCtx &ctx = ctx_of(c);
    if (ctx.profile == nullptr) {
        CH_TRACE(DB, ERROR, "No profile to subscribe current event");
        return 0;
    }
    const int rc = ch_set_profile_subscribe_event(ctx.profile, 1, &ctx.pending);
    CH_TRACE(DB, TRACE, "Subscribe to event <%s, %s> done, rc %d", ctx.pending.event_type,
             ctx.pending.event_subtype, rc);
    return 0;
}

// Passed to fh_process_xml_buffer, which gets its tag table filled through this function.
void register_nvconfig_tags(fh_tag_table *t) {
    struct Tag {
        const char *tag;
        fh_tag_handler handler;
    };
    // Each tag is spelled with its angle brackets and must match the name the writer uses without
    // them: a setting added on one side needs its partner on the other. The signature engine's
    // elements are not listed, as ch_ds_parse_nvconfig reads the same text for them.
    static constexpr Tag kTags[] = {
        {"<call_home_service_enabled>", on_service_enabled},
        {"<http_proxy_addr>", on_proxy_addr},
        {"<http_proxy_port>", on_proxy_port},
        {"<contact_email>", on_contact_email},
        {"<sender_from_addr>", on_from_addr},
        {"<reply_to_addr>", on_reply_to_addr},
        {"<phone_number>", on_phone_number},
        {"<street_addr>", on_street_addr},
        {"<customer_id>", on_customer_id},
        {"<contract_id>", on_contract_id},
        {"<site_id>", on_site_id},
        {"<rate_limit>", on_rate_limit},
        {"<data_privacy>", on_data_privacy},
        {"<event_throttle>", on_event_throttle},
        {"<http_vrf_name>", on_http_vrf},
        {"<email_vrf_name>", on_email_vrf},
        {"<mail_server>", on_mail_server},
        {"<profile>", on_profile},
        {"<profile_name>", on_profile_name},
        {"<profile_enabled>", on_profile_enabled},
        {"<profile_anonymous>", on_profile_anonymous},
        {"<profile_report_data>", on_profile_report_data},
        {"<profile_msg_format>", on_profile_msg_format},
        {"<profile_msg_size_limit>", on_profile_msg_size_limit},
        {"<profile_transport_method>", on_profile_transport},
        {"<profile_email_addr_list>", on_email_addr_list},
        {"<profile_http_addr_list>", on_http_addr_list},
        {"<profile_event>", on_profile_event},
        {"<event_type>", on_event_type},
        {"<event_subtype>", on_event_subtype},
        {"<event_subscribed_type>", on_event_subscribed_type},
        {"<event_severity>", on_event_severity},
        {"<event_param>", on_event_param},
        {"<event_expand_part>", on_event_expand_part},
        {"<event_end>", on_event_end},
    };
    // The ids are the row positions counted from 1, so the first row gets 1 and the last 35.
    // Inserting a row renumbers those after it.
    for (int i = 0; i < int(std::size(kTags)); ++i) t->add(t, i + 1, kTags[i].tag, kTags[i].handler);
}

}  // namespace

void ch_parse_nvconfig(const char *text) {
    if (text == nullptr) return;
    // The string made for the trace is a temporary that lives until the end of this statement,
    // long enough for its c_str() to be printed.
    CH_TRACE(DB, TRACE, "Input nvconfig string:\n%s", wob::db::nvconfig_for_trace(text).c_str());
    // Zeroed, so profile settings that come before any profile name find no current profile.
    ParseCtx ctx{};
    // The result is only traced, because the function returns nothing: a caller cannot learn from
    // it that the text was refused.
    const int rc = fh_process_xml_buffer(&ctx, text, register_nvconfig_tags, 0, "nvconfig parse");
    if (rc != 0) CH_TRACE(DB, ERROR, "Fail to parse nvconfig, rc %d", rc);
}
