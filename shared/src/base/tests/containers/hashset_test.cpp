/*
 * Tests an intrusive hash set whose elements carry their own link, so they must stay in place
 * while they are members. The fixture keeps elements in a deque, uses the key itself as hash, and
 * looks straight into the bucket array to check chains and thresholds. The table grows through
 * prime sizes when the count passes one threshold and shrinks when it falls below another, and a
 * resize that comes due during a walk waits until the outermost walk has ended. Further tests
 * cover walk order, duplicates, unlinking, creation errors and the byte hash.
 */
#include <qel/qel_hash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace {

// The link sits behind other fields so that the link offset is exercised.
struct Elem {
    uint32_t key;
    int id;
    qel_hashset_link link;
};

// The set needs this distance to step between an element and its link; with 4-byte integers and
// 8-byte pointers it is 8.
constexpr int32_t kLinkOffset = offsetof(Elem, link);

// Identity hash: an element's bucket is key % bucket count, which lets the
// tests place elements in chosen buckets.
uint32_t key_hash(const void *e, void *) { return static_cast<const Elem *>(e)->key; }

// The id and the link are ignored, so a separate element with the right key can serve as a probe.
bool key_equal(const void *probe, const void *e, void *) {
    return static_cast<const Elem *>(probe)->key == static_cast<const Elem *>(e)->key;
}

// Every chain's back words address the word that points at each link, and
// every element sits in the bucket its hash names. Returns the number linked.
uint32_t check_links(const qel_hashset *s) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < s->bucket_count; ++i) {
        qel_hashset_link **expected_back = &s->buckets[i];
        for (qel_hashset_link *l = s->buckets[i]; l; l = l->forward) {
            EXPECT_EQ(l->back, expected_back) << "bucket " << i;
            const auto *e =
                reinterpret_cast<const Elem *>(reinterpret_cast<const char *>(l) - kLinkOffset);
            EXPECT_EQ(e->key % s->bucket_count, i);
            expected_back = &l->forward;
            ++n;
        }
    }
    return n;
}

class HashSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qel_hashset_create(&set, nullptr, kLinkOffset, key_hash, key_equal, nullptr), 0);
    }
    void TearDown() override {
        qel_hashset_free(&set);
        EXPECT_EQ(set, nullptr);
    }

    Elem *make(uint32_t key) {
        // The id is the element's position in the deque. Growing a deque at its end leaves
        // existing elements where they are, which matters because the chains hold addresses of
        // links inside them.
        elems.push_back(Elem{key, static_cast<int>(elems.size()), {}});
        return &elems.back();
    }
    Elem *add(uint32_t key) {
        Elem *e = make(key);
        qel_hashset_insert(set, e);
        return e;
    }
    std::vector<Elem *> walk_first_next() {
        std::vector<Elem *> out;
        for (void *e = qel_hashset_first(set); e && out.size() <= elems.size();
             e = qel_hashset_next(set, e))
            out.push_back(static_cast<Elem *>(e));
        return out;
    }

    qel_hashset *set = nullptr;
    std::deque<Elem> elems;  // stable addresses
};

TEST_F(HashSetTest, NewSetHasThirteenBucketsAndTheirThresholds) {
    EXPECT_EQ(set->bucket_count, 13u);
    EXPECT_EQ(set->link_offset, kLinkOffset);
    // The lower threshold is a fifth of the bucket count, rounded down, and the upper is 85
    // percent, rounded down, plus one: 13 / 5 gives 2, and 13 * 85 / 100 gives 11, plus 1 makes
    // 12.
    EXPECT_EQ(set->shrink_threshold, 2u);
    EXPECT_EQ(set->grow_threshold, 12u);
    EXPECT_EQ(qel_hashset_size(set), 0u);
    EXPECT_EQ(qel_hashset_first(set), nullptr);
}

