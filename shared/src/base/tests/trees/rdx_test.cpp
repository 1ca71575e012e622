/*
 * Tests the qel_rdx prefix tree, both through its C functions and by reading its nodes directly.
 * Fixed cases pin down results, return codes and walk orders; random sequences then apply the same
 * operations to a tree and to a flat brute-force list and compare the two. Answers from both sides
 * are turned into entries whose bits past the prefix length are cleared, so that plain equality
 * decides. The structure check expects no walk to be in progress. The counter of destroyed records
 * is shared by the whole program, so a test that reads it sets it to zero first.
 */
#include <qel/qel_rdx.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr cerrno kInvalid = QEL_RDX_ERR_INVALID;
// Besides a duplicate insert, this is what qel_rdx_last_node answers on an empty tree.
constexpr cerrno kExists = QEL_RDX_ERR_EXISTS;
// Answers an insert that gets no node from the allocator, and also bad arguments to
// qel_rdx_last_node.
constexpr cerrno kNoNode = QEL_RDX_ERR_NO_NODE;

using Key = std::array<uint8_t, 16>;

// The twelve bytes after the address are zero, so a key built here equals a masked 4-byte key read
// back from a 32-bit tree.
Key ip4(uint8_t a, uint8_t b = 0, uint8_t c = 0, uint8_t d = 0) { return Key{a, b, c, d}; }

// Turns a small number into a distinct pointer that the tests compare but never follow. Zero would
// give a null pointer, which insert refuses as data, so callers that derive the number from a
// length or a counter add one.
void *data(uintptr_t v) { return reinterpret_cast<void *>(v); }

// Bit by bit, apart from the tree's word-wise comparison.
unsigned bit(const Key &k, uint32_t i) { return (k[i / 8] >> (7 - i % 8)) & 1u; }

// Index of the first differing bit among the first n, or n if they all agree, so diff(a, b, n) ==
// n is the prefix test used throughout. The first bytes 10 (00001010) and 11 (00001011) give 7 for
// n = 8. With n = 0 the result is 0, which makes a zero-length prefix match every key.
uint32_t diff(const Key &a, const Key &b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (bit(a, i) != bit(b, i)) return i;
    return n;
}

Key masked(Key k, uint32_t n) {
    for (uint32_t i = n; i < 128; ++i) k[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
    return k;
}

// Copies only nbytes, because a key handed out by a 32-bit tree need not have 16 readable bytes;
// the rest stays zero. The result no longer depends on the tree's memory.
Key from_bytes(const void *p, uint32_t nbytes) {
    Key k{};
    std::memcpy(k.data(), p, nbytes);
    return k;
}

// One prefix with its data. Equality includes the data pointer, so a right prefix with old data
// still counts as a mismatch.
struct Entry {
    Key key;  // bits after len are zero
    uint32_t len;
    void *data;
    bool operator==(const Entry &o) const { return key == o.key && len == o.len && data == o.data; }
};

// Prints all 16 bytes, also for 32-bit trees, and does not mask: a probe given with random bits
// after its length is shown as it was passed in.
std::string show(const Entry &e) {
    std::string s;
    for (int i = 0; i < 16; ++i) s += std::to_string(e.key[i]) + (i < 15 ? "." : "");
    return s + "/" + std::to_string(e.len);
}

// Stepping order with side f first (0: first/next, 1: last/previous).
bool step_before(const Entry &a, const Entry &b, unsigned f) {
    const uint32_t m = std::min(a.len, b.len);
    const uint32_t d = diff(a.key, b.key, m);
    // The paths part at bit d, and the entry on side f comes first. For 10/8 and 11/8 that is bit
    // 7, so f = 0 puts 10/8 first and f = 1 puts 11/8 first.
    if (d < m) return bit(a.key, d) == f;
    // One prefix covers the other, and the shorter comes first on both sides. Stepping with f = 1
    // is therefore not the reverse of f = 0. Equal entries give false, as std::sort needs of a
    // strict order.
    return a.len < b.len;
}

// Walk order: post-order, the 0-side first.
bool walk_before(const Entry &a, const Entry &b) {
    const uint32_t m = std::min(a.len, b.len);
    const uint32_t d = diff(a.key, b.key, m);
    if (d < m) return bit(a.key, d) == 0;
    // A covering prefix comes after what it covers, so 10.1/16 is walked before 10/8. This is the
    // opposite of the stepping order, where the shorter goes first.
    return a.len > b.len;
}

// Brute-force reference: a flat list of entries.
class Model {
public:
    // The key length is only stored; lookups here compare just as many bits as the entry or the
    // query asks for.
    explicit Model(uint32_t bits) : bits_(bits) {}

    // Bits of k after len are ignored, as in the tree. The pointer leads into the vector, so it
    // must not be used after an insert or erase.
    Entry *find(const Key &k, uint32_t len) {
        for (auto &e : entries_)
            if (e.len == len && diff(e.key, k, len) == len) return &e;
        return nullptr;
    }
    // Does not look for duplicates: the caller has to call find first, or one prefix would be
    // listed twice.
    void insert(const Key &k, uint32_t len, void *d) { entries_.push_back({masked(k, len), len, d}); }
    // The entry has to be present. The assertion returns from this method only, so the calling
    // test notes the failure but runs on unless it checks for it.
    void erase(const Key &k, uint32_t len) {
        Entry *e = find(k, len);
        ASSERT_NE(e, nullptr);
        entries_.erase(entries_.begin() + (e - entries_.data()));
    }
    const Entry *lpm(const Key &k, uint32_t length) const {
        const Entry *best = nullptr;
        for (auto &e : entries_)
            if (e.len <= length && diff(e.key, k, e.len) == e.len && (!best || e.len > best->len))
                best = &e;
        return best;
    }
    // Finds the smallest entry strictly after the target in the order of side f. The target itself
    // need not be stored, and if it is, the strict order leaves it out.
    const Entry *after(const Key &k, uint32_t len, unsigned f) const {
        const Entry target{masked(k, len), len, nullptr};
        const Entry *best = nullptr;
        for (auto &e : entries_)
            if (step_before(target, e, f) && (!best || step_before(e, *best, f))) best = &e;
        return best;
    }
    std::vector<Entry> stepping(unsigned f) const {
        auto v = entries_;
        std::sort(v.begin(), v.end(), [f](auto &a, auto &b) { return step_before(a, b, f); });
        return v;
    }
    // Entries at or below the prefix, in walk order. Length 0 matches all of them, which is how
    // the tests ask for a full walk.
    std::vector<Entry> walk(const Key &k, uint32_t length) const {
        std::vector<Entry> v;
        for (auto &e : entries_)
            if (e.len >= length && diff(e.key, k, length) == length) v.push_back(e);
        std::sort(v.begin(), v.end(), walk_before);
        return v;
    }
    // Entries that cover the key up to the given length, longest first, which is the order of a
    // climb towards the root. There can be no ties, as two covering prefixes of one length would
    // be the same prefix.
    std::vector<Entry> covering(const Key &k, uint32_t length) const {
        std::vector<Entry> v;
        for (auto &e : entries_)
            if (e.len <= length && diff(e.key, k, e.len) == e.len) v.push_back(e);
        std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.len > b.len; });
        return v;
    }
    const std::vector<Entry> &entries() const { return entries_; }
    uint32_t bits() const { return bits_; }

private:
    uint32_t bits_;
    std::vector<Entry> entries_;
};

// Counts calls of the aux destructor over all trees created with count_aux. A tree's own teardown
// adds to it as well, so a count is only meaningful from the point where a test resets it.
int aux_calls = 0;
void count_aux(qel_rdx_key *, void *) { ++aux_calls; }

