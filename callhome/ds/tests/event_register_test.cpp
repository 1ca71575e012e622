// Registration of signatures' event signatures with the real event manager
// (it has no stop: each case runs in a child process of its own). Random
// register and unregister sequences against a model, each registration call
// of the event manager failed in turn, the status rules and the requisite
// queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <wob/ch_em.h>

#include "db/event_group.h"
#include "ds/event/register.h"
#include "ds/model/failure.h"
#include "ds/queue_range.h"
#include "ds/run/requisite.h"
#include "ds_fixture.h"
#include "em/core.h"
#include "parse_fixture.h"
#include "test_support.h"

// The N-th registration call from now fails (0: none); see the link options.
namespace {
// Both counters disarm themselves: the failing call brings the value to 0, and from then on calls
// pass through again. Nothing locks them, so arm them just before the call under test.
int g_fail_single = 0;
// Kept apart from the single counter so that a test can let the members of a multi event register
// and refuse the multi event itself.
int g_fail_multi = 0;
}  // namespace

extern "C" {
uint32_t __real_ch_em_mgr_reg_event(const ch_event_spec *spec, int32_t kind, const char *name);
uint32_t __real_ch_em_mgr_reg_multi_event(const ds_multi_event_spec_t *spec);
// The linker's wrap option sends calls of ch_em_mgr_reg_event here and leaves the real function
// under the __real_ name. A return of 0 means no event id, which the caller takes as a refusal.
// With the counter at 2 the first call lowers it to 1 and goes through, the second lowers it to 0
// and returns 0. At 0 the first test is false, so the decrement is not reached and the counter
// cannot go negative.
uint32_t __wrap_ch_em_mgr_reg_event(const ch_event_spec *spec, int32_t kind, const char *name) {
    if (g_fail_single > 0 && --g_fail_single == 0) return 0;
    return __real_ch_em_mgr_reg_event(spec, kind, name);
}
// Same countdown for the multi event call. The real function is not entered on the failing call,
// so the event manager holds nothing of the refused multi event, while members registered before
// it are still there for the caller to undo.
uint32_t __wrap_ch_em_mgr_reg_multi_event(const ds_multi_event_spec_t *spec) {
    if (g_fail_multi > 0 && --g_fail_multi == 0) return 0;
    return __real_ch_em_mgr_reg_multi_event(spec);
}
}

