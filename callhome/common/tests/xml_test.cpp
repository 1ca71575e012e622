// The XML reader: a table of documents with the handler calls they give (or
// their refusal), the tree and iterator, escaping, and a differential check
// against expat on generated well-formed documents.
#include <wob/fh_xml.h>

#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/xml/xml_internal.h"

namespace {

struct Calls {
    std::vector<std::string> seen;
    std::string stop_on;  // a content that makes the handler return 9
};

int record(fh_dom *, fh_iterator *, fh_element *el, void *context) {
    auto *calls = static_cast<Calls *>(context);
    std::string line = std::string(el->tag) + std::string(el->content, el->content_length);
    for (const fh_attr *a = el->attributes; a != nullptr; a = a->next)
        line += std::string(" ") + a->name + "=" + a->value;
    calls->seen.push_back(line);
    return !calls->stop_on.empty() && calls->stop_on == std::string(el->content, el->content_length) ? 9 : 0;
}

void register_tags(fh_tag_table *t) {
    const char *tags[] = {"<a>", "<b>", "<c>", "<![CDATA[", "<l1>"};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(t->add(t, i + 1, tags[i], record), 0);
}

struct Case {
    const char *name;
    std::string doc;
    int rc;
    std::vector<std::string> calls;
};

std::string nested(int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
        open += "<l" + std::to_string(i) + ">";
        close = "</l" + std::to_string(i) + ">" + close;
    }
    return "<?xml?>" + open + "x" + close;
}

// <a> with n attributes a0="0" ... and the text t.
std::string attributes(int n) {
    std::string doc = "<?xml?><a";
    for (int i = 0; i < n; ++i) doc += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    return doc + ">t</a>";
}

TEST(XmlReader, Documents) {
    const std::string decl = "<?xml version=\"1.0\"?>\n";
    const Case cases[] = {
        {"no declaration", "<a>1</a>", 2, {}},
        {"declaration only", decl, 0, {}},
        {"parent then children", decl + "<a><b>1</b><b>2</b></a>", 0,
         {"<a><b>1</b><b>2</b>", "<b>1", "<b>2"}},
        {"unregistered tags are walked silently", decl + "<z><b>in</b></z><b>out</b>", 0, {"<b>in", "<b>out"}},
        {"empty-element tag", decl + "<a><b/></a>", 2, {}},
        {"empty-element tag at top", decl + "<c>1</c><x/>", 2, {}},
        {"same tag nested", decl + "<a><c><a>1</a></c></a>", 2, {}},
        {"entities in a leaf", decl + "<a>a &amp; b</a>", 0, {"<a>a & b"}},
        {"all entities, unknown kept", decl + "<a>&lt;&gt;&apos;&quot;&amp;&bogus;&</a>", 0,
         {"<a><>'\"&&bogus;&"}},
        {"entities kept in a parent", decl + "<a>&amp;<b>x</b></a>", 0, {"<a>&amp;<b>x</b>", "<b>x"}},
        {"attribute entities", decl + "<a x=\"&lt;1\" y = \"2\">t</a>", 0, {"<a>t x=<1 y=2"}},
        {"single-quoted attribute", decl + "<a x='1'>t</a>", 2, {}},
        {"repeated attribute", decl + "<a x=\"1\" x=\"2\">t</a>", 2, {}},
        {"attribute without value", decl + "<a x>t</a>", 2, {}},
        // Each name is compared with those before it: a bound keeps that linear.
        {"64 attributes", attributes(64), 0, {}},
        {"65 attributes", attributes(65), 2, {}},
        {"unterminated value", decl + "<a x=\"1>t</a>", 2, {}},
        {"comment", decl + "<!-- note --><a>1</a>", 2, {}},
        {"processing instruction", decl + "<?pi x?><a>1</a>", 2, {}},
        {"missing closing tag", decl + "<a><b>1</b>", 2, {}},
        {"closing tag with a blank", decl + "<a>1</a >", 2, {}},
        {"'<' inside a start tag", decl + "<a<b>1</a<b>", 2, {}},
        {"start tag never closed", decl + "<a", 2, {}},
        // A closing tag after its parent's end is not the element's.
        {"content past its parent's end", decl + "<a><b>x</a>..</b>", 2, {}},
        {"sibling closes early", decl + "<a><b>x</a><a></b></a>", 2, {}},
        {"CDATA then sibling", decl + "<a><![CDATA[<b>raw</b>]]><b>2</b></a>", 0,
         {"<a><![CDATA[<b>raw</b>]]><b>2</b>", "<![CDATA[<b>raw</b>", "<b>2"}},
        {"CDATA content not resolved", decl + "<a><![CDATA[&amp;]]></a>", 0,
         {"<a><![CDATA[&amp;]]>", "<![CDATA[&amp;"}},
        {"text outside elements ignored", decl + "junk<a>1</a>junk", 0, {"<a>1"}},
        {"ten levels", nested(10), 0, {}},
        {"eleven levels", nested(11), 2, {}},
    };
    for (const Case &c : cases) {
        Calls calls;
        EXPECT_EQ(fh_process_xml_buffer(&calls, c.doc.c_str(), register_tags, 0, "test"), c.rc) << c.name;
        if (std::strcmp(c.name, "64 attributes") == 0) {
            ASSERT_EQ(calls.seen.size(), 1u);
            EXPECT_NE(calls.seen[0].find(" a63=63"), std::string::npos);
            continue;
        }
        if (std::strcmp(c.name, "ten levels") == 0) {
            ASSERT_EQ(calls.seen.size(), 1u);  // only <l1> is registered
            EXPECT_EQ(calls.seen[0].rfind("<l1><l2>", 0), 0u);
            continue;
        }
        EXPECT_EQ(calls.seen, c.calls) << c.name;
    }
}

