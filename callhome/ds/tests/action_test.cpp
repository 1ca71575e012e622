// Actions, scripts, event signatures, requisites and run copies: release of
// everything a signature owns, deep copies that share no pointer and keep
// nothing when an allocation fails, the choice of a run's actions, and the
// command queues.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ds/active.h"
#include "ds/command_queue.h"
#include "ds/model/action.h"
#include "ds/run/action_clone.h"
#include "ds/run/cb_notify.h"
#include "ds/run/requisite.h"
#include "ds/vars/vars.h"
#include "ds_fixture.h"
#include "engine_reset.h"

namespace {

using wob::ds::test::EngineTest;
using wob::ds::test::make_info;

// A text without references (as the parse leaves one), or with one regexp
// reference "$ds_cap" when the text names it.
ds_tag_var_t *text(const std::string &s, uint32_t use = DS_TEXT_COMMAND) {
    // The search result picks one of two shapes. Without "$ds_cap" the text gets no reference
    // slot; with it, exactly one slot is allocated and filled below. Another dollar name, such as
    // "$ds_hostname", stays plain characters here.
    const size_t at = s.find("$ds_cap");
    ds_tag_var_t *t = ds_tag_var_new(at == std::string::npos ? 0 : 1);
    t->kind = DS_TAG_VAR_ACTION;
    t->use = use;
    t->written = strdup(s.c_str());
    // The length counts the terminating NUL, so "42" gives 3.
    t->written_len = static_cast<uint32_t>(s.size() + 1);
    if (at != std::string::npos) {
        // The three counters must agree with the single slot filled below, since the record has
        // room for one reference and no more.
        t->ref_cnt = t->regexp_cnt = t->bound_cnt = 1;
        t->refs[0] = ds_var_ref_t{};
        t->refs[0].text = t;
        t->refs[0].kind = DS_VAR_REGEXP;
        std::strcpy(t->refs[0].name, "ds_cap");
        // Byte offset of the dollar sign in the written text: "show int $ds_cap" gives 9 and
        // "print($ds_cap)" gives 6.
        t->refs[0].pos = static_cast<uint32_t>(at);
    }
    // This has to come last, once the written text and its reference are in place. The helper
    // never sets the expanded text itself, yet tests below compare it with what was written.
    call_home_ds_tag_var_fbuf_update(t);
    return t;
}

// Builds one heap element that the engine's release functions can free, hence calloc and strdup
// instead of new. Zeroed memory leaves placeholder at 0 and, unless a value is asked for, value at
// null, so copies are tried with and without one.
ds_action_element_t *element(uint32_t kind, const std::string &cmd, bool with_value = false) {
    auto *e = static_cast<ds_action_element_t *>(std::calloc(1, sizeof(ds_action_element_t)));
    e->kind = kind;
    e->executions = 1;
    std::strcpy(e->label, "L1");
    e->text = text(cmd);
    if (with_value) e->value = text("42", DS_TEXT_PLAIN);
    return e;
}

// Builds an action of the given kind with the parts of that kind filled in, so that a copy or a
// release has something to handle in each of them. The queues are used straight from zeroed
// memory, with no call to set them up. The caller owns the result until it is queued or released.
ds_action_t *action(uint32_t kind, const char *atag = "") {
    auto *a = static_cast<ds_action_t *>(std::calloc(1, sizeof(ds_action_t)));
    a->kind = kind;
    std::strcpy(a->atag, atag);
    switch (kind) {
    case DS_ACTION_CALLHOME:
        // The callhome part leaves attach_sr null while the emailto part sets it, so both an
        // absent and a present optional text pass through the copy.
        a->part.callhome.email_to = text("ops@example.net", DS_TEXT_EMAIL);
        a->part.callhome.desc = text("desc $ds_cap", DS_TEXT_PLAIN);
        a->part.callhome.severity = 3;
        qel_queue_enqueue(&a->part.callhome.elements, element(DS_ELEMENT_DATA, "show ver", true));
        qel_queue_enqueue(&a->part.callhome.elements, element(DS_ELEMENT_FILE, "crash.log"));
        break;
    case DS_ACTION_EMAILTO:
        a->part.emailto.dest = text("a@example.net", DS_TEXT_EMAIL);
        a->part.emailto.subject = text("Data from $ds_hostname", DS_TEXT_PLAIN);
        a->part.emailto.attach_sr = text("SR1", DS_TEXT_PLAIN);
        qel_queue_enqueue(&a->part.emailto.elements, element(DS_ELEMENT_CMD, "show int $ds_cap"));
        break;
    case DS_ACTION_CMD: {
        qel_queue_enqueue(&a->part.cmd.elements, element(DS_ELEMENT_CMD, "show log"));
        // Two repeat groups, named __REP_CMD_0 and __REP_CMD_1, go on the repeats queue. Having
        // two lets a test see that their order survives a copy.
        for (int g = 0; g < 2; ++g) {
            auto *rep = static_cast<ds_repeat_cmd_t *>(std::calloc(1, sizeof(ds_repeat_cmd_t)));
            std::snprintf(rep->name, sizeof rep->name, "__REP_CMD_%d", g);
            qel_queue_enqueue(&rep->elements, element(DS_ELEMENT_CMD, "show int $ds_cap", true));
            qel_queue_enqueue(&rep->elements, element(DS_ELEMENT_CMD, "show run"));
            qel_queue_enqueue(&a->part.cmd.repeats, rep);
            // A placeholder stands in the main element queue where the group belongs. It has no
            // text, and its label equals the group's name, which is what ties the two together.
            // The main queue therefore reads L1, __REP_CMD_0, __REP_CMD_1.
            auto *ph = static_cast<ds_action_element_t *>(std::calloc(1, sizeof(ds_action_element_t)));
            ph->placeholder = 1;
            std::strcpy(ph->label, rep->name);
            qel_queue_enqueue(&a->part.cmd.elements, ph);
        }
        break;
    }
    case DS_ACTION_SCRIPT:
        a->part.script.type = DS_SCRIPT_PYTHON;
        std::strcpy(a->part.script.name, "collect.py");
        std::strcpy(a->part.script.ds_id, "7");
        a->part.script.text = text("print($ds_cap)", DS_TEXT_SCRIPT);
        break;
    case DS_ACTION_MSG:
        qel_queue_enqueue(&a->part.msg.elements, element(DS_ELEMENT_MSG, "hello"));
        break;
    }
    return a;
}

// Collects the text record and its two strings. Null is accepted because optional texts may be
// unset, and a null must not enter the set: two actions would then seem to share it.
void add_text_ptrs(std::set<const void *> &out, const ds_tag_var_t *t) {
    if (t == nullptr) return;
    out.insert(t);
    if (t->written) out.insert(t->written);
    if (t->expanded) out.insert(t->expanded);
}

// Adds the elements of a queue with their texts and values. The const_cast is there because the
// queue calls take a non-const pointer; the walk changes nothing.
void add_element_ptrs(std::set<const void *> &out, const qel_queue *q) {
    for (void *p = qel_queue_peek_head(const_cast<qel_queue *>(q)); p; p = qel_queue_get_next(p)) {
        out.insert(p);
        add_text_ptrs(out, static_cast<ds_action_element_t *>(p)->text);
        add_text_ptrs(out, static_cast<ds_action_element_t *>(p)->value);
    }
}

// Every block an action owns.
std::set<const void *> owned(const ds_action_t *a) {
    // The set starts with the action itself, so its size is 1 even when nothing hangs off it. The
    // deep copy test relies on this when it asks for more than one entry.
    std::set<const void *> out{a};
    switch (a->kind) {
    case DS_ACTION_CALLHOME:
        add_text_ptrs(out, a->part.callhome.email_to);
        add_text_ptrs(out, a->part.callhome.attach_sr);
        add_text_ptrs(out, a->part.callhome.desc);
        add_element_ptrs(out, &a->part.callhome.elements);
        break;
    case DS_ACTION_EMAILTO:
        add_text_ptrs(out, a->part.emailto.dest);
        add_text_ptrs(out, a->part.emailto.attach_sr);
        add_text_ptrs(out, a->part.emailto.subject);
        add_element_ptrs(out, &a->part.emailto.elements);
        break;
    case DS_ACTION_CMD:
        add_element_ptrs(out, &a->part.cmd.elements);
        // Groups are blocks of their own with their own element queues, so both levels are
        // collected. Without the inner call a copy that shared a group's elements would go
        // unnoticed.
        for (void *g = qel_queue_peek_head(const_cast<qel_queue *>(&a->part.cmd.repeats)); g;
             g = qel_queue_get_next(g)) {
            out.insert(g);
            add_element_ptrs(out, &static_cast<ds_repeat_cmd_t *>(g)->elements);
        }
        break;
    case DS_ACTION_SCRIPT:
        add_text_ptrs(out, a->part.script.text);
        break;
    case DS_ACTION_MSG:
        add_element_ptrs(out, &a->part.msg.elements);
        break;
    }
    return out;
}

// The order matters as well as the content: Fill pairs the first four entries with its four tags,
// and the allocation test expects five copies from queueing the whole array.
constexpr uint32_t kKinds[] = {DS_ACTION_CALLHOME, DS_ACTION_EMAILTO, DS_ACTION_CMD, DS_ACTION_SCRIPT,
                               DS_ACTION_MSG};

class Actions : public EngineTest {};

// Compares the sets of owned blocks of an action and its copy, kind by kind. Releasing both
// afterwards is part of the check, since a block they shared would be freed twice.
TEST_F(Actions, DeepCopiesShareNoPointer) {
    for (uint32_t kind : kKinds) {
        ds_action_t *a = action(kind, "tag");
        ds_action_t *c = call_home_ds_action_entry_clone(a);
        ASSERT_NE(c, nullptr) << kind;
        EXPECT_EQ(c->kind, kind);
        EXPECT_STREQ(c->atag, "tag");
        const auto mine = owned(a), theirs = owned(c);
        // Guards the loop that follows: a copy that lost its contents would own just its own
        // record and would pass the comparison without proving anything.
        EXPECT_GT(theirs.size(), 1u) << kind;
        for (const void *p : theirs) EXPECT_EQ(mine.count(p), 0u) << kind;
        call_home_ds_action_entry_free(a);
        call_home_ds_action_entry_free(c);
    }
}

TEST_F(Actions, CopiesKeepWhatTheRunNeeds) {
    ds_action_t *a = action(DS_ACTION_CMD);
    ds_action_t *c = call_home_ds_action_entry_clone(a);
    ASSERT_NE(c, nullptr);
    std::vector<std::string> labels;
    for (void *p = qel_queue_peek_head(&c->part.cmd.elements); p; p = qel_queue_get_next(p)) {
        auto *e = static_cast<ds_action_element_t *>(p);
        labels.push_back(e->label);
        // Holds in both directions: a placeholder has come over without a text, and an ordinary
        // element has kept its own.
        EXPECT_EQ(e->placeholder != 0, e->text == nullptr);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"L1", "__REP_CMD_0", "__REP_CMD_1"}));
    // The tail is the second group, so this also shows that the groups were copied in their
    // original order and that the queue did not stop at the first one.
    auto *g = static_cast<ds_repeat_cmd_t *>(qel_queue_peek_tail(&c->part.cmd.repeats));
    EXPECT_STREQ(g->name, "__REP_CMD_1");
    auto *e = static_cast<ds_action_element_t *>(qel_queue_peek_head(&g->elements));
    EXPECT_STREQ(e->text->expanded, "show int $ds_cap");
    // The copy needs the reference as well as the characters, or a run could not tell that
    // "$ds_cap" is to be filled in.
    EXPECT_EQ(e->text->ref_cnt, 1u);
    EXPECT_STREQ(e->value->expanded, "42");
    call_home_ds_action_entry_free(a);
    call_home_ds_action_entry_free(c);
    ds_action_t *s = action(DS_ACTION_SCRIPT);
    ds_action_t *sc = call_home_ds_action_entry_clone(s);
    EXPECT_EQ(sc->part.script.type, static_cast<uint32_t>(DS_SCRIPT_PYTHON));
    EXPECT_STREQ(sc->part.script.name, "collect.py");
    EXPECT_STREQ(sc->part.script.ds_id, "7");
    call_home_ds_action_entry_free(s);
    call_home_ds_action_entry_free(sc);
}

