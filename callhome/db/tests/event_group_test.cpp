// Event groups imported from the platform, and the active events recorded
// for registrations with the event manager.
#include <wob/ch_db.h>
#include <wob/ch_pf_event.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/active_event.h"
#include "db/event_group.h"
#include "doubles/em_registry.h"
#include "trace_capture.h"

namespace {

using wob::test::TraceCapture;

struct Group {
    ch_event_group group;
    std::vector<ch_event_action> actions;
};

// Reads a flat platform table.
std::vector<Group> read_table(const void *table, int count) {
    std::vector<Group> out;
    // The walk uses a byte pointer because the rows differ in length: a group with three actions
    // takes one header plus three action records, one without actions just the header.
    const auto *p = static_cast<const unsigned char *>(table);
    for (int i = 0; i < count; ++i) {
        Group g;
        // The header is copied out first, since its action_count tells how many action records
        // follow. Copying also avoids reading a struct through a pointer that may not be aligned
        // for it.
        std::memcpy(&g.group, p, sizeof g.group);
        p += sizeof g.group;
        g.actions.resize(g.group.action_count);
        // The data pointer of an empty vector may be null, which memcpy does not accept even for a
        // size of zero.
        if (!g.actions.empty())
            std::memcpy(g.actions.data(), p, g.actions.size() * sizeof(ch_event_action));
        p += g.actions.size() * sizeof(ch_event_action);
        out.push_back(g);
    }
    return out;
}

std::vector<Group> platform_groups() {
    void *table = nullptr;
    int count = 0;
    ch_pf_get_supported_event_groups(&table, &count);
    std::vector<Group> out = read_table(table, count);
    // The rows own copies by now, so the table can go before they are returned.
    std::free(table);
    return out;
}

// A flat table made by hand, allocated as the platform does.
void *make_table(const std::vector<Group> &groups) {
    size_t size = 0;
    for (const Group &g : groups)
        size += sizeof g.group + g.actions.size() * sizeof(ch_event_action);
    // calloc may answer null for a size of zero, so a table without groups still gets one byte and
    // a pointer that is not null.
    auto *table = static_cast<unsigned char *>(std::calloc(1, size == 0 ? 1 : size));
    unsigned char *p = table;
    for (const Group &g : groups) {
        std::memcpy(p, &g.group, sizeof g.group);
        p += sizeof g.group;
        if (!g.actions.empty())
            std::memcpy(p, g.actions.data(), g.actions.size() * sizeof(ch_event_action));
        p += g.actions.size() * sizeof(ch_event_action);
    }
    return table;
}

// Builds a row for make_table. The strings are copied without a length check, so type, subtype and
// commands must fit their fields; whatever is not set here stays zero.
Group group(const char *type, const char *subtype, std::vector<const char *> commands) {
    Group g{};
    std::strcpy(g.group.type, type);
    std::strcpy(g.group.subtype, subtype);
    g.group.enabled = 1;
    g.group.allowed_kinds = CH_SUBSCRIBED_NORMAL;
    // Taken from the same list that fills the actions below, which keeps the header and the
    // records in step.
    g.group.action_count = static_cast<uint32_t>(commands.size());
    for (const char *c : commands) {
        ch_event_action a{};
        std::strcpy(a.param, c);
        g.actions.push_back(a);
    }
    return g;
}

// Compares raw bytes, padding and the tails of char arrays included, so both sides must come from
// byte copies or from zeroed structs.
bool same(const void *a, const void *b, size_t n) { return std::memcmp(a, b, n) == 0; }

TEST(EventGroupList, ImportsThePlatformTable) {
    const std::vector<Group> want = platform_groups();
    // Fixed totals for the platform's table: 8 groups with 23 actions between them. A group added
    // to the platform has to be counted here and in the trace line expected below.
    ASSERT_EQ(want.size(), 8u);
    size_t actions = 0;
    for (const Group &g : want) actions += g.actions.size();
    EXPECT_EQ(actions, 23u);

    // The capture starts before the import, because the import's own messages are examined at the
    // end.
    TraceCapture trace;
    ASSERT_EQ(ch_init_event(), 0);

    ch_event_group *groups = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(ch_get_all_event_groups(&groups, &count), 0);
    // This has to stop the test on a mismatch: the loop indexes the returned array by the size of
    // the expected one.
    ASSERT_EQ(count, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const Group &w = want[i];
        // Comparing by position also proves that the import keeps the platform's order.
        EXPECT_TRUE(same(&groups[i], &w.group, sizeof w.group)) << i;
        ch_event_action *got = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(ch_get_event_group_actions(w.group.type, w.group.subtype, &got, &n), 0);
        ASSERT_EQ(n, w.actions.size());
        EXPECT_TRUE(same(got, w.actions.data(), n * sizeof *got)) << w.group.type;
        std::free(got);
    }
    std::free(groups);

    const std::vector<std::string> lines = trace.messages();
    // Answers the position of the first message equal to the line, or -1. As first is at least 0,
    // the later "greater than first" checks fail for a missing line as well as for one out of
    // order.
    auto at = [&](const std::string &line) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return static_cast<long>(i);
        return -1L;
    };
    EXPECT_EQ(at("Import event groups from PD, count 8"), 0);
    const long first = at("Insert event group <inventory, delta>");
    ASSERT_GE(first, 0);
    // The messages of a group are consecutive: the insert line at first, the details at first + 1,
    // then one line for each action, so #0 is at first + 2 and #2 at first + 4.
    EXPECT_EQ(lines[size_t(first) + 1],
              "Event group <inventory, delta> details: enabled 1, allowed subscription 1, action "
              "count 3");
    EXPECT_EQ(lines[size_t(first) + 2],
              "#0 Event Action, type 0, need event info 0, parameter \"show module\"");
    EXPECT_EQ(lines[size_t(first) + 4],
              "#2 Event Action, type 0, need event info 0, parameter \"show inventory\"");
    EXPECT_GT(
        at("Event group <syslog, > details: enabled 1, allowed subscription 2, action count 2"),
        first);
    EXPECT_GT(at("Insert event group <crash, system crash>"), first);
}

