// HA records: what each sender hands to the shim, byte for byte; what the
// standby applies, and every record it drops; the bulk sync's order.
#include <wob/ch_ha.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/shim_hook.h"
#include "ha/ha_sync.h"
#include "ha_peers.h"
#include "trace_capture.h"

namespace {

using wob::test::HaPeers;
using wob::test::SentRecord;
using wob::test::TraceCapture;

// Copies the object's raw bytes, padding included, so comparing two results checks whole records,
// not field by field. It suits only plain records without owned memory: a pointer member is
// compared by address, not by what it points to.
template <typename T>
std::string bytes_of(const T &v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// Text in a zero-padded field of n bytes.
std::string field(const std::string &text, size_t n) {
    // Cutting comes before padding, so a text of n or more characters fills the field and leaves
    // no NUL. Callers that expect a terminated field cut the text themselves:
    // field(std::string(31, 'p'), 32) ends in one zero byte.
    std::string f = text.substr(0, n);
    f.resize(n, '\0');
    return f;
}

// Bytes come out in the host's order, so the result is little-endian only on a little-endian
// machine. le32(6) gives 06 00 00 00 there.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// Builds a statistics entry with a valid key and four different counters, so that swapped or
// mixed-up entries show in a byte comparison. Seed 10 gives the counters 10, 11, 12 and 13 and a
// last success of 1700000010 seconds.
ch_stats_entry sample_entry(uint32_t seed) {
    ch_stats_entry e;
    std::memset(&e, 0xA5, sizeof e);  // the link and padding travel as they are
    // The key must be zero behind its texts, because the standby zero-fills there before it
    // applies an entry. With 0xA5 left in those bytes, the applied entry would differ from the one
    // sent.
    std::memset(&e.key, 0, sizeof e.key);
    std::strcpy(e.key.event_type, "syslog");
    std::strcpy(e.key.event_subtype, "sub");
    e.key.transport_method = 2;
    e.key.subscribed_type = 1;
    e.reserved = 0;
    e.inqueue = seed;
    e.success = seed + 1;
    e.failed = seed + 2;
    e.drop = seed + 3;
    e.last_success = {1700000000 + seed, 5};
    return e;
}

ds_run_stats_record_t sample_run_stats() {
    // Zeroing the record first leaves zeros behind each text. The id below has eight characters,
    // the longest that fits a 9-byte id with its NUL.
    ds_run_stats_record_t r{};
    std::strcpy(r.id, "12345678");
    std::strcpy(r.name, "sig name");
    r.exec_limit = 9;
    r.exec_count = 3;
    r.avg_run_time = 40;
    r.max_run_time = 90;
    return r;
}

// Kind 0 is labelled as the periodic download and any other value as the on-demand one; the tests
// use 0 and 1. The counters are the same for both, so only the kind and its text tell two samples
// apart.
ds_dnld_stats_record_t sample_dnld(uint32_t kind) {
    ds_dnld_stats_record_t d{};
    d.kind = kind;
    std::strcpy(d.kind_text, kind == 0 ? "Periodic" : "Ondemand");
    d.success = 4;
    d.in_queue = 1;
    d.failed = 2;
    d.last_sec = 1700000001;
    return d;
}

ds_failure_record_t sample_failure() {
    ds_failure_record_t f{};
    std::strcpy(f.id, "77");
    std::strcpy(f.name, "broken");
    f.stage = 2;
    std::strcpy(f.stage_text, "D");
    std::strcpy(f.error, "download failed");
    f.time_sec = 1700000002;
    return f;
}

ds_prompt_value_t sample_prompt() {
    ds_prompt_value_t p{};
    std::strcpy(p.name, "iface");
    std::strcpy(p.value, "eth0");
    std::strcpy(p.prompt, "Which interface?");
    return p;
}

class HaTest : public ::testing::Test {
protected:
    void SetUp() override { HaPeers::reset(); }
    // The hook is global to the shim, so it is removed after each test; otherwise it would still
    // be in place for whatever runs next in the same process.
    void TearDown() override { ch_shim_set_ha_sync_hook(nullptr); }
    TraceCapture trace_;
};

// One sender call with what it must hand over. The send member is a plain function pointer, so the
// lambdas stored in it cannot capture anything; whatever they use must be a literal or have static
// storage.
struct SenderCase {
    const char *name;
    void (*send)(bool bulk);
    int32_t type;
    std::string bytes;
    std::string trace;
};

TEST_F(HaTest, EachSenderHandsOverItsRecordByteForByteWithTheBulkFlag) {
    // These records are static so that the captureless lambdas below can take their addresses.
    static const ch_stats_entry entry = sample_entry(10);
    static const ds_run_stats_record_t run = sample_run_stats();
    static const ds_dnld_stats_record_t dnld = sample_dnld(1);
    static const ds_failure_record_t failure = sample_failure();
    static const ds_prompt_value_t prompt = sample_prompt();
    const std::string long_name(40, 'p');
    // A signature file record is a 9-byte id, 3 zero bytes, a 4-byte length and the text with its
    // NUL, which the length counts. For "<ds/>" the length is 5 + 1 = 6 and the record 16 + 6 = 22
    // bytes; an empty text still sends its NUL, with length 1. The trace shows the profile name
    // and the file's id uncut, though the record carries 31 and 8 characters of them, while the
    // prompt variable's trace shows the id already cut.
    const std::vector<SenderCase> cases = {
        {"global stats", [](bool b) { ch_ha_sync_global_stats_entry(&entry, b); }, 1001, bytes_of(entry),
         "HA sync global stats."},
        {"profile stats, name cut to 31",
         [](bool b) { ch_ha_sync_profile_stats_entry(std::string(40, 'p').c_str(), &entry, b); }, 1002,
         field(std::string(31, 'p'), 32) + bytes_of(entry), "HA sync profile \"" + long_name + "\" stats."},
        {"ds file", [](bool b) { ch_ha_sync_ds_file("123456789", "<ds/>", b); }, 1004,
         field("12345678", 9) + std::string(3, '\0') + le32(6) + std::string("<ds/>", 6),
         "HA sync DS \"123456789\""},
        {"ds file deinstalled", [](bool b) { ch_ha_sync_ds_file("42", "", b); }, 1004,
         field("42", 9) + std::string(3, '\0') + le32(1) + std::string(1, '\0'), "HA sync DS \"42\""},
        {"run stats", [](bool b) { ch_ha_sync_run_stats(&run, b); }, 1005, bytes_of(run),
         "HA sync DS \"12345678\" run stats"},
        {"download stats", [](bool b) { ch_ha_sync_dnld_stats(&dnld, b); }, 1006, bytes_of(dnld),
         "HA sync DS download stats"},
        {"failure", [](bool b) { ch_ha_sync_ds_failure(&failure, b); }, 1007, bytes_of(failure),
         "HA sync DS \"77\" failure"},
        {"prompt var, id cut to 8", [](bool b) { ch_ha_sync_ds_prompt_var("ABCDEFGHIJ", &prompt, b); }, 1008,
         field("ABCDEFGH", 9) + bytes_of(prompt), "HA sync DS \"ABCDEFGH\" prompt var \"iface\""},
    };
    for (const SenderCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool bulk : {false, true}) {
            // Both the records and the trace are emptied for each pass, so the count of one below
            // refers to this call alone, and a message from the pass before cannot satisfy the
            // trace check.
            HaPeers::reset();
            trace_.clear();
            c.send(bulk);
            const auto sent = HaPeers::sent();
            // Stops the test here when nothing was sent, since the checks below index the first
            // record.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].type, c.type);
            EXPECT_EQ(sent[0].size, static_cast<int32_t>(c.bytes.size()));
            EXPECT_EQ(sent[0].data, c.bytes);
            EXPECT_EQ(sent[0].flag, bulk ? 1 : 0);
            EXPECT_TRUE(trace_.has("CH-API-TRACE", c.trace)) << testing::PrintToString(trace_.messages());
        }
    }
}

// What the active unit sends, the standby applies unchanged.
TEST_F(HaTest, RecordsSentAreAppliedByTheirHandlerWithTheSameContent) {
    const ch_stats_entry entry = sample_entry(3);
    const ds_run_stats_record_t run = sample_run_stats();
    const ds_dnld_stats_record_t dnld = sample_dnld(0);
    const ds_failure_record_t failure = sample_failure();
    const ds_prompt_value_t prompt = sample_prompt();
    ch_ha_sync_global_stats_entry(&entry, false);
    ch_ha_sync_profile_stats_entry("ops", &entry, false);
    ch_ha_sync_ds_file("5", "<signature>text</signature>", false);
    ch_ha_sync_ds_file("6", "", false);
    ch_ha_sync_run_stats(&run, false);
    ch_ha_sync_dnld_stats(&dnld, false);
    ch_ha_sync_ds_failure(&failure, false);
    ch_ha_sync_ds_prompt_var("9", &prompt, false);
    // Replays the captured records in the order they were sent, which is why the calls checked
    // below can be addressed by position.
    for (const SentRecord &s : HaPeers::sent()) {
        // Each record's bytes in a block of exactly their size, so a read
        // past them is caught by the sanitizer.
        void *data = std::malloc(s.data.size());
        std::memcpy(data, s.data.data(), s.data.size());
        const ch_ha_sync_record r{s.type, s.size, data};
        ch_ha_apply_sync_data(&r);
        // The block is gone before the calls are compared, so what a handler passes on must have
        // been copied by then.
        std::free(data);
    }
    ch_stats_entry applied = entry;
    applied.link = nullptr;  // a peer's pointer means nothing here
    const auto calls = HaPeers::calls();
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0].function, "ch_mgr_apply_global_stats_entry");
    EXPECT_EQ(calls[0].bytes, bytes_of(applied));
    EXPECT_EQ(calls[1].function, "ch_mgr_apply_profile_stats_entry");
    EXPECT_EQ(calls[1].text1, "ops");
    EXPECT_EQ(calls[1].bytes, bytes_of(applied));
    EXPECT_EQ(calls[2].function, "ch_ds_apply_ds_file");
    EXPECT_EQ(calls[2].text1, "5");
    EXPECT_EQ(calls[2].text2, "<signature>text</signature>");
    EXPECT_EQ(calls[3].function, "ch_ds_apply_ds_file");
    EXPECT_EQ(calls[3].text1, "6");
    // The empty text reaches the engine as an empty string, not as a skipped call; that is how a
    // deinstall is passed on.
    EXPECT_EQ(calls[3].text2, "");
    EXPECT_EQ(calls[4].function, "ch_ds_apply_run_stats");
    EXPECT_EQ(calls[4].bytes, bytes_of(run));
    EXPECT_EQ(calls[5].function, "ch_ds_apply_dnld_stats");
    EXPECT_EQ(calls[5].bytes, bytes_of(dnld));
    EXPECT_EQ(calls[6].function, "ch_ds_apply_ds_failure");
    EXPECT_EQ(calls[6].bytes, bytes_of(failure));
    EXPECT_EQ(calls[7].function, "ch_ds_apply_prompt_var");
    EXPECT_EQ(calls[7].text1, "9");
    EXPECT_EQ(calls[7].bytes, bytes_of(prompt));
}

