// The signature document parse (call_home_ds_xml_parse into a fresh record,
// then call_home_ds_info_free) on a typical 16 KiB signature and a large one
// of about 1 MiB (4 event signatures, 500 actions of 20 elements, long
// scripts), beside what a user would write with libxml2 (xmlReadMemory and
// a tree walk) or expat (callbacks), each copying the same texts: the text
// and attribute values of every element of the vocabulary. "strlen" is the
// floor: one pass over the bytes. The "reader" rows are the call-home XML
// reader alone, without tags (its tree and closing-tag searches) and with
// the 80 tags and handlers that do nothing (adding the tag lookups).
#include <benchmark/benchmark.h>

#if defined(QEL_BENCH_HAVE_EXPAT)
#include <expat.h>
#endif
#if defined(QEL_BENCH_HAVE_LIBXML2)
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

#include <wob/fh_xml.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ds/model/info.h"
#include "ds/parse/parse.h"

namespace {

// The text goes in unescaped, which lets callers nest the result of one call in another.
// Attributes must bring their own leading space, as nothing separates them from the name.
std::string el(const std::string &name, const std::string &text, const std::string &attrs = "") {
    return "<ds:" + name + attrs + ">" + text + "</ds:" + name + ">";
}

// The result is placed in a CDATA section, so a line must not contain "]]>", which would end the
// section early.
std::string script_text(size_t lines) {
    std::string s;
    for (size_t l = 0; l < lines; ++l)
        s += "for i in range(" + std::to_string(l % 48) + "): out.append(cli('show interface Gi0/' + str(i)))  # " +
             "$ds_port\n";
    return s;
}

// A signature with events, a qualifier and actions elements actions
// elements each; scripts of script_lines lines each.
std::string signature(int events, int actions, int elements, int scripts, size_t script_lines) {
    // The root binds the ds prefix to a namespace. libxml2 then splits the prefix from the element
    // name, which walk_libxml2 relies on when it looks up bare names.
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ds:DiagnosticSignatures xmlns:ds=\"urn:ds\">\n";
    d += el("SignatureID", "00004711") + el("SignatureName", "Interface flap collector") +
         el("FunctionalityDescription", "Collects interface counters and logs when a link flaps repeatedly.") +
         el("Version", "1.2") + el("DigitalSigner", "Zarvo") + el("Scope", "library") + "\n";
    d += el("Prompts", el("Prompt", "Error threshold", " Var=\"ds_threshold\" Type=\"integer\" Range=\"1..100\"") +
                           el("Prompt", "Interface", " Var=\"ds_intf\" Type=\"string\" Range=\"3..32\"")) + "\n";
    std::string sigs;
    for (int e = 0; e < events; ++e) {
        const std::string tag = "e" + std::to_string(e);
        // Each event signature is followed by an Action element with the same number: tag e0 goes
        // with a0, e1 with a1.
        sigs += el("EventSignature",
                   el("SyslogPattern", "%LINK-3-UPDOWN: Interface ([^,]+), changed state to down", " Var=\"ds_port\"") +
                       el("SyslogFacility", "LINK") + el("SyslogMnemonic", "UPDOWN") + el("EventSeverity", "major"),
                   " eTag=\"" + tag + "\" Type=\"syslog\"") +
                el("Action", "", " aTag=\"a" + std::to_string(e) + "\"");
    }
    // One command with its regexp and comparison is added after the loop, so a document has a
    // single qualifier however many events it holds.
    sigs += el("Command", "show interface $ds_port") +
            el("RegexpMatch", el("Regexp", "([0-9]+) input errors, ([0-9]+) CRC") +
                                  el("RegexpVar", "ds_in_errors", " Index=\"1\" Operator=\"gt\" Value=\"$ds_threshold\"")) +
            el("CompareValues", "$ds_in_errors", " Operator=\"ge\" Value=\"5\"");
    d += el("EventDetection", sigs, " Executions=\"10\"") + "\n";
    std::string list;
    for (int a = 0; a < actions; ++a) {
        std::string body;
        for (int i = 0; i < elements; ++i) {
            // The kinds repeat every four elements: a labelled command with an interval, two plain
            // commands, a message. With 10 elements, 0, 4 and 8 are labelled, 3 and 7 are messages
            // and the other five are plain.
            if (i % 4 == 3)
                body += el("MessageElement", "collecting step " + std::to_string(i) + " of $ds_signature_id");
            else
                body += el("CommandElement", "show interface $ds_port counters errors | include " + std::to_string(i),
                           i % 4 == 0 ? " Label=\"L" + std::to_string(i) + "\" Interval=\"1\"" : "");
            body += "\n";
        }
        // The tags cycle through a0 to a3, so many actions share a tag: with 500 actions each tag
        // occurs 125 times.
        list += el("CmdActionElement", body, " aTag=\"a" + std::to_string(a % 4) + "\"") + "\n";
    }
    // The script body sits in CDATA beside the type and name elements, so the readers must gather
    // text that follows child elements.
    for (int s = 0; s < scripts; ++s)
        list += el("ExecutableActionElement",
                   el("ExecutableType", "PYTHON") + el("ExecutableName", "collect" + std::to_string(s) + ".py") +
                       "<![CDATA[" + script_text(script_lines) + "]]>") + "\n";
    list += el("CallhomeActionElement", el("MsgDescription", "Flap on $ds_port") + el("DataElement", "show logging"),
               " aTag=\"a0\"");
    d += el("ActionOrderedList", list) + "\n";
    return d + "</ds:DiagnosticSignatures>\n";
}

// Built at the first call and kept for the process, so the readers compared at one size are given
// the same bytes.
const std::string &typical() {
    static const std::string d = signature(2, 12, 10, 1, 30);
    return d;
}
const std::string &large() {
    // 500 actions of 20 elements give 10,000 command and message elements, next to four scripts of
    // 300 lines.
    static const std::string d = signature(4, 500, 20, 4, 300);
    return d;
}

void set_bytes(benchmark::State &state, const std::string &doc) {
    // Sets the total bytes over all iterations, from which the library derives a rate; the
    // document size is reported as a separate counter.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    state.counters["doc_kib"] = static_cast<double>(doc.size()) / 1024.0;
}

void parse_qel(benchmark::State &state, const std::string &doc) {
    for (auto _ : state) {
        // The record is created and freed inside the timed loop, so the cost of building and
        // releasing the model counts. The peers likewise free their copies and parser state within
        // each iteration.
        ds_info_t *info = call_home_ds_info_create();
        if (call_home_ds_xml_parse(info, doc.c_str()) != 0) state.SkipWithError("parse failed");
        call_home_ds_info_free(info);
    }
    set_bytes(state, doc);
}

void parse_strlen(benchmark::State &state, const std::string &doc) {
    for (auto _ : state) benchmark::DoNotOptimize(std::strlen(doc.c_str()));
    set_bytes(state, doc);
}

// The reader without the signature handlers: no tags, or the 80 tags with
// handlers that do nothing.
int nothing(fh_dom *, fh_iterator *, fh_element *, void *) { return 0; }
// Registers the engine's own tags with their handlers swapped out. ds_xml_tag_register is given a
// substitute table whose add function forwards the id and tag to the reader's table with the
// handler replaced by nothing. The reader then looks up the same tags but does no signature work.
void register_nothing(fh_tag_table *t) {
    struct Seen {
        // Must stay the first member: add receives a pointer to this table and casts it back to
        // the enclosing Seen.
        fh_tag_table table;
        fh_tag_table *real;
    };
    Seen seen{};
    seen.real = t;
    // A lambda without captures, since add is a plain function pointer; the reader's table has to
    // travel through the struct instead.
    seen.table.add = [](fh_tag_table *s, int32_t id, const char *tag, fh_tag_handler) {
        fh_tag_table *real = reinterpret_cast<Seen *>(s)->real;
        // Passes the reader's table, not s, as the first argument, because its add function
        // expects its own table there.
        return real->add(real, id, tag, nothing);
    };
    ds_xml_tag_register(&seen.table);
}

void reader_without_tags(benchmark::State &state, const std::string &doc) {
    // With a null registration function no tags are added, which leaves the reader's own work on
    // the document.
    for (auto _ : state) benchmark::DoNotOptimize(fh_process_xml_buffer(nullptr, doc.c_str(), nullptr, 0, ""));
    set_bytes(state, doc);
}

void reader_with_tags(benchmark::State &state, const std::string &doc) {
    for (auto _ : state) benchmark::DoNotOptimize(fh_process_xml_buffer(nullptr, doc.c_str(), register_nothing, 0, ""));
    set_bytes(state, doc);
}

// The element names the parse handles, without the "ds:" prefix.
const std::unordered_set<std::string_view> &vocabulary() {
    // Collected once from the parser's own registration, so the peers copy the same elements
    // without a second list to maintain. The set holds views, not copies, so the tag strings
    // passed to add must live as long as the process.
    static const std::unordered_set<std::string_view> names = [] {
        std::unordered_set<std::string_view> n;
        struct Collect {
            fh_tag_table table;
            std::unordered_set<std::string_view> *names;
        };
        Collect c{};
        c.names = &n;
        c.table.add = [](fh_tag_table *t, int32_t, const char *tag, fh_tag_handler) {
            const std::string_view v(tag);
            // Takes the name from between "<ds:" and the closing character: "<ds:Version>" has 12
            // characters, so 7 are kept from offset 4, "Version". Tags with another beginning are
            // left out.
            if (v.rfind("<ds:", 0) == 0) reinterpret_cast<Collect *>(t)->names->insert(v.substr(4, v.size() - 5));
            return 0;
        };
        ds_xml_tag_register(&c.table);
        return n;
    }();
    return names;
}

// What the peers keep: copies of the texts, freed at the end.
struct Copies {
    // Owns the malloc blocks and frees them in the destructor, so pass a Copies by reference; a
    // copy of the struct would free each block again.
    std::vector<char *> texts;
    void add(const char *s, size_t n) {
        // One block per text, with a terminator added. An empty text still costs an allocation of
        // one byte, so elements without text are counted too.
        auto *c = static_cast<char *>(std::malloc(n + 1));
        std::memcpy(c, s, n);
        c[n] = '\0';
        texts.push_back(c);
    }
    ~Copies() {
        for (char *t : texts) std::free(t);
    }
};

#if defined(QEL_BENCH_HAVE_LIBXML2)
// Goes through siblings in the loop and through children by recursion, so the stack depth follows
// the nesting of the document and not its length.
void walk_libxml2(xmlNode *n, Copies &out) {
    for (; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE) {
            if (vocabulary().count(reinterpret_cast<const char *>(n->name)) != 0) {
                // The element's own text, CDATA sections included.
                std::string text;
                // Looks at direct children and joins their pieces, so text inside a nested element
                // is credited to that element and not to its parent.
                for (xmlNode *c = n->children; c != nullptr; c = c->next)
                    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr)
                        text += reinterpret_cast<const char *>(c->content);
                out.add(text.data(), text.size());
                for (xmlAttr *a = n->properties; a != nullptr; a = a->next)
                    if (a->children != nullptr && a->children->content != nullptr) {
                        const char *v = reinterpret_cast<const char *>(a->children->content);
                        out.add(v, std::strlen(v));
                    }
            }
            // Outside the vocabulary test on purpose: an element that is not in the vocabulary can
            // still contain ones that are.
            walk_libxml2(n->children, out);
        }
    }
}

