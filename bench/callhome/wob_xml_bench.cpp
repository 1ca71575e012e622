// The call-home XML reader on the three kinds of text it reads (a persisted
// configuration with 100 profiles, a signature-sized file, a registration
// reply) against expat (streaming) and libxml2 (xmlReadMemory and a walk),
// each doing the same handler work: the text length and attribute count of
// the elements of interest. "memchr" is the floor: one pass for '<'.
#include <wob/fh_xml.h>

#include <benchmark/benchmark.h>

#if defined(QEL_BENCH_HAVE_EXPAT)
#include <expat.h>
#endif
#if defined(QEL_BENCH_HAVE_LIBXML2)
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

#include <cstring>
#include <string>
#include <vector>

namespace {

// Parses three generated documents with each available reader and reports throughput over the
// document size. This list is what the parsers share: on_element, the expat handlers and walk each
// add text lengths and attribute counts for these names to a Work that starts from zero in every
// iteration. The qel reader gets the names through register_tags, while the other two ask is_tag.
// The macros at the end register one benchmark per reader and document, and leave out a library
// that is not built in.
const char *const kTags[] = {"name", "url", "event_type", "severity", "cron", "result",
                             "account_id", "status", "script", "event_spec"};

// Holds 1 + 100 * (2 + 4 * 3) = 1401 elements named in kTags. None of them has an attribute, since
// the id sits on profile, which is not in the list.
std::string config_doc() {
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<callhome_config>\n";
    d += "<global><status>enabled</status><contact>ops@example.net</contact></global>\n";
    for (int p = 0; p < 100; ++p) {
        d += "<profile id=\"" + std::to_string(p) + "\"><name>profile-" + std::to_string(p) + "</name>";
        d += "<url>https://backend.example.net/its/service/oddce/services/DDCEService</url>";
        d += "<format>xml</format><active>True</active>";
        for (int s = 0; s < 4; ++s) {
            d += "<subscription><event_type>syslog</event_type><severity>major</severity>";
            d += "<pattern>%LINK-3-UPDOWN &amp; more</pattern><cron>0 " + std::to_string(s) + " * * 1</cron></subscription>";
        }
        d += "</profile>\n";
    }
    return d + "</callhome_config>\n";
}

// Here attributes do count: 40 event_spec elements with two each make 80. Those on ds and var are
// parsed but not tallied.
std::string signature_doc() {
    std::string d = "<?xml version=\"1.0\"?>\n<ds id=\"12345\" version=\"3\">\n<meta><name>Interface flap</name>"
                    "<description>Collects interface counters when a link flaps repeatedly.</description></meta>\n";
    for (int e = 0; e < 40; ++e) {
        d += "<event_spec kind=\"syslog\" occurs=\"" + std::to_string(e) + "\"><event_type>syslog</event_type>"
             "<pattern>%LINK-3-UPDOWN: Interface GigabitEthernet0/" + std::to_string(e) + ", changed state to down</pattern></event_spec>\n";
    }
    // The script is one CDATA section of 200 lines, a long run of text without markup.
    d += "<action><script><![CDATA[";
    for (int l = 0; l < 200; ++l) d += "show interface GigabitEthernet0/" + std::to_string(l % 48) + " | include errors\n";
    d += "]]></script></action>\n";
    for (int v = 0; v < 30; ++v)
        d += "<var name=\"v" + std::to_string(v) + "\" prompt=\"Value &quot;" + std::to_string(v) + "&quot;\">default</var>\n";
    return d + "</ds>\n";
}

// The listed elements hold 1 + 10 + 9 + 13 + 36 = 69 bytes of text; message is not in the list.
std::string reply_doc() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soap-env:Envelope><soap-env:Body>"
           "<registration_info><result>0</result><status>Registered</status>"
           "<account_id>ACME-0042</account_id><name>edge-router-7</name>"
           "<url>https://portal.example.net/device/42</url><message>Device registration &amp; entitlement OK</message>"
           "</registration_info></soap-env:Body></soap-env:Envelope>\n";
}

struct Work {
    size_t bytes = 0;
    size_t attrs = 0;
};

// The context is the Work that run_qel passes as the first argument of fh_process_xml_buffer.
int on_element(fh_dom *, fh_iterator *, fh_element *el, void *context) {
    auto *w = static_cast<Work *>(context);
    w->bytes += el->content_length;
    for (const fh_attr *a = el->attributes; a != nullptr; a = a->next) ++w->attrs;
    return 0;
}

void register_tags(fh_tag_table *t) {
    // Static so that the strings are built once, not per parse, and the c_str pointers given to
    // add stay valid. The names carry their brackets, so index 0 is registered as "<name>".
    static std::vector<std::string> tags = [] {
        std::vector<std::string> v;
        for (const char *n : kTags) v.push_back(std::string("<") + n + ">");
        return v;
    }();
    for (size_t i = 0; i < tags.size(); ++i) t->add(t, static_cast<int32_t>(i), tags[i].c_str(), on_element);
}