namespace {

using wob::ds::in_queue;
using wob::ds::test::document;
using wob::ds::test::el;

// The order matters: the event library first, then the event manager, then the wait until it is
// ready to take registrations. The function returns void because the ASSERT macros need that; a
// failed one leaves this function but not the test that called it.
void start_em() {
    ASSERT_EQ(ch_init_event(), 0);
    ASSERT_EQ(ch_init_em(), 0);
    ch_em_wait_for_init_done();
}

// The default pattern is filled in just for a syslog signature without tags: single(3) gives eTag
// s3 with the pattern p3. Another type with empty tags keeps an empty body, and given tags are
// used as they are.
std::string single(int i, const std::string &type = "syslog", const std::string &tags = "") {
    return el("EventSignature", tags.empty() && type == "syslog" ? el("SyslogPattern", "p" + std::to_string(i)) : tags,
              " eTag=\"s" + std::to_string(i) + "\" Type=\"" + type + "\"");
}
// A multi event signature of n members m0.. correlated with "and".
std::string multi(int n) {
    // multi(3) writes the members m0, m1 and m2, then the correlation "m0 and m1 and m2". The
    // correlation comes last in the text, so a caller can lengthen it by appending another
    // CorrOperation and CorrEtag pair.
    std::string out;
    for (int i = 0; i < n; ++i)
        out += el("EventMultiSignature", el("SyslogPattern", "m" + std::to_string(i)),
                  " eTag=\"m" + std::to_string(i) + "\" Type=\"syslog\"");
    out += el("Correlation", el("CorrEtag", "m0"));
    for (int i = 1; i < n; ++i) out += el("CorrOperation", "and") + el("CorrEtag", "m" + std::to_string(i));
    return out;
}

// A parsed signature that may register: prompts set, event tags bound.
ds_info_t *parsed(const std::string &id, const std::string &body, uint32_t flags = DS_FLAG_PROMPTS_SET |
                                                                                    DS_FLAG_EVENT_TAGS_BOUND) {
    // The caller owns the result and releases it with call_home_ds_info_free. EXPECT is used
    // because ASSERT cannot return from a function that has a value to give back. The flags are
    // added to those the parse left, so passing 0 keeps the parse's own flags.
    ds_info_t *info = call_home_ds_info_create();
    const std::string text = document(el("SignatureID", id) + el("SignatureName", "n" + id) + body);
    EXPECT_EQ(call_home_ds_xml_parse(info, text.c_str()), 0u) << text;
    info->content->flags |= flags;
    return info;
}

// What the event manager holds: (subscriber, kind, param) of each event,
// and the number of multi events.
using Reg = std::tuple<std::string, int32_t, std::string>;
// A multiset ignores the order in which the event manager lists its events but keeps duplicates,
// so an event registered twice by mistake shows up as a difference. The array is allocated by the
// callee and freed here; the names are copied into strings before that.
std::multiset<Reg> em_events() {
    ch_em_reg_event_info *a = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(ch_em_mgr_get_reg_events(&a, &n), 0);
    std::multiset<Reg> out;
    for (uint32_t i = 0; i < n; ++i) out.insert({a[i].subscriber_name, a[i].subscriber_kind, a[i].spec.event_param});
    std::free(a);
    return out;
}
// Counts alone are compared for multi events; their members are checked through em_events, where
// they appear under the multi subscriber kind.
uint32_t em_multi_count() {
    ch_em_multi_event_info *a = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(ch_em_mgr_get_reg_multi_events(&a, &n), 0);
    std::free(a);
    return n;
}

// The registrations a registered signature should hold.
void expected_of(const ds_info_t *info, std::multiset<Reg> &events, uint32_t &multis) {
    // Adds to the caller's containers without clearing them, so calls for several signatures build
    // up one total. Each spec yields one event, whose param is the expanded text of the first tag.
    // That holds for the signatures built by single and multi with default tags, where the pattern
    // is the sole tag; a signature with another tag in front would need a different rule.
    const ds_content_t *c = info->content;
    for (uint32_t i = 0; i < c->event_sig_cnt; ++i) {
        const ds_event_sig_t &s = c->event_sigs[i];
        for (uint32_t k = 0; k < s.spec_cnt; ++k)
            events.insert({info->id, s.multi ? CH_EM_SUBSCRIBER_DS_MULTI : CH_EM_SUBSCRIBER_DS,
                           static_cast<ds_event_tag_t *>(qel_queue_peek_head(
                                                             const_cast<qel_queue *>(&s.specs[k].tags)))
                               ->value->expanded});
        multis += s.multi;
    }
}

// Nothing of the signature registered: flags, ids, group ids 0.
void expect_clear(const ds_info_t *info) {
    // The traces of a registration lie on several levels: the content, each event signature, its
    // entries and the correlation's copies of the event ids. An undo path that forgets one level
    // leaves a stale id behind, so all of them are looked at.
    const ds_content_t *c = info->content;
    EXPECT_EQ(c->flags & DS_FLAG_REGISTERED, 0u) << info->id;
    for (uint32_t i = 0; i < c->event_sig_cnt; ++i) {
        const ds_event_sig_t &s = c->event_sigs[i];
        EXPECT_EQ(s.flags & DS_EVENT_SIG_REGISTERED, 0u);
        EXPECT_EQ(s.group_id, 0);
        for (const ds_event_entry_t *e : in_queue<ds_event_entry_t>(&s.entries)) EXPECT_EQ(e->active.event_id, 0u);
        for (const ds_corr_entry_t *e : in_queue<ds_corr_entry_t>(&s.multi_spec.corr_queue)) EXPECT_EQ(e->event_id, 0u);
    }
}

// Returns 0 when the signature has no failure entry, which is how the tests check that a success
// removed an earlier one. The list is a copy that the caller frees.
uint32_t failure_stage(const char *id) {
    ds_failure_t *a = nullptr;
    uint32_t n = 0;
    call_home_ds_failure_copy(&a, &n);
    uint32_t stage = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (std::string(a[i].id) == id) stage = a[i].stage;
    std::free(a);
    return stage;
}

class EventRegister : public wob::ds::test::EngineTest {};

// Random register, unregister and failed registrations of eight signatures
// of one to four event signatures, multi and single: after each step the
// event manager holds exactly the model's registrations and every active
// entry names one of them.
TEST_F(EventRegister, RandomSequencesMatchTheModel) {
    EXPECT_IN_CHILD({
        start_em();
        std::mt19937 rng(38);
        std::vector<ds_info_t *> sigs;
        for (int k = 0; k < 8; ++k) {
            // Signatures 0, 3 and 6 hold a multi event of 2, 3 and 2 members, and 3 also gets one
            // single. The others hold singles: 1 gets two, 2 three, 4 one, 5 two and 7 four. The
            // pattern number 10 * k + i stays distinct because i is below 10.
            std::string body = k % 3 == 0 ? multi(2 + k % 2) : "";
            const int singles = (k % 3 == 0) ? k % 2 : 1 + k % 4;
            for (int i = 0; i < singles; ++i) body += single(10 * k + i);
            sigs.push_back(parsed(std::to_string(100 + k), body));
        }
        std::vector<bool> registered(sigs.size(), false);
        for (int step = 0; step < 300; ++step) {
            // The generator has a fixed seed, so a failing step number can be reproduced by
            // running the test again.
            const size_t k = rng() % sigs.size();
            ds_info_t *info = sigs[k];
            // 3 unregisters a registered signature and 2 makes the registration of an unregistered
            // one fail. Other combinations are a plain registration: 3 on an unregistered
            // signature registers it, and 0 to 2 on a registered one repeats the call.
            const int op = static_cast<int>(rng() % 4);
            if (op == 3 && registered[k]) {
                call_home_ds_event_unregister(info);
                registered[k] = false;
                EXPECT_EQ(info->status, DS_STATUS_PENDING);
                expect_clear(info);
            } else if (!registered[k]) {
                const bool fail = op == 2;
                if (fail) {
                    std::multiset<Reg> mine;
                    uint32_t m = 0;
                    expected_of(info, mine, m);
                    // One single-event call is made per spec, members of a multi event included,
                    // so the size of the expected set is the number of calls. Drawing from 1 to
                    // that number makes sure the armed failure is reached: a signature of four
                    // singles fails at its first, second, third or fourth call, with zero to three
                    // events to undo.
                    const int calls = static_cast<int>(mine.size());
                    if (m > 0 && rng() % 2 == 0)
                        g_fail_multi = 1;
                    else
                        g_fail_single = 1 + static_cast<int>(rng() % calls);
                }
                const uint32_t before = info->status;
                const int rc = call_home_ds_event_register(info);
                // Both are cleared whatever happened, so that a counter not used up cannot make a
                // registration in a later step fail.
                g_fail_single = g_fail_multi = 0;
                if (fail) {
                    // Either code is accepted, since the refusal may come from a single or a multi
                    // event call.
                    EXPECT_TRUE(rc == 1023 || rc == 1022) << rc;
                    EXPECT_EQ(info->status, before);
                    EXPECT_EQ(failure_stage(info->id), DS_FAIL_REGISTER);
                    expect_clear(info);
                } else {
                    EXPECT_EQ(rc, 0);
                    EXPECT_EQ(info->status, DS_STATUS_REGISTERED);
                    // A successful registration also drops the failure entry that an earlier
                    // failed try of the same signature left.
                    EXPECT_EQ(failure_stage(info->id), 0u);
                    registered[k] = true;
                }
            } else {
                EXPECT_EQ(call_home_ds_event_register(info), 0);  // registered already: nothing changes
            }
            std::multiset<Reg> events;
            uint32_t multis = 0;
            size_t active = 0;
            // The expected state is rebuilt from the registered flags at each step instead of
            // being updated, so an error in one step cannot hide in the model.
            for (size_t j = 0; j < sigs.size(); ++j) {
                if (!registered[j]) continue;
                expected_of(sigs[j], events, multis);
                const ds_content_t *c = sigs[j]->content;
                for (uint32_t i = 0; i < c->event_sig_cnt; ++i)
                    for (ds_event_entry_t *e : in_queue<ds_event_entry_t>(&c->event_sigs[i].entries)) {
                        // The lookup must give the address of the struct inside the entry, not of
                        // a copy. The table therefore points into the signature's memory, and a
                        // signature has to be unregistered before it is freed.
                        EXPECT_EQ(call_home_ds_active_lkup(e->active.event_id), &e->active);
                        ++active;
                    }
            }
            ASSERT_EQ(em_events(), events) << "step " << step;
            ASSERT_EQ(em_multi_count(), multis) << "step " << step;
            // The lookups above show that no active entry is missing; the equal size shows that
            // none is left over from an unregistered or failed signature.
            EXPECT_EQ(wob::ds::engine().active.size(), active);
        }
        for (ds_info_t *info : sigs) {
            // Called for registered and unregistered signatures alike; on the latter it has
            // nothing to remove.
            call_home_ds_event_unregister(info);
            call_home_ds_info_free(info);
        }
        EXPECT_TRUE(em_events().empty());
    });
}

// A second event signature that fails (translation, a cron string the event
// manager refuses, a correlation naming no member) leaves nothing of the
// first registered.
TEST_F(EventRegister, LaterFailureUndoesEarlierEventSignatures) {
    EXPECT_IN_CHILD({
        start_em();
        struct Case {
            // In the first three cases a good single event signature stands before the bad one.
            // The codes tell the causes apart: 1016 for the timer type "Cron", which is matched in
            // exact case, 1023 for a refusal by the event manager, 1009 for a type without a
            // composer and 1 for the correlation that names "nobody".
            std::string body;
            int rc;
        } cases[] = {
            {single(1) + single(2, "periodic", el("TimerType", "Cron")), 1016},
            {single(1) + single(2, "periodic", el("TimerType", "cron") + el("TimerDetail", "not a cron")), 1023},
            {single(1) + single(2, "diagnostic", el("DiagCard", "1")), 1009},
            {multi(2) + el("CorrOperation", "or") + el("CorrEtag", "nobody") + single(3), 1},
        };
        for (const Case &c : cases) {
            ds_info_t *info = parsed("7", c.body);
            EXPECT_EQ(call_home_ds_event_register(info), c.rc) << c.body;
            // The single and the multi registrations are held in separate lists of the event
            // manager, so both have to be empty after the undo.
            EXPECT_TRUE(em_events().empty()) << c.body;
            EXPECT_EQ(em_multi_count(), 0u);
            EXPECT_EQ(info->status, DS_STATUS_PENDING);
            EXPECT_EQ(failure_stage("7"), DS_FAIL_REGISTER);
            expect_clear(info);
            call_home_ds_info_free(info);
        }
    });
}

// When the signature may not register yet, or may not run any more.
TEST_F(EventRegister, StatusRules) {
    EXPECT_IN_CHILD({
        start_em();
        struct Case {
            const char *name;
            uint32_t flags;
            // A limit of 0 means no limit, so 9 runs still register. Otherwise the count must be
            // below the limit: 2 of 3 registers, 3 of 3 ends as terminated.
            uint32_t count, limit;
            uint32_t status;
            bool registers;
        } cases[] = {
            {"PromptsUnset", DS_FLAG_EVENT_TAGS_BOUND, 0, 0, DS_STATUS_PENDING, false},
            {"TagsUnresolved", DS_FLAG_PROMPTS_SET, 0, 0, DS_STATUS_PENDING, false},
            {"AtLimit", DS_FLAG_PROMPTS_SET | DS_FLAG_EVENT_TAGS_BOUND, 3, 3, DS_STATUS_TERMINATED, false},
            {"BelowLimit", DS_FLAG_PROMPTS_SET | DS_FLAG_EVENT_TAGS_BOUND, 2, 3, DS_STATUS_REGISTERED, true},
            {"NoLimit", DS_FLAG_PROMPTS_SET | DS_FLAG_EVENT_TAGS_BOUND, 9, 0, DS_STATUS_REGISTERED, true},
            {"CallHomeEvent", DS_FLAG_EVENT_GROUP, 4, 0, DS_STATUS_TERMINATED, false},
        };
        for (const Case &c : cases) {
            // Parsed with no extra flags, since the defaults of parsed would set the very flags
            // whose absence the first two rows test.
            ds_info_t *info = parsed("8", single(1), 0);
            info->content->flags |= c.flags;
            info->run_stats.exec_count = c.count;
            info->exec_limit = c.limit;
            // Not registering is no error here: the call returns 0 in each row, and the outcome is
            // read from the status and the event count.
            EXPECT_EQ(call_home_ds_event_register(info), 0) << c.name;
            EXPECT_EQ(info->status, c.status) << c.name;
            EXPECT_EQ(em_events().size(), c.registers ? 1u : 0u) << c.name;
            // A signature with the event group flag subscribes to nothing. The registration call
            // itself counts as its run, 4 becoming 5, and it ends as terminated although the
            // prompt and tag flags are not set.
            if (c.flags & DS_FLAG_EVENT_GROUP) {
                EXPECT_EQ(info->run_stats.exec_count, c.count + 1);
            }
            call_home_ds_event_unregister(info);
            EXPECT_TRUE(em_events().empty());
            call_home_ds_info_free(info);
        }
    });
}

// A content that cannot register: 1014, a failure entry, the status kept;
// one already registered: 0.
TEST_F(EventRegister, CheckRefusals) {
    // The content pointer and the event signature count are put back after each refusal, because
    // the later calls and the free rely on them. The status of the registered signature is then
    // set to pending by hand: registering again must repair it to registered without a second
    // event, so the event manager still holds one.
    EXPECT_IN_CHILD({
        start_em();
        ds_info_t *info = parsed("9", single(1));
        ds_content_t *content = info->content;
        info->content = nullptr;
        EXPECT_EQ(call_home_ds_event_register(info), 1014);
        EXPECT_EQ(failure_stage("9"), DS_FAIL_REGISTER);
        info->content = content;

        ds_info_t *empty = parsed("10", single(1));
        empty->content->event_sig_cnt = 2;  // the second has no entries
        EXPECT_EQ(call_home_ds_event_register(empty), 1014);
        EXPECT_EQ(empty->status, DS_STATUS_PENDING);
        empty->content->event_sig_cnt = 1;

        EXPECT_EQ(call_home_ds_event_register(info), 0);
        info->status = DS_STATUS_PENDING;
        EXPECT_EQ(call_home_ds_event_register(info), 0);
        EXPECT_EQ(info->status, DS_STATUS_REGISTERED);
        EXPECT_EQ(em_events().size(), 1u);
        EXPECT_EQ(failure_stage("9"), 0u);
        call_home_ds_event_unregister(info);
        call_home_ds_event_sig_unreg(&info->content->event_sigs[0]);  // not registered: nothing
        call_home_ds_info_free(info);
        call_home_ds_info_free(empty);
    });
}

// The correlation gets the members' ids while registered, and loses them.
TEST_F(EventRegister, MultiEventCorrelationIds) {
    // The ids can be compared in order because multi names its members in the correlation in the
    // same order as it defines them. The lookup of the second id must return the second entry
    // itself, found by stepping once from the head of the queue.
    EXPECT_IN_CHILD({
        start_em();
        ds_info_t *info = parsed("11", multi(3));
        ds_event_sig_t *s = &info->content->event_sigs[0];
        ASSERT_EQ(call_home_ds_event_register(info), 0);
        EXPECT_NE(s->group_id, 0);
        std::vector<uint32_t> ids;
        for (ds_event_entry_t *e : in_queue<ds_event_entry_t>(&s->entries)) ids.push_back(e->active.event_id);
        std::vector<uint32_t> corr;
        for (ds_corr_entry_t *c : in_queue<ds_corr_entry_t>(&s->multi_spec.corr_queue)) corr.push_back(c->event_id);
        EXPECT_EQ(corr, ids);
        EXPECT_EQ(call_home_ds_eid_lkup(s, ids[1]), static_cast<ds_event_entry_t *>(qel_queue_get_next(qel_queue_peek_head(&s->entries))));
        call_home_ds_event_unregister(info);
        expect_clear(info);
        EXPECT_EQ(em_multi_count(), 0u);
        EXPECT_TRUE(em_events().empty());
        call_home_ds_info_free(info);
    });
}

// Requisites: queued on registration and unregistration, merged and
// cancelled; the first request wakes the engine thread.
TEST_F(EventRegister, RequisiteQueue) {
    // A request taken with call_home_ds_req_get belongs to the taker, who frees it. Requests a, b,
    // a leave b before a, and the repeat answers 1024 instead of 0. Setting the status to
    // registered by hand lets unregistration queue a post-requisite without a real registration.
    // The allocation limit is set back to -1 before the frees, so that the failure stays confined
    // to the one call.
    EXPECT_IN_CHILD({
        start_em();
        const std::string req = el("Prerequisite", el("CommandElement", "show pre")) +
                                el("Postrequisite", el("PostCommandElement", "show post"));
        ds_info_t *a = parsed("21", req + single(1));
        ds_info_t *b = parsed("22", req + single(2));
        using wob::ds::test::MainCmd;
        using wob::ds::test::take_main_cmds;

        // Register and unregister before the pre-requisite ran: neither runs.
        ASSERT_EQ(call_home_ds_event_register(a), 0);
        EXPECT_EQ(call_home_ds_req_queue_size(), 1u);
        EXPECT_EQ(take_main_cmds(), (std::vector<MainCmd>{{DS_MAIN_CMD_REQUISITE, ""}}));
        call_home_ds_event_unregister(a);
        EXPECT_EQ(call_home_ds_req_queue_size(), 0u);
        EXPECT_EQ(a->status, DS_STATUS_PENDING);

        // A repeated request moves to the end; the command goes once.
        EXPECT_EQ(call_home_ds_requisite_add_and_notify(a, DS_REQ_PRE), 0);
        EXPECT_EQ(call_home_ds_requisite_add_and_notify(b, DS_REQ_PRE), 0);
        EXPECT_EQ(call_home_ds_requisite_add_and_notify(a, DS_REQ_PRE), 1024);
        EXPECT_EQ(call_home_ds_req_queue_size(), 2u);
        EXPECT_EQ(take_main_cmds(), (std::vector<MainCmd>{{DS_MAIN_CMD_REQUISITE, ""}}));
        ds_requisite_t *first = call_home_ds_req_get();
        ds_requisite_t *second = call_home_ds_req_get();
        EXPECT_STREQ(first->ds_id, "22");
        EXPECT_STREQ(second->ds_id, "21");
        EXPECT_EQ(second->kind, static_cast<uint32_t>(DS_REQ_PRE));
        auto *cmd = static_cast<ds_action_element_t *>(qel_queue_peek_head(&second->action->part.cmd.elements));
        ASSERT_NE(cmd, nullptr);
        EXPECT_STREQ(cmd->text->expanded, "show pre");
        EXPECT_EQ(call_home_ds_req_get(), nullptr);
        call_home_ds_requisite_entry_free(first);
        call_home_ds_requisite_entry_free(second);

        // A registered signature's unregistration queues its post-requisite;
        // another version is another request.
        a->status = DS_STATUS_REGISTERED;
        call_home_ds_event_unregister(a);
        EXPECT_EQ(call_home_ds_req_queue_size(), 1u);
        std::strcpy(a->version, "2.0");
        a->status = DS_STATUS_REGISTERED;
        call_home_ds_event_unregister(a);
        EXPECT_EQ(call_home_ds_req_queue_size(), 2u);
        ds_requisite_t *post = call_home_ds_req_get();
        EXPECT_EQ(post->kind, static_cast<uint32_t>(DS_REQ_POST));
        call_home_ds_requisite_entry_free(post);

        // No memory for the request: 1, and the registration fails with it.
        ds_info_t *c = parsed("23", req + single(3));
        wob::ds::fail_allocations_after(0);
        EXPECT_EQ(call_home_ds_requisite_add_and_notify(c, DS_REQ_PRE), 1);
        wob::ds::fail_allocations_after(-1);
        for (ds_info_t *i : {a, b, c}) call_home_ds_info_free(i);
    });
}

}  // namespace
