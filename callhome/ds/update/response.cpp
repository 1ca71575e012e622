// The backend's reply to an update request: read into a response record by
// eight element handlers, then each entry verified, parsed and handed to
// the manager's install decision.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string_view>

#include <wob/ch_ds.h>
#include <wob/ch_error.h>
#include <wob/ch_trace.h>
#include <wob/fh_xml.h>

#include "ds/alloc.h"
#include "ds/mgr/mgr.h"
#include "ds/model/validate.h"
#include "ds/parse/parse.h"
#include "ds/queue_range.h"
#include "ds/sign/signature.h"
#include "ds/update/update.h"

namespace {

using wob::ds::alloc_zeroed;

constexpr uint32_t kOverLength = 1018;
constexpr uint32_t kInvalidId = 1013;

// Longest texts each field takes.
constexpr uint32_t kResponseIdMax = 31;
constexpr uint32_t kResponseDateMax = 29;
constexpr uint32_t kNameMax = 8;
constexpr uint32_t kRevisionMax = 9;
constexpr uint32_t kErrorCodeMax = 30;
constexpr uint32_t kErrorDetailMax = 126;

// A view of the element's bytes with their stated length, so no terminating zero is relied on. It
// copies nothing and is valid no longer than the element's content.
std::string_view text_of(const fh_element *el) { return {el->content, el->content_length}; }

// Does not check the length: the handlers first compare it with the field's limit. The text must
// be shorter than N, as the terminator goes behind it; a name of 8 characters writes id[8], so id
// needs 9 bytes.
template <size_t N>
void store(char (&field)[N], std::string_view text) {
    memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
}

ds_dnld_resp_t *resp_of(void *context) { return static_cast<ds_dnld_resp_t *>(context); }

// Entries are appended at the tail, so this is the one whose name was read last; null while the
// queue is empty.
ds_dnld_resp_entry_t *last_entry(void *context) {
    return static_cast<ds_dnld_resp_entry_t *>(qel_queue_peek_tail(&resp_of(context)->entries));
}

int response_id_handle(fh_dom *, fh_iterator *, fh_element *el, void *context) {
    if (el->content_length > kResponseIdMax) {
        CH_TRACE(DS, ERROR, "Update response id too long.");
        return kOverLength;
    }
    store(resp_of(context)->id, text_of(el));
    return 0;
}

int response_date_handle(fh_dom *, fh_iterator *, fh_element *el, void *context) {
    if (el->content_length > kResponseDateMax) {
        CH_TRACE(DS, ERROR, "Update response date too long.");
        return kOverLength;
    }
    store(resp_of(context)->date, text_of(el));
    return 0;
}

// A name opens a new entry, and the handlers of the elements after it fill that entry until the
// next name, so the name has to come before them. Thanks to the zeroed memory an element left out
// reads as empty: no error, not deinstalled.
int signature_name_handle(fh_dom *, fh_iterator *, fh_element *el, void *context) {
    if (el->content_length > kNameMax) {
        CH_TRACE(DS, ERROR, "signature name too long, %d", static_cast<int>(el->content_length));
        return kOverLength;
    }
    auto *entry = static_cast<ds_dnld_resp_entry_t *>(alloc_zeroed(sizeof(ds_dnld_resp_entry_t)));
    if (entry == nullptr) {
        CH_TRACE(DS, ERROR, "Not enough memory");
        return 2;
    }
    store(entry->id, text_of(el));
    if (qel_queue_enqueue(&resp_of(context)->entries, entry) == nullptr) {
        CH_TRACE(DS, ERROR, "fail to enqueue");
        // The entry did not get into the queue, so ds_dnld_resp_free would not reach it.
        free(entry);
        return 3;
    }
    return 0;
}

// Takes the reply's entry the element belongs to, or logs its absence.
ds_dnld_resp_entry_t *entry_for(void *context) {
    ds_dnld_resp_entry_t *entry = last_entry(context);
    if (entry == nullptr) CH_TRACE(DS, ERROR, "ds response empty queue");
    return entry;
}

int deinstalled_handle(fh_dom *, fh_iterator *, fh_element *el, void *context) {
    ds_dnld_resp_entry_t *entry = entry_for(context);
    if (entry == nullptr) return 1;
    // Any start of "true", the empty text included.
    entry->deinstalled =
        el->content_length <= 4 && strncasecmp(el->content, "true", el->content_length) == 0 ? 1 : 0;
    return 0;
}

int revision_handle(fh_dom *, fh_iterator *, fh_element *el, void *context) {
    ds_dnld_resp_entry_t *entry = entry_for(context);
    if (entry == nullptr) return 1;
    if (el->content_length > kRevisionMax) {
        CH_TRACE(DS, ERROR, "version len(%d) is too long", static_cast<int>(el->content_length));
        return kOverLength;
    }
    store(entry->revision, text_of(el));
    return 0;
}

// A text that is one CDATA section (white space around it allowed) stands
// for the section's content; any other for itself.
std::string_view content_data(std::string_view text) {
    constexpr std::string_view kOpen = "<![CDATA[", kClose = "]]>";
    constexpr std::string_view kBlank = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return text;
    const std::string_view trimmed = text.substr(first, text.find_last_not_of(kBlank) + 1 - first);
    if (!trimmed.starts_with(kOpen)) return text;
    // Searching from behind the opening lets an empty section be found. For a section holding abc,
    // trimmed has 9 + 3 + 3 = 15 characters, close is 12, and the 3 characters from 9 on are
    // returned.
    const size_t close = trimmed.find(kClose, kOpen.size());
    // The first closing mark must be the end of the text. With two sections in a row it comes
    // earlier, and a missing mark gives npos; both leave the text unchanged. The subtraction
    // cannot wrap, as trimmed holds at least the 9 characters of the opening.
    if (close != trimmed.size() - kClose.size()) return text;
    return trimmed.substr(kOpen.size(), close - kOpen.size());
}

int content_data_handle(fh_dom *, fh_iterator *, fh_element *el, void *context) {
    ds_dnld_resp_entry_t *entry = entry_for(context);
    if (entry == nullptr) return 1;
    const std::string_view data = content_data(text_of(el));
    auto *copy = static_cast<char *>(alloc_zeroed(data.size() + 1));
    if (copy == nullptr) {
        CH_TRACE(DS, ERROR, "fail to get decoded buf, size %d", static_cast<int>(data.size() + 1));
        return 2;
    }
    memcpy(copy, data.data(), data.size());
    // Freed after the new copy exists, so a failed allocation keeps the earlier content. A
    // repeated element replaces the one before.
    free(entry->content);
    entry->content = copy;
    // Counted up to the first zero byte, not taken from data.size(): 20 bytes with a zero after
    // the first 10 give 10.
    entry->content_len = static_cast<uint32_t>(strlen(copy));
    return 0;
}

// A code that is not empty makes ds_dnld_entry_reparse record a failed download and skip the
// entry's content.
int error_code_handle(fh_dom *, fh_iterator *, fh_element *el, void *context) {
    ds_dnld_resp_entry_t *entry = entry_for(context);
    if (entry == nullptr) return 1;
    if (el->content_length > kErrorCodeMax) {
        CH_TRACE(DS, ERROR, "error code(%d) exceeds limit(%d) ", static_cast<int>(el->content_length),
                 static_cast<int>(sizeof entry->error_code - 1));
        return kOverLength;
    }
    store(entry->error_code, text_of(el));
    return 0;
}

// Becomes the text of the recorded failure, but has an effect there just when an error code came
// too.
int error_detail_handle(fh_dom *, fh_iterator *, fh_element *el, void *context) {
    ds_dnld_resp_entry_t *entry = entry_for(context);
    if (entry == nullptr) return 1;
    if (el->content_length > kErrorDetailMax) {
        CH_TRACE(DS, ERROR, "error detail(%d) exceeds limit(%d) ", static_cast<int>(el->content_length),
                 static_cast<int>(sizeof entry->error_detail - 1));
        return kOverLength;
    }
    store(entry->error_detail, text_of(el));
    return 0;
}

void ds_dnld_resp_tag_register(fh_tag_table *table) {
    static constexpr struct {
        const char *tag;
        fh_tag_handler handler;
    } kTags[] = {
        {"<p:ResponseID>", response_id_handle},     {"<p:ResponseDate>", response_date_handle},
        {"<p:SignatureName>", signature_name_handle}, {"<p:Deinstalled>", deinstalled_handle},
        {"<p:Revision>", revision_handle},          {"<p:ContentData>", content_data_handle},
        {"<p:ErrorCode>", error_code_handle},       {"<p:ErrorDetail>", error_detail_handle},
    };
    int32_t id = 1;
    for (const auto &t : kTags) table->add(table, id++, t.tag, t.handler);
}

void failure_add(const ds_dnld_resp_entry_t *entry, uint32_t stage, const char *text) {
    call_home_ds_mgr_failure_add(entry->id, "", stage, text);
}

// The entry's signature checked, then parsed from the verified bytes into
// info, and refused unless it is the signature the entry names: false with
// the failure recorded.
bool signed_entry_parse(const ds_dnld_resp_entry_t *entry, ds_info_t *info) {
    char *signed_part = nullptr;
    const uint32_t verified = wob::ds::signature_verify(entry->content, &signed_part);
    if (verified != 0) {
        CH_TRACE(DS, ERROR, "Invalid digital signature");
        failure_add(entry, DS_FAIL_SIGN_VERIFY, ch_get_error_string(verified));
        return false;
    }
    // Takes over the text signature_verify handed out, so it is freed on all three returns below.
    const std::unique_ptr<char, decltype(&free)> parse_text(signed_part, &free);
    const uint32_t parsed = call_home_ds_xml_parse(info, parse_text.get());
    if (parsed != 0) {
        CH_TRACE(DS, ERROR, "ds file parse error");
        failure_add(entry, DS_FAIL_PARSE, ch_get_error_string(parsed));
        return false;
    }
    // Compared by value, not as text, so two spellings with the same ds_id_value match. A mismatch
    // is recorded under the id of the reply, not that of the file.
    if (ds_id_value(info->id) != ds_id_value(entry->id)) {
        CH_TRACE(DS, ERROR, "ds id %s in the reply, %s in the file", entry->id, info->id);
        failure_add(entry, DS_FAIL_PARSE, ch_get_error_string(kInvalidId));
        return false;
    }
    return true;
}

// Settles one entry: a reported error, a deinstallation or a signed file. An entry refused here is
// recorded and left, and the caller's loop goes on to the next. The two counters run over the
// whole reply.
void ds_dnld_entry_reparse(uint32_t dnld_type, ds_dnld_resp_entry_t *entry, uint32_t *added,
                           uint32_t *replaced) {
    CH_TRACE(DS, TRACE, "DS ID:%s, version:%s", entry->id, entry->revision);
    if (entry->error_code[0] != '\0') {
        CH_TRACE(DS, TRACE, "ds %s download error %s: %s", entry->id, entry->error_code,
                 entry->error_detail);
        failure_add(entry, DS_FAIL_DOWNLOAD, entry->error_detail);
        return;
    }
    ds_info_t *info = call_home_ds_info_create();
    if (info == nullptr) {
        CH_TRACE(DS, ERROR, "DS info creation failed");
        failure_add(entry, DS_FAIL_DOWNLOAD, ch_get_error_string(2));
        return;
    }
    if (entry->deinstalled != 0) {
        // Copies the whole field, terminator included, so entry->id must be at least as large as
        // info->id.
        memcpy(info->id, entry->id, sizeof info->id);
        info->deinstall = 1;
    } else {
        if (!signed_entry_parse(entry, info)) {
            call_home_ds_info_free(info);
            return;
        }
        // Borrowed: the manager copies what it keeps.
        info->raw_file = entry->content;
        info->raw_length = entry->content_len;
    }
    // Done once the entry has been read, for a deinstalled one too, and whatever the update then
    // decides.
    call_home_ds_mgr_failure_del(info);
    uint32_t decision = DS_UPDATE_NO_CHANGE;
    if (call_home_ds_mgr_ds_update(dnld_type, info, &decision) != 0) return;
    if (decision == DS_UPDATE_NEW) ++*added;
    if (decision == DS_UPDATE_OLD) ++*replaced;
}

// The last "<result>" element decides.
int result_handle(fh_dom *, fh_iterator *, fh_element *el, void *context) {
    int &assigned = *static_cast<int *>(context);
    // Reset for each element, so a later one without the attribute turns an earlier 1 back to 0.
    // The attribute's name must match exactly, its value in any case: TRUE gives 1, yes gives 0.
    assigned = 0;
    for (const fh_attr *a = el->attributes; a != nullptr; a = a->next)
        if (strcmp(a->name, "hasAssignedDS") == 0) assigned = strcasecmp(a->value, "true") == 0 ? 1 : 0;
    return 0;
}

void result_tag_register(fh_tag_table *table) { table->add(table, 1, "<result>", result_handle); }

}  // namespace

