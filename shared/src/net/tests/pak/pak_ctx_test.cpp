// Per-packet contexts: the registry's ids and generations, stale ids, and
// the blobs on a packet. The registry is process-wide: cases that depend on
// its first ids run in a child.
#include <qel/qel_pak.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pak_test_util.h"
#include "shm_root.h"
#include "test_support.h"

namespace {

using namespace qel::test;

// A context is registered once under a name and a size, and its id then attaches, finds and
// removes a blob on a packet. The low 16 bits of an id are the slot in the registry, the high 16
// bits a generation that moves on with each successful registration, so an id kept past its
// unregistration no longer matches. The cases check return codes together with the exact records
// that the calls write. Those that run in the test process itself unregister what they took, since
// the slots are shared by the cases that follow.
[[maybe_unused]] auto *const g_env = ShmRootEnvironment::instance();

// Gives ids the form they have in the records, lower case and without leading zeros: 0x10000.
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

qel_pak_ctx must_register(const char *name, uint64_t size) {
    qel_pak_ctx id = 0;
    // EXPECT and not ASSERT, because a fatal assertion cannot stand in a function that returns a
    // value. After a failure the test goes on with whatever id holds.
    EXPECT_EQ(0u, qel_pak_ctx_register(name, size, &id)) << name;
    return id;
}

// The ids of a packet's context nodes, head first (a node holds its id
// right after its link).
std::vector<uint32_t> node_ids(qel_pak *p) {
    std::vector<uint32_t> ids;
    for (void *n = p->contexts.head; n != nullptr; n = qel_queue_get_next(n)) {
        uint32_t id;
        // The id is copied as bytes from just behind the first pointer of the node, so this helper
        // depends on the node's layout and has to follow any change to it.
        std::memcpy(&id, static_cast<char *>(n) + sizeof(void *), sizeof id);
        ids.push_back(id);
    }
    return ids;
}

// A blob is set under one registration, which is then dropped, and slot 0 is registered again. The
// old id 0x10000 and the new id 0x20000 share the slot and differ in the generation alone, which
// is what makes set, get, exist, destroy and unregister refuse the old one. A child is needed
// because the expected ids hold only for a registry that has not been used before.
TEST(PakCtx, FirstIdsAndStaleIdsRefusedEverywhere) {
    EXPECT_IN_CHILD({
        PakPtr p = make_pak(10);
        const uint64_t v = 0x1122334455667788ull;
        qel_pak_ctx first = 0;
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-EVENT: ctx register ok, name=first, size=8, id=0x10000"}),
                  events_of([&] { ASSERT_EQ(0u, qel_pak_ctx_register("first", 8, &first)); }))
            << "written at level 0";
        ASSERT_EQ(0x10000u, first);
        ASSERT_EQ(0u, qel_pak_ctx_set(first, p.get(), &v, 8));
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-EVENT: ctx unregister ok, id=0x10000"}),
                  events_of([&] { ASSERT_EQ(0u, qel_pak_ctx_unregister(first)); }));
        const qel_pak_ctx second = must_register("second", 8);
        ASSERT_EQ(0x20000u, second) << "slot 0 again, the next generation";

        uint64_t out = 0, len = 8;
        const std::string pak = ptr(p.get());
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: ctx set failed, invalid ctx id, id=0x10000, pak=" + pak}),
                  errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_ctx_set(first, p.get(), &v, 8)); }));
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsctx get 2"}),
                  errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_ctx_get(first, p.get(), &out, &len)); }));
        EXPECT_EQ(0, qel_pak_ctx_exist(first, p.get()));
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsctx destroy 2"}),
                  errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_ctx_destroy(first, p.get())); }));
        // The stale id no longer frees the slot that the new registration holds.
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsctx unregister"}),
                  errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_ctx_unregister(first)); }));
        EXPECT_EQ(0u, qel_pak_ctx_set(second, p.get(), &v, 8));
        EXPECT_EQ(1, qel_pak_ctx_exist(second, p.get()));
        EXPECT_EQ(0u, qel_pak_ctx_unregister(second));
        EXPECT_EQ(kInvalid, qel_pak_ctx_unregister(second)) << "twice";
        // The two blobs stay on the packet, unreachable, until it is returned.
        EXPECT_EQ((std::vector<uint32_t>{0x10000, 0x20000}), node_ids(p.get()));
    });
}

