// Signature files, the install by source, the configuration operations and
// the saved part: the manager on real files in a per-test directory, real
// HA records and the real call-home database.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wob/ch_db.h>
#include <wob/ch_ds.h>

#include "common/shim_hook.h"
#include "db/hooks.h"
#include "db/mgr/mgr.h"
#include "ds/db_view.h"
#include "ds/lock.h"
#include "ds/mgr/file_install.h"
#include "ds/mgr/mgr.h"
#include "ds/mgr/nvconfig.h"
#include "ds/mgr/register_all.h"
#include "ds/model/config.h"
#include "ds/model/failure.h"
#include "ds/model/installed.h"
#include "ds/store/file.h"
#include "ds/store/sync.h"
#include "ds_fixture.h"
#include "mgr_watch.h"
#include "signed_doc.h"
#include "trace_capture.h"

namespace fs = std::filesystem;

namespace {

using namespace wob::ds::test;

// One record seen by the sync hook. For record types other than DS_FILE and the prompt one, id and
// text stay empty, so a case can check just their type and bulk flag.
struct Sent {
    int32_t type;
    std::string id;    // DS_FILE and prompt records: the id at 0
    std::string text;  // DS_FILE: the content
    uint8_t bulk;
};
// Installs may run on several threads at once in the last case, so watch appends under this lock.
// The cases read and clear g_sent directly, once the calls that fill it have returned.
std::mutex g_sent_mutex;
std::vector<Sent> g_sent;

// Copies the record into strings during the call, so the cases do not depend on how long r->data
// lives. Both fields are read up to a NUL, which is why the record of a removed file shows up as
// an empty text.
void watch(const ch_ha_sync_record *r, uint8_t bulk) {
    const char *d = static_cast<const char *>(r->data);
    Sent s{r->type, "", "", bulk};
    if (r->type == CH_HA_SYNC_DS_FILE || r->type == CH_HA_SYNC_DS_PROMPT_VAR) s.id = d;
    if (r->type == CH_HA_SYNC_DS_FILE) s.text = d + CH_HA_SYNC_DS_FILE_HEADER;
    std::lock_guard lock(g_sent_mutex);
    g_sent.push_back(s);
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here; cases that care check fs::exists.
std::string read_all(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// text with its first from replaced by to.
std::string replace_first(std::string text, const std::string &from, const std::string &to) {
    // Without a match the text comes back unchanged. The cases that spoil a signed document
    // therefore depend on from really being in it: "sig 5" turned into "sig 6" after signing
    // breaks the verification.
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk when
// the call returns.
void write_all(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// Fixture that joins a fresh engine, an open call-home database and a private directory. File
// commands pile up in the engine's queue until a case runs them with run_file_cmds, so disk
// effects happen at a moment the case picks.
class Store : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Returns with the database lock held, which covers the settings up to the unlock below.
        // It has to be released before the case body, because cases and the threads they start
        // take it themselves.
        open_database();
        set_mandatory(true);
        ch_get_profile(builtin_profile().c_str())->enabled = 1;
        call_home_ds_cfg_init();
        ch_database_unlock();
        wob::ds::unregister_all_step();
        // Cleared after the unregister step, so nothing left from setting up shows in the lists a
        // case compares.
        mgr_watch() = {};
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ds_store_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The directory is named but not created: the first write has to make it, and cases that
        // place files by hand create it first.
        dir_ = root_ / "call-home";
        wob::ds::ds_path_set(dir_.c_str());
        g_sent.clear();
        ch_shim_set_ha_sync_hook(watch);
    }
    void TearDown() override {
        // Taken off before the database is closed, so that emptying the profiles no longer calls
        // into an engine about to be reset.
        ch_db_set_engine_hooks(nullptr);
        ch_shim_set_ha_sync_hook(nullptr);
        // Takes what is left in the queue and frees it while the queue still exists; the engine
        // reset comes later. This may still write files, which is one reason the tree is removed
        // last.
        run_file_cmds();
        // close_database ends by unlocking, so the lock taken in SetUp and released there has to
        // be held again here.
        ch_database_lock();
        close_database();
        EngineTest::TearDown();
        fs::remove_all(root_);
    }

    // Runs the queued file commands as the file thread does: "w <id>" or "r <id>".
    std::vector<std::string> run_file_cmds() {
        std::vector<std::string> out;
        void *item = nullptr;
        // Stops at the first non-zero return, so an empty queue gives an empty list and the call
        // does not wait for new commands.
        while (qel_dm_watched_queue_dequeue(wob::ds::engine().file_queue, &item) == 0) {
            auto *cmd = static_cast<ds_file_cmd_t *>(item);
            // Opcode 0 is a write and any other value is handled as a remove. The command and its
            // content belong to whoever takes them off the queue, so both are freed below.
            if (cmd->opcode == 0) {
                out.push_back(std::string("w ") + cmd->id);
                EXPECT_EQ(call_home_ds_disk_file_write(cmd->id, cmd->content, cmd->length), 0);
            } else {
                out.push_back(std::string("r ") + cmd->id);
                call_home_ds_disk_file_remove(cmd->id);
            }
            std::free(cmd->content);
            std::free(cmd);
        }
        return out;
    }

    static uint32_t install(uint32_t source, const std::string &text) {
        // The size leaves out the closing NUL, so the parser is given exactly the bytes of the
        // document.
        return call_home_ds_file_parse(source, text.c_str(), static_cast<uint32_t>(text.size()));
    }

    static std::vector<std::string> installed() {
        std::vector<std::string> ids;
        // Held for the whole walk, since another thread could otherwise unlink an element while
        // its successor is being read. The ids are copied out, so the result stays valid after the
        // lock is gone.
        wob::ds::DsLock lock;
        for (qel_list_elem *e = qel_list_get_head(call_home_ds_list_get()); e != nullptr; e = ds_list_elem_next(e))
            ids.push_back(static_cast<ds_info_t *>(ds_list_elem_data(e))->id);
        return ids;
    }

    static std::vector<std::string> failures() {
        // The history is copied under the lock and formatted after it is released. An entry
        // becomes "id:stage", so signature 5 failing at stage 3 reads "5:3". The copied array is
        // the caller's to free.
        ds_failure_t *array = nullptr;
        uint32_t count = 0;
        {
            wob::ds::DsLock lock;
            EXPECT_EQ(call_home_ds_failure_copy(&array, &count), 0);
        }
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count; ++i)
            out.push_back(std::string(array[i].id) + ":" + std::to_string(array[i].stage));
        std::free(array);
        return out;
    }

    static std::vector<int32_t> sent_types() {
        std::vector<int32_t> t;
        for (const auto &s : g_sent) t.push_back(s.type);
        return t;
    }

    using Env = std::vector<std::pair<std::string, std::string>>;
    // Names and values arrive as two flat blocks with fixed slots of 16 and 128 bytes: the third
    // variable, i = 2, has its name at offset 32 and its value at offset 256. These strides must
    // match the ones the blocks were filled with. Both blocks are freed here.
    static Env env() {
        char *names = nullptr, *values = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(call_home_ds_mgr_env_all_get(&names, &values, &count), 0);
        Env out;
        for (uint32_t i = 0; i < count; ++i) out.emplace_back(names + 16 * i, values + 128 * i);
        std::free(names);
        std::free(values);
        return out;
    }

    // Accepts 4 as well as 0, because 4 is the answer when the status already has that value. A
    // case can thus force a state without knowing the present one.
    static void set_status(bool enabled) {
        const uint32_t rc = call_home_ds_mgr_global_status_set(enabled ? 1 : 0);
        ASSERT_TRUE(rc == 0 || rc == 4) << rc;
    }

    fs::path root_, dir_;
};

TEST_F(Store, ReadTakesOnlyRegularFilesUpToOneMebibyte) {
    fs::create_directories(dir_);
    write_all(dir_ / "good", "text");
    // Exactly DS_FILE_MAX bytes is still readable, so the limit is inclusive; the 2 MiB file below
    // lies beyond it.
    write_all(dir_ / "max", std::string(DS_FILE_MAX, 'a'));
    write_all(dir_ / "big", std::string(2 * 1024 * 1024, 'a'));
    fs::create_symlink(dir_ / "good", dir_ / "link");
    // No process has the write end open, so a plain blocking open for reading would hang. That the
    // case finishes at all shows the reader does not wait on a FIFO.
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "sub");
    const std::map<std::string, bool> cases = {{"good", true}, {"max", true}, {"big", false},
                                               {"link", false}, {"fifo", false}, {"sub", false},
                                               {"none", false}};
    for (const auto &[name, readable] : cases) {
        char *text = call_home_ds_file_read((dir_ / name).c_str());
        EXPECT_EQ(text != nullptr, readable) << name;
        if (text != nullptr) {
            // The returned text must end in a NUL right after the last file byte: a missing
            // terminator or a short read would make the two lengths differ.
            EXPECT_EQ(std::strlen(text), fs::file_size(dir_ / name)) << name;
        }
        std::free(text);
    }
}

TEST_F(Store, WriteMakesTheDirectoryAndRemoveTakesTheFile) {
    ASSERT_EQ(call_home_ds_disk_file_write("7", "abc", 3), 0);
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms(0744));
    EXPECT_EQ(read_all(dir_ / "7.ds"), "abc");  // the given length: no NUL written
    // The length of 10 goes beyond the literal, yet writing stops after the first NUL: three bytes
    // reach the file, x, y and the NUL. The first write gave length 3 for "abc" and so stored no
    // NUL.
    ASSERT_EQ(call_home_ds_disk_file_write("7", "xy", 10), 0);
    EXPECT_EQ(read_all(dir_ / "7.ds"), std::string("xy", 3));  // text and its NUL
    EXPECT_EQ(call_home_ds_disk_file_remove("7"), 0);
    EXPECT_FALSE(fs::exists(dir_ / "7.ds"));
    EXPECT_EQ(call_home_ds_disk_file_remove("7"), 1);
    // Two writes and a remove leave the directory empty, so no temporary file of a rewrite stays
    // behind.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_), {}).size(), 0u);
}

