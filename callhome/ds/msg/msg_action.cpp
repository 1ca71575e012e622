// The CALLHOME, EMAILTO and MSG actions. Each sets the parts of the copy's
// notify info that are its own for the length of the action, collects the
// outputs of its element list and sends them; a text that was refused on
// expansion is never mailed.
#include "ds/msg/msg_action.h"
#include "ds/vars/vars.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ds/run/action_run.h"

namespace {

constexpr int kRefused = 1001;
constexpr uint32_t kDefaultSeverity = 1;
constexpr size_t kServiceNumberMax = sizeof(ch_notify_info{}.service_number) - 1;
constexpr size_t kDescriptionMax = sizeof(ch_event{}.description) - 1;

const char *final_text(const ds_tag_var_t *text) {
    return text != nullptr ? text->expanded : nullptr;
}

// A present text that must not be mailed: traced with what it is and the
// variable that made it so, never with its value.
bool refused(const ds_cb_notify_t *copy, const ds_action_t *entry, const ds_tag_var_t *text,
             const char *what) {
    if (text == nullptr || !ds_tag_var_refused(text)) return false;
    const char *var = text->refused_var[0] != '\0' ? text->refused_var : "?";
    CH_TRACE(DS, ERROR, "%s of ds \"%s\" action \"%s\" refused: value of ds var %s not admitted, not mailed",
             what, copy->ds_id, entry->atag, var);
    return true;
}

// The notify info's parts that one action owns: set at its start and
// cleared at its end, whatever path it takes.
class ActionFields {
public:
    explicit ActionFields(ch_notify_info *info) : info_(info) {}
    ActionFields(const ActionFields &) = delete;
    ActionFields &operator=(const ActionFields &) = delete;
    ~ActionFields() {
        info_->service_number[0] = '\0';
        info_->event.description[0] = '\0';
        info_->event.severity = kDefaultSeverity;
        info_->send_info.subject[0] = '\0';
    }

    void set(const ds_tag_var_t *service_number, const char *description, uint32_t severity,
             const char *subject) {
        const char *sr = final_text(service_number);
        if (service_number != nullptr) safe_strncpy(info_->service_number, sr, kServiceNumberMax);
        safe_strncpy(info_->event.description, description, kDescriptionMax);
        info_->event.severity = severity;
        ds_action_email_subject_build(info_, subject, service_number != nullptr ? sr : nullptr,
                                      info_->send_info.subject);
    }

private:
    ch_notify_info *info_;
};

// The outputs of one action's element list, released at its end.
class Outputs {
public:
    Outputs() = default;
    Outputs(const Outputs &) = delete;
    Outputs &operator=(const Outputs &) = delete;
    ~Outputs() { ds_action_output_clean(&out_); }
    ds_action_output_t *get() { return &out_; }

private:
    ds_action_output_t out_{};
};

}  // namespace

int ds_action_ch_do(ds_cb_notify_t *copy, ds_action_t *entry) {
    CH_TRACE(DS, TRACE, "do ds \"callhome\" action");
    ch_notify_info *info = copy->notify;
    ds_callhome_part_t &part = entry->part.callhome;
    if (refused(copy, entry, part.attach_sr, "AttachToSR") || refused(copy, entry, part.desc, "MsgDescription"))
        return kRefused;

    ActionFields fields(info);
    char description[kDescriptionMax + 1];
    if (final_text(part.desc) != nullptr)
        safe_strncpy(description, final_text(part.desc), kDescriptionMax);
    else
        ds_action_msg_desc_build(copy, description);
    fields.set(part.attach_sr, description, part.severity, nullptr);

    Outputs out;
    int rc = ds_action_run_and_save_output(copy, out.get(), &part.elements);
    if (rc != 0) return rc;
    if (info->msg_format == CH_MSG_FORMAT_SHORT_TEXT) {
        CH_TRACE(DS, TRACE, "\"callhome\" action not support short msg");
        return 0;
    }
    rc = ds_action_ch_msg_send(info, out.get());
    if (rc != 0 || !ds_action_email_addr_present(final_text(part.email_to))) return rc;
    if (refused(copy, entry, part.email_to, "EmailTo")) return kRefused;
    return ds_action_emailto_msg_send(info, out.get(), final_text(part.email_to));
}

int ds_action_emailto_do(ds_cb_notify_t *copy, ds_action_t *entry) {
    ds_emailto_part_t &part = entry->part.emailto;
    if (part.dest != nullptr && refused(copy, entry, part.dest, "destination")) return kRefused;
    if (!ds_action_email_addr_present(final_text(part.dest))) {
        CH_TRACE(DS, TRACE, "no dest addr provided, won't do emailto action");
        return 0;
    }
    if (refused(copy, entry, part.attach_sr, "AttachToSR") || refused(copy, entry, part.subject, "Subject"))
        return kRefused;

    CH_TRACE(DS, TRACE, "do ds \"emailto\" action");
    ch_notify_info *info = copy->notify;
    ActionFields fields(info);
    char description[kDescriptionMax + 1];
    ds_action_msg_desc_build(copy, description);
    fields.set(part.attach_sr, description, part.severity, final_text(part.subject));

    Outputs out;
    const int rc = ds_action_run_and_save_output(copy, out.get(), &part.elements);
    if (rc != 0) return rc;
    return ds_action_emailto_msg_send(info, out.get(), final_text(part.dest));
}

int ds_action_msg_do(ds_cb_notify_t *, ds_action_t *) {
    CH_TRACE(DS, TRACE, "do ds \"msg\" action");
    return 0;
}