TEST(EventGroupList, LookupIsExactWithCase) {
    ASSERT_EQ(ch_init_event(), 0);
    EXPECT_TRUE(ch_is_event_group_supported("inventory", "delta"));
    EXPECT_TRUE(ch_is_event_group_supported("syslog", ""));
    // Near misses, each differing from a known group in one way: case of the type, case of the
    // subtype, subtype left out, subtype added, type cut short.
    for (auto [type, subtype] : {std::pair{"Inventory", "delta"},
                                 {"inventory", "Delta"},
                                 {"inventory", ""},
                                 {"syslog", "x"},
                                 {"syslo", ""}})
        EXPECT_FALSE(ch_is_event_group_supported(type, subtype)) << type << "/" << subtype;
    EXPECT_FALSE(ch_is_event_group_supported(nullptr, ""));

    EXPECT_TRUE(ch_is_event_allow_anonymous("inventory", "delta"));
    EXPECT_FALSE(ch_is_event_allow_anonymous("syslog", ""));
    {
        TraceCapture trace;
        EXPECT_TRUE(ch_is_event_allow_anonymous("Syslog", ""));  // unknown: allowed
        EXPECT_TRUE(trace.has("CH-DB-ERROR", "Event <Syslog, > not found."));
    }

    TraceCapture trace;
    // A pointer and a count that cannot be real results, so the checks below prove that a failed
    // call clears both.
    ch_event_action *actions = reinterpret_cast<ch_event_action *>(8);
    uint32_t n = 99;
    EXPECT_EQ(ch_get_event_group_actions("Test", "", &actions, &n), 22);
    EXPECT_EQ(actions, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(trace.lines().size(), 2u);
    EXPECT_TRUE(trace.has("CH-DB-TRACE", "Get action for event group <Test, >"));
    EXPECT_TRUE(trace.has("CH-DB-ERROR", "Could not get event group, type Test, subtype ."));
}

TEST(EventGroupList, GroupWithoutActionsAndTablesByHand) {
    std::vector<Group> groups = {group("a", "x", {"cmd 1", "cmd 2"}), group("empty", "", {}),
                                 group("b", "", {"cmd 3"})};
    TraceCapture trace;
    // The count is passed separately because the table carries no end mark; it must match the
    // number of rows built.
    ASSERT_EQ(ch_init_event_from_table(make_table(groups), 3), 0);
    ch_event_action *actions = reinterpret_cast<ch_event_action *>(8);
    uint32_t n = 99;
    // A known group without actions answers 47, not the 22 of an unknown group, yet clears the
    // outputs in the same way.
    EXPECT_EQ(ch_get_event_group_actions("empty", "", &actions, &n), 47);
    EXPECT_EQ(actions, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(trace.has("CH-DB-TRACE", "Event group <empty, > has no action"));
    // The group after the empty one starts right after it in the table.
    ASSERT_EQ(ch_get_event_group_actions("b", "", &actions, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(actions[0].param, "cmd 3");
    std::free(actions);

    // An empty table imports nothing and still succeeds; the lists are empty.
    ASSERT_EQ(ch_init_event_from_table(make_table({}), 0), 0);
    ch_event_group *all = reinterpret_cast<ch_event_group *>(8);
    uint32_t count = 5;
    EXPECT_EQ(ch_get_all_event_groups(&all, &count), 0);
    EXPECT_EQ(all, nullptr);
    EXPECT_EQ(count, 0u);
    // The group came from the previous import, so its absence shows that an import replaces the
    // list and does not add to it.
    EXPECT_FALSE(ch_is_event_group_supported("a", "x"));
}

class ActiveEvents : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry is emptied first, so that ids start from 1 in each case, as the expected
        // numbers rely on.
        wob::doubles::em_reset();
        ASSERT_EQ(ch_init_event(), 0);
    }

    static ch_profile_event entry(const char *name, const char *type) {
        // Zeroed so that the unused bytes are equal when two specs are compared with same().
        ch_profile_event e{};
        std::strcpy(e.subscriber_name, name);
        std::strcpy(e.spec.event_type, type);
        e.spec.event_subscribed_type = CH_SUBSCRIBED_NORMAL;
        e.spec.event_severity = 3;
        return e;
    }
};

TEST_F(ActiveEvents, RegisteredEntriesAreFoundByTheirId) {
    ch_profile_event *none = reinterpret_cast<ch_profile_event *>(8);
    uint32_t count = 7;
    EXPECT_EQ(ch_get_all_active_events(&none, &count), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(count, 0u);

    ch_profile_event a = entry("prof-a", "syslog"), b = entry("prof-b", "inventory");
    const uint32_t ida = ch_reg_event(&a);
    const uint32_t idb = ch_reg_event(&b);
    EXPECT_EQ(ida, 1u);
    EXPECT_EQ(idb, 2u);
    const auto regs = wob::doubles::em_registrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].kind, 0);
    EXPECT_EQ(regs[0].name, "prof-a");
    EXPECT_TRUE(same(&regs[0].spec, &a.spec, sizeof a.spec));
    // The lookup answers the caller's own entry, not a copy, so an entry must outlive its
    // registration.
    EXPECT_EQ(ch_get_profile_event_from_eid(ida), &a);
    EXPECT_EQ(ch_get_profile_event_from_eid(idb), &b);

    ch_profile_event *all = nullptr;
    // Here the entries arrive copied into one array, which the caller frees.
    ASSERT_EQ(ch_get_all_active_events(&all, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::string(all[0].subscriber_name), "prof-a");
    EXPECT_EQ(std::string(all[1].subscriber_name), "prof-b");
    EXPECT_TRUE(same(&all[1].spec, &b.spec, sizeof b.spec));
    std::free(all);

    ch_unreg_event(ida);
    EXPECT_EQ(wob::doubles::em_unregistered(), std::vector<uint32_t>{ida});
    {
        TraceCapture trace;
        EXPECT_EQ(ch_get_profile_event_from_eid(ida), nullptr);
        EXPECT_TRUE(trace.has("CH-DB-ERROR", "Could not get profile info for eid 1"));
    }
    // Removing the first registration must leave the second reachable under its old id.
    EXPECT_EQ(ch_get_profile_event_from_eid(idb), &b);
    ASSERT_EQ(wob::doubles::em_registrations().size(), 1u);
    ch_unreg_event(idb);
    EXPECT_TRUE(wob::doubles::em_registrations().empty());
}

TEST_F(ActiveEvents, RefusedRegistrationRecordsNothing) {
    ch_profile_event a = entry("prof-a", "syslog");
    wob::doubles::em_fail_next_registration();
    TraceCapture trace;
    // Zero means failure, which is why no registration may have it as its id.
    EXPECT_EQ(ch_reg_event(&a), 0u);
    EXPECT_TRUE(trace.has("CH-DB-ERROR", "Reg event on event manager failed."));
    EXPECT_TRUE(wob::doubles::em_registrations().empty());
    ch_profile_event *all = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(ch_get_all_active_events(&all, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ch_reg_event(&a), 1u);  // the next one goes through
}

TEST_F(ActiveEvents, UnregisteringAnUnrecordedIdStillReachesTheEventManager) {
    TraceCapture trace;
    ch_unreg_event(42);
    // The id is passed on although no entry is recorded for it; the missing entry is just traced.
    EXPECT_EQ(wob::doubles::em_unregistered(), std::vector<uint32_t>{42});
    EXPECT_TRUE(trace.has("CH-DB-ERROR", "Could not get active event on unreg, eid 42"));
}

TEST_F(ActiveEvents, ImportEmptiesTheList) {
    ch_profile_event a = entry("prof-a", "syslog");
    ASSERT_NE(ch_reg_event(&a), 0u);
    ASSERT_EQ(ch_init_event(), 0);
    EXPECT_EQ(ch_get_profile_event_from_eid(1), nullptr);
}

}  // namespace
