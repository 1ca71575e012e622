/*
 * Holds the global call-home configuration in one static record, with getters, setters and resets
 * for its settings. Setters check the value where a rule exists, then answer kNoChange if it is
 * already stored; resets go through the setters and so return the same codes. Message building
 * gets its own copy, in which addresses are replaced without touching the record. Nothing here
 * locks the record, so callers must serialise access.
 */
#include "db/config_record.h"

#include <wob/ch_trace.h>

#include <cstring>

#include "common/url.h"
#include "db_build_settings.h"
#include "db/result.h"
#include "db/text_setting.h"

using namespace wob::db;
using wob::common::url_for_trace;

namespace {

ch_config_record g_db;

bool valid_rate_limit(uint32_t limit) {
    return limit >= CH_RATE_LIMIT_MIN && limit <= CH_RATE_LIMIT_MAX;
}

}  // namespace

// Value-initialises the whole record, then gives the rate limit its own default. This is a direct
// write, without the setter's range check or trace.
void ch_init_database(void) {
    g_db = ch_config_record{};
    g_db.rate_limit = CH_RATE_LIMIT_DEFAULT;
}

// Hands out the live record, not a copy, so writes through it bypass the setters' checks and their
// kNoChange answer.
ch_config_record *ch_get_database(void) { return &g_db; }

uint8_t ch_get_service_status(void) {
    CH_TRACE(DB, TRACE, "Get call-home service status %d", g_db.service_status);
    return g_db.service_status;
}

// Getter, setter and set-default of one text setting; a macro so that each
// trace line names its own function. checked: control characters refused.
#define CH_TEXT_SETTING(setting, field, words, checked)              \
    void ch_get_##setting(char *out) {                               \
        copy_text_out(out, g_db.field);                              \
        CH_TRACE(DB, TRACE, "Get " words " \"%s\"", shown(out));     \
    }                                                                \
    int ch_set_##setting(const char *text) {                         \
        if ((checked) && has_control_char(text)) {                   \
            CH_TRACE(DB, ERROR, "Input " words " invalid.");         \
            return kInvalidParam;                                    \
        }                                                            \
        CH_TRACE(DB, TRACE, "Set " words " as \"%s\"", shown(text)); \
        if (!store_text(g_db.field, text)) {                         \
            CH_TRACE(DB, TRACE, "Set " words ", config no change");  \
            return kNoChange;                                        \
        }                                                            \
        return kOk;                                                  \
    }                                                                \
    int ch_set_default_##setting(void) {                             \
        CH_TRACE(DB, TRACE, "Set " words " to default");             \
        return ch_set_##setting("");                                 \
    }

// Each use defines three functions, here ch_get_http_vrf, ch_set_http_vrf and
// ch_set_default_http_vrf. The first argument forms the function names and the second picks the
// record field. The from and reply-to addresses are the two settings here that refuse control
// characters.
CH_TEXT_SETTING(http_vrf, http_vrf, "http vrf", false)
CH_TEXT_SETTING(email_vrf, email_vrf, "email vrf", false)
CH_TEXT_SETTING(from_addr, from_addr, "sender from addr", true)
CH_TEXT_SETTING(reply_to_addr, reply_to_addr, "reply-to addr", true)
CH_TEXT_SETTING(phone_number, phone_number, "phone number", false)
CH_TEXT_SETTING(street_addr, street_addr, "street addr", false)
CH_TEXT_SETTING(customer_id, customer_id, "customer id", false)
CH_TEXT_SETTING(contract_id, contract_id, "contract id", false)
CH_TEXT_SETTING(site_id, site_id, "site id", false)

#undef CH_TEXT_SETTING

void ch_get_contact_email(char *out) {
    copy_text_out(out, g_db.contact_email);
    CH_TRACE(DB, TRACE, "Get contact email \"%s\"", shown(out));
}

void ch_get_http_proxy(char *addr, uint16_t *port) {
    copy_text_out(addr, g_db.http_proxy_addr);
    if (port != nullptr) *port = g_db.http_proxy_port;
    // The caller receives the stored address, while the trace shows what url_for_trace makes of
    // it; new trace lines with this address should do the same. The converted text is a temporary
    // that lasts only for this statement.
    CH_TRACE(DB, TRACE, "Get http proxy, addr \"%s\", port %d", url_for_trace(g_db.http_proxy_addr).c_str(),
             g_db.http_proxy_port);
}

