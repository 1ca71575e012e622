/*
 * Saves the command line before build_suite can read it, runs the suite and returns its code, or
 * 99 if creation fails.
 */
#include "prog.h"

int prog_argc;
char **prog_argv;

int main(int argc, char **argv) {
    prog_argc = argc;
    prog_argv = argv;
    pym_suite *suite = NULL;
    if (pym_create(&suite) != 0) return 99;
    build_suite(suite);
    int rc = pym_run(argc, argv, suite);
    after_run();
    pym_destroy(&suite);
    return rc;
}
