// The records of libpym and the helpers its files share.
//
// Run records live on the stack of the thread that runs their case, and a
// failed check leaves a phase by siglongjmp: every frame between a jump point
// and a check (the runner, the fixtures loop, the check itself) holds only
// objects without destructors.
#pragma once

#include <pym/pym.h>

#include <qel/qel_hash.h>
#include <qel/qel_queue.h>

#include <pthread.h>
#include <setjmp.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace pym {

// Phases of a run record.
enum : int32_t { kPhaseSetup = 1, kPhaseBody = 2, kPhaseTeardown = 3, kPhaseDone = 4 };

enum class Mode : uint8_t { kPlain, kMultiTask, kMultiProcess };

// The file that libpym's own reports name.
inline constexpr const char *kOwnFile = "test/src/infra/pym";
inline constexpr const char *kCookieKey = "__pym_folder_cookie_var_name__";
inline constexpr const char *kFailCondition = "pym_fail()";

inline constexpr size_t kVarNameMax = 128;
inline constexpr size_t kVarValueMax = 256;
inline constexpr size_t kPerfTextMax = 256;

}  // namespace pym

struct pym_test_case_ {
    qel_queue_elem link;       // in the parent's children
    qel_queue children;        // in creation order
    pym_test_case_ *parent;    // the suite's top record for a top-level case
    pym_test_fn setup[PYM_MAX_FIXTURES];
    pym_test_fn teardown[PYM_MAX_FIXTURES];
    char *name;
    char *description;
    pym_test_fn body;          // NULL for a folder
    uint32_t type;
    pym_suite *suite;
    uint16_t seq_count;
    uint16_t thread_count;     // 0: not set
    pym::Mode mode;
    bool sched_option;
    bool remote;
    uint32_t node_addr;        // network order
    uint32_t node_port;        // upper 16 bits: the port in network order
    int node_num;
    // Marks of a run.
    bool on_path;
    bool target;
    bool selected;
    bool threaded_children;
    uint16_t thread_override;
};

struct pym_suite_ {
    pym_test_case_ top;        // the top folder, without name
    pym_test_case_ *root;
    pym_test_case_ *all;
    int verbosity;             // 0 quiet, 1 normal, 2 debug
    uint32_t types;
    bool strict;
    bool process_flag;
    bool trace_forks;
    int proc_num;
    int slot_index;
    int spawn_count;
    int seq;
    uint16_t thread_override;
    uint32_t repeat;
    uint32_t current_repeat;
    int node_num;
    pid_t pid;
    char *program;
    char *shm_res;
    qel_hashset *vars;         // guarded by mutex, with vars_text
    char *vars_text;
    void *vars_retired;        // replaced variables, freed with the set
    std::atomic<uint32_t> executed;
    std::atomic<uint32_t> failed;
    std::atomic<uint32_t> checkpoints;
    uint64_t start_ms;
    qel_queue data_sets;       // guarded by mutex
    qel_queue failures;        // guarded by mutex
    pthread_mutex_t mutex;
    sigjmp_buf jump;
    // Not part of the record's public shape: the thread that called pym_run.
    pthread_t main_thread;
    bool mutex_ready;
    bool ran;
    // In a child process: the case it was started for was not found.
    std::atomic<bool> lost_target;
};

struct pym_perf {
    char description[pym::kPerfTextMax];
    char data_set[pym::kPerfTextMax + 1];
    int flag;
    uint64_t start_ms;
    bool running;
};

struct pym_run_record_ {
    pym_run_record_ *parent;
    pym_test_case_ *tc;
    sigjmp_buf jump;
    std::atomic<uint32_t> checkpoints;
    int32_t phase;
    qel_hashmap *vars;
    pym_perf perf;
    std::atomic<bool> expect_failure;
    std::atomic<bool> catch_success;
    std::atomic<bool> error_logged;
    std::atomic<bool> header_printed;
    uint16_t seq;
    uint16_t task;
    int last_setup;
    // Set by a check that failed on a thread acting for the record, and by a
    // failed child; the verdict reads it.
    std::atomic<bool> failed;
    pthread_t owner;
};

struct pym_syncvar_ {
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // on the monotonic clock
    std::atomic<int32_t> current;
    std::atomic<int32_t> target;
    std::atomic<int32_t> notify;
};

