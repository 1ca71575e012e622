// The action list of a run's private copy, and the element lists of its
// actions: commands on one platform TTY, file reads, the outputs message
// actions send, the choice of the next element, repeated-command groups and
// the reuse of outputs within one callback.
#include "ds/run/action_run.h"

#include <wob/ch_pf_ops.h>
#include <wob/ch_regex.h>
#include <wob/ch_trace.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/regex_admission.h"
#include "ds/alloc.h"
#include "ds/model/validate.h"
#include "ds/queue_range.h"
#include "ds/run/cli.h"
#include "ds/run/pause.h"
#include "ds/store/file.h"
#include "ds/vars/var_ops.h"

using wob::ds::in_queue;

namespace {

// What an element gives when its text must not reach the platform.
constexpr int kRefused = 1001;
// The limit counts characters without the terminator and equals the one in call_home_ds_cli_run;
// the buffer for a regexp's parenthesis match is sized from it too.
constexpr size_t kCommandMax = 127;
constexpr size_t kSlotNameMax = 127;

const char *final_text(const ds_tag_var_t *t) { return t != nullptr && t->expanded != nullptr ? t->expanded : ""; }

ds_action_element_t *next_in_list(ds_action_element_t *e) {
    return static_cast<ds_action_element_t *>(qel_queue_get_next(e));
}

// How often an element runs. A command runs at least once; a file is read
// as often as it says, never for a negative count.
int64_t runs_of(const ds_action_element_t *e) {
    if (e->kind == DS_ELEMENT_FILE) return std::max<int64_t>(e->executions, 0);
    return std::max<int64_t>(e->executions, 1);
}

// The seconds are widened to 64 bits before the multiplication, as 3000000 seconds already give
// 3000000000 ms, more than a 32-bit int holds. A zero or negative interval gives 0.
int64_t interval_ms(const ds_action_element_t *e) { return e->interval > 0 ? int64_t{e->interval} * 1000 : 0; }

// A text that was refused (or lost its expansion) is never run, read or
// sent; the trace names the variable, never the value.
bool refused(const ds_action_element_t *e, const char *what) {
    if (!ds_tag_var_refused(e->text)) return false;
    const char *var = e->text != nullptr && e->text->refused_var[0] != '\0' ? e->text->refused_var : "?";
    CH_TRACE(DS, ERROR, "%s of element \"%s\" refused: value of ds var %s not admitted, skipped", what, e->label, var);
    return true;
}

// --- outputs ---------------------------------------------------------------

void set_latest(ds_action_output_t *out, const char *text) {
    // The old text is freed before the copy is made, so text must not point into out->latest.
    // Without memory latest stays null, and a later regexp choice then ends the list.
    std::free(out->latest);
    out->latest = wob::ds::copy_text(text);
    if (out->latest == nullptr) CH_TRACE(DS, ERROR, "No memory for latest action output");
}

// The output becomes the latest one without a copy.
void adopt_latest(ds_action_output_t *out, char *output) {
    // Takes ownership of output, which must be a block that std::free can release; the caller
    // makes its own copies of the text first.
    std::free(out->latest);
    out->latest = output;
}

// Fills the slot at index count with copies, so the caller keeps name and text. A full array drops
// the output without failing the action.
void save_slot(ds_action_output_t *out, const char *name, const char *text) {
    if (out->count >= out->capacity) {
        CH_TRACE(DS, ERROR, "No place to save action \"%s\"", name);
        return;
    }
    ds_action_output_slot_t &slot = out->slots[out->count];
    slot.name = wob::ds::copy_text(name);
    slot.text = wob::ds::copy_text(text);
    if (slot.name == nullptr || slot.text == nullptr) {
        CH_TRACE(DS, ERROR, "No memory for action output \"%s\"", name);
        std::free(slot.name);
        std::free(slot.text);
        // The slot goes back to nulls and count stays, so the next output takes this slot and the
        // cleanup finds no freed pointer in it.
        slot = {};
        return;
    }
    ++out->count;
}

// --- one element list ----------------------------------------------------------

struct ListRun {
    // Supplies the cache of commands already run and the regexp groups from which repeated
    // commands draw their values.
    ds_cb_notify_t *copy;
    qel_queue *repeats;      // the action's groups, or null
    ds_action_output_t *out; // or null
    bool has_cmd;            // a CMD element stands in the list
    // Created and destroyed by element_list_run; the rounds of a group borrow it.
    int tty;
};

// Always 0 once the command may run: a command without output is tried
// again while runs remain, then skipped.
int element_do_cli(const ListRun &run, ds_action_element_t *e) {
    if (e->text == nullptr) {
        CH_TRACE(DS, TRACE, "element \"%s\" has no cli", e->label);
        return 0;
    }
    if (refused(e, "cli")) return kRefused;
    const char *cmd = e->text->expanded;
    // The length is checked on the expanded text, since the values put into it decide how long the
    // command really is.
    if (std::strlen(cmd) > kCommandMax) {
        CH_TRACE(DS, ERROR, "cli of element \"%s\" refused: longer than %d characters, skipped", e->label,
                 static_cast<int>(kCommandMax));
        return kRefused;
    }
    ds_cb_rcmd_t *cached = wob::ds::rcmd_find(run.copy, cmd);
    CH_TRACE(DS, TRACE, "cmd \"%s\" %sexist", cmd, cached != nullptr ? "" : "not ");
    // An earlier output is reused just for a DATA element that does not ask for a rerun, in a list
    // without a CMD element. The reuse counts as one execution: with executions 3 it fills one of
    // the three slots reserved for the element.
    if (!run.has_cmd && e->rerun != 1 && e->kind == DS_ELEMENT_DATA && cached != nullptr) {
        CH_TRACE(DS, TRACE, "same cmd has run");
        if (run.out != nullptr) {
            // The cache keeps its own text, so latest gets a copy here, whereas a fresh output is
            // handed over below.
            set_latest(run.out, cached->output);
            save_slot(run.out, cmd, cached->output);
        }
        return 0;
    }
    const int64_t runs = runs_of(e);
    for (int64_t i = 0; i < runs; ++i) {
        char *output = call_home_ds_cli_run(cmd, e->expect, 0, run.tty);
        const bool more = i + 1 < runs;
        if (output == nullptr) {
            if (more) CH_TRACE(DS, ERROR, "fail to run cmd \"%s\"", cmd);
            // A run without output goes straight to the next try, without the interval, and leaves
            // out->latest as it was.
            continue;
        }
        if (e->kind == DS_ELEMENT_DATA) {
            // The cache keeps the first output of a command: once cached is set, later runs do not
            // replace it. When the add fails, cached stays null and the next run tries again.
            if (cached == nullptr) cached = wob::ds::rcmd_add(run.copy, cmd, output);
            if (run.out != nullptr) save_slot(run.out, cmd, output);
        }
        // Ownership of output ends here, so the cache and the slot must have taken their copies
        // before this step.
        if (run.out != nullptr)
            adopt_latest(run.out, output);
        else
            std::free(output);
        // The wait stands between runs and not after the last one: three runs that all give output
        // wait twice.
        if (more) wob::common::pause(wob::ds::kPausePercent, interval_ms(e));
    }
    return 0;
}

int element_do_file(const ListRun &run, ds_action_element_t *e) {
    const int64_t runs = runs_of(e);
    const char *path = ds_tag_var_refused(e->text) ? "" : e->text->expanded;
    CH_TRACE(DS, TRACE, "file element \"%s\", number %d", path, e->executions);
    // File content serves just the outputs, so without a place for them the file is not read at
    // all.
    if (run.out == nullptr) {
        CH_TRACE(DS, TRACE, "no need to save file content");
        return 0;
    }
    // A missing text is skipped with 0 and the list goes on; this test has to come before the
    // refusal below, which ends the list with 1001.
    if (runs == 0 || e->text == nullptr) return 0;
    if (refused(e, "file path")) return kRefused;
    char name[kSlotNameMax + 1];
    // The slot name is cut at 127 characters, so after the five of "more " at most 122 of the path
    // remain. The read itself uses the whole path.
    std::snprintf(name, sizeof name, "more %s", path);
    for (int64_t i = 0; i < runs; ++i) {
        char *content = call_home_ds_file_read(path);
        // A file that gives no content still counts as an output: latest and the slot get an empty
        // text, so each read asks for one slot.
        set_latest(run.out, content != nullptr ? content : "");
        save_slot(run.out, name, content != nullptr ? content : "");
        std::free(content);
    }
    return 0;
}

// --- repeated-command groups -----------------------------------------------------

ds_regexp_var_t *regexp_var_of(ds_var_t *var) {
    // The queue of active variables links the var member inside ds_regexp_var_t; stepping back by
    // its offset gives the whole record. This holds only for a ds_var_t embedded that way.
    return reinterpret_cast<ds_regexp_var_t *>(reinterpret_cast<char *>(var) - offsetof(ds_regexp_var_t, var));
}

void list_multi_vars(ds_cb_notify_t *copy, ds_repeat_cmd_t *group, const ds_tag_var_t *t) {
    if (t == nullptr) return;
    for (uint32_t i = 0; i < t->ref_cnt; ++i) {
        ds_regexp_var_t *v = call_home_ds_regexp_group_queue_lkup(t->refs[i].name, &copy->qualify.regexp_groups);
        // Variables with a single value do not drive the rounds. The listed flag keeps a variable
        // that several texts name in the queue once; otherwise one round would use up two of its
        // values.
        if (v == nullptr || v->single || v->listed) continue;
        if (qel_queue_enqueue(&group->active_vars, &v->var) == nullptr) continue;
        v->listed = 1;
        // Reading starts at the first value again each time a group is run.
        v->read_pos = 0;
    }
}

// Every active variable takes its next value: false as soon as one has none.
bool ds_regexp_var_next_val_update(qel_queue *active) {
    // Each value ends with a semicolon. With "a;b;" the first call takes a and moves read_pos to
    // 2, the second takes b and moves it to 4, and the third finds no value left. Next to a
    // variable holding "1;2;3;" the shorter one decides, so there are two rounds.
    if (qel_queue_empty(active)) return false;
    CH_TRACE(DS, TRACE, "Update regexp var next value");
    for (ds_var_t *var : in_queue<ds_var_t>(active)) {
        ds_regexp_var_t *v = regexp_var_of(var);
        const size_t used = strnlen(v->values, sizeof v->values);
        if (v->read_pos >= used) return false;
        const char *start = v->values + v->read_pos;
        const char *semi = static_cast<const char *>(std::memchr(start, ';', used - v->read_pos));
        // A tail without a closing semicolon is not taken as a value.
        if (semi == nullptr) return false;
        char value[DS_VAR_VALUE_MAX + 1];
        // A value longer than DS_VAR_VALUE_MAX is cut, but read_pos still moves past all of it, so
        // the next value starts at the right place.
        const size_t n = std::min<size_t>(static_cast<size_t>(semi - start), DS_VAR_VALUE_MAX);
        std::memcpy(value, start, n);
        value[n] = '\0';
        ds_var_value_set(&v->var, value);
        v->read_pos = static_cast<uint32_t>(semi - v->values) + 1;
        CH_TRACE(DS, TRACE, "get the value %s for regexp var %s, val buf %s", v->var.value, v->var.name, v->values);
        // The texts are expanded again only after the new value is set, because the update
        // computes the length difference from it.
        call_home_ds_regexp_var_interest_content_update(&v->var);
    }
    return true;
}

// One round of a group: its commands run afresh, never reused.
int repeat_round(const ListRun &run, ds_repeat_cmd_t *group) {
    // The inner run has no groups and no outputs, so groups do not nest and their output is freed
    // after each command. Setting has_cmd turns the reuse of cached outputs off. The elements run
    // in queue order, without the flow choices of next_element.
    const ListRun inner{run.copy, nullptr, nullptr, true, run.tty};
    for (ds_action_element_t *e : in_queue<ds_action_element_t>(&group->elements))
        if (const int rc = element_do_cli(inner, e); rc != 0) {
            CH_TRACE(DS, ERROR, "fail to do repeat cmd element, rc %d", rc);
            return rc;
        }
    return 0;
}

int ds_action_repeat_cmd_run(const ListRun &run, const char *name) {
    ds_repeat_cmd_t *group = nullptr;
    if (run.repeats != nullptr)
        for (ds_repeat_cmd_t *g : in_queue<ds_repeat_cmd_t>(run.repeats))
            if (std::strcmp(g->name, name) == 0) {
                group = g;
                break;
            }
    if (group == nullptr) {
        CH_TRACE(DS, ERROR, "Repeat cmd with label %s not found", name);
        // An unknown group is an error and ends the element list that named it.
        return 1;
    }
    CH_TRACE(DS, TRACE, "Run repeat cmd with label %s", name);
    for (ds_action_element_t *e : in_queue<ds_action_element_t>(&group->elements)) {
        // Variables are collected from both the command text and the compare value of each element
        // before the first round starts.
        list_multi_vars(run.copy, group, e->text);
        list_multi_vars(run.copy, group, e->value);
    }
    // Without multi-value variables the group runs once; with them once per
    // value, all advancing together.
    const bool once = qel_queue_empty(&group->active_vars);
    // With "a;b;" the first update sets a, a round runs, the next update sets b, a second round
    // runs, and the third update ends the loop. A listed variable without values gives no round at
    // all. The queue is drained after a failure too, so that listed is clear when the group runs
    // again.
    int rc = 0;
    bool go = once || ds_regexp_var_next_val_update(&group->active_vars);
    while (go && rc == 0) {
        rc = repeat_round(run, group);
        go = !once && ds_regexp_var_next_val_update(&group->active_vars);
    }
    while (auto *var = static_cast<ds_var_t *>(qel_queue_dequeue(&group->active_vars))) regexp_var_of(var)->listed = 0;
    return rc;
}

// --- flow --------------------------------------------------------------------------

ds_action_element_t *after(ds_action_element_t *e) {
    ds_action_element_t *next = next_in_list(e);
    if (next == nullptr) CH_TRACE(DS, TRACE, "next action element is NULL!");
    return next;
}

// Labels lead forward only, so a list always ends.
ds_action_element_t *goto_label(ds_action_element_t *e, const char *label) {
    // The search starts behind e. In a list A, B, C a jump from B to A finds nothing and goes on
    // with C, just as an empty label does.
    CH_TRACE(DS, TRACE, "lookup the label:%s", label);
    if (label[0] != '\0')
        for (ds_action_element_t *n = next_in_list(e); n != nullptr; n = next_in_list(n))
            if (std::strncmp(n->label, label, sizeof n->label) == 0) {
                CH_TRACE(DS, TRACE, "got the next command \"%s\"", final_text(n->text));
                return n;
            }
    return after(e);
}

// Picks the next element from the latest output; run.out must not be null, which next_element
// checks. A null result ends the list without making it a failure.
ds_action_element_t *regexp_choice(const ListRun &run, ds_action_element_t *e) {
    CH_TRACE(DS, TRACE, "run the regular expression");
    if (run.out->latest == nullptr) {
        CH_TRACE(DS, TRACE, "No last action run output");
        return nullptr;
    }
    char sub[kCommandMax + 1] = {};
    // The pattern must be admitted before it is run on the output; one that is not gets 24 and
    // ends the list below like a failed match call.
    const int rc = wob::common::admit_regex(e->regexp) != 0
                       ? 24
                       : ch_regex_get_parenthesis_str(run.out->latest, e->regexp, sub, static_cast<int>(kCommandMax));
    // Code 45 is let through with 0 and counts as a comparison that did not pass, so the false
    // branch applies. Other codes end the list.
    if (rc != 0 && rc != 45) {
        CH_TRACE(DS, ERROR, "fail to run regexp, rc %d", rc);
        return nullptr;
    }
    bool pass = false;
    // Without an operator the match alone decides. With one, the text caught by the parentheses is
    // compared with the element's value, and an empty catch does not pass.
    if (e->oper == 0) {
        pass = rc == 0;
    } else if (rc != 0 || sub[0] == '\0') {
        CH_TRACE(DS, TRACE, "the parenthesis match string is empty");
    } else {
        pass = call_home_ds_condition_compare(e->oper, final_text(e->value), sub, e->value_type);
    }
    if (pass) {
        // The done type can end the list on one result and leave the other open: with DS_DONE_TRUE
        // a pass stops here, while a result that did not pass goes on to false_goto.
        if (e->done == DS_DONE_TRUE) {
            CH_TRACE(DS, TRACE, "terminated, compared result is TRUE");
            return nullptr;
        }
        return goto_label(e, e->goto_label);
    }
    if (e->done == DS_DONE_FALSE) {
        CH_TRACE(DS, TRACE, "terminated, compared result is FALSE");
        return nullptr;
    }
    return goto_label(e, e->false_goto);
}

ds_action_element_t *next_element(const ListRun &run, ds_action_element_t *e) {
    if (e->placeholder)
        CH_TRACE(DS, TRACE, "Run out of repeat cmd, get next.");
    else
        CH_TRACE(DS, TRACE, "CMD \"%s\" get the next cmd, done type:%s", final_text(e->text), ds_done_type2str(e->done));
    // DS_DONE_ANY ends the list before the regexp is looked at. The regexp counts only where
    // outputs are kept, so a CMD action's elements simply follow each other.
    if (e->done == DS_DONE_ANY) return nullptr;
    if (run.out != nullptr && e->regexp[0] != '\0') return regexp_choice(run, e);
    return after(e);
}

int element_do(const ListRun &run, ds_action_element_t *e) {
    // A placeholder stands for a repeated-command group, and its label is the group's name.
    if (e->placeholder) return ds_action_repeat_cmd_run(run, e->label);
    switch (e->kind) {
    case DS_ELEMENT_FILE:
        return element_do_file(run, e);
    case DS_ELEMENT_MSG:
        // A message element runs nothing, but next_element still applies its done type and its
        // regexp, on the output of an earlier element.
        return 0;
    default:
        return element_do_cli(run, e);
    }
}

// One TTY serves the whole list, groups included.
int element_list_run(ds_cb_notify_t *copy, qel_queue *elements, qel_queue *repeats, ds_action_output_t *out) {
    if (elements == nullptr || qel_queue_empty(elements)) {
        CH_TRACE(DS, TRACE, "queue zero");
        return 0;
    }
    ListRun run{copy, repeats, out, false, 0};
    // The whole list is scanned before anything runs, so a CMD element also stops the reuse for
    // DATA elements standing before it.
    for (const ds_action_element_t *e : in_queue<ds_action_element_t>(elements))
        run.has_cmd = run.has_cmd || (!e->placeholder && e->kind == DS_ELEMENT_CMD);
    CH_TRACE(DS, TRACE, "command element %sexist", run.has_cmd ? "" : "not ");
    if (const int rc = ch_pf_create_tty(&run.tty); rc != 0) {
        CH_TRACE(DS, ERROR, "Fail to create TTY on run element action.");
        return rc;
    }
    for (auto *e = static_cast<ds_action_element_t *>(qel_queue_peek_head(elements)); e != nullptr;
         e = next_element(run, e)) {
        // The first error ends the list and is returned, once the TTY is destroyed; elements
        // already run keep their effect.
        if (const int rc = element_do(run, e); rc != 0) {
            CH_TRACE(DS, ERROR, "fail to do element, rc %d", rc);
            ch_pf_destory_tty(run.tty);
            return rc;
        }
    }
    ch_pf_destory_tty(run.tty);
    return 0;
}


// --- clone-time binding ---------------------------------------------------------------

void bind_text(ds_tag_var_t *t, qel_queue *groups) {
    if (t == nullptr) return;
    for (uint32_t i = 0; i < t->ref_cnt; ++i) {
        ds_var_ref_t &r = t->refs[i];
        // References already resolved are skipped, so binding a text twice does not list it twice.
        if (r.kind != DS_VAR_REGEXP || r.resolved) continue;
        ds_regexp_var_t *v = call_home_ds_regexp_group_queue_lkup(r.name, groups);
        if (v == nullptr) continue;
        r.resolved = 1;
        // The reference points at the variable's own value and delta instead of copying them. The
        // regexp groups must therefore live as long as the bound texts.
        r.value = v->var.value;
        r.delta = &v->var.delta;
        // The users list holds each text once: its first reference to the
        // variable.
        bool listed = false;
        // An update expands the whole text of a listed reference, so one entry per text is enough.
        // When a text names the same variable twice, the first reference is queued and has users
        // set, which keeps the second out.
        for (uint32_t j = 0; j < i && !listed; ++j) listed = t->refs[j].users == &v->var.users;
        if (!listed && qel_queue_enqueue(&v->var.users, &r) != nullptr) r.users = &v->var.users;
    }
}

void bind_elements(qel_queue *elements, qel_queue *groups) {
    for (ds_action_element_t *e : in_queue<ds_action_element_t>(elements)) {
        // A placeholder has no command of its own to bind; the group's elements are bound through
        // the repeats queue.
        if (e->placeholder) continue;
        bind_text(e->text, groups);
        bind_text(e->value, groups);
    }
}

void bind_message(qel_queue *elements, std::initializer_list<ds_tag_var_t *> texts, qel_queue *groups) {
    bind_elements(elements, groups);
    for (ds_tag_var_t *t : texts) bind_text(t, groups);
}

}  // namespace