TEST_F(Actions, UnknownKindsAreNotCopied) {
    // The record lives on the stack, so it goes to the clean function, which releases contents,
    // and not to entry_free, which also frees the record.
    ds_action_t a{};
    a.kind = 9;
    EXPECT_EQ(call_home_ds_action_entry_clone(&a), nullptr);
    call_home_ds_action_entry_clean(&a);  // logs, releases nothing
    EXPECT_STREQ(call_home_ds_action_type2str(9), "UNKNOWN");
    EXPECT_STREQ(call_home_ds_action_type2str(DS_ACTION_MSG), "MSG");
    EXPECT_STREQ(ds_element_type2str(DS_ELEMENT_FILE), "FILE");
    EXPECT_STREQ(ds_done_type2str(DS_DONE_ANY), "DONE_ANY");
    // The name functions return the text UNKNOWN for a value outside their range and not null, so
    // callers can print the result directly.
    EXPECT_STREQ(ds_done_type2str(4), "UNKNOWN");
}

// A content with actions tagged "a", "", "b", "a" and an event signature
// naming the given tags.
struct FillCase {
    std::vector<const char *> names;  // the event signature's action tags
    std::vector<std::string> taken;   // the aTags of the copies, in order
};
class Fill : public EngineTest, public ::testing::WithParamInterface<FillCase> {};
// Shows how tags select actions. With the content tagged "a", "", "b", "a", the signature tags
// {"b", "a"} give "a", "b", "a": the content's order counts, not the signature's. No tags at all
// take the four actions, the untagged one included. The tag "zz" matches nothing, which still
// returns 0 with an empty queue.
TEST_P(Fill, TakesTheActionsOfTheEventSignature) {
    ds_info_t *info = make_info("7");
    ds_content_t *c = info->content;
    const char *tags[] = {"a", "", "b", "a"};
    // Tags and kinds are paired by index, so the queue holds CALLHOME "a", EMAILTO "", CMD "b" and
    // SCRIPT "a".
    for (int i = 0; i < 4; ++i) qel_queue_enqueue(&c->actions.queue, action(kKinds[i], tags[i]));
    ds_event_sig_t *es = &c->event_sigs[1];
    for (const char *n : GetParam().names) {
        auto *t = static_cast<ds_atag_t *>(std::calloc(1, sizeof(ds_atag_t)));
        std::strcpy(t->atag, n);
        qel_queue_enqueue(&es->atags, t);
    }
    ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
    ASSERT_EQ(call_home_ds_action_fill(copy, es), 0);
    std::vector<std::string> taken;
    for (void *p = qel_queue_peek_head(&copy->actions.queue); p; p = qel_queue_get_next(p))
        taken.push_back(static_cast<ds_action_t *>(p)->atag);
    EXPECT_EQ(taken, GetParam().taken);
    // The run copy and the signature are released separately, so an action taken over by pointer
    // instead of being cloned would be freed twice here.
    call_home_ds_cb_notify_free(copy);
    call_home_ds_info_free(info);
}
INSTANTIATE_TEST_SUITE_P(Tags, Fill,
                         ::testing::Values(FillCase{{}, {"a", "", "b", "a"}}, FillCase{{"a"}, {"a", "a"}},
                                           FillCase{{"b", "a"}, {"a", "b", "a"}}, FillCase{{"zz"}, {}},
                                           FillCase{{""}, {""}}));

