// Qualifier copies and runs: compare values, then the command's output
// through the regexp groups, round after round, capturing variables.
#include "ds/run/qualify.h"

#include <regex.h>

#include <wob/ch_pf_ops.h>
#include <wob/ch_regex.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/regex_admission.h"
#include "ds/alloc.h"
#include "ds/model/validate.h"
#include "ds/queue_range.h"
#include "ds/run/cli.h"

using wob::ds::in_queue;

namespace {

// Taken from the member itself, so the space check in ds_regexp_match_value_dispatch follows the
// array when its size changes.
constexpr size_t kValuesSize = sizeof(ds_regexp_var_t::values);

// A missing operand, or one that has not been expanded, takes part in a comparison as the empty
// string, so the comparer gets no null pointer from here.
const char *text_of(const ds_tag_var_t *t) { return t != nullptr && t->expanded != nullptr ? t->expanded : ""; }

// Lets unique_ptr own memory that came from the C allocator; the default deleter would use delete
// on it.
struct Freer {
    void operator()(void *p) const { std::free(p); }
};

// The walk stops at the first entry that does not pass; none passes all.
bool compare_values_pass(ds_event_qualify_t *q) {
    // The reference operand goes first and the tested value second, the same order
    // ds_regexp_condition_compare uses. Swapping them would turn a "less" condition into a
    // "greater" one.
    for (const ds_cmp_val_t *c : in_queue<ds_cmp_val_t>(&q->cmp_vals))
        if (!call_home_ds_condition_compare(static_cast<uint32_t>(c->oper), text_of(c->cmp_value), text_of(c->value),
                                            c->value_type))
            return false;
    return true;
}

// The command's output, or null. A refused command text is not run.
char *event_qualify_cmd_run(const ds_tag_var_t *cmd) {
    // Checked before the TTY is made, so a refused command costs no TTY and leaves nothing to
    // undo.
    if (ds_tag_var_refused(cmd)) {
        CH_TRACE(DS, ERROR, "qualifier cli refused, not run");
        return nullptr;
    }
    int tty = 0;
    if (ch_pf_create_tty(&tty) != 0) {
        CH_TRACE(DS, ERROR, "Fail to create TTY on event qualifier run.");
        return nullptr;
    }
    char *out = call_home_ds_cli_run(cmd->expanded, nullptr, 0, tty);
    // The TTY goes away whether or not the command gave output; the output is a separate
    // allocation that the caller frees.
    ch_pf_destory_tty(tty);
    return out;
}

// The variable's current value from this round's captures: the last of its
// indexes that captured something.
void ds_regexp_match_value_get(ds_regexp_var_t *v, const char *base, const regmatch_t *m, int32_t paren_cnt) {
    // Cleared first, so a value from an earlier round cannot stand in for a group that captured
    // nothing now. An empty value then makes a condition on this variable fail.
    v->var.value[0] = '\0';
    // paren_idx is a list ended by 0, or by its 20th entry. There is no break after a hit: with
    // indexes 1 and 3, where group 1 caught "up" and group 3 took no part, the value is "up"; had
    // group 3 caught "down", "down" would replace it.
    for (int i = 0; i < 20 && v->paren_idx[i] != 0; ++i) {
        const int32_t idx = v->paren_idx[i];
        // The slot array has paren_cnt + 1 entries, so an index above paren_cnt would read past
        // it. A group that took no part has rm_so -1, and a group that matched the empty string
        // counts as no capture.
        if (idx > 0 && idx <= paren_cnt && m[idx].rm_so >= 0 && m[idx].rm_eo > m[idx].rm_so) {
            size_t n = static_cast<size_t>(m[idx].rm_eo - m[idx].rm_so);
            // A longer capture is cut, not refused. The terminator can then land at index
            // DS_VAR_VALUE_MAX, so the value array needs one byte more than that limit.
            if (n > DS_VAR_VALUE_MAX) n = DS_VAR_VALUE_MAX;
            std::memcpy(v->var.value, base + m[idx].rm_so, n);
            v->var.value[n] = '\0';
        } else {
            CH_TRACE(DS, TRACE, "could not get value for regexp var %s with %dth paren in this round", v->var.name, idx);
        }
    }
}

// 0 without conditions, 1 when every variable with one passes, else 2.
int ds_regexp_condition_compare(const ds_regexp_group_t *g) {
    int cond = 0;
    for (uint32_t i = 0; i < g->var_cnt && i < DS_REGEXP_VAR_MAX; ++i) {
        const ds_regexp_var_t *v = g->vars[i];
        // An operator of 0 means the variable has no condition: it is captured, but has no say in
        // whether the round passes.
        if (v == nullptr || v->oper == 0) continue;
        // An empty value fails without being compared, even where the condition would accept an
        // empty string.
        if (v->var.value[0] == '\0' ||
            !call_home_ds_condition_compare(static_cast<uint32_t>(v->oper), text_of(v->cmp_value), v->var.value,
                                            v->value_type))
            return 2;
        cond = 1;
    }
    return cond;
}

// Single-valued variables reach their texts at once; the others collect
// each round's value, ";" after each. A value holding ";" would read back
// as two, so it is not stored.
void ds_regexp_match_value_dispatch(ds_regexp_group_t *g) {
    for (uint32_t i = 0; i < g->var_cnt && i < DS_REGEXP_VAR_MAX; ++i) {
        ds_regexp_var_t *v = g->vars[i];
        if (v == nullptr || v->var.name[0] == '\0') continue;
        // This runs in each passing round, so for a single-valued variable a later passing round
        // replaces the value of an earlier one.
        if (v->single) {
            call_home_ds_regexp_var_interest_content_update(&v->var);
            continue;
        }
        if (std::strchr(v->var.value, ';') != nullptr) {
            CH_TRACE(DS, ERROR, "value of ds var %s holds \";\", not stored", v->var.name);
            continue;
        }
        const size_t used = strnlen(v->values, kValuesSize);
        // Appending takes the value's length plus two bytes, for ";" and the terminator. Asking
        // for 128 free bytes therefore covers values of up to 126 characters; DS_VAR_VALUE_MAX
        // must stay within that.
        if (used + 128 > kValuesSize) {
            CH_TRACE(DS, ERROR, "Not enough space in ds var %s value buf", v->var.name);
            continue;
        }
        // With "a;" stored, the value "b" gives "a;b;". An empty value adds a lone ";", so the
        // round keeps its place in the list.
        const size_t n = std::strlen(v->var.value);
        std::memcpy(v->values + used, v->var.value, n);
        v->values[used + n] = ';';
        v->values[used + n + 1] = '\0';
    }
}

int ds_event_qualify_run_ptn(ds_event_qualify_t *q, const char *text, uint8_t *result) {
    // Without groups, having got output from the command is enough to pass.
    if (qel_queue_empty(&q->regexp_groups)) {
        *result = 1;
        return 0;
    }
    // One passed group is enough, and groups without conditions do not block: outcomes 1 and 2
    // give result 1, 0 and 0 give 1, but 0 and 2 give 0.
    bool some_passed = false, some_failed = false;
    for (ds_regexp_group_t *g : in_queue<ds_regexp_group_t>(&q->regexp_groups)) {
        int outcome = 0;
        // Every group is run even after one has passed, because matching is also what captures the
        // variables. An error ends the walk with *result still at the 0 set by the caller, though
        // earlier groups may already have handed out their values.
        const int rc = ds_regexp_repeat_match(g, text, &outcome);
        if (rc != 0) return rc;
        some_passed = some_passed || outcome == 1;
        some_failed = some_failed || outcome == 2;
    }
    *result = some_passed || !some_failed ? 1 : 0;
    CH_TRACE(DS, TRACE, "All regexp group pattern run result %d", *result);
    return 0;
}

int clone_cmp_vals(ds_event_qualify_t *dst, const ds_event_qualify_t *src) {
    for (const ds_cmp_val_t *c : in_queue<ds_cmp_val_t>(&src->cmp_vals)) {
        auto *n = static_cast<ds_cmp_val_t *>(wob::ds::alloc_zeroed(sizeof(ds_cmp_val_t)));
        if (n == nullptr) {
            CH_TRACE(DS, ERROR, "fail to calloc compare values queue element");
            return 2;
        }
        n->value_type = c->value_type;
        n->oper = c->oper;
        if (call_home_ds_tag_var_clone(&n->value, c->value) != 0 ||
            call_home_ds_tag_var_clone(&n->cmp_value, c->cmp_value) != 0) {
            // The element is not in the queue yet, so nothing else would free it. Once enqueued it
            // belongs to dst and must not be freed here.
            call_home_ds_tag_var_free(n->value);
            std::free(n);
            return 2;
        }
        if (qel_queue_enqueue(&dst->cmp_vals, n) == nullptr) {
            CH_TRACE(DS, ERROR, "fail to enqueue compare values group");
            call_home_ds_tag_var_free(n->value);
            call_home_ds_tag_var_free(n->cmp_value);
            std::free(n);
            return 3;
        }
    }
    return 0;
}

int clone_regexp_var(ds_regexp_var_t **place, const ds_regexp_var_t *src) {
    if (src == nullptr) {
        CH_TRACE(DS, ERROR, "cloned regexp var should not be NULL");
        return 1;
    }
    auto *v = static_cast<ds_regexp_var_t *>(wob::ds::alloc_zeroed(sizeof(ds_regexp_var_t)));
    if (v == nullptr) {
        CH_TRACE(DS, ERROR, "calloc error for regexp var");
        return 2;
    }
    // Takes over the plain fields, the current and collected values included. The pointers and
    // queue links copied along still belong to src and are replaced below before anything can
    // fail.
    std::memcpy(v, src, sizeof *v);
    v->cmp_value = nullptr;
    std::memset(&v->var.link, 0, sizeof v->var.link);
    // The users queue starts empty: sharing the source's queue would tie the private copy to texts
    // of the original.
    qel_queue_init(&v->var.users, 0);
    if (call_home_ds_tag_var_clone(&v->cmp_value, src->cmp_value) != 0) {
        std::free(v);
        return 2;
    }
    *place = v;
    return 0;
}

int clone_regexp_groups(ds_event_qualify_t *dst, const ds_event_qualify_t *src) {
    for (const ds_regexp_group_t *g : in_queue<ds_regexp_group_t>(&src->regexp_groups)) {
        auto *n = static_cast<ds_regexp_group_t *>(wob::ds::alloc_zeroed(sizeof(ds_regexp_group_t)));
        if (n == nullptr) {
            CH_TRACE(DS, ERROR, "fail to calloc regexp group");
            return 2;
        }
        std::memcpy(n, g, sizeof *n);
        std::memset(&n->link, 0, sizeof n->link);
        // The copied pointers lead to the source's variables. Clearing them before the group joins
        // dst means a failed clone leaves null slots, not variables that would be freed twice.
        std::memset(n->vars, 0, sizeof n->vars);
        // Enqueued before its variables are cloned, so whatever a later failure leaves behind can
        // be reached from dst and freed with it.
        if (qel_queue_enqueue(&dst->regexp_groups, n) == nullptr) {
            CH_TRACE(DS, ERROR, "fail to enqueue regexp group");
            std::free(n);
            return 3;
        }
        // A null variable within var_cnt fails the clone with code 1, although the matching code
        // would skip it.
        for (uint32_t i = 0; i < g->var_cnt && i < DS_REGEXP_VAR_MAX; ++i)
            if (const int rc = clone_regexp_var(&n->vars[i], g->vars[i]); rc != 0) return rc;
    }
    return 0;
}

}  // namespace

