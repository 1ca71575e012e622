// The signature header: id, name, description, version, signer, scope and
// the device-impacting flag.
#include <wob/ch_trace.h>

#include <cstdio>
#include <cstdlib>

#include "ds/alloc.h"
#include "ds/parse/element.h"
#include "ds/parse/handlers.h"
#include "ds/parse/parse.h"

using namespace wob::ds::parse;

// The signer type is the keyword's position in kSigners, so reordering the list changes the stored
// values. Case is ignored and a beginning is enough: "part" gives 1. Text is read up to len or an
// earlier NUL; UINT32_MAX means null text or no match.
uint32_t call_home_ds_signer_str2type(const char *text, uint32_t len) {
    static constexpr const char *kSigners[] = {"Zarvo", "Partner", "Third-party"};
    if (text == nullptr) return UINT32_MAX;
    const int i = keyword_index(std::string_view(text, strnlen(text, len)), kSigners, true);
    return i < 0 ? UINT32_MAX : static_cast<uint32_t>(i);
}

DS_PARSE_HANDLER(ds_signature_id_parse) {
    ds_info_t *info = info_of(record);
    if (element->content_length > sizeof info->id - 1) {
        CH_TRACE(DS, TRACE, "ds id too long, %d", length_of(element));
        return 1018;
    }
    // Ids are kept as the decimal text of their value: 00001234 is 1234,
    // 12ab is 12, a text without digits 0.
    std::snprintf(info->id, sizeof info->id, "%d", decimal(text_of(element)));
    // The header stage begins only once an id has been stored; an overlong id leaves the stage
    // untouched.
    info->parse_stage = DS_PARSE_HEADER;
    return 0;
}

DS_PARSE_HANDLER(ds_signature_name_parse) {
    ds_info_t *info = info_of(record);
    // copy_field would cut a longer name without notice, so one that does not fit with its NUL is
    // refused here.
    if (element->content_length >= sizeof info->name) {
        CH_TRACE(DS, TRACE, "ds name too long, %d", length_of(element));
        return 1018;
    }
    copy_field(info->name, text_of(element));
    return 0;
}

DS_PARSE_HANDLER(ds_long_desc_parse) {
    ds_info_t *info = info_of(record);
    if (element->content_length >= 2048) {
        CH_TRACE(DS, TRACE, "description too long, %d", length_of(element));
        return 1018;
    }
    // The extra zeroed byte terminates the copy, since the element's text has no NUL of its own.
    auto *copy = static_cast<char *>(wob::ds::alloc_zeroed(element->content_length + size_t{1}));
    if (copy == nullptr) {
        CH_TRACE(DS, TRACE, "malloc error");
        return 2;
    }
    std::memcpy(copy, element->content, element->content_length);
    // Freed only after the new copy exists, so a failed allocation keeps the former description,
    // and a repeated element replaces it without a leak.
    std::free(info->functionality);
    info->functionality = copy;
    return 0;
}

DS_PARSE_HANDLER(ds_version_parse) {
    ds_info_t *info = info_of(record);
    // At most 9 characters pass.
    if (element->content_length >= 10) {
        CH_TRACE(DS, TRACE, "version string too long, %d", length_of(element));
        return 1018;
    }
    copy_field(info->version, text_of(element));
    return 0;
}

DS_PARSE_HANDLER(ds_digital_signer_parse) {
    const uint32_t type = call_home_ds_signer_str2type(element->content, element->content_length);
    if (type == UINT32_MAX) {
        CH_TRACE(DS, TRACE, "Invalid digital signer");
        return 1019;
    }
    // Reached only with a known signer; a refused one leaves the field as it was.
    info_of(record)->signer_type = type;
    return 0;
}

DS_PARSE_HANDLER(call_home_ds_scope_parse) {
    static constexpr const char *kScopes[] = {"library", "specific-use"};
    // A terminated copy for the traces alone; the match below uses the full text.
    const Cstr<15> shown(text_of(element));
    CH_TRACE(DS, TRACE, "ds scope %.15s, len %d", shown.c_str(), length_of(element));
    // As with signers, the position is the stored value: "lib" gives 0, "SPEC" gives 1, and
    // "library2" is refused because it is longer than its keyword.
    const int scope = keyword_index(text_of(element), kScopes, true);
    if (scope < 0) {
        CH_TRACE(DS, TRACE, "invalid scope %.15s", shown.c_str());
        return 1;
    }
    info_of(record)->scope = static_cast<uint32_t>(scope);
    return 0;
}

DS_PARSE_HANDLER(ds_remediation_action_parse) {
    const Cstr<5> shown(text_of(element));
    CH_TRACE(DS, TRACE, "remediation action = %.5s", shown.c_str());
    // The flag is only ever set here, not cleared. "Y" or "yes" sets it; "no" leaves it as it was
    // and is still accepted.
    if (prefix_of(text_of(element), "yes", true)) info_of(record)->content->flags |= DS_FLAG_DEVICE_IMPACT;
    return 0;
}
