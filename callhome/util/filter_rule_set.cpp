/*
 * Compiles rule lines into a word tree and hashes its first-level literals into buckets, so that a
 * configuration line finds its rules by its first word. The buckets point at nodes the tree owns,
 * so clear empties them before freeing the tree. build indexes the whole first level, so a filled
 * set needs clear first.
 */
#include "filter_rule_set.h"

namespace wob::filter {

namespace {

constexpr const char *kBucketName = "callhome hash entry list";

int compare_nodes(void *listed, void *data) {
    std::string_view a = static_cast<Node *>(listed)->word();
    std::string_view b = static_cast<Node *>(data)->word();
    return a.compare(b);
}

}  // namespace

unsigned bucket_of(std::string_view keyword) {
    // Reordered letters share a bucket: "ab" and "ba" both give 97 + 98 = 195, and "zzz" gives 366
    // & 0xff = 110. lookup therefore still compares keywords.
    unsigned sum = 0;
    for (char c : keyword) sum += static_cast<unsigned char>(c);
    return sum & 0xffu;
}

void RuleSet::clear() {
    for (qel_list *&list : buckets_) {
        if (list == nullptr) continue;
        while (qel_list_dequeue(list) != nullptr) {
        }
        qel_list_destroy(&list);
        list = nullptr;
    }
    tree_free(first_);
    first_ = nullptr;
}

void RuleSet::index(Node *n) {
    qel_list *&list = buckets_[bucket_of(n->word())];
    // A bucket that cannot be created stays null, which lookup reads as empty.
    if (list == nullptr && qel_list_create(&list, 0, kBucketName, 0, nullptr) != 0) {
        list = nullptr;
        return;
    }
    qel_list_insert(list, &n->link, n, compare_nodes);
}

void RuleSet::build(const char *const *lines, int count) {
    if (lines != nullptr) {
        for (int i = 0; i < count; ++i) {
            if (lines[i] != nullptr) tree_add_line(&first_, lines[i]);
        }
    }
    for (Node *n = first_; n != nullptr; n = n->sibling) {
        if (!n->wildcard()) index(n);
    }
}

const Node *RuleSet::lookup(std::string_view word) const {
    const qel_list *list = buckets_[bucket_of(word)];
    if (list == nullptr) return nullptr;
    // The bucket is in ascending keyword order: stop at the first greater one.
    for (const qel_list_elem *e = list->head; e != nullptr; e = e->next) {
        const Node *n = static_cast<const Node *>(e->data);
        int c = n->word().compare(word);
        if (c == 0) return n;
        if (c > 0) return nullptr;
    }
    return nullptr;
}

}  // namespace wob::filter