extern "C" {

// Returns 1 or 0 and no error code: a text that cannot be read counts as having no assignment.
WOB_API int call_home_ds_resp_has_assignment(const char *text, uint32_t) {
    int assigned = 0;
    const int rc = fh_process_xml_buffer(&assigned, text, result_tag_register, 0, "ds assignment");
    if (rc != 0) {
        CH_TRACE(DS, ERROR, "parser buffer ERROR, rc %d", rc);
        // The handler may have set 1 before the parser failed.
        assigned = 0;
    }
    CH_TRACE(DS, TRACE, "response has %s ds assignment", assigned != 0 ? "" : "not");
    return assigned;
}

// Needs the queue to be initialised. The entries' contents go too, so a raw_file borrowed from an
// entry must not be used after this.
void ds_dnld_resp_free(ds_dnld_resp_t *resp) {
    if (resp == nullptr) return;
    while (auto *entry = static_cast<ds_dnld_resp_entry_t *>(qel_queue_dequeue(&resp->entries))) {
        free(entry->content);
        free(entry);
    }
    free(resp);
}

// Sets *out to the record, for the caller to free, just when it returns 0. One parser error drops
// the entries already read as well.
uint32_t ds_dnld_resp_handle(const char *reply, ds_dnld_resp_t **out) {
    *out = nullptr;
    auto *resp = static_cast<ds_dnld_resp_t *>(alloc_zeroed(sizeof(ds_dnld_resp_t)));
    if (resp == nullptr) {
        CH_TRACE(DS, ERROR, "Not enough memory");
        return 1;
    }
    // Comes before the parse, as signature_name_handle appends to the queue and the failure path
    // empties it.
    qel_queue_init(&resp->entries, 0);
    const int rc = fh_process_xml_buffer(resp, reply, ds_dnld_resp_tag_register, 0, "ds download response");
    if (rc != 0) {
        CH_TRACE(DS, ERROR, "parser buffer ERROR, rc %d", rc);
        ds_dnld_resp_free(resp);
        return 1;
    }
    *out = resp;
    return 0;
}

// Returns 1 when the reply as a whole cannot be read and 0 otherwise, even if its entries were
// refused.
uint32_t call_home_ds_dnld_rsp_handle(uint32_t dnld_type, const char *reply) {
    CH_TRACE(DS, TRACE, "handle ds download entry %s", reply != nullptr ? reply : "");
    ds_dnld_resp_t *resp = nullptr;
    if (ds_dnld_resp_handle(reply, &resp) != 0) {
        CH_TRACE(DS, ERROR, "parse update response packet failed");
        return 1;
    }
    uint32_t added = 0, replaced = 0;
    for (ds_dnld_resp_entry_t *entry : wob::ds::in_queue<ds_dnld_resp_entry_t>(&resp->entries))
        ds_dnld_entry_reparse(dnld_type, entry, &added, &replaced);
    if (added + replaced != 0)
        CH_TRACE(DS, TRACE, "dnld type %s", dnld_type == DS_DNLD_PERIODIC ? "periodically" : "ondemand");
    ds_dnld_resp_free(resp);
    return 0;
}

}  // extern "C"
