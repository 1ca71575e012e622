/*
 * Exercises the qel_list doubly linked list through its C functions, covering lists with their own
 * element pool and lists that link elements supplied by the caller. Small integers travel as data
 * pointers, and most tests finish by calling expect_list, which walks the links and compares
 * order, count and accessors with a vector. The pool counter read by in_use shows where pooled
 * elements live, including after they move to another list. Refused operations are checked for
 * leaving list, pool and offered element as they were. The last part drives two lists with seeded
 * random operations and compares them with std::list after every step.
 */
#include <qel/qel_list.h>

#include "mem_chunk_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

// Values are small integers carried in the data pointer.
void *v(uintptr_t n) { return reinterpret_cast<void *>(n); }
// A null pointer gives 0, so a miss can be compared as a number next to real values.
uintptr_t num(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Compares instead of subtracting: the difference of two unsigned pointer-sized values would lose
// its sign or be cut off when squeezed into an int.
int by_number(void *elem_data, void *data) {
    const uintptr_t a = num(elem_data), b = num(data);
    return a < b ? -1 : a > b ? 1 : 0;
}

// Values that point at texts: equal texts compare equal while the pointers
// differ.
int by_text(void *elem_data, void *data) {
    // Both arguments must be non-null, terminated strings, since strcmp reads them at once.
    return std::strcmp(static_cast<const char *>(elem_data), static_cast<const char *>(data));
}

// Every accessor and every link agrees with the expected values.
void expect_list(qel_list *l, const std::vector<uintptr_t> &expected) {
    // A fatal assertion here leaves this helper but not the test that called it, so a caller that
    // must stop has to ask HasFailure() itself.
    ASSERT_TRUE(qel_list_is_valid(l));
    EXPECT_EQ(qel_list_get_size(l), expected.size());
    EXPECT_EQ(qel_list_is_empty(l), expected.empty());
    // A maximum of 0 means no limit. The comparison is >= and not == because a move or a raw
    // element insert can take a list past its maximum.
    EXPECT_EQ(qel_list_is_full(l), l->maximum != 0 && expected.size() >= l->maximum);
    size_t i = 0;
    // Trails one element behind e. It is the expected back link of each element, and after the
    // loop it is the last element visited, or null for an empty list, which is what the tail must
    // be.
    qel_list_elem *prev = nullptr;
    for (qel_list_elem *e = qel_list_get_head(l); e; prev = e, e = e->next, ++i) {
        // Has to be fatal: it keeps expected[i] in range, and it also ends the walk if broken
        // links form a loop.
        ASSERT_LT(i, expected.size()) << "more elements than expected";
        EXPECT_EQ(num(e->data), expected[i]) << "position " << i;
        EXPECT_EQ(e->prev, prev) << "position " << i;
        EXPECT_EQ(e->list, l) << "position " << i;
    }
    EXPECT_EQ(i, expected.size());
    EXPECT_EQ(qel_list_get_tail(l), prev);
    if (!expected.empty()) {
        EXPECT_EQ(qel_list_get_head(l)->prev, nullptr);
    }
}

// Counts the elements handed out by this list's own pool, wherever they are linked now. After a
// move or merge it can therefore differ from the list's size. A list without a pool gives 0.
int32_t in_use(const qel_list *l) { return l->pool ? l->pool->in_use : 0; }

// A list in a caller's record, destroyed (when still valid and empty) at the
// end of the test.
struct ListRec {
    ListRec(int maximum, int flags, const char *name = "test") {
        // Not an ASSERT, because GoogleTest's fatal assertions return from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(qel_list_init(&l, maximum, name, flags, nullptr), 0u);
    }
    ~ListRec() {
        // Destroy refuses a list that still has elements, so the list is drained first. The loop
        // stops at the first null value, and the ordinary adds refuse null as data, so null here
        // means empty.
        while (qel_list_dequeue(&l)) {
        }
        qel_list *p = &l;
        if (qel_list_is_valid(&l)) {
            EXPECT_EQ(qel_list_destroy(&p), 0u);
        }
    }
    // Elements hold the address of their list, so a copied record would share elements that still
    // name the original.
    ListRec(const ListRec &) = delete;
    ListRec &operator=(const ListRec &) = delete;
    // Lets a record be passed straight to the qel_list functions. Reading fields such as l->pool
    // needs the pointer itself, hence the local l in many tests.
    operator qel_list *() { return &l; }
    qel_list l;
};

TEST(ListInit, KeepsNameFlagsMaximumAndBuildsThePool) {
    // The flags go in as 0xab13 and are stored as 0xab02: the pooled bit and the high byte
    // survive, while 0x1 and 0x10 are dropped.
    ListRec pooled(7, 0xab00 | QEL_LIST_FLAG_POOLED | 0x1 | 0x10, "sigs");
    qel_list *l = pooled;
    EXPECT_EQ(l->flags, 0xab02u);
    EXPECT_EQ(l->state, QEL_LIST_STATE_VALID);
    EXPECT_EQ(l->maximum, 7u);
    EXPECT_STREQ(l->name, "sigs");
    EXPECT_TRUE(qel_list_is_indirect(l));
    const qel_mem_chunk *pool = l->pool;
    ASSERT_NE(pool, nullptr);
    EXPECT_STREQ(pool->name, "List Elements");
    // Matches an element of four 8-byte pointers: the two links, the data and the owning list.
    EXPECT_EQ(pool->elem_size, 32u);
    EXPECT_EQ(pool->elems_per_chunk, 30u);
    EXPECT_EQ(pool->flags, 0x111u | QEL_MEM_CHUNK_MUTEX);
    EXPECT_EQ(pool->alignment, 4u);

    // The bare counterpart: no flags means no pool, and a null name is replaced by a fixed text
    // instead of being stored.
    qel_list bare;
    ASSERT_EQ(qel_list_init(&bare, 0, nullptr, 0, nullptr), 0u);
    EXPECT_STREQ(bare.name, "(unknown)");
    EXPECT_EQ(bare.pool, nullptr);
    EXPECT_FALSE(qel_list_is_indirect(&bare));
    EXPECT_EQ(qel_list_init(nullptr, 0, "x", 0, nullptr), QEL_LIST_ERR_INVALID);
}

// Failure is told by the return value alone. The buffer has already been written when 13 is
// rejected, so the caller must not print it without looking at the result.
bool print_number(qel_list *, qel_list_elem *e, char *buf) {
    std::snprintf(buf, QEL_LIST_PRINT_BUF_SIZE, "#%lu", static_cast<unsigned long>(num(e->data)));
    return num(e->data) != 13;  // 13 cannot be printed
}

bool print_other(qel_list *, qel_list_elem *, char *) { return true; }

// Init takes a pointer to a handler variable, not the handler. A null holder and a holder that
// contains null both leave the list without a handler. The same record can be initialised again
// here because it has no pool and no elements to lose.
TEST(ListInit, PrintHandlerComesThroughItsHolder) {
    qel_list l;
    qel_list_print_fn none = nullptr;
    qel_list_print_fn handler = print_number;
    ASSERT_EQ(qel_list_init(&l, 0, "p", 0, nullptr), 0u);
    EXPECT_EQ(qel_list_get_print_handler(&l), nullptr);
    ASSERT_EQ(qel_list_init(&l, 0, "p", 0, &none), 0u);
    EXPECT_EQ(qel_list_get_print_handler(&l), nullptr);
    ASSERT_EQ(qel_list_init(&l, 0, "p", 0, &handler), 0u);
    EXPECT_EQ(qel_list_get_print_handler(&l), print_number);

    EXPECT_EQ(qel_list_set_print_handler(&l, nullptr), 0u);  // ignored
    EXPECT_EQ(qel_list_get_print_handler(&l), print_number);
    EXPECT_EQ(qel_list_set_print_handler(&l, print_other), 0u);
    EXPECT_EQ(qel_list_get_print_handler(&l), print_other);
    EXPECT_EQ(qel_list_set_print_handler(nullptr, print_other), QEL_LIST_ERR_INVALID);
}

// A list from create carries the extra CREATED state bit. Destroy then frees the record itself and
// nulls the caller's pointer, which is why it takes the address of that pointer.
TEST(ListLifecycle, CreatedListIsFreedByDestroy) {
    qel_list *l = nullptr;
    ASSERT_EQ(qel_list_create(&l, 3, "made", QEL_LIST_FLAG_POOLED, nullptr), 0u);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->state, QEL_LIST_STATE_VALID | QEL_LIST_STATE_CREATED);
    ASSERT_NE(qel_list_enqueue(l, nullptr, v(1)), nullptr);

    // With an element still linked, destroy changes nothing: the pointer stays set and the element
    // can still be dequeued afterwards.
    EXPECT_EQ(qel_list_destroy(&l), QEL_LIST_ERR_NOT_EMPTY);
    ASSERT_NE(l, nullptr);
    expect_list(l, {1});
    EXPECT_EQ(num(qel_list_dequeue(l)), 1u);
    EXPECT_EQ(qel_list_destroy(&l), 0u);
    EXPECT_EQ(l, nullptr);

    EXPECT_EQ(qel_list_create(nullptr, 0, "x", 0, nullptr), QEL_LIST_ERR_INVALID);
    EXPECT_EQ(qel_list_destroy(nullptr), QEL_LIST_ERR_INVALID);
    EXPECT_EQ(qel_list_destroy(&l), QEL_LIST_ERR_INVALID);  // *list is null
}

