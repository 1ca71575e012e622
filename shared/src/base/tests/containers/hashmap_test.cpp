/*
 * Tests a hash map that keeps duplicate keys and holds its entries as tuples, drawn from a memory
 * chunk pool and linked into a hash set. Small integers cast to pointers serve as keys and values,
 * so nothing has to be allocated for them. The fixture tests pin down result codes, null handling,
 * duplicates and removal during a walk, reading the map's set and pool directly for bucket counts
 * and tuples in use. A parameterised test then runs random operations beside a standard multimap
 * under two hash functions, and the last test frees a large, partly emptied map.
 */
#include <qel/qel_hash.h>

#include "mem_chunk_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Keys are small integers carried in the key pointer.
void *key(uintptr_t k) { return reinterpret_cast<void *>(k); }
uintptr_t num(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Hashes the bytes of the integer instead of using its value, so neighbouring keys do not simply
// land in neighbouring buckets.
uint32_t mixed_hash(const void *k, void *) {
    const uintptr_t v = num(k);
    return qel_hash_calculate(&v, sizeof v);
}
// Seven distinct hashes: long chains and many keys sharing a bucket.
uint32_t poor_hash(const void *k, void *) { return static_cast<uint32_t>(num(k) % 7); }
// Comparing the pointers is enough because the integer itself is the pointer's value.
bool same_key(const void *a, const void *b, void *) { return a == b; }

class HashMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qel_hashmap_create(&map, nullptr, mixed_hash, same_key, this), 0);
    }
    void TearDown() override {
        qel_hashmap_free(&map);
        EXPECT_EQ(map, nullptr);
    }

    std::vector<uintptr_t> values_of(uintptr_t k) {
        std::vector<uintptr_t> out;
        for (auto *t = qel_hashmap_get_next(map, key(k), nullptr); t;
             t = qel_hashmap_get_next(map, key(k), t))
            out.push_back(num(qel_hashmap_value(t)));
        return out;
    }

    qel_hashmap *map = nullptr;
};

TEST_F(HashMapTest, MakesItsTuplePoolAndSet) {
    const qel_mem_chunk *pool = map->tuples;
    ASSERT_NE(pool, nullptr);
    EXPECT_STREQ(pool->name, "qel hashmap tuples");
    EXPECT_EQ(pool->elem_size, 32u);
    EXPECT_EQ(pool->elems_per_chunk, 64u);
    EXPECT_EQ(pool->flags, 0x411u);
    EXPECT_EQ(pool->alignment, 4u);
    EXPECT_EQ(map->set->link_offset, 0);
    EXPECT_EQ(map->set->bucket_count, 13u);
    EXPECT_EQ(map->user, this);

    // Tuples come from the pool, which grows by sub-chunks of 64.
    for (uintptr_t k = 1; k <= 65; ++k)
        ASSERT_NE(qel_hashmap_insert(map, key(k), key(k)), nullptr);
    // This is one tuple more than a sub-chunk holds, so a second one is needed; the count of 1
    // shows that the first is not counted as added.
    EXPECT_EQ(pool->in_use, 65);
    EXPECT_EQ(pool->chunks_added, 1);
    for (uintptr_t k = 1; k <= 65; ++k) ASSERT_EQ(qel_hashmap_remove(map, key(k)), 0);
    EXPECT_EQ(pool->in_use, 0);
    EXPECT_EQ(qel_hashmap_size(map), 0u);
}

TEST_F(HashMapTest, InsertGetAndTupleAccessors) {
    qel_hashmap_tuple *t = qel_hashmap_insert(map, key(7), key(700));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(qel_hashmap_key(t), key(7));
    EXPECT_EQ(qel_hashmap_value(t), key(700));
    EXPECT_EQ(qel_hashmap_get(map, key(7)), t);
    EXPECT_EQ(qel_hashmap_get_value(map, key(7)), key(700));
    EXPECT_EQ(qel_hashmap_get_value(map, key(8)), nullptr);
    EXPECT_EQ(qel_hashmap_size(map), 1u);
    EXPECT_EQ(qel_hashmap_first(map), t);
    EXPECT_EQ(qel_hashmap_next(map, t), nullptr);
}

