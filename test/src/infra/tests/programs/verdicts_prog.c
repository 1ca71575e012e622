/* Verdicts, counters and how failures end a phase or the run. */
#include "prog.h"

#include <pthread.h>

/* The format and its argument give the failure text "arithmetic is off"; the print after it shows
   up only if a failed check returns to the body. */
static void fails(void) {
    pym_check(1 + 1 == 3, "arithmetic is %s", "off");
    printf("not reached\n");
}

static void passes(void) {
    pym_check(1);
    pym_check(2 > 1);
}

/* The expectation has to be declared before the check, since nothing after the failed check is
   meant to run. */
static void xf_fails(void) {
    pym_expect_failure();
    pym_check(0);
    printf("not reached\n");
}

static void xf_passes(void) { pym_expect_failure(); }

/* Differs from xf_passes only by the catch call, so a different verdict between the two comes from
   that flag. */
static void xf_catch_passes(void) {
    pym_expect_failure();
    pym_catch_unexpected_success();
}

/* Sets the catch flag without expecting a failure, then fails. It is used both inside a folder and
   at the top level. */
static void catch_fails(void) {
    pym_catch_unexpected_success();
    pym_fail("fails with the catch flag");
}

/* Unlike a failed check in fails, a logged error lets the body go on, and the print then reports
   whether the error was noted. */
static void logs(void) {
    pym_log_error("an error of %d", 7);
    printf("logged=%d\n", pym_error_logged());
}

static void asserts(void) {
    pym_check(1);
    pym_assert(0 == 1, "stops the run");
    printf("not reached\n");
}

static void passes_early(void) {
    pym_pass();
    printf("not reached\n");
}

static void make_cookie(void) { pym_create_cookie(4); }
static void drop_cookie(void) { pym_destroy_cookie(); }

/* Takes the case's token as its thread argument and must set it before the first check, so that
   its one passing and two failing checkpoints count for that case. Here a failure returns to the
   caller, so the thread reaches the line that clears the token. */
static void *helper(void *token) {
    pym_set_thread_token(token);
    pym_check(1);
    pym_check(2 == 3, "on the helper thread");
    pym_assert(0, "an assert returns here too");
    printf("helper goes on\n");
    pym_set_thread_token(NULL);
    return NULL;
}

static void token_body(void) {
    pthread_t t;
    pym_check(pym_get_thread_token() != NULL);
    pthread_create(&t, NULL, helper, pym_get_thread_token());
    /* The join keeps the case open until the helper has made its last check, and puts "helper goes
       on" before "body goes on". */
    pthread_join(t, NULL);
    printf("body goes on\n");
}

static void outside(void) {
    /* No record on this thread. */
    pym_check(0, "from nowhere");
    pym_log_error("nowhere");
    /* Asks for the name and the error state on a thread that was given no token, after a failed
       check and a logged error there. */
    printf("name=%s logged=%d\n", pym_get_test_case_name(), pym_error_logged());
}

static void *outside_thread(void *arg) {
    (void)arg;
    outside();
    return NULL;
}

/* The counterpart of token_body: it passes NULL instead of a token, so the new thread's failures
   have no case to belong to. */
static void no_token_body(void) {
    pthread_t t;
    pthread_create(&t, NULL, outside_thread, NULL);
    pthread_join(t, NULL);
}

static void exits0(void) { exit(0); }
static void exits7(void) { exit(7); }

/* A run inside a case, then an exit(0): the outer run still catches it. */
static void inner_passes(void) { printf("inner case ran\n"); }

static void nested_then_exit0(void) {
    pym_suite *inner = NULL;
    pym_check(pym_create(&inner) == 0);
    pym_create_test_case(inner, NULL, "inner", "Passes", inner_passes, 1);
    /* Writable arrays, because argv holds plain char pointers. The count passed to pym_run is 3
       and leaves out the closing NULL. */
    char prog[] = "inner", path[] = "inner", quiet[] = "-q";
    char *argv[] = {prog, quiet, path, NULL};
    pym_check(pym_run(3, argv, inner) == 0);
    /* The inner suite is finished and destroyed before the exit, so only the outer run is still
       open when exit(0) comes. */
    pym_destroy(&inner);
    exit(0);
}