// A tree that is emptied and destroyed at the end of the test.
class Tree {
public:
    // Uses EXPECT and not ASSERT, because the fatal form returns from its function and cannot be
    // used in a constructor.
    explicit Tree(uint32_t bits = 32, qel_rdx_aux_destructor_fn aux = count_aux) : bits_(bits) {
        qel_rdx_tree_attr attr;
        EXPECT_EQ(qel_rdx_tree_attr_init(&attr), 0u);
        EXPECT_EQ(qel_rdx_tree_attr_set_keylen(&attr, bits), 0u);
        EXPECT_EQ(qel_rdx_tree_attr_set_aux_destructor(&attr, aux), 0u);
        EXPECT_EQ(qel_rdx_tree_create(&t_, &attr), 0u);
    }
    ~Tree() {
        Key k{};
        uint32_t len;
        void *d;
        // Destroy is refused while an entry remains, so entries are taken out from the front until
        // the first-node call finds none. The key buffer it fills is passed straight to the
        // delete.
        while (qel_rdx_first_node(t_, k.data(), &len, &d) == 0)
            EXPECT_EQ(qel_rdx_delete(t_, k.data(), len, &d), 0u);
        EXPECT_EQ(qel_rdx_tree_destroy(&t_), 0u);
    }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    qel_rdx_tree *get() const { return t_; }
    uint32_t bits() const { return bits_; }
    cerrno insert(const Key &k, uint32_t len, void *d) { return qel_rdx_insert(t_, k.data(), len, d); }
    // For callers that do not need the removed data; the delete call itself requires an output
    // pointer.
    cerrno erase(const Key &k, uint32_t len) {
        void *d;
        return qel_rdx_delete(t_, k.data(), len, &d);
    }

private:
    qel_rdx_tree *t_ = nullptr;
    uint32_t bits_;
};

// Argument for collect. The tree is kept to check that the walk passes the right one, and nbytes
// says how many key bytes may be read from the pointer a visitor receives.
struct Visited {
    qel_rdx_tree *tree;
    uint32_t nbytes;
    std::vector<Entry> seen;
};

int collect(qel_rdx_tree *t, const void *key, uint32_t len, void *d, void *arg) {
    auto *v = static_cast<Visited *>(arg);
    EXPECT_EQ(t, v->tree);
    v->seen.push_back({masked(from_bytes(key, v->nbytes), len), len, d});
    // Zero lets the walk go on; another value would end it.
    return 0;
}

std::vector<Entry> walk_all(const Tree &t, uint32_t flags = 0) {
    Visited v{t.get(), t.bits() / 8, {}};
    EXPECT_EQ(qel_rdx_tree_walk(t.get(), flags, collect, &v), 0u);
    return v.seen;
}

// Steps through the whole tree from one end, f = 0 with first and next, f = 1 with last and
// previous.
std::vector<Entry> step_all(const Tree &t, unsigned f) {
    std::vector<Entry> out;
    Key k{};
    uint32_t len;
    void *d;
    cerrno rc = f ? qel_rdx_last_node(t.get(), k.data(), &len, &d)
                  : qel_rdx_first_node(t.get(), k.data(), &len, &d);
    // The size limit ends the loop if stepping should ever go in a circle; rc is then still 0 and
    // the check after the loop fails.
    while (rc == 0 && out.size() < 100000) {
        out.push_back({masked(k, len), len, d});
        // The starting key is copied so that the call does not read its input from the buffer it
        // writes the result to.
        const Key at = k;
        rc = f ? qel_rdx_previous_node(t.get(), at.data(), len, k.data(), &len, &d)
               : qel_rdx_next_node(t.get(), at.data(), len, k.data(), &len, &d);
    }
    // Running off the end answers kInvalid in both directions. For an empty tree the code comes
    // from the opening call instead, and there last answers kExists while first answers kInvalid.
    EXPECT_EQ(rc, out.empty() && f ? kExists : kInvalid);
    return out;
}

// Links, bit indexes, paths, flags and key-record reference counts of the
// whole tree, with no walker active: no node is left superfluous or marked.
void check_structure(const Tree &tree) {
    qel_rdx_tree *t = tree.get();
    const qel_rdx_node *root = t->root;
    ASSERT_EQ(root->parent, nullptr);
    ASSERT_EQ(root->bit_index, 0u);
    ASSERT_TRUE(root->flags & QEL_RDX_NODE_ROOT);
    // How many nodes point at each key record, to be compared with the record's own count once all
    // nodes have been seen.
    std::map<const qel_rdx_key *, int> refs;
    std::vector<const qel_rdx_node *> stack{root};
    while (!stack.empty()) {
        const qel_rdx_node *n = stack.back();
        stack.pop_back();
        // A walk holds references on nodes, so a count left above zero here means that some walk
        // did not let go of one.
        EXPECT_EQ(n->refcount, 0);
        EXPECT_FALSE(n->flags & QEL_RDX_NODE_REMOVE_PENDING);
        EXPECT_EQ(n->ops, t->ops);
        const bool entry = n->flags & QEL_RDX_NODE_ENTRY;
        if (n != root) {
            EXPECT_FALSE(n->flags & QEL_RDX_NODE_ROOT);
            // A node without an entry exists only to part two paths. With fewer than two children
            // it should have been taken out when the entry or child went.
            EXPECT_TRUE(entry || (n->left && n->right)) << "superfluous inner node";
            ASSERT_NE(n->key, nullptr);
            EXPECT_GT(n->bit_index, n->parent->bit_index);
            // The record carries the path: the parent's path and its side.
            const Key mine = from_bytes(n->key->key, t->keylen_bytes);
            // A root without an entry has no record. Its bit index is 0, so no path bits need
            // comparing, and the node's own key can stand in.
            const Key up = n->parent->key ? from_bytes(n->parent->key->key, t->keylen_bytes) : mine;
            EXPECT_EQ(diff(mine, up, n->parent->bit_index), n->parent->bit_index);
            // The bit at the parent's index chooses the side: under an inner node at bit 8,
            // 10.1/16 has a 0 there and hangs left, 10.128/16 has a 1 and hangs right.
            EXPECT_EQ(bit(mine, n->parent->bit_index), n == n->parent->right ? 1u : 0u);
        } else {
            // Unlike other inner nodes, the root borrows no record; it has one only while the
            // zero-length entry is stored on it.
            EXPECT_EQ(entry, n->key != nullptr);
        }
        if (entry) {
            // Several nodes can share a record, but it points back only at the node that holds the
            // entry, and its prefix length is that node's bit index.
            EXPECT_EQ(n->key->node, n);
            EXPECT_EQ(n->key->prefixlen, n->bit_index);
            EXPECT_NE(n->user_data, nullptr);
        }
        if (n->key) ++refs[n->key];
        for (const qel_rdx_node *c : {n->left, n->right}) {
            if (!c) continue;
            EXPECT_EQ(c->parent, n);
            stack.push_back(c);
        }
    }
    // Too high a count would keep the record from ever being freed, too low a count would free it
    // while a node still points at it.
    for (auto [k, count] : refs) EXPECT_EQ(k->refcount, count);
}

// ---------------------------------------------------------------------------