// Registration i takes slot i and generation i + 1, so i = 5 gives 0x60005; equal names are
// accepted. With all slots taken the next call fails. Once slot 5 is free the following id is
// 0x210005: generation 33, directly after the 32 that succeeded.
TEST(PakCtx, ThirtyThirdRegistrationFails) {
    EXPECT_IN_CHILD({
        std::vector<qel_pak_ctx> ids;
        for (uint32_t i = 0; i < QEL_PAK_CTX_SLOTS; ++i) {
            ids.push_back(must_register("same name", 1 + i));
            EXPECT_EQ(((i + 1) << 16) | i, ids.back());
        }
        qel_pak_ctx id = 0;
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: memory allocation failurepak ctx register"}),
                  errors_of([&] { EXPECT_EQ(kNoMem, qel_pak_ctx_register("one more", 4, &id)); }));
        EXPECT_EQ(QEL_PAK_CTX_NONE, id);
        ASSERT_EQ(0u, qel_pak_ctx_unregister(ids[5]));
        EXPECT_EQ((33u << 16) | 5, must_register("in slot 5", 4)) << "a failed registration takes no generation";
    });
}

// The generation goes from 0xffff to 1, so an id comes round. A blob left on
// a packet by the first registration under it, smaller than the new size,
// belongs to that registration and is not used for the new one.
TEST(PakCtx, GenerationWrapsFromFfffToOne) {
    // Generation 1 in slot 0 is used first, and the loop spends 2 to 0xffff, which is 65534
    // registrations. Each one is dropped before the next, so slot 0 is taken every time.
    // Generation 0 is left out: with slot 0 it would make the id 0, which the calls refuse. The
    // last check finds two nodes under the same id, the old 4-byte blob still first and the new
    // one behind it.
    EXPECT_IN_CHILD({
        PakPtr p = make_pak(10);
        const qel_pak_ctx first = must_register("small", 4);
        ASSERT_EQ(0x10000u, first);
        const uint32_t small = 0xabcdef01;
        ASSERT_EQ(0u, qel_pak_ctx_set(first, p.get(), &small, 4));
        ASSERT_EQ(0u, qel_pak_ctx_unregister(first));
        for (uint32_t generation = 2; generation <= 0xffff; ++generation) {
            qel_pak_ctx id = 0;
            ASSERT_EQ(0u, qel_pak_ctx_register("cycle", 1, &id));
            ASSERT_EQ(generation << 16, id);
            ASSERT_EQ(0u, qel_pak_ctx_unregister(id));
        }
        const qel_pak_ctx again = must_register("large", 64);
        ASSERT_EQ(0x10000u, again);
        EXPECT_EQ(0, qel_pak_ctx_exist(again, p.get()));
        uint64_t len = 64;
        std::vector<uint8_t> big(64, 0x5a), out(64, 0);
        EXPECT_EQ(QEL_PAK_ERR_NOENT, qel_pak_ctx_get(again, p.get(), out.data(), &len));
        ASSERT_EQ(0u, qel_pak_ctx_set(again, p.get(), big.data(), 64));
        ASSERT_EQ(0u, qel_pak_ctx_get(again, p.get(), out.data(), &len));
        EXPECT_EQ(big, out);
        EXPECT_EQ((std::vector<uint32_t>{0x10000, 0x10000}), node_ids(p.get()));
    });
}

// Two contexts of different sizes, 8 and 2 bytes, and one packet without blobs for each case. The
// ids depend on what ran before in the process, so the cases compare with id_ and other_ and not
// with fixed numbers.
class PakCtxBlob : public ::testing::Test {
protected:
    void SetUp() override {
        id_ = must_register("blob", 8);
        other_ = must_register("other", 2);
        p_ = make_pak(16);
    }
    void TearDown() override {
        // The packet goes first, together with the blobs a case left on it. The ids must then be
        // given back: the registry has 32 slots for the whole process, and each case takes two.
        p_.reset();
        EXPECT_EQ(0u, qel_pak_ctx_unregister(id_));
        EXPECT_EQ(0u, qel_pak_ctx_unregister(other_));
    }
    qel_pak_ctx id_ = 0, other_ = 0;
    PakPtr p_;
};