TEST(XmlReader, HandlerResultStopsTheWalk) {
    Calls calls;
    calls.stop_on = "2";
    EXPECT_EQ(fh_process_xml_buffer(&calls, "<?xml?><a><b>1</b><b>2</b><b>3</b></a>", register_tags, 0, ""), 9);
    EXPECT_EQ(calls.seen.size(), 3u);
}

TEST(XmlReader, NoRegistrationAndNullText) {
    EXPECT_EQ(fh_process_xml_buffer(nullptr, "<?xml?><a>1</a>", nullptr, 0, nullptr), 0);
    EXPECT_EQ(fh_process_xml_buffer(nullptr, nullptr, nullptr, 0, nullptr), 2);
}

TEST(XmlReader, ManySiblingsKeepTheirOrderAndLinks) {
    std::string doc = "<?xml?><a>";
    for (int i = 0; i < 20000; ++i) doc += "<b>" + std::to_string(i) + "</b>";
    doc += "</a>";
    struct Walk {
        int next = 0;
        bool ok = true;
    } walk;
    auto reg = [](fh_tag_table *t) {
        t->add(t, 0, "<b>", [](fh_dom *, fh_iterator *it, fh_element *el, void *ctx) {
            auto *w = static_cast<Walk *>(ctx);
            const fh_container *n = it->current;
            w->ok = w->ok && std::string(el->content, el->content_length) == std::to_string(w->next) &&
                    n->parent->child_count == 20000u &&
                    (n->prev_sibling == nullptr ? w->next == 0 : n->prev_sibling->next_sibling == n);
            ++w->next;
            return 0;
        });
    };
    EXPECT_EQ(fh_process_xml_buffer(&walk, doc.c_str(), reg, 0, ""), 0);
    EXPECT_EQ(walk.next, 20000);
    EXPECT_TRUE(walk.ok);
}

TEST(XmlReader, TagTableLimits) {
    fh_tag_table *t = wob::xml::tag_table_create();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->find(t, "<a>"), nullptr);
    EXPECT_EQ(t->add(t, 150, "<a>", record), 2);
    EXPECT_EQ(t->add(t, -1, "<a>", record), 2);
    EXPECT_EQ(t->add(t, 149, "<a>", record), 0);
    EXPECT_EQ(t->add(t, 7, "<a>", nullptr), 0);
    ASSERT_NE(t->find(t, "<a>"), nullptr);
    EXPECT_EQ(t->find(t, "<a>")->id, 7);  // the first entry with that tag
    t->clear(t, 7);
    EXPECT_EQ(t->find(t, "<a>")->id, 149);
    EXPECT_EQ(t->find(t, "<ab>"), nullptr);
    t->free(t);
}

