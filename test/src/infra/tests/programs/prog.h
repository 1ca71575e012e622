/* Test programs: each defines build_suite; prog_main.c runs it with the
 * command line and exits with pym_run's code. */
#ifndef PYM_TEST_PROG_H
#define PYM_TEST_PROG_H

#include <pym/pym.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

void build_suite(pym_suite *suite);
/* The command line of main. */
extern int prog_argc;
extern char **prog_argv;
/* Called after pym_run, before the suite is destroyed. */
void after_run(void);

#endif
