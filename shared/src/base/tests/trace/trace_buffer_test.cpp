// Trace buffer segments: creation, opening, checks of existing segments, the
// directory, levels, the busy counter and re-mapping after a resize.
#include <gtest/gtest.h>

#include <qel/qel_ppm.h>
#include <qel/qel_shm.h>
#include <qel/qel_trace.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shm_root.h"
#include "test_support.h"
#include "trace_buffer.h"
#include "trace_test_util.h"

namespace {

using namespace qel::trace;

using qel::test::ShmRootEnvironment;
using qel::test::TestBuffer;
using qel::test::trace;
using qel::test::unique_name;

// The pointer exists so that instance() runs during static initialisation, before main starts the
// tests. The tests reach the environment through ShmRootEnvironment::root(), not through this
// variable, hence maybe_unused.
[[maybe_unused]] auto *const g_env = ShmRootEnvironment::instance();

// Looks for the exact file name, the buffer name plus ".qdt", among the entries of the test root.
// It tells whether a name is present, not whether the segment behind it can be opened.
bool segment_exists(const std::string &buffer) {
    auto e = ShmRootEnvironment::root().entries();
    return std::find(e.begin(), e.end(), buffer + ".qdt") != e.end();
}

std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    // The callback cannot capture, because it is passed as a plain function pointer, so the vector
    // travels through the user argument.
    int rc = qel_dt_buffer_get_names(
        [](const char (*n)[QEL_DT_NAME_MAX], uint32_t count, void *user) {
            auto *v = static_cast<std::vector<std::string> *>(user);
            // Building a std::string copies the name up to its terminating zero, so the result
            // does not depend on the callback's array after the call.
            for (uint32_t i = 0; i < count; ++i) v->emplace_back(n[i]);
            return 0;
        },
        &names);
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // the names.
    EXPECT_EQ(rc, 0);
    return names;
}