TEST(XmlReader, LongTagsAreCut) {
    const std::string name(300, 'n');
    const std::string doc = "<?xml?><" + name + ">x</" + name + ">";
    struct Seen {
        size_t len = 0;
    } seen;
    auto reg = [](fh_tag_table *t) {
        static const std::string cut = "<" + std::string(255, 'n');
        t->add(t, 0, cut.c_str(), [](fh_dom *, fh_iterator *, fh_element *el, void *ctx) {
            static_cast<Seen *>(ctx)->len = std::strlen(el->tag);
            return 0;
        });
    };
    EXPECT_EQ(fh_process_xml_buffer(&seen, doc.c_str(), reg, 0, ""), 0);
    EXPECT_EQ(seen.len, 256u);
}

TEST(XmlTree, IteratorVisitsParentsFirst) {
    const char *text = "<?xml?>";
    fh_dom *doc = fh_create_dom(text, 8);
    ASSERT_NE(doc, nullptr);
    fh_iterator *empty = doc->create_iterator(doc);
    EXPECT_TRUE(empty->at_end(empty));
    EXPECT_EQ(empty->next(empty), nullptr);
    empty->destroy(empty);
    // root -> a -> (b -> d), c
    fh_container *n[4];
    const char *tags[4] = {"<a>", "<b>", "<c>", "<d>"};
    for (int i = 0; i < 4; ++i) {
        n[i] = fh_create_container();
        n[i]->element = static_cast<fh_element *>(calloc(1, sizeof(fh_element)));
        std::strcpy(n[i]->element->tag, tags[i]);
    }
    fh_add_to_tree(n[0], doc->root);
    fh_add_to_tree(n[1], n[0]);
    fh_add_to_tree(n[2], n[0]);
    fh_add_to_tree(n[3], n[1]);
    EXPECT_EQ(n[0]->child_count, 2u);
    EXPECT_EQ(n[2]->prev_sibling, n[1]);
    fh_iterator *it = fh_create_iterator(doc);
    std::string order;
    for (; !it->at_end(it); it->next(it)) order += it->current_element(it)->tag;
    EXPECT_EQ(order, "<a><b><d><c>");
    it->destroy(it);
    doc->destroy(doc);
}

TEST(XmlEscape, TablesAndCuts) {
    EXPECT_EQ(std::string(fh_xml_delimiters, 6), std::string("&<>'\"\0", 6));
    EXPECT_EQ(fh_xml_delimiter(1), '<');
    EXPECT_EQ(fh_xml_delimiter(5), '\0');
    EXPECT_EQ(fh_xml_delimiter(6), '\0');
    EXPECT_EQ(fh_xml_delimiter(-1), '\0');
    EXPECT_STREQ(fh_xml_entity_val(3), "&apos;");
    EXPECT_EQ(fh_xml_entity_val(5), nullptr);
    EXPECT_EQ(fh_xml_entity_val(-1), nullptr);
    struct Case {
        const char *in;
        unsigned count;
        const char *want;
    } cases[] = {
        {"a<b", 10, "a&lt;b"},
        {"a<b", 4, "a"},  // "&lt;" does not fit: left out, not cut
        {"a<b", 6, "a&lt;"},
        {"a<b", 7, "a&lt;b"},
        {"", 5, ""},
        {"abc", 2, "a"},
        {"abc", 1, ""},
        {"&'\"><", 40, "&amp;&apos;&quot;&gt;&lt;"},
        {"x'y", 7, "x"},
    };
    for (const Case &c : cases) {
        char out[64];
        std::memset(out, 'Z', sizeof out);
        char *end = fh_strto_escape(out, c.in, c.count);
        EXPECT_STREQ(out, c.want) << c.in << " " << c.count;
        EXPECT_EQ(end, out + std::strlen(c.want));
        EXPECT_EQ(out[c.count], 'Z');
    }
}

// ---- Differential check against expat ----

struct Gen {
    std::mt19937 rng;

