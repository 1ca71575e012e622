#include "prog.h"

int main(int argc, char **argv) {
    pym_suite *suite = NULL;
    if (pym_create(&suite) != 0) return 99;
    build_suite(suite);
    int rc = pym_run(argc, argv, suite);
    after_run();
    pym_destroy(&suite);
    return rc;
}