TEST_F(Store, AFileWhereTheDirectoryShouldBeFailsEveryWrite) {
    // root_ exists but dir_ is now a plain file, so the directory can be neither created nor used.
    // The write must fail without touching that file's content.
    write_all(dir_, "plain");
    wob::test::TraceCapture capture;
    EXPECT_EQ(call_home_ds_disk_file_write("7", "abc", 3), 1);
    EXPECT_NE(capture.text().find("file with name " + dir_.string() + " already exist"), std::string::npos);
    EXPECT_EQ(read_all(dir_), "plain");
}

TEST_F(Store, AKilledRewriteLeavesTheOldOrTheNewText) {
    // The two texts differ in letter and length, so a cut or mixed file equals neither of them.
    // The failure message prints the size found.
    const std::string a(3000, 'a'), b(70000, 'b');
    ASSERT_EQ(call_home_ds_disk_file_write("9", a.c_str(), static_cast<int32_t>(a.size())), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child has no way out of this loop and ends by SIGKILL, so it does not fall through
        // into the parent's checks and teardown. Even rounds write b and odd ones a, so round 0
        // already replaces the first text.
        for (int i = 0;; ++i) {
            const std::string &t = i % 2 ? a : b;
            call_home_ds_disk_file_write("9", t.c_str(), static_cast<int32_t>(t.size()));
            // Signals after five finished rewrites. The parent blocks in read until then, so the
            // kill arrives while the child is busy rewriting and not before it has started.
            if (i == 4) (void)!write(ready[1], "x", 1);
        }
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    const std::string left = read_all(dir_ / "9.ds");
    EXPECT_TRUE(left == a || left == b) << left.size();
}

TEST_F(Store, BringUpLoadsOnlyVerifiedParsedSignatureFiles) {
    fs::create_directories(dir_);
    const std::string good = signed_doc(signature_body("1"));
    write_all(dir_ / "1.ds", good);
    // The body is changed after signing, so the verification fails. File 3 below is signed
    // correctly and fails later, in the parse, which is why it alone appears in the failure
    // history.
    write_all(dir_ / "2.ds", replace_first(signed_doc(signature_body("2")), "sig 2", "sig 3"));
    write_all(dir_ / "3.ds", signed_doc("<ds:SignatureID>3</ds:SignatureID><ds:Version>1234567890</ds:Version>"));
    // Near misses of the name rule: nothing before the suffix, the suffix in capitals, and an
    // extra letter after it. Their content is valid, so reading any of them would add signature 4
    // to the installed list.
    for (const char *name : {".ds", "X.DS", "a.dsx"}) write_all(dir_ / name, signed_doc(signature_body("4")));
    fs::create_directory(dir_ / "5.ds");
    fs::create_symlink(dir_ / "1.ds", dir_ / "6.ds");
    ASSERT_EQ(mkfifo((dir_ / "7.ds").c_str(), 0600), 0);
    // The padding is inside the signed body, so the document is refused for its size and not for a
    // broken signature.
    write_all(dir_ / "8.ds", signed_doc(signature_body("8") + std::string(2 * 1024 * 1024, ' ')));
    EXPECT_EQ(call_home_ds_file_bringup(nullptr), nullptr);
    EXPECT_EQ(installed(), std::vector<std::string>{"1"});
    // Unverifiable: no entry; unparseable: stage 3.
    EXPECT_EQ(failures(), std::vector<std::string>{"3:3"});
    EXPECT_EQ(run_file_cmds(), std::vector<std::string>{});  // a start-up load writes no file
}

// A rewrite killed between its write and its rename leaves its temporary
// file: the start-up load removes those whose process is gone, and only
// those (pid 1's, a live writer's, stays). A name with this process's pid
// that it never used is a killed predecessor's with the same pid.
TEST_F(Store, BringUpRemovesTemporaryFilesOfKilledRewrites) {
    fs::create_directories(dir_);
    const std::string good = signed_doc(signature_body("1"));
    write_all(dir_ / "1.ds", good);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    // The child must be reaped before its pid is used: an exited but unreaped process still holds
    // its pid and would count as present.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child), self = std::to_string(getpid());
    // The names to remove have the form dot, id, ".ds.", pid, dot, number, where the pid belongs
    // to no running process or the number was not used by this one.
    const std::vector<std::string> stale = {".1.ds." + dead + ".0", ".1.ds." + dead + ".17", ".7.ds." + dead + ".3",
                                            ".1.ds." + self + ".4000000000"};
    // Each name misses one condition: pid 1 is alive, then come no leading dot, no number, a
    // number that is not digits, another suffix, and an empty id.
    const std::vector<std::string> kept = {".7.ds.1.3", "1.ds." + dead + ".0", ".1.ds." + dead,
                                           ".1.ds." + dead + ".x", ".1.cfg." + dead + ".0", ".ds." + dead + ".0"};
    for (const auto &name : stale) write_all(dir_ / name, good);
    for (const auto &name : kept) write_all(dir_ / name, good);
    EXPECT_EQ(call_home_ds_file_bringup(nullptr), nullptr);
    EXPECT_EQ(installed(), std::vector<std::string>{"1"});
    for (const auto &name : stale) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const auto &name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_EQ(read_all(dir_ / "1.ds"), good);
}

// What each install source does with a new signature, another version of
// it, the same version again and a deinstall.
struct SourceRow {
    uint32_t source;
    bool file_written;  // the save step on a new signature
    bool file_synced;   // the file text (or its empty text) sent to the standby
    bool stats_synced;  // run statistics and prompt values sent on a new signature
};

class Sources : public Store, public ::testing::WithParamInterface<SourceRow> {};

// Takes one signature through its life for a source: new install, same version, other version,
// deinstall, and a second deinstall. Each step starts from the state the one before left, and
// g_sent is cleared between those whose records are checked.
TEST_P(Sources, InstallDecisionsBySource) {
    const SourceRow r = GetParam();
    const std::string v1 = signed_doc(signature_body("42", "1.0"));
    const std::string v2 = signed_doc(signature_body("42", "2.0"));

    ASSERT_EQ(install(r.source, v1), 0u);
    EXPECT_EQ(installed(), std::vector<std::string>{"42"});
    EXPECT_EQ(run_file_cmds(), r.file_written ? std::vector<std::string>{"w 42"} : std::vector<std::string>{});
    std::vector<int32_t> want;
    if (r.file_synced) want.push_back(CH_HA_SYNC_DS_FILE);
    if (r.stats_synced) want.push_back(CH_HA_SYNC_DS_RUN_STATS);
    EXPECT_EQ(sent_types(), want);
    if (r.file_synced) {
        EXPECT_EQ(g_sent[0].text, v1);  // the received text, as signed
    }
    {
        wob::ds::DsLock lock;
        ds_info_t *info = call_home_ds_info_lkup("42");
        EXPECT_EQ(info->status, static_cast<uint32_t>(DS_STATUS_REGISTERED));
        EXPECT_NE(info->last_update.tv_sec, 0);
        EXPECT_EQ(info->raw_file, nullptr);
        // Planted values: the replacement by version 2.0 below must carry 5 and 9 over into the
        // new record.
        info->run_stats.exec_count = 5;
        info->run_stats.max_run_time = 9;
    }
    EXPECT_EQ(failures(), std::vector<std::string>{});

    g_sent.clear();
    ASSERT_EQ(install(r.source, v1), 0u);  // same version: nothing
    EXPECT_EQ(run_file_cmds(), std::vector<std::string>{});
    EXPECT_EQ(sent_types(), std::vector<int32_t>{});

    ASSERT_EQ(install(r.source, v2), 0u);  // another version: replaced, statistics kept
    // The file is written here for the bring-up source too, whose file_written is false: that
    // column describes the first install of a signature, not a replacement. Likewise a replacement
    // sends no run statistics, whatever stats_synced says.
    EXPECT_EQ(run_file_cmds(), std::vector<std::string>{"w 42"});
    EXPECT_EQ(sent_types(), r.file_synced ? std::vector<int32_t>{CH_HA_SYNC_DS_FILE} : std::vector<int32_t>{});
    {
        wob::ds::DsLock lock;
        ds_info_t *info = call_home_ds_info_lkup("42");
        EXPECT_STREQ(info->version, "2.0");
        EXPECT_EQ(info->run_stats.exec_count, 5u);
        EXPECT_EQ(info->run_stats.max_run_time, 9u);
    }
    EXPECT_EQ(read_all(dir_ / "42.ds"), v2);

    g_sent.clear();
    // A deinstall is an ordinary record with its deinstall flag set, passed through the same
    // update call as an install.
    ds_info_t *order = make_info("42", "2.0");
    order->deinstall = 1;
    uint32_t decision = 9;
    ASSERT_EQ(call_home_ds_mgr_ds_update(r.source, order, &decision), 0u);
    EXPECT_EQ(decision, static_cast<uint32_t>(DS_UPDATE_DEINSTALL));
    EXPECT_EQ(installed(), std::vector<std::string>{});
    EXPECT_EQ(mgr_watch().registered, std::vector<std::string>{});
    EXPECT_EQ(run_file_cmds(), std::vector<std::string>{"r 42"});
    EXPECT_FALSE(fs::exists(dir_ / "42.ds"));
    // An ASSERT, because g_sent[0] is read next and the vector could be empty. A removal travels
    // to the standby as a DS_FILE record with an empty text.
    ASSERT_EQ(sent_types(), r.file_synced ? std::vector<int32_t>{CH_HA_SYNC_DS_FILE} : std::vector<int32_t>{});
    if (r.file_synced) {
        EXPECT_EQ(g_sent[0].text, "");
    }

    order = make_info("42");
    order->deinstall = 1;
    EXPECT_EQ(call_home_ds_mgr_ds_update(r.source, order, &decision), 0u);  // nothing to deinstall
    EXPECT_EQ(decision, static_cast<uint32_t>(DS_UPDATE_NO_CHANGE));
}

// A file loaded at bring-up came from the directory, so it is not written again; one received over
// HA is written but not sent back. The label function names each case by its source number, so no
// two rows may share a source.
INSTANTIATE_TEST_SUITE_P(BySource, Sources,
                         ::testing::Values(SourceRow{DS_SRC_PERIODIC, true, true, true},
                                           SourceRow{DS_SRC_ONDEMAND, true, true, true},
                                           SourceRow{DS_SRC_BRINGUP, false, true, false},
                                           SourceRow{DS_SRC_HA, true, false, false},
                                           SourceRow{DS_SRC_LOAD, true, true, true}),
                         [](const auto &info) { return "Source" + std::to_string(info.param.source); });

TEST_F(Store, FailuresOfVerifyParseAndReparseInstallNothing) {
    // Three refusals at three depths: a text changed after signing gives 1032 and no history, a
    // signed text that does not parse gives 1019 and an entry at stage 3, and a failed reparse
    // gives 1014.
    EXPECT_EQ(install(DS_SRC_LOAD, replace_first(signed_doc(signature_body("5")), "sig 5", "sig 6")), 1032u);
    EXPECT_EQ(install(DS_SRC_LOAD, signed_doc("<ds:SignatureID>5</ds:SignatureID><ds:Version>1234567890</ds:Version>")),
              1019u);
    EXPECT_EQ(failures(), std::vector<std::string>{"5:3"});
    mgr_watch().fail_reparse_id = "6";
    EXPECT_EQ(install(DS_SRC_LOAD, signed_doc(signature_body("6"))), 1014u);
    EXPECT_EQ(installed(), std::vector<std::string>{});
    EXPECT_EQ(run_file_cmds(), std::vector<std::string>{});
    // Just one record goes out, for the parse failure of signature 5; the failed verification and
    // the failed reparse send nothing.
    EXPECT_EQ(sent_types(), (std::vector<int32_t>{CH_HA_SYNC_DS_FAILURE}));
}

// Signed documents the reader cannot read are refused as documents that
// cannot be split (1, no history); what the vocabulary refuses is a failed
// parse (1019, stage P). A document without its declaration never installs.
TEST_F(Store, UnreadableSignedDocumentsAreRefusedLikeUnsplittableOnes) {
    std::string deep = "x";
    // Wraps the text ten times, from l0 on the inside to l9 on the outside, to nest deeper than
    // the reader accepts.
    for (int i = 0; i < 10; ++i) deep = "<l" + std::to_string(i) + ">" + deep + "</l" + std::to_string(i) + ">";
    const std::string body = signature_body("5");
    for (const std::string &unreadable : {body + "<ds:Open>", body + "<ds:Empty/>", body + deep}) {
        wob::test::TraceCapture capture;
        EXPECT_EQ(install(DS_SRC_LOAD, signed_doc(unreadable)), 1u) << unreadable;
        EXPECT_NE(capture.text().find("Invalid signature"), std::string::npos);
    }
    EXPECT_EQ(failures(), std::vector<std::string>{});
    const std::string signed_5 = signed_doc(body);
    // Cuts the first line, which holds the declaration, and leaves the rest of the document as it
    // was signed.
    EXPECT_EQ(install(DS_SRC_LOAD, signed_5.substr(signed_5.find('\n') + 1)), 1u);
    EXPECT_EQ(install(DS_SRC_LOAD, signed_doc(body + "<ds:Scope>everywhere</ds:Scope>")), 1019u);
    EXPECT_EQ(failures(), std::vector<std::string>{"5:3"});
    EXPECT_EQ(installed(), std::vector<std::string>{});
    EXPECT_EQ(run_file_cmds(), std::vector<std::string>{});
}

TEST_F(Store, AFailingReplaceKeepsTheOldVersionRegistered) {
    ASSERT_EQ(install(DS_SRC_LOAD, signed_doc(signature_body("42", "1.0"))), 0u);
    run_file_cmds();
    // The key is id and version, so version 2.0 is refused while 1.0 can still be registered again
    // when the replacement is undone.
    mgr_watch().fail_register = "42:2.0";
    EXPECT_EQ(install(DS_SRC_LOAD, signed_doc(signature_body("42", "2.0"))), 1u);
    wob::ds::DsLock lock;
    ds_info_t *info = call_home_ds_info_lkup("42");
    EXPECT_STREQ(info->version, "1.0");
    EXPECT_EQ(info->status, static_cast<uint32_t>(DS_STATUS_REGISTERED));
    EXPECT_EQ(mgr_watch().registered, std::vector<std::string>{"42"});
}

TEST_F(Store, AFailingRegisterAllLeavesNoneRegisteredAndTheOldSetting) {
    // With the status off, the three installs below succeed but stay unregistered, so the later
    // switch has to register them all in one pass.
    set_status(false);
    for (const char *id : {"1", "2", "3"}) ASSERT_EQ(install(DS_SRC_LOAD, signed_doc(signature_body(id))), 0u);
    EXPECT_EQ(mgr_watch().registered, std::vector<std::string>{});  // not ready: pending
    // Signature 2 sits in the middle: 1 is registered before it fails and has to be taken back,
    // which the empty list below proves.
    mgr_watch().fail_register = "2:1.0";
    EXPECT_EQ(call_home_ds_mgr_global_status_set(1), 1021u);
    EXPECT_EQ(mgr_watch().registered, std::vector<std::string>{});
    EXPECT_EQ(call_home_ds_mgr_global_status_get(), 0);
    EXPECT_FALSE(wob::ds::all_registered());

    mgr_watch().fail_register.clear();
    EXPECT_EQ(call_home_ds_mgr_global_status_set(1), 0u);
    EXPECT_EQ(mgr_watch().registered, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(call_home_ds_mgr_global_status_set(1), 4u);

    // A profile change that cannot register keeps the old profile.
    ch_database_lock();
    add_profile("other", true, false);
    ch_database_unlock();
    EXPECT_EQ(call_home_ds_mgr_profile_set("nosuch"), 0u);  // no such profile: all leave
    EXPECT_EQ(mgr_watch().registered, std::vector<std::string>{});
    // Switching to "OTHER" finds the profile "other", since names match without regard to case,
    // and then fails on signature 3. The stored name must remain "nosuch", so setting "NoSuch" is
    // no change and returns 4.
    mgr_watch().fail_register = "3:1.0";
    EXPECT_EQ(call_home_ds_mgr_profile_set("OTHER"), 1021u);
    char name[32];
    call_home_ds_mgr_profile_get(name);
    EXPECT_STREQ(name, "nosuch");
    EXPECT_EQ(call_home_ds_mgr_profile_set("NoSuch"), 4u);
}

// The hooks as the call-home service wires them to its database.
const ch_db_engine_hooks kHooks = {
    [](const ch_profile_ *p) { ch_ds_on_profile_create(p); },
    [](const ch_profile_ *p) { ch_ds_on_profile_remove(p); },
    [](const ch_profile_ *p) { ch_ds_on_profile_status_change(p); },
    [](bool ready) { ch_ds_on_mandatory_cfg_change(ready); },
    [] { return 0; },
};

TEST_F(Store, HooksFollowTheServiceSettersAndTheSignatureProfile) {
    ASSERT_EQ(install(DS_SRC_LOAD, signed_doc(signature_body("1"))), 0u);
    // Going off and on again runs a full registration, so the steps start with signature 1
    // registered.
    set_status(false);
    set_status(true);
    ASSERT_TRUE(wob::ds::all_registered());
    ch_db_set_engine_hooks(&kHooks);
    const std::vector<std::string> none, one = {"1"};
    struct Step {
        const char *what;
        std::function<int()> set;
        const std::vector<std::string> &registered;
    };
    // The steps build on one another and cannot be reordered. p1 becomes the signature profile
    // before it exists, so the signature leaves until p1 is added. Afterwards renaming, disabling
    // or removing p1 takes it away, while adding or removing "other" changes nothing.
    const std::vector<Step> steps = {
        {"service off", [] { return ch_mgr_set_service_status(0); }, none},
        {"service on", [] { return ch_mgr_set_service_status(1); }, one},
        {"no contact", [] { return ch_mgr_set_contact_email(""); }, none},
        {"contact", [] { return ch_mgr_set_contact_email("ops@example.net"); }, one},
        {"other profile added", [] { return ch_mgr_add_profile("other"); }, one},
        {"signature profile missing", [] { return int(call_home_ds_mgr_profile_set("p1")); }, none},
        {"signature profile added", [] { return ch_mgr_add_profile("p1"); }, one},
        {"renamed away", [] { return ch_mgr_rename_profile("p1", "p2"); }, none},
        {"renamed back", [] { return ch_mgr_rename_profile("p2", "p1"); }, one},
        {"disabled", [] { return ch_mgr_set_profile_status("p1", 0); }, none},
        {"enabled", [] { return ch_mgr_set_profile_status("p1", 1); }, one},
        {"other removed", [] { return ch_mgr_rm_profile("other"); }, one},
        {"removed", [] { return ch_mgr_rm_profile("p1"); }, none},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(step.set(), 0) << step.what;
        EXPECT_EQ(mgr_watch().registered, step.registered) << step.what;
    }
    ch_db_set_engine_hooks(nullptr);
}

TEST_F(Store, EnvironmentSettersCheckNamesAndValues) {
    EXPECT_EQ(call_home_ds_mgr_env_set("ds_a", ""), 1u);
    EXPECT_EQ(call_home_ds_mgr_env_set("a", "x"), 1027u);
    EXPECT_EQ(call_home_ds_mgr_env_set("ds_a", "x"), 0u);
    // Names are compared without regard to case, so this is ds_a again with the same value, and
    // the answer is 4 for no change.
    EXPECT_EQ(call_home_ds_mgr_env_set("DS_A", "x"), 4u);
    EXPECT_EQ(call_home_ds_mgr_env_set("ds_b", "y"), 0u);
    EXPECT_EQ(call_home_ds_mgr_env_unset("ds_c"), 1005u);
    EXPECT_EQ(call_home_ds_mgr_env_unset("ds_a"), 0u);
    // ds_b is still set at this point. A name that merely begins with ALL clears every variable,
    // so the list below is empty.
    EXPECT_EQ(call_home_ds_mgr_env_unset("ALLx"), 0u);
    EXPECT_EQ(env(), Env{});
}

TEST_F(Store, SavedPartRoundTripsEscapedValues) {
    ASSERT_EQ(call_home_ds_mgr_env_set("ds_lt", "a<b"), 0u);
    ASSERT_EQ(call_home_ds_mgr_env_set("ds_amp", "x&y \"q\""), 0u);
    ASSERT_EQ(call_home_ds_mgr_profile_set("a&b"), 0u);
    ASSERT_EQ(call_home_ds_mgr_global_status_set(0), 0u);
    char *fragment = ch_ds_get_nvconfig();
    ASSERT_NE(fragment, nullptr);
    const std::string text = fragment;
    std::free(fragment);
    EXPECT_EQ(text, "<ds_status>False</ds_status>\n<ds_profile>a&amp;b</ds_profile>\n"
                    "<ds_var name=\"ds_lt\">a&lt;b</ds_var>\n"
                    "<ds_var name=\"ds_amp\">x&amp;y &quot;q&quot;</ds_var>\n");
    const std::string doc = "<?xml version=\"1.0\"?>\n<call_home_nvconfig>\n" + text + "</call_home_nvconfig>\n";
    write_all(root_ / "nv.xml", doc);
    // Needs xmllint on the path: the shell's non-zero status for a missing tool fails the case
    // just as a malformed document does.
    EXPECT_EQ(std::system(("xmllint --noout " + (root_ / "nv.xml").string()).c_str()), 0);

    // A fresh engine applies it back.
    ASSERT_EQ(call_home_ds_mgr_default_config_set(), 0u);
    ch_ds_parse_nvconfig(doc.c_str());
    EXPECT_EQ(call_home_ds_mgr_global_status_get(), 0);
    char name[32];
    call_home_ds_mgr_profile_get(name);
    EXPECT_STREQ(name, "a&b");
    EXPECT_EQ(env(), (Env{{"ds_lt", "a<b"}, {"ds_amp", "x&y \"q\""}}));
}

TEST_F(Store, SavedPartSkipsWhatItCannotApply) {
    // Refused are an unknown status word, a variable without a name and one with an empty value.
    // ds_ok comes last, so its presence shows that a refused element does not stop the ones after
    // it.
    const std::string doc = "<?xml version=\"1.0\"?><call_home_nvconfig><ds_status>yes</ds_status>"
                            "<ds_var>v</ds_var><ds_var name=\"ds_e\"></ds_var><ds_var name=\"ds_ok\">1</ds_var>"
                            "</call_home_nvconfig>";
    wob::test::TraceCapture capture;
    ch_ds_parse_nvconfig(doc.c_str());
    EXPECT_NE(capture.text().find("Invalid DS status"), std::string::npos);
    EXPECT_EQ(call_home_ds_mgr_global_status_get(), 1);
    EXPECT_EQ(env(), (Env{{"ds_ok", "1"}}));
}

// The saved status is compared over its own length with "True", then "False".
TEST_F(Store, SavedStatusIsComparedOverItsOwnLength) {
    const struct {
        const char *text;
        int status;  // -1: refused, the status unchanged
    } kCases[] = {{"True", 1}, {"Tru", 1}, {"T", 1}, {"False", 0}, {"Fals", 0}, {"F", 0},
                  {"", -1},    {"true", -1}, {"TrueX", -1}, {"Falsehood", -1}, {"yes", -1}};
    for (const auto &c : kCases) {
        // Each text is tried from both states. From one state alone, a refused text that left the
        // status alone could not be told from one that happened to set the same value.
        for (const int before : {0, 1}) {
            set_status(before == 1);
            wob::test::TraceCapture capture;
            ch_ds_parse_nvconfig(("<?xml version=\"1.0\"?><call_home_nvconfig><ds_status>" + std::string(c.text) +
                                  "</ds_status></call_home_nvconfig>")
                                     .c_str());
            EXPECT_EQ(call_home_ds_mgr_global_status_get(), c.status < 0 ? before : c.status) << c.text;
            EXPECT_EQ(capture.text().find("Invalid DS status") != std::string::npos, c.status < 0) << c.text;
        }
    }
}

TEST_F(Store, BulkSyncSendsFilesStatisticsAndPromptsOfEachSignature) {
    for (const char *id : {"1", "2"}) ASSERT_EQ(install(DS_SRC_LOAD, signed_doc(signature_body(id))), 0u);
    run_file_cmds();
    // Signature 2 stays installed but its file is gone. The bulk sync takes the text from disk, so
    // it sends file and statistics for 1 but statistics alone for 2, three records in all.
    fs::remove(dir_ / "2.ds");
    g_sent.clear();
    call_home_ds_mgr_all_info_gsync();
    ASSERT_EQ(sent_types(), (std::vector<int32_t>{CH_HA_SYNC_DS_FILE, CH_HA_SYNC_DS_RUN_STATS,
                                                  CH_HA_SYNC_DS_RUN_STATS}));
    EXPECT_EQ(g_sent[0].text, signed_doc(signature_body("1")));
    for (const auto &s : g_sent) EXPECT_EQ(s.bulk, 1);
}

TEST_F(Store, InstallsSettingsAndHooksRunTogether) {
    std::vector<std::thread> threads;
    const std::vector<std::string> docs = {signed_doc(signature_body("11")), signed_doc(signature_body("12"))};
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            install(DS_SRC_LOAD, docs[i % 2]);
            // Round 0 installs 11 and removes everything, round 1 installs 12 and removes 11, so
            // 12 can survive until the next round divisible by 3. Results are not checked, since
            // they depend on how the threads interleave.
            call_home_ds_mgr_deinstall(i % 3 == 0 ? nullptr : "11");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) call_home_ds_mgr_global_status_set(i % 2);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            // The configuration hook is called with the database lock held, while the other
            // threads reach the engine without it. Locks taken in conflicting orders would show up
            // as a hang.
            ch_database_lock();
            ch_ds_on_mandatory_cfg_change(i % 2 == 0);
            ch_database_unlock();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            char *t = ch_ds_get_nvconfig();
            std::free(t);
            run_file_cmds();
        }
    });
    for (auto &t : threads) t.join();
    // The threads can stop in any state, so one last removal of everything gives a result that can
    // be checked.
    call_home_ds_mgr_deinstall(nullptr);
    EXPECT_EQ(installed(), std::vector<std::string>{});
}

}  // namespace
