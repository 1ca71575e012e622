// A signature run's messages: the message context the clone step fills, the
// description, subject and recipients of each action, and the real delivery
// of what an action collected to loopback HTTP(S) and SMTP servers.
#include <wob/ch_pf_ops.h>
#include <wob/ch_util.h>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "ds/alloc.h"
#include "ds/msg/action_do.h"
#include "ds/msg/ch_fill.h"
#include "ds/msg/msg_action.h"
#include "ds/queue_range.h"
#include "ds/run/action_clone.h"
#include "ds/run/action_run.h"
#include "ds/vars/var_ops.h"
#include "http_server.h"
#include "msg_case.h"
#include "nos_standin.h"
#include "smtp_sink.h"
#include "trace_capture.h"
#include "vars_fixture.h"

namespace {

using namespace wob::ds::test;
using wob::pf::test::HttpServer;
using wob::pf::test::SinkMail;
using wob::pf::test::SmtpSink;
using wob::pf::test::Tls;
using wob::test::TraceCapture;

// The name the program itself puts into subjects, read at run time so that the expected texts fit
// any host.
std::string host_name() {
    char name[256];
    ch_get_system_name(name);
    return name;
}

// An output record as the element run leaves it: one slot per pair, an
// empty name and text standing for a slot not filled.
struct Outputs {
    ds_action_output_t out{};
    Outputs(std::initializer_list<std::pair<std::string, std::string>> list) {
        const std::vector<std::pair<std::string, std::string>> slots(list);
        // Capacity counts the slots, count below those that are filled. The attachments later
        // follow the capacity, so an empty slot keeps its place.
        out.capacity = static_cast<uint32_t>(slots.size());
        // One slot more than needed, so that calloc is not asked for zero bytes when the list is
        // empty. The zeroed memory leaves unfilled slots with null name and text.
        out.slots = static_cast<ds_action_output_slot_t *>(std::calloc(slots.size() + 1, sizeof *out.slots));
        for (size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].first.empty()) continue;
            out.slots[i].name = strdup(slots[i].first.c_str());
            out.slots[i].text = strdup(slots[i].second.c_str());
            ++out.count;
        }
    }
    ~Outputs() {
        // Goes over the capacity, not the count, because a filled slot may come after an empty
        // one. Freeing a null text does nothing.
        for (uint32_t i = 0; i < out.capacity; ++i) {
            std::free(out.slots[i].name);
            std::free(out.slots[i].text);
        }
        std::free(out.slots);
    }
    // A copy would free the same slots a second time.
    Outputs(const Outputs &) = delete;
    Outputs &operator=(const Outputs &) = delete;
};

// --- the message context ---

struct FillCase {
    const char *name;
    uint16_t transport;
    bool mail_server;
    uint32_t contexts;
    const char *subtype;
    // "U" just marks that a URL is expected; the real one is known only when the server has
    // started.
    const char *url_list;        // null: none
    const char *recipient_list;  // null: none
};

