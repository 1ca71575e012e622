// Prompt values: the check of each type, clones, the list update (search
// order, refusals, marks on event signatures) and the HA records.
#include <gtest/gtest.h>

#include <wob/ch_ha.h>
#include <wob/ch_shim.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/shim_hook.h"
#include "ds/queue_range.h"
#include "ds/vars/var_ops.h"
#include "vars_fixture.h"

namespace {

using wob::ds::in_queue;
using wob::ds::test::el;
using namespace wob::ds::test::vars;

std::vector<std::string> g_sent;  // the data of each record sent

void watch(const ch_ha_sync_record *r, uint8_t) {
    // The data is copied with its full size, embedded zero bytes included, because the record may
    // be gone after the hook returns and its layout is compared byte by byte.
    if (r->type == CH_HA_SYNC_DS_PROMPT_VAR) g_sent.emplace_back(static_cast<const char *>(r->data), r->size);
}

struct CheckRow {
    const char *attrs;  // of the prompt
    const char *value;
    bool ok;
};

// For an integer the range limits the number; for a string it limits the length, so "ab" fails
// 3..5. An integer may carry a sign, but blanks, trailing text, a sign alone and overflowing
// digits are refused. A regular expression must match the whole value: "12a" fails "[0-9]+"
// although it contains a match. Without type or expression everything passes.
const CheckRow kChecks[] = {
    {" Type=\"integer\" Range=\"1..10,20\"", "5", true},
    {" Type=\"integer\" Range=\"1..10,20\"", "20", true},
    {" Type=\"integer\" Range=\"1..10,20\"", "15", false},
    {" Type=\"integer\" Range=\"1..10,20\"", "-5", false},
    {" Type=\"integer\" Range=\"-10..10\"", "-5", true},
    {" Type=\"integer\" Range=\"1..10\"", "+7", true},
    {" Type=\"integer\" Range=\"1..10\"", "5; reload", false},
    {" Type=\"integer\" Range=\"1..10\"", " 5", false},
    {" Type=\"integer\" Range=\"1..10\"", "", false},
    {" Type=\"integer\" Range=\"1..10\"", "-", false},
    {" Type=\"integer\" Range=\"1..10\"", "99999999999999999999", false},
    {" Type=\"string\" Range=\"3..5\"", "abc", true},
    {" Type=\"string\" Range=\"3..5\"", "ab", false},
    {" Type=\"string\" Range=\"3..5\"", "abcdef", false},
    {" Regexp=\"[0-9]+\"", "12", true},
    {" Regexp=\"[0-9]+\"", "12a", false},
    {"", "anything", true},
    {" Type=\"integer\"", "1", false},  // no range accepts nothing
};

class PromptTest : public VarsTest {
protected:
    void SetUp() override {
        VarsTest::SetUp();
        g_sent.clear();
        // The hook goes in after the base setup and comes out before the base teardown, so records
        // sent by either are not collected.
        ch_shim_set_ha_sync_hook(watch);
    }
    void TearDown() override {
        ch_shim_set_ha_sync_hook(nullptr);
        VarsTest::TearDown();
    }
};

TEST_F(PromptTest, CheckByType) {
    for (const CheckRow &c : kChecks) {
        // Every row parses its own signature, so the attributes go through the real parser before
        // the check uses them.
        ds_info_t *info = parse_signature("3", el("Prompts", el("Prompt", "P", std::string(" Var=\"ds_p\"") + c.attrs)));
        auto *p = static_cast<ds_prompt_var_t *>(qel_queue_peek_head(&info->content->prompt_vars));
        ASSERT_NE(p, nullptr) << c.attrs;
        EXPECT_EQ(call_home_ds_prompt_var_val_verify(p, c.value), c.ok) << c.attrs << " <- \"" << c.value << "\"";
        call_home_ds_info_free(info);
    }
}

// The event pattern uses ds_port alone, while the command uses both prompts. Accepting one value
// thus shows up in the command at once, and a new port value also concerns the event signature.
const std::string kTwoPrompts =
    el("Prompts", el("Prompt", "Port", " Var=\"ds_port\" Type=\"string\" Range=\"1..20\"") +
                      el("Prompt", "Count", " Var=\"ds_count\" Type=\"integer\" Range=\"1..10\"")) +
    el("EventSignature", el("SyslogPattern", "on $ds_port"), " eTag=\"e1\" Type=\"syslog\"") +
    el("ActionOrderedList", el("CmdActionElement", el("CommandElement", "show $ds_port $ds_count")));

// The update's array in another order, an entry refused, an entry missing.
TEST_F(PromptTest, ListUpdate) {
    ds_info_t *info = parse_signature("3", kTwoPrompts);
    ASSERT_EQ(call_home_ds_content_reparse(info), 0);
    install(info);
    ds_content_t *c = info->content;
    qel_queue *prompts = &c->prompt_vars;
    ds_prompt_var_t *array = call_home_ds_prompt_var_queue_clone(prompts);
    ASSERT_NE(array, nullptr);
    std::swap(array[0], array[1]);  // found from position k, then from 0
    // After the swap entry 0 is ds_count, an integer from 1 to 10, so this value is refused while
    // the port in entry 1 is accepted. The command then reads "show Gi0/1 " with nothing for the
    // count, one record is sent, and the update returns false because a prompt is still without a
    // value.
    std::strcpy(array[0].var.value, "5; reload");
    std::strcpy(array[1].var.value, "Gi0/1");
    EXPECT_FALSE(call_home_ds_prompt_var_queue_update("3", prompts, array));
    EXPECT_STREQ(first_command(info)->expanded, "show Gi0/1 ");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(c->event_sigs[0].flags & DS_EVENT_SIG_CHANGED, 0u);  // prompts were never all set

    // Set by hand, standing for a signature whose prompts were complete before. From then on a
    // changed value used in an event pattern marks that event signature as changed.
    c->flags |= DS_FLAG_PROMPTS_SET;
    std::strcpy(array[0].var.value, "7");
    std::strcpy(array[1].var.value, "Gi0/2");
    EXPECT_TRUE(call_home_ds_prompt_var_queue_update("3", prompts, array));
    EXPECT_STREQ(first_command(info)->expanded, "show Gi0/2 7");
    EXPECT_NE(c->event_sigs[0].flags & DS_EVENT_SIG_CHANGED, 0u);

    // An empty value keeps what is stored; a missing name is false.
    array[0].var.value[0] = '\0';
    // No prompt has this name, so the stored port keeps Gi0/2, and the empty count keeps 7.
    std::strcpy(array[1].var.name, "ds_other");
    EXPECT_FALSE(call_home_ds_prompt_var_queue_update("3", prompts, array));
    EXPECT_STREQ(first_command(info)->expanded, "show Gi0/2 7");
    std::free(array);
    EXPECT_EQ(audit_bindings(info), "");
    uninstall(info);
    call_home_ds_info_free(info);
}

TEST_F(PromptTest, CloneAndHaRecords) {
    ds_info_t *info = parse_signature("3", kTwoPrompts);
    ASSERT_EQ(call_home_ds_content_reparse(info), 0);
    install(info);
    ds_prompt_var_t one{};
    // An unknown signature gives 1017 and an unknown prompt in a known one gives 1031. Prompt
    // names must match in case here, unlike environment names, which are found in any case.
    EXPECT_EQ(call_home_ds_prompt_var_clone("4", "ds_port", &one), 1017);
    EXPECT_EQ(call_home_ds_prompt_var_clone("3", "DS_PORT", &one), 1031);  // exact names
    ASSERT_EQ(call_home_ds_prompt_var_clone("3", "ds_count", &one), 0);
    EXPECT_STREQ(one.prompt, "Count");
    EXPECT_EQ(one.type, static_cast<uint32_t>(DS_PROMPT_INTEGER));
    // The clone must not share the user list: texts stay bound to the prompt in the signature,
    // never to a copy a caller may drop.
    EXPECT_TRUE(qel_queue_empty(&one.var.users));

    auto *port = static_cast<ds_prompt_var_t *>(qel_queue_peek_head(&info->content->prompt_vars));
    ds_var_value_set(&port->var, "Gi0/3");
    call_home_ds_prompt_var_queue_ha_sync(info, true);
    // One record per prompt, including ds_count, which has no value yet.
    ASSERT_EQ(g_sent.size(), 2u);
    // The expected record is zero-filled first, so stray bytes behind any field would fail the
    // comparison. The id takes bytes 0 to 8, the name 16 bytes from offset 9, and the value starts
    // at 9 + 16 = 25.
    std::string expected(CH_HA_SYNC_DS_PROMPT_VAR_SIZE, '\0');
    std::memcpy(&expected[0], "3", 1);
    std::memcpy(&expected[9], "ds_port", 7);
    std::memcpy(&expected[9 + 16], "Gi0/3", 5);
    EXPECT_EQ(g_sent[0], expected);
    EXPECT_EQ(g_sent[1].substr(9, 16), std::string("ds_count") + std::string(8, '\0'));
    uninstall(info);
    call_home_ds_info_free(info);
}

}  // namespace