TEST_F(HashMapTest, EqualKeysAreKeptAndGetNextYieldsTheOther) {
    qel_hashmap_tuple *first = qel_hashmap_insert(map, key(42), key(1));
    qel_hashmap_tuple *second = qel_hashmap_insert(map, key(42), key(2));
    ASSERT_NE(first, second);
    EXPECT_EQ(qel_hashmap_size(map), 2u);
    qel_hashmap_tuple *found = qel_hashmap_get(map, key(42));
    ASSERT_TRUE(found == first || found == second);
    qel_hashmap_tuple *other = qel_hashmap_get_next(map, key(42), found);
    EXPECT_EQ(other, found == first ? second : first);
    EXPECT_EQ(qel_hashmap_get_next(map, key(42), other), nullptr);
    EXPECT_EQ(qel_hashmap_get_next(map, key(42), nullptr), found);  // no tuple: as get

    // Removal by key takes the tuple that get would return, so the other one is left; once both
    // are gone the same call reports 2.
    EXPECT_EQ(qel_hashmap_remove(map, key(42)), 0);
    EXPECT_EQ(qel_hashmap_get(map, key(42)), other);
    EXPECT_EQ(qel_hashmap_remove(map, key(42)), 0);
    EXPECT_EQ(qel_hashmap_remove(map, key(42)), 2);
}

TEST_F(HashMapTest, ResultCodesAndNullArguments) {
    ASSERT_NE(qel_hashmap_insert(map, key(5), key(50)), nullptr);
    EXPECT_EQ(qel_hashmap_remove(map, key(6)), 2);
    // A key that is absent gives 2 while a null key gives 22, and a null tuple counts as not
    // found.
    EXPECT_EQ(qel_hashmap_remove(map, nullptr), 22);
    EXPECT_EQ(qel_hashmap_remove_tuple(map, nullptr), 2);
    EXPECT_EQ(qel_hashmap_get(map, nullptr), nullptr);
    EXPECT_EQ(qel_hashmap_get(nullptr, key(5)), nullptr);
    EXPECT_EQ(qel_hashmap_get_value(nullptr, key(5)), nullptr);
    EXPECT_EQ(qel_hashmap_get_next(map, nullptr, nullptr), nullptr);
    EXPECT_EQ(qel_hashmap_get_next(nullptr, key(5), nullptr), nullptr);
    EXPECT_EQ(qel_hashmap_key(nullptr), nullptr);
    EXPECT_EQ(qel_hashmap_value(nullptr), nullptr);
    EXPECT_EQ(qel_hashmap_size(nullptr), 0u);
    qel_hashmap_iterate(nullptr, [](qel_hashmap *, qel_hashmap_tuple *, void *) { return 0; },
                        nullptr);
    qel_hashmap_iterate(map, nullptr, nullptr);
    EXPECT_EQ(qel_hashmap_size(map), 1u);

    qel_hashmap *m = nullptr;
    EXPECT_EQ(qel_hashmap_create(nullptr, nullptr, mixed_hash, same_key, nullptr), 22);
    EXPECT_EQ(qel_hashmap_create(&m, nullptr, nullptr, same_key, nullptr), 22);
    EXPECT_EQ(qel_hashmap_create(&m, nullptr, mixed_hash, nullptr, nullptr), 22);
    EXPECT_EQ(m, nullptr);
    // Free accepts both a pointer to a null map and a null pointer.
    qel_hashmap_free(&m);
    qel_hashmap_free(nullptr);
}

struct Visit {
    std::multiset<uintptr_t> keys;
    qel_hashmap *map;
};

