// The manager operations of the global settings.
#include <wob/ch_trace.h>

#include "db/config_record.h"
#include "db/hooks.h"
#include "db/mandatory.h"
#include "db/mgr/mgr.h"
#include "db/mgr/mgr_locked.h"

using namespace wob::db;

// The lambda gives back nothing, so locked takes its void branch and the text reaches the caller
// only through out. No buffer size is passed, so out must already have room for the setting.
#define CH_MGR_GET_TEXT(setting) \
    void ch_mgr_get_##setting(char *out) { locked([&] { ch_get_##setting(out); }); }
// The setter's result code is taken while the lock is held and returned after it is released, so
// callers see exactly what the database function reported.
#define CH_MGR_SET_TEXT(setting) \
    int ch_mgr_set_##setting(const char *text) { return locked([&] { return ch_set_##setting(text); }); }
#define CH_MGR_SET_DEFAULT(setting) \
    int ch_mgr_set_default_##setting(void) { return locked([] { return ch_set_default_##setting(); }); }
#define CH_MGR_TEXT(setting) CH_MGR_GET_TEXT(setting) CH_MGR_SET_TEXT(setting) CH_MGR_SET_DEFAULT(setting)

// A text setting gets the whole trio only when its three functions share the macro's signatures.
// The contact e-mail takes just the getter and the default here, because its setter below turns
// null away itself; the proxy, mail servers and numeric settings have other parameter types and
// are written out by hand.
CH_MGR_TEXT(http_vrf)
CH_MGR_TEXT(email_vrf)
CH_MGR_TEXT(from_addr)
CH_MGR_TEXT(reply_to_addr)
CH_MGR_TEXT(phone_number)
CH_MGR_TEXT(street_addr)
CH_MGR_TEXT(customer_id)
CH_MGR_TEXT(contract_id)
CH_MGR_TEXT(site_id)
CH_MGR_GET_TEXT(contact_email)
CH_MGR_SET_DEFAULT(contact_email)
CH_MGR_SET_DEFAULT(service_status)
CH_MGR_SET_DEFAULT(http_proxy)
CH_MGR_SET_DEFAULT(rate_limit)
CH_MGR_SET_DEFAULT(mail_servers)
CH_MGR_SET_DEFAULT(data_privacy_level)

#undef CH_MGR_TEXT
#undef CH_MGR_SET_DEFAULT
#undef CH_MGR_SET_TEXT
#undef CH_MGR_GET_TEXT

void ch_mgr_get_vrf(char *out) { ch_mgr_get_http_vrf(out); }

// Address and port are read in one locked section and written in one by ch_mgr_set_http_proxy, so
// a reader can't get the address of one proxy with the port of another.
void ch_mgr_get_http_proxy(char *addr, uint16_t *port) {
    locked([&] { ch_get_http_proxy(addr, port); });
}

void ch_mgr_get_mail_servers(ch_mail_server *out) { locked([&] { ch_get_mail_servers(out); }); }

uint8_t ch_mgr_get_service_status(void) { return locked([] { return ch_get_service_status(); }); }
uint32_t ch_mgr_get_rate_limit(void) { return locked([] { return ch_get_rate_limit(); }); }
uint16_t ch_mgr_get_data_privacy_level(void) {
    return locked([] { return ch_get_data_privacy_level(); });
}

int ch_mgr_set_service_status(uint8_t status) {
    return locked([&] { return ch_set_service_status(status); });
}
int ch_mgr_set_http_proxy(const char *addr, uint16_t port) {
    return locked([&] { return ch_set_http_proxy(addr, port); });
}
int ch_mgr_set_rate_limit(uint32_t limit) {
    return locked([&] { return ch_set_rate_limit(limit); });
}
int ch_mgr_set_mail_server(const ch_mail_server *entry, uint8_t add) {
    return locked([&] { return ch_set_mail_server(entry, add); });
}
int ch_mgr_set_data_privacy_level(uint16_t level) {
    return locked([&] { return ch_set_data_privacy_level(level); });
}
int ch_mgr_get_mail_server(ch_mail_server *entry) {
    return locked([&] { return ch_get_mail_server(entry); });
}

int ch_mgr_set_contact_email(const char *addr) {
    // Null is refused before the lock is taken, so this early return has nothing to unlock.
    if (addr == nullptr) {
        CH_TRACE(MGR, ERROR, "invalid contact email");
        return kInvalidParam;
    }
    return locked([&] { return ch_set_contact_email(addr); });
}

namespace {

// Both VRFs, so mail never leaves through another VRF than HTTP: 4 only
// when neither changed, else the first failure, else 0.
template <class Http, class Email>
int set_both_vrfs(Http http, Email email) {
    // Both setters run inside one locked section, so no other holder of the lock sees the HTTP VRF
    // changed and the e-mail VRF not yet. They both run before either result is judged, so a
    // failure of the first doesn't skip the second.
    return locked([&] {
        const int http_rc = http();
        const int email_rc = email();
        // With kNoChange from HTTP and kOk from e-mail the result is kOk, since one real change is
        // enough. The int casts are needed because a lambda without a declared return type must
        // return the same type everywhere.
        if (http_rc == kNoChange && email_rc == kNoChange) return int(kNoChange);
        if (http_rc != kOk && http_rc != kNoChange) return http_rc;
        if (email_rc != kOk && email_rc != kNoChange) return email_rc;
        return int(kOk);
    });
}

}  // namespace

int ch_mgr_set_vrf(const char *name) {
    return set_both_vrfs([&] { return ch_set_http_vrf(name); },
                         [&] { return ch_set_email_vrf(name); });
}

int ch_mgr_set_default_vrf(void) {
    return set_both_vrfs([] { return ch_set_default_http_vrf(); },
                         [] { return ch_set_default_email_vrf(); });
}

int ch_mgr_set_default_all_config(void) {
    const int rc = locked([] { return ch_set_default_all_config(); });
    // The engine takes the database lock itself.
    wob::db::engine_set_all_default();
    // The code returned is that of the database reset alone; the engine's reset runs whatever that
    // code was and doesn't alter it.
    return rc;
}
