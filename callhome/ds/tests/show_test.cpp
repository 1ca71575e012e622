// The show texts: golden texts over a fixed set of signatures in a fixed
// zone, the tables' edge cases as rows, and the failure table's column cuts
// against a reference of the cut rule over random texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wob/ch_ds.h>

#include <wob/ch_db.h>
#include "ds/event/translate.h"
#include "ds/mgr/mgr.h"
#include "ds/model/failure.h"
#include "ds/model/installed.h"
#include "ds/queue_range.h"
#include "ds/show/show.h"
#include "ds/vars/var_ops.h"
#include "parse_rows.h"
#include "vars_fixture.h"

namespace wob::ds::test::show {
namespace {

using ShowFn = void (*)(char **, ch_output_buffer *);
using IdShowFn = void (*)(char **, ch_output_buffer *, const char *);

// Runs one show against a fresh output buffer and returns its text as a string. The pointer is
// read again after the call, through the same address the show was given, so the text copied and
// freed is whatever the show left there. The checks here are EXPECT, because a gtest ASSERT cannot
// be used in a function that returns a value.
template <typename F>
std::string capture(F &&f) {
    char *text = nullptr;
    ch_output_buffer ob{};
    EXPECT_EQ(ch_alloc_output_buffer(&text, &ob), 0);
    f(&text, &ob);
    // A show that leaves no text gives an empty string, so the caller's comparison fails with a
    // readable difference instead of a crash on a null pointer.
    std::string out = text != nullptr ? text : "";
    ch_free_output_buffer(&text);
    return out;
}
// The two overloads are told apart by the type of the function pointer: table shows take the
// buffer alone, signature shows also take an id. Shows with a further argument, such as the
// requisites, go through capture with a lambda.
std::string shown(ShowFn fn) {
    return capture([&](char **t, ch_output_buffer *ob) { fn(t, ob); });
}
std::string shown(IdShowFn fn, const char *id) {
    return capture([&](char **t, ch_output_buffer *ob) { fn(t, ob, id); });
}

// 2023-11-14 22:13:20 UTC, 2023-11-15 00:13:20 in the test zone.
constexpr time_t kStamp = 1700000000;
// A time the formatter refuses: its text is empty.
constexpr time_t kUnprintable = 0x7fffffffffffffff;

// Base of the show tests: it fixes the time zone and puts signatures into the engine with a known
// update time, so that whole tables can be compared letter by letter.
class ShowTest : public vars::VarsTest {
protected:
    void SetUp() override {
        // In a POSIX zone string the sign counts westwards, so XST-2 lies two hours east of UTC,
        // which the headings print as GMT+02:00. tzset makes the C library take up the new value,
        // and both calls come before the base set-up so the zone holds from the start.
        setenv("TZ", "XST-2", 1);
        tzset();
        vars::VarsTest::SetUp();
    }
    // Parsed, bound and installed.
    ds_info_t *add(const std::string &id, const std::string &body) {
        ds_info_t *info = vars::parse_signature(id, body);
        return install(info);
    }
    // Takes a complete XML document, where add wraps an id and a body. A parse result other than 0
    // is reported but does not stop the helper, which still goes on to install the object.
    ds_info_t *add_document(const std::string &text) {
        ds_info_t *info = call_home_ds_info_create();
        EXPECT_EQ(call_home_ds_xml_parse(info, text.c_str()), 0u);
        return install(info);
    }
    // The order matters: the reparse binds the variables first, so environment variables a test
    // wants bound must exist before this call. The fixed stamp then gives the Last Update column a
    // known value. Tests go on changing the returned object after the insert, and the tables show
    // those changes.
    ds_info_t *install(ds_info_t *info) {
        call_home_ds_content_reparse(info);
        info->last_update.tv_sec = kStamp;
        EXPECT_EQ(call_home_ds_info_list_insert(info), 0);
        return info;
    }
};

// ---------------------------------------------------------------- tables

TEST_F(ShowTest, ConfigurationListsSettingsAndSignatures) {
    // The signature ids are 7 and 012. The table prints the second as 12, without its leading
    // zero.
    ds_info_t *a = add("7", el("SignatureName", "Link watch"));
    a->status = DS_STATUS_REGISTERED;
    // The name has 31 characters, the full width of the DS Name column, so the version must follow
    // after exactly one blank with nothing cut. Its status is left alone and reads as pending.
    ds_info_t *b = add("012", el("SignatureName", "A name of exactly thirty-one ch"));
    b->last_update.tv_sec = kUnprintable;
    ASSERT_NE(call_home_ds_env_var_add("ds_site", "lab 4"), nullptr);
    // The value holds a printf conversion and must come out as written. If a show passed values as
    // the format string, it would read an argument that was never given.
    ASSERT_NE(call_home_ds_env_var_add("ds_pct", "100%s"), nullptr);
    EXPECT_EQ(shown(call_home_ds_config_show),
              "\nCurrent diagnostic-signature settings:\n"
              " Diagnostic-signature: enabled\n"
              " Profile: on (status: ACTIVE)\n"
              " Environment variable:\n"
              "           ds_site: lab 4\n"
              "           ds_pct: 100%s\n"
              "\nDownloaded DSes:\n"
              "                                                             Last Update\n"
              "DS ID    DS Name                         Revision Status     (GMT+02:00)\n"
              "-------- ------------------------------- -------- ---------- -------------------\n"
              "7        Link watch                      1.0      registered 2023-11-15 00:13:20\n"
              "12       A name of exactly thirty-one ch 1.0      pending    n/a                \n");
}

// One case of the settings block at the top of the configuration table. The profile that exists is
// named "p" in each row, so a row asks for a missing profile by giving another name.
struct ProfileRow {
    const char *name;
    int global_status;
    const char *profile;  // set as the signature profile
    bool enabled;         // of a profile "p" added for the row
    const char *lines;    // the status and profile lines
};

// Each row runs with a fresh fixture, so no signature or environment variable is set and the block
// ends with its "Not yet set up" line.
class ConfigurationRows : public ShowTest, public ::testing::WithParamInterface<ProfileRow> {};

TEST_P(ConfigurationRows, StatusProfileAndEmptyEnvironment) {
    const ProfileRow &r = GetParam();
    add_profile("p", r.enabled, false);
    call_home_ds_global_status_set(r.global_status);
    call_home_ds_profile_set(r.profile);
    const std::string text = shown(call_home_ds_config_show);
    // The text is cut at the blank line before the signature list, which leaves only the settings.
    // If that heading were missing, find would return npos, substr would keep the whole text and
    // the comparison would print it.
    EXPECT_EQ(text.substr(0, text.find("\nDownloaded")),
              std::string("\nCurrent diagnostic-signature settings:\n") + r.lines +
                  " Environment variable:\n           Not yet set up\n");
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores. The last row shows that the global status is tested against zero: 7 reads as
// enabled just as 1 does.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigurationRows,
    ::testing::Values(
        ProfileRow{"Active", 1, "p", true, " Diagnostic-signature: enabled\n Profile: p (status: ACTIVE)\n"},
        ProfileRow{"Inactive", 1, "p", false, " Diagnostic-signature: enabled\n Profile: p (status: INACTIVE)\n"},
        ProfileRow{"Missing", 1, "gone", true,
                   " Diagnostic-signature: enabled\n Profile: gone (status: NONEXISTENT)\n"},
        ProfileRow{"Disabled", 0, "p", true, " Diagnostic-signature: disabled\n Profile: p (status: ACTIVE)\n"},
        ProfileRow{"AnyOtherValueIsOn", 7, "p", true,
                   " Diagnostic-signature: enabled\n Profile: p (status: ACTIVE)\n"}),
    [](const auto &i) { return std::string(i.param.name); });

// The times are in milliseconds while the table prints seconds with three decimals, so an average
// of 1500 reads 1.500 and a maximum of 2999 reads 2.999.
struct StatsRow {
    const char *name;
    uint32_t flags, limit, count, avg, max;
    const char *line;
};

class StatisticsRows : public ShowTest, public ::testing::WithParamInterface<StatsRow> {};

TEST_P(StatisticsRows, OneSignature) {
    const StatsRow &r = GetParam();
    // The numbers are written straight into the installed signature, so the row tests the
    // formatting alone and no signature has to run.
    ds_info_t *info = add("4711", el("SignatureName", "Flap"));
    info->content->flags = r.flags;
    info->exec_limit = r.limit;
    info->run_stats = {r.count, r.avg, r.max, {}, {}, 0, 0};
    EXPECT_EQ(shown(call_home_ds_statistics_list_show),
              std::string("                                           Triggered/     Average Run  Max Run\n"
                          "DS ID     DS Name                          Max/Deinstall  Time(sec)    Time(sec)\n"
                          "--------  -------------------------------  -------------  -----------  ---------\n") +
                  r.line);
}

// The middle column joins run count, limit and deinstall mark: count 2 with limit 5 and the
// deinstall flag gives 2/5/Y. With the immediate flag the limit prints as 0 although 5 is stored.
// The wide row goes beyond the signed 32-bit range, so a signed format would print negative
// numbers, and it shows that an overlong value pushes the later columns right instead of being
// cut.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatisticsRows,
    ::testing::Values(
        StatsRow{"LimitAndDeinstall", DS_FLAG_DEINSTALL_AT_LIMIT, 5, 2, 1500, 2999,
                 "4711      Flap                             2/5/Y          1.500        2.999    \n"},
        StatsRow{"ImmediateShowsNoMaximum", DS_FLAG_DEINSTALL_AT_LIMIT | DS_FLAG_IMMEDIATE, 5, 2, 1500, 2999,
                 "4711      Flap                             2/0/Y          1.500        2.999    \n"},
        StatsRow{"NeverRun", 0, 0, 0, 0, 0,
                 "4711      Flap                             0/0/N          0.000        0.000    \n"},
        StatsRow{"WideValues", 0, 4000000000u, 4294967295u, 4294967295u, 61001,
                 "4711      Flap                             4294967295/4000000000/N  4294967.295  61.001   \n"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(ShowTest, StatisticsWithoutContentCountsFlagsClear) {
    ds_info_t *info = add("9", el("SignatureName", "Bare"));
    ds_content_t *content = info->content;
    // Both flags are set before the content is detached. Had the show still seen them, the row
    // would read 0/0/Y; the expected 0/3/N proves that missing content counts as no flags while
    // the limit, kept outside the content, still shows.
    content->flags = DS_FLAG_DEINSTALL_AT_LIMIT | DS_FLAG_IMMEDIATE;
    info->exec_limit = 3;
    info->content = nullptr;
    const std::string text = shown(call_home_ds_statistics_list_show);
    // The content is put back before the check, so the signature is whole again by the time the
    // fixture is torn down, whatever the check finds.
    info->content = content;
    EXPECT_NE(text.find("9         Bare                             0/3/N          0.000        0.000    \n"),
              std::string::npos)
        << text;
}

TEST_F(ShowTest, DownloadStatisticsShowTimesOnlyAfterADownload) {
    const std::string head =
        "\nDownload-type    In-queue      Fail    Success   Last request sent\n"
        "-------------   ----------    -----   ---------  -----------------------------\n";
    // With no download yet, both rows print zeros and leave the time column blank. Periodic comes
    // first.
    EXPECT_EQ(shown(call_home_ds_dnld_statistics_show),
              head + "Periodic            0          0        0        \n"
                     "Ondemand            0          0        0        \n");
    engine().dnld[DS_DNLD_ONDEMAND] = {DS_DNLD_ONDEMAND, 1, 2, 30, {kStamp, 0}};
    // The periodic entry has a time stamp and a full 32-bit queue count but no failure and no
    // success. Its time column must stay blank, so a stamp alone is not enough for the time to
    // show.
    engine().dnld[DS_DNLD_PERIODIC] = {DS_DNLD_PERIODIC, 4294967295u, 0, 0, {kStamp, 0}};
    EXPECT_EQ(shown(call_home_ds_dnld_statistics_show),
              head + "Periodic            4294967295      0        0        \n"
                     "Ondemand            1          2        30       2023-11-15 00:13:20 GMT+02:00\n");
}

// -------------------------------------------------------- failure history

const char kFailureHead[] =
    "Stage: D - Download, P - Parsing, F - File saving, A - Acting, U - Unknown\n"
    "       R - Registration, S - Sign verification\n\n"
    "                                Last Failed Time\n"
    "DS ID    DS Name          Stage (GMT+02:00)         Error String\n"
    "-------- ---------------- ----- ------------------- ----------------------------\n";

// Builds a failure entry and hands it to the table directly, which lets a test choose the time.
// The struct starts zeroed and strncpy copies at most one byte less than each field holds, so the
// texts stay terminated and a longer one is cut without notice.
void apply_failure(const char *id, const std::string &name, uint32_t stage, const std::string &error,
                   time_t when = kStamp) {
    ds_failure_t f{};
    std::strncpy(f.id, id, sizeof f.id - 1);
    std::strncpy(f.name, name.c_str(), sizeof f.name - 1);
    f.stage = stage;
    std::strncpy(f.error, error.c_str(), sizeof f.error - 1);
    f.time.tv_sec = when;
    call_home_ds_failure_entry_apply(&f);
}

// One failure with its expected lines below the heading. An entry can take several lines, since a
// long name or error text goes on underneath.
struct FailureRow {
    const char *name;
    std::string ds_name;
    uint32_t stage;
    std::string error;
    const char *lines;
};

class FailureRows : public ShowTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailureRows, OneEntry) {
    const FailureRow &r = GetParam();
    apply_failure("31", r.ds_name, r.stage, r.error);
    EXPECT_EQ(shown(call_home_ds_failure_list_show), std::string(kFailureHead) + r.lines);
}

// The name rows cover the ways a 16-column cut can fall. "abcdefghij klmnopqr" has letters on both
// sides of the cut, so it breaks at its blank, index 10. Seventeen letters without a blank split
// into 16 and 1. In "abcdefghij klmno pqr" the blank sits at index 16, so the first line is full
// and the blank is dropped. In the error column, 60 letters without a blank split into 28, 28 and
// 4. In the last row the rest of the name shares a line with the second piece of the error.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailureRows,
    ::testing::Values(
        FailureRow{"Short", "Flap", DS_FAIL_PARSE, "Failed to parse DS xml.",
                   "31       Flap             P     2023-11-15 00:13:20 Failed to parse DS xml.     \n"},
        FailureRow{"UnknownTextIsNa", "Flap", DS_FAIL_ACTION, "Unknown error code.",
                   "31       Flap             A     2023-11-15 00:13:20 n/a                         \n"},
        FailureRow{"EmptyTextIsNa", "", 0, "",
                   "31                        U     2023-11-15 00:13:20 n/a                         \n"},
        FailureRow{"NameCutAtItsBlank", "abcdefghij klmnopqr", DS_FAIL_DOWNLOAD, "x",
                   "31       abcdefghij       D     2023-11-15 00:13:20 x                           \n"
                   "         klmnopqr        \n"},
        FailureRow{"NameOfSeventeen", "abcdefghijklmnopq", DS_FAIL_REGISTER, "x",
                   "31       abcdefghijklmnop R     2023-11-15 00:13:20 x                           \n"
                   "         q               \n"},
        FailureRow{"NameBlankAtSeventeen", "abcdefghij klmno pqr", DS_FAIL_SIGN_VERIFY, "x",
                   "31       abcdefghij klmno S     2023-11-15 00:13:20 x                           \n"
                   "         pqr             \n"},
        FailureRow{"LongErrorWithoutBlanks", "Flap", DS_FAIL_FILE_SAVE, std::string(60, 'e'),
                   "31       Flap             F     2023-11-15 00:13:20 eeeeeeeeeeeeeeeeeeeeeeeeeeee\n"
                   "                                                    eeeeeeeeeeeeeeeeeeeeeeeeeeee\n"
                   "                                                    eeee                        \n"},
        FailureRow{"LongErrorAndNameRest", "abcdefghij klmnopqr", DS_FAIL_ACTION,
                   "Failed to register single event, then failed to register again",
                   "31       abcdefghij       A     2023-11-15 00:13:20 Failed to register single   \n"
                   "         klmnopqr                                   event, then failed to       \n"
                   "                                                    register again              \n"}),
    [](const auto &i) { return std::string(i.param.name); });

// The stamp is one the formatter refuses, and the n/a has to be padded to the 19 columns of a
// time, so that the error text still starts in its own column.
TEST_F(ShowTest, FailureTimeThatCannotBePrintedIsNa) {
    apply_failure("5", "Flap", DS_FAIL_DOWNLOAD, "x", kUnprintable);
    EXPECT_EQ(shown(call_home_ds_failure_list_show),
              std::string(kFailureHead) + "5        Flap             D     n/a                 x                           \n");
}

// The cut rule as the table states it, written apart from the engine's: a
// column's text cut into its lines.
std::vector<std::string> reference_cut(const std::string &text, size_t width) {
    std::vector<std::string> lines;
    std::string s = text;
    while (s.size() > width) {
        // Looks for the last blank among the first width - 1 characters; -1 means there is none.
        // The character at width - 1 is left out because the next test looks at it separately.
        int blank = -1;
        for (size_t i = 0; i < width - 1; ++i)
            if (s[i] == ' ') blank = static_cast<int>(i);
        // Breaks at the blank only when the cut would split a word, that is when the characters on
        // both sides of it are not blanks. With width 28, "Failed to register single event, ..."
        // has letters at 27 and 28 and its last blank at 25, so the line is "Failed to register
        // single" and the next one starts with "event,".
        if (blank >= 0 && s[width - 1] != ' ' && s[width] != ' ') {
            lines.push_back(s.substr(0, blank));
            s.erase(0, blank + 1);
        } else {
            lines.push_back(s.substr(0, width));
            // A blank just after a full line is dropped, so that the next line does not start with
            // it. A blank at width - 1 stays as the end of the line instead.
            s.erase(0, s[width] == ' ' ? width + 1 : width);
        }
        // The width stands for the column here: 16 is the name, 28 the error text. After its one
        // cut the rest of a name may still be longer than 16 characters and is kept whole.
        if (width == 16) break;  // a name is cut once
    }
    // The remainder is added even when it is empty, so the result has at least one line. A name of
    // 17 characters that ends in a blank gives a second, empty line, and the table prints a line
    // for it.
    lines.push_back(s);
    return lines;
}

// Sets a minimum width and does not cut. The size test also keeps the unsigned subtraction from
// wrapping round when the text is longer than the column.
std::string pad(const std::string &s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

// One failure entry's lines as the table lays them out.
std::string reference_entry(const std::string &id, const std::string &name, char stage, const std::string &error) {
    const std::vector<std::string> n = reference_cut(name, 16);
    std::string e = error;
    // The replacement comes before the cut, so a long text that begins with "Unknown" still takes
    // one line.
    if (e.empty() || e.rfind("Unknown", 0) == 0) e = "n/a";
    const std::vector<std::string> lines = reference_cut(e, 28);
    const bool rest = n.size() > 1;
    std::string out = pad(id, 8) + " " + pad(n[0], 16) + " " + pad(std::string(1, stage), 5) + " " +
                      "2023-11-15 00:13:20 " + pad(lines[0], 28) + "\n";
    // With a one-line error, the rest of the name stands alone and the line ends after the name
    // column, without blanks for the columns behind it. The 9 blanks are the id column of 8 and
    // its separator.
    if (lines.size() == 1) {
        if (rest) out += std::string(9, ' ') + pad(n[1], 16) + "\n";
        return out;
    }
    // The second line carries the rest of the name if there is one. The 25 blanks stand for stage,
    // separator and time, 5 + 1 + 19. Without a name rest, 51 blanks cover all the columns before
    // the error: 8 + 1 + 16 + 1 + 5 + 1 + 19.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (i == 1 && rest)
            out += std::string(9, ' ') + pad(n[1], 16) + " " + std::string(25, ' ') + " " + pad(lines[i], 28) + "\n";
        else
            out += std::string(51, ' ') + " " + pad(lines[i], 28) + "\n";
    }
    return out;
}

// Words of letters and runs of blanks, so that blanks land on and around
// every cut position.
std::string random_text(std::mt19937 &rng, size_t max) {
    // The length is drawn from 0 to max, so empty texts occur and reach the n/a case of the error
    // column. About one character in six is a blank and the others are letters from a to f.
    std::uniform_int_distribution<size_t> len(0, max);
    std::uniform_int_distribution<int> pick(0, 5);
    std::string s;
    const size_t n = len(rng);
    while (s.size() < n) s += pick(rng) == 0 ? ' ' : static_cast<char>('a' + pick(rng));
    return s;
}

TEST_F(ShowTest, FailureColumnsFollowTheCutRuleOverRandomTexts) {
    // The fixed seed makes a failing round come up again on the next run with the same standard
    // library.
    std::mt19937 rng(43);
    // The position of a letter is the numeric stage, from 0 for U to 6 for A. If the stage
    // constants are renumbered, this string has to follow.
    static const char kStages[] = "UDFPSRA";
    for (int round = 0; round < 40; ++round) {
        // Empties the table, so that it holds just the fifty entries of this round. They are
        // applied in ascending id order and expected in that same order.
        call_home_ds_failure_clear();
        std::string expect = kFailureHead;
        for (int id = 1; id <= 50; ++id) {
            const std::string name = random_text(rng, 31);
            std::string error = random_text(rng, 63);
            // The random letters stop at f, so "Unknown" can never come out of them. One entry is
            // forced to it so the replacement by n/a for that prefix runs here too.
            if (round == 0 && id == 1) error = "Unknown";
            const uint32_t stage = static_cast<uint32_t>(id % 7);
            apply_failure(std::to_string(id).c_str(), name, stage, error);
            expect += reference_entry(std::to_string(id), name, kStages[stage], error);
        }
        // Stops at the first round that differs, since each comparison covers a whole table and
        // further rounds would only bury the first difference.
        ASSERT_EQ(shown(call_home_ds_failure_list_show), expect) << "round " << round;
    }
}

// ------------------------------------------------------ registered events

TEST_F(ShowTest, RegisteredEventsPairEachIdWithItsOwnSpec) {
    // Two event entries of different kinds in one signature: a syslog pattern with a severity and
    // a removal event without one. A table that mixed up ids and entries would show it in the type
    // or the severity.
    ds_info_t *info = add("77", el("SignatureName", "Pair") +
                                    el("EventMultiDetection",
                                       el("EventMultiSignature", el("SyslogPattern", "down") + el("EventSeverity", "major"),
                                          " eTag=\"a\" Type=\"syslog\"") +
                                           el("EventMultiSignature", el("OIRType", "removal"), " eTag=\"b\" Type=\"oir\"") +
                                           el("Correlation", el("CorrEtag", "a")) + el("CorrOperation", "or") +
                                           el("CorrEtag", "b")));
    ds_event_sig_t *es = &info->content->event_sigs[0];
    // The translation fills in the type, subtype and severity that the table prints, so it must
    // come before the registration. "major" becomes 5, the removal becomes <inventory,delta>, and
    // an entry without a severity shows 0.
    ASSERT_EQ(call_home_ds_event_spec_translate(es), 0);
    uint32_t eid = 500;
    // Ids are given in queue order, so the syslog entry gets 500 and the removal 501. The node
    // that is registered lies inside the entry itself, which therefore has to stay alive as long
    // as it is registered.
    for (ds_event_entry_t *e : in_queue<ds_event_entry_t>(&es->entries)) {
        e->active.event_sig = es;
        e->active.event_id = eid++;
        ASSERT_EQ(call_home_ds_active_add(&e->active), 0);
    }
    ds_active_event_t script{1, es, 9};  // shows nothing
    ASSERT_EQ(call_home_ds_active_add(&script), 0);
    EXPECT_EQ(shown(call_home_ds_register_list_show),
              "DS ID            EID      <Type,Subtype>      everity\n"
              "---------------- -------- ------------------- --------\n"
              "77               500       <syslog  ,        >  5       \n"
              "77               501       <inventory,delta   >  0       \n");
    // The script node lives on this function's stack and the others inside the signature. All of
    // them leave the active list before the test returns, or the list would keep pointers to
    // memory that is gone.
    call_home_ds_active_del(&script);
    for (ds_event_entry_t *e : in_queue<ds_event_entry_t>(&es->entries)) call_home_ds_active_del(&e->active);
}

// ------------------------------------------------------ signature texts

TEST_F(ShowTest, UnknownSignatureGivesOneLine) {
    // The shows that take just an id are run in one loop; the requisites need their extra argument
    // and are checked on their own below. An unknown id gives the line alone, without an ID or
    // Name heading.
    for (IdShowFn fn : {call_home_ds_var_show, call_home_ds_prompt_show, call_home_ds_actions_show,
                        call_home_ds_events_show, call_home_ds_content_show})
        EXPECT_EQ(shown(fn, "123"), "Can't find DS: 123\n");
    EXPECT_EQ(capture([](char **t, ch_output_buffer *ob) { call_home_ds_requisite_show(t, ob, "123", 1); }),
              "Can't find DS: 123\n");
}

TEST_F(ShowTest, VariablesListEnvironmentFirstThenUnresolvedOnce) {
    ASSERT_NE(call_home_ds_env_var_add("ds_site", "lab 4"), nullptr);
    // The commands name five variables. ds_site gets its value from the environment, ds_limit
    // belongs to a prompt and is left out, and so is ds_hostname. $DS_MISSING and $DS_SITE differ
    // only in case from names already seen and must not add a line.
    add("8", el("SignatureName", "Vars") +
                 el("Prompts", el("Prompt", "Limit", " Var=\"ds_limit\" Type=\"integer\" Range=\"1..5\"")) +
                 action("CmdActionElement",
                        el("CommandElement", "show $ds_missing $ds_site $ds_limit $ds_hostname") +
                            el("CommandElement", "show $DS_MISSING $ds_other $DS_SITE")));
    // The signature is installed as 8 and asked for as 08. The lookup ignores the leading zero,
    // while the heading repeats the id as the caller typed it.
    EXPECT_EQ(shown(call_home_ds_var_show, "08"),
              "ID: 08\n"
              "Name: Vars\n"
              "Variable List:\n"
              "    Name: ds_site                          Value: lab 4\n"
              "    Name: ds_missing                       Unresolved\n"
              "    Name: ds_other                         Unresolved\n");
}

TEST_F(ShowTest, VariablesOfPromptsOnlyShowNothingAfterTheName) {
    add("8", el("SignatureName", "Vars") +
                 el("Prompts", el("Prompt", "Limit", " Var=\"ds_limit\" Type=\"integer\" Range=\"1..5\"")) +
                 action("CmdActionElement", el("CommandElement", "show $ds_limit")));
    // With neither an environment variable nor an unresolved one, the "Variable List:" heading is
    // left out as well.
    EXPECT_EQ(shown(call_home_ds_var_show, "8"), "ID: 8\nName: Vars\n");
}

TEST_F(ShowTest, TclSignatureShowsItsScript) {
    ds_info_t *info =
        add("5", el("SignatureName", "Tcl") +
                     action("Executables", el("ExecutableActionElement",
                                              el("ExecutableType", "TCL") + el("ExecutableName", "run.tcl"))) +
                     el("Executables", el("Name", "run.tcl") + "<![CDATA[puts \"100%s\"]]>"));
    // The document is parsed as an ordinary signature and its type switched by hand afterwards.
    // From then on the shows print the attached script in place of their own parts. The "100%s" in
    // it must come through unchanged.
    info->content_type = DS_CONTENT_TCL;
    const std::string script = "ID: 5\nName: Tcl\nThis is a Diagnostic Signature file written in TCL.\nputs \"100%s\"\n";
    for (IdShowFn fn : {call_home_ds_var_show, call_home_ds_prompt_show, call_home_ds_actions_show,
                        call_home_ds_events_show})
        EXPECT_EQ(shown(fn, "5"), script);
    // The content show has its own layout for the head, with padded labels and the Functionality
    // heading, which stays in place with empty text when the signature has no description.
    EXPECT_EQ(shown(call_home_ds_content_show, "5"),
              "ID              : 5\n"
              "Name            : Tcl\n"
              "\nFunctionality:\n\n\n"
              "This is a Diagnostic Signature file written in TCL.\nputs \"100%s\"\n");
}

TEST_F(ShowTest, RepeatedGroupsShowInPlaceOfTheirPlaceholders) {
    // The two groups stand at different places between the plain commands, one with two commands
    // and one with a single one. Listing all groups at the end, or taking the first group for both
    // places, would change the order a, r1, r2, b, r3.
    add("6", el("SignatureName", "Groups") +
                 action("CmdActionElement",
                        el("CommandElement", "a") +
                            el("RepeatedCommands", el("RepeatedCmdElement", "r1") + el("RepeatedCmdElement", "r2")) +
                            el("CommandElement", "b") + el("RepeatedCommands", el("RepeatedCmdElement", "r3"))));
    EXPECT_EQ(shown(call_home_ds_actions_show, "6"),
              "ID: 6\n"
              "Name: Groups\n"
              "Includes action steps that may impact device state: No\n"
              "Action:\n"
              "    Type            : CMD\n"
              "    Element List    : \n"
              "        CMD : a\n"
              "        REPEAT: r1\n"
              "        REPEAT: r2\n"
              "        CMD : b\n"
              "        REPEAT: r3\n"
              "\n");
}

TEST_F(ShowTest, OneEventSignatureIsIndentedOnceAndConditionsReadAsSigns) {
    add("6", el("SignatureName", "One") +
                 el("EventDetection",
                    el("EventSignature", el("SyslogPattern", "down"), " Type=\"syslog\"") +
                        el("Command", "show log") +
                        el("CompareValues", "$ds_a", " Operator=\"le\" Value=\"5\"") +
                        el("CompareValues", "b", " Operator=\"ne\" Value=\"c\" ValueType=\"string\"")) +
                 action("MsgActionElement", el("MessageElement", "m")));
    // A lone event signature has no "Event Signature 1:" heading and sits one level further left
    // than in the golden text with two. The operators le and ne read as <= and <>. The first
    // comparison names no value type and shows integer. The comparisons come before the command
    // although the document has them after it.
    EXPECT_EQ(shown(call_home_ds_events_show, "6"),
"ID: 6\n"
              "Name: One\n"
              "Event:\n"
              "    Type            : syslog\n"
              "    Syslog Pattern  : down\n"
              "\n"
              "    Event Qualifier:\n"
              "        Compare Values:\n"
              "            Value           : $ds_a\n"
              "            Condition       : <=\n"
              "            Compared Value  : 5\n"
              "            Value type      : integer\n"
              "        Compare Values:\n"
              "            Value           : b\n"
              "            Condition       : <>\n"
              "            Compared Value  : c\n"
              "            Value type      : string\n"
              "        Command         : show log\n"
              "\n");
}

// The golden document of the parse tests, installed with its variables
// bound: every part of the content shows.
class GoldenShow : public ShowTest {
protected:
    // The environment variable must exist before the document is installed, because that is when
    // $ds_mail is bound. A fatal failure here keeps gtest from running the test body, so the tests
    // can use info_ without a check of their own.
    void SetUp() override {
        ShowTest::SetUp();
        ASSERT_NE(call_home_ds_env_var_add("ds_mail", "ops@example.net"), nullptr);
        info_ = add_document(golden_document());
        ASSERT_NE(info_, nullptr);
    }
    // The signature as installed in the engine's list. The fixture does not free it; a test may
    // change it in place to see how a show reacts.
    ds_info_t *info_ = nullptr;
};

// Used for the prompt show and again inside the whole content. The blanks at the ends of the Type
// lines come from padding and are part of the expected text.
const char kGoldenPrompts[] =
    "Prompts:\n"
    "    Variable: ds_threshold                     Prompt: Error threshold\n"
    "        Type: integer    Range: 1..10,20                                        \n"
    "    Variable: ds_intf                          Prompt: Interface to watch\n"
    "        Type: regexp    Pattern: ^Gi[0-9/]+$                                     \n"
    "\n";

// With two event signatures each gets a number and its parts move one level in. Variables such as
// $ds_seq and $ds_threshold stay as the document writes them, since this show prints the source
// text and not the bound values.
const char kGoldenEvents[] =
    "Event:\n"
    "    Event Signature 1:\n"
    "        Action Tag      : collect \n"
    "        Event Tag       : e1\n"
    "        Type            : syslog\n"
    "        Syslog Pattern  : Interface ([^,]+), changed state to down\n"
    "        Syslog Facility : LINK\n"
    "        Syslog Mnmonic  : UPDOWN\n"
    "        Syslog Sequence : $ds_seq\n"
    "        Syslog Timestamp: now\n"
    "        Event Severity  : major\n"
    "\n"
    "        Event Tag       : e2\n"
    "        Type            : diagnostic\n"
    "        Timer Name      : t1\n"
    "        Timer Type      : watchdog\n"
    "        Timer Detail    : 60\n"
    "        Oir Type        : insert\n"
    "        Diag Card       : 1\n"
    "        Diag Subcard    : 2\n"
    "        Diag New Failure: true\n"
    "        DiagActionNotfiy: a&amp;b\n"
    "        Diag Test Type  : ondemand\n"
    "        Diag Test Name  : loopback\n"
    "        Diag Test ID    : 7\n"
    "        Diag Consecutive Failure: 3\n"
    "        Diag Platform Action: reset\n"
    "        Diag Event Type : failure\n"
    "\n"
    "        Event Qualifier:\n"
    "            Compare Values:\n"
    "                Value           : $ds_in_errors\n"
    "                Condition       : >=\n"
    "                Compared Value  : 5\n"
    "                Value type      : string\n"
    "            Command         : show interface $ds_port\n"
    "            REGEXP          : ([0-9]+) input errors, ([0-9]+) CRC\n"
    "            Match Round     : all\n"
    "                Var Name        : ds_in_errors\n"
    "                Index           : 1\n"
    "                Condition       : >\n"
    "                Compared value  : $ds_threshold\n"
    "                Value type      : integer\n"
    "                Var Name        : ds_crc\n"
    "                Index           : 2,5..6\n"
    "\n"
    "        Correlation     : e1 andnot e2\n"
    "\n"
    "    Event Signature 2:\n"
    "        Event Tag       : s1\n"
    "        Type            : Immediate\n"
    "        Event Severity  : minor\n"
    "\n";

// An action without a tag starts directly with its Type line, and an empty element list still
// prints its heading. $ds_mail stays unexpanded here although it is bound; the debugging dump is
// where its value appears. The command element holds a real carriage return between its two
// commands.
const char kGoldenActions[] =
    "Includes action steps that may impact device state: Yes\n"
    "Action:\n"
    "    Action Tag      : collect\n"
    "    Type            : CALLHOME\n"
    "    Email To        : ops@example.net\n"
    "    Attach SR       : SR $ds_sr\n"
    "    Msg Description : Flap on $ds_port\n"
    "    suppress v1 msg : true\n"
    "    Element List    : \n"
    "        DATA: show logging\n"
    "        FILE: flash_log.txt\n"
    "        CMD : conf t\rexit\n"
    "        MSG : collecting\n"
    "\n"
    "    Type            : EMAILTO\n"
    "    Email To        : $ds_mail\n"
    "    Subject         : Flap $ds_port\n"
    "    Attach SR       : SR1\n"
    "    Element List    : \n"
    "\n"
    "    Action Tag      : cmds\n"
    "    Type            : CMD\n"
    "    Element List    : \n"
    "        CMD : show version\n"
    "        REPEAT: show interface $ds_in_errors\n"
    "\n"
    "    Type            : MSG\n"
    "    Element List    : \n"
    "        MSG : done $ds_signature_id\n"
    "\n"
    "    Action Tag      : run\n"
    "    Type            : SCRIPT\n"
    "    Script Type     : PYTHON\n"
    "    Script Name     : collect.py\n"
    "\n"
    "\n";

TEST_F(GoldenShow, Prompts) {
    EXPECT_EQ(shown(call_home_ds_prompt_show, "4711"),
              std::string("ID: 4711\nName: Interface flap collector\n") + kGoldenPrompts);
}

TEST_F(GoldenShow, Events) {
    EXPECT_EQ(shown(call_home_ds_events_show, "4711"),
              std::string("ID: 4711\nName: Interface flap collector\n") + kGoldenEvents);
}

TEST_F(GoldenShow, Actions) {
    // Asks with leading zeros, which the lookup skips and the heading repeats.
    EXPECT_EQ(shown(call_home_ds_actions_show, "00004711"),
              std::string("ID: 00004711\nName: Interface flap collector\n") + kGoldenActions);
}

TEST_F(GoldenShow, Requisites) {
    // The last argument picks the part: 1 is the prerequisite and 2 the postrequisite.
    EXPECT_EQ(capture([](char **t, ch_output_buffer *ob) { call_home_ds_requisite_show(t, ob, "4711", 1); }),
              "ID              : 4711\n"
              "Name            : Interface flap collector\n"
              "\n"
              "Prerequisite:\n"
              "    Type            : CMD\n"
              "    Element List    : \n"
              "        CMD : show clock\n"
              "\n");
    EXPECT_EQ(capture([](char **t, ch_output_buffer *ob) { call_home_ds_requisite_show(t, ob, "4711", 2); }),
              "ID              : 4711\n"
              "Name            : Interface flap collector\n"
              "\n"
              "Postrequisite:\n"
              "    Type            : CMD\n"
              "    Element List    : \n"
              "        CMD : clear counters\n"
              "\n");
    // The postrequisite actions are still in place and only the flag is gone. The show goes by the
    // flag, so the part disappears and just the head with its blank line is left.
    info_->content->flags &= ~DS_FLAG_POSTREQ;
    EXPECT_EQ(capture([](char **t, ch_output_buffer *ob) { call_home_ds_requisite_show(t, ob, "4711", 2); }),
              "ID              : 4711\nName            : Interface flap collector\n\n");
}

TEST_F(GoldenShow, Variables) {
    // Names the document itself supplies are not listed, such as the prompt variable ds_threshold
    // and the match variable ds_in_errors. The two unresolved names agree with the dump, which
    // counts 11 variables and 9 of them resolved.
    EXPECT_EQ(shown(call_home_ds_var_show, "4711"),
              "ID: 4711\n"
              "Name: Interface flap collector\n"
              "Variable List:\n"
              "    Name: ds_mail                          Value: ops@example.net\n"
              "    Name: ds_seq                           Unresolved\n"
              "    Name: ds_sr                            Unresolved\n");
}

TEST_F(GoldenShow, WholeContent) {
    // Built from the same constants as the single shows, so a part has to read the same alone and
    // inside the whole. The order is fixed: description, prompts, prerequisite, events, actions,
    // postrequisite, variables, scripts.
    EXPECT_EQ(shown(call_home_ds_content_show, "4711"),
              std::string("ID              : 4711\n"
                          "Name            : Interface flap collector\n"
                          "\nFunctionality:\n"
                          "Collects counters when <links> flap.\n\n") +
                  kGoldenPrompts +
                  "Prerequisite:\n"
                  "    Type            : CMD\n"
                  "    Element List    : \n"
                  "        CMD : show clock\n"
                  "\n" +
                  kGoldenEvents + kGoldenActions +
                  "Postrequisite:\n"
                  "    Type            : CMD\n"
                  "    Element List    : \n"
                  "        CMD : clear counters\n"
                  "\n"
                  "Variable List:\n"
                  "    Name: ds_mail                          Value: ops@example.net\n"
                  "    Name: ds_seq                           Unresolved\n"
                  "    Name: ds_sr                            Unresolved\n"
                  "Attach Scripts:\n"
                  "    Name            : collect.py\n"
                  "    Type            : PYTHON\n"
                  "    Script data     : \n"
                  "print(\"$ds_port\") if a < b & c else None\n");
}

// The dump prints stored values where the other shows print words: >= is condition 6, > is 4, and
// andnot is operation 3. Event ids are 0 and the specs empty because this fixture neither
// translates nor registers the events. Texts appear twice, after binding and as written, so "done
// 4711" stands beside "done $ds_signature_id".
const char kGoldenDump[] =
    "\n"
    "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%\n"
    "ID: 4711       , xml parser stage: 5, callback running count: 0\n"
    "deinstall: no  , scope: specific-use    ,    content: type:MIXED   , signature count:2  , service flag:00001f6a\n"
    "    total DS var 11, resolved DS var 9, total DS var in event tags 1, resolved DS var in event tags 0\n"
    "    Prompt var: ds_threshold, info: Error threshold, value: \n"
    "        type integer, range: 1..10,20\n"
    "    Prompt var: ds_intf, info: Interface to watch, value: \n"
    "        type regexp, regexp: ^Gi[0-9/]+$\n"
    "    Prerequisite:\n"
    "        action tag:          , type:CMD     , action element count:1       \n"
    "            type:CMD     , exec count:1   , exec interval:0       , rerun: 0 , msg dest: terminal, final buf:show clock, original buf:show clock\n"
    "            total DS variables: 0 , resolved DS variables: 0 \n"
    "            label:pre , goto:    , false goto:    , done:0 , compared value:, value type:0 , condition:0   , regexp:\n"
    "\n"
    "    index:0 , trigger event: type:META      \n"
    "    event count:2       \n"
    "            tag:e1, eid:0, <,>, severity 0\n"
    "            tag:e2, eid:0, <,>, severity 0\n"
    "    correlation count:2       \n"
    "            tag:e1, operation:0\n"
    "            tag:e2, operation:3\n"
    "    event tcl:not exist\n"
    "    compare values:\n"
    "      value:$ds_in_errors, condition:6     , compared value:5, value type:1\n"
    "    qualifier cli:show interface $ds_port, maxrun:30      \n"
    "    regexp var group: match round 0\n"
    "      regexp var name:ds_in_errors, compared value:, value type:0, condition:4     , index:1     \n"
    "      regexp var name:ds_crc      , compared value:, value type:1, condition:0     , index:2,5..6\n"
    "    atag count:1       , list: collect, \n"
    "    index:1 , trigger event: type:META      \n"
    "    event count:1       \n"
    "            tag:s1, eid:0, <,>, severity 0\n"
    "    correlation count:0       \n"
    "    event tcl:not exist\n"
    "    qualifier: not exist\n"
    "    atag count:0       , list: \n"
    "    action part: count:5       , content:P\n"
    "        action tag:collect   , type:CALLHOME,       emailto:ops@example.net     , SR:SR $ds_sr      , desc:Flap on $ds_port    action element count:4       \n"
    "            type:DATA    , exec count:2   , exec interval:5       , rerun: 0 , msg dest: syslog  , final buf:show logging, original buf:show logging\n"
    "            total DS variables: 0 , resolved DS variables: 0 \n"
    "            label:L1  , goto:L2  , false goto:L3  , done:3 , compared value:10, value type:1 , condition:1   , regexp:up ([0-9]+)\n"
    "\n"
    "            type:FILE    , exec count:1   , exec interval:0       , rerun: 0 , msg dest: terminal, final buf:flash_log.txt, original buf:flash_log.txt\n"
    "            total DS variables: 0 , resolved DS variables: 0 \n"
    "            label:    , goto:    , false goto:    , done:0 , compared value:, value type:0 , condition:0   , regexp:\n"
    "\n"
    "            type:CMD     , exec count:1   , exec interval:0       , rerun: 0 , msg dest: terminal, final buf:conf t\\rexit, original buf:conf t\rexit\n"
    "            total DS variables: 0 , resolved DS variables: 0 \n"
    "            label:    , goto:    , false goto:    , done:0 , compared value:, value type:0 , condition:0   , regexp:\n"
    "\n"
    "            type:MSG     , exec count:0   , exec interval:0       , rerun: 0 , msg dest: terminal, final buf:collecting, original buf:collecting\n"
    "            total DS variables: 0 , resolved DS variables: 0 \n"
    "            label:    , goto:    , false goto:    , done:0 , compared value:, value type:0 , condition:0   , regexp:\n"
    "\n"
    "        action tag:          , type:EMAILTO ,       dst_addr:ops@example.net     , SR:SR1            , subject:Flap $ds_port       action element count:0       \n"
    "        action tag:cmds      , type:CMD     , action element count:2       \n"
    "            type:CMD     , exec count:1   , exec interval:0       , rerun: 0 , msg dest: terminal, final buf:show version, original buf:show version\n"
    "            total DS variables: 0 , resolved DS variables: 0 \n"
    "            label:    , goto:    , false goto:    , done:0 , compared value:, value type:0 , condition:0   , regexp:\n"
    "\n"
    "Repeat cmd start\n"
    "action element count:1       \n"
    "            type:CMD     , exec count:1   , exec interval:0       , rerun: 0 , msg dest: terminal, final buf:show interface $ds_in_errors, original buf:show interface $ds_in_errors\n"
    "            total DS variables: 1 , resolved DS variables: 1 \n"
    "            label:    , goto:    , false goto:    , done:0 , compared value:, value type:0 , condition:0   , regexp:\n"
    "\n"
    "Repeat cmd end\n"
    "        action tag:          , type:MSG     , action element count:1       \n"
    "            type:MSG     , exec count:0   , exec interval:0       , rerun: 0 , msg dest: syslog  , final buf:done 4711, original buf:done $ds_signature_id\n"
    "            total DS variables: 1 , resolved DS variables: 1 \n"
    "            label:    , goto:    , false goto:    , done:0 , compared value:, value type:0 , condition:0   , regexp:\n"
    "\n"
    "        action tag:run       , type:SCRIPT  ,       name:    collect.py, DS:                4711, len:    40, type:PYTHON, total DS variables  1, resolved DS variables  1, content:print(\"$ds_port\") if a < b & c else None*\n"
    "    Postrequisite:\n"
    "        action tag:          , type:CMD     , action element count:1       \n"
    "            type:CMD     , exec count:1   , exec interval:1       , rerun: 0 , msg dest: terminal, final buf:clear counters, original buf:clear counters\n"
    "            total DS variables: 0 , resolved DS variables: 0 \n"
    "            label:    , goto:    , false goto:    , done:0 , compared value:, value type:0 , condition:0   , regexp:\n"
    "\n";

TEST_F(GoldenShow, DebuggingDump) {
    std::string text = shown(call_home_ds_info_list_show);
    // The address of the action content changes from run to run, so it is replaced by the P of the
    // golden text. The pattern takes a hexadecimal address or the (nil) that glibc prints for a
    // null pointer. Script text that also follows "content:" does not match it.
    text = std::regex_replace(text, std::regex("content:(0x[0-9a-f]+|\\(nil\\))"), "content:P");
    EXPECT_EQ(text, kGoldenDump);
}

// --------------------------------------------------------- exported shows

class ApiShow : public GoldenShow {
protected:
    // The exported shows take the call-home database lock themselves.
    void SetUp() override {
        GoldenShow::SetUp();
        // The set-up above runs with the lock held, and it is given up here for the length of the
        // test body. A test that calls an engine show directly has to take it again around the
        // call.
        ch_database_unlock();
    }
    void TearDown() override {
        // Takes the lock back first, so the base fixture finds it in the state in which its own
        // set-up left it.
        ch_database_lock();
        GoldenShow::TearDown();
    }
};

// Takes over a text that an exported show allocated and frees it, so each text may be passed here
// once. A null pointer becomes "<null>", which matches no expected text and fails the comparison
// without a crash.
std::string taken(char *text) {
    std::string s = text != nullptr ? text : "<null>";
    std::free(text);
    return s;
}

TEST_F(ApiShow, ContentKindsMatchTheirShows) {
    ch_database_lock();
    // The index in this list is the kind number: 0 content, 1 actions, 2 events, 3 postrequisite,
    // 4 prerequisite, 5 prompts, 6 variables. Kinds 3 and 4 run opposite to the engine's own
    // argument, where 1 is the prerequisite.
    const std::vector<std::string> expect = {
        shown(call_home_ds_content_show, "4711"),
        shown(call_home_ds_actions_show, "4711"),
        shown(call_home_ds_events_show, "4711"),
        capture([](char **t, ch_output_buffer *ob) { call_home_ds_requisite_show(t, ob, "4711", 2); }),
        capture([](char **t, ch_output_buffer *ob) { call_home_ds_requisite_show(t, ob, "4711", 1); }),
        shown(call_home_ds_prompt_show, "4711"),
        shown(call_home_ds_var_show, "4711"),
    };
    // The expected texts are complete at this point. The lock has to go before the loop, because
    // the exported show takes it.
    ch_database_unlock();
    for (int kind = 0; kind < 7; ++kind) {
        // Starts from an address that is not null and not valid, so a call that leaves the pointer
        // untouched cannot pass unnoticed.
        char *out = reinterpret_cast<char *>(1);
        EXPECT_EQ(ch_ds_show_content(&out, "4711", kind), 0) << kind;
        EXPECT_EQ(taken(out), expect[kind]) << kind;
    }
    // The values just outside the range on both sides give 1, and the pointer must have been set
    // to null so that the caller does not free a stale one.
    for (int kind : {-1, 7}) {
        char *out = reinterpret_cast<char *>(1);
        EXPECT_EQ(ch_ds_show_content(&out, "4711", kind), 1);
        EXPECT_EQ(out, nullptr);
    }
    char *out = nullptr;
    // An unknown id is not an error for the caller: the result is 0 and the text says that the
    // signature was not found. A null place for the text gives 1.
    EXPECT_EQ(ch_ds_show_content(&out, "99", 0), 0);
    EXPECT_EQ(taken(out), "Can't find DS: 99\n");
    EXPECT_EQ(ch_ds_show_content(nullptr, "4711", 0), 1);
}

TEST_F(ApiShow, TablesMatchTheirShows) {
    // One failure is added so that the failure table has a row to compare. The last check of the
    // test looks for its text, since two tables with nothing but a heading would also be equal.
    apply_failure("4711", "Interface flap collector", DS_FAIL_ACTION, "Exceeded DS execution limit.");
    ch_database_lock();
    const std::string config = shown(call_home_ds_config_show), stats = shown(call_home_ds_statistics_list_show),
                      dnld = shown(call_home_ds_dnld_statistics_show), failure = shown(call_home_ds_failure_list_show);
    ch_database_unlock();
    char *out = nullptr;
    ch_ds_show_global(&out);
    EXPECT_EQ(taken(out), config);
    ch_ds_show_statistics(&out);
    EXPECT_EQ(taken(out), stats);
    ch_ds_show_dnld_stats(&out);
    EXPECT_EQ(taken(out), dnld);
    ch_ds_show_failure(&out);
    EXPECT_EQ(taken(out), failure);
    EXPECT_NE(failure.find("Exceeded DS execution limit."), std::string::npos);
}

TEST_F(ApiShow, LockedShowsOfTheManager) {
    ch_database_lock();
    // The dump can be compared as it is, address included, because both texts come from the same
    // object in the same process.
    const std::string reg = shown(call_home_ds_register_list_show), info = shown(call_home_ds_info_list_show);
    ch_database_unlock();
    char *out = nullptr;
    call_home_ds_mgr_register_show(&out);
    EXPECT_EQ(taken(out), reg);
    call_home_ds_mgr_info_show(&out);
    EXPECT_EQ(taken(out), info);
    call_home_ds_mgr_requisite_show(&out, "4711", 1);
    EXPECT_NE(taken(out).find("Prerequisite:\n"), std::string::npos);
}

// Shows read what other threads change: each takes its lock.
// Shows read while failures and download counts change: the contents and
// the configuration, which nothing changes, read the same as alone; every
// failure row is one whole row the writer made; the download counts never
// go back.
TEST_F(ApiShow, ShowsRunBesideChanges) {
    // The reference texts are taken before the writer starts, through the same exported calls the
    // readers use later.
    std::vector<std::string> contents;
    for (int kind = 0; kind < 7; ++kind) {
        char *out = nullptr;
        ASSERT_EQ(ch_ds_show_content(&out, "4711", kind), 0);
        contents.push_back(taken(out));
    }
    char *global_out = nullptr;
    ch_ds_show_global(&global_out);
    const std::string global = taken(global_out);
    // The counts follow the column widths: "Flap" is padded from 4 to 16 and followed by a
    // separator, which makes 13 blanks, and the stage letter from 1 to 5 and a separator, which
    // makes 5. The time is taken as any 19 characters, since these failures are stamped when they
    // happen. The error text has 28 characters and fills its column, so no blanks follow.
    const std::regex failure_row("[0-9]{1,2} +Flap {13}A {5}.{19} Exceeded DS execution limit\\.");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The ids run from 1 to 20 and the table is cleared on every seventh pass, so it holds at
        // most seven rows and is at times empty. Downloads are only reported as started, so the
        // queue count grows with each pass.
        for (int i = 0; !stop.load(); ++i) {
            const std::string id = std::to_string(i % 20 + 1);
            call_home_ds_mgr_failure_add(id.c_str(), "Flap", DS_FAIL_ACTION, "Exceeded DS execution limit.");
            if (i % 7 == 0) call_home_ds_mgr_failure_clear();
            call_home_ds_mgr_dnld_statistics_update(DS_DNLD_ONDEMAND, DS_DNLD_STARTED);
        }
    });
    std::vector<std::thread> readers;
    // Each reader starts one show further than the one before it, so the four kinds of show run
    // beside one another and not in step.
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            // Kept per reader: one thread's reads follow each other in time, while a value seen by
            // another thread could be older or newer.
            unsigned long last_in_queue = 0;
            for (int i = 0; i < 50; ++i) {
                char *out = nullptr;
                switch ((t + i) % 4) {
                case 0: {
                    ch_ds_show_failure(&out);
                    const std::string text = taken(out);
                    // A failed ASSERT returns from the lambda and so ends this reader alone; the
                    // test still joins all threads. The text is already copied and freed by then.
                    ASSERT_EQ(text.rfind(kFailureHead, 0), 0u) << text;
                    std::istringstream rows(text.substr(std::strlen(kFailureHead)));
                    // When the writer has just cleared the table, there is nothing after the
                    // heading and the loop does not run. A row that was changed while being
                    // printed would fail the pattern.
                    for (std::string row; std::getline(rows, row);)
                        EXPECT_TRUE(std::regex_match(row, failure_row)) << row;
                    break;
                }
                case 1: {
                    ch_ds_show_dnld_stats(&out);
                    const std::string text = taken(out);
                    const auto at = text.find("Ondemand");
                    ASSERT_NE(at, std::string::npos) << text;
                    // "Ondemand" has 8 letters. From there stoul skips the blanks and reads the
                    // first number, which is the In-queue column.
                    const unsigned long in_queue = std::stoul(text.substr(at + 8));
                    EXPECT_GE(in_queue, last_in_queue);
                    last_in_queue = in_queue;
                    break;
                }
                case 2:
                    ch_ds_show_global(&out);
                    EXPECT_EQ(taken(out), global);
                    break;
                default:
                    // In each reader i moves on by 4 between two visits here, and 4 and 7 have no
                    // common factor, so the 12 or 13 visits go through all seven kinds.
                    ch_ds_show_content(&out, "4711", i % 7);
                    EXPECT_EQ(taken(out), contents[static_cast<size_t>(i % 7)]);
                    break;
                }
            }
        });
    // The readers are joined before the flag is set, so the writer keeps changing things as long
    // as anyone reads. The writer ends only on that flag, so joining it first would wait without
    // end.
    for (std::thread &r : readers) r.join();
    stop = true;
    writer.join();
    // The row the readers hold every row to is the writer's.
    call_home_ds_mgr_failure_clear();
    call_home_ds_mgr_failure_add("7", "Flap", DS_FAIL_ACTION, "Exceeded DS execution limit.");
    char *out = nullptr;
    ch_ds_show_failure(&out);
    const std::string text = taken(out);
    // In this regex grammar a dot does not match a line end, so the whole rest of the text must be
    // a single row.
    EXPECT_TRUE(std::regex_match(text.substr(std::strlen(kFailureHead)), std::regex("7 +Flap .*\n")));
    std::string row = text.substr(std::strlen(kFailureHead));
    // The readers' rows came from getline without a line end, so it is taken off here before the
    // same pattern is applied.
    row.pop_back();
    EXPECT_TRUE(std::regex_match(row, failure_row)) << row;
}

}  // namespace
}  // namespace wob::ds::test::show
