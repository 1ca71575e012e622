/*
 * Asks the backend for the device's registration details and turns the XML answer into a
 * ch_backend_status. The exported function scrambles the password and settles the profile;
 * retrieve_backend_status then collects the message data, drops destinations that are not https,
 * builds and sends the message and passes the answer to parse_resp_info. During parsing, one
 * handler per tag writes into a shared ch_backend_parse_ctx, whose section field tells handlers of
 * ambiguous tags where they are. The context has to start zeroed, and its reply reaches the caller
 * only when all steps succeed.
 */
#include "backend_request.h"

#include <wob/ch_msg.h>
#include <wob/ch_notify.h>
#include <wob/ch_trace.h>
#include <wob/fh_xml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <safec/smemzero_s.h>
#include <string_view>
#include <strings.h>

#include "common/address_list.h"
#include "db/mgr/mgr.h"
#include "db/notify_info.h"
#include "db/profile/profile.h"
#include "db/result.h"
#include "notify/backend_status.h"
#include "notify/deliver.h"
#include "scrambler.h"

using namespace wob::db;

namespace {

constexpr int kMaxNextRetry = 180;
constexpr char kHttps[] = "https://";

// The values are stored in the context's int section. Registration is 0, so a zeroed context
// starts there before any section tag has been seen.
enum Section { kRegistration = 0, kContact, kNotifyEmails, kLatestEvent, kInventory, kConfig };

ch_backend_parse_ctx &ctx_of(void *context) { return *static_cast<ch_backend_parse_ctx *>(context); }

// Copies an element's content (not terminated) into a field of N bytes,
// reporting a cut under the field's name.
template <std::size_t N>
void take(char (&field)[N], const fh_element *e, const char *name) {
    // One byte is kept for the terminator: a 40-byte first name goes into its 32-byte field as 31
    // bytes and a zero. An empty element leaves an empty string, and a repeated one overwrites the
    // earlier text.
    std::size_t len = e->content_length;
    if (len > N - 1) {
        CH_TRACE(API, ERROR, "String for field %s will be truncated.", name);
        len = N - 1;
    }
    std::memcpy(field, e->content, len);
    field[len] = '\0';
}

// The content equals word over the content's own length.
bool content_is(const fh_element *e, const char *word) {
    return e->content_length <= std::strlen(word) &&
           std::memcmp(e->content, word, e->content_length) == 0;
}

int shown_length(const fh_element *e) { return static_cast<int>(e->content_length); }

// A handler that copies the content into one field of the parse context,
// reporting a cut under the name given.
#define CH_FIELD_HANDLER(fn, member, name)                          \
    int fn(fh_dom *, fh_iterator *, fh_element *e, void *c) {       \
        take(ctx_of(c).member, e, name);                            \
        return 0;                                                   \
    }
// These handlers don't look at the section, so their tags mean the same wherever they appear. The
// first and last names and the event's type and time go to scratch fields of the context, which
// parse_resp_info joins afterwards.
CH_FIELD_HANDLER(on_cdata, reply.error_str, "error_str")
CH_FIELD_HANDLER(on_status, reply.reg_status, "reg_status")
CH_FIELD_HANDLER(on_description, reply.reg_status_desc, "reg_status_desc")
CH_FIELD_HANDLER(on_registration_time, reply.reg_time, "reg_time")
CH_FIELD_HANDLER(on_source, reply.reg_source, "reg_source")
CH_FIELD_HANDLER(on_contract_number, reply.contract_num, "contract_num")
CH_FIELD_HANDLER(on_contract_expiration, reply.contract_expiration_time, "contract_expiration_time")
CH_FIELD_HANDLER(on_vuz_id, reply.duv_contact_vuzid, "duv_contact_vuzid")
CH_FIELD_HANDLER(on_phone, reply.duv_contact_phone, "duv_contact_phone")
CH_FIELD_HANDLER(on_first_name, first_name, "duv_contact_first_name")
CH_FIELD_HANDLER(on_last_name, last_name, "duv_contact_last_name")
CH_FIELD_HANDLER(on_event_type, last_event_type, "last_event_type")
CH_FIELD_HANDLER(on_event_time, last_event_recv_time, "last_event_recv_time")
#undef CH_FIELD_HANDLER

template <int S>
int on_section(fh_dom *, fh_iterator *, fh_element *, void *c) {
    // The section stays set until another section tag replaces it; no handler resets it on
    // leaving. Nested tags depend on this handler having run first. Although nothing tests for the
    // latest-event section, setting it stops an e-mail found there from being credited to the
    // section before.
    ctx_of(c).section = S;
    return 0;
}

// A word that matches neither result is traced and counts as a failure. Parsing goes on either
// way, so the rest of the reply is still filled in.
int on_result(fh_dom *, fh_iterator *, fh_element *e, void *c) {
    ch_backend_status &reply = ctx_of(c).reply;
    if (content_is(e, "succeeded")) {
        reply.result = 1;
    } else {
        reply.result = 0;
        if (!content_is(e, "failed"))
            CH_TRACE(API, TRACE, "Unsupported result tag value, \"%12.*s\"", shown_length(e),
                     e->content);
    }
    return 0;
}

int on_email(fh_dom *, fh_iterator *, fh_element *e, void *c) {
    ch_backend_parse_ctx &ctx = ctx_of(c);
    if (ctx.section == kContact) {
        take(ctx.reply.duv_contact_email, e, "duv_contact_email");
    } else if (ctx.section == kNotifyEmails) {
        for (int i = 0; i < CH_BACKEND_NOTIFY_EMAILS; ++i) {
            char(&slot)[201] = ctx.reply.notify_emails[i];
            // The first empty slot is the next free one, which works only because the reply starts
            // zeroed. With two addresses stored, the third goes to index 2. An empty element
            // leaves its slot free for the next address.
            if (slot[0] != '\0') continue;
            char name[24];
            std::snprintf(name, sizeof name, "notify_emails[%d]", i);
            take(slot, e, name);
            return 0;
        }
        CH_TRACE(API, ERROR, "Could not save notify email %8.*s, exceed max count %d",
                 shown_length(e), e->content, CH_BACKEND_NOTIFY_EMAILS);
    } else {
        CH_TRACE(API, ERROR, "Parse zone %d not support email.", ctx.section);
    }
    return 0;
}

int on_last_update_time(fh_dom *, fh_iterator *, fh_element *e, void *c) {
    ch_backend_parse_ctx &ctx = ctx_of(c);
    if (ctx.section == kInventory)
        take(ctx.reply.inventory_last_update_time, e, "inventory_last_update_time");
    else if (ctx.section == kConfig)
        take(ctx.reply.config_last_update_time, e, "config_last_update_time");
    else
        CH_TRACE(API, ERROR, "Parse zone %d not support last update time.", ctx.section);
    return 0;
}

int on_next_retry(fh_dom *, fh_iterator *, fh_element *e, void *c) {
    char text[16];
    const std::size_t len = std::min<std::size_t>(e->content_length, sizeof text - 1);
    std::memcpy(text, e->content, len);
    text[len] = '\0';
    const long value = std::strtol(text, nullptr, 10);
    // The range is tested on the long, before it is narrowed to int. Both ends go to the maximum:
    // 45 stays 45, while 500 and -1 become 180. Text without a leading number gives 0.
    ctx_of(c).next_retry = value < 0 || value > kMaxNextRetry ? kMaxNextRetry : int(value);
    return 0;
}

void register_reply_tags(fh_tag_table *t) {
    struct Tag {
        const char *tag;
        fh_tag_handler handler;
    };
    static constexpr Tag kTags[] = {
        {"<result>", on_result},
        {"<![CDATA[", on_cdata},
        {"<registration>", on_section<kRegistration>},
        {"<status>", on_status},
        {"<description>", on_description},
        {"<registrationTime>", on_registration_time},
        {"<source>", on_source},
        {"<contractNumber>", on_contract_number},
        {"<contractExpirationTime>", on_contract_expiration},
        {"<srContact>", on_section<kContact>},
        {"<firstName>", on_first_name},
        {"<lastName>", on_last_name},
        {"<vuzId>", on_vuz_id},
        {"<email>", on_email},
        {"<phone>", on_phone},
        {"<notificationEmails>", on_section<kNotifyEmails>},
        {"<latestEventInfo>", on_section<kLatestEvent>},
        {"<eventType>", on_event_type},
        {"<eventReceiptTime>", on_event_time},
        {"<inventoryInfo>", on_section<kInventory>},
        {"<lastUpdateTime>", on_last_update_time},
        {"<configInfo>", on_section<kConfig>},
        {"<nextRetry>", on_next_retry},
    };
    // Ids follow the table's order from 1, so <result> gets 1 and <nextRetry> 23; a row inserted
    // in the middle shifts the ids after it.
    for (int i = 0; i < int(std::size(kTags)); ++i) t->add(t, i + 1, kTags[i].tag, kTags[i].handler);
}

bool is_https(std::string_view url) {
    // The size test keeps the comparison inside the view, which need not be terminated.
    return url.size() >= sizeof kHttps - 1 && strncasecmp(url.data(), kHttps, sizeof kHttps - 1) == 0;
}

// Keeps the https:// entries of a comma-terminated list, in order, in place:
// the scrambled password is recoverable from the message. True when one is
// left.
bool keep_https_urls(char *list) {
    if (list == nullptr) return false;
    char *out = list;  // never past the piece being read
    wob::common::for_each_address(list, wob::common::EmptyPiece::kSkip, [&](std::string_view url) {
        if (is_https(url)) {
            std::memmove(out, url.data(), url.size());
            out += url.size();
            *out++ = ',';
        } else {
            CH_TRACE(API, TRACE, "Skip a destination that is not https://.");
        }
        return true;
    });
    *out = '\0';
    return out != list;
}

void send_and_count(ch_notify_info *info, unsigned *rc, char **reply) {
    // Each request is counted once as queued and then once as a success or a failure, so the
    // counters stay in step. The reply text passes to the caller, who frees it whatever the
    // result.
    ch_mgr_update_stats(&info->send_info, 1, CH_STATS_COUNTER_INQUEUE);
    *rc = static_cast<unsigned>(ch_send_http_msg_no_retry(&info->send_info, reply));
    if (*rc == 0) {
        CH_TRACE(API, TRACE, "Successfully send out http request.");
        ch_mgr_update_stats(&info->send_info, 1, CH_STATS_COUNTER_SUCCESS);
    } else {
        CH_TRACE(API, TRACE, "Failed to send request to all URLs.");
        ch_mgr_update_stats(&info->send_info, 1, CH_STATS_COUNTER_FAILED);
    }
    if (*reply != nullptr)
        CH_TRACE(API, TRACE, "Response info from VNT:\n%s\n", *reply);
    else
        CH_TRACE(API, TRACE, "No response info from VNT.");
}

// The notify info holds the scrambled password twice (attachment, body).
void release_notify_info(ch_notify_info *info) {
    // The info may be only partly filled when an early return releases it, hence the null tests.
    // The wiping has to come before the clean-up, while the strings can still be reached.
    for (uint32_t i = 0; info->attachments != nullptr && i < info->attachment_count; ++i)
        if (char *d = info->attachments[i].data; d != nullptr) smemzero_s(d, std::strlen(d));
    if (char *b = info->send_info.msg_body; b != nullptr) smemzero_s(b, std::strlen(b));
    ch_clean_notify_info(info);
}

struct NotifyInfoRelease {
    void operator()(ch_notify_info *info) const { release_notify_info(info); }
};

}  // namespace