// Visitor for the walk test. It records the key before removing the tuple, because removal hands
// the tuple back to the pool and its key may no longer be read.
int remove_each(qel_hashmap *m, qel_hashmap_tuple *t, void *arg) {
    auto *v = static_cast<Visit *>(arg);
    EXPECT_EQ(m, v->map);
    v->keys.insert(num(qel_hashmap_key(t)));
    EXPECT_EQ(qel_hashmap_remove_tuple(m, t), 0);
    return 0;
}

TEST_F(HashMapTest, IterateVisitsEveryTupleAndTheVisitorMayRemoveIt) {
    std::multiset<uintptr_t> expected;
    for (uintptr_t k = 1; k <= 300; ++k) {
        // The keys run from 1 to 250 and avoid 0, which would be a null key. With 300 inserts the
        // keys 2 to 51 occur twice, so the walk also has to visit duplicates separately.
        qel_hashmap_insert(map, key(k % 250 + 1), nullptr);
        expected.insert(k % 250 + 1);
    }
    // 300 tuples exceed the limit of 224 for 263 buckets, so the table has gone on to 599.
    ASSERT_EQ(map->set->bucket_count, 599u);
    Visit v{{}, map};
    qel_hashmap_iterate(map, remove_each, &v);
    EXPECT_EQ(v.keys, expected);
    EXPECT_EQ(qel_hashmap_size(map), 0u);
    EXPECT_EQ(qel_hashmap_first(map), nullptr);
    EXPECT_EQ(map->set->bucket_count, 13u);
    EXPECT_EQ(map->tuples->in_use, 0);
}

// A long random run of inserts, removals and lookups against
// std::unordered_multimap, with a good hash and with one that crowds every
// key into seven chains.
class HashMapModelTest : public ::testing::TestWithParam<qel_hashmap_hash_fn> {};