// An empty action list is an error of its own, unlike a list from which the tags select nothing,
// which returns 0.
TEST_F(Actions, FillWithoutActionsGives1002) {
    ds_info_t *info = make_info("7");
    ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
    EXPECT_EQ(call_home_ds_action_fill(copy, &info->content->event_sigs[0]), 1002);
    call_home_ds_cb_notify_free(copy);
    call_home_ds_info_free(info);
}

TEST_F(Actions, AFailedAllocationMidCopyGives1004AndKeepsNothing) {
    ds_info_t *info = make_info("7");
    for (uint32_t kind : kKinds) qel_queue_enqueue(&info->content->actions.queue, action(kind));
    // One run copy serves the whole loop. That works because a failed attempt must leave its queue
    // empty; leftovers would add to the five actions counted at the end.
    ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
    int failures = 0;
    // Walks the point of failure through the copy: with 0 the first allocation fails, with 1 the
    // second, and so on. The loop ends when the limit lies beyond the last allocation and the copy
    // succeeds, so failures equals the number of allocations a full copy makes.
    for (int after = 0;; ++after) {
        wob::ds::fail_allocations_after(after);
        const int rc = call_home_ds_action_fill(copy, &info->content->event_sigs[0]);
        // Failing is switched off before the checks. An ASSERT leaves the test at once, and the
        // setting would otherwise stay on for whatever runs next.
        wob::ds::fail_allocations_after(-1);
        if (rc == 0) break;
        ASSERT_EQ(rc, 1004) << after;
        // Actions cloned before the failing one have to be taken off the queue and freed again,
        // even when the failure hits the fifth action.
        ASSERT_EQ(qel_queue_size(&copy->actions.queue), 0) << after;
        ++failures;
    }
    EXPECT_GT(failures, 40);  // every allocation of the copy failed once
    EXPECT_EQ(qel_queue_size(&copy->actions.queue), 5);
    call_home_ds_cb_notify_free(copy);  // LeakSanitizer: nothing of the failed copies stays
    call_home_ds_info_free(info);
}

