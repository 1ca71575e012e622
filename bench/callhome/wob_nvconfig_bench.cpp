// The stored configuration document, 5 mail servers and 100 profiles of 10
// subscriptions: written from the live database and read back into it,
// beside libxml2 writing the same document from plain records
// (xmlTextWriter) and reading it (xmlReadMemory and a walk into records).
// Our reading includes applying every value through the database's setters.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wob/ch_trace.h>

#include "db/config_record.h"
#include "db/database_lock.h"
#include "db/stats/db_stats.h"
#include "db/event_group.h"
#include "db/mgr/mgr.h"
#include "db/profile/profile.h"
#include "doubles/em_registry.h"
#include "service/mgr.h"
#include "service/nvconfig.h"

namespace {

// With kSubscriptions this makes fill() place 100 * 10 = 1000 subscribe calls, so the repeated
// profile_event elements dominate the document.
constexpr int kProfiles = 100;
constexpr int kSubscriptions = 10;

// Puts the process-wide state back to its starting point, so fill() and each load pass begin from
// the same database and not from what an earlier benchmark left there. A failing init aborts the
// run, since timings over a half-built database would mean nothing.
void fresh() {
    ch_set_debug_flag(0);
    wob::doubles::em_reset();
    ch_init_database();
    ch_db_init_stats();
    if (ch_init_event() != 0 || ch_init_profiles() != 0) std::abort();
}

// The first subscription of a profile is an environment one, the other nine are syslog ones with a
// pattern. The pattern contains both indexes, so no two are alike: p = 7, s = 3 gives
// "LINK-7-3.*down". The spec starts zeroed, which leaves the strings not set here empty and
// terminated.
ch_event_spec subscription(int p, int s) {
    ch_event_spec e{};
    if (s == 0) {
        std::strcpy(e.event_type, "environment");
        e.event_subscribed_type = 1;
    } else {
        std::strcpy(e.event_type, "syslog");
        e.event_subscribed_type = 2;
        std::snprintf(e.event_param, sizeof e.event_param, "LINK-%d-%d.*down", p, s);
    }
    e.event_severity = 3;
    return e;
}

// Starts from fresh(), so it can be called again at any time and gives the same content instead of
// adding to the old.
void fill() {
    fresh();
    ch_mgr_set_contact_email("ops@example.org");
    ch_mgr_set_service_status(1);
    // An & cannot stand as itself in XML text, so this value makes the document exercise escaping
    // as well as plain copying.
    ch_mgr_set_street_addr("1 Main & Elm St");
    for (int i = 0; i < 5; ++i) {
        ch_mail_server s{};
        std::snprintf(s.name, sizeof s.name, "mx%d.example.org", i);
        // Priorities run from 1 to 5 while names count from 0, so mx0 has priority 1 and mx4
        // priority 5.
        s.priority = uint32_t(i + 1);
        ch_mgr_set_mail_server(&s, 1);
    }
    for (int p = 0; p < kProfiles; ++p) {
        const std::string name = "profile-" + std::to_string(p);
        ch_mgr_add_profile(name.c_str());
        ch_mgr_set_profile_transport_method(name.c_str(), 3);
        ch_mgr_set_profile_addr(name.c_str(), 1, 1, "noc@example.org");
        ch_mgr_set_profile_addr(name.c_str(), 1, 2, "https://backend.example.org/its/service");
        for (int s = 0; s < kSubscriptions; ++s) {
            ch_event_spec e = subscription(p, s);
            ch_mgr_set_profile_subscribe_event(name.c_str(), 1, &e);
        }
    }
}

// The document is built once, on the first call, and all four benchmarks then share that text. The
// first call has a side effect: fill() replaces whatever the live database held. Later calls leave
// the database alone.
const std::string &document() {
    static const std::string doc = [] {
        fill();
        char *text = ch_mgr_get_nvconfig();
        // The service hands over a malloc'd string that the caller must free, so it is copied
        // before the release.
        std::string d(text);
        std::free(text);
        return d;
    }();
    return doc;
}

// The plain records a user of libxml2 would keep.
struct Spec {
    std::string type, subtype, param, expand;
    int kind = 0, severity = 0;
};
// The two address lists stay as the single strings the document holds; neither the reader nor the
// writer splits them.
struct Profile {
    std::string name, emails, urls;
    int enabled = 0, anonymous = 0, report = 0, format = 0, limit = 0, transport = 0;
    std::vector<Spec> specs;
};
// Tag and value pairs in globals let the writer repeat the top-level settings in document order
// without knowing their names. A server is its priority followed by its host name.
struct Config {
    std::vector<std::pair<std::string, std::string>> globals;
    std::vector<std::pair<int, std::string>> servers;
    std::vector<Profile> profiles;
};

// libxml2 returns an allocated copy with entities already resolved, so &amp; arrives as &. It has
// to be released with xmlFree, and a null result becomes an empty string.
std::string text_of(xmlNode *n) {
    xmlChar *c = xmlNodeGetContent(n);
    std::string s = c == nullptr ? "" : reinterpret_cast<const char *>(c);
    xmlFree(c);
    return s;
}

bool is(xmlNode *n, const char *name) {
    return std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// Parses the whole text into a tree, then copies what it needs into records. Elements are matched
// by tag and not by position, a missing one leaves the record's default, and repeated servers,
// profiles and events keep their document order.
Config read_with_libxml2(const std::string &doc) {
    Config cfg;
    xmlDoc *d = xmlReadMemory(doc.data(), int(doc.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (d == nullptr) std::abort();
    for (xmlNode *n = xmlDocGetRootElement(d)->children; n != nullptr; n = n->next) {
        // Whitespace between elements shows up as text nodes, which have no tag to match.
        if (n->type != XML_ELEMENT_NODE) continue;
        if (is(n, "mail_server")) {
            // The attribute comes back as an allocated copy, so it is converted before it is
            // freed. Each mail_server element must carry a priority, because atoi needs a real
            // string.
            xmlChar *pr = xmlGetProp(n, BAD_CAST "priority");
            cfg.servers.emplace_back(std::atoi(reinterpret_cast<const char *>(pr)), text_of(n));
            xmlFree(pr);
        } else if (is(n, "profile")) {
            Profile p;
            for (xmlNode *f = n->children; f != nullptr; f = f->next) {
                if (f->type != XML_ELEMENT_NODE) continue;
                if (is(f, "profile_event")) {
                    // A tag with no branch here, such as event_end, is passed over.
                    Spec s;
                    for (xmlNode *e = f->children; e != nullptr; e = e->next) {
                        if (e->type != XML_ELEMENT_NODE) continue;
                        if (is(e, "event_type")) s.type = text_of(e);
                        else if (is(e, "event_subtype")) s.subtype = text_of(e);
                        else if (is(e, "event_subscribed_type")) s.kind = std::atoi(text_of(e).c_str());
                        else if (is(e, "event_severity")) s.severity = std::atoi(text_of(e).c_str());
                        else if (is(e, "event_param")) s.param = text_of(e);
                        else if (is(e, "event_expand_part")) s.expand = text_of(e);
                    }
                    p.specs.push_back(std::move(s));
                } else if (is(f, "profile_name")) p.name = text_of(f);
                else if (is(f, "profile_enabled")) p.enabled = text_of(f) == "True";
                else if (is(f, "profile_anonymous")) p.anonymous = text_of(f) == "True";
                else if (is(f, "profile_report_data")) p.report = std::atoi(text_of(f).c_str());
                else if (is(f, "profile_msg_format")) p.format = std::atoi(text_of(f).c_str());
                else if (is(f, "profile_msg_size_limit")) p.limit = std::atoi(text_of(f).c_str());
                else if (is(f, "profile_transport_method")) p.transport = std::atoi(text_of(f).c_str());
                else if (is(f, "profile_email_addr_list")) p.emails = text_of(f);
                else if (is(f, "profile_http_addr_list")) p.urls = text_of(f);
            }
            cfg.profiles.push_back(std::move(p));
        } else {
            // Any other top-level element is taken as a plain setting.
            cfg.globals.emplace_back(reinterpret_cast<const char *>(n->name), text_of(n));
        }
    }
    // The records own copies of their strings, so they outlive the tree.
    xmlFreeDoc(d);
    return cfg;
}

// Emits globals, servers and profiles in that order from the records alone. Numbers are formatted
// as decimal text, and libxml2 escapes the strings on the way out.
std::string write_with_libxml2(const Config &cfg) {
    xmlBuffer *buf = xmlBufferCreate();
    // The 0 asks for no compression.
    xmlTextWriter *w = xmlNewTextWriterMemory(buf, 0);
    xmlTextWriterStartDocument(w, "1.0", "UTF-8", nullptr);
    xmlTextWriterStartElement(w, BAD_CAST "call_home_nvconfig");
    auto el = [w](const char *tag, const std::string &v) {
        xmlTextWriterWriteElement(w, BAD_CAST tag, BAD_CAST v.c_str());
    };
    auto num = [w](const char *tag, int v) { xmlTextWriterWriteFormatElement(w, BAD_CAST tag, "%d", v); };
    for (const auto &[tag, value] : cfg.globals) el(tag.c_str(), value);
    for (const auto &[prio, name] : cfg.servers) {
        xmlTextWriterStartElement(w, BAD_CAST "mail_server");
        xmlTextWriterWriteFormatAttribute(w, BAD_CAST "priority", "%d", prio);
        xmlTextWriterWriteString(w, BAD_CAST name.c_str());
        xmlTextWriterEndElement(w);
    }
    for (const Profile &p : cfg.profiles) {
        xmlTextWriterStartElement(w, BAD_CAST "profile");
        el("profile_name", p.name);
        el("profile_enabled", p.enabled ? "True" : "False");
        el("profile_anonymous", p.anonymous ? "True" : "False");
        num("profile_report_data", p.report);
        num("profile_msg_format", p.format);
        num("profile_msg_size_limit", p.limit);
        num("profile_transport_method", p.transport);
        el("profile_email_addr_list", p.emails);
        el("profile_http_addr_list", p.urls);
        for (const Spec &s : p.specs) {
            xmlTextWriterStartElement(w, BAD_CAST "profile_event");
            el("event_type", s.type);
            el("event_subtype", s.subtype);
            num("event_subscribed_type", s.kind);
            num("event_severity", s.severity);
            el("event_param", s.param);
            el("event_expand_part", s.expand);
            // This element carries no value and the reader keeps nothing for it, so it is written
            // as a constant.
            el("event_end", "");
            xmlTextWriterEndElement(w);
        }
        xmlTextWriterEndElement(w);
    }
    // Ending the document also closes the root element, which has no end call of its own.
    xmlTextWriterEndDocument(w);
    // The writer goes first, since freeing it flushes pending output into the buffer. The buffer
    // is not the writer's and remains valid until it is freed below.
    xmlFreeTextWriter(w);
    std::string out(reinterpret_cast<const char *>(xmlBufferContent(buf)), size_t(xmlBufferLength(buf)));
    xmlBufferFree(buf);
    return out;
}

void save_qel(benchmark::State &state) {
    document();
    // Needed even after document(), which fills the database only on its first call: a load
    // benchmark may have replaced the content since. It runs outside the timed loop.
    fill();
    for (auto _ : state) {
        char *text = ch_mgr_get_nvconfig();
        benchmark::DoNotOptimize(text);
        // Releasing the text is part of the measured time, as is the destruction of the string in
        // the libxml2 peer.
        std::free(text);
    }
}
BENCHMARK(save_qel)->Name("save:qel");

void save_libxml2(benchmark::State &state) {
    // Parsing happens once before the loop, so only the writing is timed.
    const Config cfg = read_with_libxml2(document());
    for (auto _ : state) {
        std::string out = write_with_libxml2(cfg);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(save_libxml2)->Name("save:libxml2");

void load_qel(benchmark::State &state) {
    const std::string &doc = document();
    for (auto _ : state) {
        // Each pass must load into an empty database, or the second would meet the profiles of the
        // first. Rebuilding it is kept out of the measured time.
        state.PauseTiming();
        fresh();
        state.ResumeTiming();
        ch_mgr_parse_nvconfig(doc.c_str());
    }
}
BENCHMARK(load_qel)->Name("load:qel");

void load_libxml2(benchmark::State &state) {
    const std::string &doc = document();
    for (auto _ : state) {
        // The records are destroyed at the end of each pass, so their release is timed along with
        // parsing and copying.
        Config cfg = read_with_libxml2(doc);
        benchmark::DoNotOptimize(cfg);
    }
}
BENCHMARK(load_libxml2)->Name("load:libxml2");

}  // namespace

BENCHMARK_MAIN();