unsigned parse_resp_info(ch_backend_parse_ctx *ctx, const char *reply) {
    CH_TRACE(API, TRACE, "Parsing regsitration response info.");
    if (reply == nullptr) {
        CH_TRACE(API, ERROR, "Fail to parse resp data, rc %d", 0);
        return kInvalidHttpResponse;
    }
    const int rc = fh_process_xml_buffer(ctx, reply, register_reply_tags, 0,
                                         "device reg info response parse");
    if (rc != 0) {
        CH_TRACE(API, ERROR, "Fail to parse resp data, rc %d", rc);
        return kInvalidHttpResponse;
    }
    // The parts are joined only after the whole text is parsed, as their tags may come in any
    // order. "Ann" and "Lee" give "Ann, Lee"; if both are absent, the field holds just ", ".
    // snprintf returns the uncut length, which is how a cut is noticed below.
    ch_backend_status &r = ctx->reply;
    // Both are cut to their fields, as the backend's texts may be long.
    const int name_len = std::snprintf(r.duv_contact_name, sizeof r.duv_contact_name, "%s, %s",
                                       ctx->first_name, ctx->last_name);
    const int event_len = std::snprintf(r.last_event, sizeof r.last_event, "%s message at %s",
                                        ctx->last_event_type, ctx->last_event_recv_time);
    if (name_len >= int(sizeof r.duv_contact_name) || event_len >= int(sizeof r.last_event))
        CH_TRACE(API, TRACE, "Contact name or latest event cut to its field.");
    return kOk;
}

