/* The expected-event checker inside test cases: what a failed dispatch logs
 * and where. Events print as "ev <letter>" so that the output holds anywhere.
 *   evc / pass, mismatch, timeout, idle, nothing */
#include "prog.h"

static char *letter_text(const pym_evc_event *e, char *buf, size_t size) {
    snprintf(buf, size, "ev %c", e->length ? *(const char *)e->val : '-');
    return buf;
}

static pym_evc *evc;
static pym_evc_queue *qa, *qb;
static char letters[] = "AB";
static pym_evc_event ev_a = {1, 1, &letters[0]};
static pym_evc_event ev_b = {2, 1, &letters[1]};

static void make(void) {
    pym_assert(pym_evc_create(&evc, "chk", 0) == 0);
    pym_assert(pym_evc_queue_create(&qa, evc, "a", NULL, letter_text) == 0);
    pym_assert(pym_evc_queue_create(&qb, evc, "b", NULL, letter_text) == 0);
}

static void unmake(void) { pym_check(pym_evc_destroy(&evc) == 0); }

static void passes(void) {
    pym_check(pym_evc_queue_expect(qa, &ev_a, 2) == 0);
    pym_check(pym_evc_queue_expect(qb, &ev_b, 1) == 0);
    pym_check(pym_evc_queue_submit("chk", "a", &ev_a) == 0);
    pym_check(pym_evc_queue_submit("chk", "b", &ev_b) == 0);
    pym_check(pym_evc_queue_submit("chk", "a", &ev_a) == 0);
    pym_check(pym_evc_dispatch(evc, 5000) == 0);
    pym_check_ok();
}

static void submit_b_to_a(void) {
    printf("submit rc=0x%x\n", pym_evc_queue_submit("chk", "a", &ev_b));
}

/* Logged at the submitter's place. */
static void mismatch(void) {
    pym_check(pym_evc_queue_expect(qa, &ev_a, 1) == 0);
    submit_b_to_a();
    printf("dispatch rc=0x%x\n", pym_evc_dispatch(evc, 5000));
}

/* Logged at the dispatcher's place. */
static void timeout(void) {
    pym_check(pym_evc_queue_expect(qa, &ev_a, 1) == 0);
    printf("dispatch rc=0x%x\n", pym_evc_dispatch(evc, 20));
}

/* A queue that expected nothing but the timeout. */
static void idle(void) {
    submit_b_to_a();
    printf("dispatch rc=0x%x\n", pym_evc_dispatch(evc, 5000));
}

/* A queue already satisfied, while another still waits. */
static void nothing(void) {
    pym_check(pym_evc_queue_expect(qa, &ev_a, 1) == 0);
    pym_check(pym_evc_queue_expect(qb, &ev_b, 1) == 0);
    pym_check(pym_evc_queue_submit("chk", "b", &ev_b) == 0);
    printf("submit rc=0x%x\n", pym_evc_queue_submit("chk", "b", &ev_b));
    printf("dispatch rc=0x%x\n", pym_evc_dispatch(evc, 5000));
}

void build_suite(pym_suite *s) {
    pym_test_case *f = pym_create_test_folder(s, NULL, "evc", "Event checker");
    pym_add_fixture(f, make, unmake);
    pym_create_test_case(s, f, "pass", "Every event as expected", passes, 1);
    pym_create_test_case(s, f, "mismatch", "A wrong event", mismatch, 1);
    pym_create_test_case(s, f, "timeout", "A missing event", timeout, 1);
    pym_create_test_case(s, f, "idle", "An event on an idle queue", idle, 1);
    pym_create_test_case(s, f, "nothing", "An event past a satisfied queue", nothing, 1);
}

void after_run(void) {}
