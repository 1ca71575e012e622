// The tree of a suite: its cases and folders, and the suite that holds them.
// Built before pym_run and not changed while it runs, but for the marks of
// the run, the counters and what the suite's mutex guards.
#pragma once

#include <pym/pym.h>

#include <qel/qel_hash.h>
#include <qel/qel_queue.h>

#include <pthread.h>
#include <setjmp.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

struct pym_test_case_;

namespace pym {

enum class Mode : uint8_t { kPlain, kMultiTask, kMultiProcess };

// A case's name folded to lower case, beside its parent: siblings whose
// names are equal without regard to case share one.
struct FoldedName {
    const pym_test_case_ *parent;
    std::string folded;
    bool operator==(const FoldedName &) const = default;
};
struct FoldedNameHash {
    size_t operator()(const FoldedName &n) const noexcept;
};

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
    // The records of the cases running in this process, newest last, so that
    // a terminate from any thread counts them with their verdicts so far.
    std::mutex running_mutex;
    pym_run_record_ *running_last = nullptr;
    // Every case's folded name, so a new name is checked against its
    // siblings' in constant time.
    std::unordered_set<pym::FoldedName, pym::FoldedNameHash> folded_names;
};

namespace pym {

inline bool is_folder(const pym_test_case_ *tc) { return tc->body == nullptr; }
inline pym_test_case_ *first_child(const pym_test_case_ *tc) {
    return static_cast<pym_test_case_ *>(tc->children.head);
}
inline pym_test_case_ *next_sibling(const pym_test_case_ *tc) {
    return static_cast<pym_test_case_ *>(qel_queue_get_next(const_cast<pym_test_case_ *>(tc)));
}

// The names of the case's path from the top level down, and the same joined
// by sep, with sep after the last name too when trailing.
std::vector<std::string> path_words(const pym_test_case_ *tc);
std::string joined_path(const pym_test_case_ *tc, char sep, bool trailing);

}  // namespace pym