// A record that was set up by init belongs to the caller, so destroy leaves the caller's pointer
// alone and gives up only the pool and the flags.
TEST(ListLifecycle, ListInPlaceLosesPoolAndFlagsButStaysValid) {
    qel_list rec;
    ASSERT_EQ(qel_list_init(&rec, 0, "in place", 0x1200 | QEL_LIST_FLAG_POOLED, nullptr), 0u);
    qel_list *l = &rec;
    EXPECT_EQ(qel_list_destroy(&l), 0u);
    EXPECT_EQ(l, &rec);
    EXPECT_EQ(rec.flags, 0u);
    EXPECT_EQ(rec.pool, nullptr);
    EXPECT_TRUE(qel_list_is_valid(&rec));
    EXPECT_FALSE(qel_list_is_indirect(&rec));
    // Now a list without a pool: it needs the caller's elements.
    EXPECT_EQ(qel_list_enqueue(&rec, nullptr, v(1)), nullptr);
    // Zeroed because an add looks at the element's list field: null there marks an element that is
    // free to be linked.
    qel_list_elem e{};
    EXPECT_EQ(qel_list_enqueue(&rec, &e, v(1)), &e);
    EXPECT_EQ(num(qel_list_dequeue(&rec)), 1u);
}

// The queries answer a null list as if it were empty: size 0, no head, no tail, not full. Only
// qel_list_is_valid tells the two apart.
TEST(ListArguments, NullAndUninitialisedListsAreRefused) {
    EXPECT_FALSE(qel_list_is_valid(nullptr));
    EXPECT_FALSE(qel_list_is_indirect(nullptr));
    EXPECT_FALSE(qel_list_is_full(nullptr));
    EXPECT_TRUE(qel_list_is_empty(nullptr));
    EXPECT_EQ(qel_list_get_size(nullptr), 0u);
    EXPECT_EQ(qel_list_get_head(nullptr), nullptr);
    EXPECT_EQ(qel_list_get_tail(nullptr), nullptr);
    EXPECT_EQ(qel_list_get_print_handler(nullptr), nullptr);
    EXPECT_EQ(qel_list_dequeue(nullptr), nullptr);
    EXPECT_EQ(qel_list_lookup(nullptr, nullptr, v(1), by_number), nullptr);
    EXPECT_EQ(qel_list_element_insert(nullptr, nullptr, nullptr), nullptr);

    // Zeroed on purpose, so that its state lacks the valid mark in a predictable way. Plain stack
    // contents might carry that mark by chance.
    qel_list raw{};  // never initialised
    qel_list_elem e{};
    qel_list *p = &raw;
    EXPECT_FALSE(qel_list_is_valid(&raw));
    EXPECT_EQ(qel_list_enqueue(&raw, &e, v(1)), nullptr);
    EXPECT_EQ(qel_list_requeue(&raw, &e, v(1)), nullptr);
    EXPECT_EQ(qel_list_insert(&raw, &e, v(1), by_number), nullptr);
    EXPECT_EQ(qel_list_dequeue(&raw), nullptr);
    EXPECT_EQ(qel_list_remove(&raw, nullptr, v(1)), nullptr);
    EXPECT_EQ(qel_list_walk(&raw, [](qel_list *, qel_list_elem *, qel_list_elem *,
                                     void *) { return 0; },
                            nullptr),
              QEL_LIST_ERR_INVALID);
    EXPECT_EQ(qel_list_print(&raw), QEL_LIST_ERR_INVALID);
    EXPECT_EQ(qel_list_destroy(&p), QEL_LIST_ERR_INVALID);
    // The refused adds must not have counted anything, nor claimed the offered element, which
    // would make it unusable for another list.
    EXPECT_EQ(raw.size, 0u);
    EXPECT_EQ(e.list, nullptr);
}

// One refused add: the operation, the list kind, and what is offered.
struct RefusedAdd {
    const char *name;
    int op;  // 0 enqueue, 1 requeue, 2 insert
    bool pooled;
    // Offers a fresh element that is on no list. Without it and without element_on_a_list, null is
    // passed, which is right for a pooled list and an error for one without a pool.
    bool give_element;
    // Takes precedence over give_element: the offered element is then the one already linked in a
    // second list.
    bool element_on_a_list;
    // Zero becomes a null data pointer, which is itself a reason for refusal. The other rows use
    // 5.
    uintptr_t data;
    bool fill_to_maximum;
};

class ListRefusedAdd : public ::testing::TestWithParam<RefusedAdd> {};