TEST_F(Actions, ScriptsAreFoundByName) {
    ds_info_t *info = make_info("7");
    ds_action_list_t *list = &info->content->actions;
    EXPECT_EQ(call_home_ds_action_script_lkup(list, "collect.py"), nullptr);
    // A CMD action goes in front so that the lookup has to pass over an entry of another kind
    // before it reaches the script.
    qel_queue_enqueue(&list->queue, action(DS_ACTION_CMD));
    ds_action_t *s = action(DS_ACTION_SCRIPT);
    // Names are compared over 31 characters. The stored name has exactly that many, so a search
    // for the same characters followed by "tail" still finds it.
    std::strcpy(s->part.script.name, std::string(31, 'n').c_str());
    qel_queue_enqueue(&list->queue, s);
    // The lookup returns the record inside the list entry, not a copy. The pointer is good only
    // while the entry stays on the list, and the caller must not free it.
    EXPECT_EQ(call_home_ds_action_script_lkup(list, (std::string(31, 'n') + "tail").c_str()), &s->part.script);
    EXPECT_EQ(call_home_ds_action_script_lkup(list, "other"), nullptr);
    // Adding appends a SCRIPT entry with a copy of the record.
    ds_script_t rec{};
    rec.type = DS_SCRIPT_SHELL;
    std::strcpy(rec.name, "added.sh");
    rec.text = text("echo hi", DS_TEXT_SCRIPT);
    // Adding clones the record, so the caller still owns rec.text afterwards and releases it
    // below.
    ASSERT_EQ(call_home_ds_action_script_add(info->content, &rec), 0);
    ds_script_t *added = call_home_ds_action_script_lkup(list, "added.sh");
    ASSERT_NE(added, nullptr);
    EXPECT_NE(added->text, rec.text);
    EXPECT_STREQ(added->text->expanded, "echo hi");
    wob::ds::fail_allocations_after(0);
    // A failed clone is reported as 2, the code that script_clone itself gives, and not as the
    // 1004 that filling a run's actions returns.
    EXPECT_EQ(call_home_ds_action_script_add(info->content, &rec), 2);
    wob::ds::fail_allocations_after(-1);
    // Cleaning frees the text and resets the pointer, but not the record, which is a local
    // variable here.
    call_home_ds_script_clean(&rec);
    EXPECT_EQ(rec.text, nullptr);
    call_home_ds_info_free(info);
}

