/* Performance figures and the comparison of two samples. Each sample takes
 * 100 ms: a 90 ms sleep, then a short spin to the exact millisecond. The counts
 * differ from their limits by far more than a busy machine can stretch one
 * sample, so each comparison comes out the same however the samples ran. */
#include "prog.h"

static void take_100ms(void) {
    uint64_t start = pym_get_time();
    pym_sleep(90);
    while (pym_get_time() - start < 100) {
    }
}

static void sample(const char *desc, const char *set, int flag, uint64_t count) {
    pym_start_pds(desc, set, flag);
    take_100ms();
    pym_stop_perf("ops", count);
}

static void instant(void) {
    pym_start_perf("instant");
    pym_stop_perf("ops", 1000);
    pym_start_perf(NULL);
    pym_stop_perf("none", 0);
    pym_stop_perf("ops", 1);
}

static void faster(void) {
    sample("reference", "faster", 0, 1000);
    sample("alternative", "faster", 10, 3000);
    printf("logged=%d\n", pym_error_logged());
}

static void slower(void) {
    sample("reference", "slower", 0, 1000);
    sample("alternative", "slower", -50, 950);
    printf("logged=%d\n", pym_error_logged());
}

static void zero_ref(void) {
    pym_start_pds("reference", "zero", 0);
    pym_stop_perf("ops", 0);
    pym_start_pds("alternative", "zero", 5);
    pym_stop_perf("ops", 100);
    pym_start_pds("third", "zero", 5);
    pym_stop_perf("ops", 100);
}

void build_suite(pym_suite *s) {
    pym_create_test_case(s, NULL, "instant", "Figures under 2 ms", instant, PYM_TYPE_PERF);
    pym_create_test_case(s, NULL, "faster", "Alternative three times faster, 10 % allowed", faster,
                         PYM_TYPE_PERF);
    pym_create_test_case(s, NULL, "slower", "Alternative 5 % slower, 50 % allowed", slower,
                         PYM_TYPE_PERF);
    pym_create_test_case(s, NULL, "zero", "A reference without operations", zero_ref,
                         PYM_TYPE_PERF);
}

void after_run(void) {}