TEST_F(HashSetTest, ThirteenthInsertGrowsToTwentyNine) {
    for (uint32_t k = 0; k < 12; ++k) add(k);
    EXPECT_EQ(set->bucket_count, 13u);
    // Twelve elements equal the upper threshold and still fit; the thirteenth passes it.
    add(12);
    EXPECT_EQ(qel_hashset_size(set), 13u);
    EXPECT_EQ(set->bucket_count, 29u);
    EXPECT_EQ(set->shrink_threshold, 5u);
    EXPECT_EQ(set->grow_threshold, 25u);
    EXPECT_EQ(check_links(set), 13u);
}

TEST_F(HashSetTest, TwentyNineShrinksToThirteenWhenCountFallsToFour) {
    std::vector<Elem *> in;
    for (uint32_t k = 0; k < 13; ++k) in.push_back(add(k * 7));
    ASSERT_EQ(set->bucket_count, 29u);
    // Five equals the lower threshold and keeps the 29 buckets, so the shrink is due with the next
    // removal, at four.
    while (qel_hashset_size(set) > 5) {
        qel_hashset_remove(set, in.back());
        in.pop_back();
    }
    EXPECT_EQ(set->bucket_count, 29u);
    qel_hashset_remove(set, in.back());
    in.pop_back();
    EXPECT_EQ(qel_hashset_size(set), 4u);
    EXPECT_EQ(set->bucket_count, 13u);
    EXPECT_EQ(set->grow_threshold, 12u);
    EXPECT_EQ(check_links(set), 4u);
    for (Elem *e : in) EXPECT_EQ(qel_hashset_get(set, e), e);
}

TEST_F(HashSetTest, ThirteenBucketsNeverShrink) {
    Elem *a = add(1);
    Elem *b = add(2);
    // The count drops to 1 and then to 0, below the threshold of 2, but there is no smaller size
    // to go to.
    qel_hashset_remove(set, a);
    qel_hashset_remove(set, b);
    EXPECT_EQ(qel_hashset_size(set), 0u);
    EXPECT_EQ(set->bucket_count, 13u);
    EXPECT_EQ(qel_hashset_first(set), nullptr);
}

// Growing to 54941 buckets and back passes every size on the way, one step
// at a time, with the load kept between the thresholds.
TEST_F(HashSetTest, WalksThroughThePrimeSizesBothWays) {
    const std::vector<uint32_t> up = {13, 29, 59, 107, 263, 599, 1361, 3037, 6719, 19219, 54941};
    const std::map<uint32_t, std::pair<uint32_t, uint32_t>> thresholds = {
        {29, {5, 25}}, {59, {11, 51}}, {107, {21, 91}}, {263, {52, 224}}};
    std::vector<uint32_t> seen = {set->bucket_count};
    std::vector<Elem *> in;
    for (uint32_t k = 0; set->bucket_count != 54941; ++k) {
        // The multiplier is odd, so multiplying modulo 2^32 gives distinct keys, and they are
        // spread widely over the range.
        in.push_back(add(k * 2654435761u));
        if (set->bucket_count != seen.back()) {
            seen.push_back(set->bucket_count);
            EXPECT_EQ(qel_hashset_size(set), in.size());
            if (auto t = thresholds.find(set->bucket_count); t != thresholds.end()) {
                EXPECT_EQ(set->shrink_threshold, t->second.first);
                EXPECT_EQ(set->grow_threshold, t->second.second);
            }
        }
        ASSERT_LE(qel_hashset_size(set), set->grow_threshold);
    }
    EXPECT_EQ(seen, up);
    EXPECT_EQ(check_links(set), in.size());
    EXPECT_EQ(set->shrink_threshold, 10988u);
    EXPECT_EQ(set->grow_threshold, 46700u);

    std::vector<uint32_t> down = {set->bucket_count};
    while (!in.empty()) {
        qel_hashset_remove(set, in.back());
        in.pop_back();
        if (set->bucket_count != down.back()) down.push_back(set->bucket_count);
        // The smallest table is exempt, since it stays at 13 buckets even when empty.
        if (set->bucket_count != 13) {
            ASSERT_GE(qel_hashset_size(set), set->shrink_threshold);
        }
    }
    std::reverse(down.begin(), down.end());
    EXPECT_EQ(down, up);
}

