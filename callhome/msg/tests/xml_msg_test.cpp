// The XML call-home message: golden documents, size limits, hostile values,
// ids across threads.
#include <wob/ch_msg.h>

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notify_fixture.h"
#include "trace_capture.h"
#include "xml_check.h"

namespace {

using namespace wob::test;

// The id counter, clock and debug flag belong to the process and would carry over from one test to
// the next, so the state is set again before each one. The thread test relies on this, as it
// expects ids from 0 without setting the counter itself.
class XmlMsg : public testing::Test {
protected:
    void SetUp() override { fix_process_state(); }
};

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    // The position moves past the text just put in, so a replacement that contains the searched
    // text isn't replaced again. The searched text must not be empty, or the loop would never end.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// A golden document, with the build's host names in place of the defaults.
std::string golden(const std::string &name) {
    // A file that can't be opened reads as empty text, and so shows up as a mismatch with the
    // built message.
    std::ifstream f(std::string(WOB_MSG_GOLDEN_DIR) + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return replace_all(replace_all(s.str(), "www.example.com", WOB_WEB_DOMAIN), "collect.example.com",
                       WOB_COLLECTION_HOST);
}

struct GoldenCase {
    const char *file;
    bool inventory;
    int attachments;
};

// XmlMsg already brings in the test base class, so only the parameter interface is added;
// TestWithParam would bring in a second base.
class Golden : public XmlMsg, public testing::WithParamInterface<GoldenCase> {};

TEST_P(Golden, MatchesByteForByte) {
    const GoldenCase &c = GetParam();
    NotifyInfo info = make_notify_info(c.inventory, c.attachments);
    const std::string msg = take(ch_build_xml_msg(info.get()));
    EXPECT_EQ(msg, golden(c.file));
    std::string why;
    EXPECT_TRUE(well_formed(msg, &why)) << why;
    // The builder takes the attachment texts over and leaves null pointers behind. An info can
    // therefore give its attachments to one message only, which is why the tests here make a new
    // one for each build.
    for (uint32_t i = 0; i < info->attachment_count; ++i) {
        EXPECT_EQ(info->attachments[i].name, nullptr);
        EXPECT_EQ(info->attachments[i].data_header, nullptr);
        EXPECT_EQ(info->attachments[i].data, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, Golden,
                         testing::Values(GoldenCase{"full.xml", false, 2}, GoldenCase{"inventory.xml", true, 2},
                                         GoldenCase{"no_attachments.xml", false, 0}),
                         [](const testing::TestParamInfo<GoldenCase> &i) {
                             // Test names can't contain a dot, so "full.xml" becomes "full".
                             std::string n = i.param.file;
                             return n.substr(0, n.find('.'));
                         });

// Element names in document order, each with its count; what lies inside
// the attachments container counts as the container.
void collect(xmlNode *node, std::map<std::string, int> &names) {
    for (xmlNode *n = node; n != nullptr; n = n->next) {
        // The line breaks between elements are text nodes and are passed over.
        if (n->type != XML_ELEMENT_NODE) continue;
        const std::string name = reinterpret_cast<const char *>(n->name);
        // The parser keeps the namespace prefix apart from the name, so ch:SiteId is counted as
        // SiteId.
        ++names[name];
        if (name != "Attachments") collect(n->children, names);
    }
}

std::map<std::string, int> element_names(const std::string &doc) {
    std::map<std::string, int> names;
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "m.xml", nullptr, XML_PARSE_NONET);
    // A document that doesn't parse gives an empty map, and xmlFreeDoc accepts null.
    if (d != nullptr) collect(xmlDocGetRootElement(d), names);
    xmlFreeDoc(d);
    return names;
}

// Walks the limit down a byte at a time until the builder gives no message. The last limit that
// worked is then the minimum, and one byte less must be refused with that same number in the log.
// Elements inside the attachments aren't counted on their own, since they may go along with their
// container.
TEST_F(XmlMsg, EveryLimitFromTheTotalDownKeepsTheRequiredParts) {
    const std::set<std::string> optional = {"CustomerId",         "SiteId",        "ContractId",
                                            "ContactPhoneNumber", "StreetAddress", "VUZID", "Attachments"};
    const std::string full = take(ch_build_xml_msg(make_notify_info().get()));
    const std::map<std::string, int> all = element_names(full);
    ch_set_debug_flag(0);
    size_t minimum = full.size();
    std::string smallest;
    // Stops before 0, which would mean no limit and give the full message again.
    for (size_t limit = full.size(); limit > 0; --limit) {
        // The ids are part of the message, so a counter that kept rising would gain digits and
        // change the length from one limit to the next.
        ch_msg_set_id_counter(0);
        NotifyInfo info = make_notify_info();
        info->msg_size_limit = static_cast<uint32_t>(limit);
        char *m = ch_build_xml_msg(info.get());
        if (m == nullptr) break;
        const std::string msg = take(m);
        minimum = limit;
        smallest = msg;
        ASSERT_LE(msg.size(), limit);
        std::string why;
        ASSERT_TRUE(well_formed(msg, &why)) << "limit " << limit << ": " << why;
        std::map<std::string, int> names = element_names(msg);
        for (const auto &[name, n] : all) {
            if (optional.count(name) == 0) {
                // Looking up a missing name adds it with a count of 0, so an element that was lost
                // fails here as well as one that lost some of its copies.
                ASSERT_EQ(names[name], n) << name << " at limit " << limit;
            }
        }
    }
    ch_set_debug_flag(CH_DBG_ERROR);
    // At the minimum every optional part is gone, the outputs included.
    const std::map<std::string, int> least = element_names(smallest);
    for (const std::string &name : optional) EXPECT_EQ(least.count(name), 0u) << name;
    // This text comes from a command output and not from an element name, so the check on names
    // would not notice it.
    EXPECT_EQ(smallest.find("uptime"), std::string::npos);
    EXPECT_LT(minimum, full.size());

    NotifyInfo below = make_notify_info();
    below->msg_size_limit = static_cast<uint32_t>(minimum - 1);
    TraceCapture trace(CH_DBG_TRACE | CH_DBG_ERROR);
    EXPECT_EQ(ch_build_xml_msg(below.get()), nullptr);
    EXPECT_TRUE(trace.contains("is smaller than minimum message length(" + std::to_string(minimum) + ")"));
}

// Shows the order in which parts give way. One byte too few costs just the last output; with no
// room for the attachments, the whole container goes and the optional fields ahead of it stay.
TEST_F(XmlMsg, OutputsGoLastFirstThenTheAttachmentsWhole) {
    const std::string full = take(ch_build_xml_msg(make_notify_info().get()));
    EXPECT_LT(full.find("show version"), full.find("show environment"));
    // One byte short: only the last output goes.
    NotifyInfo info = make_notify_info();
    // This message has other ids than the first, M2 and G3 in place of M0 and G1, but they are as
    // long, so the size of the first still serves as the measure.
    info->msg_size_limit = static_cast<uint32_t>(full.size() - 1);
    const std::string cut = take(ch_build_xml_msg(info.get()));
    EXPECT_TRUE(well_formed(cut));
    EXPECT_NE(cut.find("uptime is 3 days"), std::string::npos);
    // The name and the CDATA markers around a dropped output stay, so its data element is empty
    // but still there.
    EXPECT_NE(cut.find("<aml-block:Name>show environment</aml-block:Name>\n<aml-block:Data encoding=\"plain\">\n"
                       "<![CDATA[]]></aml-block:Data>"),
              std::string::npos);
    // Room for everything but the attachments: the container goes whole,
    // the optional parts before it stay.
    ch_msg_set_id_counter(0);
    const std::string bare = take(ch_build_xml_msg(make_notify_info(false, 0).get()));
    // The two messages are compared as text here, not just by length, so their ids must start from
    // the same number.
    ch_msg_set_id_counter(0);
    NotifyInfo small = make_notify_info();
    small->msg_size_limit = static_cast<uint32_t>(bare.size());
    EXPECT_EQ(take(ch_build_xml_msg(small.get())), bare);
}

TEST_F(XmlMsg, OutputsPastTheLimitStillCountInFullInTheTrace) {
    // Outputs whose safe form is shorter and longer than they are.
    auto with_outputs = [] {
        // Built anew on each call, as a build takes the texts away. The first output is 12000
        // bytes and 6000 once its control bytes are gone; the second is 6000 and grows to 30000,
        // with 15 bytes for each end marker. Neither safe form fits in 5000.
        NotifyInfo info = make_notify_info(false, 0);
        std::string dropped, split;
        for (int i = 0; i < 3000; ++i) dropped += "ab\x01\x02";
        for (int i = 0; i < 2000; ++i) split += "]]>";
        add_attachment(info.get(), "show tech", dropped);
        add_attachment(info.get(), "show log", split);
        return info;
    };
    ch_msg_set_id_counter(0);
    const std::string full = take(ch_build_xml_msg(with_outputs().get()));
    ch_msg_set_id_counter(0);
    NotifyInfo limited = with_outputs();
    limited->msg_size_limit = 5000;
    TraceCapture trace(CH_DBG_TRACE | CH_DBG_ERROR);
    const std::string msg = take(ch_build_xml_msg(limited.get()));
    EXPECT_NE(msg.find("<aml-block:Name>show log</aml-block:Name>\n<aml-block:Data encoding=\"plain\">\n"
                       "<![CDATA[]]></aml-block:Data>"),
              std::string::npos);
    // The length expected in the trace is that of the message built without a limit, so it counts
    // the safe form of both outputs although neither of them is written.
    const std::string length = std::to_string(full.size());
    EXPECT_TRUE(trace.contains("total needed=" + length + ", allowed=5000)"));
    EXPECT_TRUE(trace.contains("less than current message total length required (" + length + ")."));
}

TEST_F(XmlMsg, HostileValuesStayWellFormed) {
    NotifyInfo info = make_notify_info();
    set(info->event.type, "a<b&c");
    set(info->event.subtype, "</ch:SubType>");
    set(info->event.description, std::string("desc <x>\x01\x02 \xff\xfe" " end"));
    set(info->block_type, "http://x/\"<type>");
    set(info->system_name, "\xc3\x28\xa0\xa1");
    set(info->sys_info.serial_number, "S<1>&\"");
    set(info->config.street_addr, "\x1b[31m red");
    // The info owns its texts on the heap, so the old one is freed and the new one has to be a
    // heap copy too.
    std::free(info->attachments[0].name);
    info->attachments[0].name = strdup("show <run> & \"x\"");
    std::string binary;
    // Gives every byte from 1 to 255 and then starts again, as index 254 gives 255 and index 255
    // gives 1. Zero is left out because it would end the string.
    for (int i = 0; i < 512; ++i) binary += static_cast<char>(i % 255 + 1);
    std::free(info->attachments[0].data);
    info->attachments[0].data = dup("before ]]> middle ]]]]> after" + binary);
    const std::string msg = take(ch_build_xml_msg(info.get()));
    std::string why;
    ASSERT_TRUE(well_formed(msg, &why)) << why << "\n" << msg;
    EXPECT_NE(msg.find("<ch:Type>a&lt;b&amp;c</ch:Type>"), std::string::npos);
    // The two control bytes are dropped without a trace, while the two bytes that aren't valid
    // UTF-8 each become a question mark.
    EXPECT_NE(msg.find("<ch:MessageDescription>desc &lt;x&gt; ?? end</ch:MessageDescription>"), std::string::npos);
    EXPECT_NE(msg.find("<aml-block:Name>show &lt;run&gt; &amp; &quot;x&quot;</aml-block:Name>"), std::string::npos);
    // An end marker is split by closing the section after its two brackets and opening a new one
    // before the ">". With four brackets in the value the first two are plain text, so six appear
    // in a row.
    EXPECT_NE(msg.find("before ]]]]><![CDATA[> middle ]]]]]]><![CDATA[> after"), std::string::npos);
    // The serial number is also part of the message id and must be escaped there too.
    EXPECT_NE(msg.find("<aml-session:MessageId>M0:S&lt;1&gt;&amp;&quot;:6B2648BC</aml-session:MessageId>"),
              std::string::npos);
}

TEST_F(XmlMsg, EmptyNotifyInfoAndBrokenClockStillGiveADocument) {
    // Every pointer is null and every count is 0, so each field goes through its missing-value
    // path.
    NotifyInfo info(static_cast<ch_notify_info *>(std::calloc(1, sizeof(ch_notify_info))));
    ch_msg_set_clock([](struct timespec *) { return -1; });
    TraceCapture trace(CH_DBG_TRACE | CH_DBG_ERROR);
    const std::string msg = take(ch_build_xml_msg(info.get()));
    // Put back before the checks, because a failing ASSERT leaves the test at once and the broken
    // clock would stay.
    ch_msg_set_clock(fixed_clock);
    std::string why;
    ASSERT_TRUE(well_formed(msg, &why)) << why << "\n" << msg;
    EXPECT_NE(msg.find("<aml-session:MessageId></aml-session:MessageId>"), std::string::npos);
    EXPECT_NE(msg.find("<aml-block:CreationDate>NO_TIME_INFO</aml-block:CreationDate>"), std::string::npos);
    EXPECT_NE(msg.find("<ch:CallHome xmlns:ch="), std::string::npos);
    EXPECT_EQ(msg.find("Attachments"), std::string::npos);
    EXPECT_TRUE(trace.contains("Unable to get current time to form unique XML ID"));
}

TEST_F(XmlMsg, AttachmentWithoutOutputIsAnEmptyDataElement) {
    NotifyInfo info = make_notify_info(false, 0);
    // The one attachment has a null name, header and data, which must give empty elements and not
    // a missing attachment.
    info->attachments = static_cast<ch_msg_attachment *>(std::calloc(1, sizeof(ch_msg_attachment)));
    info->attachment_count = 1;
    const std::string msg = take(ch_build_xml_msg(info.get()));
    EXPECT_TRUE(well_formed(msg));
    EXPECT_NE(msg.find("<aml-block:Name></aml-block:Name>\n<aml-block:Data encoding=\"plain\">\n<![CDATA[]]>"
                       "</aml-block:Data>\n"),
              std::string::npos);
}

TEST_F(XmlMsg, ExtraContentEndsTheCallHomeElementUnchanged) {
    NotifyInfo info = make_notify_info(false, 0);
    // This text is markup already, so it goes in as it stands: escaping it again would turn
    // "&amp;" into "&amp;amp;".
    info->content_epilog = strdup("<ds:Request xmlns:ds=\"urn:x\">a &amp; b</ds:Request>\n");
    const std::string msg = take(ch_build_xml_msg(info.get()));
    EXPECT_TRUE(well_formed(msg));
    EXPECT_NE(msg.find("</ch:Device>\n<ds:Request xmlns:ds=\"urn:x\">a &amp; b</ds:Request>\n</ch:CallHome>\n"),
              std::string::npos);
}

// "M<n>:" or "G<n>:" of each id in a message.
std::string id_of(const std::string &msg, const char *tag) {
    // Returns the whole text of the first such element, or an empty string when there is none.
    // Values are escaped, so the next "<" is sure to be the closing tag.
    const std::string open = std::string("<") + tag + ">";
    const size_t a = msg.find(open);
    if (a == std::string::npos) return "";
    const size_t b = msg.find('<', a + open.size());
    return msg.substr(a + open.size(), b - a - open.size());
}

TEST_F(XmlMsg, ThreadsBuildingAtOnceGetDistinctIds) {
    constexpr int kThreads = 64;
    // Sized before the threads start, so each thread writes its own slots and needs no lock. The
    // results are read only after all threads have been joined.
    std::vector<std::string> messages(kThreads), groups(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            NotifyInfo info = make_notify_info();
            const std::string msg = take(ch_build_xml_msg(info.get()));
            messages[i] = id_of(msg, "aml-session:MessageId");
            groups[i] = id_of(msg, "aml-block:GroupId");
        });
    }
    for (auto &t : threads) t.join();
    std::set<std::string> counters;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(messages[i].substr(0, 1), "M");
        ASSERT_EQ(groups[i].substr(0, 1), "G");
        // Takes what lies between the letter and the first colon, so "M7F:" gives "7F". Message
        // and group ids draw on one counter and go into one set, where a number given out twice
        // would leave fewer than the 128 expected.
        counters.insert(messages[i].substr(1, messages[i].find(':') - 1));
        counters.insert(groups[i].substr(1, groups[i].find(':') - 1));
    }
    EXPECT_EQ(counters.size(), 2u * kThreads);  // every number once: 0 to 7F
    EXPECT_EQ(counters.count("7F"), 1u);
}

}  // namespace
