// Model test of the variables with the real event manager (in a child
// process): twenty generated signatures naming environment variables and a
// prompt in event tags, commands, subjects, scripts, paths and addresses;
// random adds, updates, deletes, unset-alls, prompt sets and removals.
// After each step every text reads as a reference substitution says, the
// bindings audit clean, and the event manager holds exactly the
// registrations of the signatures whose prompts are set and whose event
// tags are all bound.
#include <gtest/gtest.h>

#include <wob/ch_em.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/event_group.h"
#include "db/mgr/mgr_locked.h"
#include "ds/event/register.h"
#include "ds/queue_range.h"
#include "ds/vars/var_ops.h"
#include "em/core.h"
#include "test_support.h"
#include "vars_fixture.h"

namespace {

using wob::ds::in_queue;
using wob::ds::test::el;
using namespace wob::ds::test::vars;

// The info pointer is owned by the test, which must unregister, uninstall and free it. The prompt
// value is kept here separately because the engine's copy is what is being tested.
struct Sig {
    ds_info_t *info;
    bool has_prompt;
    std::string prompt;  // its value, "" while unset
};

// Reference state, changed next to each engine call so that expected texts never come from the
// engine's own bindings.
struct Model {
    std::map<std::string, std::string> env;
    std::vector<Sig> sigs;