TEST_F(Actions, ScriptCopies) {
    ds_script_t src{}, dst{};
    std::strcpy(src.name, "s");
    // A script without a text cannot be copied. The target stays empty: not even the name, which
    // the source does have, is carried over.
    EXPECT_EQ(call_home_ds_script_clone(&dst, &src), 1026);  // no text
    EXPECT_EQ(dst.name[0], '\0');
    src.text = text("puts $ds_cap", DS_TEXT_SCRIPT);
    src.return_control = 1;
    // A type without a name is copied as it is. The clone does not validate it; it shows up as
    // UNKNOWN only when it is turned into text.
    src.type = 7;
    wob::ds::fail_allocations_after(0);
    // The target holds old data on purpose, so that the empty name checked below proves that a
    // failing clone clears it.
    std::strcpy(dst.name, "dirty");
    EXPECT_EQ(call_home_ds_script_clone(&dst, &src), 2);
    EXPECT_EQ(dst.name[0], '\0');
    EXPECT_EQ(dst.text, nullptr);
    wob::ds::fail_allocations_after(-1);
    ASSERT_EQ(call_home_ds_script_clone(&dst, &src), 0);
    EXPECT_EQ(dst.return_control, 1);
    EXPECT_STREQ(ds_script_type2str(dst.type), "UNKNOWN");
    EXPECT_STREQ(ds_script_type2str(DS_SCRIPT_TCL), "TCL");
    EXPECT_NE(dst.text, src.text);
    call_home_ds_script_clean(&dst);
    call_home_ds_script_clean(&src);
}

struct PrintCase {
    uint8_t flag;
    std::string in;
    std::string out;
};
class Printable : public ::testing::TestWithParam<PrintCase> {};
TEST_P(Printable, Shows) {
    // The function allocates its result and the caller frees it, also when the text needed no
    // change.
    char *out = ds_ctrl_char_printable_buf_get(GetParam().flag, GetParam().in.c_str());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), GetParam().out);
    std::free(out);
}
// With flag 1 a control character becomes a caret and the character 0x40 above it: 0x01 gives ^A
// and 0x1f gives ^_. Delete, 0x7f, becomes ^?. Those with a usual C escape come out as backslash
// and letter, and 0x1b as \e, not in caret form. With flag 0 the text is copied unchanged. The
// literal is split after \x01 because the c would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(Texts, Printable,
                         ::testing::Values(PrintCase{1, "ab\x01" "c", "ab^Ac"}, PrintCase{1, "\x7f", "^?"},
                                           PrintCase{1, "\t", "\\t"},
                                           PrintCase{1, "\a\b\n\v\f\r\x1b", "\\a\\b\\n\\v\\f\\r\\e"},
                                           PrintCase{1, "\x1f\x1c", "^_^\\"}, PrintCase{1, "plain", "plain"},
                                           PrintCase{0, "ab\x01" "c", "ab\x01" "c"}, PrintCase{1, "", ""}));