// One record the standby must refuse. With null_record set, the apply function gets a null pointer
// in place of a record; with null_data set, the record exists but has null data and size 0. The
// error is the whole trace expected, not just a part of it.
struct BadRecord {
    const char *name;
    bool null_record;
    int32_t type;
    std::string data;  // the bytes; null data when use_null_data
    bool null_data;
    std::string error;
};

// The length is passed separately from the content so that a case can claim a wrong one.
// ds_file("1", 4096, "ab" and a NUL) is 19 bytes long; 16 are header, so 3 remain against the
// claimed 4096.
std::string ds_file(const std::string &id, uint32_t length, const std::string &content) {
    return field(id, 9) + std::string(3, '\0') + le32(length) + content;
}

TEST_F(HaTest, MalformedRecordsAreTracedAndDropped) {
    const std::string stats(112, '\0'), profile(144, '\0');
    // Each fixed-size type is tried one byte off its size, for example 111 against 112 for 1001.
    // The expected sizes add up from their parts: 144 is a 32-byte name plus a 112-byte entry, and
    // 409 is a 9-byte id plus a 400-byte prompt value. A signature file needs at least 17 bytes,
    // the 16-byte header and one NUL, so a header alone is refused even though its length field
    // says 1.
    const std::vector<BadRecord> cases = {
        {"null record", true, 0, "", false, "Input NULL."},
        {"unknown type", false, 1009, "x", false, "Could not find handler type 1009"},
        {"type 1003 is not a record", false, 1003, "x", false, "Could not find handler type 1003"},
        {"1001 null data", false, 1001, "", true, "Stats entry is NULL."},
        {"1001 short", false, 1001, std::string(111, '\0'), false, "Stats entry size in sync 111 mismatch 112"},
        {"1002 null data", false, 1002, "", true, "Sync stats is NULL."},
        {"1002 long", false, 1002, std::string(145, '\0'), false, "Sync size 145 mismatch 144"},
        {"1004 null data", false, 1004, "", true, "DS sync file is NULL."},
        {"1004 unterminated", false, 1004, ds_file("1", 3, "abc"), false, "DS content not NULL terminated."},
        {"1004 length 0", false, 1004, ds_file("1", 0, std::string(1, '\0')), false,
         "DS sync file size 0 mismatch 1"},
        {"1004 length past the record", false, 1004, ds_file("1", 4096, std::string("ab\0", 3)), false,
         "DS sync file size 4096 mismatch 3"},
        {"1004 without room for a length", false, 1004, std::string(10, '\0'), false,
         "DS sync file size 10 mismatch 17"},
        {"1004 header only", false, 1004, ds_file("1", 1, ""), false, "DS sync file size 16 mismatch 17"},
        {"1005 null data", false, 1005, "", true, "Run stats is NULL."},
        {"1005 short", false, 1005, std::string(59, '\0'), false, "Run stats size in sync 59 mismatch 60"},
        {"1006 null data", false, 1006, "", true, "Dnld stats is NULL."},
        {"1006 long", false, 1006, std::string(49, '\0'), false, "Dnld stats size in sync 49 mismatch 48"},
        {"1007 null data", false, 1007, "", true, "DS failure is NULL."},
        {"1007 short", false, 1007, std::string(143, '\0'), false, "DS failure size in sync 143 mismatch 144"},
        {"1008 null data", false, 1008, "", true, "Prompt sync info is NULL."},
        {"1008 short", false, 1008, std::string(408, '\0'), false, "Prompt var info in sync 408 mismatch 409"},
    };
    for (const BadRecord &c : cases) {
        SCOPED_TRACE(c.name);
        HaPeers::reset();
        trace_.clear();
        void *data = nullptr;
        if (!c.null_data) {
            // The block is exactly as long as the record claims, so a handler that reads before
            // checking the size runs past the heap block, where a sanitizer can see it.
            data = std::malloc(c.data.size());
            std::memcpy(data, c.data.data(), c.data.size());
        }
        const ch_ha_sync_record r{c.type, static_cast<int32_t>(c.data.size()), data};
        ch_ha_apply_sync_data(c.null_record ? nullptr : &r);
        std::free(data);
        EXPECT_TRUE(HaPeers::calls().empty());
        // Comparing the whole list demands exactly one message: a record that is refused twice, or
        // refused and then processed further with more traces, fails here.
        EXPECT_EQ(trace_.messages(), std::vector<std::string>{c.error});
        EXPECT_TRUE(trace_.has("CH-API-ERROR", c.error));
    }
}

