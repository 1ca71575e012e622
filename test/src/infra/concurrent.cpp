// Children of a concurrent folder: each child's thread group runs in threads
// of its own ("PYM Spawned Test"); a child with a sequence count runs its
// group that many times in a row from a "PYM Test Sequencer" thread. The
// folder's thread waits on a sync variable that every started thread holds 1
// of until it ends.
#include "process.h"
#include "report.h"
#include "results.h"
#include "runner.h"

#include <qel/qel_thread.h>

#include <cstdio>
#include <cstdlib>

namespace pym {

namespace {

// What one started thread needs; owned by that thread. The segment is the
// folder's, which outlives every thread.
struct SpawnInfo {
    pym_run_record_ *parent;
    pym_test_case_ *tc;
    pym_syncvar_ *sv;
    const ResultSegment *segment;
    uint16_t seq;
    uint16_t task;
    int slot;  // -1: no slot
};

// A group run count times in a row; owned by the sequencer thread.
struct SequencerInfo {
    pym_run_record_ *parent;
    pym_test_case_ *tc;
    pym_syncvar_ *sv;
    const ResultSegment *segment;
    uint16_t count;
    int first_slot;
};

inline constexpr const char *kSpawnedName = "PYM Spawned Test";
inline constexpr const char *kSequencerName = "PYM Test Sequencer";

uint16_t group_size(const pym_test_case_ *tc) {
    if (tc->thread_override) return tc->thread_override;
    return tc->thread_count ? tc->thread_count : 1;
}

bool wants_sched(const pym_test_case_ *tc) {
    return tc->sched_option || (tc->parent && tc->parent->sched_option);
}

// Starts fn(arg) in a detached-by-itself thread named name.
int start_thread(qel_thread_start_fn fn, void *arg, const char *name, bool sched) {
    qel_thread_attr attr;
    int rc = qel_thread_attr_init(&attr);
    if (rc != 0) return rc;
    if (sched) qel_thread_attr_setsched_mode(&attr, QEL_THREAD_SCHED_UNSUPPORTED);
    pthread_t tid;
    rc = qel_thread_create(&tid, &attr, fn, arg, name, 0);
    qel_thread_attr_destroy(&attr);
    return rc;
}

bool in_child_process(const pym_run_record_ *folder, const pym_test_case_ *tc) {
    if (folder->tc->mode == Mode::kMultiProcess) return true;
    return tc->suite->process_flag && (tc->target || folder->tc->target);
}

void run_in_child_processes(const SpawnInfo &info) {
    ChildRun run{info.parent, info.tc, info.seq, info.task, info.slot, nullptr, nullptr, 0};
    if (info.segment && info.segment->ready()) {
        run.segment = info.segment->name();
        run.slot_ptr = info.segment->slot(info.slot);
        if (!run.slot_ptr) run.segment = nullptr;
    }
    do {
        ++run.spawn_count;
    } while (info.tc->remote ? run_remote(run) : fork_exec_tc(run));
}

// The thread's 1 of the folder's sync variable, given back however the
// thread ends. A pthread_exit or a cancel inside its case unwinds through
// here with no exception counted: that end is told and fails the folder.
class FolderShare {
public:
    FolderShare(pym_run_record_ *folder, pym_syncvar_ *sv) : folder_(folder), sv_(sv) {}
    ~FolderShare() {
        if (!returned_) {
            print_thread_end();
            folder_->failed.store(true);
        }
        // The folder may end as soon as this lands: touch nothing after it.
        pym_syncvar_add(sv_, -1);
    }
    FolderShare(const FolderShare &) = delete;
    FolderShare &operator=(const FolderShare &) = delete;