/* The child of a fork inside a case ends as it likes. */
static void fork_child_exits0(void) {
    /* fork copies unwritten stdio output into the child, whose exit would flush it too and print
       those lines twice. */
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) exit(0);
    int status = -1;
    pym_check(waitpid(pid, &status, 0) == pid);
    /* WEXITSTATUS has a meaning only when WIFEXITED is true, so the order of the two tests
       matters. */
    pym_check(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void terminates(void) { pym_process_exit(PYM_EXIT_TERMINATE); }

/* Ends the main thread, or the program without its exit handlers. */
static void ends_main_thread(void) { pthread_exit(NULL); }
static void cancels_main_thread(void) {
    /* This only requests the cancellation; with the default deferred type it takes effect at a
       cancellation point, which the next call provides. */
    pthread_cancel(pthread_self());
    pthread_testcancel();
}
/* quick_exit runs handlers registered with at_quick_exit but none registered with atexit, so this
   end takes another way out than exits0. */
static void quick_exits0(void) { quick_exit(0); }

void build_suite(pym_suite *s) {
    pym_test_case *ff = pym_create_test_folder(s, NULL, "folder_fail", "One failing leaf");
    pym_create_test_case(s, ff, "fails", "Fails a checkpoint", fails, 1);

    pym_test_case *xf = pym_create_test_folder(s, NULL, "expect", "Expected failures");
    pym_create_test_case(s, xf, "xf_fails", "Fails as expected", xf_fails, 1);
    pym_create_test_case(s, xf, "xf_passes", "Does not fail", xf_passes, 1);
    pym_create_test_case(s, xf, "xf_catch_passes", "Caught", xf_catch_passes, 1);
    pym_create_test_case(s, xf, "catch_fails", "Catch flag alone", catch_fails, 1);

    /* At the top level no folder's verdict fails the run for it. */
    pym_create_test_case(s, NULL, "catch_alone", "Catch flag alone, outside a folder", catch_fails, 1);

    pym_test_case *ex = pym_create_test_folder(s, NULL, "exits", "An exit(0) between two cases");
    pym_create_test_case(s, ex, "a", "Passes", passes, 1);
    pym_create_test_case(s, ex, "b", "Exits with 0", exits0, 1);
    /* Would fail if it ran. Should the exit(0) of b become the program's own status, this failure
       would go unseen. */
    pym_create_test_case(s, ex, "c", "Fails", fails, 1);
    pym_create_test_case(s, NULL, "exit7", "Exits with 7", exits7, 1);
    pym_create_test_case(s, NULL, "nested", "A run inside a case, then exit(0)", nested_then_exit0, 1);
    pym_test_case *fk = pym_create_test_folder(s, NULL, "fork", "A child of a case exits with 0");
    pym_create_test_case(s, fk, "a", "Forks", fork_child_exits0, 1);
    pym_create_test_case(s, fk, "b", "Passes", passes, 1);
    pym_create_test_case(s, NULL, "term", "Asks to end, outside a child", terminates, 1);
    /* The failure of a is on record before b ends the main thread, while c is still waiting to
       run. */
    pym_test_case *pe = pym_create_test_folder(s, NULL, "pthread_exit", "A failure, then the main thread ends");
    pym_create_test_case(s, pe, "a", "Fails", fails, 1);
    pym_create_test_case(s, pe, "b", "Ends the main thread", ends_main_thread, 1);
    pym_create_test_case(s, pe, "c", "Passes", passes, 1);
    pym_create_test_case(s, NULL, "quick_exit", "quick_exit(0)", quick_exits0, 1);
    pym_create_test_case(s, NULL, "cancel", "Cancels the main thread", cancels_main_thread, 1);

    pym_create_test_case(s, NULL, "log_error", "Logs an error", logs, 1);
    pym_create_test_case(s, NULL, "pass_early", "pym_pass", passes_early, 1);

    /* Same shape as "stop" below, but the first case fails a check instead of an assert, so here
       the second case runs. */
    pym_test_case *next = pym_create_test_folder(s, NULL, "next", "A failure, then a pass");
    pym_create_test_case(s, next, "first", "Fails", fails, 1);
    pym_create_test_case(s, next, "second", "Passes", passes, 1);

    pym_test_case *stop = pym_create_test_folder(s, NULL, "stop", "An assert stops the run");
    /* The folder's setup has made a cookie by the time "first" asserts, so a teardown is still due
       when the run stops. */
    pym_add_fixture(stop, make_cookie, drop_cookie);
    pym_create_test_case(s, stop, "first", "Asserts", asserts, 1);
    pym_create_test_case(s, stop, "second", "Not run", passes, 1);

    pym_create_test_case(s, NULL, "token", "Checks on a helper thread", token_body, 1);
    pym_create_test_case(s, NULL, "no_token", "Checks without a record", no_token_body, 1);
}

void after_run(void) {}