TEST(MsgFill, ProfileEventAndSendInfoAsTheRunSendsThem) {
    run_msg_case([] {
        HttpServer http;
        // Each profile gets a URL and two mail addresses, and the transport decides which of them
        // are passed on. Mail without a configured server gives no recipients. The addresses are
        // given as b, a and expected as a, b. More than one context turns the subtype's second
        // part into "multi-events".
        const std::vector<FillCase> cases = {
            {"http only, one event", CH_TRANSPORT_HTTP, true, 1, "12:syslog", "U", nullptr},
            {"http only, three events", CH_TRANSPORT_HTTP, false, 3, "12:multi-events", "U", nullptr},
            {"mail without server", CH_TRANSPORT_EMAIL, false, 1, "12:syslog", nullptr, nullptr},
            {"mail with server", CH_TRANSPORT_EMAIL, true, 1, "12:syslog", nullptr, "a@x.net,b@x.net,"},
            {"both", CH_TRANSPORT_EMAIL | CH_TRANSPORT_HTTP, true, 2, "12:multi-events", "U",
             "a@x.net,b@x.net,"},
        };
        const std::string url = http.url("/ds");
        for (const FillCase &c : cases) {
            SCOPED_TRACE(c.name);
            // Configuration is changed under the database lock, and each case clears the mail
            // servers left by the one before.
            lock_database();
            make_sig_profile(SigProfile{}
                                 .named(c.name)
                                 .via(c.transport)
                                 .in(CH_MSG_FORMAT_LONG_TEXT)
                                 .to_urls({url})
                                 .to_mails({"b@x.net", "a@x.net"}));
            clear_mail_servers();
            if (c.mail_server) add_mail_server("127.0.0.1:25");
            set_from_addr("from@x.net");
            unlock_database();

            TraceCapture trace;
            Copy copy("12", c.contexts);
            timespec before{};
            clock_gettime(CLOCK_REALTIME, &before);
            ASSERT_EQ(copy.fill(), 0);
            const ch_notify_info &info = *copy.info();
            EXPECT_STREQ(info.event.type, "diagnostic-signature");
            EXPECT_STREQ(info.event.subtype, c.subtype);
            EXPECT_GE(info.event.publish_time.tv_sec, before.tv_sec);
            EXPECT_TRUE(trace.contains(std::string("Collect fake event info as event <diagnostic-signature, ") +
                                       c.subtype + ">"));
            EXPECT_EQ(info.msg_format, static_cast<uint32_t>(CH_MSG_FORMAT_LONG_TEXT));
            EXPECT_STREQ(info.send_info.profile_name, c.name);
            // The list form puts a comma after each URL, the last included.
            const std::string want_urls = c.url_list != nullptr ? url + "," : "";
            EXPECT_EQ(info.send_info.url_list != nullptr ? info.send_info.url_list : "", want_urls);
            EXPECT_STREQ(info.send_info.recipient_list != nullptr ? info.send_info.recipient_list : "",
                         c.recipient_list != nullptr ? c.recipient_list : "");
            // The statistics key of every signature message.
            ch_stats_key key{};
            // The key is compared as raw bytes, so it starts zeroed, and the fields not set here
            // must be zero in the context too. Its event type has a capital D, unlike the event's
            // own.
            std::strcpy(key.event_type, "Diagnostic-signature");
            key.subscribed_type = 1;
            EXPECT_EQ(std::memcmp(&info.send_info.stats_key, &key, sizeof key), 0);
            EXPECT_EQ(std::memcmp(info.send_info.mail_servers, info.config.mail_servers,
                                  sizeof info.send_info.mail_servers), 0);
            EXPECT_STREQ(info.send_info.from_addr, "from@x.net");
            // Points at the last characters of the block type, so a prefix before the event type
            // is allowed.
            EXPECT_STREQ(info.block_type + std::strlen(info.block_type) - std::strlen("diagnostic-signature"),
                         "diagnostic-signature");
            EXPECT_STREQ(info.tag_prefix, "ch");
            EXPECT_STREQ(info.anonymous_marker, "");
            // What the actions set stays empty.
            EXPECT_STREQ(info.send_info.subject, "");
            // These belong to a single action, which sets them before sending and clears them
            // afterwards.
            EXPECT_STREQ(info.event.description, "");
            EXPECT_EQ(info.attachment_count, 0u);
        }
    });
}

TEST(MsgFill, SystemInformationIsReadOnlyOutsideTheLock) {
    run_msg_case([] {
        lock_database();
        make_sig_profile(SigProfile{});
        unlock_database();
        Copy copy("7", 1);
        {
            TraceCapture trace;
            // SigRun makes this call with the database locked and reads the system information
            // after the unlock. The trace must therefore show that the fill does not read it.
            ASSERT_EQ(copy.fill(), 0);
            EXPECT_FALSE(trace.contains("get system info"));
        }
        const ch_pf_sys_info zero{};
        EXPECT_EQ(std::memcmp(&copy.info()->sys_info, &zero, sizeof zero), 0);
        call_home_ds_ch_sys_info_fill(copy.p);
        // Zeroed first so that padding bytes compare equal in memcmp.
        ch_pf_sys_info want{};
        ch_pf_get_sys_info(&want);
        EXPECT_EQ(std::memcmp(&copy.info()->sys_info, &want, sizeof want), 0);
        // Guards against a comparison of two empty records, which would prove nothing.
        EXPECT_NE(std::memcmp(&want, &zero, sizeof zero), 0);
    });
}

TEST(MsgFill, AnonymousProfileGoesOutAnonymously) {
    run_msg_case([] {
        lock_database();
        make_sig_profile(SigProfile{}.anon());
        unlock_database();
        Copy copy("7", 1);
        ASSERT_EQ(copy.fill(), 0);
        EXPECT_EQ(copy.info()->anonymous, 1);
        EXPECT_STREQ(copy.info()->anonymous_marker, "anonymous");
        EXPECT_STREQ(copy.info()->system_name, "anonymous");
        // The contact address in the message's configuration must be replaced too, not the system
        // name alone.
        EXPECT_STRNE(copy.info()->config.contact_email, "ops@example.net");
    });
}

TEST(MsgFill, LongIdAndTypeAreCutAndARemovedProfileFillsNothing) {
    run_msg_case([] {
        lock_database();
        make_sig_profile(SigProfile{}.to_urls({"http://127.0.0.1:1/"}));
        unlock_database();
        {
            // The event type has 31 characters. "12345678:" takes 9 of the subtype's 31, so 22
            // remain and the type ends at "v".
            Copy copy("12345678", 1, "abcdefghijklmnopqrstuvwxyz01234");
            ASSERT_EQ(copy.fill(), 0);
            EXPECT_STREQ(copy.info()->event.subtype, "12345678:abcdefghijklmnopqrstuv");
        }
        lock_database();
        remove_profile("dsprof");
        unlock_database();
        TraceCapture trace;
        Copy copy("12", 1);
        // With its profile gone the fill returns 18, and the event type, URL list and statistics
        // key stay empty.
        EXPECT_EQ(copy.fill(), 18);
        EXPECT_TRUE(trace.contains("DS profile \"dsprof\" not found"));
        EXPECT_STREQ(copy.info()->event.type, "");
        EXPECT_EQ(copy.info()->send_info.url_list, nullptr);
        EXPECT_STREQ(copy.info()->send_info.stats_key.event_type, "");
    });
}

