/* A multi-process folder whose cases run on the node named by the
 * environment variable PYM_TEST_AGENT ("127.0.0.1:PORT"), node number 4.
 * The bodies run in the process the agent starts; what they check shows in
 * the result that comes back.
 *   rm (multi-process) / fields, fail, again, hold, failterm
 * hold is started by a test's own request: it waits for the test's byte on
 * the loopback port the variable "port" names. */
#include "prog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* What the request carried reaches the child's command line. */
static void fields(void) {
    pym_check(pym_get_node_num() == 4);
    pym_check(pym_get_fork_task_number() == 1);
    pym_check(pym_process_get_spawn_count() == 1);
    pym_check(strcmp(pym_get_str_var("k", NULL, ""), "v") == 0);
}

static void fails(void) {
    pym_check(1);
    pym_check(1 == 2, "on the node");
}

/* Asks for a restart once, then to end. */
static void again(void) {
    if (pym_process_get_spawn_count() == 1) pym_process_exit(PYM_EXIT_RESTART);
    pym_process_exit(PYM_EXIT_TERMINATE);
}

static void terminates(void) { pym_process_exit(PYM_EXIT_TERMINATE); }

static void hold(void) {
    const int port = (int)pym_get_int_var("port", "the test's loopback port", 0);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {0};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pym_assert(connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0);
    const struct timeval bound = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char c = 0;
    pym_check(recv(fd, &c, 1, 0) == 1 && c == 'x', "released by the test");
    close(fd);
}

void build_suite(pym_suite *s) {
    pym_test_case *rm = pym_create_test_folder(s, NULL, "rm", "Remote cases");
    pym_multi_process_enable(rm);
    const char *agent = getenv("PYM_TEST_AGENT");
    pym_test_case *cases[] = {
        pym_create_test_case(s, rm, "fields", "Sees what the request said", fields, 1),
        pym_create_test_case(s, rm, "fail", "Fails once", fails, 1),
        pym_create_test_case(s, rm, "again", "Restarts once", again, 1),
        pym_create_test_case(s, rm, "hold", "Waits for the test", hold, 1),
        pym_create_test_case(s, rm, "failterm", "Fails, then asks to end", fails, 1),
    };
    /* failterm fails, then its teardown asks to end. */
    pym_add_fixture(cases[4], NULL, terminates);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (agent && pym_set_node(cases[i], agent) != 0) printf("bad agent address %s\n", agent);
        pym_set_node_num(cases[i], 4);
    }
}

void after_run(void) {}
