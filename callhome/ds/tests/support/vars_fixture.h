// Fixtures of the variables' tests: a configured engine with its system
// templates and the feature ready, parsed signatures, and an audit of the
// bindings: counters, flag 0x80 and users lists as the texts say.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "ds/engine.h"
#include "ds/model/config.h"
#include "ds/queue_range.h"
#include "ds/vars/var_ops.h"
#include "ds_fixture.h"
#include "parse_fixture.h"

namespace wob::ds::test::vars {

class VarsTest : public ConfiguredTest {
protected:
    void SetUp() override {
        ConfiguredTest::SetUp();
        call_home_ds_sys_var_templates_create();
        add_profile("on", true, false);
        set_mandatory(true);
        call_home_ds_global_status_set(1);
        call_home_ds_profile_set("on");
    }
    void TearDown() override {
        call_home_ds_env_all_unset();
        ConfiguredTest::TearDown();
    }
};

// A parsed signature with that id and a version before body; body "!..."
// leaves the version out, "!id..." the id too.
inline ds_info_t *parse_signature(const std::string &id, const std::string &body) {
    std::string head = el("SignatureID", id) + el("Version", "1.0");
    std::string rest = body;
    if (rest.rfind("!id", 0) == 0) {
        head.clear();
        rest = rest.substr(3);
    } else if (rest.rfind("!", 0) == 0) {
        head = el("SignatureID", id);
        rest = rest.substr(1);
    }
    ds_info_t *info = call_home_ds_info_create();
    const std::string text = document(head + rest);
    EXPECT_EQ(call_home_ds_xml_parse(info, text.c_str()), 0u) << text;
    return info;
}

inline void install(ds_info_t *info) { ASSERT_TRUE(engine().installed.insert(info)); }
inline void uninstall(ds_info_t *info) { engine().installed.remove(info); }

// The text of the first element of the first action.
inline const ds_tag_var_t *first_command(const ds_info_t *info) {
    auto *a = static_cast<ds_action_t *>(qel_queue_peek_head(const_cast<qel_queue *>(&info->content->actions.queue)));
    if (a == nullptr) return nullptr;
    auto *e = static_cast<ds_action_element_t *>(qel_queue_peek_head(&a->part.cmd.elements));
    return e != nullptr ? e->text : nullptr;
}

inline std::string host_name() {
    ds_var_t v{};
    ds_sys_var_hostname_get(&v, nullptr);
    return v.value;
}

// "" when the content's bound counters are the sums over its text list,
// flag 0x80 says whether every event-tag reference is bound, each linked
// reference stands once on its users list, and no text twice on one list.
inline std::string audit_bindings(const ds_info_t *info) {
    std::ostringstream out;
    const ds_content_t *c = info->content;
    uint32_t bound = 0, tag_bound = 0;
    for (const ds_tag_var_t *t : in_queue<ds_tag_var_t>(&c->texts)) {
        uint32_t b = 0;
        std::set<const qel_queue *> lists;
        for (uint32_t i = 0; i < t->ref_cnt; ++i) {
            const ds_var_ref_t &r = t->refs[i];
            b += r.kind != DS_VAR_UNRESOLVED;
            if (r.users == nullptr) continue;
            if (!lists.insert(r.users).second) out << t->written << ": twice on one users list\n";
            int seen = 0;
            for (const ds_var_ref_t *u : in_queue<ds_var_ref_t>(r.users)) seen += u == &r;
            if (seen != 1) out << t->written << ": reference " << i << " listed " << seen << " times\n";
        }
        if (b != t->bound_cnt) out << t->written << ": bound " << t->bound_cnt << " of " << b << "\n";
        bound += b;
        if (t->kind == DS_TAG_VAR_EVENT_TAG) tag_bound += b;
    }
    if (bound != c->refs_bound) out << "refs_bound " << c->refs_bound << " of " << bound << "\n";
    if (tag_bound != c->tag_refs_bound) out << "tag_refs_bound " << c->tag_refs_bound << " of " << tag_bound << "\n";
    const bool all = tag_bound == c->tag_refs_total;
    if (all != ((c->flags & DS_FLAG_EVENT_TAGS_BOUND) != 0)) out << "flag 0x80 wrong\n";
    return out.str();
}

}  // namespace wob::ds::test::vars