    // $name followed by a blank or the end, as the generator writes them.
    std::string substitute(const Sig &s, const std::string &written) const {
        std::string out;
        size_t i = 0;
        while (i < written.size()) {
            if (written[i] != '$') {
                out += written[i++];
                continue;
            }
            size_t j = written.find(' ', i);
            if (j == std::string::npos) j = written.size();
            const std::string name = written.substr(i + 1, j - i - 1);
            // The prompt hides an environment variable of the same name, even while it is unset
            // and yields nothing. An unknown name is put back with its "$". With ds_e1 = v7 and an
            // unset prompt, "show $ds_e1 $ds_p" becomes "show v7 " with the blank kept.
            if (name == "ds_p" && s.has_prompt)
                out += s.prompt;
            else if (auto it = env.find(name); it != env.end())
                out += it->second;
            else
                out += "$" + name;
            // Leaves the index on the blank, which the next turn copies like any other character.
            i = j;
        }
        return out;
    }
};

std::string gen_body(std::mt19937 &rng, bool prompt) {
    // Just five names are shared by all the signatures, so one change to a variable usually
    // reaches texts in several of them.
    auto name = [&] { return "$ds_e" + std::to_string(rng() % 5); };
    std::string body;
    if (prompt) body += el("Prompts", el("Prompt", "P", " Var=\"ds_p\" Type=\"string\" Range=\"1..20\""));
    // The tag may name ds_p in a signature that has no such prompt. No step adds an environment
    // variable of that name, so that tag stays unbound and its signature is expected to remain
    // unregistered.
    const std::string tag_ref = rng() % 3 == 0 ? "$ds_p" : name();
    body += el("EventSignature", el("SyslogPattern", "p" + std::to_string(rng() % 100) + " " + tag_ref),
               " eTag=\"e1\" Type=\"syslog\"");
    // The order in which the name() calls in these operands run is unspecified, so one seed can
    // give different texts under different compilers. The checks still hold, because they start
    // from each text as written.
    body += el("ActionOrderedList",
               el("CmdActionElement", el("CommandElement", "show " + name() + " " + (prompt ? "$ds_p" : name()))) +
                   el("EmailtoActionElement", el("Subject", "s " + name()) + el("DestAddr", name()) +
                                                   el("FileElement", "flash:" + name())) +
                   el("ExecutableActionElement", el("ExecutableName", "x") + "<![CDATA[run " + name() + "]]>"));
    return body;
}

// The event manager reads the database while it starts: the fixture's hold
// of its lock (the all-lock's first half) waits until then.
void start_em() {
    ch_database_unlock();
    ASSERT_EQ(ch_init_event(), 0);
    ASSERT_EQ(ch_init_em(), 0);
    ch_em_wait_for_init_done();
    ch_database_lock();
}

// A multiset keeps duplicates, so a signature registered twice shows up as a difference instead of
// collapsing into one entry.
std::multiset<std::pair<std::string, std::string>> em_events() {
    ch_em_reg_event_info *a = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(ch_em_mgr_get_reg_events(&a, &n), 0);
    std::multiset<std::pair<std::string, std::string>> out;
    for (uint32_t i = 0; i < n; ++i) out.insert({a[i].subscriber_name, a[i].spec.event_param});
    std::free(a);
    return out;
}

void check(const Model &m, int step) {
    std::multiset<std::pair<std::string, std::string>> expected;
    for (const Sig &s : m.sigs) {
        const ds_content_t *c = s.info->content;
        for (const ds_tag_var_t *t : in_queue<ds_tag_var_t>(&c->texts)) {
            ASSERT_NE(t->expanded, nullptr) << t->written;
            EXPECT_EQ(t->expanded, m.substitute(s, t->written)) << "step " << step;
        }
        EXPECT_EQ(audit_bindings(s.info), "") << "step " << step;
        // Both flags are read from the engine, not modelled; the comparison below ties them to
        // what the event manager really holds. A flag left stale after a change therefore shows up
        // as a missing or surplus registration.
        if ((c->flags & DS_FLAG_PROMPTS_SET) && (c->flags & DS_FLAG_EVENT_TAGS_BOUND)) {
            // Every generated signature has one event signature with one tag, so the head of the
            // first queue is the whole pattern. The cast is needed because the peek takes a
            // non-const queue.
            const auto *tag = static_cast<const ds_event_tag_t *>(
                qel_queue_peek_head(const_cast<qel_queue *>(&c->event_sigs[0].specs[0].tags)));
            expected.insert({s.info->id, tag->value->expanded});
        }
    }
    ASSERT_EQ(em_events(), expected) << "step " << step;
}

// What the manager does once a prompt set leaves every value set.
void register_after_prompt(ds_info_t *info) {
    ds_content_t *c = info->content;
    c->flags |= DS_FLAG_PROMPTS_SET;
    // A signature already known to the event manager has its changed events registered again; one
    // that was waiting for its prompts is registered for the first time.
    if (c->flags & DS_FLAG_REGISTERED)
        call_home_ds_var_update_event_re_reg(c);
    else
        call_home_ds_event_register(info);
}

TEST_F(VarsTest, ModelOfChanges) {
    EXPECT_IN_CHILD({
        start_em();
        std::mt19937 rng(40);
        Model m;
        for (int k = 0; k < 20; ++k) {
            const bool prompt = k % 3 == 0;
            ds_info_t *info = parse_signature(std::to_string(1000 + k), gen_body(rng, prompt));
            // Reparse binds the texts, install makes later variable changes reach the signature,
            // and only then is it offered for registration, which the prompts or tags may still
            // hold back.
            ASSERT_EQ(call_home_ds_content_reparse(info), 0);
            install(info);
            call_home_ds_event_register(info);
            m.sigs.push_back({info, prompt, ""});
        }
        check(m, -1);
        for (int step = 0; step < 300 && !::testing::Test::HasFatalFailure(); ++step) {
            const std::string name = "ds_e" + std::to_string(rng() % 5);
            const std::string value = "v" + std::to_string(rng() % 1000);
            // Twenty outcomes weight the operations: 0 to 5 add, 6 to 11 update, 12 to 14 delete,
            // 15 unsets all, 16 to 18 set a prompt and 19 removes a signature.
            const int op = static_cast<int>(rng() % 20);
            if (op < 6) {
                if (!m.env.count(name)) {
                    ASSERT_NE(call_home_ds_env_var_add(name.c_str(), value.c_str()), nullptr);
                    m.env[name] = value;
                }
            } else if (op < 12) {
                if (ds_var_t *v = call_home_ds_env_var_lkup(name.c_str())) {
                    // Updating to the value already stored must report 4; the model is changed
                    // afterwards so that this comparison sees the old value.
                    EXPECT_EQ(call_home_ds_env_var_update(v, value.c_str()), m.env[name] == value ? 4 : 0);
                    m.env[name] = value;
                }
            } else if (op < 15) {
                if (ds_var_t *v = call_home_ds_env_var_lkup(name.c_str())) {
                    call_home_ds_env_var_del(v);
                    m.env.erase(name);
                }
            } else if (op == 15) {
                EXPECT_EQ(call_home_ds_env_all_unset(), m.env.empty() ? 4 : 0);
                m.env.clear();
            } else if (op < 19) {
                Sig &s = m.sigs[rng() % m.sigs.size()];
                // Nothing has changed for a signature without a prompt, so the step ends here
                // without a check.
                if (!s.has_prompt) continue;
                // The clone is a separate array that this step fills in, passes to the update and
                // frees; the prompts in the signature change through the update alone.
                ds_prompt_var_t *array = call_home_ds_prompt_var_queue_clone(&s.info->content->prompt_vars);
                std::strcpy(array[0].var.value, value.c_str());
                if (call_home_ds_prompt_var_queue_update(s.info->id, &s.info->content->prompt_vars, array))
                    register_after_prompt(s.info);
                std::free(array);
                s.prompt = value;
            } else if (m.sigs.size() > 10) {
                // Removal happens while more than ten signatures are left, so the random picks
                // above never take a remainder by zero.
                const size_t k = rng() % m.sigs.size();
                // The registration goes first, then the installed entry, then the memory, so
                // neither list is left pointing at a freed signature.
                call_home_ds_event_unregister(m.sigs[k].info);
                uninstall(m.sigs[k].info);
                call_home_ds_info_free(m.sigs[k].info);
                m.sigs.erase(m.sigs.begin() + static_cast<long>(k));
            }
            check(m, step);
        }
        for (Sig &s : m.sigs) {
            call_home_ds_event_unregister(s.info);
            uninstall(s.info);
            call_home_ds_info_free(s.info);
        }
    });
}

}  // namespace