void ds_action_output_clean(ds_action_output_t *out) {
    if (out == nullptr) return;
    // The loop covers the capacity and not just count; unfilled slots hold nulls, which std::free
    // ignores.
    for (uint32_t i = 0; i < out->capacity && out->slots != nullptr; ++i) {
        std::free(out->slots[i].name);
        std::free(out->slots[i].text);
    }
    std::free(out->slots);
    std::free(out->latest);
    *out = {};
}

int ds_action_cmd_do(ds_cb_notify_t *copy, ds_action_t *entry) {
    CH_TRACE(DS, TRACE, "do ds \"command\" action");
    // The groups are passed along but no outputs, so command output is dropped and regexps are not
    // evaluated.
    const int rc = element_list_run(copy, &entry->part.cmd.elements, &entry->part.cmd.repeats, nullptr);
    if (rc != 0) CH_TRACE(DS, ERROR, "fail to run cli, rc %d", rc);
    return rc;
}

int ds_action_run_and_save_output(ds_cb_notify_t *copy, ds_action_output_t *out, qel_queue *elements) {
    *out = {};
    // The sum is kept in 64 bits so that large execution counts cannot wrap before the limit is
    // checked. DATA elements with 3 and 0 executions and a FILE with 2 ask for 3 + 1 + 2 = 6
    // slots.
    uint64_t capacity = 0;
    if (elements != nullptr)
        for (const ds_action_element_t *e : in_queue<ds_action_element_t>(elements))
            if (!e->placeholder && (e->kind == DS_ELEMENT_DATA || e->kind == DS_ELEMENT_FILE))
                capacity += static_cast<uint64_t>(runs_of(e));
    CH_TRACE(DS, TRACE, "data/file element count %llu", static_cast<unsigned long long>(capacity));
    if (capacity > DS_ACTION_OUTPUT_MAX) {
        CH_TRACE(DS, ERROR, "action asks for %llu outputs, at most %u kept", static_cast<unsigned long long>(capacity),
                 DS_ACTION_OUTPUT_MAX);
        return 2;
    }
    // Without DATA or FILE runs the list is still run, but with no outputs; its own error code is
    // returned and out stays all zeros.
    if (capacity == 0) {
        CH_TRACE(DS, TRACE, "no action callhome");
        return element_list_run(copy, elements, nullptr, nullptr);
    }
    out->slots = static_cast<ds_action_output_slot_t *>(wob::ds::alloc_zeroed(capacity * sizeof(ds_action_output_slot_t)));
    if (out->slots == nullptr) {
        CH_TRACE(DS, ERROR, "fail to malloc for action output");
        return 2;
    }
    out->capacity = static_cast<uint32_t>(capacity);
    if (const int rc = element_list_run(copy, elements, nullptr, out); rc != 0) {
        // The list's own code goes to the trace only; callers see 1001 and an out that holds
        // nothing to release.
        CH_TRACE(DS, ERROR, "fail to run action, rc %d", rc);
        ds_action_output_clean(out);
        return 1001;
    }
    return 0;
}