// The largest table's grow threshold needs 64-bit arithmetic (85210757 * 85
// passes 2^32). The set is brought to the step below the largest size by
// hand, with a zeroed bucket array that costs address space but almost no
// memory; one insert then makes it grow.
TEST_F(HashSetTest, LargestSizeGrowThresholdIs72429144) {
    constexpr uint32_t kSecondLargest = 65546729;
    auto **big = static_cast<qel_hashset_link **>(std::calloc(kSecondLargest, sizeof(void *)));
    if (!big) GTEST_SKIP() << "no address space for " << kSecondLargest << " buckets";
    // The old array is released before its pointer is replaced, or it would leak. The fields set
    // below follow the usual threshold rule: 65546729 * 85 / 100 + 1 is 55714720, so with the
    // count set to that, the next insert is the one that passes it.
    std::free(set->buckets);
    set->buckets = big;
    set->bucket_count = kSecondLargest;
    set->shrink_threshold = kSecondLargest / 5;
    set->grow_threshold = kSecondLargest * 85ull / 100 + 1;
    set->count = set->grow_threshold;  // as many as may be there without growing

    Elem *e = add(123456789);
    EXPECT_EQ(set->bucket_count, 85210757u);
    EXPECT_EQ(set->grow_threshold, 72429144u);
    EXPECT_EQ(set->shrink_threshold, 17042151u);
    EXPECT_EQ(qel_hashset_get(set, e), e);
    // The count is made up and this is the one element really linked, so it must also be the
    // first.
    EXPECT_EQ(qel_hashset_first(set), e);

    // More than the largest size's threshold: nothing bigger to go to.
    set->count = 72429144;
    // Adding to a count that equals the threshold passes it, and the two removals then leave
    // 72429143, far above the shrink threshold, so the size stays the same in both directions.
    Elem *f = add(5);
    EXPECT_EQ(set->bucket_count, 85210757u);
    qel_hashset_remove(set, f);
    qel_hashset_remove(set, e);
    EXPECT_EQ(set->bucket_count, 85210757u);
}

class HashSetWalkTest : public HashSetTest {
public:
    // Runs for each visited element. The first call makes all the inserts and counts to_insert
    // down to zero, so later visits, in this walk or an enclosing one, add nothing.
    int on_visit(qel_hashset *s) {
        ++visits;
        sizes_during.insert(s->bucket_count);
        for (; to_insert > 0; --to_insert) add(1000 + to_insert);
        return 0;
    }
    int visits = 0;
    int to_insert = 0;
    std::set<uint32_t> sizes_during;
};

// Iterate is given a plain function, so the fixture travels through the argument pointer.
int walk_visit(qel_hashset *s, void *, void *arg) {
    return static_cast<HashSetWalkTest *>(arg)->on_visit(s);
}

// Inserts from inside a walk change the count at once but the table only
// after the walk; the rule then steps once per check until the load fits.
TEST_F(HashSetWalkTest, InsertsInsideIterateResizeAfterTheWalk) {
    struct Case {
        int inserted;
        uint32_t after;
    };
    // With the element added first the totals are 14, 31 and 61. 14 fits 29 buckets (limit 25), 31
    // passes that and stops at 59 (limit 51), and 61 passes that too and ends at 107 (limit 91).
    for (const Case c : {Case{13, 29}, Case{30, 59}, Case{60, 107}}) {
        SCOPED_TRACE(c.inserted);
        // The set goes before the elements are cleared, because its chains point into them.
        qel_hashset_free(&set);
        elems.clear();
        ASSERT_EQ(qel_hashset_create(&set, nullptr, kLinkOffset, key_hash, key_equal, nullptr), 0);
        add(0);
        visits = 0;
        sizes_during.clear();
        to_insert = c.inserted;
        qel_hashset_iterate(set, walk_visit, this);
        EXPECT_EQ(sizes_during, std::set<uint32_t>{13});
        EXPECT_EQ(set->walk_depth, 0u);
        EXPECT_EQ(qel_hashset_size(set), static_cast<uint32_t>(c.inserted + 1));
        EXPECT_EQ(set->bucket_count, c.after);
        EXPECT_EQ(check_links(set), qel_hashset_size(set));
    }
}

