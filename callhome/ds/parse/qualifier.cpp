// The qualifier of an event signature: a command whose output regexp
// groups read into variables, and values compared before the actions run.
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>

#include "common/regex_admission.h"
#include "ds/alloc.h"
#include "ds/model/num_range.h"
#include "ds/model/validate.h"
#include "ds/parse/element.h"
#include "ds/parse/handlers.h"
#include "ds/parse/parse.h"
#include "ds/vars/vars.h"

using namespace wob::ds::parse;

namespace {

// Fills the qualify part of the current event signature, one handler per element. A group element
// queues an empty regexp group; the pattern and variable elements after it act on the group at the
// queue's tail, so the order must be group, pattern, then variables, whose Index is checked
// against the pattern's parenthesis count. The command and the compared values stand apart from
// the groups, and these two are what set DS_EVENT_SIG_QUALIFIER. Texts that may name variables are
// made by ds_tag_var_parse, which ties them to the content.
constexpr uint32_t kTextMax = 255;
constexpr uint32_t kIndexTextMax = 15;
// Length of the index arrays. ds_regexp_var_paren_idx_get clears this many entries through a bare
// pointer, and the variable handler copies sizeof v->paren_idx bytes out of such an array, so the
// record's field must not be longer.
constexpr int32_t kParenIdxMax = 20;

// A compared value: the Value attribute as a text of the qualifier, the
// empty text when there is none.
ds_tag_var_t *compared_text(const char *value, ds_content_t *c) {
    const char *v = value != nullptr ? value : "";
    // A Value longer than 255 characters is cut, not refused, unlike an overlong command or
    // pattern, which fails with 1018.
    return ds_tag_var_parse(v, static_cast<uint32_t>(strnlen(v, kTextMax)), DS_TAG_VAR_QUALIFIER, c, DS_TEXT_PLAIN);
}

// The current group is simply the last one queued on the signature. Null means that no group
// element came before this one; callers then fail with 1.
ds_regexp_group_t *need_group(ds_info_t *info, ds_event_sig_t *s) {
    auto *g = tail_of<ds_regexp_group_t>(&s->qualify.regexp_groups);
    if (g == nullptr) CH_TRACE(DS, TRACE, "ds \"%s\" empty regexp group queue.", info->id);
    return g;
}

}  // namespace

DS_PARSE_HANDLER(ds_event_qualify_cmd_parse) {
    ds_info_t *info = info_of(record);
    ds_event_sig_t *s = need_event_sig(info);
    if (s == nullptr) return 1;
    if (element->content_length > kTextMax) {
        CH_TRACE(DS, TRACE, "ds \"%s\" the length(%d) exceed the limit(%d)", info->id, length_of(element), kTextMax);
        return 1018;
    }
    // The new text is made before the signature is touched, so a failure here leaves a command set
    // by an earlier element in place.
    ds_tag_var_t *cmd = ds_tag_var_parse(element->content, element->content_length, DS_TAG_VAR_QUALIFIER,
                                         info->content, DS_TEXT_COMMAND);
    if (cmd == nullptr) {
        CH_TRACE(DS, TRACE, "failed on creating tag var");
        return 1019;
    }
    replace_text(&s->qualify.cmd, cmd);
    s->flags |= DS_EVENT_SIG_QUALIFIER;
    return 0;
}

DS_PARSE_HANDLER(ds_event_qualify_regexp_grp_parse) {
    ds_info_t *info = info_of(record);
    ds_event_sig_t *s = need_event_sig(info);
    if (s == nullptr) return 1;
    int32_t rounds = 1;
    // Looks at the first attribute only, which must be SaveMatches. Without attributes one round
    // is kept; "all" is stored as 0, so 0 in match_rounds means no limit rather than no match.
    if (const fh_attr *a = element->attributes; a != nullptr) {
        if (std::strcmp(a->name, "SaveMatches") != 0) {
            CH_TRACE(DS, TRACE, "Invalid regexp match attribute on %s", a->name);
            return 1019;
        }
        rounds = value_is(a->value, "all") ? 0 : decimal(a->value);
    }
    CH_TRACE(DS, TRACE, "parsed match round %d", static_cast<int>(rounds));
    auto *g = static_cast<ds_regexp_group_t *>(wob::ds::alloc_zeroed(sizeof(ds_regexp_group_t)));
    if (g == nullptr) {
        CH_TRACE(DS, TRACE, "malloc error");
        return 2;
    }
    g->match_rounds = rounds;
    if (qel_queue_enqueue(&s->qualify.regexp_groups, g) == nullptr) {
        CH_TRACE(DS, TRACE, "enqueue regexp group failed");
        std::free(g);
        return 3;
    }
    return 0;
}