// Each row breaks one rule of adding and keeps the others, so a refusal can be put down to that
// rule. Afterwards the target list, its pool, the free element and the other list must all look as
// before.
TEST_P(ListRefusedAdd, ChangesNothing) {
    const RefusedAdd &c = GetParam();
    ListRec rec(2, c.pooled ? QEL_LIST_FLAG_POOLED : 0);
    ListRec other(0, 0);
    qel_list *l = rec;
    qel_list_elem stock[2] = {};
    std::vector<uintptr_t> expected;
    if (c.fill_to_maximum) {
        // Fills the list to its maximum of 2 with 10 and 20. The value 5 offered later equals
        // neither, so a refused insert is due to the full list and not to a duplicate.
        for (uintptr_t i = 1; i <= 2; ++i) {
            ASSERT_NE(qel_list_enqueue(l, c.pooled ? nullptr : &stock[i - 1], v(i * 10)), nullptr);
            expected.push_back(i * 10);
        }
    }
    qel_list_elem offered{};
    qel_list_elem held{};
    if (c.element_on_a_list) {
        ASSERT_EQ(qel_list_enqueue(other, &held, v(99)), &held);
    }
    qel_list_elem *elem = c.element_on_a_list ? &held : c.give_element ? &offered : nullptr;
    // Taken before the attempt, so that an element drawn from the pool and not given back on
    // refusal shows up as a higher count.
    const int32_t used = in_use(l);

    qel_list_elem *got = c.op == 0   ? qel_list_enqueue(l, elem, v(c.data))
                         : c.op == 1 ? qel_list_requeue(l, elem, v(c.data))
                                     : qel_list_insert(l, elem, v(c.data), by_number);
    EXPECT_EQ(got, nullptr);
    expect_list(l, expected);
    EXPECT_EQ(in_use(l), used);
    EXPECT_EQ(offered.list, nullptr);
    EXPECT_EQ(offered.data, nullptr);
    // The element that was already linked must still sit on its own list with its old value 99,
    // not overwritten by the refused one.
    expect_list(other, c.element_on_a_list ? std::vector<uintptr_t>{99} : std::vector<uintptr_t>{});
}

// The columns are name, operation, pooled, give_element, element_on_a_list, data and
// fill_to_maximum. For example, {1, true, false, false, 5, true} requeues 5 on a full pooled list.
const RefusedAdd kRefusedAdds[] = {
    {"EnqueueZero", 0, false, true, false, 0, false},
    {"RequeueZeroPooled", 1, true, false, false, 0, false},
    {"InsertZero", 2, false, true, false, 0, false},
    {"EnqueueFull", 0, false, true, false, 5, true},
    {"RequeueFullPooled", 1, true, false, false, 5, true},
    {"InsertFullPooled", 2, true, false, false, 5, true},
    {"EnqueueCallerElementOnPooled", 0, true, true, false, 5, false},
    {"RequeueCallerElementOnPooled", 1, true, true, false, 5, false},
    {"InsertCallerElementOnPooled", 2, true, true, false, 5, false},
    {"EnqueueNoElement", 0, false, false, false, 5, false},
    {"RequeueNoElement", 1, false, false, false, 5, false},
    {"InsertNoElement", 2, false, false, false, 5, false},
    {"EnqueueElementOnAnotherList", 0, false, true, true, 5, false},
    {"RequeueElementOnAnotherList", 1, false, true, true, 5, false},
    {"InsertElementOnAnotherList", 2, false, true, true, 5, false},
};

// The row's name becomes part of the test name, so names must be unique and contain only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ListRefusedAdd, ::testing::ValuesIn(kRefusedAdds),
                         [](const auto &info) { return std::string(info.param.name); });

class ListPooled : public ::testing::Test {
protected:
    ListRec rec{0, QEL_LIST_FLAG_POOLED};
    // Must stay below rec, because members are initialised in the order they are declared and this
    // one takes its address from rec.
    qel_list *l = rec;
};

// Insert needs a compare function to find its place, and it refuses a value that compares equal to
// one it meets there.
TEST_F(ListPooled, InsertKeepsAscendingOrderAndRefusesEqualValues) {
    EXPECT_EQ(qel_list_insert(l, nullptr, v(5), nullptr), nullptr);  // no compare
    qel_list_elem *first = qel_list_insert(l, nullptr, v(50), by_number);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(qel_list_get_head(l), first);  // an empty list: head and tail
    EXPECT_EQ(qel_list_get_tail(l), first);
    // The order covers the different places: 30 goes before the head 50, 70 after the tail, 10
    // becomes the new head, 60 lands between 50 and 70, and 40 between 30 and 50.
    for (uintptr_t x : {30u, 70u, 10u, 60u, 40u})
        ASSERT_NE(qel_list_insert(l, nullptr, v(x), by_number), nullptr) << x;
    expect_list(l, {10, 30, 40, 50, 60, 70});

    const int32_t used = in_use(l);
    // Duplicates of the head, a middle element and the tail.
    for (uintptr_t x : {10u, 40u, 70u})
        EXPECT_EQ(qel_list_insert(l, nullptr, v(x), by_number), nullptr) << x;
    EXPECT_EQ(in_use(l), used);  // each refused element went back

    // A value above all others runs off the end of the search and has to become the new tail.
    qel_list_elem *last = qel_list_insert(l, nullptr, v(99), by_number);
    EXPECT_EQ(qel_list_get_tail(l), last);
    expect_list(l, {10, 30, 40, 50, 60, 70, 99});
}

// Enqueue adds at the tail and requeue at the head: 2, then 1 in front, then 3 behind gives 1, 2,
// 3. Dequeue takes from the head.
TEST_F(ListPooled, EnqueueRequeueAndDequeueUsePoolElements) {
    qel_list_elem *a = qel_list_enqueue(l, nullptr, v(2));
    qel_list_elem *b = qel_list_requeue(l, nullptr, v(1));
    qel_list_elem *c = qel_list_enqueue(l, nullptr, v(3));
    ASSERT_TRUE(a && b && c);
    expect_list(l, {1, 2, 3});
    EXPECT_EQ(in_use(l), 3);
    // Beyond one sub-chunk of 30 elements the pool grows and shrinks again.
    for (uintptr_t i = 4; i <= 40; ++i) ASSERT_NE(qel_list_enqueue(l, nullptr, v(i)), nullptr);
    // The three from before plus the 37 values 4 to 40. With 30 elements to a chunk this takes a
    // second chunk.
    EXPECT_EQ(in_use(l), 40);
    for (uintptr_t i = 1; i <= 40; ++i) ASSERT_EQ(num(qel_list_dequeue(l)), i);
    EXPECT_EQ(qel_list_dequeue(l), nullptr);
    EXPECT_EQ(in_use(l), 0);
    // Once the list is empty, the pool has released as many chunks as it added.
    EXPECT_EQ(l->pool->chunks_added, l->pool->chunks_released);
}

// Removal by data compares the pointers themselves and takes no compare function, unlike lookup.
TEST(ListRemove, ByDataTakesOnlyTheIdenticalValue) {
    // Separate arrays, because equal string literals may share one address and the test needs
    // equal texts at different addresses.
    char same1[] = "same", same2[] = "same", other[] = "other";
    ListRec rec(0, QEL_LIST_FLAG_POOLED);
    qel_list *l = rec;
    EXPECT_EQ(qel_list_remove(l, nullptr, same1), nullptr);  // empty
    ASSERT_NE(qel_list_enqueue(l, nullptr, other), nullptr);
    ASSERT_NE(qel_list_enqueue(l, nullptr, same1), nullptr);
    // Enqueue does not look for duplicates, so the same pointer can be on the list twice.
    ASSERT_NE(qel_list_enqueue(l, nullptr, same1), nullptr);

    EXPECT_EQ(qel_list_remove(l, nullptr, same2), nullptr);  // equal text, other pointer
    EXPECT_EQ(qel_list_remove(l, nullptr, nullptr), nullptr);
    EXPECT_EQ(qel_list_get_size(l), 3u);
    EXPECT_EQ(qel_list_remove(l, nullptr, same1), same1);  // the first of the two
    EXPECT_EQ(qel_list_get_head(l)->data, other);
    EXPECT_EQ(qel_list_get_tail(l)->data, same1);
    EXPECT_EQ(qel_list_get_size(l), 2u);
    EXPECT_EQ(in_use(l), 2);
}