void parse_libxml2(benchmark::State &state, const std::string &doc) {
    for (auto _ : state) {
        // The flags keep libxml2 off the network and stop it printing messages; a refused document
        // shows up as the null result tested next.
        xmlDoc *d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (d == nullptr) {
            state.SkipWithError("libxml2 refused the document");
            break;
        }
        Copies out;
        // The walk reads strings owned by the document, so it has to finish before xmlFreeDoc; the
        // texts in out are separate copies.
        walk_libxml2(xmlDocGetRootElement(d), out);
        benchmark::DoNotOptimize(out.texts.size());
        xmlFreeDoc(d);
    }
    set_bytes(state, doc);
}
#endif

#if defined(QEL_BENCH_HAVE_EXPAT)
struct ExpatState {
    Copies out;
    // Grows and shrinks with the true entries of known: an element of the vocabulary pushes a text
    // at its start and pops it at its end.
    std::vector<std::string> open;  // the texts of the open elements of the vocabulary
    // One flag per open element, in or out of the vocabulary, so the end callback knows which kind
    // it closes without a second lookup.
    std::vector<bool> known;
};

void XMLCALL expat_start(void *user, const XML_Char *name, const XML_Char **attrs) {
    auto *s = static_cast<ExpatState *>(user);
    const std::string_view n(name);
    // The parser is created without namespace handling, so names arrive as "ds:Version" and the
    // three-character prefix is cut before the lookup.
    const bool known = n.rfind("ds:", 0) == 0 && vocabulary().count(n.substr(3)) != 0;
    s->known.push_back(known);
    if (!known) return;
    s->open.emplace_back();
    // Expat passes attributes as name and value in turn, ended by a null name, so the values are
    // at the odd indexes.
    for (int i = 0; attrs[i] != nullptr; i += 2) s->out.add(attrs[i + 1], std::strlen(attrs[i + 1]));
}