TEST(PrintableNull, GivesNull) { EXPECT_EQ(ds_ctrl_char_printable_buf_get(1, nullptr), nullptr); }

class Events : public EngineTest {};

// One of everything an event signature holds.
void fill_event_sig(ds_event_sig_t *es) {
    // Must match the number of specs filled below.
    es->spec_cnt = 2;
    for (int s = 0; s < 2; ++s) {
        auto *tag = static_cast<ds_event_tag_t *>(std::calloc(1, sizeof(ds_event_tag_t)));
        std::strcpy(tag->name, "ds:SyslogPattern");
        tag->value = text("%LINK-3-UPDOWN");
        qel_queue_enqueue(&es->specs[s].tags, tag);
        auto *entry = static_cast<ds_event_entry_t *>(std::calloc(1, sizeof(ds_event_entry_t)));
        // Entries point back to their signature and get the ids 100 and 101. Signatures filled by
        // this helper thus share the same ids, so an id identifies an entry only within its
        // signature.
        entry->active.event_sig = es;
        entry->active.event_id = 100 + static_cast<uint32_t>(s);
        qel_queue_enqueue(&es->entries, entry);
    }
    auto *corr = static_cast<ds_corr_entry_t *>(std::calloc(1, sizeof(ds_corr_entry_t)));
    qel_queue_enqueue(&es->multi_spec.corr_queue, corr);
    auto *atag = static_cast<ds_atag_t *>(std::calloc(1, sizeof(ds_atag_t)));
    std::strcpy(atag->atag, "a1");
    qel_queue_enqueue(&es->atags, atag);
    es->qualify.cmd = text("show log");
    auto *cv = static_cast<ds_cmp_val_t *>(std::calloc(1, sizeof(ds_cmp_val_t)));
    cv->value = text("v");
    cv->cmp_value = text("c");
    qel_queue_enqueue(&es->qualify.cmp_vals, cv);
    auto *g = static_cast<ds_regexp_group_t *>(std::calloc(1, sizeof(ds_regexp_group_t)));
    // Three variables fill the first slots of the group, and var_cnt below has to say so, since
    // the slots are plain pointers.
    for (int i = 0; i < 3; ++i) {
        g->vars[i] = static_cast<ds_regexp_var_t *>(std::calloc(1, sizeof(ds_regexp_var_t)));
        g->vars[i]->cmp_value = text("5");
    }
    g->var_cnt = 3;
    qel_queue_enqueue(&es->qualify.regexp_groups, g);
}

TEST_F(Events, CleanReleasesEveryEventSignature) {
    ds_info_t *info = make_info("9");
    ds_content_t *c = info->content;
    c->event_sig_cnt = 1;  // the others hold things all the same
    for (ds_event_sig_t &es : c->event_sigs) fill_event_sig(&es);
    // Signature 3 lies beyond the count of 1 set above. Its first entry, id 100, goes on the
    // active list, so the clean has to reach it there too.
    auto *first = static_cast<ds_event_entry_t *>(qel_queue_peek_head(&c->event_sigs[3].entries));
    ASSERT_EQ(call_home_ds_active_add(&first->active), 0);
    EXPECT_EQ(call_home_ds_eid_lkup(&c->event_sigs[3], 101),
              static_cast<ds_event_entry_t *>(qel_queue_get_next(first)));
    EXPECT_EQ(call_home_ds_eid_lkup(&c->event_sigs[3], 7), nullptr);
    // Cleaning also has to reset counters and pointers, because call_home_ds_info_free later goes
    // over the same content again and a stale pointer would be freed twice.
    call_home_ds_event_clean(c);
    for (ds_event_sig_t &es : c->event_sigs) {
        EXPECT_EQ(es.spec_cnt, 0u);
        EXPECT_EQ(qel_queue_size(&es.entries), 0);
        EXPECT_EQ(qel_queue_size(&es.atags), 0);
        EXPECT_EQ(es.qualify.cmd, nullptr);
    }
    // The released entry left the active list with it.
    EXPECT_EQ(call_home_ds_active_lkup(100), nullptr);
    EXPECT_EQ(wob::ds::engine().active.size(), 0u);
    call_home_ds_info_free(info);
}