// When an element is given, it must belong to the list named in the call. Otherwise nothing is
// unlinked from either list.
TEST(ListRemove, ElementOfAnotherListIsRefused) {
    ListRec a(0, 0), b(0, 0);
    qel_list_elem ea{}, eb{}, loose{};
    ASSERT_EQ(qel_list_enqueue(a, &ea, v(1)), &ea);
    ASSERT_EQ(qel_list_enqueue(b, &eb, v(2)), &eb);
    EXPECT_EQ(qel_list_remove(a, &eb, nullptr), nullptr);
    // The value 1 is on the list, but the given element decides: the call does not fall back to
    // searching by data.
    EXPECT_EQ(qel_list_remove(a, &loose, v(1)), nullptr);
    expect_list(a, {1});
    expect_list(b, {2});
    EXPECT_EQ(num(qel_list_remove(b, &eb, nullptr)), 2u);
    // Removal clears the owner and both links, which makes the caller's element free for another
    // add.
    EXPECT_EQ(eb.list, nullptr);
    EXPECT_EQ(eb.next, nullptr);
    EXPECT_EQ(eb.prev, nullptr);
    expect_list(b, {});
}

// The low-level insert links an element after the given one, or at the head when that is null.
// Steps: e2 gives 2; e3 after e2 gives 2, 3; e1 at the head gives 1, 2, 3, although the maximum is
// 1.
TEST(ListElementInsert, LinksWithoutChecks) {
    ListRec rec(1, 0);
    qel_list *l = rec;
    // The values are set beforehand because this call has no data argument and uses what the
    // element holds.
    qel_list_elem e1{nullptr, nullptr, v(1), nullptr}, e2{nullptr, nullptr, v(2), nullptr},
        e3{nullptr, nullptr, v(3), nullptr};
    EXPECT_EQ(qel_list_element_insert(l, &e2, nullptr), &e2);
    EXPECT_EQ(qel_list_element_insert(l, &e3, &e2), &e3);  // past the maximum
    EXPECT_EQ(qel_list_element_insert(l, &e1, nullptr), &e1);
    expect_list(l, {1, 2, 3});
    EXPECT_EQ(qel_list_element_insert(l, nullptr, nullptr), nullptr);
}

TEST(ListLookup, FindsTheFirstEqualValueByCompare) {
    char a[] = "alpha", b1[] = "beta", b2[] = "beta", probe[] = "beta", none[] = "gamma";
    ListRec rec(0, 0);
    qel_list *l = rec;
    qel_list_elem e[3] = {};
    ASSERT_NE(qel_list_enqueue(l, &e[0], a), nullptr);
    ASSERT_NE(qel_list_enqueue(l, &e[1], b1), nullptr);
    ASSERT_NE(qel_list_enqueue(l, &e[2], b2), nullptr);

    qel_list_elem scratch{};
    // The result is the stored pointer, not the probe: b1 is the first of the two equal texts, and
    // the probe's own address differs from both.
    EXPECT_EQ(qel_list_lookup(l, &scratch, probe, by_text), b1);
    // The lookup writes the probe into a scratch element that is on no list, so its former data is
    // lost.
    EXPECT_EQ(scratch.data, probe);
    EXPECT_EQ(qel_list_lookup(l, &scratch, none, by_text), nullptr);
    EXPECT_EQ(qel_list_lookup(l, &scratch, probe, nullptr), nullptr);
    // A scratch element that is on a list keeps its value.
    EXPECT_EQ(qel_list_lookup(l, &e[0], probe, by_text), b1);
    EXPECT_EQ(e[0].data, a);
}

// A lookup compares values only; the lack of an element to hold the probe
// must not turn a hit into a miss.
TEST(ListLookup, HitsWithoutAnyScratchElement) {
    // Without a pool there is no source for a scratch element either, and the lookup must still
    // succeed.
    ListRec plain(0, 0);
    qel_list_elem e{};
    ASSERT_NE(qel_list_enqueue(plain, &e, v(8)), nullptr);
    EXPECT_EQ(num(qel_list_lookup(plain, nullptr, v(8), by_number)), 8u);

    ListRec pooled(0, QEL_LIST_FLAG_POOLED);
    qel_list *l = pooled;
    ASSERT_NE(qel_list_enqueue(l, nullptr, v(8)), nullptr);
    // Stand in an exhausted pool: one element, not growable, handed out.
    qel_mem_chunk *dry = qel_mem_chunk_create(32, 1, QEL_MEM_CHUNK_ZERO, nullptr, 0, "dry");
    ASSERT_NE(dry, nullptr);
    // Takes the single element, and the failed second request confirms that the pool has nothing
    // left to give.
    void *only = qel_mem_chunk_malloc(dry);
    ASSERT_NE(only, nullptr);
    ASSERT_EQ(qel_mem_chunk_malloc(dry), nullptr);
    // Kept so that the swap can be undone: the element holding 8 came from this pool.
    qel_mem_chunk *own = l->pool;
    l->pool = dry;
    EXPECT_EQ(qel_list_enqueue(l, nullptr, v(9)), nullptr);  // adds do need one
    EXPECT_EQ(num(qel_list_lookup(l, nullptr, v(8), by_number)), 8u);
    EXPECT_EQ(qel_list_lookup(l, nullptr, v(9), by_number), nullptr);
    // Has to come before dry is destroyed and before the record goes out of scope, since its
    // destructor drains and destroys the list with whatever pool is set.
    l->pool = own;
    EXPECT_EQ(qel_mem_chunk_free(dry, only), 1);
    EXPECT_TRUE(qel_mem_chunk_destroy(dry));
}

TEST(ListMove, MovesToTheTailOfAnyListIgnoringItsMaximum) {
    // Locals are destroyed in reverse order, so b is drained first and hands the elements it took
    // from a back while a still exists.
    ListRec a(0, QEL_LIST_FLAG_POOLED), b(1, QEL_LIST_FLAG_POOLED);
    qel_list_elem *x = qel_list_enqueue(a, nullptr, v(1));
    qel_list_elem *y = qel_list_enqueue(a, nullptr, v(2));
    ASSERT_NE(qel_list_enqueue(a, nullptr, v(3)), nullptr);
    ASSERT_NE(qel_list_enqueue(b, nullptr, v(9)), nullptr);

    EXPECT_EQ(qel_list_move(a, x), 0u);  // own list: to the tail
    expect_list(a, {2, 3, 1});
    EXPECT_EQ(qel_list_move(b, y), 0u);  // b is full; move does not ask
    expect_list(a, {3, 1});
    expect_list(b, {9, 2});
    // List a holds 3, 1 at this point. Its tail 1 moves first and then its head 3, so b ends as 9,
    // 2, 1, 3 with a maximum of 1.
    EXPECT_EQ(qel_list_move(b, qel_list_get_tail(a)), 0u);
    EXPECT_EQ(qel_list_move(b, qel_list_get_head(a)), 0u);
    expect_list(a, {});
    expect_list(b, {9, 2, 1, 3});
}

