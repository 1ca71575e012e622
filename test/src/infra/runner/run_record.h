// The record of a running case and the thread token that finds it.
//
// Run records live on the stack of the thread that runs their case, and a
// failed check leaves a phase by siglongjmp: every frame between a jump point
// and a check (the runner, the fixtures loop, the check itself) holds only
// objects without destructors.
#pragma once

#include "suite.h"

namespace pym {

// Phases of a run record.
enum : int32_t { kPhaseSetup = 1, kPhaseBody = 2, kPhaseTeardown = 3, kPhaseDone = 4 };

inline constexpr size_t kPerfTextMax = 256;

}  // namespace pym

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
    // In the suite's running records, under its running_mutex.
    pym_run_record_ *running_prev;
    pym_run_record_ *running_next;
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

}  // namespace pym