TEST_F(Events, ActionTagLookup) {
    ds_info_t *info = make_info("9");
    ds_event_sig_t *es = &info->content->event_sigs[0];
    // A signature without action tags accepts whatever tag is asked for, null included. Once it
    // has a tag, null no longer matches.
    EXPECT_TRUE(call_home_ds_event_atag_lkup(es, "any"));
    EXPECT_TRUE(call_home_ds_event_atag_lkup(es, nullptr));
    auto *t = static_cast<ds_atag_t *>(std::calloc(1, sizeof(ds_atag_t)));
    std::strcpy(t->atag, std::string(31, 't').c_str());
    qel_queue_enqueue(&es->atags, t);
    // The tag is compared over its first 31 characters, so an extra "x" makes no difference. A
    // shorter tag such as "t" is not taken as a prefix.
    EXPECT_TRUE(call_home_ds_event_atag_lkup(es, (std::string(31, 't') + "x").c_str()));
    EXPECT_FALSE(call_home_ds_event_atag_lkup(es, "t"));
    EXPECT_FALSE(call_home_ds_event_atag_lkup(es, nullptr));
    EXPECT_STREQ(call_home_ds_event_format2str(DS_EVENT_SCRIPT), "SCRIPT");
    EXPECT_STREQ(call_home_ds_event_format2str(-1), "UNKNOWN");
    call_home_ds_info_free(info);
}

TEST_F(Events, AWholeSignatureIsReleased) {
    // Under LeakSanitizer: every part a parse can attach goes with the record.
    ds_info_t *info = make_info("11");
    ds_content_t *c = info->content;
    info->functionality = strdup("what it does");
    for (ds_event_sig_t &es : c->event_sigs) fill_event_sig(&es);
    for (uint32_t kind : kKinds) qel_queue_enqueue(&c->actions.queue, action(kind));
    ds_action_t *pre = action(DS_ACTION_CMD);
    // The content holds the action by value. The assignment moves the queues and their elements
    // over, so only the outer record is freed; entry_free would release the elements that the
    // content now owns.
    c->prereq = *pre;
    std::free(pre);
    ds_action_t *post = action(DS_ACTION_CMD);
    c->postreq = *post;
    std::free(post);
    for (int i = 0; i < 2; ++i) {
        qel_queue_enqueue(&c->prompt_vars, std::calloc(1, sizeof(ds_prompt_var_t)));
        qel_queue_enqueue(&c->syslog_vars, std::calloc(1, sizeof(ds_syslog_var_t)));
    }
    // This text can be reached in two ways, from the content's list of texts and from the
    // qualifier that owns it, and has to be freed once.
    ds_tag_var_t *listed = text("on the list $ds_cap");
    listed->content = c;
    qel_queue_enqueue(&c->texts, listed);
    // The command text put there by fill_event_sig is released first; overwriting the pointer
    // would leak it.
    call_home_ds_tag_var_free(c->event_sigs[0].qualify.cmd);
    c->event_sigs[0].qualify.cmd = listed;  // its owner
    call_home_ds_info_free(info);
}

TEST_F(Events, RunCopiesAndRequisitesAreReleased) {
    ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->notify, nullptr);
    qel_queue_enqueue(&copy->actions.queue, action(DS_ACTION_CALLHOME));
    auto *cmd = static_cast<ds_cb_rcmd_t *>(std::calloc(1, sizeof(ds_cb_rcmd_t)));
    std::strcpy(cmd->cmd, "show ver");
    cmd->output = strdup("Version 1");
    qel_queue_enqueue(&copy->rcmd, cmd);
    ds_event_sig_t es{};
    fill_event_sig(&es);
    // Hands the qualifier's contents to the run copy, which releases them from here on. What
    // remains in the local signature is freed by hand below.
    copy->qualify = es.qualify;
    copy->flags = DS_CB_HAS_QUALIFIER;
    copy->notify->attachment_count = 1;
    copy->notify->attachments = static_cast<ch_msg_attachment *>(std::calloc(1, sizeof(ch_msg_attachment)));
    copy->notify->attachments[0].data = strdup("out");
    for (auto *p = qel_queue_dequeue(&es.entries); p; p = qel_queue_dequeue(&es.entries)) std::free(p);
    for (auto &spec : es.specs)
        while (auto *t = static_cast<ds_event_tag_t *>(qel_queue_dequeue(&spec.tags))) {
            call_home_ds_tag_var_free(t->value);
            std::free(t);
        }
    std::free(qel_queue_dequeue(&es.multi_spec.corr_queue));
    std::free(qel_queue_dequeue(&es.atags));
    call_home_ds_cb_notify_free(copy);
    call_home_ds_cb_notify_free(nullptr);
    // Creation needs one allocation for the record and one for its notify part. Failing the first
    // or the second must give null, and in the second case the record already made has to be
    // freed.
    for (int after = 0; after < 2; ++after) {
        wob::ds::fail_allocations_after(after);
        EXPECT_EQ(call_home_ds_cb_notify_create(), nullptr);
    }
    wob::ds::fail_allocations_after(-1);

    auto *req = static_cast<ds_requisite_t *>(std::calloc(1, sizeof(ds_requisite_t)));
    req->kind = DS_REQ_POST;
    // The requisite owns its action, so freeing the entry releases both.
    req->action = action(DS_ACTION_CMD);
    call_home_ds_requisite_entry_free(req);
    call_home_ds_requisite_entry_free(nullptr);
}