// --- description, subject and recipients ---

TEST(MsgText, DescriptionNamesTagIdAndEvent) {
    struct Case {
        uint32_t contexts;
        const char *etag;
        const char *want;
    };
    // One context gives tag, id and the event's description. Several give "multi-events" and a
    // fixed text in place of the descriptions. None leaves the tag and the text empty but keeps
    // both colons.
    for (const Case &c : {Case{1, "e1", "e1:12:event 0"}, Case{3, "", "multi-events:12:Multi-event"},
                          Case{0, "", ":12:"}}) {
        ds_cb_notify_t copy{};
        std::strcpy(copy.ds_id, "12");
        std::vector<ch_em_event_ctx_info> ctx(c.contexts);
        for (uint32_t i = 0; i < c.contexts; ++i)
            std::snprintf(ctx[i].event.description, sizeof ctx[i].event.description, "event %u", i);
        std::strcpy(copy.etag, c.contexts > 1 ? "multi-events" : c.etag);
        copy.ctx = ctx.data();
        copy.ctx_count = c.contexts;
        // The build gets no size, so the buffer must have the 256 bytes it may fill: 255
        // characters and the NUL.
        char out[256];
        ds_action_msg_desc_build(&copy, out);
        EXPECT_STREQ(out, c.want);
    }
    // A full event description is cut to 255 characters in all.
    ds_cb_notify_t copy{};
    std::strcpy(copy.ds_id, "12345678");
    std::strcpy(copy.etag, "tag");
    ch_em_event_ctx_info ctx{};
    // The description has no terminator, so the cut must come from the length limit.
    std::memset(ctx.event.description, 'd', sizeof ctx.event.description);
    copy.ctx = &ctx;
    copy.ctx_count = 1;
    char out[256];
    ds_action_msg_desc_build(&copy, out);
    // "tag:12345678:" is 13 characters, which leaves 242 for the description.
    EXPECT_EQ(std::string(out), "tag:12345678:" + std::string(255 - 13, 'd'));
}

TEST(MsgText, SubjectTable) {
    const std::string host = host_name(), long_subject(200, 's');
    struct Case {
        const char *subject, *sr;
        uint8_t anonymous;
        uint16_t privacy;
        std::string want;
    };
    // A service number goes first, with " - " after it; null and empty both mean none. A null or
    // empty subject gives the default one, whose host name is hidden for an anonymous message:
    // "anonymous", or "XXXXXX" when the privacy level is 2 as well. Line breaks, tabs and the DEL
    // character each become one space, so "\r\n" gives two.
    const std::vector<Case> cases = {
        {"S", "9", 0, 0, "9 - S"},
        {nullptr, "123", 0, 0, "123 - CLI output attached from " + host},
        {"", "123", 0, 0, "123 - CLI output attached from " + host},
        {"Data from R1", nullptr, 0, 0, "Data from R1"},
        {"Data from R1", "", 0, 0, "Data from R1"},
        {nullptr, nullptr, 0, 0, "CLI output attached from " + host},
        {nullptr, nullptr, 1, 0, "CLI output attached from anonymous"},
        {nullptr, "5", 1, 2, "5 - CLI output attached from XXXXXX"},
        {long_subject.c_str(), nullptr, 0, 0, std::string(127, 's')},
        // Line breaks of expanded values never reach the mail's headers.
        {"up\r\nBcc: evil@z.net", "7\n8", 0, 0, "7 8 - up  Bcc: evil@z.net"},
        {"a\tb\x7f", nullptr, 0, 0, "a b "},
    };
    for (const Case &c : cases) {
        ch_notify_info info{};
        info.anonymous = c.anonymous;
        info.config.data_privacy_level = c.privacy;
        char out[128];
        // Filled with x so that a missing terminator shows up in the comparison.
        std::memset(out, 'x', sizeof out);
        ds_action_email_subject_build(&info, c.subject, c.sr, out);
        EXPECT_EQ(out, c.want) << (c.subject ? c.subject : "-") << " / " << (c.sr ? c.sr : "-");
    }
}

TEST(MsgText, RecipientsTakeTheListForm) {
    struct Case {
        const char *text;
        const char *want;  // null: no address
    };
    for (const Case &c : {Case{"a@x.net", "a@x.net,"}, Case{"a@x.net, b@y.net", "a@x.net,b@y.net,"},
                          Case{" \ta@x.net\t ,, , b@y.net ,", "a@x.net,b@y.net,"}, Case{"a@x.net,", "a@x.net,"},
                          Case{"", nullptr}, Case{" , ,\t", nullptr}, Case{",", nullptr}}) {
        char *list = ds_action_email_list_build(c.text);
        // EXPECT_STREQ takes two null pointers as equal, so the cases without an address need no
        // branch.
        EXPECT_STREQ(list, c.want) << '"' << c.text << '"';
        std::free(list);
    }
    EXPECT_EQ(ds_action_email_list_build(nullptr), nullptr);
    EXPECT_FALSE(ds_action_email_addr_present(nullptr));
    EXPECT_FALSE(ds_action_email_addr_present(" ,\t,"));
    // Text between the commas is enough; the form of the address is not judged.
    EXPECT_TRUE(ds_action_email_addr_present(", a"));
}

