/* Thread groups of concurrent folders. Bodies note who ran them; after_run
 * prints the notes sorted, as the threads end in any order.
 *   mt (multi-task)  / two (2 threads), three (3 threads)
 *   mtseq (multi-task) / seq (a sequence of 3)
 *   plain / a, b     (for -T)
 *   hook (multi-task, the third thread creation fails) / three (3 threads)
 *   failing (multi-task) / bad (2 threads, each asserts)
 *   seg (multi-task) / look (looks for its folder's result segment)
 *   texit (multi-task) / exits (2 threads, pthread_exit), stays, helpers
 *   tcancel (multi-task) / stays, inner (2 threads) / cancels (cancels its thread) */
#include "prog.h"

#include <qel/qel_thread.h>

#include <dirent.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_NOTES 64

static pthread_mutex_t notes_mutex = PTHREAD_MUTEX_INITIALIZER;
static char notes[MAX_NOTES][96];
static int note_count;

static void thread_comm(char *buf, size_t size) {
    buf[0] = '\0';
    FILE *f = fopen("/proc/thread-self/comm", "r");
    if (!f) return;
    if (fgets(buf, (int)size, f)) buf[strcspn(buf, "\n")] = '\0';
    fclose(f);
}

/* 1 when a thread of this process has that name. */
static int thread_named(const char *name) {
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    int found = 0;
    struct dirent *e;
    while (!found && (e = readdir(d)) != NULL) {
        char path[300], comm[32] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        FILE *f = fopen(path, "r");
        if (!f) continue;
        if (fgets(comm, sizeof comm, f)) comm[strcspn(comm, "\n")] = '\0';
        fclose(f);
        found = strcmp(comm, name) == 0;
    }
    closedir(d);
    return found;
}

static void note(void) {
    char comm[32];
    thread_comm(comm, sizeof comm);
    const int sequencer = thread_named("PYM Test Sequen");
    pthread_mutex_lock(&notes_mutex);
    if (note_count < MAX_NOTES)
        snprintf(notes[note_count++], sizeof notes[0],
                 "%s task=%d parent_task=%d comm=%s sequencer=%d", pym_get_test_case_name(),
                 pym_get_task_number(), pym_get_parent_task_number(), comm, sequencer);
    pthread_mutex_unlock(&notes_mutex);
    pym_check(1);
}

/* An assert in a spawned thread ends that thread's case only. */
static void bad(void) {
    pym_assert(pym_get_task_number() == 0, "in a spawned thread");
    printf("not reached\n");
}

/* Fails every thread creation from the n-th on while armed. */
static int fail_from = -1;
static int creations;

static int create_hook(pthread_t *tid, const char *name, qel_thread_attr *attr,
                       qel_thread_record *rec) {
    (void)name;
    if (fail_from >= 0 && ++creations >= fail_from) return 11;
    pthread_t local;
    return pthread_create(tid ? tid : &local, attr ? attr->posix_attr : NULL, qel_thread_start,
                          rec);
}

static void arm_hook(void) {
    creations = 0;
    fail_from = 3;
}
static void disarm_hook(void) { fail_from = -1; }

/* The folder's result segment is "pym_res.<pid>.<n>" under any root. */
static void look(void) {
    char prefix[64];
    snprintf(prefix, sizeof prefix, "pym_res.%d.", (int)getpid());
    int found = 0;
    DIR *d = opendir("/dev/shm");
    struct dirent *e;
    while (d && (e = readdir(d)) != NULL) found |= strstr(e->d_name, prefix) != NULL;
    if (d) closedir(d);
    printf("result segment while the threads run: %s\n", found ? "yes" : "no");
    pym_check(found);
}

/* A case whose thread ends inside it: the others of its folder run on. */
static void exits(void) {
    note();
    pthread_exit(NULL);
}

static void cancels(void) {
    note();
    pthread_cancel(pthread_self());
    pthread_testcancel();
    printf("not reached\n");
}

/* Threads that a case starts may end as they like. */
static void *helper_exits(void *arg) {
    (void)arg;
    pthread_exit(NULL);
}

static void *helper_waits(void *arg) {
    for (;;) pause();
    return arg;
}

static void helpers(void) {
    pthread_t t;
    void *res = NULL;
    pym_check(pthread_create(&t, NULL, helper_exits, NULL) == 0);
    pym_check(pthread_join(t, &res) == 0 && res == NULL);
    pym_check(pthread_create(&t, NULL, helper_waits, NULL) == 0);
    pym_check(pthread_cancel(t) == 0);
    pym_check(pthread_join(t, &res) == 0 && res == PTHREAD_CANCELED);
    note();
}

static int compare(const void *a, const void *b) { return strcmp(a, b); }

void build_suite(pym_suite *s) {
    qel_thread_set_create_fn(create_hook);

    pym_test_case *mt = pym_create_test_folder(s, NULL, "mt", "Multi-task folder");
    pym_multi_task_enable(mt);
    pym_multi_task_set_count(pym_create_test_case(s, mt, "two", "Two threads", note, 1), 2);
    pym_multi_task_set_count(pym_create_test_case(s, mt, "three", "Three threads", note, 1), 3);

    pym_test_case *mtseq = pym_create_test_folder(s, NULL, "mtseq", "A sequence in threads");
    pym_multi_task_enable(mtseq);
    pym_seq_set_count(pym_create_test_case(s, mtseq, "seq", "Three in a row", note, 1), 3);

    pym_test_case *plain = pym_create_test_folder(s, NULL, "plain", "For -T");
    pym_create_test_case(s, plain, "a", "First", note, 1);
    pym_create_test_case(s, plain, "b", "Second", note, 1);

    pym_test_case *hook = pym_create_test_folder(s, NULL, "hook", "A group that cannot start");
    pym_multi_task_enable(hook);
    pym_add_fixture(hook, arm_hook, disarm_hook);
    pym_multi_task_set_count(pym_create_test_case(s, hook, "three", "Three threads", note, 1), 3);

    pym_test_case *failing = pym_create_test_folder(s, NULL, "failing", "Failures in threads");
    pym_multi_task_enable(failing);
    pym_multi_task_set_count(pym_create_test_case(s, failing, "bad", "Fails", bad, 1), 2);

    pym_test_case *seg = pym_create_test_folder(s, NULL, "seg", "Threads only");
    pym_multi_task_enable(seg);
    pym_create_test_case(s, seg, "look", "Looks for the result segment", look, 1);

    pym_test_case *texit = pym_create_test_folder(s, NULL, "texit", "Threads that end in a case");
    pym_multi_task_enable(texit);
    pym_multi_task_set_count(pym_create_test_case(s, texit, "exits", "pthread_exit", exits, 1), 2);
    pym_create_test_case(s, texit, "stays", "Passes", note, 1);
    pym_create_test_case(s, texit, "helpers", "Its helper threads end", helpers, 1);

    /* Cancelled below a plain folder of the thread: both cases end with it. */
    pym_test_case *tcancel = pym_create_test_folder(s, NULL, "tcancel", "Threads cancelled in a case");
    pym_multi_task_enable(tcancel);
    pym_test_case *inner = pym_create_test_folder(s, tcancel, "inner", "Runs the case in its thread");
    pym_multi_task_set_count(inner, 2);
    pym_create_test_case(s, inner, "cancels", "Cancels its own thread", cancels, 1);
    pym_create_test_case(s, tcancel, "stays", "Passes", note, 1);
}

void after_run(void) {
    qsort(notes, (size_t)note_count, sizeof notes[0], compare);
    for (int i = 0; i < note_count; ++i) printf("%s\n", notes[i]);
}