DS_PARSE_HANDLER(ds_event_qualify_regexp_parse) {
    ds_info_t *info = info_of(record);
    ds_event_sig_t *s = need_event_sig(info);
    if (s == nullptr) return 1;
    if (element->content_length > kTextMax) return 1018;
    const Cstr<kTextMax> pattern(text_of(element));
    // The pattern is checked in a local copy first, so a refused one never reaches the group.
    if (const int rc = wob::common::verify_admitted_pattern(pattern); rc != 0) return rc;
    ds_regexp_group_t *g = need_group(info, s);
    if (g == nullptr) return 1;
    // The length was held to 255 above, so with the terminator this copies 256 bytes at most.
    std::memcpy(g->pattern, pattern.c_str(), element->content_length + size_t{1});
    // Variables read later have their Index checked against this count, which is why the pattern
    // has to come before them.
    g->paren_cnt = call_home_ds_str_parenthesis_cnt_get(g->pattern);
    CH_TRACE(DS, TRACE, "regexp pattern %s, paren num %d", g->pattern, static_cast<int>(g->paren_cnt));
    return 0;
}

// Turns an Index text into a packed list of parenthesis numbers, zero-filled after the last one.
// Only single numbers count: ranges 1-1, 3-5 and 2-2 with paren_cnt 2 give 1, 2, 0 and so on, the
// wide range being skipped rather than refused. At most DS_NUM_RANGE_MAX numbers are stored, so
// that limit must not exceed kParenIdxMax. After a failure the array may be partly filled.
int ds_regexp_var_paren_idx_get(const char *text, int32_t *paren_idx, int32_t paren_cnt) {
    ds_num_range_t r{};
    if (const int rc = call_home_ds_num_range_get(text, &r); rc != 0) {
        CH_TRACE(DS, TRACE, "Fail to get num range");
        return rc;
    }
    std::memset(paren_idx, 0, sizeof(int32_t) * kParenIdxMax);
    int32_t n = 0;
    for (uint32_t i = 0; i < r.count && i < DS_NUM_RANGE_MAX; ++i) {
        if (r.start[i] != r.end[i]) {
            CH_TRACE(DS, TRACE, "Not support ranges with to symbol");
            continue;
        }
        const int32_t idx = r.start[i];
        // Zero marks the unused entries of paren_idx, so it cannot also be a valid index.
        if (idx == 0) {
            CH_TRACE(DS, TRACE, "Parenthesis index should be positive");
            return 1;
        }
        if (idx < 0 || idx > paren_cnt) {
            CH_TRACE(DS, TRACE, "Only have %d parenthesis in regexp pattern, could not specify the %dth one",
                     static_cast<int>(paren_cnt), static_cast<int>(idx));
            return 1;
        }
        paren_idx[n++] = idx;
    }
    return 0;
}

DS_PARSE_HANDLER(ds_event_qualify_regexp_var_parse) {
    ds_info_t *info = info_of(record);
    ds_event_sig_t *s = need_event_sig(info);
    if (s == nullptr) return 1;
    // The name is cut to 16 characters, so a longer one fails as too long.
    const Cstr<DS_VAR_NAME_MAX + 1> name(text_of(element));
    // An empty name skips validation, so a variable may have no name and serve only for its
    // comparison.
    if (name[0] != '\0')
        if (const int rc = call_home_ds_var_name_validate(name); rc != 0) return rc;
    ds_regexp_group_t *g = need_group(info, s);
    if (g == nullptr) return 1;
    // Checked before anything is allocated; it keeps the append to g->vars at the end within the
    // array.
    if (g->var_cnt >= DS_REGEXP_VAR_MAX) {
        CH_TRACE(DS, TRACE, "We only support %d regexp var in a regexp group", DS_REGEXP_VAR_MAX);
        return 1019;
    }
    int32_t idx[kParenIdxMax] = {};
    char index_text[kIndexTextMax + 1] = {};
    uint32_t oper = 0;
    const char *value = nullptr;
    // Integer unless ValueType is exactly "string"; other ValueType values are ignored without an
    // error.
    int32_t value_type = DS_VALUE_INTEGER;
    for (const fh_attr *a = element->attributes; a != nullptr; a = a->next) {
        if (std::strcmp(a->name, "Index") == 0) {
            if (const int rc = ds_regexp_var_paren_idx_get(a->value, idx, g->paren_cnt); rc != 0) {
                CH_TRACE(DS, TRACE, "Fail to parse regexp var index");
                return rc;
            }
            safe_strncpy(index_text, a->value, kIndexTextMax);
        } else if (std::strcmp(a->name, "Operator") == 0) {
            ds_cmp_oper_parse(a->value, &oper);
        } else if (std::strcmp(a->name, "Value") == 0) {
            value = a->value;
        } else if (std::strcmp(a->name, "ValueType") == 0 && std::strcmp(a->value, "string") == 0) {
            value_type = DS_VALUE_STRING;
        }
    }
    // Reached without an Index, and also when Index held only wide ranges: 2-4 leaves every entry
    // zero, and index_text is then rewritten to "1" to agree with paren_idx.
    if (idx[0] == 0) {
        // No index left to read: the first group.
        idx[0] = 1;
        safe_strncpy(index_text, "1", kIndexTextMax);
    }
    auto *v = static_cast<ds_regexp_var_t *>(wob::ds::alloc_zeroed(sizeof(ds_regexp_var_t)));
    if (v == nullptr) {
        CH_TRACE(DS, TRACE, "Calloc error on ds_regexp_var_t");
        return 2;
    }
    v->cmp_value = compared_text(value, info->content);
    // The compared text is made before v owns anything else, so a plain free is enough when it
    // fails.
    if (v->cmp_value == nullptr) {
        CH_TRACE(DS, TRACE, "failed on creating tag attr var");
        std::free(v);
        return 1;
    }
    // True only for one round and one index. The default round with indexes 1, 0 gives true;
    // indexes 1, 3 give false, and so does "all", whose rounds are 0.
    v->single = g->match_rounds == 1 && idx[1] == 0;
    std::memcpy(v->index_text, index_text, sizeof v->index_text);
    std::memcpy(v->paren_idx, idx, sizeof v->paren_idx);
    v->value_type = value_type;
    v->oper = static_cast<int32_t>(oper);
    std::memcpy(v->var.name, name.c_str(), sizeof v->var.name);
    v->var.name[DS_VAR_NAME_MAX] = '\0';
    v->var.kind = DS_VAR_REGEXP;
    ds_var_value_set(&v->var, "");
    // The group holds v from here on, and nothing after this point can fail.
    g->vars[g->var_cnt++] = v;
    CH_TRACE(DS, TRACE, "regexp var %s get parsed, cmp_condition \"%s\", cmp_val \"%s\", cmp_val_type \"%s\"",
             v->var.name, call_home_ds_cond_val_type2str(oper), v->cmp_value->written,
             call_home_ds_cmp_val_type2str(value_type));
    return 0;
}