// --- attachments and delivery ---

TEST(MsgAttach, OnePerSlotWithTheDataHeader) {
    Outputs outputs({{"show version", "v1\n"}, {"", ""}, {"more flash:a.txt", "file"}});
    ch_notify_info info{};
    ASSERT_EQ(ds_action_msg_attachment_info_fill(&info, &outputs.out), 0);
    // Three attachments for two filled slots: the empty slot becomes one without name and data but
    // with the data header.
    ASSERT_EQ(info.attachment_count, 3u);
    EXPECT_STREQ(info.attachments[0].name, "show version");
    EXPECT_STREQ(info.attachments[0].data, "v1\n");
    EXPECT_EQ(info.attachments[1].name, nullptr);
    EXPECT_EQ(info.attachments[1].data, nullptr);
    EXPECT_STREQ(info.attachments[2].name, "more flash:a.txt");
    for (uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(info.attachments[i].data_header, CH_MSG_DATA_HEADER);
    // Copies: the slots keep their own texts.
    EXPECT_NE(info.attachments[0].name, outputs.out.slots[0].name);
    // Name, header and data of each attachment are separate allocations, and so is the array.
    for (uint32_t i = 0; i < 3; ++i) {
        std::free(info.attachments[i].name);
        std::free(info.attachments[i].data_header);
        std::free(info.attachments[i].data);
    }
    std::free(info.attachments);

    Outputs none({});
    ch_notify_info empty{};
    EXPECT_EQ(ds_action_msg_attachment_info_fill(&empty, &none.out), 0);
    EXPECT_EQ(empty.attachments, nullptr);

    TraceCapture trace;
    wob::ds::fail_allocations_after(0);
    ch_notify_info failed{};
    // A failure to allocate returns 2 and leaves neither an array nor a count behind.
    EXPECT_EQ(ds_action_msg_attachment_info_fill(&failed, &outputs.out), 2);
    wob::ds::fail_allocations_after(-1);
    EXPECT_EQ(failed.attachments, nullptr);
    EXPECT_EQ(failed.attachment_count, 0u);
    EXPECT_TRUE(trace.contains("No memory for attachment info"));
}

struct Attachment {
    std::string name, data;
    bool operator==(const Attachment &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Attachment &a) { return os << a.name << "=" << a.data; }

// Looks at direct children and takes the first with that name. A missing element and an empty one
// both give "".
std::string child_text(xmlNode *node, const char *name) {
    for (xmlNode *c = node->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(c->name), name) == 0) {
            // libxml2 returns a new string, with entities resolved, that must be freed with
            // xmlFree.
            xmlChar *t = xmlNodeGetContent(c);
            std::string s = t != nullptr ? reinterpret_cast<char *>(t) : "";
            xmlFree(t);
            return s;
        }
    return "";
}

// Depth first, in document order, over the node, its following siblings and what is below them.
// Matches are appended, so a caller that reuses the vector clears it first.
void find_all(xmlNode *node, const char *name, std::vector<xmlNode *> &out) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0)
            out.push_back(node);
        find_all(node->children, name, out);
    }
}

// The parts of a posted XML message the signature's action decides.
struct Posted {
    bool parsed = false;
    std::string type, subtype, description, severity;
    std::vector<Attachment> attachments;
};

Posted read_posted(const std::string &body) {
    Posted p;
    // XML_PARSE_NONET keeps the parser from fetching anything over the network.
    xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "m.xml", nullptr, XML_PARSE_NONET);
    if (doc == nullptr) return p;
    p.parsed = true;
    xmlNode *root = xmlDocGetRootElement(doc);
    std::vector<xmlNode *> found;
    find_all(root, "Event", found);
    if (!found.empty()) {
        p.type = child_text(found[0], "Type");
        p.subtype = child_text(found[0], "SubType");
    }
    found.clear();
    find_all(root, "CallHome", found);
    if (!found.empty()) p.description = child_text(found[0], "MessageDescription");
    found.clear();
    find_all(root, "Header", found);
    // Not each Header has to carry a severity; the last non-empty one is kept.
    for (xmlNode *h : found)
        if (std::string s = child_text(h, "Severity"); !s.empty()) p.severity = s;
    found.clear();
    // Each Data element must hold at least its leading newline, since substr(1) throws on an empty
    // string.
    find_all(root, "Attachment", found);
    // The data element holds its header's newline, then the output.
    for (xmlNode *a : found) p.attachments.push_back({child_text(a, "Name"), child_text(a, "Data").substr(1)});
    xmlFreeDoc(doc);
    return p;
}