void call_home_ds_action_regexp_var_update(ds_action_list_t *list, qel_queue *regexp_groups) {
    if (list == nullptr || regexp_groups == nullptr || qel_queue_empty(regexp_groups)) return;
    CH_TRACE(DS, TRACE, "update regexp interest queue for act entry");
    for (ds_action_t *entry : in_queue<ds_action_t>(&list->queue)) {
        switch (entry->kind) {
        case DS_ACTION_CALLHOME: {
            ds_callhome_part_t &p = entry->part.callhome;
            // Texts an action does not have may be null here; bind_text passes over them.
            bind_message(&p.elements, {p.email_to, p.attach_sr, p.desc}, regexp_groups);
            break;
        }
        case DS_ACTION_EMAILTO: {
            ds_emailto_part_t &p = entry->part.emailto;
            bind_message(&p.elements, {p.subject, p.dest, p.attach_sr}, regexp_groups);
            break;
        }
        case DS_ACTION_CMD:
            bind_elements(&entry->part.cmd.elements, regexp_groups);
            for (ds_repeat_cmd_t *g : in_queue<ds_repeat_cmd_t>(&entry->part.cmd.repeats))
                bind_elements(&g->elements, regexp_groups);
            break;
        case DS_ACTION_SCRIPT:
            bind_text(entry->part.script.text, regexp_groups);
            break;
        case DS_ACTION_MSG:
            bind_elements(&entry->part.msg.elements, regexp_groups);
            break;
        default:
            // An unknown kind ends the binding, and the entries behind it keep their references as
            // they were.
            CH_TRACE(DS, ERROR, "wrong action type %d", static_cast<int>(entry->kind));
            return;
        }
    }
}
