#include "filter_tree.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace wob::filter {

namespace {

constexpr std::string_view kTokens[] = {"YYY", "XXX", "XXX_IP", "XXX_EOL"};
constexpr Kind kTokenKinds[] = {Kind::keep, Kind::mask, Kind::ip, Kind::eol};

Node *new_node(Kind kind, std::string_view keyword) {
    Node *n = new (std::nothrow) Node;
    if (n == nullptr) return nullptr;
    n->kind = kind;
    n->length = static_cast<std::uint8_t>(keyword.size());
    if (!keyword.empty()) std::memcpy(n->keyword, keyword.data(), keyword.size());
    return n;
}

// The level's wildcard, raised to the larger code, or a new one put first.
Node *level_wildcard(Node **level, Kind kind) {
    Node *head = *level;
    if (head != nullptr && head->wildcard()) {
        head->kind = std::max(head->kind, kind);
        return head;
    }
    Node *n = new_node(kind, {});
    if (n == nullptr) return nullptr;
    n->sibling = head;
    *level = n;
    return n;
}

// The level's literal for word (equal at the first level, a keyword that
// begins with word deeper), or a new one inserted in byte order.
Node *level_literal(Node **level, std::string_view word, bool first_level) {
    Node **at = level;
    while (*at != nullptr && (*at)->wildcard()) at = &(*at)->sibling;
    for (; *at != nullptr; at = &(*at)->sibling) {
        std::string_view kw = (*at)->word();
        if (first_level ? kw == word : keyword_begins_with(kw, word)) return *at;
        if (kw > word) break;
    }
    Node *n = new_node(Kind::literal, word);
    if (n == nullptr) return nullptr;
    n->sibling = *at;
    *at = n;
    return n;
}

}  // namespace

Kind token_kind(std::string_view word) {
    if (word.empty()) return Kind::literal;
    for (std::size_t i = 0; i < std::size(kTokens); ++i) {
        if (word.size() <= kTokens[i].size() && kTokens[i].substr(0, word.size()) == word)
            return kTokenKinds[i];
    }
    return Kind::literal;
}

void tree_add_line(Node **first, const char *line) {
    const char *end = line + std::strcspn(line, "\n");
    Node **level = first;
    bool first_level = true;
    for (const char *p = skip_blanks(line, end); p < end; p = skip_blanks(p, end)) {
        const char *we = word_end(p, end);
        std::string_view word(p, static_cast<std::size_t>(we - p));
        Kind kind = token_kind(word);
        Node *n = kind == Kind::literal ? level_literal(level, keyword_view(p, we), first_level)
                                        : level_wildcard(level, kind);
        if (n == nullptr) return;
        level = &n->child;
        first_level = false;
        p = we;
    }
}

void tree_free(Node *n) {
    // Rotate each child up into the sibling chain so the walk needs no stack
    // (rule lines can be long).
    while (n != nullptr) {
        if (n->child != nullptr) {
            Node *c = n->child;
            n->child = c->sibling;
            c->sibling = n;
            n = c;
        } else {
            Node *next = n->sibling;
            delete n;
            n = next;
        }
    }
}

const Node *level_find_prefix(const Node *n, std::string_view word) {
    if (n != nullptr && n->wildcard()) n = n->sibling;
    for (; n != nullptr; n = n->sibling) {
        std::string_view kw = n->word();
        if (keyword_begins_with(kw, word)) return n;
        if (keyword_after(kw, word)) return nullptr;
    }
    return nullptr;
}

}  // namespace wob::filter