// A loopback HTTP server and SMTP sink, and the signature profile p sending
// to the one (its URL added) and mailing through the other.
struct Servers {
    HttpServer http;
    SmtpSink sink;
    explicit Servers(SigProfile p = SigProfile{}) {
        // The ASSERT macros return from the function and cannot be used in a constructor, hence
        // EXPECT.
        EXPECT_TRUE(sink.started());
        // The URL is known once the server runs, so it is added here, before the profile is made.
        p.urls.push_back(http.url());
        lock_database();
        make_sig_profile(p);
        add_mail_server(sink.server());
        unlock_database();
    }
};

TEST(MsgSend, XmlToEveryUrlOfTheProfileWithTheOutputsAttached) {
    run_msg_case([] {
        // One plain and one TLS server show that a single send reaches both kinds of URL.
        HttpServer plain, tls(Tls::kTrusted);
        lock_database();
        make_sig_profile(SigProfile{}.to_urls({plain.url("/a"), tls.url("/b")}));
        unlock_database();
        Copy copy("12", 1);
        ASSERT_EQ(copy.fill(), 0);
        ch_notify_info *info = copy.info();
        // An action sets these two before it sends; here the test does it in the action's place.
        std::strcpy(info->event.description, "e1:12:event 0");
        info->event.severity = 5;
        // The text has characters that XML must escape, and the empty slot checks that positions
        // are kept.
        Outputs outputs({{"show version", "V 1.0 & <x>\n"}, {"", ""}, {"more flash:a", "file text"}});

        ASSERT_EQ(ds_action_ch_msg_send(info, &outputs.out), 0);
        // The send leaves no attachments or body behind, so the context can serve the next action.
        EXPECT_EQ(info->attachments, nullptr);
        EXPECT_EQ(info->attachment_count, 0u);
        EXPECT_EQ(info->send_info.msg_body, nullptr);
        for (const HttpServer *s : {&plain, &tls}) {
            const auto reqs = s->requests();
            ASSERT_EQ(reqs.size(), 1u);
            const Posted p = read_posted(reqs[0].body);
            ASSERT_TRUE(p.parsed) << reqs[0].body;
            EXPECT_EQ(p.type, "diagnostic-signature");
            EXPECT_EQ(p.subtype, "12:syslog");
            EXPECT_EQ(p.description, "e1:12:event 0");
            EXPECT_EQ(p.severity, "5");
            EXPECT_EQ(p.attachments, (std::vector<Attachment>{{"show version", "V 1.0 & <x>\n"},
                                                              {"", ""},
                                                              {"more flash:a", "file text"}}));
        }
        // Counted under the signature's key, HTTP transport, subscribed type 1.
        bool counted = false;
        // Two deliveries of one message count as two successes, one for each URL.
        for (const ch_stats_entry &e : stats_of("dsprof"))
            if (std::string(e.key.event_type) == "Diagnostic-signature") {
                EXPECT_EQ(e.key.subscribed_type, 1);
                EXPECT_EQ(e.key.transport_method, CH_TRANSPORT_HTTP);
                EXPECT_EQ(e.success, 2u);
                counted = true;
            }
        EXPECT_TRUE(counted);
    });
}

TEST(MsgSend, UnbuildableMessageSendsNothing) {
    run_msg_case([] {
        HttpServer http;
        lock_database();
        make_sig_profile(SigProfile{}.to_urls({http.url()}));
        unlock_database();
        Copy copy("12", 1);
        ASSERT_EQ(copy.fill(), 0);
        copy.info()->msg_size_limit = 16;  // not even the envelope fits
        Outputs outputs({{"show version", "v"}});
        TraceCapture trace;
        // The failed build returns 1, and the attachments must still be gone from the context
        // afterwards.
        EXPECT_EQ(ds_action_ch_msg_send(copy.info(), &outputs.out), 1);
        EXPECT_TRUE(trace.contains("Fail to build msg"));
        EXPECT_EQ(copy.info()->attachments, nullptr);
        EXPECT_TRUE(http.requests().empty());
    });
}

TEST(MsgSend, LongTextProfilePostsText) {
    run_msg_case([] {
        HttpServer http;
        lock_database();
        make_sig_profile(SigProfile{}.in(CH_MSG_FORMAT_LONG_TEXT).to_urls({http.url()}));
        unlock_database();
        Copy copy("12", 1);
        ASSERT_EQ(copy.fill(), 0);
        Outputs outputs({{"show clock", "12:00:00 UTC"}});
        ASSERT_EQ(ds_action_ch_msg_send(copy.info(), &outputs.out), 0);
        const auto reqs = http.requests();
        ASSERT_EQ(reqs.size(), 1u);
        // rfind with position 0 can match at the very start alone, so this says that the body does
        // not begin as XML.
        EXPECT_EQ(reqs[0].body.rfind("<?xml", 0), std::string::npos);
        EXPECT_NE(reqs[0].body.find("show clock"), std::string::npos);
        EXPECT_NE(reqs[0].body.find("12:00:00 UTC"), std::string::npos);
    });
}

