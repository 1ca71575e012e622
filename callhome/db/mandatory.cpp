/*
 * Changes the service status and the contact e-mail, and resets the configuration as a whole. Both
 * setters refuse bad input, return early when nothing changes, and otherwise store the value,
 * refresh the profiles' events and then notify the engine, in that order. The full reset goes
 * through the individual default setters, so these follow-up steps run there too.
 */
#include "db/mandatory.h"

#include <wob/ch_trace.h>

#include "db/config_record.h"
#include "db/hooks.h"
#include "db/profile/profile.h"
#include "db/result.h"
#include "db/profile/subscription.h"
#include "db/text_setting.h"

using namespace wob::db;

int ch_set_service_status(uint8_t status) {
    CH_TRACE(DB, TRACE, "Set call-home service status to %d", status);
    if (status > 1) {
        CH_TRACE(DB, ERROR, "Input call-home service status invalid.");
        return kInvalidParam;
    }
    ch_config_record *db = ch_get_database();
    if (status == db->service_status) {
        CH_TRACE(DB, TRACE, "Set call-home service status, config no change");
        return kNoChange;
    }
    db->service_status = status;
    // The record already holds the new status at this point, so code called from here on reads the
    // new value.
    ch_update_event_for_all_profiles();
    engine_on_mandatory_cfg_change(status == 1);
    return kOk;
}

int ch_set_default_service_status(void) {
    CH_TRACE(DB, TRACE, "Set call-home service status to default");
    return ch_set_service_status(0);
}

int ch_set_contact_email(const char *addr) {
    if (has_control_char(addr)) {
        CH_TRACE(DB, ERROR, "Input contact email invalid.");
        return kInvalidParam;
    }
    CH_TRACE(DB, TRACE, "Set contact email as \"%s\"", shown(addr));
    if (!store_text(ch_get_database()->contact_email, addr)) {
        CH_TRACE(DB, TRACE, "Set contact email, config no change");
        return kNoChange;
    }
    // Asked after the store, so the flag describes the new address and not the previous one.
    const bool set = ch_is_contact_email_set();
    ch_update_event_for_all_profiles();
    engine_on_mandatory_cfg_change(set);
    return kOk;
}

int ch_set_default_contact_email(void) {
    CH_TRACE(DB, TRACE, "Set contact email to default");
    return ch_set_contact_email("");
}

int ch_set_default_all_config(void) {
    CH_TRACE(DB, TRACE, "Set call-home all config to default");
    // The results of these calls are dropped, since kNoChange from a setting already at its
    // default is no failure. In that case the status and e-mail setters also skip the refresh and
    // the engine call.
    ch_set_default_service_status();
    ch_set_default_http_proxy();
    ch_set_default_contact_email();
    ch_set_default_from_addr();
    ch_set_default_reply_to_addr();
    ch_set_default_phone_number();
    ch_set_default_street_addr();
    ch_set_default_customer_id();
    ch_set_default_contract_id();
    ch_set_default_site_id();
    ch_set_default_rate_limit();
    ch_set_default_mail_servers();
    ch_set_default_data_privacy_level();
    ch_set_default_profile_database();
    reset_event_settings();
    return kOk;
}