DS_PARSE_HANDLER(ds_event_qualify_maxrun_parse) {
    ds_event_sig_t *s = need_event_sig(info_of(record));
    if (s == nullptr) return 1;
    s->qualify.maxrun = decimal(text_of(element));
    return 0;
}

DS_PARSE_HANDLER(ds_event_qualify_cmp_val_parse) {
    ds_info_t *info = info_of(record);
    ds_content_t *c = info->content;
    ds_event_sig_t *s = need_event_sig(info);
    if (s == nullptr) return 1;
    uint32_t oper = 0;
    const char *value = nullptr;
    int32_t value_type = DS_VALUE_INTEGER;
    for (const fh_attr *a = element->attributes; a != nullptr; a = a->next) {
        if (std::strcmp(a->name, "Operator") == 0)
            ds_cmp_oper_parse(a->value, &oper);
        else if (std::strcmp(a->name, "Value") == 0)
            value = a->value;
        else if (std::strcmp(a->name, "ValueType") == 0 && std::strcmp(a->value, "string") == 0)
            value_type = DS_VALUE_STRING;
    }
    // The holder releases the record and the texts it has so far on every early return. The zeroed
    // allocation leaves the pointers not yet set as null.
    wob::ds::OwnedBy<ds_cmp_val_t, call_home_ds_cmp_val_free> held(
        static_cast<ds_cmp_val_t *>(wob::ds::alloc_zeroed(sizeof(ds_cmp_val_t))));
    ds_cmp_val_t *cv = held.get();
    if (cv == nullptr) {
        CH_TRACE(DS, TRACE, "malloc error");
        return 2;
    }
    cv->value = ds_tag_var_parse(element->content, element->content_length, DS_TAG_VAR_QUALIFIER, c, DS_TEXT_PLAIN);
    if (cv->value == nullptr) {
        CH_TRACE(DS, TRACE, "failed on creating tag var");
        return 1019;
    }
    cv->cmp_value = compared_text(value, c);
    if (cv->cmp_value == nullptr) {
        CH_TRACE(DS, TRACE, "failed on creating tag attr var");
        return 1;
    }
    cv->value_type = value_type;
    cv->oper = static_cast<int32_t>(oper);
    if (qel_queue_enqueue(&s->qualify.cmp_vals, cv) == nullptr) {
        CH_TRACE(DS, TRACE, "enqueue compare values queue failed");
        return 3;
    }
    // The queue now owns the record; without this the holder would free it while it is still
    // queued.
    held.release();
    s->flags |= DS_EVENT_SIG_QUALIFIER;
    CH_TRACE(DS, TRACE, "CompareValues tag get parsed, value \"%s\", cmp_condition \"%s\", cmp_val \"%s\", cmp_val_type \"%s\"",
             cv->value->written, call_home_ds_cond_val_type2str(oper), cv->cmp_value->written,
             call_home_ds_cmp_val_type2str(value_type));
    return 0;
}
