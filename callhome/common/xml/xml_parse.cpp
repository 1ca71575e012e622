/*
 * Builds a tree of elements from an XML text by recursive descent. For each '<' a level finds the
 * matching end first, links a node under its parent, then parses the span between as the next
 * level. Content points into the document's own text unless entities had to be resolved, so that
 * text must outlive the tree. Errors return at once; nodes already linked stay in the tree for its
 * owner, while attributes not yet attached are freed here.
 */
#include <wob/fh_xml.h>

#include <cstdlib>
#include <cstring>

#include "common/xml/xml_internal.h"

namespace wob::xml {
namespace {

constexpr char kCdataOpen[] = "<![CDATA[";
constexpr size_t kCdataOpenLength = 9;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

const char *skip_space(const char *p, const char *end) {
    while (p < end && is_space(*p)) ++p;
    return p;
}

const char *find_char(const char *p, const char *end, char c) {
    return static_cast<const char *>(std::memchr(p, c, static_cast<size_t>(end - p)));
}

// The first "</name>" in [p, end), or null.
const char *find_closing(const char *p, const char *end, const char *name, size_t len) {
    while ((p = find_char(p, end, '<')) != nullptr) {
        // "</name>" takes len + 3 characters; with fewer left no later '<' can fit it either, and
        // the compare below would read past end.
        if (static_cast<size_t>(end - p) < len + 3) return nullptr;
        if (p[1] == '/' && std::memcmp(p + 2, name, len) == 0 && p[2 + len] == '>') return p;
        ++p;
    }
    return nullptr;
}

const char *find_cdata_end(const char *p, const char *end) {
    while ((p = find_char(p, end, ']')) != nullptr) {
        if (end - p < 3) return nullptr;
        if (p[1] == ']' && p[2] == '>') return p;
        ++p;
    }
    return nullptr;
}

// Also takes a list cut short by a failed allocation: calloc left the missing strings null, which
// free accepts.
void free_attrs(fh_attr *a) {
    while (a != nullptr) {
        fh_attr *next = a->next;
        std::free(a->name);
        std::free(a->value);
        std::free(a);
        a = next;
    }
}

// Attributes name="value" in [p, end), appended to *out in document order.
// The bound keeps the check for repeated names linear in the text.
int parse_attributes(const char *p, const char *end, fh_attr **out) {
    fh_attr **tail = out;
    for (uint32_t count = 0;; ++count) {
        p = skip_space(p, end);
        // Blanks alone are accepted, so "<a >" has no attributes.
        if (p == end) return 0;
        const char *name = p;
        while (p < end && !is_space(*p) && *p != '=') ++p;
        const auto name_len = static_cast<size_t>(p - name);
        if (name_len == 0) return kRefused;
        p = skip_space(p, end);
        if (p == end || *p != '=') return kRefused;
        p = skip_space(p + 1, end);
        // Only double quotes open a value; a single-quoted one is refused.
        if (p == end || *p != '"') return kRefused;
        const char *value = ++p;
        const char *quote = find_char(p, end, '"');
        if (quote == nullptr) return kRefused;
        if (count == FH_MAX_ATTRS) return kRefused;
        for (const fh_attr *a = *out; a != nullptr; a = a->next)
            if (std::strlen(a->name) == name_len && std::memcmp(a->name, name, name_len) == 0)
                return kRefused;
        auto *attr = static_cast<fh_attr *>(std::calloc(1, sizeof(fh_attr)));
        if (attr == nullptr) return kNoMemory;
        *tail = attr;
        // The attribute is in the list before its strings are allocated, so on failure the
        // caller's free_attrs reaches it too.
        tail = &attr->next;
        const auto value_len = static_cast<size_t>(quote - value);
        attr->name = static_cast<char *>(std::malloc(name_len + 1));
        attr->value = static_cast<char *>(std::malloc(value_len + 1));
        if (attr->name == nullptr || attr->value == nullptr) return kNoMemory;
        std::memcpy(attr->name, name, name_len);
        attr->name[name_len] = '\0';
        // Resolving never lengthens text, so value_len + 1 bytes hold the result and its
        // terminator.
        attr->value[resolve_entities(value, value_len, attr->value)] = '\0';
        p = quote + 1;
    }
}

// Replaces a leaf's content by a copy with its entities resolved.
int resolve_content(fh_element *el) {
    // The size_t operand keeps the + 1 from wrapping in 32 bits.
    auto *copy = static_cast<char *>(std::malloc(el->content_length + size_t{1}));
    if (copy == nullptr) return kNoMemory;
    const size_t n = resolve_entities(el->content, el->content_length, copy);
    copy[n] = '\0';
    el->content = copy;
    // Marks the content as a heap copy, unlike content that points into the document.
    el->content_owned = 1;
    el->content_length = static_cast<uint32_t>(n);
    return 0;
}

// fh_add_to_tree's result without its walk along the siblings, which would
// make a text of many siblings quadratic.
void append_child(fh_container *node, fh_container *parent, fh_container *&last) {
    if (last == nullptr) {
        parent->first_child = node;
    } else {
        last->next_sibling = node;
        node->prev_sibling = last;
    }
    node->parent = parent;
    ++parent->child_count;
    last = node;
}

struct Parser {
    fh_tag_table *table;
};

// One level: the elements in [p, end) become children of parent. Every
// element's closing tag must lie inside [p, end), so no content runs past
// its parent's end.
int parse_level(Parser &ps, const char *p, const char *end, int level, fh_container *parent,
                bool *saw_element) {
    // Bounds the recursion and, with it, the number of open tags.
    if (level > FH_MAX_LEVEL) return kRefused;
    fh_tag_table *const t = ps.table;
    fh_container *last = nullptr;
    while ((p = find_char(p, end, '<')) != nullptr) {
        *saw_element = true;
        const char *const lt = p;
        // Checked before names, because a CDATA section ends at "]]>" and its content is not
        // parsed for elements.
        const bool cdata = static_cast<size_t>(end - lt) >= kCdataOpenLength &&
                           std::memcmp(lt, kCdataOpen, kCdataOpenLength) == 0;
        const char *name = lt + 1;
        size_t name_len = 0;
        const char *content;
        const char *close;
        size_t close_len;
        fh_attr *attrs = nullptr;
        if (cdata) {
            content = lt + kCdataOpenLength;
            close = find_cdata_end(content, end);
            close_len = 3;
        } else {
            const char *q = name;
            while (q < end && *q != '>' && *q != ' ' && *q != '<') ++q;
            // A name ends at '>' or a space only, so "<a/>" is read as the name "a/" and refused
            // unless "</a/>" follows.
            if (q == end || *q == '<') return kRefused;
            name_len = static_cast<size_t>(q - name);
            if (*q == ' ') {
                // The first '>' ends the tag even inside quotes; a value holding one then lacks
                // its closing quote and is refused.
                const char *gt = find_char(q, end, '>');
                if (gt == nullptr) return kRefused;
                const int rc = parse_attributes(q, gt, &attrs);
                if (rc != 0) {
                    free_attrs(attrs);
                    return rc;
                }
                q = gt;
            }
            content = q + 1;
            // The search stays within the parent's span, so crossed tags such as "<a><b></a></b>"
            // are refused: b finds no end inside a.
            close = find_closing(content, end, name, name_len);
            close_len = name_len + 3;
        }
        if (close == nullptr) {
            free_attrs(attrs);
            return kRefused;
        }
        auto *el = static_cast<fh_element *>(std::calloc(1, sizeof(fh_element)));
        fh_container *node = el != nullptr ? fh_create_container() : nullptr;
        if (node == nullptr) {
            std::free(el);
            free_attrs(attrs);
            return kNoMemory;
        }
        node->element = el;
        // From here the element holds the attributes, so the returns below do not free them.
        el->attributes = attrs;
        if (cdata) {
            // calloc zeroed the tag, so no terminator needs writing.
            std::memcpy(el->tag, kCdataOpen, kCdataOpenLength);
        } else {
            // "<name>", or its first FH_MAX_TAG_LEN characters.
            el->tag[0] = '<';
            if (name_len + 2 <= FH_MAX_TAG_LEN) {
                std::memcpy(el->tag + 1, name, name_len);
                el->tag[name_len + 1] = '>';
            } else {
                std::memcpy(el->tag + 1, name, FH_MAX_TAG_LEN - 1);
            }
        }
        // Linked before the checks below, so a refused element is still reachable from the root.
        append_child(node, parent, last);
        // Tags are compared as stored: two long names that agree in the characters kept count as
        // the same tag and may not nest.
        for (uint32_t i = 0; i < t->open_count; ++i)
            if (std::strcmp(t->open_tags[i], el->tag) == 0) return kRefused;
        // A tag the table does not know is no error; its id stays 0 and its handler null.
        if (const fh_tag_entry *e = t->find(t, el->tag); e != nullptr) {
            el->tag_id = static_cast<uint32_t>(e->id);
            el->handler = e->handler;
        }
        el->content = content;
        // For "<a>x</a>" content is at 3 and close at 4, so the length is 1, and the scan goes on
        // at 4 + 4 = 8.
        el->content_length = static_cast<uint32_t>(close - content);
        if (!cdata) {
            bool has_children = false;
            // The stack holds a pointer into el, not a copy; it is popped right after the
            // recursion, on failure as well.
            t->open_tags[t->open_count++] = el->tag;
            int rc = parse_level(ps, content, close, level + 1, node, &has_children);
            --t->open_count;
            // Only a leaf has its entities resolved. With children, the content must keep pointing
            // into the text, and CDATA is left as written.
            if (rc == 0 && !has_children && find_char(content, close, '&') != nullptr)
                rc = resolve_content(el);
            if (rc != 0) return rc;
        }
        p = close + close_len;
    }
    return 0;
}

}  // namespace

int parse_document(fh_tag_table *table, fh_dom *doc) {
    const char *text = doc->text;
    // strstr and strchr need a terminated text, whereas the parsing below goes by doc->length.
    if (std::strstr(text, "<?xml") == nullptr) return kRefused;
    const char *gt = std::strchr(text, '>');
    if (gt == nullptr) return kRefused;
    table->open_count = 0;
    Parser ps{table};
    bool any = false;
    // Parsing starts behind the first '>' of the text, so the declaration itself makes no node. A
    // document without any element gives 0, as the flag is not looked at here.
    return parse_level(ps, gt + 1, text + doc->length, 0, doc->root, &any);
}

}  // namespace wob::xml
