/* Children in processes of their own; the program re-executes itself. Run
 * in a private mount namespace with its own /dev/shm, so after_run lists
 * every segment left behind.
 *   mp (multi-process) / pass, fail, exit0, restart, term, kill, segv, garbage, many,
 *                         seq (x2)
 *   two (multi-process) / a (2 tasks), b (3 tasks)     (for -trace-forks)
 *   mtp (multi-task) / pass                              (for -P)
 *   plant / first (plants the folder's segment name), mp2 (multi-process) / pass
 *   nest (multi-process) / inner (multi-process) / pass  (a child cannot fork)
 *   outer / lost (multi-process) / x   (in a child the two folders trade modes, so
 *                                        the child's case is not where it looks)
 *   inj / inject (a value with blanks), mpi (multi-process) / pass
 *   vrace (multi-task) / inject, read (3 tasks), spawn (multi-process) / pass (3 tasks) */
#include "prog.h"

#include <qel/qel_shm.h>

#include <dirent.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

static void passes(void) {
    pym_check(1);
    pym_check(2 > 1);
}

static void fails(void) { pym_check(1 == 2, "in a child"); }

static void exits0(void) { exit(0); }

static void restarts(void) {
    printf("spawn count %d\n", pym_process_get_spawn_count());
    if (pym_process_get_spawn_count() == 1) pym_process_exit(PYM_EXIT_RESTART);
    pym_check(pym_process_exit(7) == 22);
}

static void terminates(void) { pym_process_exit(PYM_EXIT_TERMINATE); }

static void killed(void) { kill(getpid(), SIGKILL); }

/* Without a core file and past any sanitizer's handler: a plain death. */
static void segv(void) {
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
}

static const char *arg_after(const char *option) {
    for (int i = 1; i + 1 < prog_argc; ++i)
        if (strcmp(prog_argv[i], option) == 0) return prog_argv[i + 1];
    return NULL;
}

/* Fills the slot with figures and a summary that claims more bytes than
 * there are, entries running off its end, and leaves before pym_run can
 * write the slot itself. */
static void garbage(void) {
    const char *name = arg_after("-shm_res");
    const char *slot = arg_after("-shm_results_slot_id");
    qel_shm_segment seg = {0};
    int existed = 0;
    pym_assert(name && slot && qel_shm_open(name, 0, &seg, &existed) == 0);
    pym_results_slot *s = (pym_results_slot *)seg.addr + atoi(slot);
    s->executed = 1;
    s->failed = 1;
    s->checkpoints = 0;
    s->summary_len = 0xFFFFFFFFu;
    memset(s->summary, 7, sizeof s->summary);
    fflush(stdout);
    _exit(0);
}

static void many(void) {
    for (int i = 0; i < 40; ++i) pym_log_error("error %d", i);
    pym_fail("and a failure");
}

/* The first segment this process makes will have this name. */
static void planted_path(char *path, size_t size) {
    snprintf(path, size, "/dev/shm/pymt.pym_res.%d.1", (int)getpid());
}

static void plant(void) {
    char path[128];
    planted_path(path, sizeof path);
    pym_check(mkdir(path, 0700) == 0);
}

/* Folder fixtures run again in the child on the path: only the planter removes. */
static void unplant(void) {
    if (pym_get_fork_task_number() != 0) return;
    char path[128];
    planted_path(path, sizeof path);
    pym_check(rmdir(path) == 0);
}

/* A value with blanks would reach the child's command line as options. */
static void inject_blank(void) {
    pym_wb_inject_nvp("a=1:note=see -x 3 mp ok:b=2");
    printf("a=%s note=%s b=%s\n", pym_get_str_var("a", NULL, "none"), pym_get_str_var("note", NULL, "none"),
           pym_get_str_var("b", NULL, "none"));
}

/* Variables change while other threads read them and children are started:
 * the five threads meet first, so that nothing orders what follows. */