TEST_F(Events, RequisiteCleanReleasesTheContentsPart) {
    ds_info_t *info = make_info("5");
    ds_action_t *pre = action(DS_ACTION_CMD);
    info->content->prereq = *pre;
    std::free(pre);
    call_home_ds_requisite_clean(info->content, DS_REQ_PRE);
    EXPECT_EQ(qel_queue_size(&info->content->prereq.part.cmd.elements), 0);
    EXPECT_EQ(qel_queue_size(&info->content->prereq.part.cmd.repeats), 0);
    call_home_ds_requisite_clean(info->content, DS_REQ_POST);  // an empty one
    // Runs over the same content again, so the clean above must have left queues that can be
    // released a second time.
    call_home_ds_info_free(info);
}

class Queues : public EngineTest {};

TEST_F(Queues, CommandsArriveInOrder) {
    call_home_ds_main_cmd_send(DS_MAIN_CMD_REQUISITE, nullptr);
    // The id is cut to 63 characters, and the null id of the first command arrives as an empty
    // text.
    call_home_ds_main_cmd_send(DS_MAIN_CMD_DEINSTALL, std::string(80, '9').c_str());
    EXPECT_EQ(wob::ds::test::take_main_cmds(),
              (std::vector<wob::ds::test::MainCmd>{{1002, ""}, {1000, std::string(63, '9')}}));
    // The content is handed over with the command: whoever takes it off the queue frees the text
    // and the record, as done below. The length, 5 for "<ds/>", does not count the NUL.
    call_home_ds_file_cmd_send(DS_FILE_CMD_WRITE, "12", strdup("<ds/>"), 5);
    call_home_ds_file_cmd_send(DS_FILE_CMD_REMOVE, std::string(300, '1').c_str(), nullptr, 0);
    void *item = nullptr;
    ASSERT_EQ(qel_dm_watched_queue_dequeue(wob::ds::engine().file_queue, &item), 0);
    auto *w = static_cast<ds_file_cmd_t *>(item);
    EXPECT_EQ(w->opcode, DS_FILE_CMD_WRITE);
    EXPECT_STREQ(w->id, "12");
    EXPECT_STREQ(w->content, "<ds/>");
    EXPECT_EQ(w->length, 5);
    std::free(w->content);
    std::free(w);
    ASSERT_EQ(qel_dm_watched_queue_dequeue(wob::ds::engine().file_queue, &item), 0);
    auto *r = static_cast<ds_file_cmd_t *>(item);
    // File commands have a wider id field than main commands: 300 characters are cut to 256.
    EXPECT_EQ(std::string(r->id), std::string(256, '1'));
    EXPECT_EQ(r->content, nullptr);
    std::free(r);
    // Left on the queues: the reset frees them.
    call_home_ds_file_cmd_send(DS_FILE_CMD_WRITE, "13", strdup("kept"), 4);
    call_home_ds_main_cmd_send(DS_MAIN_CMD_TERMINATE, "13");
}

// The sender gives its content away at the call and gets no result back, so on failure the send
// function has to free it. Two causes are tried: no queue at all, and no memory for the command.
TEST_F(Queues, ACommandThatCannotBeQueuedFreesItsContent) {
    wob::ds::command_queues_destroy();  // no queue: every enqueue fails
    call_home_ds_main_cmd_send(DS_MAIN_CMD_TERMINATE, "1");
    call_home_ds_file_cmd_send(DS_FILE_CMD_WRITE, "1", strdup("lost"), 4);
    // The queues are created again so that the next two sends fail for lack of memory and not for
    // lack of a queue.
    ASSERT_EQ(ds_watched_queue_init(), 0);
    ASSERT_EQ(ds_file_watched_queue_init(), 0);
    wob::ds::fail_allocations_after(0);
    call_home_ds_file_cmd_send(DS_FILE_CMD_WRITE, "1", strdup("lost too"), 8);
    call_home_ds_main_cmd_send(DS_MAIN_CMD_TERMINATE, "1");
    wob::ds::fail_allocations_after(-1);
    EXPECT_TRUE(wob::ds::test::take_main_cmds().empty());
    EXPECT_TRUE(qel_dm_watched_queue_empty(wob::ds::engine().file_queue));
}

}  // namespace