TEST_P(HashMapModelTest, AgreesWithUnorderedMultimap) {
    qel_hashmap *map = nullptr;
    ASSERT_EQ(qel_hashmap_create(&map, nullptr, GetParam(), same_key, nullptr), 0);
    std::unordered_multimap<uintptr_t, uintptr_t> model;
    std::mt19937 rng(20240611);
    // Each inserted value is unique and non-zero, so a value identifies one tuple among equal keys
    // and cannot be confused with the null value of an absent tuple.
    uintptr_t next_value = 1;

    auto model_values = [&](uintptr_t k) {
        std::vector<uintptr_t> out;
        auto [b, e] = model.equal_range(k);
        for (auto it = b; it != e; ++it) out.push_back(it->second);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Both value lists are sorted because the two containers need not yield duplicates in the same
    // order. The size cap ends the loop if a damaged chain runs in a circle.
    auto map_values = [&](uintptr_t k) {
        std::vector<uintptr_t> out;
        for (auto *t = qel_hashmap_get(map, key(k)); t && out.size() <= model.size();
             t = qel_hashmap_get_next(map, key(k), t))
            out.push_back(num(qel_hashmap_value(t)));
        std::sort(out.begin(), out.end());
        return out;
    };
    auto erase_pair = [&](uintptr_t k, uintptr_t v) {
        auto [b, e] = model.equal_range(k);
        // Returning straight after the erase matters, since erasing invalidates the iterator.
        for (auto it = b; it != e; ++it)
            if (it->second == v) return model.erase(it), true;
        return false;
    };

    for (int step = 0; step < 40000; ++step) {
        // Phases that favour inserts, then removals, so the table grows and
        // shrinks through several sizes.
        const bool growing = (step / 5000) % 2 == 0;
        const uintptr_t k = std::uniform_int_distribution<uintptr_t>(1, 1500)(rng);
        const int op = std::uniform_int_distribution<int>(0, 9)(rng);
        // While growing, six of ten operations insert and two remove by key; while shrinking it is
        // two and six. The other two remove a last duplicate or compare a lookup.
        if (op < (growing ? 6 : 2)) {
            const uintptr_t v = next_value++;
            ASSERT_NE(qel_hashmap_insert(map, key(k), key(v)), nullptr);
            model.emplace(k, v);
        } else if (op < 8) {
            // remove takes the tuple that get finds; its value is read
            // before the tuple goes back to the pool.
            qel_hashmap_tuple *t = qel_hashmap_get(map, key(k));
            const uintptr_t v = num(qel_hashmap_value(t));
            const int rc = qel_hashmap_remove(map, key(k));
            if (model.count(k) == 0) {
                ASSERT_EQ(t, nullptr);
                ASSERT_EQ(rc, 2);
            } else {
                ASSERT_NE(t, nullptr);
                ASSERT_EQ(rc, 0);
                ASSERT_TRUE(erase_pair(k, v));
            }
        } else if (op == 8) {
            // Remove the last duplicate reached through get_next.
            qel_hashmap_tuple *last = nullptr;
            for (auto *t = qel_hashmap_get(map, key(k)); t;
                 t = qel_hashmap_get_next(map, key(k), t))
                last = t;
            if (last) {
                const uintptr_t v = num(qel_hashmap_value(last));
                ASSERT_EQ(qel_hashmap_remove_tuple(map, last), 0);
                ASSERT_TRUE(erase_pair(k, v));
            }
        } else {
            ASSERT_EQ(map_values(k), model_values(k)) << "key " << k;
        }
        ASSERT_EQ(qel_hashmap_size(map), model.size());
        ASSERT_LE(qel_hashmap_size(map), map->set->grow_threshold);
        // A pool count above the model's size would mean a tuple was not returned on removal, and
        // one below it that a live tuple was given back.
        ASSERT_EQ(map->tuples->in_use, static_cast<int32_t>(model.size()));

        // The full walk costs time proportional to the map, so it runs ten times in all, at steps
        // 3999, 7999 and so on up to 39999.
        if (step % 4000 == 3999) {
            std::multiset<std::pair<uintptr_t, uintptr_t>> walked;
            for (auto *t = qel_hashmap_first(map); t && walked.size() <= model.size();
                 t = qel_hashmap_next(map, t))
                walked.emplace(num(qel_hashmap_key(t)), num(qel_hashmap_value(t)));
            const std::multiset<std::pair<uintptr_t, uintptr_t>> expected(model.begin(),
                                                                          model.end());
            ASSERT_EQ(walked, expected);
        }
    }
    // Makes sure that the free below has real work to do.
    ASSERT_GT(model.size(), 1000u);
    qel_hashmap_free(&map);  // with every tuple still in: nothing may leak
    EXPECT_EQ(map, nullptr);
}

INSTANTIATE_TEST_SUITE_P(HashMapHashes, HashMapModelTest,
                         ::testing::Values(mixed_hash, poor_hash), [](const auto &info) {
                             // Index 0 is the first function in the list above; a function pointer
                             // has no readable name to use instead.
                             return std::string(info.index == 0 ? "Mixed" : "SevenChains");
                         });

TEST(HashMapFree, ReleasesALargeMapWithAllItsTuples) {
    qel_hashmap *map = nullptr;
    ASSERT_EQ(qel_hashmap_create(&map, nullptr, mixed_hash, same_key, nullptr), 0);
    for (uintptr_t k = 1; k <= 200000; ++k)
        ASSERT_NE(qel_hashmap_insert(map, key(k), nullptr), nullptr);
    // Removing 1, 4, 7 and so on takes out 66667 keys, which leaves 133333 tuples for the free
    // below.
    for (uintptr_t k = 1; k <= 200000; k += 3) ASSERT_EQ(qel_hashmap_remove(map, key(k)), 0);
    EXPECT_EQ(qel_hashmap_size(map), 133333u);
    qel_hashmap_free(&map);
    EXPECT_EQ(map, nullptr);
}

}  // namespace