TEST(RdxAttrTest, DefaultsAndAccessors) {
    qel_rdx_tree_attr attr;
    ASSERT_EQ(qel_rdx_tree_attr_init(&attr), 0u);
    EXPECT_EQ(attr.keylen_bits, 32u);
    EXPECT_EQ(attr.keylen_bytes, 4u);
    EXPECT_EQ(attr.chunk_size, 64u);
    EXPECT_NE(attr.aux_destructor, nullptr);
    uint32_t v = 0;
    char name[32];
    EXPECT_EQ(qel_rdx_tree_attr_get_keylen(&attr, &v), 0u);
    EXPECT_EQ(v, 32u);
    EXPECT_EQ(qel_rdx_tree_attr_get_chunk_size(&attr, &v), 0u);
    EXPECT_EQ(v, 64u);
    EXPECT_EQ(qel_rdx_tree_attr_get_chunk_name(&attr, name, sizeof name), 0u);
    EXPECT_STREQ(name, "QEL_RTREE");
    // The size includes the terminator, so 4 leaves room for three characters, and a longer name
    // is cut without an error.
    EXPECT_EQ(qel_rdx_tree_attr_get_chunk_name(&attr, name, 4), 0u);
    EXPECT_STREQ(name, "QEL");

    EXPECT_EQ(qel_rdx_tree_attr_set_keylen(&attr, 128), 0u);
    EXPECT_EQ(attr.keylen_bytes, 16u);
    // Twelve bits is not a whole number of bytes. The refused call leaves the 128 set before in
    // place.
    EXPECT_EQ(qel_rdx_tree_attr_set_keylen(&attr, 12), kInvalid);
    EXPECT_EQ(attr.keylen_bits, 128u);
    // One below the default of 64, which is itself accepted by the user-init cases further down.
    EXPECT_EQ(qel_rdx_tree_attr_set_chunk_size(&attr, 63), kInvalid);
    EXPECT_EQ(qel_rdx_tree_attr_set_chunk_size(&attr, 256), 0u);
    EXPECT_EQ(attr.chunk_size, 256u);
    // Seven bytes hold six characters and the terminator, so "routes-v6" is cut to "routes".
    EXPECT_EQ(qel_rdx_tree_attr_set_chunk_name(&attr, "routes-v6", 7), 0u);
    EXPECT_STREQ(attr.chunk_name, "routes");
    EXPECT_EQ(qel_rdx_tree_attr_set_chunk_name(&attr, "x", 33), kInvalid);
    EXPECT_EQ(qel_rdx_tree_attr_set_chunk_name(&attr, "x", 0), kInvalid);
    EXPECT_EQ(qel_rdx_tree_attr_set_aux_destructor(&attr, nullptr), kInvalid);
    // The buffer has 32 bytes; a size of 33 is refused and not cut down to fit.
    EXPECT_EQ(qel_rdx_tree_attr_get_chunk_name(&attr, name, 33), kInvalid);

    EXPECT_EQ(qel_rdx_tree_attr_init(nullptr), kInvalid);
    EXPECT_EQ(qel_rdx_tree_attr_get_keylen(nullptr, &v), kInvalid);
    EXPECT_EQ(qel_rdx_tree_attr_get_keylen(&attr, nullptr), kInvalid);
    EXPECT_EQ(qel_rdx_tree_attr_get_chunk_size(&attr, nullptr), kInvalid);
    EXPECT_EQ(qel_rdx_tree_attr_set_keylen(nullptr, 32), kInvalid);
}

// The first five members are the arguments and the expected return code. The want_ members are
// what the attribute must hold afterwards, also when the call as a whole is refused.
struct UserInitCase {
    uint32_t keylen;
    uint32_t chunk_size;
    const char *name;
    uint32_t name_size;
    cerrno rc;
    uint32_t want_bits, want_chunk;
    const char *want_name;
};

class RdxAttrUserInitTest : public ::testing::TestWithParam<UserInitCase> {};

// Invalid values are refused one by one; the valid ones are still stored.
TEST_P(RdxAttrUserInitTest, StoresEveryValidValue) {
    const UserInitCase &c = GetParam();
    qel_rdx_tree_attr attr;
    ASSERT_EQ(qel_rdx_tree_attr_init(&attr), 0u);
    // The null aux destructor is not an error here, though the setter refuses it: cases with
    // otherwise valid values expect 0, and the attribute still has a destructor afterwards.
    EXPECT_EQ(qel_rdx_tree_attr_user_init(&attr, c.keylen, nullptr, c.chunk_size, c.name,
                                          c.name_size),
              c.rc);
    EXPECT_EQ(attr.keylen_bits, c.want_bits);
    EXPECT_EQ(attr.keylen_bytes, c.want_bits / 8);
    EXPECT_EQ(attr.chunk_size, c.want_chunk);
    EXPECT_STREQ(attr.chunk_name, c.want_name);
    EXPECT_NE(attr.aux_destructor, nullptr);
}

// A key length of 0 keeps the default of 32 without an error. In {12, 100} the length is refused
// and stays 32 while chunk size 100 and the name are stored. In {64, 63} it is the chunk size that
// stays at 64. Name sizes 0 and 33 leave the default name, and size 4 cuts "truncated" to "tru".
INSTANTIATE_TEST_SUITE_P(
    Cases, RdxAttrUserInitTest,
    ::testing::Values(UserInitCase{128, 128, "v6", 3, 0, 128, 128, "v6"},
                      UserInitCase{0, 64, "plain", 6, 0, 32, 64, "plain"},
                      UserInitCase{40, 64, "truncated", 4, 0, 40, 64, "tru"},
                      UserInitCase{12, 100, "n", 2, kInvalid, 32, 100, "n"},
                      UserInitCase{64, 63, "n", 2, kInvalid, 64, 64, "n"},
                      UserInitCase{64, 64, nullptr, 2, kInvalid, 64, 64, "QEL_RTREE"},
                      UserInitCase{64, 64, "n", 0, kInvalid, 64, 64, "QEL_RTREE"},
                      UserInitCase{64, 64, "n", 33, kInvalid, 64, 64, "QEL_RTREE"}));

TEST(RdxTreeTest, CreateAndDestroy) {
    qel_rdx_tree *t = nullptr;
    // Without attributes the tree gets the same key length as a fresh attribute, but its chunk
    // name is spelled with a space; with attributes it takes the underscore form from them.
    ASSERT_EQ(qel_rdx_tree_create(&t, nullptr), 0u);
    EXPECT_EQ(t->keylen_bits, 32u);
    EXPECT_EQ(t->keylen_bytes, 4u);
    EXPECT_STREQ(t->chunk_name, "QEL RTREE");
    EXPECT_EQ(t->ops->node_alloc, qel_mem_chunk_malloc);
    EXPECT_EQ(qel_rdx_tree_destroy(&t), 0u);
    // A successful destroy clears the caller's handle, and destroying a null handle is refused, as
    // the end of this test shows.
    EXPECT_EQ(t, nullptr);

    qel_rdx_tree_attr attr;
    qel_rdx_tree_attr_init(&attr);
    ASSERT_EQ(qel_rdx_tree_create(&t, &attr), 0u);
    EXPECT_STREQ(t->chunk_name, "QEL_RTREE");
    EXPECT_EQ(qel_rdx_tree_destroy(&t), 0u);

    // 136 bits are 17 whole bytes, so the setter takes them; it is only the create call that
    // refuses the length.
    EXPECT_EQ(qel_rdx_tree_attr_set_keylen(&attr, 136), 0u);
    EXPECT_EQ(qel_rdx_tree_create(&t, &attr), kInvalid);
    EXPECT_EQ(qel_rdx_tree_create(nullptr, nullptr), kInvalid);
    EXPECT_EQ(qel_rdx_tree_destroy(nullptr), kInvalid);
    t = nullptr;
    EXPECT_EQ(qel_rdx_tree_destroy(&t), kInvalid);
}

TEST(RdxTreeTest, DestroyIsRefusedWhileAnEntryRemains) {
    // Length 0 is stored on the root itself, length 24 on a node below it. Destroy has to notice
    // both, so looking at the root's children alone would not do.
    for (uint32_t len : {0u, 24u}) {
        qel_rdx_tree *t = nullptr;
        ASSERT_EQ(qel_rdx_tree_create(&t, nullptr), 0u);
        const Key k = ip4(192, 168, 1);
        ASSERT_EQ(qel_rdx_insert(t, k.data(), len, data(1)), 0u);
        EXPECT_EQ(qel_rdx_tree_destroy(&t), kInvalid);
        // A refused destroy must leave the handle and the entry usable, so the lookup and delete
        // below go through the same pointer.
        ASSERT_NE(t, nullptr);
        void *d = nullptr;
        EXPECT_EQ(qel_rdx_search_exact(t, k.data(), len, &d), 0u);
        EXPECT_EQ(d, data(1));
        EXPECT_EQ(qel_rdx_delete(t, k.data(), len, &d), 0u);
        EXPECT_EQ(qel_rdx_tree_destroy(&t), 0u);
    }
}

