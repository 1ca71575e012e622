/* Fixtures, fixture variables and cookies. Fixtures print their names. */
#include "prog.h"

/* Gives each fixture its own line of output, so the order of the printed lines is the order in
   which setups, bodies and teardowns ran. */
#define SAY(fn, text) \
    static void fn(void) { printf("%s\n", text); }

SAY(s1, "setup 1")
SAY(s2, "setup 2")
SAY(t1, "teardown 1")
SAY(t2, "teardown 2")
SAY(t3, "teardown 3")
SAY(t8, "teardown 8")
SAY(body, "body")

static void s3_fails(void) { pym_fail("setup 3 fails"); }

/* Static storage: pym_set receives their addresses, which must stay valid after the setup has
   returned. */
static int a = 1, b = 2;

static void set_two(void) {
    pym_set("a", &a);
    pym_set("b", &b);
}

/* Undoes set_two key by key; the "leftover" case pairs set_two with no teardown, so there both
   keys stay set. */
static void unset_two(void) {
    pym_set("a", NULL);
    pym_set("b", NULL);
}

/* Sets one key to two different addresses with no NULL between them. */
static void twice(void) {
    pym_set("a", &a);
    pym_set("a", &b);
}

static void make_cookie(void) {
    int *c = pym_create_cookie(sizeof(int));
    *c = 41;
}

static void drop_cookie(void) { pym_destroy_cookie(); }

static void read_cookie(void) {
    int *c = pym_get_cookie();
    /* 41 comes from make_cookie, 42 from an earlier read_cookie. If read1 and read2 share one
       cookie, read1 prints after finding 41 and read2 finds 42; with a fresh cookie read2 finds 41
       again. */
    pym_check(*c == 41 || *c == 42, "cookie holds %d", *c);
    *c = 42;
    printf("cookie=%d\n", *c);
}

static void cookie_again(void) { pym_create_cookie(8); }

static void get_vars(void) {
    pym_check(*(int *)pym_get("a", 1) == 1);
    pym_check(pym_get("nothing", 0) == NULL);
    /* This name is set nowhere, and 1 is passed where the lookup of "nothing" passes 0. It comes
       last, so both checks above have run whatever this call does. */
    pym_get("missing", 1);
}

void build_suite(pym_suite *s) {
    pym_test_case *eight = pym_create_test_case(s, NULL, "eight", "Eight pairs", body, 1);
    for (int i = 0; i < 7; ++i) pym_add_fixture(eight, s1, t1);
    /* The eighth pair, after seven of s1 and t1. Its teardown text differs from that of the next
       pair, so the output tells the two apart. */
    pym_add_fixture(eight, s2, t8);
    pym_add_fixture(eight, s2, t2); /* a ninth */
    pym_add_fixture(eight, NULL, NULL);

    pym_test_case *third = pym_create_test_case(s, NULL, "third", "Third setup fails", body, 1);
    pym_add_fixture(third, s1, t1);
    pym_add_fixture(third, s2, t2);
    /* Added last, so two good setups stand before the failing one, and the three teardown texts
       show which of them ran. */
    pym_add_fixture(third, s3_fails, t3);

    pym_test_case *nulls = pym_create_test_case(s, NULL, "nullsetup", "Null setup", body, 1);
    pym_add_fixture(nulls, s1, t1);
    pym_add_fixture(nulls, NULL, t2);

    pym_test_case *left = pym_create_test_case(s, NULL, "leftover", "Variables left", body, 1);
    pym_add_fixture(left, set_two, NULL);

    pym_test_case *dup = pym_create_test_case(s, NULL, "twice", "A key set twice", body, 1);
    pym_add_fixture(dup, twice, NULL);

    pym_test_case *vars = pym_create_test_folder(s, NULL, "vars", "Variables up the chain");
    pym_add_fixture(vars, set_two, unset_two);
    pym_create_test_case(s, vars, "get", "Reads the folder's variables", get_vars, 1);

    pym_test_case *cookie = pym_create_test_folder(s, NULL, "cookie", "A folder cookie");
    pym_add_fixture(cookie, make_cookie, drop_cookie);
    pym_test_case *sub = pym_create_test_folder(s, cookie, "sub", "Below the folder");
    pym_create_test_case(s, sub, "read1", "Reads the cookie", read_cookie, 1);
    pym_create_test_case(s, sub, "read2", "Reads it again", read_cookie, 1);
    pym_create_test_case(s, cookie, "again", "Creates a second", cookie_again, 1);

    pym_multi_process_enable(eight);
}

void after_run(void) {}