int remove_visited(qel_hashset *s, void *elem, void *arg) {
    static_cast<std::vector<void *> *>(arg)->push_back(elem);
    qel_hashset_remove(s, elem);
    return 0;
}

TEST_F(HashSetTest, VisitorMayRemoveItsElementAndShrinkWaitsForTheEnd) {
    // Three rounds of the keys 0 to 19 make 60 elements, above the limit of 51 for 59 buckets,
    // hence 107.
    for (uint32_t k = 0; k < 60; ++k) add(k % 20);  // chains of three
    ASSERT_EQ(set->bucket_count, 107u);
    std::vector<void *> visited;
    qel_hashset_iterate(set, remove_visited, &visited);
    EXPECT_EQ(visited.size(), 60u);
    EXPECT_EQ(std::set<void *>(visited.begin(), visited.end()).size(), 60u);
    EXPECT_EQ(qel_hashset_size(set), 0u);
    EXPECT_EQ(set->bucket_count, 13u);  // 107 -> 59 -> 29 -> 13 once the walk ended
    EXPECT_EQ(qel_hashset_first(set), nullptr);
}

int nested_walk(qel_hashset *s, void *, void *arg) {
    auto *t = static_cast<HashSetWalkTest *>(arg);
    qel_hashset_iterate(s, walk_visit, t);  // inner walk inserts
    // The inner walk leaves 21 elements in 13 buckets, above the limit of 12, yet the resize stays
    // pending because the outer walk is still running.
    EXPECT_EQ(s->bucket_count, 13u) << "resized while the outer walk runs";
    return 0;
}

TEST_F(HashSetWalkTest, OnlyTheOutermostWalkResizes) {
    add(0);
    to_insert = 20;
    qel_hashset_iterate(set, nested_walk, this);
    EXPECT_EQ(qel_hashset_size(set), 21u);
    EXPECT_EQ(set->bucket_count, 29u);
}

// Bucket order, and inside a bucket the most recently linked first.
TEST_F(HashSetTest, FirstNextVisitBucketOrderNewestFirst) {
    const std::vector<uint32_t> keys = {14, 1, 5, 27, 0, 12, 40, 18, 26};  // 13 buckets
    for (uint32_t k : keys) add(k);
    ASSERT_EQ(set->bucket_count, 13u);
    std::vector<Elem *> expected;
    // Reading the deque backwards gives the newest first within a bucket. Bucket 1, for example,
    // received 14, 1, 27 and 40 and is expected as 40, 27, 1, 14.
    for (uint32_t b = 0; b < 13; ++b)
        for (auto it = elems.rbegin(); it != elems.rend(); ++it)
            if (it->key % 13 == b) expected.push_back(&*it);
    EXPECT_EQ(walk_first_next(), expected);
    EXPECT_EQ(qel_hashset_next(set, nullptr), nullptr);
}

TEST_F(HashSetTest, FirstNextVisitEveryElementOnceAfterResizes) {
    for (uint32_t k = 0; k < 5000; ++k) add(k * 40503u);
    const auto seen = walk_first_next();
    ASSERT_EQ(seen.size(), 5000u);
    EXPECT_EQ(std::set<Elem *>(seen.begin(), seen.end()).size(), 5000u);
    for (size_t i = 1; i < seen.size(); ++i)
        ASSERT_LE(seen[i - 1]->key % set->bucket_count, seen[i]->key % set->bucket_count);
}