int ch_mgr_collect_notify_info_for_backend_status(ch_notify_info *info, const ch_backend_request *request,
                                                  const char *event_subtype, const char *stats_subtype) {
    if (request == nullptr) return kInvalidParam;
    // A text may fill its field without a terminator, so the length is bounded by the field.
    // Taking the array by reference makes sizeof give the field's size, not a pointer's.
    const auto text = [](const auto &field) { return std::string_view(field, strnlen(field, sizeof field)); };
    return ch_collect_backend_status_notify_info(info, text(request->profile_name),
                                                 text(request->account_id), text(request->password),
                                                 event_subtype, stats_subtype);
}

unsigned retrieve_backend_status(ch_backend_parse_ctx *ctx, ch_backend_request *request,
                                 const char *event_subtype, const char *stats_subtype) {
    // Zeroed memory lets the deleter run after any failed step, since pointers not yet set are
    // null.
    std::unique_ptr<ch_notify_info, NotifyInfoRelease> info(
        static_cast<ch_notify_info *>(std::calloc(1, sizeof(ch_notify_info))));
    if (info == nullptr) {
        CH_TRACE(API, ERROR, "Malloc error on notify info.");
        return kNoMemory;
    }
    unsigned rc = static_cast<unsigned>(
        ch_mgr_collect_notify_info_for_backend_status(info.get(), request, event_subtype, stats_subtype));
    if (rc != 0) return rc;
    // Filtering has to precede the send, which takes its destinations from this same list. A null
    // list also ends the request here.
    if (!keep_https_urls(info->send_info.url_list)) {
        CH_TRACE(API, ERROR, "Profile \"%s\" has no https:// destination.",
                 info->send_info.profile_name);
        return kNoWorkAddr;
    }
    info->send_info.msg_body = ch_build_xml_msg(info.get());
    if (info->send_info.msg_body == nullptr) {
        CH_TRACE(API, ERROR, "Fail to build request XML msg.");
        return kGeneric;
    }
    char *reply = nullptr;
    send_and_count(info.get(), &rc, &reply);
    // Wipes and releases the message as soon as it is sent; parsing needs only the reply text.
    info.reset();
    // A success without a reply text leaves nothing to report.
    if (rc == 0) rc = parse_resp_info(ctx, reply);
    std::free(reply);
    return rc;
}

