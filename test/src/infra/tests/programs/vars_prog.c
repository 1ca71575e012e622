/* Command-line variables. */
#include "prog.h"

#include <string.h>

/* The two literals join into one name whose only other letter is the final x, so a name cut short
   would not match it. */
static const char *const long_name =
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnx";

static void show(void) {
    printf("days=%lld color=%s flag=0x%llX delta=%lld long=%lld\n",
           pym_get_int_var("days", NULL, -1), pym_get_str_var("color", NULL, "none"),
           (unsigned long long)pym_get_int_var("flag", NULL, 0),
           pym_get_int_var("delta", NULL, 0), pym_get_int_var(long_name, NULL, -1));
}

static void inject(void) {
    /* The 4 characters of the prefix and 257 of the value fill 261 of 300 bytes; the initializer
       zeroed the rest, which ends the string. */
    char list[300] = "big=";
    memset(list + 4, 'v', 257);
    pym_wb_inject_nvp(list);
    printf("big has %zu characters\n", strlen(pym_get_str_var("big", NULL, "")));
}

static void needs(void) {
    /* Passes a description where show passes NULL; the line below would print only if this call
       returned. */
    printf("port=%lld\n", pym_get_int_var("port", "server port", 0));
    printf("not reached\n");
}

void build_suite(pym_suite *s) {
    pym_create_test_case(s, NULL, "show", "Prints the variables", show, 1);
    pym_create_test_case(s, NULL, "inject", "A value of 257 characters", inject, 1);
    pym_create_test_case(s, NULL, "needs", "A mandatory variable", needs, 1);
}

void after_run(void) {}
