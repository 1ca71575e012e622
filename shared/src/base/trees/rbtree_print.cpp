// Texts of a red-black tree: key printers, the statistics report and the
// structure print, all to standard output.
#include <qel/qel_rbtree.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace {

using Node = qel_rbtree_node;

// Only exactly 1 takes the singular; zero gives "0 nodes".
const char *plural(uint64_t n) { return n == 1 ? "" : "s"; }

// uint64_t may be unsigned long on some platforms, while %llu requires unsigned long long, so
// counters pass through here before reaching printf.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

void print_counts(const qel_rbtree &t, const qel_rbtree_counters &c) {
    std::printf("\n  Tree contains %llu active node%s", ull(c.active), plural(c.active));
    // The free part is left out at zero. With 5 free nodes of which 3 are released, the text reads
    // "5 free nodes but 2 are busy".
    if (c.free != 0) {
        std::printf(" and %llu free node%s", ull(c.free), plural(c.free));
        const uint64_t busy = c.free - static_cast<uint64_t>(qel_rbtree_released_node_count(&t));
        if (busy != 0) std::printf(" but %llu %s busy", ull(busy), busy == 1 ? "is" : "are");
    }
    std::printf(".\n Tree has had %llu node%s inserted and %llu node%s deleted.", ull(c.inserted),
                plural(c.inserted), ull(c.deleted), plural(c.deleted));
    std::printf("\n  Tree has had %llu node%s returned to the free memory pool.", ull(c.returned),
                plural(c.returned));
    std::printf("\n  Tree required %llu node rotation%s and %llu splice%s.", ull(c.rotations),
                plural(c.rotations), ull(c.splices), plural(c.splices));
    std::printf("\n  Tree searches required accessing a maximum of %llu node%s.",
                ull(c.max_search_nodes), plural(c.max_search_nodes));
    // root and its children are read only when the counters report an active node, so an empty
    // tree prints no such line.
    if (c.active != 0)
        std::printf("\n      Subtree depth of root[left] is %u, and root[right] is %u.",
                    t.root->left->size, t.root->right->size);
    std::printf("\n  Tree search statistics:");
    // The request count is the divisor below, so a tree without keyed searches must skip this
    // block. The average is an integer division: 7 nodes for 2 requests prints 3.
    if (c.keyed_requests != 0) {
        std::printf("\n      Keyed searches accessed %llu nodes for %llu requests(%llu ave).",
                    ull(c.keyed_nodes), ull(c.keyed_requests),
                    ull(c.keyed_nodes / c.keyed_requests));
        std::printf("\n      Keyed searches accessed a maximum of %llu nodes.",
                    ull(c.keyed_max_nodes));
    }
    if (c.int_requests != 0) {
        std::printf("\n      Interval searches accessed %llu nodes for %llu requests (%llu ave).",
                    ull(c.int_nodes), ull(c.int_requests), ull(c.int_nodes / c.int_requests));
        std::printf("\n      Interval searches accessed a maximum %llu nodes.",
                    ull(c.int_max_nodes));
    }
}

// One in-order print of a subtree, with what the summary needs.
class Printer {
public:
    // nil_ is the address of the sentinel inside the tree itself. Missing children are recognised
    // by comparing against that address, so the tree must outlive the printer.
    explicit Printer(qel_rbtree &t) : t_(t), nil_(&t.nil) {}

    // Left, node, right: keys reach line() in ascending order if the tree is sound, and its order
    // check relies on that. The recursion goes as deep as the tree.
    void subtree(Node *n, unsigned depth) {
        if (n == nullptr || n == nil_) return;
        subtree(n->left, depth + 1);
        line(n, depth);
        subtree(n->right, depth + 1);
    }

    void summary() const {
        std::printf("\n  Tree summary: %3u nodes, max depth %u , min depth %u", nodes_, max_leaf_,
                    min_leaf_);
        std::printf("\n                %3u red nodes, %3u black nodes", red_, black_);
    }

    // Text of a key by the tree's printer; empty without one.
    struct Text {
        // Starting out empty makes the buffer a valid string even when no printer fills it.
        char buf[QEL_RBTREE_KEY_TEXT_SIZE] = "";
    };
    // Returning the buffer by value lets a caller use text(n).buf directly as a printf argument,
    // because the temporary lives until that whole call has finished.
    Text text(const Node *n) const {
        Text out;
        if (t_.key_print != nullptr) t_.key_print(out.buf, sizeof out.buf, n->key);
        return out;
    }

private:
    // Negative, zero or positive as a sorts before, with or after b. In interval mode only the low
    // bounds count, so two intervals with the same low bound rank as equal. Comparing twice avoids
    // the wraparound of an unsigned subtraction: 3 against 5 gives 0 - 1 = -1.
    int order(uint64_t a, uint64_t b) const {
        if (t_.interval_mode) {
            const uint32_t x = QEL_RBTREE_INT_LOW(a), y = QEL_RBTREE_INT_LOW(b);
            return (x > y) - (x < y);
        }
        return t_.compare(a, b);
    }