void XMLCALL expat_end(void *user, const XML_Char *) {
    auto *s = static_cast<ExpatState *>(user);
    const bool known = s->known.back();
    s->known.pop_back();
    if (!known) return;
    // The text is complete only here, so a child is copied before its parent, whereas the libxml2
    // walk copies the parent first.
    s->out.add(s->open.back().data(), s->open.back().size());
    s->open.pop_back();
}

void XMLCALL expat_text(void *user, const XML_Char *text, int len) {
    auto *s = static_cast<ExpatState *>(user);
    // Expat may deliver one text in several calls, hence the append. It goes to the innermost open
    // element of the vocabulary; text outside any of them is dropped.
    if (!s->open.empty()) s->open.back().append(text, static_cast<size_t>(len));
}

void parse_expat(benchmark::State &state, const std::string &doc) {
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate(nullptr);
        ExpatState s;
        XML_SetUserData(p, &s);
        XML_SetElementHandler(p, expat_start, expat_end);
        XML_SetCharacterDataHandler(p, expat_text);
        // The whole document is passed in one call, and the final 1 marks it as the last piece so
        // that an incomplete document is reported as an error.
        if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat refused the document");
        benchmark::DoNotOptimize(s.out.texts.size());
        XML_ParserFree(p);
    }
    set_bytes(state, doc);
}
#endif

}  // namespace

