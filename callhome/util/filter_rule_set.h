// One rule set: its rule tree and the index of its first-level keywords in
// 256 buckets chosen by the byte sum of the keyword.
#pragma once

#include <qel/qel_list.h>

#include <array>
#include <string_view>

#include "filter_tree.h"

namespace wob::filter {

class RuleSet {
public:
    RuleSet() = default;
    ~RuleSet() { clear(); }
    RuleSet(const RuleSet &) = delete;
    RuleSet &operator=(const RuleSet &) = delete;

    // Frees the tree and the buckets.
    void clear();
    // Compiles the lines (NULL lines skipped) and indexes the first level.
    void build(const char *const *lines, int count);
    // The first-level node whose keyword equals word (cut to the keyword
    // length), or nullptr.
    const Node *lookup(std::string_view word) const;

private:
    void index(Node *n);

    Node *first_ = nullptr;
    std::array<qel_list *, 256> buckets_{};
};

// The bucket of a keyword: the sum of its bytes modulo 256.
unsigned bucket_of(std::string_view keyword);

}  // namespace wob::filter