    void returned() { returned_ = true; }

private:
    pym_run_record_ *folder_;
    pym_syncvar_ *sv_;
    bool returned_ = false;
};

void *spawned_test(void *arg) {
    pthread_detach(pthread_self());
    SpawnInfo info = *static_cast<SpawnInfo *>(arg);
    std::free(arg);
    FolderShare share(info.parent, info.sv);
    if (in_child_process(info.parent, info.tc))
        run_in_child_processes(info);
    else
        run_case(info.parent, info.tc, PYM_TYPE_BASIC, info.seq, info.task);
    share.returned();
    return nullptr;
}

// Starts the group's n threads, each holding 1 of sv. On a failure the rest
// are not started and give their share back: 0 or the failure's code.
int spawn_test_threads(pym_run_record_ *parent, pym_test_case_ *tc, pym_syncvar_ *sv,
                       const ResultSegment *segment, uint16_t seq, int first_slot) {
    const uint16_t n = group_size(tc);
    pym_syncvar_add(sv, n);
    for (uint16_t task = 1; task <= n; ++task) {
        auto *info = static_cast<SpawnInfo *>(std::calloc(1, sizeof(SpawnInfo)));
        int rc = 12;
        if (!info) {
            std::printf("PYM: spawn_info calloc failed\n");
        } else {
            *info = {parent, tc, sv, segment, seq, task,
                     first_slot < 0 ? -1 : first_slot + task - 1};
            rc = start_thread(spawned_test, info, kSpawnedName, wants_sched(tc));
            if (rc == 0) continue;
            std::printf("PYM: qel_thread_create failed rc=%d\n", rc);
            std::free(info);
        }
        pym_syncvar_add(sv, -static_cast<int32_t>(n - task + 1));
        return rc;
    }
    return 0;
}

void *spawned_tc_sequencer(void *arg) {
    pthread_detach(pthread_self());
    SequencerInfo info = *static_cast<SequencerInfo *>(arg);
    std::free(arg);
    if (pym_syncvar_ *group = pym_syncvar_alloc(0, 0)) {
        for (uint16_t seq = 1; seq <= info.count; ++seq) {
            if (spawn_test_threads(info.parent, info.tc, group, info.segment, seq,
                                   info.first_slot) != 0) {
                info.parent->failed.store(true);
                break;
            }
            pym_syncvar_wait(group, 0);
        }
        pym_syncvar_wait(group, 0);
        pym_syncvar_free(group);
    } else {
        std::printf("PYM: pym_spawned_tc_sequencer syncvar alloc failed\n");
        info.parent->failed.store(true);
    }
    pym_syncvar_add(info.sv, -1);
    return nullptr;
}

// Runs the child's group count times in a row on a thread of its own.
void start_sequencer(pym_run_record_ *parent, pym_test_case_ *tc, pym_syncvar_ *sv,
                     const ResultSegment *segment, uint16_t count, int first_slot) {
    auto *info = static_cast<SequencerInfo *>(std::calloc(1, sizeof(SequencerInfo)));
    if (!info) {
        std::printf("PYM: spawn_info alloc for seq thread failed\n");
        parent->failed.store(true);
        return;
    }
    *info = {parent, tc, sv, segment, count, first_slot};
    pym_syncvar_add(sv, 1);
    int rc = start_thread(spawned_tc_sequencer, info, kSequencerName, wants_sched(tc));
    if (rc == 0) return;
    std::printf("PYM: cannot create sequencer thread rc=%d\n", rc);
    std::free(info);
    pym_syncvar_add(sv, -1);
    parent->failed.store(true);
}

bool runs_child(const pym_test_case_ *c) {
    if (!c->on_path && !c->selected) return false;
    return is_folder(c) || (c->type & PYM_TYPE_BASIC) || c->target;
}

// A slot for every task of the children that are not remote, whether they
// run in threads or in processes.
size_t slots_needed(const pym_run_record_ *folder) {
    size_t slots = 0;
    for (pym_test_case_ *c = first_child(folder->tc); c; c = next_sibling(c))
        if (runs_child(c) && !c->remote) slots += group_size(c);
    return slots;
}

// In a process started for one case, a folder above it: runs the case here
// when it is a child of the folder (false), or tells whether a thread of
// this process can reach it below. A case the process cannot reach ends it
// with an error, rather than with nothing run.
bool reaches_target(pym_run_record_ *folder) {
    pym_suite_ *s = folder->tc->suite;
    bool reachable = false;
    for (pym_test_case_ *c = first_child(folder->tc); c; c = next_sibling(c)) {
        if (c->target) {
            run_case(folder, c, PYM_TYPE_BASIC, static_cast<uint16_t>(s->seq),
                     static_cast<uint16_t>(s->proc_num));
            return false;
        }
        reachable = reachable || (c->on_path && !in_child_process(folder, c));
    }
    if (reachable) return true;
    std::printf("PYM ERROR: the case this process was started for is not a child of %s\n",
                joined_path(folder->tc, ':', false).c_str());
    s->lost_target.store(true);
    folder->failed.store(true);
    return false;
}

}  // namespace

void run_concurrent_children(pym_run_record_ *folder, uint32_t types) {
    if (!(types & PYM_TYPE_BASIC)) return;
    pym_suite_ *s = folder->tc->suite;
    if (s->proc_num != 0 && !folder->tc->selected && !reaches_target(folder)) return;
    ResultSegment segment;
    if (const size_t slots = slots_needed(folder)) segment.create(slots);
    pym_syncvar_ *sv = pym_syncvar_alloc(0, 0);
    if (!sv) {
        std::printf("PYM: cannot allocate the folder's sync variable\n");
        folder->failed.store(true);
        return;
    }
    const bool counted = folder->tc->selected;
    int slot = 0;
    for (pym_test_case_ *c = first_child(folder->tc); c; c = next_sibling(c)) {
        if (!runs_child(c)) continue;
        const uint16_t count = counted ? c->seq_count : 1;
        const int first_slot = c->remote ? -1 : slot;
        if (!c->remote) slot += group_size(c);
        if (count == 1) {
            // A group that could not start fully leaves its case unrun.
            if (spawn_test_threads(folder, c, sv, &segment, 0, first_slot) != 0) folder->failed.store(true);
        } else {
            start_sequencer(folder, c, sv, &segment, count, first_slot);
        }
    }
    pym_syncvar_wait(sv, 0);
    pym_syncvar_free(sv);
}

}  // namespace pym