    // Prints one node and checks it against its predecessor and its children. A fault is only
    // reported, and the walk goes on, so one print can show several.
    void line(Node *n, unsigned depth) {
        // The protect count printed below is read before the matching call at the end, so it is
        // the count as it stands during this print.
        qel_rbtree_node_protect(n, true);
        const Text key = text(n);
        const bool deleted = qel_rbtree_node_deleted(&t_, n);
        if (deleted) std::printf("\n%s: Tree FAULT! deleted node found=%s", t_.name, key.buf);
        // The first node has no predecessor to compare with. Equal neighbours pass; only a key
        // below the previous one is reported, such as 5 after 7.
        if (have_last_ && order(n->key, last_key_) < 0)
            std::printf("\n%s: Tree FAULT! invalid key found node=%s", t_.name, key.buf);
        // A red node must not have a red child. Each side is tested separately, so both can be
        // reported.
        if (n->color == QEL_RBTREE_RED) {
            if (n->left->color == QEL_RBTREE_RED)
                std::printf("\n%s: Tree FAULT! depth=%u,node=%s node->l=%s", t_.name, depth,
                            key.buf, text(n->left).buf);
            if (n->right->color == QEL_RBTREE_RED)
                std::printf("\n%s: Tree FAULT! depth=%u,node=%s node->r=%s", t_.name, depth,
                            key.buf, text(n->right).buf);
        }
        if (n->parent == reinterpret_cast<Node *>(&t_))
            std::printf("\n%s: Tree FAULT! Head node found within tree", t_.name);
        // The width pads a single space to four columns per level, so a node at depth 2 starts
        // after 8 spaces.
        std::printf("\n%*ckey,(%s) %s, %s%d ref%s", static_cast<int>(4 * depth), ' ', key.buf,
                    n->color == QEL_RBTREE_BLACK ? "Black" : "Red", deleted ? "deleted, " : "",
                    static_cast<int>(n->protect), n->protect == 1 ? "" : "s");
        qel_rbtree_node_protect(n, false);

        // The key is kept by value, so the next check does not need this node again.
        have_last_ = true;
        last_key_ = n->key;
        ++nodes_;
        ++(n->color == QEL_RBTREE_BLACK ? black_ : red_);
        // Only nodes with the sentinel on both sides count as leaves for the depth range.
        if (n->left == nil_ && n->right == nil_) {
            max_leaf_ = std::max(max_leaf_, depth);
            // Zero means no leaf seen yet, which works because a summarised print starts at depth
            // 1. Leaves at depths 3 and 2 take the minimum from 0 to 3 to 2.
            min_leaf_ = min_leaf_ == 0 ? depth : std::min(min_leaf_, depth);
        }
    }

    qel_rbtree &t_;
    Node *nil_;
    // A separate flag is needed because 0 is a possible key.
    bool have_last_ = false;
    uint64_t last_key_ = 0;
    unsigned nodes_ = 0, red_ = 0, black_ = 0;
    unsigned max_leaf_ = 0, min_leaf_ = 0;
};

}  // namespace

extern "C" {

QEL_API void qel_rbtree_key_print_ulong(char *buf, size_t size, uint64_t key) {
    if (buf == nullptr || size == 0) return;
    // Only the low 32 bits are shown: key 0x100000002 prints as "#2, 00000002".
    const auto k = static_cast<uint32_t>(key);
    std::snprintf(buf, std::min<size_t>(size, QEL_RBTREE_KEY_TEXT_ULONG),
                  "#%" PRIu32 ", %08" PRIx32, k, k);
}

QEL_API void qel_rbtree_key_print_ulonglong(char *buf, size_t size, uint64_t key) {
    if (buf == nullptr || size == 0) return;
    // Both halves appear in decimal, then joined in hex: key 0x100000002 prints as "#1#2,
    // 0000000100000002".
    const unsigned long long hi = key >> 32, lo = key & 0xffffffffu;
    std::snprintf(buf, std::min<size_t>(size, QEL_RBTREE_KEY_TEXT_SIZE), "#%llu#%llu, %08llx%08llx",
                  hi, lo, hi, lo);
}

QEL_API void qel_rbtree_stats(qel_rbtree *tree, const char *title) {
    std::printf("\n%s Tree Statistics:", title != nullptr ? title : "");
    if (tree == nullptr) {
        std::printf("\n      Tree is not allocated.");
        std::fflush(stdout);
        return;
    }
    // Read before the validity check, which can set last_error itself. An earlier error is
    // mentioned only when the tree passes now.
    const char *earlier = tree->last_error;
    if (!qel_rbtree_valid(tree, 0, "qel_rbtree_stats"))
        std::printf("\n      Tree structure is INVALID! (%s)", tree->last_error);
    else if (earlier != nullptr)
        std::printf("\n      Last tree structure error: %s", earlier);
    qel_rbtree_counters c{};
    qel_rbtree_get_counters(tree, &c);
    print_counts(*tree, c);
    std::fflush(stdout);
}

QEL_API void qel_rbtree_print(qel_rbtree_node *node, unsigned depth, qel_rbtree *tree) {
    if (tree == nullptr) return;
    Printer p(*tree);
    // A nonzero depth prints just the subtree, indented from that level, without heading or
    // summary. Zero asks for the full report, whose nodes start at level 1.
    if (depth != 0) {
        p.subtree(node, depth);
        std::fflush(stdout);
        return;
    }
    if (tree->key_print != nullptr)
        std::printf("\nInternal Tree Structure:          (Root [%s])", p.text(tree->root).buf);
    else
        std::printf("\nInternal Tree Structure: don't know how to decode key");
    p.subtree(node, 1);
    p.summary();
    std::fflush(stdout);
}

}  // extern "C"