TEST_F(PakCtxBlob, SettingAgainReplacesInPlace) {
    const uint64_t eight = 0x0807060504030201ull;
    const uint32_t four = 0xddccbbaa;
    ASSERT_EQ(0u, qel_pak_ctx_set(id_, p_.get(), &eight, 8));
    ASSERT_EQ(0u, qel_pak_ctx_set(other_, p_.get(), "xy", 2));
    // The shorter value goes into the node that exists already: the order of the nodes stays, and
    // the length of the blob drops from 8 to 4.
    ASSERT_EQ(0u, qel_pak_ctx_set(id_, p_.get(), &four, 4));
    EXPECT_EQ((std::vector<uint32_t>{id_, other_}), node_ids(p_.get())) << "in the order first set";

    uint8_t out[8] = {};
    // On the way in len is the room in the caller's buffer, on the way out the length of the blob.
    // Room for 3 is too little for 4 bytes, so the call is refused and len stays 3; room for 8
    // succeeds and len becomes 4.
    uint64_t len = 3;
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsctx get 4"}),
              errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_ctx_get(id_, p_.get(), out, &len)); }));
    EXPECT_EQ(3u, len);
    EXPECT_EQ(0, out[0]) << "nothing copied";
    len = 8;
    ASSERT_EQ(0u, qel_pak_ctx_get(id_, p_.get(), out, &len));
    EXPECT_EQ(4u, len);
    EXPECT_EQ(0, std::memcmp(out, &four, 4));

    // The limit is the registered size of 8, not the 4 bytes that the blob has at the moment.
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: ctx set failed, exceeds length, len=9 > 8, id=" + hex(id_)}),
              errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_ctx_set(id_, p_.get(), out, 9)); }));

    qel_pak *copy = nullptr;
    ASSERT_EQ(0u, qel_pak_duplicate(p_.get(), &copy));
    EXPECT_EQ(0, qel_pak_ctx_exist(id_, copy)) << "a copy carries no contexts";
    qel_pak_return_buffer(&copy);
}

TEST_F(PakCtxBlob, GetAndDestroyOfMissingBlobs) {
    uint8_t out[8];
    uint64_t len = 8;
    // A get without a blob has an error code of its own and leaves a record, while the destroy
    // further down returns the general code and writes none.
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsctx get 3"}),
              errors_of([&] { EXPECT_EQ(QEL_PAK_ERR_NOENT, qel_pak_ctx_get(id_, p_.get(), out, &len)); }));
    EXPECT_EQ(0, qel_pak_ctx_exist(id_, p_.get()));
    // other_ is set first and so is the head of the list. Destroying id_ takes out the last node,
    // and destroying other_ later takes out the only one.
    ASSERT_EQ(0u, qel_pak_ctx_set(other_, p_.get(), "ab", 2));
    ASSERT_EQ(0u, qel_pak_ctx_set(id_, p_.get(), "abcdefgh", 8));
    EXPECT_EQ(1, qel_pak_ctx_exist(id_, p_.get()));
    ASSERT_EQ(0u, qel_pak_ctx_destroy(id_, p_.get()));
    EXPECT_EQ(0, qel_pak_ctx_exist(id_, p_.get()));
    EXPECT_EQ((std::vector<uint32_t>{other_}), node_ids(p_.get()));
    EXPECT_TRUE(errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_ctx_destroy(id_, p_.get())); }).empty())
        << "no blob: refused without a record";
    ASSERT_EQ(0u, qel_pak_ctx_destroy(other_, p_.get()));
    EXPECT_TRUE(qel_queue_empty(&p_->contexts));
}

TEST_F(PakCtxBlob, EventsAtEveryLevel) {
    TraceLevel level(0);
    const std::string pak = ptr(p_.get()), id = hex(id_);
    uint64_t value = 7, len = 8;
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-EVENT: ctx set ok, id=" + id + ", pak=" + pak + ", length=5",
                                        "QEL-PAK-EVENT: ctx get ok, id=" + id + ", pak=" + pak + ", length=5",
                                        "QEL-PAK-EVENT: ctx destroy ok, id=" + id + ", pak=" + pak}),
              events_of([&] {
                  ASSERT_EQ(0u, qel_pak_ctx_set(id_, p_.get(), &value, 5));
                  ASSERT_EQ(0u, qel_pak_ctx_get(id_, p_.get(), &value, &len));
                  // Asking whether a blob exists writes no event, so three records are expected
                  // from four calls.
                  EXPECT_EQ(1, qel_pak_ctx_exist(id_, p_.get()));
                  ASSERT_EQ(0u, qel_pak_ctx_destroy(id_, p_.get()));
              }));
}