static atomic_int arrived;

static void meet(void) {
    if (pym_get_fork_task_number() != 0) return;
    atomic_fetch_add(&arrived, 1);
    for (int i = 0; i < 10000 && atomic_load(&arrived) < 5; ++i) pym_sleep(1);
}

static void inject_many(void) {
    meet();
    for (int i = 0; i < 200; ++i) {
        char pair[32], name[16];
        snprintf(pair, sizeof pair, "k%d=%d", i, i);
        snprintf(name, sizeof name, "k%d", i);
        pym_wb_inject_nvp(pair);
        pym_check(pym_get_int_var(name, NULL, -1) == i);
    }
}

static void read_vars(void) {
    meet();
    for (int i = 0; i < 500; ++i) pym_check(pym_get_int_var("base", NULL, 0) == 1);
}

static int is_child(void) {
    for (int i = 1; i < prog_argc; ++i)
        if (strcmp(prog_argv[i], "-fork_id") == 0) return 1;
    return 0;
}

static void *terminates_alone(void *arg) {
    (void)arg;
    pym_process_exit(PYM_EXIT_TERMINATE);
    return NULL;
}

/* From a thread of its own, which holds no token. */
static void terminates_from_thread(void) {
    pthread_t t;
    pym_check(pthread_create(&t, NULL, terminates_alone, NULL) == 0);
    pthread_join(t, NULL);
}

static void ends_thread(void) { pthread_exit(NULL); }

/* Expects a failure that has not come when it asks to end. */
static void expects_then_terminates(void) {
    pym_expect_failure();
    pym_process_exit(PYM_EXIT_TERMINATE);
}

/* A multi-process folder that holds one passing case. */
static void multi_process_pass(pym_suite *s, pym_test_case *parent, const char *name) {
    pym_test_case *f = pym_create_test_folder(s, parent, name, "Multi-process");
    pym_multi_process_enable(f);
    pym_create_test_case(s, f, "pass", "Passes", passes, 1);
}