WOB_API unsigned ch_request_backend_status(ch_backend_request *request, ch_backend_status *reply) {
    // Cleared before the parameter check, so a caller who ignores the result finds zeros instead
    // of old data.
    if (reply != nullptr) std::memset(reply, 0, sizeof *reply);
    if (request == nullptr || reply == nullptr) return kInvalidParam;
    auto *ctx = static_cast<ch_backend_parse_ctx *>(std::calloc(1, sizeof(ch_backend_parse_ctx)));
    if (ctx == nullptr) {
        CH_TRACE(API, ERROR, "Calloc failed for backend status parser.");
        smemzero_s(request->password, sizeof request->password);
        return kNoMemory;
    }
    // The calls below take these fields as plain C strings, so a text that fills its field loses
    // its last character here.
    request->account_id[sizeof request->account_id - 1] = '\0';
    request->profile_name[sizeof request->profile_name - 1] = '\0';
    // Has to run before the collection, which reads the password from the request.
    unsigned rc = unsigned(generate_encrypted_pwd(request->password, request->account_id));
    if (rc == 0) {
        // The default name is written into the caller's own request, which therefore comes back
        // changed.
        if (request->profile_name[0] == '\0') ch_get_duv_profile_name(request->profile_name);
        rc = retrieve_backend_status(ctx, request, "vnt_device_details", "details");
        // Copied on success only, so a half-parsed reply never reaches the caller. Success means
        // that the reply was parsed; the backend's own verdict is in its result field.
        if (rc == 0) std::memcpy(reply, &ctx->reply, sizeof *reply);
    }
    std::free(ctx);
    return rc;
}