// Compares the whole name, with up to ten strcmp calls, and runs inside the timed loops.
bool is_tag(const char *name) {
    for (const char *n : kTags)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

void run_qel(benchmark::State &state, const std::string &doc) {
    for (auto _ : state) {
        Work w;
        // No length is passed, so the reader depends on the terminator that c_str supplies.
        benchmark::DoNotOptimize(fh_process_xml_buffer(&w, doc.c_str(), register_tags, 0, "bench"));
        benchmark::DoNotOptimize(w);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

#if defined(QEL_BENCH_HAVE_EXPAT)
struct ExpatWork {
    Work w;
    // Number of listed elements now open. In an event_type inside an event_spec it is 2, yet the
    // text is added once, because the handler only tests for more than zero.
    int inside = 0;
};

void run_expat(benchmark::State &state, const std::string &doc) {
    for (auto _ : state) {
        ExpatWork ew;
        // A parser takes one document, so creating and freeing it belongs to the timed work.
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetUserData(p, &ew);
        XML_SetElementHandler(
            p,
            [](void *u, const XML_Char *name, const XML_Char **attrs) {
                auto *e = static_cast<ExpatWork *>(u);
                if (!is_tag(name)) return;
                ++e->inside;
                // expat passes names and values alternately up to a null, so a step of 2 counts
                // each pair once.
                for (int i = 0; attrs[i] != nullptr; i += 2) ++e->w.attrs;
            },
            [](void *u, const XML_Char *name) {
                if (is_tag(name)) --static_cast<ExpatWork *>(u)->inside;
            });
        // expat may deliver one text in several pieces without terminators, so the lengths are
        // summed.
        XML_SetCharacterDataHandler(p, [](void *u, const XML_Char *, int len) {
            auto *e = static_cast<ExpatWork *>(u);
            if (e->inside > 0) e->w.bytes += static_cast<size_t>(len);
        });
        // The final 1 marks this buffer as the last, so the document is finished within this call.
        benchmark::DoNotOptimize(XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1));
        XML_ParserFree(p);
        benchmark::DoNotOptimize(ew);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

#endif

#if defined(QEL_BENCH_HAVE_LIBXML2)
// Loops over siblings and recurses into children, so the stack grows with nesting depth, not with
// the number of elements. A null start adds nothing.
void walk(xmlNode *n, Work &w) {
    for (; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && is_tag(reinterpret_cast<const char *>(n->name))) {
            for (xmlAttr *a = n->properties; a != nullptr; a = a->next) ++w.attrs;
            // Only direct children are measured: text and CDATA nodes have content, element nodes
            // have null.
            for (xmlNode *c = n->children; c != nullptr; c = c->next)
                if (c->content != nullptr) w.bytes += std::strlen(reinterpret_cast<const char *>(c->content));
        }
        // Done for unlisted elements too, as listed ones lie below them, such as name under
        // profile.
        walk(n->children, w);
    }
}

void run_libxml2(benchmark::State &state, const std::string &doc) {
    for (auto _ : state) {
        Work w;
        // The documents use prefixes they do not declare, as the backend's do:
        // reported, not printed, as our reader does not print either.
        xmlDoc *d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        // If no document came back, the root is null as well and the tally stays at zero.
        walk(xmlDocGetRootElement(d), w);
        xmlFreeDoc(d);
        benchmark::DoNotOptimize(w);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

#endif

void run_memchr(benchmark::State &state, const std::string &doc) {
    for (auto _ : state) {
        size_t n = 0;
        const char *p = doc.data(), *end = p + doc.size();
        while ((p = static_cast<const char *>(std::memchr(p, '<', static_cast<size_t>(end - p)))) != nullptr) {
            ++n;
            // Steps past the match, or memchr would find the same '<' forever. At the end the
            // remaining length is 0 and the search returns null.
            ++p;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Built once before main, so no timed loop pays for them and all readers get the same bytes.
const std::string g_config = config_doc();
const std::string g_signature = signature_doc();
const std::string g_reply = reply_doc();

#if defined(QEL_BENCH_HAVE_EXPAT)
#define WOB_XML_EXPAT(name, doc) BENCHMARK_CAPTURE(run_expat, name, doc)->Name(#name ":expat")
#else
// Stands in for the registration, so that the semicolon after the macro still ends a declaration.
#define WOB_XML_EXPAT(name, doc) static_assert(true)
#endif
#if defined(QEL_BENCH_HAVE_LIBXML2)
#define WOB_XML_LIBXML2(name, doc) BENCHMARK_CAPTURE(run_libxml2, name, doc)->Name(#name ":libxml2")
#else
#define WOB_XML_LIBXML2(name, doc) static_assert(true)
#endif
// The last registration has no semicolon; the place of use supplies it.
#define WOB_XML_CASE(name, doc)                                       \
    BENCHMARK_CAPTURE(run_qel, name, doc)->Name(#name ":qel");        \
    WOB_XML_EXPAT(name, doc);                                          \
    WOB_XML_LIBXML2(name, doc);                                        \
    BENCHMARK_CAPTURE(run_memchr, name, doc)->Name(#name ":memchr")

// Gives the names xml_config100:qel, :expat, :libxml2 and :memchr, so the readers of one document
// are listed together.
WOB_XML_CASE(xml_config100, g_config);
WOB_XML_CASE(xml_signature, g_signature);
WOB_XML_CASE(xml_reg_reply, g_reply);

}  // namespace

BENCHMARK_MAIN();