void build_suite(pym_suite *s) {
    pym_test_case *mp = pym_create_test_folder(s, NULL, "mp", "Multi-process folder");
    pym_multi_process_enable(mp);
    pym_create_test_case(s, mp, "pass", "Passes", passes, 1);
    pym_create_test_case(s, mp, "fail", "Fails", fails, 1);
    pym_create_test_case(s, mp, "exit0", "Exits with 0", exits0, 1);
    pym_create_test_case(s, mp, "restart", "Asks for a restart once", restarts, 1);
    pym_create_test_case(s, mp, "term", "Asks to end", terminates, 1);
    pym_create_test_case(s, mp, "kill", "Killed", killed, 1);
    pym_create_test_case(s, mp, "segv", "Dies of SIGSEGV", segv, 1);
    pym_create_test_case(s, mp, "garbage", "Leaves garbage in its slot", garbage, 1);
    pym_create_test_case(s, mp, "many", "More failures than a slot holds", many, 1);
    pym_seq_set_count(pym_create_test_case(s, mp, "seq", "A sequence of 2", passes, 1), 2);

    /* A child that fails t1, then asks to end in t2's body, its teardown or a
     * thread of its own; one that asks to end expecting a failure; or one
     * whose t1 ended its thread in a multi-task folder. */
    pym_test_case *mpterm = pym_create_test_folder(s, NULL, "mpterm", "A terminate after a failure");
    pym_multi_process_enable(mpterm);
    pym_test_case *tb = pym_create_test_folder(s, mpterm, "body", "Terminates in a body");
    pym_create_test_case(s, tb, "t1", "Fails", fails, 1);
    pym_create_test_case(s, tb, "t2", "Asks to end", terminates, 1);
    pym_test_case *tt = pym_create_test_folder(s, mpterm, "teardown", "Terminates in a teardown");
    pym_create_test_case(s, tt, "t1", "Fails", fails, 1);
    pym_add_fixture(pym_create_test_case(s, tt, "t2", "Passes, then asks to end", passes, 1), NULL,
                    terminates);
    pym_test_case *th = pym_create_test_folder(s, mpterm, "thread", "Terminates from a thread");
    pym_create_test_case(s, th, "t1", "Fails", fails, 1);
    pym_create_test_case(s, th, "t2", "Asks to end from a thread", terminates_from_thread, 1);
    pym_test_case *xf = pym_create_test_folder(s, mpterm, "expect", "Terminates expecting a failure");
    pym_create_test_case(s, xf, "t1", "Expects a failure, asks to end", expects_then_terminates, 1);
    pym_test_case *te = pym_create_test_folder(s, mpterm, "tend", "Terminates after a thread ended");
    pym_test_case *ends = pym_create_test_folder(s, te, "ends", "Multi-task");
    pym_multi_task_enable(ends);
    pym_create_test_case(s, ends, "t1", "Ends its thread", ends_thread, 1);
    pym_create_test_case(s, te, "t2", "Asks to end", terminates, 1);

    pym_test_case *two = pym_create_test_folder(s, NULL, "two", "Two groups");
    pym_multi_process_enable(two);
    pym_multi_task_set_count(pym_create_test_case(s, two, "a", "Two tasks", passes, 1), 2);
    pym_multi_task_set_count(pym_create_test_case(s, two, "b", "Three tasks", passes, 1), 3);

    pym_test_case *mtp = pym_create_test_folder(s, NULL, "mtp", "Multi-task, for -P");
    pym_multi_task_enable(mtp);
    pym_create_test_case(s, mtp, "pass", "Passes", passes, 1);

    pym_test_case *pl = pym_create_test_folder(s, NULL, "plant", "A planted segment");
    pym_add_fixture(pl, NULL, unplant);
    pym_create_test_case(s, pl, "first", "Plants", plant, 1);
    multi_process_pass(s, pl, "mp2");

    pym_test_case *nest = pym_create_test_folder(s, NULL, "nest", "Multi-process");
    pym_multi_process_enable(nest);
    multi_process_pass(s, nest, "inner");

    pym_test_case *outer = pym_create_test_folder(s, NULL, "outer", "Plain here");
    pym_test_case *lost = pym_create_test_folder(s, outer, "lost", "Multi-process here");
    pym_multi_process_enable(is_child() ? outer : lost);
    pym_create_test_case(s, lost, "x", "Passes", passes, 1);

    pym_test_case *inj = pym_create_test_folder(s, NULL, "inj", "Injects, then starts a child");
    pym_create_test_case(s, inj, "inject", "Injects blanks", inject_blank, 1);
    multi_process_pass(s, inj, "mpi");

    pym_test_case *vrace = pym_create_test_folder(s, NULL, "vrace", "Variables across threads");
    pym_multi_task_enable(vrace);
    pym_create_test_case(s, vrace, "inject", "Injects", inject_many, 1);
    pym_multi_task_set_count(pym_create_test_case(s, vrace, "read", "Reads", read_vars, 1), 3);
    pym_test_case *spawn = pym_create_test_folder(s, vrace, "spawn", "Children");
    pym_multi_process_enable(spawn);
    pym_add_fixture(spawn, meet, NULL);
    pym_multi_task_set_count(pym_create_test_case(s, spawn, "pass", "Passes", passes, 1), 3);
}

/* In the process the test started: children see their parent's segment. */
void after_run(void) {
    for (int i = 1; i < prog_argc; ++i)
        if (strcmp(prog_argv[i], "-fork_id") == 0) return;
    DIR *d = opendir("/dev/shm");
    if (!d) return;
    struct dirent *e;
    while ((e = readdir(d)) != NULL)
        if (strncmp(e->d_name, "pymt.", 5) == 0) printf("left in /dev/shm: %s\n", e->d_name);
    closedir(d);
}