TEST_F(HaTest, TextsOfAPeerAreReadWithinTheirFields) {
    // Every text field filled to its last byte, with no NUL.
    ds_run_stats_record_t run;
    std::memset(&run, 'r', sizeof run);
    std::string run_bytes = bytes_of(run);
    // The 9-byte id and the 400-byte prompt value add up to the 409 bytes a 1008 record must have;
    // any other size would be dropped before its texts are read.
    std::string prompt_bytes = std::string(9, 'i') + std::string(400, 'v');
    ch_stats_entry stats;
    std::memset(&stats, 'k', sizeof stats);
    // Left as filled, both numbers would be 0x6B6B, which is 27499, and the record would be
    // refused for its key before its profile name could be checked.
    stats.key.transport_method = 2;  // values a key holds, else dropped
    stats.key.subscribed_type = 1;
    std::string profile_bytes = std::string(32, 'n') + bytes_of(stats);
    // Only the id lacks a NUL here. The content must end in one and match its length of 2, or the
    // record would be dropped.
    std::string file_bytes = std::string(9, 'd') + std::string(3, '\0') + le32(2) + std::string("x\0", 2);
    // The order of this list fixes the positions of the calls checked below: run statistics,
    // prompt variable, profile statistics, signature file.
    for (auto [type, bytes] : std::vector<std::pair<int32_t, std::string *>>{
             {1005, &run_bytes}, {1008, &prompt_bytes}, {1002, &profile_bytes}, {1004, &file_bytes}}) {
        const ch_ha_sync_record r{type, static_cast<int32_t>(bytes->size()), bytes->data()};
        ch_ha_apply_sync_data(&r);
    }
    const auto calls = HaPeers::calls();
    ASSERT_EQ(calls.size(), 4u);
    // Each text comes back one byte shorter than its field, because the last byte gives way to the
    // terminator: 8 characters of a 9-byte id, 31 of a 32-byte profile name.
    EXPECT_EQ(calls[0].text1, std::string(8, 'r'));
    EXPECT_EQ(calls[0].text2, std::string(31, 'r'));
    EXPECT_EQ(calls[1].text1, std::string(8, 'i'));
    EXPECT_EQ(calls[1].text2, std::string(15, 'v'));
    EXPECT_EQ(calls[2].text1, std::string(31, 'n'));
    EXPECT_EQ(calls[3].text1, std::string(8, 'd'));
    EXPECT_EQ(calls[3].text2, "x");
}

