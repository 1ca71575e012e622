/* A multi-process folder whose one case runs on the node named by the
 * environment variable PYM_TEST_AGENT ("127.0.0.1:PORT").
 *   rm (multi-process) / r (remote, node number 4) */
#include "prog.h"

#include <stdlib.h>

static void not_here(void) { printf("ran locally\n"); }

void build_suite(pym_suite *s) {
    pym_test_case *rm = pym_create_test_folder(s, NULL, "rm", "Remote cases");
    pym_multi_process_enable(rm);
    pym_test_case *r = pym_create_test_case(s, rm, "r", "On the agent's node", not_here, 1);
    const char *agent = getenv("PYM_TEST_AGENT");
    if (agent && pym_set_node(r, agent) != 0) printf("bad agent address %s\n", agent);
    pym_set_node_num(r, 4);
}

void after_run(void) {}