TEST(MsgSend, LongTextMailGoesOnlyToTheActionsAddresses) {
    run_msg_case([] {
        // The profile has a URL and a mail recipient of its own, so a message sent to either would
        // show up in the servers.
        Servers servers(SigProfile{}.via(CH_TRANSPORT_HTTP | CH_TRANSPORT_EMAIL).to_mails({"profile@x.net"}));
        const HttpServer &http = servers.http;
        const SmtpSink &sink = servers.sink;
        Copy copy("12", 1);
        ASSERT_EQ(copy.fill(), 0);
        ch_notify_info *info = copy.info();
        std::strcpy(info->send_info.subject, "9 - S");
        // Copied as strings, to compare the contents after the send has worked with its own
        // recipients.
        const std::string urls = info->send_info.url_list, recipients = info->send_info.recipient_list;
        Outputs outputs({{"show version", "V 1.0\n"}, {"", ""}});

        ASSERT_EQ(ds_action_emailto_msg_send(info, &outputs.out, " a@x.net ,b@y.net"), 0);
        EXPECT_TRUE(http.requests().empty());
        const std::vector<SinkMail> mails = sink.mails();
        ASSERT_EQ(mails.size(), 1u);
        // One mail carries both addresses, trimmed of the blanks around them.
        EXPECT_EQ(mails[0].rcpt, (std::vector<std::string>{"a@x.net", "b@y.net"}));
        EXPECT_EQ(mails[0].header("Subject"), "9 - S");
        EXPECT_NE(mails[0].body.find("show version"), std::string::npos);
        EXPECT_NE(mails[0].body.find("V 1.0"), std::string::npos);
        // The run's own send info is untouched.
        EXPECT_EQ(info->send_info.url_list, urls);
        EXPECT_EQ(info->send_info.recipient_list, recipients);
        EXPECT_EQ(info->send_info.msg_body, nullptr);
        EXPECT_EQ(info->attachments, nullptr);

        // No address, or none left after trimming: nothing sent.
        EXPECT_EQ(ds_action_emailto_msg_send(info, &outputs.out, nullptr), 0);
        EXPECT_EQ(ds_action_emailto_msg_send(info, &outputs.out, " , "), 0);
        // Neither call counts as an error: the result is 0 and the sink still has the one earlier
        // mail.
        EXPECT_EQ(sink.mails().size(), 1u);
        // No memory for the recipients: 2, nothing sent.
        wob::ds::fail_allocations_after(0);
        EXPECT_EQ(ds_action_emailto_msg_send(info, &outputs.out, "a@x.net"), 2);
        wob::ds::fail_allocations_after(-1);
        EXPECT_EQ(sink.mails().size(), 1u);
    });
}

// --- the actions ---

// Signature 42 parsed from its action list, with a syslog event whose
// pattern puts what follows "mail to " into ds_to; and a run's copy for one
// such syslog line, made as the clone step makes it: the variable set from
// the line, the actions cloned, the variable cleared, the message context
// filled. The platform's commands go to the network-OS stand-in.
class SigRun {
public:
    // Holds the lock from the parse to the context fill; the system information is read after it
    // is released. The second argument is what the syslog line names after "mail to ", so a test
    // can put a text of its choice into ds_to.
    SigRun(const std::string &actions, const std::string &to = "ops@x.net") {
        lock_database();
        call_home_ds_sys_var_templates_create();
        info_ = vars::parse_signature(
            "42", el("EventSignature", el("SyslogPattern", "mail to (.*)$", " Var=\"ds_to\""),
                     " eTag=\"e1\" Type=\"syslog\"") +
                      el("ActionOrderedList", actions));
        EXPECT_EQ(call_home_ds_content_reparse(info_), 0);
        ds_event_sig_t *sig = &info_->content->event_sigs[0];
        // Gives the signature's first event entry the id of the copy's event, so that the two go
        // together when the variable is set.
        static_cast<ds_event_entry_t *>(qel_queue_peek_head(&sig->entries))->active.event_id = copy_.ctx[0].event_id;
        std::snprintf(copy_.ctx[0].event.description, sizeof copy_.ctx[0].event.description, "%s",
                      line(to).c_str());
        // Has to come before the cloning: the clones take the value that ds_to has at that moment.
        call_home_ds_syslog_evt_var_update(copy_.p, sig);
        for (const ds_action_t *a : wob::ds::in_queue<ds_action_t>(&info_->content->actions.queue)) {
            ds_action_t *clone = call_home_ds_action_entry_clone(a);
            EXPECT_NE(clone, nullptr);
            // Queued in the order of the action list, so action(n) finds the clones by their
            // position in the XML.
            qel_queue_enqueue(&copy_.p->actions.queue, clone);
        }
        // From here on ds_to is cleared, so what an action sends must come from its clone.
        call_home_ds_syslog_evt_var_unset(info_->content);
        EXPECT_EQ(call_home_ds_ch_fill(copy_.p, sig), 0);
        unlock_database();
        call_home_ds_ch_sys_info_fill(copy_.p);
        nos::install();
    }
    ~SigRun() {
        nos::uninstall();
        lock_database();
        call_home_ds_info_free(info_);
        unlock_database();
    }
    SigRun(const SigRun &) = delete;
    SigRun &operator=(const SigRun &) = delete;