int ch_set_http_proxy(const char *addr, uint16_t port) {
    CH_TRACE(DB, TRACE, "Set http proxy as addr \"%s\", port %d", url_for_trace(addr).c_str(), port);
    // Address and port count as one setting, so kNoChange needs both to match. The same address
    // with port 8080 in place of 80 is a change and returns kOk. A null address never counts as
    // the same.
    const bool same_addr = addr != nullptr && std::strcmp(g_db.http_proxy_addr, addr) == 0;
    if (same_addr && port == g_db.http_proxy_port) {
        CH_TRACE(DB, TRACE, "Set http proxy, config no change");
        return kNoChange;
    }
    // The result is not needed: the address may well be unchanged when only the port differs.
    store_text(g_db.http_proxy_addr, addr);
    g_db.http_proxy_port = port;
    return kOk;
}

// Changes the address alone and leaves the stored port as it is.
int ch_set_http_proxy_addr(const char *addr) {
    CH_TRACE(DB, TRACE, "Set http proxy addr as \"%s\"", url_for_trace(addr).c_str());
    if (!store_text(g_db.http_proxy_addr, addr)) {
        CH_TRACE(DB, TRACE, "Set http proxy addr, config no change");
        return kNoChange;
    }
    return kOk;
}

int ch_set_http_proxy_port(uint16_t port) {
    CH_TRACE(DB, TRACE, "Set http proxy port as %d", port);
    if (port == g_db.http_proxy_port) {
        CH_TRACE(DB, TRACE, "Set http proxy port, config no change");
        return kNoChange;
    }
    g_db.http_proxy_port = port;
    return kOk;
}

int ch_set_default_http_proxy(void) {
    CH_TRACE(DB, TRACE, "Set http proxy to default");
    return ch_set_http_proxy("", 0);
}

uint32_t ch_get_rate_limit(void) {
    CH_TRACE(DB, TRACE, "Get rate limit value %d", g_db.rate_limit);
    return g_db.rate_limit;
}

// Both bounds are allowed values. A limit outside them is refused before the comparison and leaves
// the stored one in place.
int ch_set_rate_limit(uint32_t limit) {
    CH_TRACE(DB, TRACE, "Set rate limit as %d", limit);
    if (!valid_rate_limit(limit)) {
        CH_TRACE(DB, TRACE, "Input rate limit invalid.");
        return kInvalidRateLimit;
    }
    if (limit == g_db.rate_limit) return kNoChange;
    g_db.rate_limit = limit;
    return kOk;
}

// The default passes through the same range check, so it must stay within CH_RATE_LIMIT_MIN and
// CH_RATE_LIMIT_MAX or the reset would be refused.
int ch_set_default_rate_limit(void) {
    CH_TRACE(DB, TRACE, "Set rate limit to default");
    return ch_set_rate_limit(CH_RATE_LIMIT_DEFAULT);
}

uint16_t ch_get_data_privacy_level(void) { return g_db.data_privacy_level; }

// Stores any 16-bit level; there is no range check as for the rate limit.
int ch_set_data_privacy_level(uint16_t level) {
    if (level == g_db.data_privacy_level) return kNoChange;
    g_db.data_privacy_level = level;
    return kOk;
}

int ch_set_default_data_privacy_level(void) { return ch_set_data_privacy_level(0); }

bool ch_is_contact_email_set(void) {
    const bool set = g_db.contact_email[0] != '\0';
    if (set)
        CH_TRACE(DB, TRACE, "Contact email already set");
    else
        CH_TRACE(DB, TRACE, "Contact email not set");
    return set;
}

// Looks at the first slot only, so the answer holds for the whole list only while slot 0 is filled
// whenever any slot is.
bool ch_is_mail_server_set(void) { return g_db.mail_servers[0].name[0] != '\0'; }

// The status must be exactly 1. When it is not, the contact email test is skipped, and its trace
// line with it.
bool ch_is_feature_ready(void) { return g_db.service_status == 1 && ch_is_contact_email_set(); }

const char *ch_get_anonymous_addr(void) { return WOB_ANONYMOUS_ADDRESS; }

void ch_cp_db_for_msg_build(uint8_t anonymous, ch_config_record *out) {
    if (out == nullptr) return;
    // Copies the record byte for byte, so it must stay a plain struct. The copy does not follow
    // later changes to the settings.
    std::memcpy(out, &g_db, sizeof *out);
    if (anonymous != 0) {
        store_text(out->contact_email, WOB_ANONYMOUS_ADDRESS);
        store_text(out->reply_to_addr, WOB_ANONYMOUS_ADDRESS);
    }
    // Has to come after the anonymous step. With anonymous set and no sender stored, the sender
    // then takes the already replaced contact address; in the reverse order it would take the real
    // one.
    if (out->from_addr[0] == '\0') store_text(out->from_addr, out->contact_email);
}
