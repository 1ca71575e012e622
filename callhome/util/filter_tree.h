// Rule trees: one node per rule word, children holding the next word's
// level. A level keeps at most one wildcard node, always first, then its
// literal keywords in ascending byte order.
#pragma once

#include <qel/qel_list.h>

#include <cstdint>
#include <string_view>

#include "filter_words.h"

namespace wob::filter {

enum class Kind : std::uint8_t {
    literal = 1,
    keep = 2, // "YYY"
    ip = 3,   // "XXX_IP"
    mask = 4, // "XXX"
    eol = 5,  // "XXX_EOL"
};

struct Node {
    Kind kind = Kind::literal;
    std::uint8_t length = 0;  // of keyword
    char keyword[kKeywordMax] = {};
    Node *child = nullptr;
    Node *sibling = nullptr;
    qel_list_elem link = {};  // a first-level literal's place in its bucket

    std::string_view word() const { return {keyword, length}; }
    bool wildcard() const { return kind != Kind::literal; }
};

// The kind a rule word stands for: a token when the word equals, or is a
// non-empty beginning of, a token name ("YYY", "XXX", "XXX_IP", "XXX_EOL",
// tested in that order); a literal otherwise.
Kind token_kind(std::string_view word);

// Adds one rule line (ending at a newline or NUL) to the tree whose first
// level starts at *first. At the first level only an equal keyword is
// shared; deeper, a keyword that begins with the word is. Stops at the first
// node that cannot be allocated.
void tree_add_line(Node **first, const char *line);

// Frees every node of the tree that starts at first.
void tree_free(Node *first);

// Among a level's literal nodes, the first whose keyword begins with word;
// nullptr when none does.
const Node *level_find_prefix(const Node *level, std::string_view word);

}  // namespace wob::filter
