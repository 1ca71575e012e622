// Show texts of actions, scripts and requisites: the user's view and the
// debugging listing.
#include <cstdlib>
#include <cstring>

#include <wob/ch_trace.h>

#include "ds/alloc.h"
#include "ds/queue_range.h"
#include "ds/show/out.h"
#include "ds/show/show.h"

namespace {

using wob::ds::in_queue;
using namespace wob::ds::show;



// Finds the repeat group a placeholder refers to. Names are compared over at most DS_LABEL_MAX
// characters and the first match wins. A null queue is how actions without repeat groups call
// this.
const ds_repeat_cmd_t *group_named(const qel_queue *repeats, const char *name) {
    if (repeats == nullptr) return nullptr;
    for (const ds_repeat_cmd_t *g : in_queue<ds_repeat_cmd_t>(repeats))
        if (std::strncmp(g->name, name, DS_LABEL_MAX) == 0) return g;
    return nullptr;
}

// The user's element list; a placeholder stands for its group's commands.
void element_list_show(const Out &o, const qel_queue *elements, const qel_queue *repeats) {
    o.field(1, "Element List", "");
    for (const ds_action_element_t *e : in_queue<ds_action_element_t>(elements)) {
        // An ordinary element prints its type and its text as written. With one command, then a
        // placeholder whose group holds two commands, the list shows three lines: one with a type
        // and two marked REPEAT, in running order.
        if (!e->placeholder) {
            o.indent(2);
            DS_SHOW(o, "%-4s: %s\n", ds_element_type2str(e->kind), written(e->text));
            continue;
        }
        // The placeholder's label holds the name of its group. Without such a group, the
        // placeholder leaves no trace in the user's list.
        const ds_repeat_cmd_t *g = group_named(repeats, e->label);
        if (g == nullptr) continue;
        // Goes one level deep: an element of the group is printed by its text, whatever its type,
        // and is not looked up as a placeholder again.
        for (const ds_action_element_t *r : in_queue<ds_action_element_t>(&g->elements)) {
            o.indent(2);
            DS_SHOW(o, "REPEAT: %s\n", written(r->text));
        }
    }
}

// Shows the text after its variables were filled in, and leaves out the whole line when there is
// none, so no label stands without a value.
void final_field(const Out &o, const char *label, const ds_tag_var_t *t) {
    if (t != nullptr && t->expanded != nullptr && t->expanded[0] != '\0') o.field(1, label, t->expanded);
}

// The counterpart of final_field for the text as the signature has it, before variables are filled
// in.
void written_field(const Out &o, const char *label, const ds_tag_var_t *t) {
    if (t != nullptr && t->written != nullptr && t->written[0] != '\0') o.field(1, label, t->written);
}

void element_listing(const Out &o, const qel_queue *elements) {
    // The count covers the whole queue, placeholders included, while the loop skips them: three
    // elements with one placeholder show a count of 3 and two entries.
    DS_SHOW(o, "action element count:%-8d\n", queue_size(elements));
    for (const ds_action_element_t *e : in_queue<ds_action_element_t>(elements)) {
        if (e->placeholder) continue;
        // The expanded text may hold control characters, so a printable copy is made for the
        // listing. The copy is owned here, has to live until the line is printed and is freed
        // right after; it stays null for an element without text.
        char *printable = e->text != nullptr ? ds_ctrl_char_printable_buf_get(e->ctrl_chars, e->text->expanded) : nullptr;
        DS_SHOW(o,
                "            type:%-8s, exec count:%-4d, exec interval:%-8d, rerun: %-2d, msg dest: %-8s, "
                "final buf:%s, original buf:%s\n",
                ds_element_type2str(e->kind), e->executions, e->interval, e->rerun, e->dest == 1 ? "syslog" : "terminal",
                or_empty(printable), written(e->text));
        std::free(printable);
        // A resolved count below the total tells that some variables of the text are not bound.
        DS_SHOW(o, "            total DS variables: %-2d, resolved DS variables: %-2d\n",
                e->text != nullptr ? static_cast<int>(e->text->ref_cnt) : 0,
                e->text != nullptr ? static_cast<int>(e->text->bound_cnt) : 0);
        // The jump labels, condition and regexp are listed for each element whatever its type, so
        // they may be empty or 0.
        DS_SHOW(o,
                "            label:%-4s, goto:%-4s, false goto:%-4s, done:%-2d, compared value:%s, value type:%-2d, "
                "condition:%-4lx, regexp:%s\n\n",
                e->label, e->goto_label, e->false_goto, static_cast<int>(e->done), expanded(e->value),
                static_cast<int>(e->value_type), static_cast<unsigned long>(e->oper), e->regexp);
    }
}

// Shared guard of the script show functions: after it they may use script and script->text. It
// does not look at the strings inside the text, which can still be null.
bool has_script_text(const ds_script_t *script) {
    if (script != nullptr && script->text != nullptr) return true;
    CH_TRACE(DS, TRACE, "script doesn't have content");
    return false;
}

}  // namespace