    static std::string line(const std::string &to) { return "%MAIL-5-TO: mail to " + to; }
    ds_cb_notify_t *copy() { return copy_.p; }
    ch_notify_info *info() { return copy_.info(); }
    // Counts from 0; past the end the result is null.
    ds_action_t *action(size_t n) {
        size_t i = 0;
        for (ds_action_t *a : wob::ds::in_queue<ds_action_t>(&copy_.p->actions.queue))
            if (i++ == n) return a;
        return nullptr;
    }
    // Runs action n as the action list does, and checks that it cleared its
    // fields (a refused one never set them).
    int run(size_t n) {
        const int rc = call_home_ds_action_entry_do(copy(), action(n));
        EXPECT_STREQ(info()->service_number, "");
        EXPECT_STREQ(info()->event.description, "");
        // 1001 is the result for a refused value. An action refused early has not touched the
        // severity, so it is left unchecked then; otherwise it must be back at 1.
        if (rc != 1001) {
            EXPECT_EQ(info()->event.severity, 1u);
        }
        EXPECT_STREQ(info()->send_info.subject, "");
        EXPECT_EQ(info()->attachments, nullptr);
        return rc;
    }

private:
    Copy copy_{"42", 1};
    ds_info_t *info_ = nullptr;
};

std::vector<std::string> commands_run() {
    std::vector<std::string> out;
    for (const nos::Request &r : nos::log())
        if (r.kind == nos::Kind::Command) out.push_back(r.text);
    return out;
}

const std::string kCallhome = "CallhomeActionElement", kEmailto = "EmailtoActionElement";

TEST(MsgAction, CallhomeSendsToTheProfileThenMailsItsEmailTo) {
    run_msg_case([] {
        Servers servers(SigProfile{}.via(CH_TRANSPORT_HTTP | CH_TRANSPORT_EMAIL).to_mails({"profile@x.net"}));
        const HttpServer &http = servers.http;
        const SmtpSink &sink = servers.sink;
        // AttachToSR puts 123 at the head of the subject, and EmailTo mixes the variable with a
        // fixed address. "major" is expected as severity 5 in the message.
        SigRun run(el(kCallhome,
                   el("MsgSeverity", "major") + el("DataElement", "show version") + el("DataElement", "show clock"),
                   " AttachToSR=\"123\" EmailTo=\"$ds_to, b@y.net\""));
        nos::add({"show version", "V 1.0\n"});  // show clock answers nothing

        ASSERT_EQ(run.run(0), 0);
        EXPECT_EQ(commands_run(), (std::vector<std::string>{"show version", "show clock"}));
        const auto reqs = http.requests();
        ASSERT_EQ(reqs.size(), 1u);
        const Posted p = read_posted(reqs[0].body);
        EXPECT_EQ(p.description, "e1:42:" + SigRun::line("ops@x.net"));
        EXPECT_EQ(p.severity, "5");
        // The command without output still has its attachment.
        EXPECT_EQ(p.attachments, (std::vector<Attachment>{{"show version", "V 1.0\n"}, {"", ""}}));

        const std::string subject = "123 - CLI output attached from " + host_name();
        const std::vector<SinkMail> mails = sink.mails();
        // First the profile's own mail, in XML, then a second one in long text to the EmailTo
        // addresses. Both have the same subject.
        ASSERT_EQ(mails.size(), 2u);
        EXPECT_EQ(mails[0].rcpt, (std::vector<std::string>{"profile@x.net"}));
        EXPECT_EQ(mails[0].header("Subject"), subject);
        EXPECT_NE(mails[0].body.find("<?xml"), std::string::npos);
        EXPECT_EQ(mails[1].rcpt, (std::vector<std::string>{"ops@x.net", "b@y.net"}));
        EXPECT_EQ(mails[1].header("Subject"), subject);
        EXPECT_EQ(mails[1].body.find("<?xml"), std::string::npos);
        EXPECT_NE(mails[1].body.find("V 1.0"), std::string::npos);
    });
}

