// Event groups (the flat copy walked as the service walks it), expand parts,
// subscription matching and the throttle test.
#include <wob/ch_pf_event.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the event functions against fixed tables of expected results. One test walks the flat
// group table byte by byte; the others build expand-part texts with the compose calls, read them
// back with the extract calls, and feed them into the subscription match and the throttle
// comparison. The small builders below produce zeroed structures, which the bounded copy needs for
// its terminators and the round trip needs for its whole-structure comparison. Output variables
// are preset to values no correct call would leave, so a call that writes nothing fails.
struct GroupRow {
    std::string type, subtype;
    uint16_t kinds;
    uint8_t anonymous;
    std::vector<std::string> commands;
};

TEST(EventGroups, FlatCopyHoldsTheTableInOrder) {
    const std::vector<std::string> inv = {"show module", "show version", "show inventory"};
    const std::vector<std::string> conf = {"show module", "show version", "show running-config"};
    const std::vector<std::string> vm = {"show version", "show module"};
    const std::vector<GroupRow> want = {
        {"inventory", "delta", 1, 1, inv},
        {"inventory", "full", 4, 1,
         {"show module", "show version", "show inventory", "show process status", "show process memory",
          "show process stack"}},
        {"configuration", "full", 4, 0, conf},
        {"configuration", "delta", 1, 0, conf},
        {"test", "", 1, 1, {"show module", "show version"}},
        {"syslog", "", 2, 0, {"show version", "show logging"}},
        {"environment", "", 1, 0, vm},
        {"crash", "system crash", 1, 1, vm},
    };
    // The preset pointer is not null, so an untouched table would pass the null check. The count
    // of -1 then stops the test before the address 1 is read.
    void *table = reinterpret_cast<void *>(1);
    int count = -1;
    ch_pf_get_supported_event_groups(&table, &count);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(count, 8);
    const auto *p = static_cast<const unsigned char *>(table);
    std::size_t actions = 0;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ch_event_group g;
        // Records follow one another without a fixed stride: a group, then its own actions, then
        // the next group. Copying each one out avoids relying on the alignment of p.
        std::memcpy(&g, p, sizeof g);
        p += sizeof g;
        EXPECT_EQ(g.enabled, 1);
        EXPECT_EQ(g.type, want[i].type);
        EXPECT_EQ(g.subtype, want[i].subtype);
        EXPECT_EQ(g.allowed_kinds, want[i].kinds);
        EXPECT_EQ(g.anonymous_allowed, want[i].anonymous);
        // Fatal on purpose: the inner loop advances p by the expected number of actions, so with a
        // different count every later group would be read from the wrong offset.
        ASSERT_EQ(g.action_count, want[i].commands.size());
        for (const auto &command : want[i].commands) {
            ch_event_action a;
            std::memcpy(&a, p, sizeof a);
            p += sizeof a;
            EXPECT_EQ(a.type, CH_EVENT_ACTION_CLI);
            EXPECT_EQ(a.need_event_info, 0);
            EXPECT_EQ(a.anonymous_allowed, 1);
            EXPECT_EQ(a.param, command);
            ++actions;
        }
    }
    // The sum over the eight rows: 3 + 6 + 3 + 3 + 2 + 2 + 2 + 2.
    EXPECT_EQ(actions, 23u);
    std::free(table);  // one allocation (the sanitizer build checks its size)
}

std::string text(std::size_t n, char c) { return std::string(n, c); }

// Bounded copy into a zeroed field.
template <std::size_t N>
void put(char (&dst)[N], const std::string &src) {
    // The last byte is never written, so the terminator is the zero already there: a 300-character
    // source in a 256-byte field copies 255. On a field that was not zeroed the text would run on.
    std::memcpy(dst, src.data(), std::min(src.size(), N - 1));
}

ch_pf_syslog_expand syslog_fields(const char *cont, const char *seq, const char *ts, const char *fac,
                                  const char *mne) {
    ch_pf_syslog_expand f{};
    put(f.cont, cont);
    put(f.seq, seq);
    put(f.ts, ts);
    put(f.fac, fac);
    put(f.mne, mne);
    return f;
}