TEST(RdxTreeTest, RefusesBadArguments) {
    Tree tree;
    qel_rdx_tree *t = tree.get();
    const Key k = ip4(10);
    Key out{};
    uint32_t len;
    void *d = data(7);
    EXPECT_EQ(qel_rdx_insert(t, k.data(), 8, nullptr), kInvalid);
    EXPECT_EQ(qel_rdx_insert(nullptr, k.data(), 8, data(1)), kInvalid);
    EXPECT_EQ(qel_rdx_insert(t, nullptr, 8, data(1)), kInvalid);
    EXPECT_EQ(qel_rdx_insert(t, k.data(), 33, data(1)), kInvalid);
    // From here on 10/8 is present, so the refusals that follow with length 8 are due to the bad
    // argument and not to a missing entry.
    ASSERT_EQ(qel_rdx_insert(t, k.data(), 8, data(1)), 0u);
    EXPECT_EQ(qel_rdx_delete(t, k.data(), 8, nullptr), kInvalid);
    EXPECT_EQ(qel_rdx_delete(t, k.data(), 33, &d), kInvalid);
    // This held data(7) before, so a refused delete also clears its output.
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(qel_rdx_update(t, k.data(), 8, nullptr, true, &d), kInvalid);
    EXPECT_EQ(qel_rdx_update(t, k.data(), 8, data(2), true, nullptr), kInvalid);
    EXPECT_EQ(qel_rdx_get_node(nullptr, k.data(), 8), kInvalid);
    EXPECT_EQ(qel_rdx_search_exact(t, k.data(), 33, &d), kInvalid);
    EXPECT_EQ(qel_rdx_search(t, k.data(), 33, out.data(), &len, &d), kInvalid);
    EXPECT_EQ(qel_rdx_search(t, k.data(), 32, nullptr, &len, &d), kInvalid);
    EXPECT_EQ(qel_rdx_first_node(t, out.data(), nullptr, &d), kInvalid);
    EXPECT_EQ(qel_rdx_last_node(nullptr, out.data(), &len, &d), kNoNode);
    EXPECT_EQ(qel_rdx_last_node(t, nullptr, &len, &d), kNoNode);
    EXPECT_EQ(qel_rdx_last_node(t, out.data(), nullptr, &d), kNoNode);
    EXPECT_EQ(qel_rdx_last_node(t, out.data(), &len, nullptr), kNoNode);
    EXPECT_EQ(qel_rdx_next_node(t, nullptr, 8, out.data(), &len, &d), kInvalid);
    EXPECT_EQ(qel_rdx_previous_node(t, k.data(), 40, out.data(), &len, &d), kInvalid);
    EXPECT_EQ(qel_rdx_tree_walk(t, 0, nullptr, nullptr), kInvalid);
    EXPECT_EQ(qel_rdx_tree_walk_cond(t, 0, collect, nullptr, nullptr, nullptr), kInvalid);
    EXPECT_EQ(qel_rdx_subtree_walk(t, 0, k.data(), 33, collect, nullptr), kInvalid);
    EXPECT_EQ(qel_rdx_tree_walk_reverse(t, 0, nullptr, 8, collect, nullptr), kInvalid);
    uint32_t plen;
    EXPECT_EQ(rdx_get_key_prefixlen(nullptr, &plen), kInvalid);
    EXPECT_EQ(rdx_get_key(nullptr), nullptr);
    EXPECT_EQ(rdx_get_user_data(nullptr), nullptr);
    // The first byte 10 starts with a 0 bit, so the only entry is the root's left child.
    EXPECT_EQ(rdx_get_key_prefixlen(t->root->left->key, &plen), 0u);
    EXPECT_EQ(plen, 8u);
    EXPECT_EQ(rdx_get_user_data(t->root->left->key), data(1));
}