namespace pym {

// The calling thread's token. own: the thread runs the record, so failed
// checks jump and passing ones are counted locally until the token changes.
struct Token {
    pym_run_record_ *rec;
    uint32_t pending;
    bool own;
};
extern __thread Token tls_token __attribute__((tls_model("initial-exec")));

// Makes rec the calling thread's token (NULL clears it), first adding the
// checkpoints counted under the previous one.
void token_set(pym_run_record_ *rec);
inline pym_run_record_ *token_record() { return tls_token.rec; }

// The record, or NULL after printing "<caller>: cannot be called from non
// pym-enabled thread".
pym_run_record_ *record_or_warn(const char *caller);

inline bool is_folder(const pym_test_case_ *tc) { return tc->body == nullptr; }
inline pym_test_case_ *first_child(const pym_test_case_ *tc) {
    return static_cast<pym_test_case_ *>(tc->children.head);
}
inline pym_test_case_ *next_sibling(const pym_test_case_ *tc) {
    return static_cast<pym_test_case_ *>(qel_queue_get_next(const_cast<pym_test_case_ *>(tc)));
}

// Failure reports (report.cpp). Kinds as printed.
inline constexpr const char *kAssertFailed = "ASSERT FAILED";
inline constexpr const char *kCheckpointFailed = "CHECKPOINT FAILED";
inline constexpr const char *kError = "ERROR";
inline constexpr const char *kUnexpectedSuccess = "UNEXPECTED SUCCESS";

struct Report {
    const char *kind;
    const char *message;   // NULL or empty: none
    const char *file;      // NULL: none
    const char *function;
    int line;
    const char *condition; // NULL: none
};
// Prints the report (with the case header when not yet printed) and queues
// it for the summary.
void report_failure(pym_run_record_ *rec, const Report &r);
// Formats fmt/ap (0xFF lead byte skipped) into buf.
void format_message(char *buf, size_t size, const char *fmt, va_list ap);
void print_case_header(pym_run_record_ *rec);
void print_summary(pym_suite_ *s);
// Percent of executed cases that did not fail.
inline int pass_rate(uint32_t executed, uint32_t failed) {
    return executed ? static_cast<int>((executed > failed ? executed - failed : 0) * 100ull / executed)
                    : 0;
}
void free_failures(pym_suite_ *s);

// A failed check made by libpym itself (file kOwnFile, line 0).
void own_check_failed(const char *function, const char *condition, const char *fmt, ...)
    PYM_PRINTF(3, 4);
void own_log_error(const char *function, const char *fmt, ...) PYM_PRINTF(2, 3);

// Fixture variables (fixture.cpp).
void *vars_lookup(const pym_run_record_ *rec, const char *key);
void vars_free(pym_run_record_ *rec);
void exec_setup(pym_run_record_ *rec);
void exec_teardown(pym_run_record_ *rec);
bool has_fixtures(const pym_test_case_ *tc);

// Runs fn(arg) under rec's jump point: false when a check jumped back.
bool run_guarded(pym_run_record_ *rec, void (*fn)(pym_run_record_ *), pym_run_record_ *rec_arg);

// The names of the case's path from the top level down (suite.cpp), and
// the same joined by sep, with sep after the last name too when trailing.
std::vector<std::string> path_words(const pym_test_case_ *tc);
std::string joined_path(const pym_test_case_ *tc, char sep, bool trailing);

// Command-line variables (variables.cpp), under the suite's mutex: a value
// found stays as it is until vars_destroy.
void parse_nvp_list(pym_suite_ *s, const char *list);
const char *vars_find(const pym_suite_ *s, const char *name);
// A copy of the joined text of every list taken ("" when none).
std::string joined_vars(const pym_suite_ *s);
void vars_destroy(pym_suite_ *s);

// Performance data sets (perf.cpp).
struct Sample {
    char description[kPerfTextMax];
    uint64_t count;
    uint64_t ms;
    int flag;
};
enum class StoreResult { kStored, kCompare, kFull, kNoMemory };
// Keeps a sample under the suite's mutex; kCompare hands back both samples.
StoreResult pds_store(pym_suite_ *s, const char *name, const char *unit, const Sample &sample,
                      Sample *ref, Sample *alt);
void pds_free(pym_suite_ *s);
// "%llu %s in ..." into buf.
void figure_line(char *buf, size_t size, uint64_t count, const char *unit, uint64_t ms);
void pds_check(const char *name, const Sample &ref, const Sample &alt, const char *unit);

// Node address text "a.b.c.d[:port]": 0, 22 or 14 (see pym_set_node).
int parse_node_addr(const char *text, uint32_t *node, uint32_t *port);

// Tree marks and printing (select.cpp, tree.cpp).
void clear_marks(pym_test_case_ *tc);
void print_usage(const char *program, const char *message);
void print_tree(pym_suite_ *s, unsigned depth);

// Runs a case with everything below it (runner.cpp).
void run_case(pym_run_record_ *parent, pym_test_case_ *tc, uint32_t types, uint16_t seq,
              uint16_t task);
// Runs the selected children of a concurrent folder (concurrent.cpp).
void run_concurrent_children(pym_run_record_ *folder, uint32_t types);
// Runs the folder's selected children in order, each its count of times in a
// row (sequence numbers 1..count, 0 for a count of 1).
void run_children(pym_run_record_ *folder, uint32_t types);

}  // namespace pym