// A statistics record of either type around entry: 1001 alone, 1002 behind
// a profile name.
std::string stats_record(int32_t type, const ch_stats_entry &entry) {
    return type == 1001 ? bytes_of(entry) : field("ops", 32) + bytes_of(entry);
}

// Takes its own copy of the bytes and lends it to the record for the length of the call, so
// callers can pass a temporary.
void apply(int32_t type, std::string bytes) {
    const ch_ha_sync_record r{type, static_cast<int32_t>(bytes.size()), bytes.data()};
    ch_ha_apply_sync_data(&r);
}

TEST_F(HaTest, StatsRecordsWithAKeyNoneOfOursCanHoldAreTracedAndDropped) {
    // Each case spoils one field of an otherwise valid key, so the message must show the sample's
    // other values unchanged: "syslog", "sub", transport 2 and subscription 1. The value 16705 is
    // 0x4141, with both bytes set, so its message also shows that the number is read in full.
    struct Case {
        const char *name;
        void (*spoil)(ch_stats_key &);
        std::string error;
    };
    const Case cases[] = {
        {"empty event type", [](ch_stats_key &k) { k.event_type[0] = '\0'; },
         "Stats key <, sub>, transport 2, subscription 1 not valid, record dropped."},
        {"transport 3", [](ch_stats_key &k) { k.transport_method = 3; },
         "Stats key <syslog, sub>, transport 3, subscription 1 not valid, record dropped."},
        {"transport 16705", [](ch_stats_key &k) { k.transport_method = 16705; },
         "Stats key <syslog, sub>, transport 16705, subscription 1 not valid, record dropped."},
        {"subscription 0", [](ch_stats_key &k) { k.subscribed_type = 0; },
         "Stats key <syslog, sub>, transport 2, subscription 0 not valid, record dropped."},
        {"subscription 3", [](ch_stats_key &k) { k.subscribed_type = 3; },
         "Stats key <syslog, sub>, transport 2, subscription 3 not valid, record dropped."},
        {"subscription 16705", [](ch_stats_key &k) { k.subscribed_type = 16705; },
         "Stats key <syslog, sub>, transport 2, subscription 16705 not valid, record dropped."},
    };
    for (const Case &c : cases) {
        for (int32_t type : {1001, 1002}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(type));
            HaPeers::reset();
            trace_.clear();
            // A new entry for every pass, since spoil changes the key in place and the next pass
            // must start from a valid one.
            ch_stats_entry entry = sample_entry(1);
            c.spoil(entry.key);
            apply(type, stats_record(type, entry));
            EXPECT_TRUE(HaPeers::calls().empty());
            EXPECT_EQ(trace_.messages(), std::vector<std::string>{c.error});
            EXPECT_TRUE(trace_.has("CH-API-ERROR", c.error));
        }
    }
}