// Move compares the whole flags, so 0x100 on one of two pooled lists is enough for a refusal.
// Merge is less strict and looks at the pooled bit alone.
TEST(ListMove, ListsOfDifferentFlagsAreRefused) {
    ListRec a(0, QEL_LIST_FLAG_POOLED), b(0, QEL_LIST_FLAG_POOLED | 0x100), c(0, 0);
    qel_list_elem *x = qel_list_enqueue(a, nullptr, v(1));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(qel_list_move(b, x), QEL_LIST_ERR_KIND);
    EXPECT_EQ(qel_list_move(c, x), QEL_LIST_ERR_KIND);
    expect_list(a, {1});
    expect_list(b, {});
    expect_list(c, {});
}

// Moves that cannot happen: each reports an error and changes nothing.
TEST(ListMove, AMoveThatMovesNothingIsAnError) {
    ListRec a(0, 0), dst(0, 0);
    qel_list raw{};
    // The claims_ elements name a list in their list field without being linked there, so a move
    // that trusted this field would unlink something that was never on the list.
    qel_list_elem on_a{}, loose{}, claims_a{}, claims_raw{}, claims_empty{};
    ListRec empty(0, 0);
    ASSERT_EQ(qel_list_enqueue(a, &on_a, v(1)), &on_a);
    claims_a = qel_list_elem{nullptr, nullptr, v(5), a};  // says a, but is not linked
    // Names a list that was never initialised, so the source list has to be checked as well as the
    // destination.
    claims_raw = qel_list_elem{nullptr, nullptr, v(6), &raw};
    claims_empty = qel_list_elem{nullptr, nullptr, v(7), empty};

    EXPECT_EQ(qel_list_move(nullptr, &on_a), QEL_LIST_ERR_INVALID);
    EXPECT_EQ(qel_list_move(dst, nullptr), QEL_LIST_ERR_INVALID);
    EXPECT_EQ(qel_list_move(dst, &loose), QEL_LIST_ERR_INVALID);
    EXPECT_EQ(qel_list_move(&raw, &on_a), QEL_LIST_ERR_INVALID);
    EXPECT_EQ(qel_list_move(dst, &claims_raw), QEL_LIST_ERR_INVALID);
    EXPECT_EQ(qel_list_move(dst, &claims_empty), QEL_LIST_ERR_INVALID);
    // List a is valid and not empty, so neither check exposes this element. Its links do: it has
    // no predecessor, yet it is not the head of a.
    EXPECT_EQ(qel_list_move(dst, &claims_a), QEL_LIST_ERR_INVALID);
    expect_list(a, {1});
    expect_list(dst, {});
    EXPECT_EQ(raw.size, 0u);
    // The refused element keeps even its false owner, as nothing about it may be rewritten.
    EXPECT_EQ(claims_a.list, static_cast<qel_list *>(a));
}

struct MergeCase {
    const char *name;
    int dst_max;
    int dst_size;
    int src_size;
    cerrno result;
};

class ListMerge : public ::testing::TestWithParam<MergeCase> {};

// Merge moves all of the source to the tail of the destination or nothing at all. Source values
// start at 101, so they cannot be mistaken for the destination's.
TEST_P(ListMerge, AppendsWithinTheMaximum) {
    const MergeCase &c = GetParam();
    ListRec dst(c.dst_max, QEL_LIST_FLAG_POOLED), src(0, QEL_LIST_FLAG_POOLED);
    std::vector<uintptr_t> d, s;
    for (int i = 1; i <= c.dst_size; ++i) {
        ASSERT_NE(qel_list_enqueue(dst, nullptr, v(i)), nullptr);
        d.push_back(i);
    }
    for (int i = 1; i <= c.src_size; ++i) {
        ASSERT_NE(qel_list_enqueue(src, nullptr, v(100 + i)), nullptr);
        s.push_back(100 + i);
    }
    EXPECT_EQ(qel_list_merge(dst, src), c.result);
    // On success the source ends up empty. On an error both vectors stay as built, which checks
    // that nothing moved halfway.
    if (c.result == 0) {
        d.insert(d.end(), s.begin(), s.end());
        s.clear();
    }
    expect_list(dst, d);
    expect_list(src, s);
}