TEST(MsgAction, DescriptionSubjectAndWhatIsNotSent) {
    run_msg_case([] {
        Servers servers;
        const HttpServer &http = servers.http;
        const SmtpSink &sink = servers.sink;
        // Five actions, run below by position: 0 is CALLHOME, 1 to 3 are EMAILTO with a subject,
        // without an address and without a subject, and 4 is MSG. The commands show a to show d
        // tell which of them ran.
        SigRun run(el(kCallhome, el("MsgDescription", "mail for $ds_to") + el("DataElement", "show a")) +
                el(kEmailto, el("DestAddr", "$ds_to") + el("Subject", "S") + el("DataElement", "show b"),
                   " AttachToSR=\"9\"") +
                el(kEmailto, el("DataElement", "show c")) +
                el(kEmailto, el("DestAddr", "$ds_to") + el("DataElement", "show d")) +
                el("MsgActionElement", el("MessageElement", "hello")));

        // CALLHOME: the action's own description.
        ASSERT_EQ(run.run(0), 0);
        auto reqs = http.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(read_posted(reqs[0].body).description, "mail for ops@x.net");

        // EMAILTO: mail only, its subject and the service number first.
        ASSERT_EQ(run.run(1), 0);
        EXPECT_EQ(http.requests().size(), 1u);
        std::vector<SinkMail> mails = sink.mails();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].rcpt, (std::vector<std::string>{"ops@x.net"}));
        EXPECT_EQ(mails[0].header("Subject"), "9 - S");
        EXPECT_NE(mails[0].body.find("e1:42:" + SigRun::line("ops@x.net")), std::string::npos);

        // EMAILTO without destination: nothing run, nothing sent.
        {
            TraceCapture trace;
            ASSERT_EQ(run.run(2), 0);
            EXPECT_TRUE(trace.contains("no dest addr provided, won't do emailto action"));
        }
        // "show c" is missing because the destination is checked before the commands run.
        EXPECT_EQ(commands_run(), (std::vector<std::string>{"show a", "show b"}));

        // The default subject names the host.
        ASSERT_EQ(run.run(3), 0);
        mails = sink.mails();
        ASSERT_EQ(mails.size(), 2u);
        // EMAILTO without a subject uses "Data from", where CALLHOME uses "CLI output attached
        // from".
        EXPECT_EQ(mails[1].header("Subject"), "Data from " + host_name());

        // MSG: traced, nothing run or sent.
        TraceCapture trace;
        ASSERT_EQ(run.run(4), 0);
        EXPECT_TRUE(trace.contains("do ds \"msg\" action"));
        // Still show a, show b and show d, as MSG runs none.
        EXPECT_EQ(commands_run().size(), 3u);
        EXPECT_EQ(sink.mails().size(), 2u);
        EXPECT_EQ(http.requests().size(), 1u);
    });
}

TEST(MsgAction, ShortTextProfileRunsTheCommandsAndSendsNothing) {
    run_msg_case([] {
        HttpServer http;
        lock_database();
        make_sig_profile(SigProfile{}.in(CH_MSG_FORMAT_SHORT_TEXT).to_urls({http.url()}));
        unlock_database();
        SigRun run(el(kCallhome, el("DataElement", "show a"), " EmailTo=\"ops@x.net\""));
        TraceCapture trace;
        // The action still succeeds and its command runs: the format stops the sending, not the
        // action.
        ASSERT_EQ(run.run(0), 0);
        EXPECT_TRUE(trace.contains("\"callhome\" action not support short msg"));
        EXPECT_EQ(commands_run(), (std::vector<std::string>{"show a"}));
        EXPECT_TRUE(http.requests().empty());
    });
}

// A syslog line that makes the address something else (a second recipient,
// a command separator, a header break) is never mailed to; the action ends
// with 1001 and the trace names the variable, not the value.
TEST(MsgAction, RefusedAddressIsNeverMailed) {
    // One value for each way of turning an address into more: a semicolon, a comma, a line break
    // and a space.
    for (const char *hostile : {"x@y.net;reload", "x@y.net,evil@z.net", "x@y.net\r\nBcc: evil@z.net", "a b@y.net"}) {
        SCOPED_TRACE(hostile);
        run_msg_case([hostile] {
            Servers servers;
            const HttpServer &http = servers.http;
            const SmtpSink &sink = servers.sink;
            SigRun run(el(kEmailto, el("DestAddr", "$ds_to") + el("DataElement", "show a")) +
                        el(kCallhome, el("DataElement", "show b"), " EmailTo=\"$ds_to\""),
                    hostile);
            TraceCapture trace;
            // The address is checked before the commands, so the refusal leaves nothing run.
            EXPECT_EQ(run.run(0), 1001);
            EXPECT_TRUE(commands_run().empty());
            // The profile's message goes; the mail to the address does not.
            EXPECT_EQ(run.run(1), 1001);
            // In CALLHOME the refusal concerns the extra mail alone: the command runs and the
            // profile gets its message, yet the result is 1001.
            EXPECT_EQ(commands_run(), (std::vector<std::string>{"show b"}));
            EXPECT_EQ(http.requests().size(), 1u);
            // No mail got as far as the DATA command of SMTP.
            EXPECT_EQ(sink.data_commands(), 0);
            int refusals = 0;
            for (const auto &l : trace.lines())
                if (l.message.find("not admitted") != std::string::npos) {
                    ++refusals;
                    EXPECT_NE(l.message.find("value of ds var ds_to not admitted, not mailed"), std::string::npos);
                    EXPECT_EQ(l.message.find("y.net"), std::string::npos) << l.message;
                }
            // One refusal line for each of the two actions.
            EXPECT_EQ(refusals, 2);
        });
    }
}

}  // namespace
