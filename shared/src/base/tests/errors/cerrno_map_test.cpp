/*
 * Checks how registered error tables are published as shared memory segments and turned back into
 * messages by other processes. Children enroll a TestModule and call qel_cerrno_init to publish;
 * cerr_strerror and qel_get_cerrno_info then read the tables back, while the parent looks at the
 * raw files under a ShmRoot. The work runs in children because registrations and cached segments
 * belong to one process, whereas the files last from one child to the next within a test. A header
 * segment records the current version per subsystem, and that version is part of the name of the
 * module segment to read. Hand-written and damaged segments test the reader without the publisher.
 */
#include <qel/qel_cerrno.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <qel/qel_mem.h>
#include <qel/qel_shm.h>

#include "cerrno_map.h"
#include "shm_root.h"
#include "start_gate.h"
#include "test_support.h"

namespace {

using qel::cerr::MapHeader;
using qel::cerr::ModuleHeader;
using qel::test::race;
using qel::test::ShmRoot;
using qel::test::spawn;
using qel::test::StartGate;
using qel::test::wait_status;

// A module's table as a registering library would keep it; it must outlive
// the process that registers it, which in these tests is a child.
class TestModule {
public:
    // The members point into one another: codes_ into the strings of rows_, info_ into name_ and
    // codes_, node_ to info_. A copied or moved object would still point into the old one, so an
    // instance has to stay where it was built.
    TestModule(std::string name, uint32_t subsys, uint32_t major, uint32_t minor,
               std::vector<std::pair<uint32_t, std::string>> rows)
        : name_(std::move(name)), rows_(std::move(rows)) {
        // Iterates by reference over the member, not the parameter: c_str() must belong to strings
        // that live as long as the object.
        for (const auto &r : rows_) codes_.push_back({r.first, r.second.c_str()});
        // Taken only after codes_ is complete, since a later push_back could reallocate and leave
        // data() dangling.
        info_ = {0,     name_.c_str(), subsys, static_cast<uint32_t>(codes_.size()), codes_.data(),
                 major, minor};
        node_ = {QEL_CERRNO_NODE_MAGIC, nullptr, &info_};
    }
    // Hands over the address of node_, not a copy made here. Publishing is a separate step, done
    // by qel_cerrno_init or, as some tests below rely on, by the first decode.
    void enroll() { __register_cerrno(&node_); }

private:
    std::string name_;
    std::vector<std::pair<uint32_t, std::string>> rows_;
    std::vector<qel_cerrno_code> codes_;
    qel_cerrno_info info_;
    qel_cerrno_node node_;
};

// A file that cannot be opened gives an empty string, so callers check the size or emptiness
// before they compare contents.
std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies with memcpy because fields may be unaligned, such as the row code at offset 98. A read
// that would pass the end gives zero, so a short file shows up as a failed comparison.
template <typename T>
T read_at(const std::string &bytes, size_t off) {
    T v{};
    if (off + sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + off, sizeof(T));
    return v;
}

// gtest builds a new fixture for each test, so segments published by one test are not seen by the
// next.
class CerrnoMapTest : public ::testing::Test {
protected:
    ShmRoot root_;
};

TEST_F(CerrnoMapTest, ChildPublishesItsTableAndAnotherProcessDecodesIt) {
    EXPECT_IN_CHILD({
        TestModule widgets("Widget Works", 77, 1, 0, {{1, "Widget jammed"}, {2, "Gear slipped"}});
        widgets.enroll();
        EXPECT_EQ(qel_cerrno_init(), 0u);
        // Registered later, published by calling it again.
        TestModule late("Late Module", 78, 3, 2, {{9, "Late"}});
        late.enroll();
        EXPECT_EQ(qel_cerrno_init(), 0u);
    });
    // Subsystem 2 is not enrolled by this test; its table gets published along with the caller's
    // modules, so the listings here include it.
    EXPECT_EQ(root_.entries(), (std::vector<std::string>{"cerr_map.2.1.0", "cerr_map.77.1.0",
                                                         "cerr_map.78.3.2", "cerr_map_hdr"}));

    const std::string hdr = file_bytes(root_.path("cerr_map_hdr"));
    // 8 bytes of state and lock words, then 8192 entries of 4 bytes: 8 + 4 * 8192 = 32776. An
    // entry is a 16-bit major followed by a 16-bit minor, so subsystem 77 has its major at 316 and
    // its minor at 318.
    ASSERT_EQ(hdr.size(), 32776u);
    EXPECT_EQ(read_at<uint32_t>(hdr, 0), 0xabcdef00u);
    EXPECT_EQ(read_at<uint32_t>(hdr, 4), 0u);  // lock word released
    EXPECT_EQ(read_at<uint16_t>(hdr, 8 + 4 * 2), 1u);
    EXPECT_EQ(read_at<uint16_t>(hdr, 8 + 4 * 77), 1u);
    EXPECT_EQ(read_at<uint16_t>(hdr, 8 + 4 * 77 + 2), 0u);
    EXPECT_EQ(read_at<uint16_t>(hdr, 8 + 4 * 78), 3u);
    EXPECT_EQ(read_at<uint16_t>(hdr, 8 + 4 * 78 + 2), 2u);

    const std::string mod = file_bytes(root_.path("cerr_map.77.1.0"));
    ASSERT_EQ(mod.size(), 120u);  // 80 + (13 + 5) + (12 + 5), rounded up to 8
    // Module layout: state at 0, subsystem at 4, a 64-byte name at 8, the row count at 72 and the
    // rows from 80 on. A row is a 4-byte code followed directly by its terminated text.
    EXPECT_EQ(read_at<uint32_t>(mod, 0), 0xabcdef00u);
    EXPECT_EQ(read_at<uint32_t>(mod, 4), 77u);
    EXPECT_EQ(std::string(mod.data() + 8), "Widget Works");
    EXPECT_EQ(read_at<uint32_t>(mod, 72), 2u);
    EXPECT_EQ(read_at<uint32_t>(mod, 80), 1u);
    EXPECT_EQ(std::string(mod.data() + 84), "Widget jammed");
    // The second row follows without padding: 80 + 4 + 13 + 1 = 98. Only the segment as a whole is
    // rounded up.
    EXPECT_EQ(read_at<uint32_t>(mod, 98), 2u);
    EXPECT_EQ(std::string(mod.data() + 102), "Gear slipped");

    // This child enrolls no module of its own, so the texts can only come from the segments. The
    // first value carries errno 5 and gets the system's text appended; the second carries 0 and
    // gets no suffix.
    EXPECT_IN_CHILD({
        EXPECT_STREQ(
            cerr_strerror(CERR_MAKE(5, 77, 2, 5)),
            "'Widget Works' detected the 'fatal' condition 'Gear slipped': Input/output error");
        EXPECT_STREQ(cerr_strerror(CERR_MAKE(4, 78, 9, 0)),
                     "'Late Module' detected the 'try again' condition 'Late'");
        qel_cerrno_lookup *rec = qel_get_cerrno_info(77);
        ASSERT_NE(rec, nullptr);
        EXPECT_STREQ(rec->name, "Widget Works");
        ASSERT_EQ(rec->num_codes, 2u);
        EXPECT_EQ(rec->codes[1].code, 2u);
        EXPECT_STREQ(rec->codes[1].text, "Gear slipped");
        // One allocation: the rows sit right behind the record.
        EXPECT_EQ(static_cast<const void *>(rec->codes), static_cast<const void *>(rec + 1));
        qel_named_free(rec);
    });
}

TEST_F(CerrnoMapTest, NewerVersionReplacesTheOlderAndEqualOrOlderChangesNothing) {
    // Each call runs in a new child, so a version published earlier is known only through the
    // shared segments.
    auto publish = [](uint32_t major, uint32_t minor, const char *text) {
        EXPECT_IN_CHILD({
            TestModule m("Versioned", 77, major, minor, {{1, text}});
            m.enroll();
            EXPECT_EQ(qel_cerrno_init(), 0u);
        });
    };
    publish(1, 0, "first");
    ASSERT_TRUE(std::filesystem::exists(root_.path("cerr_map.77.1.0")));
    publish(1, 1, "second");
    EXPECT_FALSE(std::filesystem::exists(root_.path("cerr_map.77.1.0")));
    // Kept as the reference for the byte comparisons below, which also cover the header with its
    // lock word.
    const std::string published = file_bytes(root_.path("cerr_map.77.1.1"));
    ASSERT_FALSE(published.empty());
    const std::string hdr = file_bytes(root_.path("cerr_map_hdr"));

    // The version alone decides: the same 1.1 with another text must not overwrite the table, and
    // neither may 0.9.
    publish(1, 1, "same version, other text");
    publish(0, 9, "older");
    EXPECT_EQ(file_bytes(root_.path("cerr_map.77.1.1")), published);
    EXPECT_EQ(file_bytes(root_.path("cerr_map_hdr")), hdr);
    EXPECT_EQ(root_.entries(),
              (std::vector<std::string>{"cerr_map.2.1.0", "cerr_map.77.1.1", "cerr_map_hdr"}));

    EXPECT_IN_CHILD(EXPECT_STREQ(cerr_strerror(CERR_MAKE(5, 77, 1, 0)),
                                 "'Versioned' detected the 'fatal' condition 'second'"));
}

TEST_F(CerrnoMapTest, ReaderFollowsANewerTablePublishedElsewhere) {
    // The first decode happens without a call to qel_cerrno_init and leaves 1.0 cached. The second
    // one must notice that the header now names 2.0 and drop the cached table, though this process
    // published nothing in between.
    EXPECT_IN_CHILD({
        TestModule v1("Gadgets", 90, 1, 0, {{1, "old text"}});
        v1.enroll();
        EXPECT_STREQ(cerr_strerror(CERR_MAKE(5, 90, 1, 0)),
                     "'Gadgets' detected the 'fatal' condition 'old text'");
        // Another process publishes 2.0 while this one has 1.0 cached.
        const pid_t other = spawn([] {
            TestModule v2("Gadgets", 90, 2, 0, {{1, "new text"}});
            v2.enroll();
            return qel_cerrno_init() == 0 ? 0 : 1;
        });
        ASSERT_EQ(wait_status(other), 0);
        EXPECT_STREQ(cerr_strerror(CERR_MAKE(5, 90, 1, 0)),
                     "'Gadgets' detected the 'fatal' condition 'new text'");
        EXPECT_FALSE(std::filesystem::exists(root_.path("cerr_map.90.1.0")));
    });
}

// The cached module segments of this process, by subsystem number.
std::vector<uint32_t> mapped_modules(const ShmRoot &root) {
    std::ifstream maps("/proc/self/maps");
    std::vector<uint32_t> found;
    // The trailing dot keeps the header segment, cerr_map_hdr, out of the result.
    const std::string marker = root.path("cerr_map.");
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find(marker);
        // stoul stops at the next dot, so "77.1.0" gives 77. A segment that is unlinked but still
        // mapped is listed too, and two versions of one subsystem would give its number twice.
        if (at != std::string::npos) found.push_back(std::stoul(line.substr(at + marker.size())));
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(CerrnoMapTest, SixthSubsystemEvictsTheLeastRecentlyUsed) {
    // Five module segments stay mapped. After 10 to 14 are decoded, touching 10 again leaves 11
    // the oldest, so 15 pushes out 11. The order is then 12, 13, 14, 10, 15, and decoding 11 again
    // pushes out 12. Evicting by age of mapping alone would have dropped 10 first.
    EXPECT_IN_CHILD({
        std::vector<std::unique_ptr<TestModule>> mods;
        for (uint32_t s = 10; s <= 15; ++s) {
            // Held by pointer so that growth of the vector does not move a module whose node is
            // already registered.
            mods.push_back(std::make_unique<TestModule>(
                "Module " + std::to_string(s), s, 1, 0,
                std::vector<std::pair<uint32_t, std::string>>{{1, "text " + std::to_string(s)}}));
            mods.back()->enroll();
        }
        ASSERT_EQ(qel_cerrno_init(), 0u);
        auto decode = [](uint32_t s) { return std::string(cerr_strerror(CERR_MAKE(5, s, 1, 0))); };
        for (uint32_t s = 10; s <= 14; ++s) decode(s);
        EXPECT_EQ(mapped_modules(root_), (std::vector<uint32_t>{10, 11, 12, 13, 14}));
        decode(10);  // now the most recently used
        EXPECT_EQ(decode(15), "'Module 15' detected the 'fatal' condition 'text 15'");
        EXPECT_EQ(mapped_modules(root_), (std::vector<uint32_t>{10, 12, 13, 14, 15}));
        EXPECT_EQ(decode(11), "'Module 11' detected the 'fatal' condition 'text 11'");
        EXPECT_EQ(mapped_modules(root_), (std::vector<uint32_t>{10, 11, 13, 14, 15}));
    });
}

// A looked-up record keeps its texts when a refresh or an eviction unmaps
// the segment it was read from.
TEST_F(CerrnoMapTest, LookedUpTextsOutliveTheirSegment) {
    // Covers both ways of losing a segment: the second lookup of 90 replaces 1.0 by 2.0, and five
    // lookups of other subsystems then evict 2.0. Both records must still read correctly after
    // that, and they are freed only at the end.
    EXPECT_IN_CHILD({
        TestModule v1("Gadgets", 90, 1, 0, {{1, "old text"}});
        v1.enroll();
        ASSERT_EQ(qel_cerrno_init(), 0u);
        qel_cerrno_lookup *refreshed = qel_get_cerrno_info(90);
        ASSERT_NE(refreshed, nullptr);
        TestModule v2("Gadgets", 90, 2, 0, {{1, "new text"}});
        v2.enroll();
        ASSERT_EQ(qel_cerrno_init(), 0u);
        qel_cerrno_lookup *fresh = qel_get_cerrno_info(90);  // unmaps 1.0
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(mapped_modules(root_), (std::vector<uint32_t>{90}));

        std::vector<std::unique_ptr<TestModule>> mods;
        for (uint32_t s = 10; s <= 14; ++s) {
            mods.push_back(std::make_unique<TestModule>(
                "Module " + std::to_string(s), s, 1, 0,
                std::vector<std::pair<uint32_t, std::string>>{{1, "text"}}));
            mods.back()->enroll();
        }
        ASSERT_EQ(qel_cerrno_init(), 0u);
        for (uint32_t s = 10; s <= 14; ++s) qel_named_free(qel_get_cerrno_info(s));
        EXPECT_EQ(mapped_modules(root_), (std::vector<uint32_t>{10, 11, 12, 13, 14}));

        EXPECT_STREQ(refreshed->name, "Gadgets");
        EXPECT_STREQ(refreshed->codes[0].text, "old text");
        EXPECT_STREQ(fresh->name, "Gadgets");
        EXPECT_STREQ(fresh->codes[0].text, "new text");
        qel_named_free(refreshed);
        qel_named_free(fresh);
    });
}

// A module segment for subsystem 99 written by hand, then damaged.
struct Malformed {
    // Becomes part of the test's name, so it has to be letters and digits without spaces.
    const char *what;
    // Gets the mapped segment and its full length after the valid content is written; null leaves
    // it intact.
    void (*damage)(char *seg, size_t len);
};

class MalformedModule : public CerrnoMapTest, public ::testing::WithParamInterface<Malformed> {};

constexpr size_t kHandLength = 4096;  // a whole page, so a reader running past it would fault

// Writes two rows behind the 80-byte header: code 1 at 80 with "one" at 84, code 2 at 88 with
// "two" at 92. The content ends at 96, and the damage functions use these offsets directly, so a
// change here has to be carried over to them.
void write_hand_module(char *seg) {
    auto *mh = reinterpret_cast<ModuleHeader *>(seg);
    mh->state = qel::cerr::kMapReady;
    mh->subsys = 99;
    std::strcpy(mh->name, "Hand Made");
    mh->num_codes = 2;
    char *p = seg + sizeof(ModuleHeader);
    const uint32_t one = 1, two = 2;
    std::memcpy(p, &one, 4);
    std::strcpy(p + 4, "one");
    std::memcpy(p + 8, &two, 4);
    std::strcpy(p + 12, "two");
}

TEST_P(MalformedModule, IsRefusedWithoutReadingPastTheSegment) {
    const Malformed &c = GetParam();
    // No publisher takes part: the child marks the header ready and enters version 1.0 for
    // subsystem 99, which leads the reader to cerr_map.99.1.0. Without that entry the damaged
    // module would not be reached, and a refusal would prove nothing.
    EXPECT_IN_CHILD({
        qel_shm_segment hseg{}, mseg{};
        int existed = 0;
        ASSERT_EQ(qel_shm_open("cerr_map_hdr", sizeof(MapHeader), &hseg, &existed), 0);
        auto *hdr = static_cast<MapHeader *>(hseg.addr);
        hdr->state = qel::cerr::kMapReady;
        hdr->entries[99] = 1;  // version 1.0
        ASSERT_EQ(qel_shm_open("cerr_map.99.1.0", kHandLength, &mseg, &existed), 0);
        write_hand_module(static_cast<char *>(mseg.addr));
        if (c.damage != nullptr) c.damage(static_cast<char *>(mseg.addr), kHandLength);

        qel_cerrno_lookup *rec = qel_get_cerrno_info(99);
        const std::string text = cerr_strerror(CERR_MAKE(5, 99, 2, 0));
        if (c.damage == nullptr) {
            // The control case: it shows that the hand-written layout is accepted, so a refusal in
            // the other cases is due to the damage.
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->num_codes, 2u);
            EXPECT_STREQ(rec->codes[1].text, "two");
            EXPECT_EQ(text, "'Hand Made' detected the 'fatal' condition 'two'");
        } else {
            // A refused table gives no record at all, and the message falls back to the bare
            // numbers while the severity is still named.
            EXPECT_EQ(rec, nullptr);
            EXPECT_EQ(text,
                      "'Unknown Subsystem(99)' detected the 'fatal' condition 'Unknown Code(2)'");
        }
        qel_named_free(rec);
        qel_shm_close(&mseg);
        qel_shm_close(&hseg);
    });
}

ModuleHeader *mh(char *seg) { return reinterpret_cast<ModuleHeader *>(seg); }

// Offsets refer to write_hand_module. Filling from 92 overwrites "two" together with its
// terminator, whereas a zero at 92 makes that text empty. A count of 3 claims a row at 96, where
// none was written. Filling all 64 bytes of the name leaves it without a terminator, and 98
// contradicts the 99 in the segment's name.
INSTANTIATE_TEST_SUITE_P(
    Damage, MalformedModule,
    ::testing::Values(
        Malformed{"Intact", nullptr},
        Malformed{"CountBeyondTheMapping",
                  [](char *s, size_t len) {
                      mh(s)->num_codes = 100000;
                      // Starts just behind the terminator of "two", so the two real rows stay
                      // valid and only the walk beyond them runs into unterminated bytes.
                      std::memset(s + 96, 'x', len - 96);  // and no terminator to the end
                  }},
        Malformed{"CountLargerThanTheRows", [](char *s, size_t) { mh(s)->num_codes = 3; }},
        Malformed{"NoCodes", [](char *s, size_t) { mh(s)->num_codes = 0; }},
        Malformed{"LastTextUnterminated",
                  [](char *s, size_t len) { std::memset(s + 92, 'x', len - 92); }},
        Malformed{"EmptyText", [](char *s, size_t) { s[92] = '\0'; }},
        Malformed{"NameUnterminated", [](char *s, size_t) { std::memset(mh(s)->name, 'N', 64); }},
        Malformed{"OtherSubsystem", [](char *s, size_t) { mh(s)->subsys = 98; }},
        Malformed{"NotComplete", [](char *s, size_t) { mh(s)->state = qel::cerr::kMapBusy; }},
        Malformed{"UnknownState", [](char *s, size_t) { mh(s)->state = 0x5eed; }}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(CerrnoMapTest, CorruptHeaderIsRefused) {
    // The state is set to a value that is neither ready nor busy. Decoding must still return a
    // message: the low byte 0x16 is 22, whose system text needs no table, while subsystem and code
    // appear as numbers.
    EXPECT_IN_CHILD({
        qel_shm_segment hseg{};
        int existed = 0;
        ASSERT_EQ(qel_shm_open("cerr_map_hdr", sizeof(MapHeader), &hseg, &existed), 0);
        static_cast<MapHeader *>(hseg.addr)->state = 0x5eed;
        EXPECT_EQ(qel_cerrno_init(), QEL_CERR_CORRUPT_SHM);
        EXPECT_STREQ(cerr_strerror(0xa0010216u),
                     "'Unknown Subsystem(2)' detected the 'fatal' condition 'Unknown Code(1)': "
                     "Invalid argument");
        qel_shm_close(&hseg);
    });
}

TEST_F(CerrnoMapTest, BadRegistrationsEndThePublishing) {
    // Every bad registration gets a child to itself, because a node enrolled for one case would
    // otherwise still be on the list for the next.
    EXPECT_IN_CHILD({
        TestModule bad("Empty Text", 50, 1, 0, {{1, ""}});
        bad.enroll();
        EXPECT_EQ(qel_cerrno_init(), QEL_CERR_INVALID_ARGS);
        EXPECT_EQ(qel_get_cerrno_info(50), nullptr);
    });
    EXPECT_IN_CHILD({
        static qel_cerrno_node no_info = {QEL_CERRNO_NODE_MAGIC, nullptr, nullptr};
        __register_cerrno(&no_info);
        EXPECT_EQ(qel_cerrno_init(), QEL_CERR_INVALID_ARGS);
    });
    // The good module is enrolled first and yet stays unpublished, because the walk meets the
    // latest registration first and ends at the wrong magic.
    EXPECT_IN_CHILD({
        TestModule m("Fine", 51, 1, 0, {{1, "fine"}});
        static qel_cerrno_node wrong_magic = {0x1234, nullptr, nullptr};
        m.enroll();
        __register_cerrno(&wrong_magic);
        EXPECT_EQ(qel_cerrno_init(), QEL_CERR_CORRUPT);
        // The walk stopped before the modules behind the bad node.
        EXPECT_EQ(qel_get_cerrno_info(51), nullptr);
    });
}

// The message and the record cut at different lengths. In the message the name keeps 49 characters
// and the text 249; in the record the name keeps 63, which with its terminator fills the 64-byte
// field, and the text keeps all 300.
TEST_F(CerrnoMapTest, LongNamesAndTextsAreCutToTheirBuffers) {
    const std::string name(70, 'n');
    const std::string text(300, 't');
    EXPECT_IN_CHILD({
        TestModule m(name, 60, 1, 0, {{1, text}});
        m.enroll();
        const std::string expected = "'" + name.substr(0, 49) +
                                     "' detected the 'fatal' condition '" + text.substr(0, 249) +
                                     "': " + std::strerror(22);
        EXPECT_EQ(std::string(cerr_strerror(CERR_MAKE(5, 60, 1, 22))), expected);
        qel_cerrno_lookup *rec = qel_get_cerrno_info(60);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(std::string(rec->name), name.substr(0, 63));
        EXPECT_EQ(std::string(rec->codes[0].text), text);
        qel_named_free(rec);
    });
}

TEST_F(CerrnoMapTest, ProcessesPublishingTogetherAllSucceed) {
    constexpr int kProcs = 8;
    for (int round = 0; round < 20; ++round) {
        // Removes the previous round's segments; otherwise the versions would already be published
        // and later rounds would have nothing to race for.
        root_.remove_all();
        // A header that exists, sized and new, so that every process goes
        // straight for its state word.
        qel_shm_segment hseg{};
        int existed = 0;
        ASSERT_EQ(qel_shm_open("cerr_map_hdr", sizeof(MapHeader), &hseg, &existed), 0);
        qel_shm_close(&hseg);
        // Each process publishes a subsystem of its own, 20 to 27, so they compete for the shared
        // header and not for one module segment. Exit status 1 means that publishing failed, 2
        // that the process could not decode its own text.
        const std::vector<int> statuses = race(kProcs, [](int i, const StartGate &gate) {
            const uint32_t subsys = 20 + static_cast<uint32_t>(i);
            TestModule m("Racer " + std::to_string(i), subsys, 1, 0, {{1, "racing"}});
            m.enroll();
            // Enrolling is done before the gate, so that the processes enter qel_cerrno_init as
            // close together as possible.
            gate.wait();
            if (qel_cerrno_init() != 0) return 1;
            const std::string want =
                "'Racer " + std::to_string(i) + "' detected the 'fatal' condition 'racing'";
            return want == cerr_strerror(CERR_MAKE(5, subsys, 1, 0)) ? 0 : 2;
        });
        for (const int st : statuses) EXPECT_EQ(st, 0) << "round " << round;
        // A process that registered none of the racers decodes all eight, which would fail if one
        // publisher's update of the header had lost another's entry.
        EXPECT_IN_CHILD({
            for (int i = 0; i < kProcs; ++i)
                EXPECT_EQ(
                    std::string(cerr_strerror(CERR_MAKE(5, 20 + i, 1, 0))),
                    "'Racer " + std::to_string(i) + "' detected the 'fatal' condition 'racing'");
        });
    }
}

}  // namespace