// Rows with the same prefix run on the same document, so their times can be set side by side
// directly.
BENCHMARK_CAPTURE(parse_qel, 16k, typical())->Name("ds_parse_16k:qel");
BENCHMARK_CAPTURE(parse_strlen, 16k, typical())->Name("ds_parse_16k:strlen");
BENCHMARK_CAPTURE(reader_without_tags, 16k, typical())->Name("ds_parse_16k:reader_no_tags");
BENCHMARK_CAPTURE(reader_with_tags, 16k, typical())->Name("ds_parse_16k:reader_80_tags");
BENCHMARK_CAPTURE(parse_qel, 1m, large())->Name("ds_parse_1m:qel");
BENCHMARK_CAPTURE(parse_strlen, 1m, large())->Name("ds_parse_1m:strlen");
BENCHMARK_CAPTURE(reader_without_tags, 1m, large())->Name("ds_parse_1m:reader_no_tags");
BENCHMARK_CAPTURE(reader_with_tags, 1m, large())->Name("ds_parse_1m:reader_80_tags");
#if defined(QEL_BENCH_HAVE_LIBXML2)
BENCHMARK_CAPTURE(parse_libxml2, 16k, typical())->Name("ds_parse_16k:libxml2");
BENCHMARK_CAPTURE(parse_libxml2, 1m, large())->Name("ds_parse_1m:libxml2");
#endif
#if defined(QEL_BENCH_HAVE_EXPAT)
BENCHMARK_CAPTURE(parse_expat, 16k, typical())->Name("ds_parse_16k:expat");
BENCHMARK_CAPTURE(parse_expat, 1m, large())->Name("ds_parse_1m:expat");
#endif

BENCHMARK_MAIN();