TEST(ExpandPart, ComposeAndExtractRoundTrip) {
    char out[256];
    // Filled with non-zero bytes so that the comparison below holds only if the compose call
    // writes its own terminator.
    std::memset(out, 'x', sizeof out);
    const auto in = syslog_fields("Interface up", "42", "Dec 19 07:00:00", "LINK", "UPDOWN");
    const int n = ch_pf_syslog_compose_event_expand(out, &in);
    const std::string want =
        "<cont>Interface up</cont><seq>42</seq><ts>Dec 19 07:00:00</ts><fac>LINK</fac><mne>UPDOWN</mne>";
    EXPECT_EQ(out, want);
    EXPECT_EQ(n, static_cast<int>(want.size()));
    ch_pf_syslog_expand back;
    std::memset(&back, 'x', sizeof back);
    ch_pf_syslog_extract_event_expand(out, &back);
    // Compares every byte, including those behind each terminator. Since back started as all 'x',
    // extraction has to clear the unused tail of each field, not just end the string.
    EXPECT_EQ(std::memcmp(&back, &in, sizeof in), 0);

    for (int oir : {0, 1, 2}) {
        // 22 is 10 characters for the opening tag, one digit and 11 for the closing tag.
        EXPECT_EQ(ch_pf_inventory_compose_event_expand(out, &oir), 22);
        EXPECT_EQ(out, "<oir_type>" + std::to_string(oir) + "</oir_type>");
        int got = -1;
        ch_pf_inventory_extract_event_expand(out, &got);
        EXPECT_EQ(got, oir);
    }

    // A full content is cut at 255 characters; the length is the whole text's.
    const auto big = syslog_fields(text(255, 'c').c_str(), "1234567", "t", "f", "m");
    // The empty tags alone take 55 characters, so the next line expects 55 + 255 + 7 + 3 = 320
    // although the buffer holds 255 and a terminator. A return value above 255 therefore tells the
    // caller that the text was cut.
    const int tags = static_cast<int>(std::strlen("<cont></cont><seq></seq><ts></ts><fac></fac><mne></mne>"));
    EXPECT_EQ(ch_pf_syslog_compose_event_expand(out, &big), tags + 255 + 7 + 3);
    EXPECT_EQ(std::strlen(out), 255u);
}