extern "C" {

void call_home_ds_content_action_show(char **text, ch_output_buffer *ob, const ds_content_t *content) {
    const Out o{text, ob};
    // Missing content and an empty action queue read the same to the user.
    if (content == nullptr || queue_empty(&content->actions.queue)) {
        o.put("No Action\n");
        return;
    }
    o.put("Includes action steps that may impact device state: ");
    o.put((content->flags & DS_FLAG_DEVICE_IMPACT) != 0 ? "Yes\n" : "No\n");
    o.put("Action:\n");
    for (const ds_action_t *a : in_queue<ds_action_t>(&content->actions.queue)) call_home_ds_action_entry_show(text, ob, a);
}

void call_home_ds_action_entry_show(char **text, ch_output_buffer *ob, const ds_action_t *entry) {
    if (entry == nullptr) return;
    const Out o{text, ob};
    if (entry->atag[0] != '\0') o.field(1, "Action Tag", entry->atag);
    o.field(1, "Type", call_home_ds_action_type2str(entry->kind));
    // The tag and type above are common to all kinds; a kind without a case shows just these.
    switch (entry->kind) {
    case DS_ACTION_CALLHOME: {
        const ds_callhome_part_t &p = entry->part.callhome;
        // The Call Home fields are shown in expanded form, while the e-mail fields in the next
        // case are shown as written.
        final_field(o, "Email To", p.email_to);
        final_field(o, "Attach SR", p.attach_sr);
        final_field(o, "Msg Description", p.desc);
        if (p.suppress) o.field(1, "suppress v1 msg", "true");
        // No repeat groups are passed here: of the kinds in this switch, a command action alone
        // has them.
        element_list_show(o, &p.elements, nullptr);
        break;
    }
    case DS_ACTION_EMAILTO: {
        const ds_emailto_part_t &p = entry->part.emailto;
        written_field(o, "Email To", p.dest);
        written_field(o, "Subject", p.subject);
        written_field(o, "Attach SR", p.attach_sr);
        element_list_show(o, &p.elements, nullptr);
        break;
    }
    case DS_ACTION_CMD:
        element_list_show(o, &entry->part.cmd.elements, &entry->part.cmd.repeats);
        break;
    case DS_ACTION_MSG:
        element_list_show(o, &entry->part.msg.elements, nullptr);
        break;
    case DS_ACTION_SCRIPT:
        // Prints the script's type and name; its body is left to call_home_ds_script_data_show.
        call_home_ds_script_attr_show(text, ob, 1, &entry->part.script);
        break;
    default:
        break;
    }
    o.put("\n");
}

void call_home_ds_pure_tcl_show(char **text, ch_output_buffer *ob, const ds_content_t *content) {
    if (content == nullptr) return;
    // The cast is needed because the peek takes a non-const queue; the head stays in place. An
    // empty queue gives null, which the next check catches.
    const auto *first = static_cast<const ds_action_t *>(qel_queue_peek_head(const_cast<qel_queue *>(&content->actions.queue)));
    // Looks at the first action alone: a script further down the list does not make the signature
    // a TCL one.
    if (first == nullptr || first->kind != DS_ACTION_SCRIPT) return;
    Out{text, ob}.put("This is a Diagnostic Signature file written in TCL.\n");
    call_home_ds_script_data_show(text, ob, &first->part.script);
}

void call_home_ds_info_action_show(char **text, ch_output_buffer *ob, const ds_action_list_t *list) {
    if (list == nullptr) return;
    const Out o{text, ob};
    DS_SHOW(o, "    action part: count:%-8d, content:%p\n",
            queue_size(&list->queue), list->owner);
    for (const ds_action_t *a : in_queue<ds_action_t>(&list->queue)) call_home_ds_info_action_entry_show(text, ob, a);
}

void call_home_ds_info_action_entry_show(char **text, ch_output_buffer *ob, const ds_action_t *entry) {
    if (entry == nullptr) return;
    const Out o{text, ob};
    // The line is left open on purpose of the format: the fields and the element count of the case
    // below continue it.
    DS_SHOW(o, "        action tag:%-10s, type:%-8s, ", entry->atag, call_home_ds_action_type2str(entry->kind));
    switch (entry->kind) {
    case DS_ACTION_CALLHOME: {
        const ds_callhome_part_t &p = entry->part.callhome;
        DS_SHOW(o, "      emailto:%-20s, SR:%-15s, desc:%-20s", expanded(p.email_to), expanded(p.attach_sr),
                expanded(p.desc));
        element_listing(o, &p.elements);
        break;
    }
    case DS_ACTION_EMAILTO: {
        const ds_emailto_part_t &p = entry->part.emailto;
        DS_SHOW(o, "      dst_addr:%-20s, SR:%-15s, subject:%-20s", expanded(p.dest), expanded(p.attach_sr),
                expanded(p.subject));
        element_listing(o, &p.elements);
        break;
    }
    case DS_ACTION_CMD:
        element_listing(o, &entry->part.cmd.elements);
        // element_listing skips placeholders, so the groups they stand for are listed here, in
        // queue order and not at the place where they run.
        if (!queue_empty(&entry->part.cmd.repeats)) {
            o.put("Repeat cmd start\n");
            for (const ds_repeat_cmd_t *g : in_queue<ds_repeat_cmd_t>(&entry->part.cmd.repeats))
                element_listing(o, &g->elements);
            o.put("Repeat cmd end\n");
        }
        break;
    case DS_ACTION_SCRIPT:
        call_home_ds_script_show(text, ob, &entry->part.script);
        break;
    case DS_ACTION_MSG:
        element_listing(o, &entry->part.msg.elements);
        break;
    default:
        break;
    }
}

void call_home_ds_script_show(char **text, ch_output_buffer *ob, const ds_script_t *script) {
    if (!has_script_text(script)) return;
    // The text object can exist without an expanded string. It then shows as empty with length 0
    // instead of passing null to strlen.
    const char *final_text = or_empty(script->text->expanded);
    const Out o{text, ob};
    // The length is that of the expanded text printed at the end of the line, and the closing "*"
    // makes trailing blanks visible.
    DS_SHOW(o,
            "      name:%14s, DS:%20s, len:%6d, type:%6s, total DS variables %2d, resolved DS variables %2d, "
            "content:%s*\n",
            script->name, script->ds_id, static_cast<int>(std::strlen(final_text)), ds_script_type2str(script->type),
            static_cast<int>(script->text->ref_cnt), static_cast<int>(script->text->bound_cnt), final_text);
}

void call_home_ds_script_attr_show(char **text, ch_output_buffer *ob, uint32_t steps, const ds_script_t *script) {
    if (!has_script_text(script)) return;
    const Out o{text, ob};
    o.field(steps, "Script Type", ds_script_type2str(script->type));
    o.field(steps, "Script Name", script->name);
    o.put("\n");
}

void call_home_ds_script_detail_show(char **text, ch_output_buffer *ob, const ds_script_t *script) {
    if (!has_script_text(script)) return;
    const Out o{text, ob};
    o.field(1, "Name", script->name);
    o.field(1, "Type", ds_script_type2str(script->type));
    o.field(1, "Script data", "");
    call_home_ds_script_data_show(text, ob, script);
}

void call_home_ds_script_data_show(char **text, ch_output_buffer *ob, const ds_script_t *script) {
    if (!has_script_text(script)) return;
    const Out o{text, ob};
    // Prints the script as written, with its variables not filled in; call_home_ds_script_show
    // lists the expanded form.
    DS_SHOW(o, "%s\n", written(script->text));
}

void call_home_ds_requisite_content_show(char **text, ch_output_buffer *ob, const ds_content_t *content,
                                         uint32_t kind) {
    if (content == nullptr) return;
    // 1 is the pre-requisite; any other kind is treated as the post-requisite.
    const bool pre = kind == 1;
    // Both actions are embedded in the content, so their addresses are not null even when unused.
    // The flag is what tells whether there is one, and without it not even the heading is printed.
    if ((content->flags & (pre ? DS_FLAG_PREREQ : DS_FLAG_POSTREQ)) == 0) return;
    Out{text, ob}.put(pre ? "Prerequisite:\n" : "Postrequisite:\n");
    call_home_ds_action_entry_show(text, ob, pre ? &content->prereq : &content->postreq);
}

// Unlike the user's view this checks no flag: the heading is printed in any case, and a null
// action adds nothing below it.
void call_home_ds_info_prereq_show(char **text, ch_output_buffer *ob, const ds_action_t *action) {
    Out{text, ob}.put("    Prerequisite:\n");
    call_home_ds_info_action_entry_show(text, ob, action);
}

// Works as the pre-requisite listing above, so the caller decides whether there is something to
// show.
void call_home_ds_info_postreq_show(char **text, ch_output_buffer *ob, const ds_action_t *action) {
    Out{text, ob}.put("    Postrequisite:\n");
    call_home_ds_info_action_entry_show(text, ob, action);
}

}  // extern "C"