    std::string text() {
        static const char *pieces[] = {"t", "x y", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "1", " "};
        std::string s;
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) s += pieces[rng() % 9];
        return s;
    }
    // Distinct names along a path keep nested tags apart; siblings may repeat.
    std::string element(int depth, const std::string &path) {
        std::string name = "e" + std::to_string(rng() % 6);
        if (path.find("<" + name + ">") != std::string::npos) name = "d" + std::to_string(depth);
        std::string s = "<" + name;
        for (int a = static_cast<int>(rng() % 3); a > 0; --a) s += " k" + std::to_string(a) + "=\"" + text() + "\"";
        s += ">";
        const int children = depth < 6 ? static_cast<int>(rng() % 4) : 0;
        if (children == 0) s += text();
        for (int c = 0; c < children; ++c) s += element(depth + 1, path + "<" + name + ">") + (rng() % 2 ? "\n " : "");
        return s + "</" + name + ">";
    }
};

struct Flat {
    std::vector<std::string> starts;  // tag and attributes, in document order
    std::vector<std::string> leaves;  // texts of elements without children
};

struct ExpatState {
    Flat flat;
    std::vector<std::string> text;
    std::vector<bool> had_child;
};

Flat with_expat(const std::string &doc) {
    ExpatState st;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &st);
    XML_SetElementHandler(
        p,
        [](void *u, const XML_Char *name, const XML_Char **attrs) {
            auto *s = static_cast<ExpatState *>(u);
            if (!s->had_child.empty()) s->had_child.back() = true;
            std::string line = std::string("<") + name + ">";
            for (int i = 0; attrs[i] != nullptr; i += 2) line += std::string(" ") + attrs[i] + "=" + attrs[i + 1];
            s->flat.starts.push_back(line);
            s->text.emplace_back();
            s->had_child.push_back(false);
        },
        [](void *u, const XML_Char *) {
            auto *s = static_cast<ExpatState *>(u);
            if (!s->had_child.back()) s->flat.leaves.push_back(s->text.back());
            s->text.pop_back();
            s->had_child.pop_back();
        });
    XML_SetCharacterDataHandler(p, [](void *u, const XML_Char *s, int len) {
        auto *st = static_cast<ExpatState *>(u);
        if (!st->text.empty()) st->text.back().append(s, static_cast<size_t>(len));
    });
    EXPECT_EQ(XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1), XML_STATUS_OK) << doc;
    XML_ParserFree(p);
    return st.flat;
}

int flatten(fh_dom *, fh_iterator *it, fh_element *el, void *context) {
    auto *flat = static_cast<Flat *>(context);
    std::string line = el->tag;
    for (const fh_attr *a = el->attributes; a != nullptr; a = a->next)
        line += std::string(" ") + a->name + "=" + a->value;
    flat->starts.push_back(line);
    if (it->current->first_child == nullptr) flat->leaves.emplace_back(el->content, el->content_length);
    return 0;
}

fh_tag_handler g_catch_all = flatten;

TEST(XmlReader, AgreesWithExpatOnWellFormedDocuments) {
    Gen gen{std::mt19937(2024)};
    for (int round = 0; round < 300; ++round) {
        const std::string doc = "<?xml version=\"1.0\"?>\n" + gen.element(0, "");
        // Register every name the generator can produce.
        auto reg = [](fh_tag_table *t) {
            static std::vector<std::string> names;
            if (names.empty()) {
                for (int i = 0; i < 6; ++i) names.push_back("<e" + std::to_string(i) + ">");
                for (int i = 0; i < 8; ++i) names.push_back("<d" + std::to_string(i) + ">");
            }
            for (size_t i = 0; i < names.size(); ++i) t->add(t, static_cast<int32_t>(i), names[i].c_str(), g_catch_all);
        };
        Flat ours;
        ASSERT_EQ(fh_process_xml_buffer(&ours, doc.c_str(), reg, 0, "diff"), 0) << doc;
        const Flat theirs = with_expat(doc);
        ASSERT_EQ(ours.starts, theirs.starts) << doc;
        ASSERT_EQ(ours.leaves, theirs.leaves) << doc;
    }
}

}  // namespace