TEST_F(HaTest, StatsKeysOfAPeerAreZeroFilledAfterTheirTexts) {
    // Bytes after each NUL, and texts without one; the transports and
    // subscriptions that keys of ours hold (0: the registration-info request).
    ch_stats_entry dirty = sample_entry(1);
    // The text "syslog" ends at byte 6, so this stray byte lies behind the NUL and is invisible to
    // string functions, yet it would make a bytewise comparison of two otherwise equal keys fail.
    dirty.key.event_type[20] = 'Z';
    dirty.key.event_subtype[31] = 'Z';
    ch_stats_entry full = sample_entry(2);
    std::memset(full.key.event_type, 't', sizeof full.key.event_type);
    std::memset(full.key.event_subtype, 's', sizeof full.key.event_subtype);
    // Pairs of transport and subscription that must be accepted. Subscriptions are the single
    // values 1, 2, 4 and 8; the value 3 is refused in the test above.
    const std::vector<std::pair<uint16_t, uint16_t>> kinds = {{0, 1}, {1, 2}, {2, 4}, {2, 8}};
    for (int32_t type : {1001, 1002}) {
        HaPeers::reset();
        apply(type, stats_record(type, dirty));
        apply(type, stats_record(type, full));
        for (auto [transport, subscription] : kinds) {
            ch_stats_entry e = sample_entry(3);
            e.key.transport_method = transport;
            e.key.subscribed_type = subscription;
            apply(type, stats_record(type, e));
        }
        const auto calls = HaPeers::calls();
        // The calls pile up over one type: the dirty entry, the full one and four kinds make 6.
        // One valid kind wrongly dropped would lower the count.
        ASSERT_EQ(calls.size(), 2 + kinds.size());
        ch_stats_entry clean = sample_entry(1);
        clean.link = nullptr;
        EXPECT_EQ(calls[0].bytes, bytes_of(clean));
        // The expected entry keeps the first 31 characters of each text and has a NUL in byte 31;
        // all other bytes stay as sent, apart from the cleared link.
        ch_stats_entry cut = full;
        cut.link = nullptr;
        cut.key.event_type[31] = '\0';
        cut.key.event_subtype[31] = '\0';
        EXPECT_EQ(calls[1].bytes, bytes_of(cut));
    }
}

