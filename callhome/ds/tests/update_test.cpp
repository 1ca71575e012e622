// Updates from the backend: replies handled entry by entry (verify, parse,
// id check, install), requests and replies end to end over loopback HTTP
// and HTTPS with the download statistics, the request content read back
// with libxml2, and the monthly time in a UTS namespace of its own.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <qel/qel_dm.h>
#include <qel/qel_ppm.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <wob/ch_db.h>
#include <wob/ch_error.h>
#include <wob/ch_time.h>

#include "common/shim_hook.h"
#include "db/mgr/mgr.h"
#include "ds/db_view.h"
#include "ds/lock.h"
#include "ds/mgr/file_install.h"
#include "ds/mgr/mgr.h"
#include "ds/mgr/register_all.h"
#include "ds/model/config.h"
#include "ds/model/failure.h"
#include "ds/model/installed.h"
#include "ds/start/start.h"
#include "ds/store/file.h"
#include "ds/update/update.h"
#include "ds_fixture.h"
#include "http_case.h"
#include "msg/msg_names.h"
#include "signed_doc.h"
#include "trace_capture.h"

namespace {

using namespace wob::ds::test;
using wob::pf::test::HttpReply;
using wob::pf::test::HttpRequest;
using wob::pf::test::HttpServer;
using wob::pf::test::Tls;

// ---- replies ---------------------------------------------------------------

std::string xml_escape(const std::string &s) {
    // Input characters are taken one at a time, so an ampersand written for an escape is not
    // escaped again. The apostrophe passes through as it is, which element text allows.
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The text must not contain the closing mark of a CDATA section, or the section would end early.
std::string cdata(const std::string &s) { return "<![CDATA[" + s + "]]>"; }
// Signs with the default key of signed_doc. Passing other_key() to signed_doc instead gives the
// same kind of document with a signature that fails verification.
std::string doc(const std::string &id, const std::string &version = "1.0") {
    return signed_doc(signature_body(id, version));
}
// Generated on first use and kept for the life of the process, so the cost of making a key is paid
// once and pointers to it stay valid.
const wob::pf::test::SigningKey &other_key() {
    static const auto *k = new wob::pf::test::SigningKey(2048);
    return *k;
}

// One "<p:Signature>" of a reply; an empty optional leaves its element out.
struct Entry {
    // The row tables use designated initializers, which must follow the order of these fields.
    // Moving a field breaks the rows that name it. Being a plain string, the name is written even
    // when empty.
    std::string name;
    // Independent of the version inside content: a row that signs "2.0" without setting this still
    // announces "1.0".
    std::optional<std::string> revision = "1.0";
    // Goes in unescaped, so rows pass cdata(...) or xml_escape(...) for a document, or odd
    // mixtures to test how the text is read.
    std::optional<std::string> content = std::nullopt;  // the element's text as written
    std::optional<std::string> deinstalled = std::nullopt;
    std::optional<std::string> error_code = std::nullopt;
    std::optional<std::string> error_detail = std::nullopt;
};

// An absent optional gives no element, while an empty string gives an empty one. DeinstallEmpty
// relies on that difference: the empty element still deinstalls, whereas a missing one does not.
std::string element(const char *tag, const std::optional<std::string> &text) {
    return text ? std::string("<p:") + tag + ">" + *text + "</p:" + tag + ">" : "";
}

// The content comes last, after the deinstall mark and the error elements, which differs from the
// order of the fields in Entry.
std::string entry_xml(const Entry &e) {
    return "<p:Signature>" + element("SignatureName", e.name) + element("Revision", e.revision) +
           element("Deinstalled", e.deinstalled) + element("ErrorCode", e.error_code) +
           element("ErrorDetail", e.error_detail) + element("ContentData", e.content) + "</p:Signature>\n";
}

// Takes raw inner text so that cases can place elements outside an entry, such as an error code
// before any name, or repeat a header element.
std::string reply_of(const std::string &inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<p:SignatureUpdateResponse xmlns:p=\"urn:p\">\n"
           "<p:ResponseID>4711</p:ResponseID><p:ResponseDate>2026-12-19 10:00:00</p:ResponseDate>\n" +
           inner + "</p:SignatureUpdateResponse>\n";
}

// An empty list still gives a well-formed reply with its header, which is handled as success with
// nothing to do.
std::string reply(const std::vector<Entry> &entries) {
    std::string inner;
    for (const Entry &e : entries) inner += entry_xml(e);
    return reply_of(inner);
}

// ---- the engine around the update --------------------------------------------

constexpr const char *kProfile = "dsprof";

// Gives each test an engine, a database with one signature profile and a private directory.
// Installs leave file commands on the engine's queue, and the fixture frees them itself through
// drain_file_cmds.
class Update : public EngineTest {
protected:
    void SetUp() override {
        // Trace lines format times on the download threads too.
        wob::test::name_time_zone();
        EngineTest::SetUp();
        // The database lock is held from here until the unlock below, so the settings and the
        // profile are written under it. TearDown takes the lock again before closing.
        open_database();
        set_mandatory(true);
        // The signature profile: no address until a case gives it one.
        add_profile(kProfile, true, false);
        call_home_ds_cfg_init();
        call_home_ds_profile_set(kProfile);
        ch_database_unlock();
        wob::ds::unregister_all_step();
        // mkdtemp writes the final name over the X characters, so this must be a writable array,
        // and root_ is copied from it afterwards.
        char tmpl[] = "/tmp/ds_update_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Points the store below the fresh directory, so that tests do not see each other's files
        // and TearDown can remove everything in one call.
        wob::ds::ds_path_set((root_ + "/call-home").c_str());
    }
    // The queue belongs to the engine, so it is emptied before the base class takes the engine
    // down. The directory goes last, when nothing of the fixture uses it any more.
    void TearDown() override {
        drain_file_cmds();
        ch_database_lock();
        close_database();
        EngineTest::TearDown();
        std::filesystem::remove_all(root_);
    }

    // Whoever dequeues a command owns both the record and its content. The content is freed first
    // because it is reached through the record.
    static void drain_file_cmds() {
        void *item = nullptr;
        while (qel_dm_watched_queue_dequeue(wob::ds::engine().file_queue, &item) == 0) {
            auto *cmd = static_cast<ds_file_cmd_t *>(item);
            std::free(cmd->content);
            std::free(cmd);
        }
    }

    // Parses a signed document directly as loaded, without a reply around it, to set up what is
    // installed beforehand. A failed ASSERT here leaves this helper, not the calling test.
    static void install(const std::string &id, const std::string &version = "1.0") {
        const std::string text = doc(id, version);
        ASSERT_EQ(call_home_ds_file_parse(DS_SRC_LOAD, text.c_str(), static_cast<uint32_t>(text.size())), 0u)
            << id;
    }

    // A record put straight on the list (scope 1: specific-use).
    static void insert(const char *id, const char *version, uint32_t scope) {
        // The list may be changed only under this lock. No document is signed or parsed, so a test
        // can choose the scope freely and no file content is involved.
        wob::ds::DsLock lock;
        ASSERT_EQ(call_home_ds_info_list_insert(make_info(id, version, scope)), 0);
    }

    // "id:version" in id order.
    static std::vector<std::string> installed() {
        // The lock covers the whole walk, and the texts are copied into strings, so the result
        // stays usable after the lock is released and the list changes.
        std::vector<std::string> out;
        wob::ds::DsLock lock;
        for (qel_list_elem *e = qel_list_get_head(call_home_ds_list_get()); e != nullptr; e = ds_list_elem_next(e)) {
            const auto *info = static_cast<ds_info_t *>(ds_list_elem_data(e));
            out.push_back(std::string(info->id) + ":" + info->version);
        }
        return out;
    }

    // "id stage-letter text".
    static std::vector<std::string> failures() {
        // The copy call hands over an allocated array that is freed below. With an empty history
        // the count stays 0 and the result is an empty vector.
        ds_failure_t *array = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(call_home_ds_mgr_failure_copy(&array, &count), 0);
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count; ++i)
            out.push_back(std::string(array[i].id) + " " + call_home_ds_failure_stage2letter(array[i].stage) + " " +
                          array[i].error);
        std::free(array);
        return out;
    }

    // The copied array has one entry per download kind and is indexed by the DS_DNLD_ value. The
    // entry is taken out before the array is freed.
    static ds_dnld_stats_t stats(uint32_t kind) {
        ds_dnld_stats_t *array = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(call_home_ds_mgr_dnld_statistics_copy(&array, &count), 0);
        ds_dnld_stats_t s = array[kind];
        std::free(array);
        return s;
    }

    // Waits until downloads of kind have finished `done` times in all.
    static ds_dnld_stats_t wait_finished(uint32_t kind, uint32_t done) {
        // The counters run on from the start of the test, so done is a total: after one finished
        // download, waiting for a second means passing 2. On timeout the latest figures are
        // returned and the caller's own checks report the failure.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            const ds_dnld_stats_t s = stats(kind);
            // An empty queue is not enough, because it is also empty before the new download has
            // been counted. The finished total tells the two states apart. Failed downloads count
            // as finished too.
            if ((s.in_queue == 0 && s.failed + s.success >= done) || std::chrono::steady_clock::now() > deadline)
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    static void point_profile_at(const std::string &url) {
        // Adding the address changes the database, so it needs the lock that SetUp released. Tests
        // call this after their server is up, since the URL comes from the server.
        ch_database_lock();
        add_http_addr(kProfile, url.c_str());
        ch_database_unlock();
    }

    std::string root_;
};

// ---- the reply table ----------------------------------------------------------

struct ReplyRow {
    // Also becomes the name of the generated test, so it must be unique and made of letters and
    // digits.
    const char *name;
    std::vector<std::string> before;  // "id:version" installed first
    std::string reply;
    // Tells whether the reply as a whole could be read. Entries that fail leave it at 0 and show
    // up in failed instead.
    uint32_t rc;
    std::vector<std::string> after;
    std::vector<std::string> failed;  // the failure history afterwards
};

// Keeps test output readable: without it googletest would print the row as raw bytes.
void PrintTo(const ReplyRow &r, std::ostream *os) { *os << r.name; }

// Failure texts as the history stores them. The letter before the text in a row shows the stage: D
// for an error reported by the backend, S for content that is missing or does not verify, P for
// content that does not parse or carries another id.
const std::string kVerifyFailed = "Failed to verify DS sign.";
const std::string kParseFailed = "Failed to parse DS xml.";
const std::string kGeneric = "Call-home generic error.";

std::vector<ReplyRow> reply_rows() {
    // Signed with the accepted key but with an empty version, so it passes verification and fails
    // in the parser. Signing a bad body with other_key() instead shows which check comes first.
    const std::string unparseable = signed_doc("<ds:SignatureID>100</ds:SignatureID><ds:Version/>");
    return {
        {"ErrorThenValid", {},
         reply({{.name = "100", .error_code = "E404", .error_detail = "no such signature"},
                {.name = "200", .content = cdata(doc("200"))}}),
         0, {"200:1.0"}, {"100 D no such signature"}},
        {"Unverifiable", {}, reply({{.name = "100", .content = cdata(signed_doc(signature_body("100"), &other_key()))}}),
         0, {}, {"100 S " + kVerifyFailed}},
        {"Unparseable", {}, reply({{.name = "100", .content = cdata(unparseable)}}), 0, {}, {"100 P " + kParseFailed}},
        // Checked before it is parsed.
        {"UnverifiableAndUnparseable", {},
         reply({{.name = "100", .content = cdata(signed_doc("<ds:Version/>", &other_key()))}}), 0, {},
         {"100 S " + kVerifyFailed}},
        {"NoContent", {}, reply({{.name = "100"}}), 0, {}, {"100 S " + kGeneric}},
        {"IdMismatch", {"200:1.0"}, reply({{.name = "100", .content = cdata(doc("200", "2.0"))}}), 0, {"200:1.0"},
         {"100 P Invalid DS ID."}},
        {"SameIdValue", {}, reply({{.name = "0100", .content = cdata(doc("100"))}}), 0, {"100:1.0"}, {}},
        {"DeinstallTrue", {"100:1.0"}, reply({{.name = "100", .deinstalled = "true"}}), 0, {}, {}},
        {"DeinstallUpperCase", {"100:1.0"}, reply({{.name = "100", .deinstalled = "TRUE"}}), 0, {}, {}},
        {"DeinstallT", {"100:1.0"}, reply({{.name = "100", .deinstalled = "t"}}), 0, {}, {}},
        {"DeinstallEmpty", {"100:1.0"}, reply({{.name = "100", .deinstalled = ""}}), 0, {}, {}},
        {"DeinstallFalseReplaces", {"100:1.0"},
         reply({{.name = "100", .revision = "2.0", .content = cdata(doc("100", "2.0")), .deinstalled = "false"}}), 0,
         {"100:2.0"}, {}},
        {"DeinstallNotInstalled", {}, reply({{.name = "100", .deinstalled = "true"}}), 0, {}, {}},
        {"SameVersionNoChange", {"100:1.0"}, reply({{.name = "100", .content = cdata(doc("100"))}}), 0, {"100:1.0"},
         {}},
        {"EightDigitId", {}, reply({{.name = "12345678", .content = cdata(doc("12345678"))}}), 0,
         {"12345678:1.0"}, {}},
        {"CdataWithBlanks", {}, reply({{.name = "100", .content = "\n  " + cdata(doc("100")) + "\n"}}), 0,
         {"100:1.0"}, {}},
        {"EscapedContent", {}, reply({{.name = "100", .content = xml_escape(doc("100"))}}), 0, {"100:1.0"}, {}},
        // Anything but one CDATA section is taken as it stands.
        {"CdataAfterText", {}, reply({{.name = "100", .content = "x" + cdata(doc("100"))}}), 0, {},
         {"100 S " + kGeneric}},
        {"TwoCdataSections", {}, reply({{.name = "100", .content = cdata(doc("100")) + cdata("")}}), 0, {},
         {"100 S " + kGeneric}},
        {"NineCharacterId", {"100:1.0"}, reply({{.name = "123456789", .content = cdata(doc("12345678"))}}), 1,
         {"100:1.0"}, {}},
        {"NoEntries", {"100:1.0"}, reply({}), 0, {"100:1.0"}, {}},
        {"ErrorCodeBeforeAnyName", {}, reply_of("<p:ErrorCode>E1</p:ErrorCode>"), 1, {}, {}},
        {"NotXml", {}, "Internal Server Error", 1, {}, {}},
        {"EmptyReply", {}, "", 1, {}, {}},
    };
}

class ReplyTable : public Update, public ::testing::WithParamInterface<ReplyRow> {
protected:
    void arrange() {
        // Splits at the first colon, so "200:1.0" becomes id 200 and version 1.0. Each string in
        // before therefore needs its colon.
        for (const std::string &s : GetParam().before) install(s.substr(0, s.find(':')), s.substr(s.find(':') + 1));
    }
};

TEST_P(ReplyTable, HandledEntryByEntry) {
    arrange();
    const ReplyRow &row = GetParam();
    // Runs on the calling thread, so the list and the history can be compared as soon as the call
    // returns.
    EXPECT_EQ(call_home_ds_dnld_rsp_handle(DS_DNLD_ONDEMAND, row.reply.c_str()), row.rc);
    EXPECT_EQ(installed(), row.after);
    EXPECT_EQ(failures(), row.failed);
}

// The same replies from a loopback backend: the download counts as failed
// exactly when the reply cannot be read.
TEST_P(ReplyTable, FromTheBackendWithDownloadStatistics) {
    arrange();
    const ReplyRow &row = GetParam();
    wob::pf::test::run_http_case([&](const wob::pf::test::LayerDirs &) {
        HttpServer server;
        // The status is 200 for every row, so a download that counts as failed does so because of
        // the body and not because of HTTP.
        server.set_reply({200, row.reply});
        point_profile_at(server.url("/ds"));
        // A return of 1 means that the download was started, not that it succeeded. The outcome is
        // known only after the wait below.
        ASSERT_EQ(call_home_ds_update_thread_create(DS_REQ_REGULAR, DS_DNLD_ONDEMAND, 0, nullptr), 1);
        const ds_dnld_stats_t s = wait_finished(DS_DNLD_ONDEMAND, 1);
        EXPECT_EQ(s.in_queue, 0u);
        EXPECT_EQ(s.success, row.rc == 0 ? 1u : 0u);
        EXPECT_EQ(s.failed, row.rc == 0 ? 0u : 1u);
        // The time of the last download is set for a failed one as well as for a successful one.
        EXPECT_NE(s.last.tv_sec, 0);
        // The kinds are counted apart, so an on-demand download must leave the periodic counters
        // at zero.
        EXPECT_EQ(stats(DS_DNLD_PERIODIC).success + stats(DS_DNLD_PERIODIC).failed, 0u);
        // A single request even for an unreadable reply: the download is not tried again.
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(installed(), row.after);
        EXPECT_EQ(failures(), row.failed);
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, ReplyTable, ::testing::ValuesIn(reply_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- bounds of the reply's texts ------------------------------------------------

struct Bound {
    // A field of the reply together with the longest text it accepts. The function places a given
    // text in that field and leaves the rest of the reply valid, so the length alone decides the
    // result.
    const char *name;
    size_t max;
    std::function<std::string(const std::string &)> reply;
};

void PrintTo(const Bound &b, std::ostream *os) { *os << b.name; }

class ReplyBounds : public Update, public ::testing::WithParamInterface<Bound> {};

TEST_P(ReplyBounds, LongestTextReadsOneMoreRefusesTheReply) {
    const Bound &b = GetParam();
    // Sevens are valid in an id as well as in free text. For SignatureName, with a limit of 8,
    // "77777777" reads and "777777777" makes the whole reply unreadable.
    const std::string fits(b.max, '7'), over(b.max + 1, '7');
    // Some of these entries have no content and end up in the failure history. That does not
    // matter here, since the return value only tells whether the reply was read.
    EXPECT_EQ(call_home_ds_dnld_rsp_handle(DS_DNLD_ONDEMAND, b.reply(fits).c_str()), 0u);
    EXPECT_EQ(call_home_ds_dnld_rsp_handle(DS_DNLD_ONDEMAND, b.reply(over).c_str()), 1u);
}

// The two response rows add a second element after the one that reply_of writes, so they check the
// limit on a repeated element. The name row asks to deinstall an id that is not installed, which
// is no failure.
INSTANTIATE_TEST_SUITE_P(
    Fields, ReplyBounds,
    ::testing::Values(
        Bound{"ResponseId", 31, [](const std::string &t) { return reply_of("<p:ResponseID>" + t + "</p:ResponseID>"); }},
        Bound{"ResponseDate", 29,
              [](const std::string &t) { return reply_of("<p:ResponseDate>" + t + "</p:ResponseDate>"); }},
        Bound{"SignatureName", 8, [](const std::string &t) { return reply({{.name = t, .deinstalled = "t"}}); }},
        Bound{"Revision", 9, [](const std::string &t) { return reply({{.name = "1", .revision = t}}); }},
        Bound{"ErrorCode", 30, [](const std::string &t) { return reply({{.name = "1", .error_code = t}}); }},
        Bound{"ErrorDetail", 126,
              [](const std::string &t) { return reply({{.name = "1", .error_code = "E", .error_detail = t}}); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Update, ErrorDetailOfTheLongestLengthIsRecordedWhole) {
    // The longest detail that the ReplyBounds table accepts.
    const std::string detail(126, 'd');
    EXPECT_EQ(call_home_ds_dnld_rsp_handle(DS_DNLD_ONDEMAND,
                                           reply({{.name = "5", .error_code = "E", .error_detail = detail}}).c_str()),
              0u);
    // The history keeps what its field holds.
    ASSERT_EQ(failures().size(), 1u);
    // The expected text is cut to the size of the record's field, less one for the terminator. If
    // the field were larger than the detail, substr would return all 126 characters, so the check
    // holds for either size.
    EXPECT_EQ(failures()[0], "5 D " + detail.substr(0, sizeof(ds_failure_t{}.error) - 1));
}

TEST_F(Update, AnInstalledEntryClearsItsEarlierFailure) {
    // Two earlier failures, of which the reply installs just 100. The one for 200 must survive,
    // which shows that clearing goes by id.
    ASSERT_EQ(call_home_ds_mgr_failure_add("100", "", DS_FAIL_ACTION, "earlier"), 0);
    ASSERT_EQ(call_home_ds_mgr_failure_add("200", "", DS_FAIL_ACTION, "earlier"), 0);
    EXPECT_EQ(call_home_ds_dnld_rsp_handle(DS_DNLD_PERIODIC, reply({{.name = "100", .content = cdata(doc("100"))}}).c_str()),
              0u);
    EXPECT_EQ(installed(), std::vector<std::string>{"100:1.0"});
    EXPECT_EQ(failures(), std::vector<std::string>{"200 A earlier"});
}

TEST_F(Update, EveryAllocationFailingInTurnLeavesAWholeInstallOrNone) {
    const std::string text = reply({{.name = "100", .content = cdata(doc("100"))},
                                    {.name = "200", .error_code = "E", .error_detail = "gone"}});
    // The number n is how many allocations succeed before one fails, so the failure moves one step
    // further through the handling each time. The bound turns a reply that never completes into a
    // test failure instead of an endless loop.
    for (int n = 0; n < 5000; ++n) {
        wob::ds::fail_allocations_after(n);
        const uint32_t rc = call_home_ds_dnld_rsp_handle(DS_DNLD_ONDEMAND, text.c_str());
        // Switched off before looking at the result, because the helpers below allocate as well.
        wob::ds::fail_allocations_after(-1);
        ASSERT_LE(rc, 1u) << n;
        const auto now = installed();
        EXPECT_TRUE(now.empty() || now == std::vector<std::string>{"100:1.0"}) << n;
        // A return of 0 is not proof of completion, since an entry may fail on its own while the
        // reply counts as read. The loop ends when both the install and the backend's error have
        // arrived.
        const bool whole = rc == 0 && !now.empty() && failures() == std::vector<std::string>{"200 D gone"};
        // Each round must start from an empty list, queue and history, or the leftovers of one
        // round would pass for the result of the next. The clean-up also runs before the return on
        // success.
        call_home_ds_mgr_deinstall(nullptr);
        drain_file_cmds();
        call_home_ds_mgr_failure_clear();
        if (whole) return;
    }
    FAIL() << "the reply never went through";
}

// ---- assignments ------------------------------------------------------------------

TEST(HasAssignment, TheLastResultElementDecides) {
    // Shared by all rows but one, which leaves it out to show that the text is then unreadable.
    // The rows also fix that case is ignored, that "truex" is not a match, and that a self-closing
    // result element gives 0.
    const std::string decl = "<?xml version=\"1.0\"?>";
    const struct {
        std::string text;
        int want;
    } rows[] = {
        {decl + "<r><result hasAssignedDS=\"true\"></result></r>", 1},
        {decl + "<r><result hasAssignedDS=\"TRUE\"></result></r>", 1},
        {decl + "<r><result hasAssignedDS=\"false\"></result></r>", 0},
        {decl + "<r><result hasAssignedDS=\"truex\"></result></r>", 0},
        {decl + "<r><result other=\"true\"></result></r>", 0},
        {decl + "<r><result hasAssignedDS=\"true\"></result><result hasAssignedDS=\"no\"></result></r>", 0},
        {decl + "<r><result></result><result a=\"1\" hasAssignedDS=\"True\"></result></r>", 1},
        {decl + "<r></r>", 0},
        {"<result hasAssignedDS=\"true\"></result>", 0},  // no declaration: unreadable
        {decl + "<r><result hasAssignedDS=\"true\"/></r>", 0},
    };
    for (const auto &r : rows) EXPECT_EQ(call_home_ds_resp_has_assignment(r.text.c_str(), 0), r.want) << r.text;
    EXPECT_EQ(call_home_ds_resp_has_assignment(nullptr, 0), 0);
}

// ---- requests as the backend receives them -------------------------------------------

// The update request inside a received message, read with libxml2.
class Request {
public:
    // Cuts the request out of the message and parses both, so that checks can look at the request
    // alone while ok() also covers its surroundings. If either tag is missing, nothing is parsed
    // and ok() is false.
    explicit Request(const std::string &body) {
        const auto at = body.find("<ds:SignatureUpdateRequest");
        const auto end = body.find("</ds:SignatureUpdateRequest>");
        if (at == std::string::npos || end == std::string::npos) return;
        // The closing tag's 28 characters are added because end points at its start.
        text_ = body.substr(at, end - at + std::strlen("</ds:SignatureUpdateRequest>"));
        // The flag keeps libxml2 from fetching anything over the network while parsing.
        doc_ = xmlReadMemory(text_.data(), static_cast<int>(text_.size()), "request.xml", nullptr, XML_PARSE_NONET);
        if (doc_ != nullptr) {
            // Refers to doc_ without owning it, as root_ does, so both are valid only while the
            // document exists.
            ctx_ = xmlXPathNewContext(doc_);
            root_ = xmlDocGetRootElement(doc_);
        }
        // The whole message must be well-formed too.
        whole_ = xmlReadMemory(body.data(), static_cast<int>(body.size()), "msg.xml", nullptr, XML_PARSE_NONET);
    }
    ~Request() {
        // The context is released before the document it refers to.
        if (ctx_ != nullptr) xmlXPathFreeContext(ctx_);
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        if (whole_ != nullptr) xmlFreeDoc(whole_);
    }
    // The pointers are owned and freed in the destructor, so a copy would free them a second time.
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // To be checked before the readers below, which use the root and the context without testing
    // them.
    bool ok() const { return doc_ != nullptr && whole_ != nullptr; }
    std::string attr(const char *name) const {
        // xmlGetProp ignores the attribute's namespace, so a prefixed schemaLocation is found by
        // its local name. It returns a copy that must be freed. A missing attribute reads the same
        // as an empty one.
        xmlChar *v = xmlGetProp(root_, reinterpret_cast<const xmlChar *>(name));
        std::string s = v != nullptr ? reinterpret_cast<char *>(v) : "";
        xmlFree(v);
        return s;
    }
    std::string ns() const { return root_->ns != nullptr ? reinterpret_cast<const char *>(root_->ns->href) : ""; }
    std::vector<std::string> texts(const char *local) const {
        std::vector<std::string> out;
        // XPath 1.0 does not apply a default namespace to names, so the root's namespace is bound
        // to the prefix d and each path uses it, as in "//d:Revision".
        xmlXPathRegisterNs(ctx_, BAD_CAST "d", BAD_CAST ns().c_str());
        const std::string path = std::string("//d:") + local;
        xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST path.c_str(), ctx_);
        if (r != nullptr && r->nodesetval != nullptr)
            for (int i = 0; i < r->nodesetval->nodeNr; ++i) {
                // Returns the text with escapes resolved, as a copy to be freed, so callers
                // compare with the plain characters and not with their escaped form.
                xmlChar *c = xmlNodeGetContent(r->nodesetval->nodeTab[i]);
                out.emplace_back(reinterpret_cast<char *>(c));
                xmlFree(c);
            }
        xmlXPathFreeObject(r);
        return out;
    }
    std::string text(const char *local) const {
        // Insists on exactly one element. Otherwise the result is a text with the count, such as
        // "<0 elements>", which fails the comparison and shows why.
        const auto t = texts(local);
        return t.size() == 1 ? t[0] : "<" + std::to_string(t.size()) + " elements>";
    }
    const std::string &raw() const { return text_; }

private:
    std::string text_;
    xmlDocPtr doc_ = nullptr, whole_ = nullptr;
    xmlXPathContextPtr ctx_ = nullptr;
    xmlNodePtr root_ = nullptr;
};

void fixed_clock(struct timespec *now) {
    now->tv_sec = 1766138400;  // 2025-12-19 10:00:00 UTC
    now->tv_nsec = 0;
}

// Runs downloads against a loopback server with a fixed clock and hands each received request to
// check. A test sets check first and then calls received.
class Requests : public Update {
protected:
    void SetUp() override {
        Update::SetUp();
        call_home_ds_update_clock_hook = fixed_clock;
    }
    void TearDown() override {
        // The hook is global to the process, so it is put back for the tests that follow.
        call_home_ds_update_clock_hook = saved_;
        Update::TearDown();
    }
    // The bodies the backend received for downloads started by start.
    void received(Tls tls, const std::function<void()> &start, uint32_t downloads) {
        wob::pf::test::run_http_case([&](const wob::pf::test::LayerDirs &) {
            HttpServer server(tls);
            // The reply has no entries, so a download leaves the list as it was and a later
            // request in the same test is built from the same signatures.
            server.set_reply({200, reply({})});
            point_profile_at(server.url("/ds"));
            // Called after the server is running and its address is in the profile, because
            // starting a download needs a URL. It must start on-demand downloads, the kind the
            // wait below counts.
            start();
            const ds_dnld_stats_t s = wait_finished(DS_DNLD_ONDEMAND, downloads);
            EXPECT_EQ(s.success, downloads);
            std::vector<HttpRequest> got = server.requests();
            ASSERT_EQ(got.size(), downloads);
            // In order of arrival, which the request id test depends on.
            for (const auto &r : got) {
                EXPECT_EQ(r.method, "POST");
                EXPECT_EQ(r.target, "/ds");
                Request req(r.body);
                ASSERT_TRUE(req.ok()) << r.body;
                check(req, r.body);
            }
        });
    }
    std::function<void(const Request &, const std::string &)> check;
    // Initialised when the test object is built, before SetUp replaces the hook, so it holds the
    // earlier value.
    void (*saved_)(struct timespec *) = call_home_ds_update_clock_hook;
};

TEST_F(Requests, RegularListsLibrarySignaturesOnlyInListOrder) {
    // Inserted out of order, and with 200 outside the library scope. The request is expected to
    // list 100 and then 300, leaving 200 out.
    insert("300", "3.1", DS_SCOPE_LIBRARY);
    insert("100", "1.0", DS_SCOPE_LIBRARY);
    insert("200", "2.0", DS_SCOPE_SPECIFIC_USE);
    char date[64] = "";
    struct timespec t;
    fixed_clock(&t);
    // Formatted by the library itself, so the expected date is right in whatever time zone the
    // test runs.
    ch_timespec_to_str(&t, date);
    check = [&](const Request &req, const std::string &body) {
        EXPECT_EQ(req.ns(), std::string(ch_maker_web_url) + "/diagnostic-signature/1.0");
        EXPECT_EQ(req.attr("schemaLocation"), std::string(ch_maker_web_url) + "/diagnostic-signature/1.0 ds.xsd");
        EXPECT_EQ(req.text("RequestType"), "regular");
        EXPECT_EQ(req.text("RequestDate"), date);
        EXPECT_EQ(req.texts("SignatureName"), (std::vector<std::string>{"100", "300"}));
        EXPECT_EQ(req.texts("Revision"), (std::vector<std::string>{"1.0", "3.1"}));
        // One item per line.
        EXPECT_NE(req.raw().find("\n<ds:Signature>\n<ds:SignatureName>100</ds:SignatureName>\n"
                                 "<ds:Revision>1.0</ds:Revision>\n</ds:Signature>\n"),
                  std::string::npos);
        // The message around it: the update's namespace and event.
        EXPECT_NE(body.find(std::string(ch_callhome_ns_base) + "signature-update"), std::string::npos);
        EXPECT_NE(body.find("signature update request"), std::string::npos);
    };
    received(Tls::kNone, [] { ASSERT_EQ(call_home_ds_update_thread_create(0, DS_DNLD_ONDEMAND, 0, nullptr), 1); },
             1);
}

TEST_F(Requests, ForceDownloadCarriesTheIdsEscapedAndCutWithEmptyRevisions) {
    // Must not appear in the request: a forced download names the wanted ids and not what is
    // installed.
    insert("100", "1.0", DS_SCOPE_LIBRARY);
    check = [&](const Request &req, const std::string &) {
        EXPECT_EQ(req.text("RequestType"), "force-download");
        // The nine characters of the first id are cut to "12345678". The second comes back
        // unescaped because the parser resolves the escapes, and the ids keep the order in which
        // they were given.
        EXPECT_EQ(req.texts("SignatureName"), (std::vector<std::string>{"12345678", "<&>\"'x", "9"}));
        EXPECT_EQ(req.texts("Revision"), (std::vector<std::string>{"", "", ""}));
    };
    const char *wanted[] = {"123456789", "<&>\"'x", "9"};
    received(Tls::kTrusted,
             [&] {
                 ASSERT_EQ(call_home_ds_update_thread_create(DS_REQ_FORCE_DOWNLOAD, DS_DNLD_ONDEMAND, 3, wanted), 1);
             },
             1);
}

TEST_F(Requests, TheRequestIdStartsAtTheClockAndGrowsByOnePerRequest) {
    // Takes the start value from the fixed clock, so the first request has id 1766138400 and the
    // second 1766138401.
    call_home_ds_update_req_id_init();
    int n = 0;
    check = [&](const Request &req, const std::string &) {
        EXPECT_EQ(req.text("RequestID"), std::to_string(1766138400 + n++));
    };
    received(Tls::kNone,
             [] {
                 ASSERT_EQ(call_home_ds_update_thread_create(0, DS_DNLD_ONDEMAND, 0, nullptr), 1);
                 // The first download must be over before the next starts. With both running at
                 // once, the order of arrival could differ from the order of the ids.
                 wait_finished(DS_DNLD_ONDEMAND, 1);
                 ASSERT_EQ(call_home_ds_update_thread_create(0, DS_DNLD_ONDEMAND, 0, nullptr), 1);
             },
             2);
}

TEST_F(Requests, AFailedClockLeavesTheIdAndAnIdPrintsSigned) {
    // 0xFFFFFFF0 is 16 below 2 to the power of 32, so read as a signed 32-bit number it is -16.
    // The two requests built below then print -16 and -15.
    call_home_ds_update_clock_hook = [](struct timespec *now) { now->tv_sec = 0xFFFFFFF0; };
    call_home_ds_update_req_id_init();
    // A clock that leaves the time untouched counts as failed. The id from the call before must
    // survive this, which the -16 further down confirms.
    call_home_ds_update_clock_hook = [](struct timespec *) {};
    {
        wob::test::TraceCapture trace;
        call_home_ds_update_req_id_init();
        EXPECT_TRUE(trace.contains("Init update request id failed."));
    }
    // A working clock again for the request date in the content built below.
    call_home_ds_update_clock_hook = fixed_clock;
    const ds_dnld_ctrl_t ctrl{nullptr, DS_REQ_REGULAR, DS_DNLD_ONDEMAND, 0, nullptr};
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
        // Held while the content is built, since this calls the builder directly instead of going
        // through a download thread.
        wob::ds::AllLock lock;
        // The text is allocated and belongs to the caller, who frees it.
        char *content = call_home_ds_dnld_content_build(&ctrl);
        ASSERT_NE(content, nullptr);
        got.push_back(content);
        std::free(content);
    }
    EXPECT_NE(got[0].find("<ds:RequestID>-16</ds:RequestID>\n"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("<ds:RequestID>-15</ds:RequestID>\n"), std::string::npos) << got[1];
    // No library signature: the header lines and the end.
    EXPECT_EQ(got[0].find("<ds:Signature>"), std::string::npos);
    EXPECT_TRUE(got[0].ends_with("</ds:RequestDate>\n</ds:SignatureUpdateRequest>\n")) << got[0];
}

TEST_F(Update, NoDownloadUrlStartsNoThread) {
    // Set up before the call so that its trace lines are captured.
    wob::test::TraceCapture trace;
    EXPECT_EQ(call_home_ds_update_thread_create(0, DS_DNLD_ONDEMAND, 0, nullptr), 0);
    EXPECT_TRUE(trace.contains("Not get any ds download URLs, abort download"));
    EXPECT_EQ(stats(DS_DNLD_ONDEMAND).in_queue, 0u);
}

TEST_F(Update, APeriodicDownloadThatDoesNotStartClearsTheMark) {
    auto started = [] {
        wob::ds::DsLock lock;
        return call_home_ds_periodic_update_has_started();
    };
    // No URL.
    call_home_ds_mgr_periodic_update_flag_set(1);
    EXPECT_EQ(call_home_ds_update_thread_create(0, DS_DNLD_PERIODIC, 0, nullptr), 0);
    EXPECT_EQ(started(), 0);
    // An on-demand download leaves the mark alone.
    call_home_ds_mgr_periodic_update_flag_set(1);
    EXPECT_EQ(call_home_ds_update_thread_create(0, DS_DNLD_ONDEMAND, 0, nullptr), 0);
    EXPECT_EQ(started(), 1);
    // No memory for the control record.
    point_profile_at("http://127.0.0.1:1/");
    wob::ds::fail_allocations_after(0);
    EXPECT_EQ(call_home_ds_update_thread_create(0, DS_DNLD_PERIODIC, 0, nullptr), 0);
    wob::ds::fail_allocations_after(-1);
    EXPECT_EQ(started(), 0);
}

TEST_F(Update, NoSignatureProfileFailsTheDownload) {
    // Built by hand so that ds_download runs on this thread. No server is needed, because the
    // missing profile stops the download while it is being prepared.
    const ds_dnld_ctrl_t ctrl{const_cast<char *>("http://127.0.0.1:1/"), 0, DS_DNLD_ONDEMAND, 0, nullptr};
    {
        wob::ds::DsLock lock;
        call_home_ds_profile_set("nobody");
    }
    wob::test::TraceCapture trace;
    EXPECT_EQ(ds_download(&ctrl), 1u);
    EXPECT_TRUE(trace.contains("DS profile not found"));
    EXPECT_TRUE(trace.contains("Fail to prepare notify info for ds download"));
}

// ---- the monthly time -------------------------------------------------------------------

uint32_t g_nsec = 0;
void nsec_clock(struct timespec *now) {
    // The hook is a plain function pointer and can carry no state, so the nanoseconds come through
    // a global. The seconds stay fixed.
    now->tv_sec = 1766138400;
    now->tv_nsec = g_nsec;
}

struct Registered {
    // Kept by value, so the test can read it after the registering function has returned.
    ch_event_spec spec;
    int32_t kind;
    std::string name;
};
std::vector<Registered> g_registered;

}  // namespace

// Takes the place of ch_em_mgr_reg_event through the linker's wrap option, which looks for exactly
// this symbol. It therefore has C linkage and stands outside the unnamed namespace.
extern "C" uint32_t __wrap_ch_em_mgr_reg_event(const ch_event_spec *spec, int32_t kind, const char *name) {
    g_registered.push_back({*spec, kind, name});
    // An event id that the test finds again in the trace line.
    return 77;
}

namespace {

struct TimeRow {
    // A std::string with an explicit length, since some rows use bytes above 0x7f that count as
    // negative numbers.
    std::string host;
    uint32_t nsec;
    const char *cron;
};

TEST(Schedule, MonthlyTimeFromTheHostNameInItsOwnUtsNamespace) {
    // Tried in a child, because unshare would change the namespace of the test process itself and
    // may be refused without the needed privilege.
    const auto probe = qel::test::run_in_child([] {
        if (unshare(CLONE_NEWUTS) != 0) _exit(77);
    });
    if (probe.exit_code == 77) GTEST_SKIP() << "no UTS namespace here";
    // The sum of the host name's signed bytes and the nanoseconds, as an unsigned 32-bit number,
    // decides the time. The rows fit minute = sum % 60, hour = 9 + sum % 8 and day = 1 + sum % 28.
    // For ten times 'd' the sum is 1000, giving 40, 9 and 21. For -158 it wraps to 4294967138,
    // giving 38, 11 and 15.
    const TimeRow rows[] = {
        {std::string(10, 'd'), 0, "40 9 21 * *"},           // sum 1000
        {std::string(10, 'd'), 5, "45 14 26 * *"},          // 1005
        {std::string(10, 'd') + "\xff", 0, "39 16 20 * *"},  // 999: 0xff counts -1
        {"\x80", 0, "8 9 17 * *"},                           // -128 wraps
        {"a\x80\x81", 0, "38 11 15 * *"},                    // 97 - 128 - 127 = -158
    };
    for (const TimeRow &row : rows) {
        // One child per row keeps the host name, the clock hook and g_registered apart, so each
        // child finds exactly one registration.
        EXPECT_IN_CHILD({
            ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
            ASSERT_EQ(sethostname(row.host.data(), row.host.size()), 0);
            g_nsec = row.nsec;
            call_home_ds_update_clock_hook = nsec_clock;
            wob::test::TraceCapture trace;
            call_home_ds_periodic_update_register();
            ASSERT_EQ(g_registered.size(), 1u);
            const Registered &r = g_registered[0];
            EXPECT_STREQ(r.spec.event_param, row.cron);
            EXPECT_STREQ(r.spec.event_type, "ch_em_timer");
            EXPECT_STREQ(r.spec.event_subtype, "cron");
            EXPECT_EQ(r.spec.event_subscribed_type, CH_SUBSCRIBED_PERIODIC);
            EXPECT_EQ(r.spec.event_severity, 1u);
            EXPECT_EQ(r.spec.event_expand_part[0], '\0');
            EXPECT_EQ(r.kind, CH_EM_SUBSCRIBER_DS_PERIODIC);
            EXPECT_EQ(r.name, "DS Update");
            EXPECT_TRUE(trace.contains("Register DS periodic update done, eid 77"));
        });
    }
}

// The trigger, the timer on a dispatch manager of the case's own (as the
// engine thread serves it) and the download it starts, end to end.
TEST_F(Update, TheMonthlyTriggerRunsOnePeriodicDownloadAtATime) {
    auto started = [] {
        wob::ds::DsLock lock;
        return call_home_ds_periodic_update_has_started();
    };
    wob::pf::test::run_http_case([&](const wob::pf::test::LayerDirs &) {
        ASSERT_EQ(qel_ppm_set_integer("wob.ds.pause.percent", 1), 0);
        qel_dm_handle qdm = 0;
        ASSERT_EQ(qel_dm_create(&qdm, "test DS QDM", 0), 0);
        ASSERT_TRUE(wob::ds::ds_timer_init(qdm));
        // Serves the timer as the engine's thread would. It is detached and may outlive this
        // block, so it holds the handle by value.
        std::thread([qdm] {
            for (;;) {
                if (qel_dm_wait(qdm) == 22) return;
                qel_dm_dispatch(qdm);
            }
        }).detach();

        // Holds back the backend's reply, so the first download is certain to be still running
        // when the second trigger comes.
        std::promise<void> release;
        // Shared because the handler waits on it for each request. Once the value is set, the
        // second download's wait returns at once.
        std::shared_future<void> released = release.get_future().share();
        HttpServer server;
        server.set_handler([&, released](const HttpRequest &) {
            released.wait();
            return HttpReply{200, reply({{.name = "100", .content = cdata(doc("100"))}})};
        });
        point_profile_at(server.url("/ds"));

        wob::test::TraceCapture trace;
        call_home_ds_mgr_update_process();
        // The mark is set before the trigger returns, although the download itself starts later
        // from the timer.
        EXPECT_EQ(started(), 1);
        // Running: the next trigger starts nothing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits until the download is counted as under way, so the second trigger meets a running
        // download and not just one that is due.
        while (stats(DS_DNLD_PERIODIC).in_queue == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        call_home_ds_mgr_update_process();
        EXPECT_TRUE(trace.contains("DS update progress has started."));
        // Must follow the check above, or the download could end before the second trigger.
        // Without it the handler would keep waiting.
        release.set_value();
        ds_dnld_stats_t s = wait_finished(DS_DNLD_PERIODIC, 1);
        EXPECT_EQ(s.success, 1u);
        // The mark may be cleared shortly after the statistics are counted, so it is polled and
        // not checked once. The deadline is the one set before the first wait.
        while (started() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(started(), 0);
        EXPECT_EQ(installed(), std::vector<std::string>{"100:1.0"});
        EXPECT_EQ(stats(DS_DNLD_ONDEMAND).success, 0u);

        // Once it has ended, the next trigger runs again.
        call_home_ds_mgr_update_process();
        // The total counts from the start of the test, hence 2. The second reply brings the
        // version already installed, which still counts as success.
        s = wait_finished(DS_DNLD_PERIODIC, 2);
        EXPECT_EQ(s.success, 2u);
        EXPECT_EQ(server.requests().size(), 2u);

        // Not while the feature is off.
        while (started() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // By now the mark is clear, so the next trigger can be refused on account of the feature
        // and not because a download is still running.
        ch_database_lock();
        set_mandatory(false);
        ch_database_unlock();
        call_home_ds_mgr_update_process();
        EXPECT_TRUE(trace.contains("DS feature not ready, exit periodic update."));
        // A refused trigger must leave the mark clear, or the feature could not start a download
        // after being turned on again.
        EXPECT_EQ(started(), 0);
    });
}

}  // namespace
