// Show texts of one installed signature (variables, prompts, actions,
// events, requisites, the whole content) and the debugging dump of all.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include <wob/ch_trace.h>

#include "ds/alloc.h"
#include "ds/engine.h"
#include "ds/model/installed.h"
#include "ds/queue_range.h"
#include "ds/run/requisite.h"
#include "ds/show/out.h"
#include "ds/show/show.h"
#include "ds/text_table.h"

namespace {

using wob::ds::engine;
using wob::ds::in_queue;
using wob::ds::show::Out;
using wob::ds::show::queue_empty;

// Between two records of the dump: a line end, 38 percent signs, a line end.
constexpr char kRule[] = "\n%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%\n";
// 38 signs, two line ends and the terminating zero make 41. The rule has to be printed with put,
// since as a format its percent signs would be read as conversions.
static_assert(sizeof kRule == 38 + 3);

// The installed record, or the "Can't find" line and null.
const ds_info_t *find_or_say(const Out &o, const char *id) {
    // A null id never reaches the lookup and is reported like an unknown one, with nothing after
    // the colon. A non-null result therefore also proves to the callers that id is not null.
    const ds_info_t *info = id != nullptr ? call_home_ds_info_lkup(id) : nullptr;
    if (info == nullptr) DS_SHOW(o, "Can't find DS: %s\n", id != nullptr ? id : "");
    return info;
}

// "ID:" and "Name:"; true when the rest is the content's own (not a TCL
// script, which has then been shown instead).
bool header_then_content(const Out &o, const ds_info_t &info, const char *id) {
    DS_SHOW(o, "ID: %s\n", id);
    DS_SHOW(o, "Name: %s\n", info.name);
    // Tested before the type, so a record without content ends after its two header lines,
    // whatever its type says.
    if (info.content == nullptr) return false;
    if (info.content_type == DS_CONTENT_TCL) {
        call_home_ds_pure_tcl_show(o.text, o.ob, info.content);
        return false;
    }
    return true;
}

// The record with "ID" and "Name" lines in 16 columns, or the "Can't find"
// line and null.
const ds_info_t *find_with_labels(const Out &o, const char *id) {
    // Unlike header_then_content, this looks at neither content nor type; the callers decide what
    // follows the labels.
    const ds_info_t *info = find_or_say(o, id);
    if (info == nullptr) return nullptr;
    o.field(0, "ID", id);
    o.field(0, "Name", info->name);
    return info;
}

// An environment or unresolved variable that the texts name, once per
// name (any case).
struct VarEntry {
    VarEntry *next;
    // The extra byte here and in value is never copied into. It stays zero from the allocation and
    // ends a name or value cut at its maximum length.
    char name[DS_VAR_NAME_MAX + 1];
    uint32_t kind;
    char value[DS_VAR_VALUE_MAX + 1];
};

// Compares no more characters than an entry can store, so a long name still matches its own cut
// copy. "Host" and "HOST" count as one name.
bool listed(const VarEntry *head, const char *name) {
    for (; head != nullptr; head = head->next)
        if (strncasecmp(head->name, name, DS_VAR_NAME_MAX) == 0) return true;
    return false;
}

// Works in two stages: first it gathers the distinct names from the references of all the
// content's texts, then it prints them by kind, environment variables before unresolved ones. The
// entries belong to this function and are freed before it returns.
void var_list_show(const Out &o, const ds_content_t *content) {
    VarEntry *head = nullptr;
    // Points at the link to fill next, first head itself and then the last entry's next. Entries
    // so keep the order in which the texts name them, without a walk to the end.
    VarEntry **tail = &head;
    for (const ds_tag_var_t *t : in_queue<ds_tag_var_t>(&content->texts)) {
        for (uint32_t i = 0; i < t->ref_cnt; ++i) {
            const ds_var_ref_t &r = t->refs[i];
            // References of other kinds are left out. For a repeated name the first reference
            // decides the kind and value shown.
            if ((r.kind != DS_VAR_UNRESOLVED && r.kind != DS_VAR_ENV) || listed(head, r.name)) continue;
            auto *e = static_cast<VarEntry *>(wob::ds::alloc_zeroed(sizeof(VarEntry)));
            // Only this reference is dropped. The name is not in the list yet, so a later
            // reference to it tries again.
            if (e == nullptr) {
                CH_TRACE(DS, ERROR, "calloc error");
                continue;
            }
            std::memcpy(e->name, r.name, strnlen(r.name, DS_VAR_NAME_MAX));
            e->kind = r.kind;
            // An environment variable without a value keeps the zeroed, empty text, and an
            // unresolved one prints no value at all.
            if (r.kind == DS_VAR_ENV && r.value != nullptr)
                std::memcpy(e->value, r.value, strnlen(r.value, DS_VAR_VALUE_MAX));
            *tail = e;
            tail = &e->next;
        }
    }
    // Shared by both passes below, so the heading comes once, before the first variable of either
    // kind, and not at all when there is none.
    bool first = true;
    auto print = [&](uint32_t kind) {
        for (const VarEntry *e = head; e != nullptr; e = e->next) {
            if (e->kind != kind) continue;
            if (first) o.put("Variable List:\n");
            first = false;
            o.put("    ");
            if (kind == DS_VAR_ENV)
                DS_SHOW(o, "Name: %-32s Value: %s\n", e->name, e->value);
            else
                DS_SHOW(o, "Name: %-32s Unresolved\n", e->name);
        }
    };
    print(DS_VAR_ENV);
    print(DS_VAR_UNRESOLVED);
    while (head != nullptr) {
        // Read before the free, because the link lies inside the entry being released.
        VarEntry *next = head->next;
        std::free(head);
        head = next;
    }
}

// The flag decides, not the queue: without it even the heading is left out.
void prompt_list_show(const Out &o, const ds_content_t *content) {
    if ((content->flags & DS_FLAG_HAS_PROMPTS) == 0) return;
    o.put("Prompts:\n");
    for (const ds_prompt_var_t *p : in_queue<ds_prompt_var_t>(&content->prompt_vars)) {
        o.put("    ");
        DS_SHOW(o, "Variable: %-32s Prompt: %s", p->var.name, p->prompt);
        // Either branch ends the line that the prompt text left open.
        if (p->var.value[0] != '\0')
            DS_SHOW(o, "    Value: %s\n", p->var.value);
        else
            o.put("\n");
        const char *type = call_home_ds_prompt_type2str(p->type);
        // Integers and strings are limited by a range, regexps by a pattern. Other types get no
        // second line.
        if (p->type == DS_PROMPT_INTEGER || p->type == DS_PROMPT_STRING) {
            o.indent(2);
            DS_SHOW(o, "Type: %s    Range: %-48s\n", type, p->range_text);
        } else if (p->type == DS_PROMPT_REGEXP) {
            o.indent(2);
            DS_SHOW(o, "Type: %s    Pattern: %-48s\n", type, p->regexp);
        }
    }
    o.put("\n");
}

// The dump's form of the prompts. It walks the queue without asking for DS_FLAG_HAS_PROMPTS, so it
// shows what is really stored.
void info_prompt_show(const Out &o, const ds_content_t *content) {
    for (const ds_prompt_var_t *p : in_queue<ds_prompt_var_t>(&content->prompt_vars)) {
        DS_SHOW(o, "    Prompt var: %s, info: %s, value: %s\n", p->var.name, p->prompt, p->var.value);
        DS_SHOW(o, "        type %s, ", call_home_ds_prompt_type2str(p->type));
        if (p->type == DS_PROMPT_INTEGER || p->type == DS_PROMPT_STRING)
            DS_SHOW(o, "range: %s\n", p->range_text);
        else if (p->type == DS_PROMPT_REGEXP)
            DS_SHOW(o, "regexp: %s\n", p->regexp);
    }
}

// Prints the record's own fields first, so that a record without content still appears in the
// dump, then the content's counters and parts. Each record starts with the rule, the first one
// too.
void info_show(const Out &o, const ds_info_t &info) {
    o.put(kRule);
    DS_SHOW(o, "ID: %-11s, ", info.id);
    DS_SHOW(o, "xml parser stage: %d, callback running count: %d\n", static_cast<int>(info.parse_stage),
            info.running_cb);
    DS_SHOW(o, "deinstall: %-4s, ", info.deinstall ? "yes" : "no");
    DS_SHOW(o, "scope: %-16s,", info.scope == DS_SCOPE_SPECIFIC_USE ? "specific-use" : "library");
    const ds_content_t *c = info.content;
    // The content may still be null here, so the count and flags fall back to 0; the return below
    // guards everything after it.
    DS_SHOW(o, "    content: type:%-8s, signature count:%-3d, service flag:%08x\n",
            call_home_ds_content_type2str(info.content_type), c != nullptr ? static_cast<int>(c->event_sig_cnt) : 0,
            c != nullptr ? c->flags : 0u);
    if (c == nullptr) return;
    DS_SHOW(o,
            "    total DS var %d, resolved DS var %d, total DS var in event tags %d, resolved DS var in event tags "
            "%d\n",
            static_cast<int>(c->refs_total), static_cast<int>(c->refs_bound), static_cast<int>(c->tag_refs_total),
            static_cast<int>(c->tag_refs_bound));
    info_prompt_show(o, c);
    // The requisites are members of the content and always have an address, so the flags tell
    // whether they are present.
    if ((c->flags & DS_FLAG_PREREQ) != 0) call_home_ds_info_prereq_show(o.text, o.ob, &c->prereq);
    call_home_ds_info_event_show(o.text, o.ob, c);
    call_home_ds_info_action_show(o.text, o.ob, &c->actions);
    if ((c->flags & DS_FLAG_POSTREQ) != 0) call_home_ds_info_postreq_show(o.text, o.ob, &c->postreq);
}

}  // namespace