TEST(ExpandPart, ExtractTable) {
    struct Case {
        std::string expand;
        std::string cont, seq, fac;
    };
    // In the first row 300 characters of content come back as 255 and nine digits as seven, each
    // cut to its field. A missing closing tag empties only its own field, so the seq after it is
    // still found. In the reversed row the search finds no closing tag after the opening one's
    // position, yet the content is "abc", the rest of the text.
    const std::vector<Case> cases = {
        {"<cont>" + text(300, 'a') + "</cont><seq>123456789</seq>", text(255, 'a'), "1234567", ""},
        {"<seq>5</seq><fac>SYS</fac>", "", "5", "SYS"},
        {" <cont>a</cont><seq>1</seq>", "", "", ""},              // blank first: nothing
        {"<cont>a<seq>1</seq>", "", "1", ""},                     // closing tag missing
        {"<fac>LINK</fac></cont>x<cont>abc", "abc", "", "LINK"},  // reversed: the rest
        {"<cont></cont>", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        ch_pf_syslog_expand f;
        // Stale bytes make absent tags visible: a field whose tag is not found must be set to the
        // empty string, not left as it was.
        std::memset(&f, 'x', sizeof f);
        ch_pf_syslog_extract_event_expand(c.expand.c_str(), &f);
        EXPECT_EQ(f.cont, c.cont) << c.expand;
        EXPECT_EQ(f.seq, c.seq) << c.expand;
        EXPECT_EQ(f.fac, c.fac) << c.expand;
        // No row contains a ts tag, so this field is expected to be empty each time.
        EXPECT_EQ(f.ts, std::string()) << c.expand;
    }
    struct Oir {
        const char *expand;
        int oir;
    };
    // Only a single number in range survives. An out-of-range 7, a negative, trailing letters, an
    // empty value, leading text and an empty string are all expected to give 0.
    for (const Oir c : {Oir{"<oir_type>2</oir_type>", 2}, Oir{"<oir_type>7</oir_type>", 0},
                        Oir{"<oir_type>-1</oir_type>", 0}, Oir{"<oir_type>1x</oir_type>", 0},
                        Oir{"<oir_type></oir_type>", 0}, Oir{"x<oir_type>1</oir_type>", 0}, Oir{"", 0}}) {
        // Starting at -1 separates a 0 that was written from a variable left alone.
        int got = -1;
        ch_pf_inventory_extract_event_expand(c.expand, &got);
        EXPECT_EQ(got, c.oir) << c.expand;
    }
}

// The value initialization is what terminates the three copied strings; members not set here stay
// zero.
ch_event event_of(const char *type, const char *description, const std::string &expand) {
    ch_event e{};
    put(e.type, type);
    put(e.description, description);
    put(e.expand_part, expand.c_str());
    return e;
}

ch_event_spec spec_of(const std::string &expand) {
    ch_event_spec s{};
    put(s.event_expand_part, expand.c_str());
    return s;
}

std::string syslog_text(const char *cont, const char *seq, const char *ts, const char *fac, const char *mne) {
    // Needs no initialization because the compose call terminates it, even when it cuts the text
    // at 255 characters.
    char out[256];
    const auto f = syslog_fields(cont, seq, ts, fac, mne);
    ch_pf_syslog_compose_event_expand(out, &f);
    return out;
}

// Does no range check, which lets the match table build an event with the invalid value 7.
std::string oir_text(int oir) { return "<oir_type>" + std::to_string(oir) + "</oir_type>"; }

TEST(ExpandPart, MatchTable) {
    const std::string ev = syslog_text("Link down", "17", "Dec 19", "LINK", "UPDOWN");
    struct Case {
        const char *name;
        const char *type;
        std::string spec, event;
        bool match;
    };
    // An empty syslog field in the specification matches anything, while a filled one must be
    // equal: facility LINK alone matches, SYS does not. For inventory a 0 in the specification
    // accepts any event, even one without the tag. The event's 7 reads back as 0, which does not
    // equal the wanted 2. For other types the expand parts are not compared.
    const std::vector<Case> cases = {
        {"syslog, all five equal", "syslog", ev, ev, true},
        {"syslog, only a facility", "syslog", syslog_text("", "", "", "LINK", ""), ev, true},
        {"syslog, other facility", "syslog", syslog_text("", "", "", "SYS", ""), ev, false},
        {"syslog, content and mnemonic", "syslog", syslog_text("Link down", "", "", "", "UPDOWN"), ev, true},
        {"syslog, other content", "syslog", syslog_text("Link up", "", "", "", ""), ev, false},
        {"inventory, all", "inventory", oir_text(0), oir_text(2), true},
        {"inventory, all against none", "inventory", oir_text(0), "<x>1</x>", true},
        {"inventory, insertion against removal", "inventory", oir_text(1), oir_text(2), false},
        {"inventory, removal", "inventory", oir_text(2), oir_text(2), true},
        {"inventory, removal against 7", "inventory", oir_text(2), oir_text(7), false},
        {"other type", "environment", "<a>1</a>", "<a>2</a>", true},
    };
    for (const auto &c : cases) {
        const auto spec = spec_of(c.spec);
        // The specification is built without a type, so the event's type selects the comparison
        // rule.
        const auto event = event_of(c.type, "d", c.event);
        EXPECT_EQ(ch_pf_match_event_expand(&spec, &event), c.match) << c.name;
    }
}

TEST(ExpandPart, ThrottleTable) {
    struct Case {
        const char *name;
        ch_event a, b;
        bool same;
    };
    // Syslog events are compared by content when both have it, so differing seq, ts and
    // description still count as the same. If one has no expand part the descriptions decide, as
    // in the third row, where "line" equals "line". Inventory and test events go by description
    // alone: values 1 and 2 with the same "d" are the same event.
    const std::vector<Case> cases = {
        {"syslog, same content, other seq and time",
         event_of("syslog", "line 1", syslog_text("Link down", "1", "t1", "LINK", "UPDOWN")),
         event_of("syslog", "line 2", syslog_text("Link down", "2", "t2", "LINK", "UPDOWN")), true},
        {"syslog, other content, same description",
         event_of("syslog", "line", syslog_text("Link down", "1", "t", "LINK", "UPDOWN")),
         event_of("syslog", "line", syslog_text("Link up", "1", "t", "LINK", "UPDOWN")), false},
        {"syslog without expand part, same description", event_of("syslog", "line", ""),
         event_of("syslog", "line", syslog_text("other", "1", "t", "f", "m")), true},
        {"syslog without expand part, other description", event_of("syslog", "line a", ""),
         event_of("syslog", "line b", ""), false},
        {"inventory compares descriptions", event_of("inventory", "d", oir_text(1)),
         event_of("inventory", "d", oir_text(2)), true},
        {"test (not in the table), other description", event_of("test", "a", ""), event_of("test", "b", ""),
         false},
        {"test (not in the table), same description", event_of("test", "a", "<cont>x</cont>"),
         event_of("test", "a", "<cont>y</cont>"), true},
    };
    for (const auto &c : cases) EXPECT_EQ(ch_pf_do_event_throttle(&c.a, &c.b), c.same) << c.name;
}

}  // namespace