extern "C" {

int ds_regexp_repeat_match(ds_regexp_group_t *group, const char *text, int *outcome) {
    regex_t re;
    // Only an admitted pattern reaches the engine, whatever made the record.
    if (const int rc = wob::common::admit_regex(group->pattern); rc != 0) return rc;
    if (const int rc = ch_regex_compose_ptn(&re, group->pattern); rc != 0) return rc;
    // Slot 0 holds the whole match and the groups follow, so two groups need three slots. A
    // negative count is taken as none.
    const int32_t parens = group->paren_cnt > 0 ? group->paren_cnt : 0;
    std::unique_ptr<regmatch_t, Freer> m(
        static_cast<regmatch_t *>(wob::ds::alloc_zeroed(sizeof(regmatch_t) * static_cast<size_t>(parens + 1))));
    if (m == nullptr) {
        // The unique_ptr looks after the slots only; the compiled pattern has to be released on
        // each way out after it compiled.
        regfree(&re);
        CH_TRACE(DS, ERROR, "fail on malloc for pmatch");
        return 2;
    }
    const size_t len = std::strlen(text);
    // Each round starts where the last match ended. For "a1 b2" and "[a-z]([0-9])" the first match
    // ends at 2 and the second at 5, the text's end, so there are two rounds. For "ab" and "x*"
    // the empty matches at 0 and 1 move the start to 1 and then 2.
    size_t pos = 0;
    int32_t rounds = 0;
    // Holds the latest round's code, while passed remembers a success in an earlier one. Operators
    // do not change between rounds, so a 0 here means the group has no conditions at all. Codes 1
    // then 2 give outcome 1; nothing but 2 gives 2.
    int last = -1;
    bool passed = false;
    regmatch_t *slots = m.get();
    // A round starts at the text's end only when it is the first.
    while ((group->match_rounds == 0 || rounds < group->match_rounds) && (pos < len || rounds == 0)) {
        // Bounded by the text's end, so no round measures the text again;
        // the offsets stay the text's own.
        slots[0].rm_so = static_cast<regoff_t>(pos);
        // regexec reads its bounds from slot 0 and then writes the match there, so both ends have
        // to be set again before each call.
        slots[0].rm_eo = static_cast<regoff_t>(len);
        if (regexec(&re, text, static_cast<size_t>(parens) + 1, slots, REG_STARTEND) != 0) break;
        ++rounds;
        for (uint32_t i = 0; i < group->var_cnt && i < DS_REGEXP_VAR_MAX; ++i)
            if (group->vars[i] != nullptr) ds_regexp_match_value_get(group->vars[i], text, slots, parens);
        last = ds_regexp_condition_compare(group);
        // A failed round keeps its captures to itself but does not end the loop; the next match
        // may still pass.
        if (last != 2) {
            ds_regexp_match_value_dispatch(group);
            passed = true;
        }
        // An empty whole match would find itself again: step over one character.
        pos = static_cast<size_t>(slots[0].rm_eo) + (slots[0].rm_eo == slots[0].rm_so ? 1 : 0);
    }
    *outcome = rounds == 0 ? 2 : last == 0 ? 0 : passed ? 1 : 2;
    CH_TRACE(DS, TRACE, "final match result %d, match round %d", *outcome, rounds);
    regfree(&re);
    return 0;
}

int call_home_ds_event_qualify_run(ds_cb_notify_t *, ds_event_qualify_t *qualify, uint8_t *result) {
    if (qualify == nullptr || result == nullptr) return 1;
    *result = 0;
    // A comparison that does not hold is an ordinary answer, not an error: 0 is returned with
    // *result 0, and the command is not run.
    if (!compare_values_pass(qualify)) return 0;
    // The regexp groups have no text to work on without a command, so they are not looked at.
    if (qualify->cmd == nullptr) {
        CH_TRACE(DS, TRACE, "no cli to run");
        *result = 1;
        return 0;
    }
    std::unique_ptr<char, Freer> out(event_qualify_cmd_run(qualify->cmd));
    if (out == nullptr) {
        CH_TRACE(DS, ERROR, "fail to run cli, rc %d", 1);
        return 1;
    }
    return ds_event_qualify_run_ptn(qualify, out.get(), result);
}

int ds_event_qualify_clone(ds_event_qualify_t *dst, const ds_event_qualify_t *src) {
    if (dst == nullptr || src == nullptr) return 1;
    // Everything dst can own is put into an empty state before the first step that can fail, so
    // dst can be freed after any of the returns below.
    dst->cmd = nullptr;
    qel_queue_init(&dst->cmp_vals, 0);
    qel_queue_init(&dst->regexp_groups, 0);
    dst->maxrun = src->maxrun;
    if (const int rc = clone_cmp_vals(dst, src); rc != 0) {
        CH_TRACE(DS, ERROR, "copy compare values queue failed, rc %d", rc);
        return rc;
    }
    if (const int rc = call_home_ds_tag_var_clone(&dst->cmd, src->cmd); rc != 0) {
        CH_TRACE(DS, ERROR, "copy event qualifier cmd failed, rc %d", rc);
        return rc;
    }
    if (const int rc = clone_regexp_groups(dst, src); rc != 0) {
        CH_TRACE(DS, ERROR, "copy regexp queue failed, rc %d", rc);
        return rc;
    }
    return 0;
}

int call_home_ds_event_fill(ds_cb_notify_t *copy, const ds_event_sig_t *event_sig) {
    // The id is used for the traces only; an event signature without content or owner is still
    // copied.
    const char *id = event_sig->content != nullptr && event_sig->content->owner != nullptr
                         ? event_sig->content->owner->id
                         : "";
    if (!(event_sig->flags & DS_EVENT_SIG_QUALIFIER)) {
        CH_TRACE(DS, TRACE, "no event qualifier for ds \"%s\"", id);
        return 0;
    }
    // Set before the clone, so after a failure the copy still shows that it holds a qualifier,
    // possibly a partial one.
    copy->flags |= DS_CB_HAS_QUALIFIER;
    if (const int rc = ds_event_qualify_clone(&copy->qualify, &event_sig->qualify); rc != 0) {
        CH_TRACE(DS, TRACE, "fail to clone qualifier for ds \"%s\"", id);
        return rc;
    }
    return 0;
}

ds_script_t *call_home_ds_qualifier_script_lkup(const char *, const ds_info_t *) { return nullptr; }
ds_script_t *call_home_ds_event_script_lkup(const char *, const ds_info_t *) { return nullptr; }

}  // extern "C"