TEST_F(HashSetTest, GetAndGetNextWalkDuplicatesOfOneChain) {
    Elem *a = add(5);
    add(18);  // same bucket, other key
    Elem *b = add(5);
    add(31);
    Elem *c = add(5);
    Elem probe{5, -1, {}};
    // The chain of bucket 5 runs 5, 31, 5, 18, 5 from newest to oldest, so the lookups have to
    // step over 31 and 18 to reach the next equal key.
    EXPECT_EQ(qel_hashset_get(set, &probe), c);
    EXPECT_EQ(qel_hashset_get_next(set, c), b);
    EXPECT_EQ(qel_hashset_get_next(set, b), a);
    EXPECT_EQ(qel_hashset_get_next(set, a), nullptr);
    Elem absent{44, -1, {}};  // bucket 5 as well
    EXPECT_EQ(qel_hashset_get(set, &absent), nullptr);
}

// Head, middle and tail removals keep every back word right.
TEST_F(HashSetTest, RemoveUnlinksThroughTheBackWord) {
    std::vector<Elem *> chain;
    for (uint32_t i = 0; i < 5; ++i) chain.push_back(add(3 + 13 * i));  // one bucket
    add(4);
    // New links go to the front, so the chain runs from index 4 down to 0. Index 2 is a middle
    // link, 4 the head and 0 the tail, which leaves 3 followed by 1.
    for (Elem *e : {chain[2], chain[4], chain[0]}) {
        qel_hashset_remove(set, e);
        EXPECT_EQ(qel_hashset_get(set, e), nullptr);
        check_links(set);
    }
    EXPECT_EQ(qel_hashset_size(set), 3u);
    EXPECT_EQ(set->buckets[3], &chain[3]->link);
    EXPECT_EQ(chain[3]->link.forward, &chain[1]->link);
    EXPECT_EQ(chain[1]->link.forward, nullptr);
}

// Reference version of the one-at-a-time hash that adds each byte as unsigned. It agrees with the
// tested function as long as the bytes stay below 0x80.
uint32_t oaat_unsigned(const unsigned char *p, int len) {
    uint32_t h = 0;
    for (int i = 0; i < len; ++i) {
        h += p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

TEST(HashCalculate, OneAtATimeWithSignedBytes) {
    struct Case {
        const char *bytes;
        int len;
        uint32_t hash;
    };
    // A zero or negative length hashes to 0 whatever the bytes are.
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 0, 0},
        {"abc", -3, 0},
        {"a", 1, 0xca2e9442u},
        {"abc", 3, 0xed131f5bu},
        {"qel.if.max.bind", 15, 0xb4345527u},
        {"\xff", 1, 0xae65a494u},
        {"\x80\xff", 2, 0x00d2360du},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(qel_hash_calculate(c.bytes, c.len), c.hash);
    }
    EXPECT_EQ(qel_hash_calculate(nullptr, 4), 0u);
    // 0xFF adds minus one, so high bytes do not hash as their unsigned values.
    const unsigned char high[] = {0xff, 0x41, 0x80};
    EXPECT_NE(qel_hash_calculate(high, 3), oaat_unsigned(high, 3));
    // None of these bytes has its top bit set, so the signed and unsigned readings agree.
    const unsigned char low[] = {0x7f, 0x41, 0x00};
    EXPECT_EQ(qel_hash_calculate(low, 3), oaat_unsigned(low, 3));
}

TEST(HashSetCreate, RefusesMissingArguments) {
    // A refused create must leave the caller's pointer as it was, here null.
    qel_hashset *s = nullptr;
    EXPECT_EQ(qel_hashset_create(nullptr, nullptr, 0, key_hash, key_equal, nullptr), 22);
    EXPECT_EQ(qel_hashset_create(&s, nullptr, 0, nullptr, key_equal, nullptr), 22);
    EXPECT_EQ(qel_hashset_create(&s, nullptr, 0, key_hash, nullptr, nullptr), 22);
    EXPECT_EQ(s, nullptr);
    qel_hashset_free(&s);  // NULL set: nothing to do
    qel_hash_attr attr{};
    qel_hash_attr_init(&attr);
    qel_hash_attr_sethashtable(&attr, 1000);
    ASSERT_EQ(qel_hashset_create(&s, &attr, 0, key_hash, key_equal, nullptr), 0);
    EXPECT_EQ(s->bucket_count, 13u);  // attributes do not size the table
    qel_hashset_free(&s);
}

}  // namespace