TEST_F(HaTest, BulkSyncOfAnEmptyStateSendsTheGlobalEntriesAndBothDownloadKinds) {
    // Two global entries and one download record of each kind are the whole state, so the bulk
    // sync has four records to send and nothing for profiles, signatures or failures.
    HaPeers::set_state({sample_entry(1), sample_entry(2)}, {sample_dnld(0), sample_dnld(1)});
    ch_ha_do_gsync();
    std::vector<std::string> order;
    for (const auto &c : HaPeers::calls()) order.push_back(c.function);
    // All five steps must run, in this order, even when a step has nothing to send.
    EXPECT_EQ(order, (std::vector<std::string>{"ch_mgr_gsync_global_stats", "ch_mgr_gsync_all_profile_stats",
                                               "ch_ds_gsync_all_ds_info", "ch_ds_gsync_dnld_stats",
                                               "ch_ds_gsync_ds_failure"}));
    const auto sent = HaPeers::sent();
    ASSERT_EQ(sent.size(), 4u);
    const int32_t types[] = {1001, 1001, 1006, 1006};
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].type, types[i]);
        // Every record of a bulk sync carries the flag 1, unlike the single updates sent with
        // false.
        EXPECT_EQ(sent[i].flag, 1);
    }
    // The second record holds the second entry, so the global entries go out in their stored order
    // with their own content.
    EXPECT_EQ(sent[1].data, bytes_of(sample_entry(2)));
    const auto msgs = trace_.messages();
    // Reading the front or back of an empty list is undefined, so the test stops here if nothing
    // was traced.
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front(), "Call-home gsync process start.");
    EXPECT_EQ(msgs.back(), "Call-home gsync process done.");
}

TEST_F(HaTest, WithoutAWatcherASenderReturnsAndTheRecordIsTheCallersAgain) {
    // Takes away the receiver before sending, so both senders below, one with the bulk flag and
    // one without, must return normally with nobody to hand the record to.
    ch_shim_set_ha_sync_hook(nullptr);
    ds_prompt_value_t prompt = sample_prompt();
    ch_ha_sync_ds_prompt_var("1", &prompt, false);
    ch_ha_sync_ds_file("1", "content", true);
    std::memset(&prompt, 0, sizeof prompt);  // reusable at once
    EXPECT_TRUE(HaPeers::sent().empty());
}

}  // namespace