TEST(RdxTreeTest, LongestPrefixMatchOverIpv4) {
    Tree tree;
    qel_rdx_tree *t = tree.get();
    ASSERT_EQ(tree.insert(ip4(10), 8, data(8)), 0u);
    ASSERT_EQ(tree.insert(ip4(10, 1), 16, data(16)), 0u);
    struct {
        Key probe;
        uint32_t length;
        cerrno rc;
        uint32_t len;
        void *d;
    } cases[] = {
        {ip4(10, 1, 2, 3), 32, 0, 16, data(16)}, {ip4(10, 2), 32, 0, 8, data(8)},
        {ip4(11), 32, kInvalid, 0, nullptr},     {ip4(10, 1, 2, 3), 15, 0, 8, data(8)},
        {ip4(10, 1), 16, 0, 16, data(16)},       {ip4(10, 1), 7, kInvalid, 0, nullptr},
    };
    for (auto &c : cases) {
        Key out{};
        // No prefix in a 32-bit tree has length 99, so a length that was not written shows up.
        uint32_t len = 99;
        void *d = nullptr;
        EXPECT_EQ(qel_rdx_search(t, c.probe.data(), c.length, out.data(), &len, &d), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(d, c.d);
        // Only the matched bits of the returned key are compared; nothing is required of the bits
        // after them.
        EXPECT_EQ(masked(out, len), masked(c.probe, len));
    }
}

TEST(RdxTreeTest, DuplicatesAndPrefixLengths) {
    Tree tree;
    ASSERT_EQ(tree.insert(ip4(10), 8, data(1)), 0u);
    EXPECT_EQ(tree.insert(ip4(10), 8, data(2)), kExists);
    // Bits after the prefix length do not make another entry.
    EXPECT_EQ(tree.insert(ip4(10, 9, 9, 9), 8, data(2)), kExists);
    // Same bytes as 10/8 but one bit longer, so this is a separate entry below it, and the walk at
    // the end gives it first.
    EXPECT_EQ(tree.insert(ip4(10), 9, data(3)), 0u);
    EXPECT_EQ(qel_rdx_get_node(tree.get(), ip4(10, 77).data(), 8), 0u);
    EXPECT_EQ(qel_rdx_get_node(tree.get(), ip4(10).data(), 7), kInvalid);
    void *d = data(99);
    // An exact search does not fall back to the covering /8 or /9, and a miss overwrites the
    // output with null.
    EXPECT_EQ(qel_rdx_search_exact(tree.get(), ip4(10).data(), 16, &d), kInvalid);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(walk_all(tree), (std::vector<Entry>{{ip4(10), 9, data(3)}, {ip4(10), 8, data(1)}}));
}

TEST(RdxTreeTest, ZeroLengthEntryMatchesEverythingAndIsWalkedLast) {
    Tree tree;
    ASSERT_EQ(tree.insert(ip4(10), 8, data(8)), 0u);
    ASSERT_EQ(tree.insert(ip4(200, 1), 16, data(16)), 0u);
    // The address bits mean nothing at length 0; the expected entry further down has an all-zero
    // key.
    ASSERT_EQ(tree.insert(ip4(1, 2, 3, 4), 0, data(100)), 0u);
    Key out{};
    uint32_t len = 99;
    void *d = nullptr;
    EXPECT_EQ(qel_rdx_search(tree.get(), ip4(99, 1).data(), 32, out.data(), &len, &d), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(d, data(100));
    // With a query length of 0 the stored 10/8 is out of reach although the address lies inside
    // it.
    EXPECT_EQ(qel_rdx_search(tree.get(), ip4(10, 1).data(), 0, out.data(), &len, &d), 0u);
    EXPECT_EQ(d, data(100));
    // Shorter prefixes come first on both sides, so the zero-length entry is both the first and
    // the last node.
    EXPECT_EQ(qel_rdx_first_node(tree.get(), out.data(), &len, &d), 0u);
    EXPECT_EQ(d, data(100));
    EXPECT_EQ(qel_rdx_last_node(tree.get(), out.data(), &len, &d), 0u);
    EXPECT_EQ(d, data(100));
    const auto walked = walk_all(tree);
    ASSERT_EQ(walked.size(), 3u);
    EXPECT_EQ(walked.back().len, 0u);
    EXPECT_EQ(step_all(tree, 1),
              (std::vector<Entry>{{Key{}, 0, data(100)}, {ip4(200, 1), 16, data(16)},
                                  {ip4(10), 8, data(8)}}));
}

TEST(RdxTreeTest, NextFromPresentAndAbsentKeys) {
    Tree tree;
    ASSERT_EQ(tree.insert(ip4(10), 8, data(8)), 0u);
    ASSERT_EQ(tree.insert(ip4(10, 1), 16, data(16)), 0u);
    ASSERT_EQ(tree.insert(ip4(12), 8, data(12)), 0u);
    // 10.0.5/24 is absent and parts from 10.1/16 at bit 15, where it has the 0, so 10.1/16 follows
    // it. 10.3/16 parts from 10.1/16 at bit 14, where it has the 1, so it lies past that entry and
    // 12/8 follows. 10/7 covers 10/8 and so comes just before it.
    struct {
        Key from;
        uint32_t len;
        cerrno rc;
        void *want;
    } cases[] = {
        {ip4(10), 8, 0, data(16)},          {ip4(10, 1), 16, 0, data(12)},
        {ip4(10, 0, 5), 24, 0, data(16)},   {ip4(10, 3), 16, 0, data(12)},
        {ip4(0), 0, 0, data(8)},            {ip4(10), 7, 0, data(8)},
        {ip4(12), 8, kInvalid, nullptr},    {ip4(255), 32, kInvalid, nullptr},
    };
    for (auto &c : cases) {
        Key out{};
        uint32_t len;
        void *d = nullptr;
        EXPECT_EQ(qel_rdx_key_next_node(tree.get(), c.from.data(), c.len, out.data(), &len, &d),
                  c.rc);
        // Starts as null and is expected to be null still when there is no next entry.
        EXPECT_EQ(d, c.want);
    }
    Key out{};
    uint32_t len;
    void *d = nullptr;
    // The order on this side is 12/8, 10/8, 10.1/16, as a covering prefix precedes what it covers.
    // Going back from 12/8 thus reaches 10/8, and 10.1/16 has nothing after it.
    EXPECT_EQ(qel_rdx_key_previous_node(tree.get(), ip4(12).data(), 8, out.data(), &len, &d), 0u);
    EXPECT_EQ(d, data(8));
    EXPECT_EQ(qel_rdx_previous_node(tree.get(), ip4(10, 1).data(), 16, out.data(), &len, &d),
              kInvalid);
}

// First answers an empty tree and a bad call alike; last tells them apart
// (0xa0000011 empty, 0xa0000020 bad call).
TEST(RdxTreeTest, EmptyTree) {
    Tree tree;
    Key out{};
    uint32_t len;
    void *d = data(5);
    EXPECT_EQ(qel_rdx_first_node(tree.get(), out.data(), &len, &d), kInvalid);
    EXPECT_EQ(qel_rdx_last_node(tree.get(), out.data(), &len, &d), kExists);
    EXPECT_EQ(kExists, 0xa0000011u);
    EXPECT_EQ(qel_rdx_first_node(nullptr, out.data(), &len, &d), kInvalid);
    EXPECT_EQ(qel_rdx_last_node(nullptr, out.data(), &len, &d), kNoNode);
    EXPECT_EQ(kNoNode, 0xa0000020u);
    EXPECT_EQ(qel_rdx_search(tree.get(), ip4(1).data(), 32, out.data(), &len, &d), kInvalid);
    EXPECT_EQ(qel_rdx_delete(tree.get(), ip4(1).data(), 8, &d), kInvalid);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(walk_all(tree), std::vector<Entry>{});
}

// The aux destructor sees each record once, when its last reference goes.
TEST(RdxTreeTest, AuxDestructorRunsOncePerDeletedRecord) {
    // The destructor is a plain function pointer, so its lambda cannot capture; what it needs is
    // static and is cleared at the start.
    static qel_rdx_tree *tree_seen;
    static std::vector<std::pair<Key, uint32_t>> freed;
    freed.clear();
    auto aux = [](qel_rdx_key *k, void *cell) {
        EXPECT_EQ(cell, &tree_seen->ops->aux_destructor);
        // By the time the destructor runs the user data is already detached, while key bytes and
        // prefix length can still be read.
        EXPECT_EQ(rdx_get_user_data(k), nullptr);
        uint32_t len;
        EXPECT_EQ(rdx_get_key_prefixlen(k, &len), 0u);
        freed.push_back({from_bytes(rdx_get_key(k), 4), len});
    };
    Tree tree(32, aux);
    tree_seen = tree.get();
    // 10.1/16 and 10.128/16 meet at an inner node at bit 8, which borrows the
    // record of 10.1/16 and then of 10.1.1/24 below it.
    ASSERT_EQ(tree.insert(ip4(10, 1), 16, data(1)), 0u);
    ASSERT_EQ(tree.insert(ip4(10, 128), 16, data(2)), 0u);
    ASSERT_EQ(tree.insert(ip4(10, 1, 1), 24, data(3)), 0u);
    // The entry's node is left with a single child and goes. The inner node at bit 8 has to switch
    // to the record of 10.1.1/24 in the same step, or the old record would still be referenced and
    // not yet be freed.
    ASSERT_EQ(tree.erase(ip4(10, 1), 16), 0u);
    check_structure(tree);
    EXPECT_EQ(freed, (std::vector<std::pair<Key, uint32_t>>{{ip4(10, 1), 16}}));
    // This leaves the inner node at bit 8 with only 10.128/16 below it, so the inner node goes too
    // and gives back the record it borrowed.
    ASSERT_EQ(tree.erase(ip4(10, 1, 1), 24), 0u);
    check_structure(tree);
    EXPECT_EQ(freed, (std::vector<std::pair<Key, uint32_t>>{{ip4(10, 1), 16}, {ip4(10, 1, 1), 24}}));
    ASSERT_EQ(tree.erase(ip4(10, 128), 16), 0u);
    EXPECT_EQ(freed.size(), 3u);
    EXPECT_EQ(tree.get()->root->left, nullptr);
    EXPECT_EQ(tree.get()->root->right, nullptr);
}

// An update of an existing entry changes its data in place: it keeps its key
// record and needs no allocation, so nothing can make it lose the entry.
TEST(RdxTreeTest, UpdateChangesDataInPlace) {
    aux_calls = 0;
    Tree tree;
    qel_rdx_tree *t = tree.get();
    ASSERT_EQ(tree.insert(ip4(10), 8, data(1)), 0u);
    ASSERT_EQ(tree.insert(ip4(10, 1), 16, data(2)), 0u);
    // The root's left child is the node of 10/8 itself, with 10.1/16 below it, so the record noted
    // next is the one the forced update must keep.
    ASSERT_EQ(t->root->left->bit_index, 8u);
    const qel_rdx_key *record = t->root->left->key;
    const auto node_alloc = t->ops->node_alloc;
    // From here each attempt to get a node fails, so the updates that succeed below cannot have
    // needed one.
    t->ops->node_alloc = [](qel_mem_chunk *) -> void * { return nullptr; };

    void *old = nullptr;
    EXPECT_EQ(qel_rdx_update(t, ip4(10, 1).data(), 16, data(20), false, &old), 0u);
    EXPECT_EQ(old, data(2));
    EXPECT_EQ(qel_rdx_update(t, ip4(10).data(), 8, data(10), true, &old), 0u);
    EXPECT_EQ(old, data(1));
    // No record was destroyed, which rules out an update done as a delete followed by an insert.
    EXPECT_EQ(aux_calls, 0);
    EXPECT_EQ(t->root->left->key, record);
    // A refused update leaves the entry as it was.
    EXPECT_EQ(qel_rdx_update(t, ip4(10).data(), 8, nullptr, true, &old), kInvalid);
    // Without force an absent entry is refused, and the output for the old data is set to null.
    EXPECT_EQ(qel_rdx_update(t, ip4(11).data(), 8, data(11), false, &old), kInvalid);
    EXPECT_EQ(old, nullptr);
    // A forced update of an absent entry inserts it, and fails as an insert
    // does when no node can be had.
    EXPECT_EQ(qel_rdx_update(t, ip4(11).data(), 8, data(11), true, &old), kNoNode);
    // With the allocator back, the same forced call that just failed succeeds, which shows that
    // the failed one left nothing behind in its way.
    t->ops->node_alloc = node_alloc;
    EXPECT_EQ(qel_rdx_update(t, ip4(11).data(), 8, data(11), true, &old), 0u);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(walk_all(tree), (std::vector<Entry>{{ip4(10, 1), 16, data(20)},
                                                  {ip4(10), 8, data(10)},
                                                  {ip4(11), 8, data(11)}}));
    check_structure(tree);
}

// Without nodes from the pool, an insert that needs one fails and changes
// nothing; one that turns an existing inner node into an entry succeeds.
TEST(RdxTreeTest, InsertWithoutNodesChangesNothing) {
    aux_calls = 0;
    Tree tree;
    qel_rdx_tree *t = tree.get();
    // These two part at bit 8 and so create an inner node there, which the last insert of the test
    // turns into an entry.
    ASSERT_EQ(tree.insert(ip4(10, 0), 16, data(1)), 0u);
    ASSERT_EQ(tree.insert(ip4(10, 128), 16, data(2)), 0u);
    const auto before = walk_all(tree);
    const auto node_alloc = t->ops->node_alloc;
    t->ops->node_alloc = [](qel_mem_chunk *) -> void * { return nullptr; };
    // Each of these needs a node in a different place: 10.64/16 parts from 10.0/16 at bit 9, 11/8
    // parts from the others at bit 7, 10.0.1/24 is a new leaf below 10.0/16, 10/7 sits above the
    // inner node, and 128/1 hangs on the root's empty right side.
    for (auto [k, len] : {std::pair{ip4(10, 64), 16u}, {ip4(11), 8u}, {ip4(10, 0, 1), 24u},
                          {ip4(10), 7u}, {ip4(128), 1u}})
        EXPECT_EQ(tree.insert(k, len, data(3)), kNoNode) << show({k, len, nullptr});
    EXPECT_EQ(walk_all(tree), before);
    check_structure(tree);
    EXPECT_EQ(aux_calls, 0);
    EXPECT_EQ(tree.insert(ip4(10), 8, data(3)), 0u);  // the inner node at bit 8
    t->ops->node_alloc = node_alloc;
    check_structure(tree);
    EXPECT_EQ(walk_all(tree).size(), 3u);
}

TEST(RdxTreeTest, ConditionPrunesSubtrees) {
    Tree tree;
    for (auto [k, len, d] : {std::tuple{ip4(10), 8u, 1u}, {ip4(10, 1), 16u, 2u},
                             {ip4(10, 1, 1), 24u, 3u}, {ip4(11), 8u, 4u}, {ip4(0), 0u, 5u}})
        ASSERT_EQ(tree.insert(k, len, data(d)), 0u);
    struct Seen {
        std::vector<std::pair<uint32_t, void *>> asked;
    } seen;
    auto cond = [](qel_rdx_tree *, const void *key, uint32_t len, void *d, void *cond_arg,
                   void *arg) {
        static_cast<Seen *>(cond_arg)->asked.push_back({len, d});
        EXPECT_NE(arg, nullptr);
        // False for nodes of length 8 or more whose first byte is 10. This keeps the walk from
        // going below such a node but does not skip the node: 10/8 is still visited, while 10.1/16
        // and 10.1.1/24 are not.
        return !(len >= 8 && static_cast<const uint8_t *>(key)[0] == 10);
    };
    Visited v{tree.get(), 4, {}};
    EXPECT_EQ(qel_rdx_tree_walk_cond(tree.get(), 0, collect, &seen, cond, &v), 0u);
    EXPECT_EQ(v.seen, (std::vector<Entry>{{ip4(10), 8, data(1)}, {ip4(11), 8, data(4)},
                                          {Key{}, 0, data(5)}}));
    // Entry nodes are asked with their data, inner nodes with none.
    EXPECT_TRUE(std::count(seen.asked.begin(), seen.asked.end(), std::pair{8u, data(1)}));
    // 10/8 and 11/8 part at bit 7, so there is an inner node of length 7 between them and the root
    // that the condition is asked about.
    EXPECT_TRUE(std::count_if(seen.asked.begin(), seen.asked.end(),
                              [](auto &a) { return a.second == nullptr; }));

    v.seen.clear();
    // The walk starts at the very node for which the condition says no, and that node is still
    // visited.
    EXPECT_EQ(qel_rdx_subtree_walk_cond(tree.get(), 0, ip4(10).data(), 8, collect, &seen, cond, &v),
              0u);
    EXPECT_EQ(v.seen, (std::vector<Entry>{{ip4(10), 8, data(1)}}));
}

// A visitor deletes the entry it is given and reads the key bytes afterwards:
// the walk's reference keeps the record alive (asan catches a use after
// free) and the record goes only once the visitor has returned.
TEST(RdxWalkTest, VisitorDeletesItsOwnEntry) {
    aux_calls = 0;
    Tree tree;
    for (auto [k, len] : {std::pair{ip4(10), 8u}, {ip4(10, 1), 16u}, {ip4(10, 2), 16u},
                          {ip4(10, 1, 1), 24u}, {ip4(0), 0u}})
        ASSERT_EQ(tree.insert(k, len, data(len + 1)), 0u);
    struct Arg {
        int visits = 0;
    } arg;
    auto visit = [](qel_rdx_tree *t, const void *key, uint32_t len, void *d, void *a) {
        const int before = aux_calls;
        const Key copy = from_bytes(key, 4);
        void *removed = nullptr;
        EXPECT_EQ(qel_rdx_delete(t, key, len, &removed), 0u);
        EXPECT_EQ(removed, d);
        // The delete has succeeded, yet the record must not be destroyed before the visitor
        // returns; the byte comparison below relies on that.
        EXPECT_EQ(aux_calls, before);
        EXPECT_EQ(std::memcmp(key, copy.data(), 4), 0);
        ++static_cast<Arg *>(a)->visits;
        return 0;
    };
    EXPECT_EQ(qel_rdx_tree_walk(tree.get(), QEL_RDX_WALK_SUSPEND, visit, &arg), 0u);
    EXPECT_EQ(arg.visits, 5);
    EXPECT_EQ(aux_calls, 5);
    EXPECT_EQ(tree.get()->root->left, nullptr);
    EXPECT_EQ(tree.get()->root->right, nullptr);
    // The zero-length entry lives on the root, which stays for the life of the tree; deleting the
    // entry only takes the flag away.
    EXPECT_FALSE(tree.get()->root->flags & QEL_RDX_NODE_ENTRY);
}

// Deleting everything, parent and siblings included, from the first visit.
TEST(RdxWalkTest, VisitorEmptiesTheTree) {
    Tree tree;
    const std::vector<std::pair<Key, uint32_t>> all = {
        {ip4(10, 1, 1), 24}, {ip4(10, 1), 16}, {ip4(10, 2), 16}, {ip4(10), 8}, {ip4(192), 8}};
    for (auto &[k, len] : all) ASSERT_EQ(tree.insert(k, len, data(1)), 0u);
    struct Arg {
        const std::vector<std::pair<Key, uint32_t>> *all;
        int visits = 0;
    } arg{&all};
    auto visit = [](qel_rdx_tree *t, const void *, uint32_t, void *, void *a) {
        auto *x = static_cast<Arg *>(a);
        ++x->visits;
        void *d;
        // All five deletes happen within the first visit, including nodes the walk would have
        // reached later, and each must find its entry still there.
        for (auto &[k, len] : *x->all) EXPECT_EQ(qel_rdx_delete(t, k.data(), len, &d), 0u);
        return 0;
    };
    EXPECT_EQ(qel_rdx_tree_walk(tree.get(), 0, visit, &arg), 0u);
    // The walk has to go on from a node whose whole surroundings are gone, notice that no entry is
    // left, and end with 0.
    EXPECT_EQ(arg.visits, 1);
    check_structure(tree);
    EXPECT_EQ(tree.get()->root->left, nullptr);
}

TEST(RdxWalkTest, StopsAtTheVisitorsResult) {
    Tree tree;
    for (uint8_t i = 1; i <= 5; ++i) ASSERT_EQ(tree.insert(ip4(i), 8, data(i)), 0u);
    auto stop_at_3 = [](qel_rdx_tree *, const void *, uint32_t, void *d, void *) {
        return d == data(3) ? 42 : 0;
    };
    // The full walk hands the visitor's own value back to the caller.
    EXPECT_EQ(qel_rdx_tree_walk(tree.get(), 0, stop_at_3, nullptr), 42u);
    // 0/4 spans first bytes 0 to 15, so the visitor does stop at 3, but a subtree walk reports
    // this as kInvalid and not as 42. The reverse walk below does the same.
    EXPECT_EQ(qel_rdx_subtree_walk(tree.get(), 0, ip4(0).data(), 4, stop_at_3, nullptr), kInvalid);
    // 4/6 spans first bytes 4 to 7. Only 4 and 5 are stored there, so nothing stops the walk and
    // it ends with 0.
    EXPECT_EQ(qel_rdx_subtree_walk(tree.get(), 0, ip4(4).data(), 6, stop_at_3, nullptr), 0u);
    EXPECT_EQ(qel_rdx_tree_walk_reverse(tree.get(), 0, ip4(3, 3).data(), 32, stop_at_3, nullptr),
              kInvalid);
    // A walk that is cut short still has to give back its references, which this check sees as
    // zero counts on all nodes.
    check_structure(tree);
}

// Climbing from 10.1.1.0/24, the visitor deletes its own entry and the next
// one up; the walk goes on to what is left, shortest last.
TEST(RdxWalkTest, ReverseWalkSurvivesDeletions) {
    aux_calls = 0;
    Tree tree;
    for (auto [k, len] : {std::pair{ip4(10, 1, 1), 24u}, {ip4(10, 1), 16u}, {ip4(10), 8u},
                          {ip4(0), 0u}, {ip4(10, 1, 2), 24u}, {ip4(10, 1, 1, 128), 25u}})
        ASSERT_EQ(tree.insert(k, len, data(len + 1)), 0u);
    Visited v{tree.get(), 4, {}};
    auto visit = [](qel_rdx_tree *t, const void *key, uint32_t len, void *d, void *a) {
        void *r;
        if (len == 24) {
            EXPECT_EQ(qel_rdx_delete(t, key, 24, &r), 0u);
            // The same key bytes name the /16 above, as only the first 16 bits count. They are
            // read after the entry they belong to was deleted, which works because the walk still
            // holds its record.
            EXPECT_EQ(qel_rdx_delete(t, key, 16, &r), 0u);
        }
        return collect(t, key, len, d, a);
    };
    EXPECT_EQ(qel_rdx_tree_walk_reverse(tree.get(), 0, ip4(10, 1, 1, 7).data(), 32, visit, &v), 0u);
    EXPECT_EQ(v.seen, (std::vector<Entry>{{ip4(10, 1, 1), 24, data(25)}, {ip4(10), 8, data(9)},
                                          {Key{}, 0, data(1)}}));
    // Exactly the /24 and the /16 are destroyed, so the references the walk held have been given
    // back.
    EXPECT_EQ(aux_calls, 2);
    check_structure(tree);
    // Six entries less the two deleted: the zero-length one, 10/8, 10.1.2/24 and the /25.
    EXPECT_EQ(walk_all(tree).size(), 4u);
}

// ---------------------------------------------------------------------------
// Random operation sequences against the brute-force model.

struct ModelParam {
    uint32_t bits;
    uint32_t seed;
};

// Holds a tree and a model that must contain the same entries after each step, so a change to one
// has to be made to the other. All randomness comes from one generator with a fixed seed, so a
// failing operation number can be reached again by running the same case.
class RdxModelTest : public ::testing::TestWithParam<ModelParam> {
public:  // the walk visitors below drive the model too
    RdxModelTest() : tree(GetParam().bits), model(GetParam().bits), rng(GetParam().seed) {
        // Fills only the bytes the tree uses; the rest stay zero, so keys of a 32-bit tree are
        // equal to what is read back from it.
        for (auto &b : bases)
            for (uint32_t i = 0; i < bits() / 8; ++i) b[i] = static_cast<uint8_t>(rng());
    }
    uint32_t bits() const { return GetParam().bits; }
    uint32_t nbytes() const { return bits() / 8; }
    // A number from 0 to n - 1; n must not be 0.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

    // Near one of a few bases, so that prefixes nest and share paths; the
    // bits after a prefix are left random.
    Key random_key() {
        Key k = bases[below(bases.size())];
        // Flips up to three random bits of the base. The same bit may be hit twice, which leaves
        // it as it was.
        for (uint32_t flips = below(4); flips > 0; --flips) {
            const uint32_t i = below(bits());
            k[i / 8] ^= static_cast<uint8_t>(0x80u >> (i % 8));
        }
        return k;
    }
    // A quarter of the lengths are spread over the full range, both ends included, a quarter are
    // whole keys, and half are at most 24, where prefixes cover each other often.
    uint32_t random_len() {
        switch (below(4)) {
        case 0: return below(bits() + 1);
        case 1: return bits();
        default: return below(std::min(bits(), 24u) + 1);
        }
    }
    // A present entry's key with fresh bits after its prefix, or a new key.
    std::pair<Key, uint32_t> pick() {
        // Half of the picks aim at a stored entry, since random keys and lengths alone would
        // seldom hit one and deletes and updates would mostly miss.
        if (model.entries().empty() || below(2)) return {random_key(), random_len()};
        const Entry &e = model.entries()[below(model.entries().size())];
        Key k = random_key();
        for (uint32_t i = 0; i < e.len; ++i) {
            const uint8_t m = static_cast<uint8_t>(0x80u >> (i % 8));
            // Takes this bit from the stored key and keeps the others, so the result names the
            // same prefix but differs after it. The tree has to ignore those bits.
            k[i / 8] = static_cast<uint8_t>((k[i / 8] & ~m) | (e.key[i / 8] & m));
        }
        return {k, e.len};
    }

    void check_lpm(const Key &k, uint32_t length) {
        Key out{};
        uint32_t len = 999;
        void *d = nullptr;
        const Entry *want = model.lpm(k, length);
        const cerrno rc = qel_rdx_search(tree.get(), k.data(), length, out.data(), &len, &d);
        // The fatal form returns only from this helper; the caller learns of it through the
        // surrounding no-fatal-failure check or the recorded failure.
        ASSERT_EQ(rc, want ? 0u : kInvalid) << show({k, length, nullptr});
        if (!want) return;
        EXPECT_EQ((Entry{masked(out, len), len, d}), *want) << show({k, length, nullptr});
    }
    // The start may be a stored entry or not, as the model places either kind in the order by the
    // same rule.
    void check_step(const Key &k, uint32_t len, unsigned f) {
        Key out{};
        uint32_t olen = 999;
        void *d = nullptr;
        const Entry *want = model.after(k, len, f);
        const cerrno rc = f ? qel_rdx_key_previous_node(tree.get(), k.data(), len, out.data(),
                                                        &olen, &d)
                            : qel_rdx_key_next_node(tree.get(), k.data(), len, out.data(), &olen,
                                                    &d);
        ASSERT_EQ(rc, want ? 0u : kInvalid) << show({k, len, nullptr}) << " side " << f;
        if (want) {
            EXPECT_EQ((Entry{masked(out, olen), olen, d}), *want) << show({k, len, nullptr});
        }
    }
    void check_walks(const Key &k, uint32_t length) {
        Visited v{tree.get(), nbytes(), {}};
        // The walk is expected to return 0 even if nothing lies under the prefix; the list of
        // visits is then empty.
        EXPECT_EQ(qel_rdx_subtree_walk(tree.get(), 0, k.data(), length, collect, &v), 0u);
        EXPECT_EQ(v.seen, model.walk(k, length)) << show({k, length, nullptr});
        v.seen.clear();
        EXPECT_EQ(qel_rdx_tree_walk_reverse(tree.get(), 0, k.data(), length, collect, &v), 0u);
        EXPECT_EQ(v.seen, model.covering(k, length)) << show({k, length, nullptr});
    }
    // Compares the whole content in the walk order and both stepping orders. This takes far longer
    // than one operation, so the random test calls it only now and then.
    void check_all() {
        check_structure(tree);
        EXPECT_EQ(walk_all(tree), model.walk(Key{}, 0));
        EXPECT_EQ(step_all(tree, 0), model.stepping(0));
        EXPECT_EQ(step_all(tree, 1), model.stepping(1));
    }

    void random_op(uint32_t serial) {
        auto [k, len] = pick();
        // Differs from one operation to the next and is never null, so data left over from an
        // earlier operation on the same prefix is noticed.
        void *d = data(serial + 1);
        // A value the operations do not store, so that a miss which fails to clear its output is
        // seen.
        void *out = data(12345);
        // Leads into the model's vector, so each case below reads the old data through it before
        // it changes the model.
        Entry *present = model.find(k, len);
        switch (below(10)) {
        case 0:
        case 1:
        case 2:
            ASSERT_EQ(tree.insert(k, len, d), present ? kExists : 0u);
            if (!present) model.insert(k, len, d);
            break;
        case 3:
        case 4:
            ASSERT_EQ(qel_rdx_delete(tree.get(), k.data(), len, &out), present ? 0u : kInvalid);
            EXPECT_EQ(out, present ? present->data : nullptr);
            if (present) model.erase(k, len);
            break;
        case 5: {
            // Without force only a present entry may be updated; with force an absent one is
            // inserted and the old data comes back as null.
            const bool force = below(2);
            ASSERT_EQ(qel_rdx_update(tree.get(), k.data(), len, d, force, &out),
                      present || force ? 0u : kInvalid);
            EXPECT_EQ(out, present ? present->data : nullptr);
            if (present)
                present->data = d;
            else if (force)
                model.insert(k, len, d);
            break;
        }
        case 6:
            EXPECT_EQ(qel_rdx_get_node(tree.get(), k.data(), len), present ? 0u : kInvalid);
            EXPECT_EQ(qel_rdx_search_exact(tree.get(), k.data(), len, &out), present ? 0u : kInvalid);
            EXPECT_EQ(out, present ? present->data : nullptr);
            break;
        case 7:
            check_lpm(k, len);
            // The full length asks for the best match of the whole address, where more entries can
            // qualify than at the picked length.
            check_lpm(k, bits());
            break;
        case 8:
            check_step(k, len, 0);
            check_step(k, len, 1);
            break;
        default:
            check_walks(k, len);
            break;
        }
    }

    Tree tree;
    Model model;
    std::mt19937 rng;
    std::array<Key, 6> bases{};
};

TEST_P(RdxModelTest, RandomOperations) {
    for (uint32_t i = 0; i < 4000; ++i) {
        ASSERT_NO_FATAL_FAILURE(random_op(i)) << "operation " << i;
        if (i % 250 == 0) {
            ASSERT_NO_FATAL_FAILURE(check_all()) << "operation " << i;
        }
        // Non-fatal failures do not stop the loop by themselves. Once one has occurred the tree
        // and the model may differ, and later messages would only follow from that.
        if (HasFailure()) return;
    }
    check_all();
}

// During a walk the visitor deletes, inserts and updates entries at random,
// its own among them. No entry is visited twice, visits keep walk order,
// and every entry there before the walk and still there after was visited.
TEST_P(RdxModelTest, WalkWithChangingTree) {
    for (uint32_t i = 0; i < 400; ++i) {
        auto [k, len] = pick();
        // Picks that hit a stored entry are skipped, so the tree starts with at most 400 entries.
        if (!model.find(k, len)) {
            ASSERT_EQ(tree.insert(k, len, data(i + 1)), 0u);
            model.insert(k, len, data(i + 1));
        }
    }
    const std::vector<Entry> before = model.walk(Key{}, 0);
    aux_calls = 0;
    int removed = 0;
    struct Ctx {
        RdxModelTest *self;
        int *removed;
        std::vector<Entry> seen;
        // Starts well above the numbers given out while filling the tree, so data set during the
        // walk can be told from data set before it.
        uint32_t serial = 100000;
    } ctx{this, &removed, {}};
    auto visit = [](qel_rdx_tree *t, const void *key, uint32_t len, void *d, void *a) {
        auto *c = static_cast<Ctx *>(a);
        RdxModelTest &s = *c->self;
        // Copied before anything is deleted, as the model lookups below need the prefix even when
        // the entry itself has gone.
        const Key mine = masked(from_bytes(key, s.nbytes()), len);
        const Entry *e = s.model.find(mine, len);
        // An earlier visit may have deleted an entry whose node the walk still holds; such a node
        // must be passed over.
        EXPECT_NE(e, nullptr) << "visited an entry that is gone: " << show({mine, len, d});
        if (e) {
            EXPECT_EQ(e->data, d);
        }
        c->seen.push_back({mine, len, d});
        void *out;
        // Up to two deletions per visit, anywhere in the tree: ahead of the walk, behind it, or
        // the visited entry itself.
        for (uint32_t n = s.below(3); n > 0; --n) {
            auto [k, l] = s.pick();
            if (!s.model.find(k, l)) continue;
            EXPECT_EQ(qel_rdx_delete(t, k.data(), l, &out), 0u);
            s.model.erase(k, l);
            ++*c->removed;
        }
        if (s.below(4) == 0) {
            auto [k, l] = s.pick();
            if (!s.model.find(k, l)) {
                EXPECT_EQ(qel_rdx_insert(t, k.data(), l, data(++c->serial)), 0u);
                s.model.insert(k, l, data(c->serial));
            }
        }
        // The model is searched again and the earlier pointer is not reused, because the steps
        // above may have deleted this entry or moved the others in the vector.
        if (s.below(4) == 0 && s.model.find(mine, len)) {
            EXPECT_EQ(qel_rdx_update(t, key, len, data(++c->serial), false, &out), 0u);
            s.model.find(mine, len)->data = data(c->serial);
        }
        if (s.below(3) == 0 && s.model.find(mine, len)) {
            EXPECT_EQ(qel_rdx_delete(t, key, len, &out), 0u);
            s.model.erase(mine, len);
            ++*c->removed;
        }
        // The key passed in has to stay readable and unchanged until the visitor returns, even if
        // its entry was deleted above.
        EXPECT_EQ(masked(from_bytes(key, s.nbytes()), len), mine);
        return 0;
    };
    ASSERT_EQ(qel_rdx_tree_walk(tree.get(), QEL_RDX_WALK_SUSPEND_ALT, visit, &ctx), 0u);

    // Each visit must come strictly after the one before it, which proves the order and also that
    // no prefix was visited twice.
    for (size_t i = 1; i < ctx.seen.size(); ++i)
        EXPECT_TRUE(walk_before(ctx.seen[i - 1], ctx.seen[i])) << show(ctx.seen[i]);
    for (const Entry &e : before) {
        const Entry *now = model.find(e.key, e.len);
        if (!now) continue;
        // Compares the prefix without the data, as an update during the walk may have changed the
        // data.
        EXPECT_TRUE(std::any_of(ctx.seen.begin(), ctx.seen.end(),
                                [&](auto &s) { return s.key == e.key && s.len == e.len; }))
            << "not visited: " << show(e);
    }
    // One destroyed record per successful delete: updates must not destroy any, and none may still
    // be held now that the walk is over.
    EXPECT_EQ(aux_calls, removed);
    check_all();
    // Whole-address lookups on the tree as the walk left it, on top of the structure and order
    // checks.
    for (int i = 0; i < 200; ++i) {
        const Key k = random_key();
        check_lpm(k, bits());
    }
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, RdxModelTest,
                         ::testing::Values(ModelParam{32, 1}, ModelParam{32, 2},
                                           ModelParam{32, 3}, ModelParam{128, 1},
                                           ModelParam{128, 2}, ModelParam{128, 3}),
                         [](const auto &info) {
                             // Gives names such as Bits32Seed1. GoogleTest wants them unique and
                             // made of letters, digits and underscores, so the two numbers are
                             // joined by words and not by punctuation.
                             return "Bits" + std::to_string(info.param.bits) + "Seed" +
                                    std::to_string(info.param.seed);
                         });

}  // namespace