// Leaves a zero-length segment under the name, as a maker that creates a
// name first and sizes it then leaves it when it is killed in between.
void leave_unsized(const qel::test::ShmRoot &root, const std::string &segment) {
    const std::string path = root.path(segment);
    // Removing an earlier segment first is what lets O_EXCL succeed. The file then stays at length
    // zero because nothing is written to it before the close.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// Voluntary context switches of the calling thread so far: a thread that
// sleeps is switched out at every sleep.
long voluntary_switches() {
    rusage u{};
    // RUSAGE_THREAD limits the count to the caller, so switches of other threads in the process do
    // not disturb a before and after comparison.
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

bool listed(const std::string &name) {
    auto v = listed_names();
    // Exactly one entry is required, so a name entered twice in the directory counts as a failure,
    // just like a missing one.
    return std::count(v.begin(), v.end(), name) == 1;
}

// ---- Creation -------------------------------------------------------------

struct SizeCase {
    // The size in bytes as passed to the creation, and below it the number of 64-byte blocks
    // expected from it.
    uint32_t size;
    uint32_t blocks;
};

class BufferSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BufferSizeTest, NewBufferIsLaidOutForItsBlockCount) {
    // Taken before the creation so that it bounds the cleared time from below. The check further
    // down allows one second less, because that time is set slightly into the past.
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    TestBuffer b(unique_name("size"), GetParam().size);
    ASSERT_EQ(b.rc(), 0);
    const uint32_t n = GetParam().blocks;
    const qel_shm_segment &seg = b.get()->seg;
    EXPECT_EQ(seg.length, qel_dt_buffer_get_size(n));
    EXPECT_EQ(valid_blocks(seg), n);
    BufferHeader *h = b.hdr();
    EXPECT_EQ(h->magic, kBufferMagic);
    EXPECT_EQ(h->version, 6u);
    EXPECT_EQ(std::string(h->name), b.name());
    EXPECT_EQ(h->first_size, GetParam().size);
    EXPECT_EQ(h->size, GetParam().size);
    EXPECT_EQ(h->admin_pid, 0u);
    EXPECT_EQ(h->admin_step, 0u);
    EXPECT_EQ(h->position, 0u);
    EXPECT_EQ(h->level, uint32_t(QEL_DT_LEVEL_WARNING));
    EXPECT_EQ(h->flags, 0u);
    // Last cleared lies just before the creation.
    EXPECT_LE(int64_t(before.tv_sec) - 1, int64_t(h->cleared_sec));
    EXPECT_LT(h->cleared_nsec, 1000000000u);
    // ASSERT ends the test at the first wrong block word, where EXPECT could print a failure for
    // each of up to 512 blocks.
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(block_words(seg)[i], make_bw(0, kStateFree, 1)) << i;
    // The marker's place follows from the block count, so a segment laid out for another count
    // would not have it here.
    EXPECT_EQ(*end_marker(seg, n), kEndMarker);
    EXPECT_TRUE(listed(b.name()));
}

// A block takes 64 bytes and 128 blocks are the minimum. 1000 bytes need 16 blocks and 1 byte
// needs one, so both are raised to 128; 0x8000 is 32768 / 64 = 512. 8192 bytes fit 128 blocks
// exactly, and one byte more rounds up to 129.
INSTANTIATE_TEST_SUITE_P(Sizes, BufferSizeTest,
                         ::testing::Values(SizeCase{1000, 128}, SizeCase{0x8000, 512},
                                           SizeCase{128 * 64, 128}, SizeCase{128 * 64 + 1, 129},
                                           SizeCase{1, 128}));

TEST(BufferCreate, AreaOfThousandBytesIs8932) {
    TestBuffer b(unique_name("area"), 1000);
    ASSERT_EQ(b.rc(), 0);
    // The literal pins the layout: 128 * 64 = 8192 bytes of blocks plus 740 bytes for the rest.
    // Comparing with qel_dt_buffer_get_size alone would miss a change that moves both sides
    // together.
    EXPECT_EQ(b.get()->seg.length, 8932u);
    EXPECT_EQ(qel_dt_buffer_get_size(128), 8932u);
}

TEST(BufferCreate, KbytesTunableReplacesTheCallersSize) {
    std::string name = unique_name("kb");
    // The tunable has to be set before the creation that reads it. Its key ends in the buffer
    // name, so the unique name keeps it from affecting other tests.
    ASSERT_EQ(qel_ppm_set_integer(("qel.trace.kbytes." + name).c_str(), 64), 0);
    TestBuffer b(name, 0x8000);
    ASSERT_EQ(b.rc(), 0);
    // 64 KiB / 64 gives 1024 blocks, where the caller's 0x8000 would have given 512.
    EXPECT_EQ(valid_blocks(b.get()->seg), 1024u);
    EXPECT_EQ(b.hdr()->size, 64u * 1024);

    // Above 64 MiB through the tunable is refused, not capped.
    std::string big = unique_name("kb");
    ASSERT_EQ(qel_ppm_set_integer(("qel.trace.kbytes." + big).c_str(), 64 * 1024 + 1), 0);
    qel_dt_buffer *h = nullptr;
    // The caller's own 1000 bytes would be accepted, so the 22 can come only from the tunable,
    // which is one KiB over the limit.
    EXPECT_EQ(qel_dt_buffer_init(&h, big.c_str(), 0, 1000), 22);
    EXPECT_FALSE(segment_exists(big));
}

TEST(BufferCreate, LevelTunableIsTakenOnlyWithinZeroToSeven) {
    struct {
        int32_t tunable;
        // The level expected in the header. 8 and -1 lie outside the range and leave the default
        // of 4, while 0 is taken here although qel_dt_buffer_set_level accepts nothing below 3.
        uint32_t level;
    } cases[] = {{0, 0}, {7, 7}, {3, 3}, {8, 4}, {-1, 4}};
    for (auto c : cases) {
        std::string name = unique_name("lvl");
        ASSERT_EQ(qel_ppm_set_integer(("qel.trace.level." + name).c_str(), c.tunable), 0);
        TestBuffer b(name);
        ASSERT_EQ(b.rc(), 0);
        EXPECT_EQ(b.hdr()->level, c.level) << "tunable " << c.tunable;
    }
}

TEST(BufferCreate, BadArgumentsAreRefused) {
    qel_dt_buffer *h = nullptr;
    // At 129 characters the name fails the first check with 22. A name of QEL_DT_NAME_MAX
    // characters passes that check and fails later with 36, as the test on the segment name limit
    // shows.
    std::string long_name(129, 'n');
    EXPECT_EQ(qel_dt_buffer_init(nullptr, "x", 0, 1000), 22);
    EXPECT_EQ(qel_dt_buffer_init(&h, nullptr, 0, 1000), 22);
    EXPECT_EQ(qel_dt_buffer_init(&h, "", 0, 1000), 22);
    EXPECT_EQ(qel_dt_buffer_init(&h, "a/b", 0, 1000), 22);
    EXPECT_EQ(qel_dt_buffer_init(&h, long_name.c_str(), 0, 1000), 22);
    EXPECT_EQ(qel_dt_buffer_init(&h, "zero", 0, 0), 22);
    EXPECT_EQ(qel_dt_buffer_init(&h, "huge", 0, QEL_DT_MAX_SIZE + 1), 22);
    // None of the refused calls may store a handle. The close of &h further down relies on this
    // too: it tests a valid address that holds a null handle.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(qel_dt_buffer_open(nullptr, "x"), 22);
    EXPECT_EQ(qel_dt_buffer_open(&h, "a/b"), 22);
    EXPECT_EQ(qel_dt_buffer_close(nullptr), 22);
    EXPECT_EQ(qel_dt_buffer_close(&h), 22);
    EXPECT_EQ(qel_dt_buffer_destroy(nullptr), 22);
    EXPECT_EQ(qel_dt_buffer_check_and_remap(nullptr), 22);

    // The second size word only takes part in the zero test.
    TestBuffer b(unique_name("size2"), 0);
    EXPECT_EQ(b.rc(), 22);
    std::string name = unique_name("size2");
    // The pair 1 and 0 is not zero as a whole and so gets past the test, but the block count comes
    // from the 0 alone and ends at the minimum of 128.
    ASSERT_EQ(qel_dt_buffer_init(&h, name.c_str(), 1, 0), 0);
    EXPECT_EQ(valid_blocks(h->seg), 128u);
    EXPECT_EQ(qel_dt_buffer_destroy(&h), 0);
}

TEST(BufferCreate, SegmentNameReachingTheLimitIsRefusedBySegmentLayer) {
    // The prefixed segment name is root + name + ".qdt"; 128 characters is one
    // too many although the buffer name passes the first check.
    const size_t fits = 127 - ShmRootEnvironment::root().prefix().size() - 4;
    // This name fills the limit exactly. With a prefix of 20 characters fits is 127 - 20 - 4 =
    // 103, so the segment name has 20 + 103 + 4 = 127 characters, and the added "y" makes it 128.
    std::string ok = std::string(fits - 3, 'x') + "ok.";
    std::string bad = ok + "y";
    // Makes sure the longer name is still valid as a buffer name. Otherwise the refusal would be
    // the first check's and say nothing about the segment layer.
    ASSERT_LE(bad.size(), size_t(QEL_DT_NAME_MAX));
    TestBuffer too_long(bad);
    EXPECT_EQ(too_long.rc(), 36);
    TestBuffer longest(ok);
    EXPECT_EQ(longest.rc(), 0);
    qel_dt_buffer *h = nullptr;
    std::string max_name(QEL_DT_NAME_MAX, 'm');
    EXPECT_EQ(qel_dt_buffer_init(&h, max_name.c_str(), 0, 1000), 36);
}

TEST(BufferCreate, FullDirectoryFailsTheCreationAndLeavesNoSegment) {
    // Creating a buffer first makes sure that the directory exists, so that the test can open it
    // directly below.
    TestBuffer first(unique_name("dir"));
    ASSERT_EQ(first.rc(), 0);
    qel_shm_segment seg{};
    ASSERT_EQ(qel_shm_safe_open(kDirectoryName, 0, 0, kDirectoryLabel, nullptr, nullptr, 0, &seg),
              0);
    auto *dir = static_cast<Directory *>(seg.addr);
    // Remembers which slots the test itself took. Only these are freed afterwards, so entries of
    // real buffers, such as the first one here, stay as they are.
    std::vector<uint32_t> filled;
    for (uint32_t i = 0; i < kDirectoryEntries; ++i) {
        if (dir->entries[i].state != kDirFree) continue;
        snprintf(dir->entries[i].name, QEL_DT_NAME_MAX, "filler%u", i);
        dir->entries[i].state = kDirInUse;
        filled.push_back(i);
    }
    std::string name = unique_name("dir");
    qel_dt_buffer *h = nullptr;
    EXPECT_EQ(qel_dt_buffer_init(&h, name.c_str(), 0, 1000), 28);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(segment_exists(name));
    // The slots have to be free again before the last creation. That one reuses the refused name,
    // which shows that the failure left nothing behind to block it.
    for (uint32_t i : filled) {
        dir->entries[i].state = kDirFree;
        dir->entries[i].name[0] = '\0';
    }
    qel_shm_close(&seg);
    TestBuffer after(name);
    EXPECT_EQ(after.rc(), 0);
}

// A creator that died half way through the initialisation does not hold up
// the next process that opens the buffer: it takes over.
TEST(BufferCreate, OpenerTakesOverFromCreatorThatDied) {
    pid_t dead = fork();
    // _exit leaves the child without running exit handlers or static destructors inherited from
    // the test program.
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    int status = 0;
    // Reaping the child matters: until then it remains a zombie and its process ID still counts as
    // existing.
    ASSERT_EQ(waitpid(dead, &status, 0), dead);

    std::string name = unique_name("dead");
    std::string seg_name = name + ".qdt";
    qel_shm_segment raw{};
    int existed = -1;
    // The segment is made by hand at the size a buffer of 128 blocks needs, including the 12 bytes
    // of the safe header in front of the area. The right size leaves the unfinished state as the
    // one thing the opener has to deal with.
    ASSERT_EQ(qel_shm_open_int(seg_name.c_str(), uint32_t(area_length(128)) + 12, &raw, &existed,
                               QEL_SHM_OPEN_EXCL),
              0);
    auto *safe = static_cast<qel_shm_safe_header *>(raw.addr);
    // This state together with the dead process's ID in the next field is what an interrupted
    // creator leaves: initialisation begun, owner gone.
    safe->state = QEL_SHM_STATE_INIT;
    safe->reserved = uint32_t(dead);
    std::memset(static_cast<char *>(raw.addr) + 12, 0xa5, 300);  // half-written debris
    // Closing drops this mapping but keeps the segment under its name, where the next creation
    // finds it.
    qel_shm_close(&raw);

    TestBuffer b(name, 1000);
    ASSERT_EQ(b.rc(), 0);
    EXPECT_EQ(valid_blocks(b.get()->seg), 128u);
    EXPECT_EQ(b.hdr()->position, 0u);
    EXPECT_EQ(block_words(b.get()->seg)[0], make_bw(0, kStateFree, 1));
    EXPECT_TRUE(listed(name));
}

struct Unsized {
    // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits
    // and underscores.
    const char *what;
    // Turns the buffer's name into the name of the segment to damage. The two fixed names ignore
    // the argument; the lambdas capture nothing and therefore convert to this plain pointer.
    std::string (*segment)(const std::string &buffer);
};

class UnsizedNameTest : public ::testing::TestWithParam<Unsized> {};

// A zero-length segment left under one of the names a trace buffer needs
// stops nothing: a new process makes it anew and creates, opens, writes and
// reads the buffer.
TEST_P(UnsizedNameTest, NextProcessMakesItAnew) {
    // Two processes are nested here. The outer child makes all the names and then empties one of
    // them; the inner child plays the next process, which has to open everything itself and meets
    // the zero-length segment.
    EXPECT_IN_CHILD({
        // This child stands for a machine of its own: its own names, and
        // none of the segments the test program has open.
        while (qel_dt_tp_list_get() != nullptr) qel_dt_tp_list_close();
        qel::test::ShmRoot own;
        const std::string name = unique_name("unsized");
        {
            TestBuffer made(name);  // the other two names exist
            ASSERT_EQ(made.rc(), 0);
        }
        leave_unsized(own, GetParam().segment(name));

        EXPECT_IN_CHILD({
            qel_dt_buffer *made = nullptr;
            ASSERT_EQ(qel_dt_buffer_init(&made, name.c_str(), 0, 1000), 0);
            qel_dt_buffer *opened = nullptr;
            ASSERT_EQ(qel_dt_buffer_open(&opened, name.c_str()), 0);
            int32_t id = QEL_DT_TP_INIT;
            EXPECT_EQ(trace(opened, &id, "made anew %d", 1), 0);
            EXPECT_EQ(qel::test::messages_of(name.c_str()),
                      std::vector<std::string>{"made anew 1"});
            EXPECT_TRUE(listed(name));
            qel_dt_buffer_close(&opened);
            qel_dt_buffer_destroy(&made);
        });
    });
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnsizedNameTest,
    ::testing::Values(
        Unsized{"tracepoint_list", [](const std::string &) { return std::string(kTpListName); }},
        Unsized{"directory", [](const std::string &) { return std::string(kDirectoryName); }},
        Unsized{"buffer", [](const std::string &b) { return b + ".qdt"; }}),
    [](const auto &info) { return std::string(info.param.what); });

// ---- Opening existing buffers ---------------------------------------------

TEST(BufferOpen, OpensOnlyWhatExistsAndSharesIt) {
    qel_dt_buffer *h = nullptr;
    std::string name = unique_name("open");
    EXPECT_EQ(qel_dt_buffer_open(&h, name.c_str()), 2);
    EXPECT_EQ(h, nullptr);

    TestBuffer b(name, 0x8000);
    ASSERT_EQ(b.rc(), 0);
    ASSERT_EQ(qel_dt_buffer_open(&h, name.c_str()), 0);
    EXPECT_EQ(valid_blocks(h->seg), 512u);
    // Two different addresses mean two mappings in one process. The level set through the first
    // handle and read through the second therefore has to pass through the shared segment.
    EXPECT_NE(h->seg.addr, b.get()->seg.addr);
    ASSERT_EQ(qel_dt_buffer_set_level(b.get(), QEL_DT_LEVEL_DEBUG), 0);
    int level = 0;
    EXPECT_EQ(qel_dt_buffer_get_level(h, &level), 0);
    EXPECT_EQ(level, QEL_DT_LEVEL_DEBUG);

    // Creating it again with another size opens the existing one as it is.
    qel_dt_buffer *again = nullptr;
    ASSERT_EQ(qel_dt_buffer_init(&again, name.c_str(), 0, 1000), 0);
    EXPECT_EQ(valid_blocks(again->seg), 512u);
    EXPECT_EQ(qel_dt_buffer_close(&again), 0);
    // Both a smaller request, 1000 bytes for 128 blocks, and this larger one, 0x10000 / 64 = 1024
    // blocks, leave the existing 512 blocks alone.
    ASSERT_EQ(qel_dt_buffer_init(&again, name.c_str(), 0, 0x10000), 0);
    EXPECT_EQ(valid_blocks(again->seg), 512u);
    EXPECT_EQ(qel_dt_buffer_close(&again), 0);

    EXPECT_EQ(qel_dt_buffer_close(&h), 0);
    EXPECT_EQ(h, nullptr);
}

struct Corruption {
    const char *what;
    // Damages one field through the mapping. The const covers only the descriptor, not the shared
    // memory that it points to.
    void (*apply)(const qel_shm_segment &seg);
};

class CorruptHeaderTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(CorruptHeaderTest, ExistingSegmentIsRefused) {
    TestBuffer b(unique_name("bad"), 1000);
    ASSERT_EQ(b.rc(), 0);
    GetParam().apply(b.get()->seg);
    EXPECT_FALSE(header_valid(b.get()->seg));
    qel_dt_buffer *h = nullptr;
    // The name still exists, so the result is 9 and not the 2 that a missing buffer gives.
    // Creating under the name neither repairs nor replaces the segment.
    EXPECT_EQ(qel_dt_buffer_open(&h, b.name()), 9);
    EXPECT_EQ(qel_dt_buffer_init(&h, b.name(), 0, 1000), 9);
    EXPECT_EQ(h, nullptr);
    // The writer and the level calls do not work on it either.
    int32_t id = QEL_DT_TP_INIT;
    // This handle was opened while the header was still good, so the refusal shows that the header
    // is checked again when the handle is used.
    EXPECT_EQ(trace(b.get(), &id, "x %d", 1), 14);
    int level = -5;
    EXPECT_EQ(qel_dt_buffer_get_level(b.get(), &level), 14);
    // -5 is no valid level, so finding it unchanged proves that the failed call wrote nothing to
    // its output.
    EXPECT_EQ(level, -5);
}

// Each case breaks one check of a 128-block buffer. Version 5 is one below the current 6, and 129
// is the first count that no longer fits the mapping. 0xffffffff blocks of 64 bytes overflow 32
// bits, so a length computed in that width could wrap to a wrong value.
INSTANTIATE_TEST_SUITE_P(
    Headers, CorruptHeaderTest,
    ::testing::Values(
        Corruption{"magic", [](const qel_shm_segment &s) { header(s)->magic = 0xdeadbeef; }},
        Corruption{"version", [](const qel_shm_segment &s) { header(s)->version = 5; }},
        Corruption{"end_marker", [](const qel_shm_segment &s) { *end_marker(s, 128) = 0; }},
        Corruption{"blocks_beyond_mapping", [](const qel_shm_segment &s) { header(s)->blocks = 129; }},
        Corruption{"blocks_huge", [](const qel_shm_segment &s) { header(s)->blocks = 0xffffffff; }},
        Corruption{"blocks_zero", [](const qel_shm_segment &s) { header(s)->blocks = 0; }}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(BufferOpen, DestroyRemovesSegmentAndDirectoryEntry) {
    std::string name = unique_name("gone");
    qel_dt_buffer *h = nullptr;
    ASSERT_EQ(qel_dt_buffer_init(&h, name.c_str(), 0, 1000), 0);
    qel_dt_buffer *other = nullptr;
    ASSERT_EQ(qel_dt_buffer_open(&other, name.c_str()), 0);
    EXPECT_TRUE(segment_exists(name));
    EXPECT_TRUE(listed(name));
    EXPECT_EQ(qel_dt_buffer_destroy(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(segment_exists(name));
    EXPECT_FALSE(listed(name));
    // A segment that is gone already counts as removed.
    EXPECT_EQ(qel_dt_buffer_destroy(&other), 0);
}

TEST(BufferNames, CallbackGetsEveryListedNameAndItsResultIsReturned) {
    EXPECT_EQ(qel_dt_buffer_get_names(nullptr, nullptr), 22);
    TestBuffer a(unique_name("n")), b(unique_name("n")), c(unique_name("n"));
    auto names = listed_names();
    for (const TestBuffer *x : {&a, &b, &c})
        EXPECT_EQ(std::count(names.begin(), names.end(), x->name()), 1) << x->name();
    // Adding 100 sets the returned value apart from a plain 0 or a bare count: with three names
    // listed the result has to be 103. It also shows that one call carries the whole list.
    int rc = qel_dt_buffer_get_names(
        [](const char (*)[QEL_DT_NAME_MAX], uint32_t count, void *) { return int(count) + 100; },
        nullptr);
    EXPECT_EQ(rc, int(names.size()) + 100);
}

// ---- Levels ---------------------------------------------------------------

TEST(BufferLevel, SetAcceptsThreeToSevenAndEnabledCompares) {
    TestBuffer b(unique_name("lvl"));
    ASSERT_EQ(b.rc(), 0);
    EXPECT_EQ(qel_dt_buffer_set_level(nullptr, 4), 22);
    EXPECT_EQ(qel_dt_buffer_get_level(nullptr, nullptr), 22);
    int level = 0;
    EXPECT_EQ(qel_dt_buffer_get_level(b.get(), nullptr), 22);
    // A level out of range gives 1, unlike the 22 for a null handle or a null output.
    for (int bad : {2, 8, -1}) EXPECT_EQ(qel_dt_buffer_set_level(b.get(), bad), 1) << bad;
    for (int good = 3; good <= 7; ++good) {
        ASSERT_EQ(qel_dt_buffer_set_level(b.get(), good), 0);
        ASSERT_EQ(qel_dt_buffer_get_level(b.get(), &level), 0);
        EXPECT_EQ(level, good);
    }
    ASSERT_EQ(qel_dt_buffer_set_level(b.get(), QEL_DT_LEVEL_WARNING), 0);
    // A record is enabled when its level is at or below the buffer's, so at WARNING errors and
    // warnings pass and INFO does not. A null buffer simply counts as not enabled.
    EXPECT_TRUE(qel_dt_trace_enabled(b.get(), QEL_DT_LEVEL_ERROR));
    EXPECT_TRUE(qel_dt_trace_enabled(b.get(), QEL_DT_LEVEL_WARNING));
    EXPECT_FALSE(qel_dt_trace_enabled(b.get(), QEL_DT_LEVEL_INFO));
    EXPECT_FALSE(qel_dt_trace_enabled(nullptr, QEL_DT_LEVEL_ERROR));
}

// While a thread of the process re-maps the handle, nothing reads or writes
// through it: the level calls report busy and leave their output alone.
TEST(BufferLevel, CallsDuringRemapReportBusyAndChangeNothing) {
    TestBuffer b(unique_name("busy"));
    ASSERT_EQ(b.rc(), 0);
    std::atomic_ref<int32_t> busy(b.get()->busy);
    // Setting the bit by hand stands in for a re-mapping thread, which makes the busy state last
    // as long as the test needs.
    busy.fetch_or(kExclusiveBit);
    int level = -5;
    EXPECT_EQ(qel_dt_buffer_get_level(b.get(), &level), 11);
    EXPECT_EQ(level, -5);
    EXPECT_EQ(qel_dt_buffer_set_level(b.get(), 7), 11);
    EXPECT_FALSE(qel_dt_trace_enabled(b.get(), QEL_DT_LEVEL_ERROR));
    int32_t id = QEL_DT_TP_INIT;
    // A skipped record counts as success for the caller, and the tracepoint stays unregistered, so
    // a later call can still register it.
    EXPECT_EQ(trace(b.get(), &id, "skipped %d", 1), 0);
    EXPECT_EQ(id, QEL_DT_TP_INIT);
    EXPECT_EQ(qel_dt_buffer_check_and_remap(b.get()), -1);
    busy.fetch_and(~kExclusiveBit);

    // Zero shows that every refused call took back its own share of the counter. A leftover count
    // would make a later re-map wait for a user that does not exist.
    EXPECT_EQ(busy.load(), 0);
    EXPECT_EQ(b.hdr()->level, uint32_t(QEL_DT_LEVEL_WARNING));
    EXPECT_EQ(b.hdr()->written_lo, 0u);
    EXPECT_EQ(b.hdr()->dropped, 0u);
}

// ---- Busy counter and re-mapping --------------------------------------------

TEST(BufferRemap, WaitsForThreadsUsingTheHandle) {
    TestBuffer b(unique_name("wait"));
    ASSERT_EQ(b.rc(), 0);
    std::atomic_ref<int32_t> busy(b.get()->busy);
    std::promise<void> entered, leave;
    std::thread user([&] {
        // The use lasts until the lambda returns, so the handle stays in use until the main thread
        // fulfils leave.
        BufferUse use(b.get());
        EXPECT_TRUE(use.entered());
        entered.set_value();
        leave.get_future().wait();
    });
    entered.get_future().wait();
    // std::launch::async is needed: a deferred call would not start before get(), and the loop
    // below would wait for the exclusive bit for ever.
    auto remap = std::async(std::launch::async, [&] { return qel_dt_buffer_check_and_remap(b.get()); });
    while ((busy.load() & kExclusiveBit) == 0) std::this_thread::yield();
    {
        BufferUse late(b.get());
        EXPECT_FALSE(late.entered());  // arrives while the mapping is being replaced
    }
    EXPECT_EQ(remap.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The user has to be released before remap.get() is called, since the re-map finishes only
    // after the last user has left.
    leave.set_value();
    user.join();
    EXPECT_EQ(remap.get(), 0);
    EXPECT_EQ(busy.load(), 0);
    EXPECT_TRUE(header_valid(b.get()->seg));
}

// Another process replaces the buffer (as a resize does): this process's
// handle follows at its next use and writes into the new segment.
TEST(BufferRemap, HandleFollowsSegmentReplacedByAnotherProcess) {
    TestBuffer b(unique_name("moved"), 1000);
    ASSERT_EQ(b.rc(), 0);
    int32_t id = QEL_DT_TP_INIT;
    ASSERT_EQ(trace(b.get(), &id, "before %d", 1), 0);
    void *old_addr = b.get()->seg.addr;

    std::string name = b.name();
    // The child marks the old segment before it removes it. This process still maps that memory
    // and finds the flag there, while the name already leads to the new segment of 512 blocks at
    // level DEBUG.
    EXPECT_IN_CHILD({
        qel_dt_buffer *h = nullptr;
        ASSERT_EQ(qel_dt_buffer_open(&h, name.c_str()), 0);
        header(h->seg)->flags |= kFlagReplaced;
        ASSERT_EQ(qel_dt_buffer_destroy(&h), 0);
        ASSERT_EQ(qel_dt_buffer_init(&h, name.c_str(), 0, 0x8000), 0);
        ASSERT_EQ(qel_dt_buffer_set_level(h, QEL_DT_LEVEL_DEBUG), 0);
        ASSERT_EQ(qel_dt_buffer_close(&h), 0);
    });

    // This call is the one that follows the replacement. The old segment's level was WARNING, for
    // which the answer would be false.
    EXPECT_TRUE(qel_dt_trace_enabled(b.get(), QEL_DT_LEVEL_DEBUG));  // the new segment's level
    EXPECT_NE(b.get()->seg.addr, old_addr);
    EXPECT_EQ(valid_blocks(b.get()->seg), 512u);
    ASSERT_EQ(trace(b.get(), &id, "before %d", 2), 0);
    // The new segment counts just the second record; the first was written to the old one. The
    // tracepoint registered before the move remains usable.
    EXPECT_EQ(b.hdr()->written_lo, 1u);
    int level = 0;
    EXPECT_EQ(qel_dt_buffer_get_level(b.get(), &level), 0);
    EXPECT_EQ(level, QEL_DT_LEVEL_DEBUG);
    EXPECT_EQ(qel_dt_buffer_check_and_remap(b.get()), 0);
    EXPECT_EQ(b.get()->busy, 0);
}

// A handle whose buffer was replaced follows the name at its next record.
// While the name cannot be used (here a zero-length segment a dead maker
// left), each record is dropped and counted at once, never waited for;
// once the buffer is made again the handle follows it.
TEST(BufferRemap, WriterFindingAnUnusableNameDropsWithoutWaiting) {
    TestBuffer b(unique_name("unsized"), 1000);
    ASSERT_EQ(b.rc(), 0);
    b.hdr()->flags |= kFlagReplaced;
    leave_unsized(ShmRootEnvironment::root(), std::string(b.name()) + ".qdt");

    constexpr int kWrites = 10;
    int32_t id = QEL_DT_TP_INIT;
    const long before = voluntary_switches();
    for (int i = 0; i < kWrites; ++i) EXPECT_NE(trace(b.get(), &id, "lost %d", i), 0);
    // Nine switches for each of ten records would make 90, so a limit of 10 tells waiting from not
    // waiting and still tolerates a few unrelated switches.
    EXPECT_LT(voluntary_switches() - before, kWrites);  // waiting for the name: 9 per record
    // The drops are counted in the old segment, which the handle keeps mapped as long as it cannot
    // follow the name.
    EXPECT_EQ(b.hdr()->dropped, uint32_t(kWrites));

    const std::string name = b.name();
    EXPECT_IN_CHILD({
        qel_dt_buffer *h = nullptr;
        ASSERT_EQ(qel_dt_buffer_init(&h, name.c_str(), 0, 1000), 0);
        qel_dt_buffer_close(&h);
    });
    ASSERT_EQ(trace(b.get(), &id, "found %d", 1), 0);
    // Reading back this text also shows that the ten failed calls did not tie the id to the format
    // "lost %d".
    EXPECT_EQ(qel::test::messages_of(b.name()), std::vector<std::string>{"found 1"});
}

}  // namespace