extern "C" {

const char *call_home_ds_prompt_type2str(uint32_t type) {
    // Indexed by the prompt type, so the order must follow the DS_PROMPT_ values: 2 gives
    // "string", and 4 is past the end and gives "UNKNOWN".
    static constexpr const char *kText[] = {"none", "integer", "string", "regexp"};
    return wob::ds::table_text(kText, type);
}

void call_home_ds_var_show(char **text, ch_output_buffer *ob, const char *id) {
    const Out o{text, ob};
    const ds_info_t *info = find_or_say(o, id);
    // The order of the tests matters: header_then_content prints the header as a side effect and
    // needs a record. When it returns true the content is not null, which var_list_show relies on.
    // The prompt, action and event shows below work the same way.
    if (info != nullptr && header_then_content(o, *info, id)) var_list_show(o, info->content);
}

void call_home_ds_prompt_show(char **text, ch_output_buffer *ob, const char *id) {
    const Out o{text, ob};
    const ds_info_t *info = find_or_say(o, id);
    if (info != nullptr && header_then_content(o, *info, id)) prompt_list_show(o, info->content);
}

void call_home_ds_actions_show(char **text, ch_output_buffer *ob, const char *id) {
    const Out o{text, ob};
    const ds_info_t *info = find_or_say(o, id);
    if (info != nullptr && header_then_content(o, *info, id)) call_home_ds_content_action_show(text, ob, info->content);
}

void call_home_ds_events_show(char **text, ch_output_buffer *ob, const char *id) {
    const Out o{text, ob};
    const ds_info_t *info = find_or_say(o, id);
    if (info != nullptr && header_then_content(o, *info, id)) call_home_ds_content_event_show(text, ob, info->content);
}

// The id and name are followed by a blank line, then by the requisite that kind selects.
void call_home_ds_requisite_show(char **text, ch_output_buffer *ob, const char *id, uint32_t kind) {
    const Out o{text, ob};
    const ds_info_t *info = find_with_labels(o, id);
    if (info == nullptr) return;
    o.put("\n");
    call_home_ds_requisite_content_show(text, ob, info->content, kind);
}

// Puts the whole signature together from the parts that the single shows print, in the order
// prompts, pre-requisite, events, actions, post-requisite, variables, and last the details of each
// script action.
void call_home_ds_content_show(char **text, ch_output_buffer *ob, const char *id) {
    const Out o{text, ob};
    const ds_info_t *info = find_with_labels(o, id);
    if (info == nullptr) return;
    o.put("\nFunctionality:\n");
    // Kept in the record, not in the content, so it is shown even when the content is missing.
    if (info->functionality != nullptr) ch_print_long_buffer(text, ob, info->functionality);
    o.put("\n\n");
    const ds_content_t *c = info->content;
    if (c == nullptr) return;
    // A TCL signature is shown as its script alone, in place of all the sections below.
    if (info->content_type == DS_CONTENT_TCL) {
        call_home_ds_pure_tcl_show(text, ob, c);
        return;
    }
    prompt_list_show(o, c);
    call_home_ds_requisite_content_show(text, ob, c, DS_REQ_PRE);
    call_home_ds_content_event_show(text, ob, c);
    call_home_ds_content_action_show(text, ob, c);
    call_home_ds_requisite_content_show(text, ob, c, DS_REQ_POST);
    var_list_show(o, c);
    // The heading depends on there being an action of any kind; the loop then picks out the
    // scripts.
    if (queue_empty(&c->actions.queue)) return;
    o.put("Attach Scripts:\n");
    for (const ds_action_t *a : in_queue<ds_action_t>(&c->actions.queue))
        if (a->kind == DS_ACTION_SCRIPT) call_home_ds_script_detail_show(text, ob, &a->part.script);
}

void call_home_ds_info_list_show(char **text, ch_output_buffer *ob) {
    const Out o{text, ob};
    // The table hands out its records as untyped pointers, so the cast must match the type it
    // stores.
    engine().installed.each([&](void *r) { info_show(o, *static_cast<const ds_info_t *>(r)); });
}

}  // extern "C"