TEST_F(PakCtxBlob, ArgumentsRefused) {
    uint64_t len = 8, v = 0;
    qel_pak_ctx id = 0;
    // One refused call and the tail of its record. The calls refer to the locals above and run
    // inside the loop below, while those are still alive.
    struct Case {
        const char *record;
        std::function<uint32_t()> call;
    };
    // Each row spoils one argument and keeps the others valid, so the refusal can only come from
    // that argument. The tail names the check that refused: a missing pointer in a get ends in
    // "ctx get", an id of 0 in "ctx get 2".
    for (const Case &c : std::vector<Case>{
             {"ctx register", [&] { return qel_pak_ctx_register(nullptr, 1, &id); }},
             {"ctx register", [&] { return qel_pak_ctx_register("x", 0, &id); }},
             {"ctx register", [&] { return qel_pak_ctx_register("x", 1, nullptr); }},
             {"ctx unregister", [] { return qel_pak_ctx_unregister(0); }},
             {"ctx set", [&] { return qel_pak_ctx_set(0, p_.get(), &v, 1); }},
             {"ctx set", [&] { return qel_pak_ctx_set(id_, nullptr, &v, 1); }},
             {"ctx set", [&] { return qel_pak_ctx_set(id_, p_.get(), nullptr, 1); }},
             {"ctx set", [&] { return qel_pak_ctx_set(id_, p_.get(), &v, 0); }},
             {"ctx get", [&] { return qel_pak_ctx_get(id_, p_.get(), nullptr, &len); }},
             {"ctx get", [&] { return qel_pak_ctx_get(id_, nullptr, &v, &len); }},
             {"ctx get 2", [&] { return qel_pak_ctx_get(0, p_.get(), &v, &len); }},
             {"ctx destroy", [&] { return qel_pak_ctx_destroy(0, p_.get()); }},
             {"ctx destroy", [&] { return qel_pak_ctx_destroy(id_, nullptr); }},
         }) {
        EXPECT_EQ((std::vector<std::string>{std::string("QEL-PAK-ERROR: invalid arguments") + c.record}),
                  errors_of([&] { EXPECT_EQ(kInvalid, c.call()); }))
            << c.record;
    }
    // A slot number past the registry: refused without a record.
    EXPECT_TRUE(errors_of([] { EXPECT_EQ(kInvalid, qel_pak_ctx_unregister((5u << 16) | 40)); }).empty());
    EXPECT_EQ(0, qel_pak_ctx_exist(0, p_.get()));
    EXPECT_EQ(0, qel_pak_ctx_exist(id_, nullptr));
    // Setting the bits of 40 gives a slot number of at least 40 whatever slot id_ has, which is
    // past the 32 slots.
    EXPECT_EQ(0, qel_pak_ctx_exist(id_ | 40, p_.get()));
}

// Registering takes any size but 0 and allocates nothing of that size. The memory is asked for at
// the first set, and by the registered size, not by the 3 bytes passed in, which is why the set
// fails here. The failed set leaves no node behind.
TEST(PakCtx, HugeRegisteredSizeFailsAtTheNode) {
    const qel_pak_ctx id = must_register("huge", UINT64_MAX);
    PakPtr p = make_pak(4);
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: memory allocation failurepak ctx set"}),
              errors_of([&] { EXPECT_EQ(kNoMem, qel_pak_ctx_set(id, p.get(), "abc", 3)); }));
    EXPECT_TRUE(qel_queue_empty(&p->contexts));
    EXPECT_EQ(0u, qel_pak_ctx_unregister(id));
}

// Threads register, use and unregister contexts of their own side by side:
// the registry is shared, each thread's packets and ids are its own.
TEST(PakCtx, ThreadsUseTheirOwnRegistrations) {
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // failures is shared by reference and must outlive the threads, which the joins below
        // ensure; t is copied because the loop goes on changing it.
        threads.emplace_back([&failures, t] {
            qel_pak *p = nullptr;
            if (qel_pak_get_buffer(32, &p) != 0) return void(++failures);
            for (int round = 0; round < kRounds; ++round) {
                qel_pak_ctx id = 0;
                // The thread is in the upper half and the round in the lower: thread 2 in round 5
                // stores 0x200000005, so a value from another thread or an earlier round does not
                // compare equal.
                const uint64_t in = uint64_t(t) << 32 | uint64_t(round);
                uint64_t out = 0, len = 8;
                // The chain stops at the first step that fails and counts one failure for the
                // round. With each id dropped before the next is taken, the four threads hold at
                // most four slots at a time.
                if (qel_pak_ctx_register("thread", 8, &id) != 0 || qel_pak_ctx_set(id, p, &in, 8) != 0 ||
                    qel_pak_ctx_get(id, p, &out, &len) != 0 || out != in || qel_pak_ctx_destroy(id, p) != 0 ||
                    qel_pak_ctx_unregister(id) != 0)
                    ++failures;
            }
            if (qel_pak_return_buffer(&p) != 0) ++failures;
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace
