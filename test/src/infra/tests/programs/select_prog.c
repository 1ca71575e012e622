/* Selection, help and types; every case sits at the top level beside "all":
 *   f1 / leafx, leaf     (basic; exact names win over prefixes)
 *        deep / deeper   (a third level for the help depth)
 *   f2 / perf1           (performance)
 *        {explicit}      (run only when named)
 *   extra                (basic, a sequence of 2)   */
#include "prog.h"

static int runs;

static void count_run(void) {
    ++runs;
    pym_check(runs > 0);
}

static void say_name(void) {
    pym_check(1);
    pym_check(1, "never printed");
    printf("ran %s\n", pym_get_test_case_name());
}

void build_suite(pym_suite *s) {
    pym_test_case *f1 = pym_create_test_folder(s, NULL, "f1", "First folder");
    pym_create_test_case(s, f1, "leafx", "Created first", say_name, PYM_TYPE_BASIC);
    pym_create_test_case(s, f1, "leaf", "Counts its runs", count_run, PYM_TYPE_BASIC);
    pym_test_case *deep = pym_create_test_folder(s, f1, "deep", "Third level");
    pym_create_test_case(s, deep, "deeper", "Below it", say_name, PYM_TYPE_BASIC);
    pym_test_case *f2 = pym_create_test_folder(s, NULL, "f2", "Second folder");
    pym_create_test_case(s, f2, "perf1", "A performance case", say_name, PYM_TYPE_PERF);
    pym_create_test_case(s, f2, "explicit", "Runs when named", say_name, PYM_TYPE_EXPLICIT);
    pym_test_case *extra =
        pym_create_test_case(s, NULL, "extra", "Top-level leaf", say_name, PYM_TYPE_BASIC);
    pym_seq_set_count(extra, 2);
}

void after_run(void) { printf("runs=%d\n", runs); }