// The sum of both sizes decides: 3 + 2 fits a maximum of 5, while 3 + 3 = 6 is refused. An empty
// source succeeds even into a full list, as 2 + 0 does not exceed 2.
const MergeCase kMerges[] = {
    {"NoMaximum", 0, 3, 4, 0},
    {"ExactlyToTheMaximum", 5, 3, 2, 0},
    {"PastTheMaximum", 5, 3, 3, QEL_LIST_ERR_FULL},
    {"IntoEmpty", 0, 0, 3, 0},
    {"EmptySource", 1, 1, 0, 0},
    {"EmptySourceIntoFull", 2, 2, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ListMerge, ::testing::ValuesIn(kMerges),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ListMergeArguments, KindsAndValidityAreChecked) {
    ListRec pooled(0, QEL_LIST_FLAG_POOLED), plain(0, 0), other(0, 0x100);
    qel_list raw{};
    qel_list_elem e{};
    ASSERT_NE(qel_list_enqueue(plain, &e, v(1)), nullptr);
    EXPECT_EQ(qel_list_merge(pooled, plain), QEL_LIST_ERR_KIND);
    EXPECT_EQ(qel_list_merge(plain, pooled), QEL_LIST_ERR_KIND);
    EXPECT_EQ(qel_list_merge(&raw, plain), QEL_LIST_ERR_INVALID);
    EXPECT_EQ(qel_list_merge(plain, &raw), QEL_LIST_ERR_INVALID);
    EXPECT_EQ(qel_list_merge(nullptr, plain), QEL_LIST_ERR_INVALID);
    // A list cannot be merged into itself, and the element on it must survive the attempt.
    EXPECT_EQ(qel_list_merge(plain, plain), QEL_LIST_ERR_INVALID);
    expect_list(plain, {1});
    // Only the pooled bit matters to merge.
    EXPECT_EQ(qel_list_merge(other, plain), 0u);
    expect_list(other, {1});
}

// Pooled elements that wandered to another list go home, not to the pool
// of the list they leave.
class ListPoolHome : public ::testing::Test {
protected:
    ListRec a{0, QEL_LIST_FLAG_POOLED};
    ListRec b{0, QEL_LIST_FLAG_POOLED};
};

// Follows elements from two pools through move, merge and each way of taking them off. The
// counters must follow the pool an element came from, not the list it is on.
TEST_F(ListPoolHome, MovedAndMergedElementsReturnToTheirOwnPool) {
    for (uintptr_t i = 1; i <= 4; ++i) ASSERT_NE(qel_list_enqueue(a, nullptr, v(i)), nullptr);
    ASSERT_NE(qel_list_enqueue(b, nullptr, v(10)), nullptr);
    // Now b holds 10, 1. The element with 1 is still counted by a's pool, so the counts stay at 4
    // and 1.
    ASSERT_EQ(qel_list_move(b, qel_list_get_head(a)), 0u);
    EXPECT_EQ(in_use(a), 4);
    EXPECT_EQ(in_use(b), 1);

    EXPECT_EQ(num(qel_list_dequeue(b)), 10u);  // b's own
    EXPECT_EQ(in_use(b), 0);
    EXPECT_EQ(num(qel_list_dequeue(b)), 1u);  // a's
    EXPECT_EQ(in_use(a), 3);
    EXPECT_EQ(in_use(b), 0);

    // Moves the remaining 2, 3 and 4 to b, which by now is empty. Taking off 3 by data and 4 by
    // element leaves only the 2 out of a's pool.
    ASSERT_EQ(qel_list_merge(b, a), 0u);
    EXPECT_EQ(num(qel_list_remove(b, nullptr, v(3))), 3u);
    EXPECT_EQ(num(qel_list_remove(b, qel_list_get_tail(b), nullptr)), 4u);
    EXPECT_EQ(in_use(a), 1);
    EXPECT_EQ(in_use(b), 0);
    ASSERT_NE(qel_list_insert(b, nullptr, v(1), by_number), nullptr);  // b's own again
    EXPECT_EQ(in_use(b), 1);
    // The list is 1, 2 with one element from each pool, so a single walk has to return elements to
    // both.
    EXPECT_EQ(qel_list_walk(b,
                            [](qel_list *l, qel_list_elem *e, qel_list_elem *, void *) {
                                qel_list_remove(l, e, nullptr);
                                return 0;
                            },
                            nullptr),
              0u);
    EXPECT_EQ(in_use(a), 0);
    EXPECT_EQ(in_use(b), 0);
}

// Bytes that glibc's malloc counts as allocated. Twenty pools left behind at over a kilobyte each
// would add more than 20 KB, far above the 4096 bytes of slack allowed below.
size_t heap_in_use() { return mallinfo2().uordblks; }

// The pool of a list destroyed while some of its elements sit on another
// list goes once the last of them comes back. The registry of such pools is
// process-wide, hence the child; the heap shows whether the pools went
// (each would keep well over a kilobyte; freed blocks that malloc caches
// stay counted, so a little slack remains).
TEST(ListPoolOrphan, OutlivesItsListUntilTheLastElementReturns) {
    EXPECT_IN_CHILD({
        qel_list *keeper = nullptr;
        ASSERT_EQ(qel_list_create(&keeper, 0, "keeper", QEL_LIST_FLAG_POOLED, nullptr), 0u);
        auto cycle = [&](uintptr_t n) {
            // One cycle fills a donor, merges it into the keeper and destroys it while all n
            // elements are still out. The keeper is empty again at the end, so each cycle starts
            // alike and can expect 1 first.
            qel_list *donor = nullptr;
            ASSERT_EQ(qel_list_create(&donor, 0, "donor", QEL_LIST_FLAG_POOLED, nullptr), 0u);
            for (uintptr_t i = 1; i <= n; ++i)
                ASSERT_NE(qel_list_enqueue(donor, nullptr, v(i)), nullptr);
            ASSERT_EQ(qel_list_merge(keeper, donor), 0u);
            // Saved now because destroy frees the donor and nulls its pointer.
            qel_mem_chunk *pool = donor->pool;
            ASSERT_EQ(qel_list_destroy(&donor), 0u);
            ASSERT_EQ(donor, nullptr);
            // Stops one short of n, leaving a single element to hold the pool.
            for (uintptr_t i = 1; i < n; ++i) ASSERT_EQ(num(qel_list_dequeue(keeper)), i);
            EXPECT_EQ(pool->in_use, 1);  // still there for the last one
            // Returns the last element, after which the pool may be gone and must not be read
            // through the saved pointer.
            ASSERT_EQ(num(qel_list_dequeue(keeper)), n);
        };
        for (int i = 0; i < 3; ++i) cycle(40);  // sets up the registry and malloc's caches
        const size_t before = heap_in_use();
        for (int i = 0; i < 20; ++i) cycle(40);
        EXPECT_LT(heap_in_use(), before + 4096);
        EXPECT_EQ(qel_list_destroy(&keeper), 0u);
    });
}

// Collects values in the caller's vector, whose size also serves as the visit counter. It must
// therefore be empty when the walk starts.
int stop_at_second(qel_list *, qel_list_elem *e, qel_list_elem *, void *arg) {
    auto *seen = static_cast<std::vector<uintptr_t> *>(arg);
    seen->push_back(num(e->data));
    return seen->size() == 2 ? 7 : 0;
}

TEST(ListWalk, VisitorResultEndsTheWalk) {
    ListRec rec(0, QEL_LIST_FLAG_POOLED);
    qel_list *l = rec;
    std::vector<uintptr_t> seen;
    EXPECT_EQ(qel_list_walk(l, stop_at_second, &seen), 0u);  // empty
    EXPECT_TRUE(seen.empty());
    for (uintptr_t i = 1; i <= 4; ++i) ASSERT_NE(qel_list_enqueue(l, nullptr, v(i)), nullptr);
    // The visitor's non-zero result ends the walk and comes back as the walk's own result, so 3
    // and 4 are not visited.
    EXPECT_EQ(qel_list_walk(l, stop_at_second, &seen), 7u);
    EXPECT_EQ(seen, (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(qel_list_walk(l, nullptr, nullptr), QEL_LIST_ERR_INVALID);
}

// The walk reads the next element before calling the visitor, so it can go on although the current
// one has been unlinked and returned to its pool.
TEST(ListWalk, VisitorMayRemoveTheElementItIsGiven) {
    ListRec rec(0, QEL_LIST_FLAG_POOLED);
    qel_list *l = rec;
    for (uintptr_t i = 1; i <= 6; ++i) ASSERT_NE(qel_list_enqueue(l, nullptr, v(i)), nullptr);
    struct Arg {
        std::vector<uintptr_t> seen;
    } arg;
    EXPECT_EQ(qel_list_walk(l,
                            [](qel_list *list, qel_list_elem *e, qel_list_elem *next, void *p) {
                                auto *a = static_cast<Arg *>(p);
                                a->seen.push_back(num(e->data));
                                // Compared before the removal, which takes the element off the
                                // list and would make e->next meaningless.
                                EXPECT_EQ(next, e->next);
                                if (num(e->data) % 2 == 0) qel_list_remove(list, e, nullptr);
                                return 0;
                            },
                            &arg),
              0u);
    EXPECT_EQ(arg.seen, (std::vector<uintptr_t>{1, 2, 3, 4, 5, 6}));
    expect_list(l, {1, 3, 5});
    // Of six pool elements, those with 2, 4 and 6 went back.
    EXPECT_EQ(in_use(l), 3);
}

// A caller's own walk with the guarded step.
std::vector<uintptr_t> checked_walk(qel_list *l) {
    // The loop keeps a saved step: the current element, its successor and its value.
    // qel_list_check compares that step with the list and, when it still holds, advances all
    // three.
    std::vector<uintptr_t> out;
    qel_list_elem *cur = qel_list_get_head(l);
    qel_list_elem *next = cur ? cur->next : nullptr;
    void *data = cur ? cur->data : nullptr;
    while (cur) {
        // Must come before the check, which replaces data with the value of the next element.
        out.push_back(num(data));
        if (!qel_list_check(&cur, &next, &data)) break;
    }
    return out;
}

TEST(ListCheck, StepsThroughAnIntactList) {
    ListRec rec(0, 0);
    qel_list_elem e[3] = {};
    for (uintptr_t i = 0; i < 3; ++i) ASSERT_NE(qel_list_enqueue(rec, &e[i], v(i + 1)), nullptr);
    EXPECT_EQ(checked_walk(rec), (std::vector<uintptr_t>{1, 2, 3}));

    qel_list_elem *cur = &e[2], *next = nullptr;
    void *data = e[2].data;
    // Stepping past the last element succeeds with a null cur. True therefore means the step was
    // sound, not that there is another element, and a loop has to test cur too.
    EXPECT_TRUE(qel_list_check(&cur, &next, &data));  // past the last
    EXPECT_EQ(cur, nullptr);
}

struct CheckCase {
    const char *name;
    // Selects the case in the switch of the test below.
    int fault;
};

class ListCheckRefused : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ListCheckRefused, WhenTheSavedStepNoLongerHolds) {
    // Lists without a pool: the cases break links, and nothing needs freeing.
    qel_list rec, other;
    ASSERT_EQ(qel_list_init(&rec, 0, "walked", 0, nullptr), 0u);
    ASSERT_EQ(qel_list_init(&other, 0, "other", 0, nullptr), 0u);
    qel_list_elem e[3] = {}, elsewhere{};
    for (uintptr_t i = 0; i < 3; ++i) ASSERT_NE(qel_list_enqueue(&rec, &e[i], v(i + 1)), nullptr);
    ASSERT_NE(qel_list_enqueue(&other, &elsewhere, v(9)), nullptr);
    // The step a walk would have saved while standing on the first of three elements. Each fault
    // then spoils either this saved step or the list beneath it.
    qel_list_elem *cur = &e[0], *next = &e[1];
    void *data = e[0].data;
    switch (GetParam().fault) {
        case 0: data = v(42); break;                              // value changed
        // The first element now links to the third, and the saved successor no longer belongs to
        // the list.
        case 1: qel_list_remove(&rec, &e[1], nullptr); break;    // next removed
        case 2: next = &e[2]; break;                              // next is not cur's next
        // The forward link still matches the saved step, so only the back link gives the fault
        // away.
        case 3: e[1].prev = &e[2]; break;                         // next's prev is not cur
        // The links between the two elements agree in both directions. What is wrong is that the
        // successor belongs to the other list.
        case 4: next = &elsewhere; e[0].next = &elsewhere; elsewhere.prev = &e[0]; break;
        // A self-loop whose links agree and whose list is right. Accepting it would keep a walk on
        // the same element for ever.
        case 5: next = &e[0]; e[0].next = &e[0]; e[0].prev = &e[0]; break;  // same element
    }
    EXPECT_FALSE(qel_list_check(&cur, &next, &data));
    // Cleared on refusal too, so a loop that tests only cur stops as well.
    EXPECT_EQ(cur, nullptr);
}

const CheckCase kCheckCases[] = {
    {"DataChanged", 0}, {"NextRemoved", 1},  {"NextReplaced", 2},
    {"PrevBroken", 3},  {"OtherList", 4},    {"SameElement", 5},
};

INSTANTIATE_TEST_SUITE_P(Cases, ListCheckRefused, ::testing::ValuesIn(kCheckCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The captured output must be empty: the missing handler is noticed before even the header line is
// written.
TEST(ListPrint, WithoutHandlerPrintsNothing) {
    ListRec rec(0, QEL_LIST_FLAG_POOLED, "quiet");
    ASSERT_NE(qel_list_enqueue(rec, nullptr, v(1)), nullptr);
    char buf[QEL_LIST_PRINT_BUF_SIZE];
    EXPECT_EQ(qel_list_elem_print(rec, qel_list_get_head(rec), buf), QEL_LIST_ERR_NO_PRINT);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(qel_list_print(rec), QEL_LIST_ERR_NO_PRINT);
    EXPECT_EQ(qel_list_print(nullptr), QEL_LIST_ERR_INVALID);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ListPrint, PrintsEveryElementUntilTheHandlerFails) {
    qel_list_print_fn handler = print_number;
    qel_list rec;
    ASSERT_EQ(qel_list_init(&rec, 0, "nums", QEL_LIST_FLAG_POOLED, &handler), 0u);
    qel_list_elem *e1 = qel_list_enqueue(&rec, nullptr, v(5));
    qel_list_elem *e2 = qel_list_enqueue(&rec, nullptr, v(6));
    ASSERT_TRUE(e1 && e2);
    char buf[QEL_LIST_PRINT_BUF_SIZE];
    EXPECT_EQ(qel_list_elem_print(&rec, e1, buf), 0u);
    EXPECT_STREQ(buf, "#5");

    char line[128];
    std::string expected = "List nums, size: 2\n";
    // Element addresses differ from run to run, so the expected text is built from the actual
    // pointers.
    std::snprintf(line, sizeof line, "\tElement %p data: #5\n", static_cast<void *>(e1));
    expected += line;
    std::snprintf(line, sizeof line, "\tElement %p data: #6\n", static_cast<void *>(e2));
    expected += line;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(qel_list_print(&rec), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);

    // 13 makes the handler fail: the walk stops there.
    qel_list_elem *e3 = qel_list_requeue(&rec, nullptr, v(13));
    // Requeue puts 13 at the head, so the handler fails on the first element.
    ASSERT_NE(e3, nullptr);
    EXPECT_EQ(qel_list_elem_print(&rec, e3, buf), QEL_LIST_ERR_PRINT);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(qel_list_print(&rec), QEL_LIST_ERR_PRINT);
    // The header goes out before the first element is tried and counts all three. The 5 and 6
    // behind the failing element are not reached.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "List nums, size: 3\n");

    // This record has no ListRec to drain it, and destroy refuses a list with elements.
    while (qel_list_dequeue(&rec)) {
    }
    qel_list *p = &rec;
    EXPECT_EQ(qel_list_destroy(&p), 0u);
}

// Random operation sequences on two lists, checked against std::list after
// every step: order, count, every accessor, and where pooled elements live.
struct ModelParam {
    bool pooled;
    unsigned seed;
};

class ListModel : public ::testing::TestWithParam<ModelParam> {
protected:
    // Low enough for random adds to fill the lists, and different so that a mix-up of the two
    // shows.
    static constexpr int kMax[2] = {40, 60};

    void SetUp() override {
        const int flags = GetParam().pooled ? QEL_LIST_FLAG_POOLED : 0;
        for (int i = 0; i < 2; ++i) ASSERT_EQ(qel_list_init(&lists[i], kMax[i], "m", flags, nullptr), 0u);
        // Sized once, before anything is linked: the lists keep pointers into this vector, so a
        // later reallocation would break them. New entries are zeroed and so count as free.
        stock.resize(512);
    }
    void TearDown() override {
        // Both lists are drained before either counter is read, because elements from one pool may
        // be sitting on the other list.
        for (auto &l : lists)
            while (qel_list_dequeue(&l)) {
            }
        for (auto &l : lists) {
            // Every element went back to the pool it came from.
            EXPECT_EQ(in_use(&l), 0);
            qel_list *p = &l;
            EXPECT_EQ(qel_list_destroy(&p), 0u);
        }
    }

    // A caller's element that is on no list (lists without a pool), or none.
    qel_list_elem *spare() {
        // A pooled list refuses a caller's element, so it has to be given null.
        if (GetParam().pooled) return nullptr;
        // Starts at a random place and wraps round, e.g. 510, 511, 0, 1, so that elements are
        // reused in varying order. It gives null only if all entries are linked.
        const size_t start = rng() % stock.size();
        for (size_t k = 0; k < stock.size(); ++k) {
            qel_list_elem &e = stock[(start + k) % stock.size()];
            if (!e.list) return &e;
        }
        return nullptr;
    }

    // Counts from 0 at the head. Callers pass an n below the model's size, so null would mean that
    // the list is shorter than the model.
    qel_list_elem *nth(int side, size_t n) {
        qel_list_elem *e = qel_list_get_head(&lists[side]);
        while (n-- && e) e = e->next;
        return e;
    }

    // Asks the model, not the list, so the expectation does not rest on the code being tested.
    // Moves can exceed the maximum, hence >=.
    bool full(int side) const { return model[side].size() >= static_cast<size_t>(kMax[side]); }

    // Applies one random operation to a list and to its model. Each branch works out the expected
    // result from the model and changes the model only where the list should have changed.
    void step() {
        const int side = static_cast<int>(rng() % 2);
        qel_list *l = &lists[side];
        std::list<uintptr_t> &m = model[side];
        // Values run from 1 to 60: zero would be refused as data, and the small range makes
        // duplicates and hits frequent.
        const uintptr_t x = 1 + rng() % 60;
        const bool pooled = GetParam().pooled;
        switch (rng() % 10) {
            case 0:
            case 1: {
                qel_list_elem *e = spare();
                if (!pooled && !e) return;
                qel_list_elem *got = qel_list_enqueue(l, e, v(x));
                // The model has not been updated yet, so this still describes the state before the
                // add.
                if (full(side)) {
                    EXPECT_EQ(got, nullptr);
                } else {
                    ASSERT_NE(got, nullptr);
                    EXPECT_EQ(got, qel_list_get_tail(l));
                    if (!pooled) {
                        EXPECT_EQ(got, e);
                    }
                    m.push_back(x);
                }
                break;
            }
            case 2: {
                qel_list_elem *e = spare();
                if (!pooled && !e) return;
                qel_list_elem *got = qel_list_requeue(l, e, v(x));
                EXPECT_EQ(got != nullptr, !full(side));
                if (got) m.push_front(x);
                break;
            }
            case 3: {
                qel_list_elem *e = spare();
                if (!pooled && !e) return;
                // Looks for the first value not below x, as insert does. Enqueue and requeue leave
                // the lists unsorted, so the result need not be sorted either: 20 into 30, 10
                // gives 20, 30, 10, and 10 into 30, 10 is accepted because the search stops at 30.
                auto pos = m.begin();
                while (pos != m.end() && *pos < x) ++pos;  // compare < 0 goes on
                const bool refused = full(side) || (pos != m.end() && *pos == x);
                qel_list_elem *got = qel_list_insert(l, e, v(x), by_number);
                EXPECT_EQ(got != nullptr, !refused);
                if (got) m.insert(pos, x);
                break;
            }
            case 4: {
                void *got = qel_list_dequeue(l);
                if (m.empty()) {
                    EXPECT_EQ(got, nullptr);
                } else {
                    EXPECT_EQ(num(got), m.front());
                    m.pop_front();
                }
                break;
            }
            case 5: {
                // Finds the first match, as removal by data does. A miss comes back as null and
                // reads as 0, which no stored value equals.
                auto it = std::find(m.begin(), m.end(), x);
                void *got = qel_list_remove(l, nullptr, v(x));
                EXPECT_EQ(num(got), it == m.end() ? 0u : x);
                if (it != m.end()) m.erase(it);
                break;
            }
            case 6: {
                // Also keeps the modulo below from dividing by zero.
                if (m.empty()) return;
                const size_t n = rng() % m.size();
                qel_list_elem *e = nth(side, n);
                auto it = std::next(m.begin(), static_cast<long>(n));
                EXPECT_EQ(num(qel_list_remove(l, e, nullptr)), *it);
                m.erase(it);
                break;
            }
            // Changes nothing in the model. The full comparison after the step would show a lookup
            // that altered the list.
            case 7: {
                const bool present = std::find(m.begin(), m.end(), x) != m.end();
                EXPECT_EQ(num(qel_list_lookup(l, nullptr, v(x), by_number)), present ? x : 0u);
                break;
            }
            case 8: {
                if (m.empty()) return;
                // May be the same list, in which case the element goes to its own tail.
                const int to = static_cast<int>(rng() % 2);
                const size_t n = rng() % m.size();
                auto it = std::next(m.begin(), static_cast<long>(n));
                ASSERT_EQ(qel_list_move(&lists[to], nth(side, n)), 0u);
                // The value is copied before its node is erased. Adding to the same std::list
                // leaves the iterator valid, so this also works when source and destination are
                // one.
                model[to].push_back(*it);
                m.erase(it);
                break;
            }
            case 9: {
                if (rng() % 4 != 0) return;  // merges empty a list: keep them rare
                // Always the other list, since merging a list into itself is an error.
                const int to = 1 - side;
                const bool fits = model[to].size() + m.size() <= static_cast<size_t>(kMax[to]);
                const cerrno rc = qel_list_merge(&lists[to], l);
                // Tested before the size: an empty source succeeds even when moves have taken the
                // destination past its maximum.
                if (m.empty()) {
                    EXPECT_EQ(rc, 0u);
                } else if (!fits) {
                    EXPECT_EQ(rc, QEL_LIST_ERR_FULL);
                } else {
                    EXPECT_EQ(rc, 0u);
                    // Empties m as the merge empties its source, keeping the order.
                    model[to].splice(model[to].end(), m);
                }
                break;
            }
        }
    }

    qel_list lists[2];
    std::list<uintptr_t> model[2];
    std::vector<qel_list_elem> stock;
    // Fixed seeds make a failing run repeatable, because std::mt19937 gives the same sequence for
    // the same seed on every platform.
    std::mt19937 rng{GetParam().seed};
};

TEST_P(ListModel, RandomOperationsMatchTheModel) {
    for (int i = 0; i < 3000; ++i) {
        step();
        // A fatal assertion inside step() or expect_list() only leaves that function, so the loop
        // checks for failures itself. It stops at the first bad step and names it.
        ASSERT_FALSE(HasFailure()) << "step " << i;
        for (int s = 0; s < 2; ++s) {
            expect_list(&lists[s], std::vector<uintptr_t>(model[s].begin(), model[s].end()));
            ASSERT_FALSE(HasFailure()) << "step " << i << " list " << s;
        }
        if (GetParam().pooled) {
            // Only the sum can be compared: an element moved from one list to the other is still
            // counted by the pool it came from.
            ASSERT_EQ(in_use(&lists[0]) + in_use(&lists[1]),
                      static_cast<int32_t>(model[0].size() + model[1].size()));
        }
    }
}

// Equal seeds still give the two kinds different sequences, because spare() draws a random number
// only for lists without a pool.
INSTANTIATE_TEST_SUITE_P(Seeds, ListModel,
                         ::testing::Values(ModelParam{false, 1}, ModelParam{false, 2},
                                           ModelParam{false, 3}, ModelParam{true, 1},
                                           ModelParam{true, 2}, ModelParam{true, 3}),
                         [](const auto &info) {
                             return std::string(info.param.pooled ? "Pooled" : "Plain") +
                                    std::to_string(info.param.seed);
                         });

}  // namespace
