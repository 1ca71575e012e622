/*
 * libpym: the test framework of programs built on libqel.
 *
 * A test program builds a tree of folders and leaf cases under a suite, each
 * case with up to eight setup/teardown pairs, and hands it to pym_run from
 * main. pym_run reads the command line, runs the selected part of the tree in
 * the calling thread, reports every failure as it happens and in a closing
 * summary, and returns a code from 0 to 3 (PYM_RUN_*).
 *
 * Checks (pym_check, pym_assert, pym_fail ...) are made from a body, a
 * fixture or a function they call, on the thread that runs the case, or on a
 * thread that took the case's record with pym_set_thread_token. A failed
 * check on the running thread leaves the current phase at once (a non-local
 * jump: code between the check and the fixture or body holds nothing that
 * needs a destructor); on a thread acting for the record it reports, marks
 * the case failed and returns.
 *
 * Building calls are not thread-safe and are made before pym_run; pym_run
 * runs once per suite and process. Every exported declaration starts its line
 * with PYM_API (the build derives the export list from these lines).
 */
#ifndef PYM_PYM_H
#define PYM_PYM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define PYM_API __attribute__((visibility("default")))
#define PYM_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define PYM_API
#define PYM_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pym_suite_ pym_suite;
typedef struct pym_test_case_ pym_test_case;
typedef struct pym_run_record_ pym_run_record;
typedef struct pym_syncvar_ pym_syncvar;

/* A body, setup or teardown. */
typedef void (*pym_test_fn)(void);

/* Type bits of a case: basic, performance, run only when named explicitly. */
#define PYM_TYPE_BASIC 1u
#define PYM_TYPE_PERF 2u
#define PYM_TYPE_EXPLICIT 4u

/* Bit of pym_set_option: threads of the case get scheduling mode -1. */
#define PYM_OPTION_SCHED 1u

#define PYM_MAX_FIXTURES 8

/* Results of pym_run. */
#define PYM_RUN_SUCCESS 0
#define PYM_RUN_INVALID_ARGS 1
#define PYM_RUN_NOTHING_SELECTED 2
#define PYM_RUN_FAILED 3

/* ---- Building the tree ---- */

/* 0; 22 for a NULL out; 12 without memory. */
PYM_API int pym_create(pym_suite **out);
/* A new leaf (body set) or folder appended to parent's children (to the top
 * level when parent is NULL); name and description are copied. NULL without
 * memory or for a NULL suite or name; NULL after a printed warning for a
 * name that a path word cannot name exactly: empty, holding a blank, longer
 * than 256 characters, or equal to a sibling's without regard to case. */
PYM_API pym_test_case *pym_create_test_case(pym_suite *suite, pym_test_case *parent,
                                            const char *name, const char *description,
                                            pym_test_fn body, uint32_t type);
PYM_API pym_test_case *pym_create_test_folder(pym_suite *suite, pym_test_case *parent,
                                              const char *name, const char *description);
/* Takes the first free pair; a NULL setup counts as one that does nothing.
 * Both NULL, or a ninth pair: a printed warning and nothing added. */
PYM_API void pym_add_fixture(pym_test_case *tc, pym_test_fn setup, pym_test_fn teardown);
/* Folders only (a printed error and no change on a case with a body). */
PYM_API void pym_multi_task_enable(pym_test_case *folder);
PYM_API void pym_multi_process_enable(pym_test_case *folder);
/* 0 is taken as 1. */
PYM_API void pym_seq_set_count(pym_test_case *tc, uint16_t count);
PYM_API void pym_multi_task_set_count(pym_test_case *tc, uint16_t count);
/* PYM_OPTION_SCHED set or cleared. */
PYM_API void pym_set_option(pym_test_case *tc, uint32_t options);
/* Makes the case remote: "a.b.c.d" with an optional ":port" (default 6154).
 * 0; 22 for NULL arguments, a character other than digits, '.' and ':', or
 * a port above 65535; 14 when the text is not a dotted IPv4 address. */
PYM_API int pym_set_node(pym_test_case *tc, const char *node);
/* 0; 22 for a NULL case or a number of 0. */
PYM_API int pym_set_node_num(pym_test_case *tc, int node_num);
/* Frees the tree and the suite and NULLs *suite. */
PYM_API void pym_destroy(pym_suite **suite);

/* ---- Fixture variables and folder cookies ---- */

/* With a value: sets key in the calling record (a key already set fails the
 * case). With NULL: removes it. */
PYM_API void pym_set(const char *key, void *value);
/* The value of key in the calling record or the nearest record above it;
 * NULL when absent, a failed checkpoint when absent and mandatory. */
PYM_API void *pym_get_(const char *key, int mandatory, const char *file, const char *function,
                       int line);
/* One zeroed block per folder, found by every case below it. */
PYM_API void *pym_create_cookie(size_t size);
PYM_API void *pym_get_cookie_(const char *file, const char *function, int line);
PYM_API void pym_destroy_cookie(void);

/* ---- Running ---- */

/* In the process the user started, an exit() from a case of the run (not
 * from a child it forks) ends the program with 3, saying how it exited; so
 * do a quick_exit() (its status unknown) and a pthread_exit() or a cancel of
 * the thread that called pym_run. A case run in a thread of its own (a
 * multi-task folder, -T) whose thread ends inside it (pthread_exit(), a
 * cancel) fails without its teardown, and the run goes on. _exit() and the
 * exit_group system call run no handler and cannot be caught: the program
 * ends with their status. An exit(0) made from an exit handler after pym_run
 * has returned replaces the run's status as well: that is undefined in C,
 * and the library cannot catch it. */
PYM_API int pym_run(int argc, char **argv, pym_suite *suite);
/* "success", "invalid arguments", ... or "unknown". */
PYM_API const char *pym_run_code_to_str(int code);

/* ---- Checks ----
 * A format whose first byte is 0xFF is printed from its second byte: the
 * macros put "\xff" in front so that the message may be left out. */

/* A checkpoint (assert_flag 0) or an assert (1). */
PYM_API void pym_check__(int assert_flag, int condition, const char *condition_text,
                         const char *file, const char *function, int line, const char *format,
                         ...) PYM_PRINTF(7, 8);
/* Ends the body at once as a success. */
PYM_API void pym_pass(void);
/* Reports an error; the case goes on and its verdict does not change. */
PYM_API void pym_log_error_(const char *file, const char *function, int line, const char *format,
                            ...) PYM_PRINTF(4, 5);
/* 1 when an error was logged in the calling record; 0 outside a case. */
PYM_API int pym_error_logged(void);
PYM_API void pym_expect_failure(void);
PYM_API void pym_catch_unexpected_success(void);
/* Prints at verbosity 2 only. */
PYM_API void pym_printf(const char *format, ...) PYM_PRINTF(1, 2);
/* 1 at verbosity 2, else 0. */
PYM_API int pym_debug(void);
/* "?" outside a case. */
PYM_API const char *pym_get_test_case_name(void);
PYM_API const char *pym_get_test_case_description(void);

/* The calling thread's record (NULL when it has none), and setting it, so
 * that a thread started by a body can make checks for the body's case. The
 * record must outlive every check made for it. */
PYM_API pym_run_record *pym_get_thread_token(void);
PYM_API void pym_set_thread_token(pym_run_record *record);

/* ---- Result slots of child processes ----
 * A concurrent folder whose children run in processes of their own hands
 * each a slot of the shared-memory segment "pym_res.<pid>.<n>"; the child
 * fills it at the end of its run. Host byte order. */

#define PYM_RESULTS_SUMMARY_SIZE 1028
/* Written into executed before a child starts: a child that never filled its
 * slot leaves it there. */
#define PYM_RESULTS_UNSET 0xFFFFFFFFu
/* Exit codes a test process may ask its parent for. */
#define PYM_EXIT_TERMINATE 100
#define PYM_EXIT_RESTART 101

/* The failure summary: entries of three texts, each one length byte (at most
 * 253) and its bytes: the case's path, "file:line:function" and the condition
 * (may be empty). A byte 254 ends the entries; a byte 255 in place of an
 * entry says that further entries did not fit. */
#define PYM_SUMMARY_TEXT_MAX 253
#define PYM_SUMMARY_END 254
#define PYM_SUMMARY_TRUNCATED 255

typedef struct pym_results_slot_ {
    uint32_t executed;
    uint32_t failed;
    uint32_t checkpoints;
    uint32_t unused;
    uint64_t elapsed_ms;
    uint32_t summary_len; /* bytes in use, the end byte included */
    uint8_t summary[PYM_RESULTS_SUMMARY_SIZE];
} pym_results_slot;

#ifdef __cplusplus
static_assert(sizeof(pym_results_slot) == 1056, "a result slot is 1056 bytes");
static_assert(offsetof(pym_results_slot, elapsed_ms) == 16, "elapsed time at 16");
static_assert(offsetof(pym_results_slot, summary_len) == 24, "summary length at 24");
static_assert(offsetof(pym_results_slot, summary) == 28, "summary at 28");
#else
_Static_assert(sizeof(pym_results_slot) == 1056, "a result slot is 1056 bytes");
_Static_assert(offsetof(pym_results_slot, summary) == 28, "summary at 28");
#endif

/* Ends the calling process with PYM_EXIT_TERMINATE or PYM_EXIT_RESTART
 * (stdout flushed first); 22 for any other code. A terminate in a process
 * started for a multi-process case, from any of its threads, first hands
 * the parent what failed so far. */
PYM_API int pym_process_exit(int code);

/* ---- Remote node transport ----
 * A node id is an IPv4 address in network byte order; a port is kept in the
 * upper 16 bits of a 32-bit value, in network byte order. A connection is a
 * descriptor. Calls return 0 or an error number; a failing send or receive
 * closes the connection. */

#define PYM_OD_DEFAULT_PORT 6154

/* The first IPv4 address of the host's own name; 2 when it has none. */
PYM_API int pym_od_get_my_node_id(uint32_t *node);
/* The dotted text (or the error's text); 28 when it does not fit in size. */
PYM_API int pym_od_node_id_to_string(uint32_t node, char *buf, size_t size);
/* 14 when the text is not a dotted IPv4 address. */
PYM_API int pym_od_string_to_node_id(const char *text, uint32_t *node);
/* "a.b.c.d[:port]", the port after the last ':' (none or empty: 6154): 22
 * for a character other than digits, '.' and ':' or a port above 65535, 14
 * for a bad address, 12 without memory. */
PYM_API int pym_od_string_to_node_addr(const char *text, uint32_t *node, uint32_t *port);
PYM_API int pym_od_connect_to_node(uint32_t node, uint32_t port, int *conn);
/* Sends all length bytes; 104 when the peer takes none (closed), EPIPE when
 * it has gone (no signal is raised). */
PYM_API int pym_od_send_msg(int conn, const void *data, size_t length);
/* Receives exactly size bytes; 104 when the peer closes first. */
PYM_API int pym_od_receive_msg(int conn, void *buf, size_t size);
PYM_API void pym_od_disconnect_from_node(uint32_t node, int conn);
/* Nothing to hand over in this transport: 0. */
PYM_API int pym_od_inherit_transport(void);

/* ---- Messages of the remote test agent ----
 * TCP, big-endian fields. Every message begins with the same 16 bytes. */

#define PYM_AGENT_MAGIC 0xFEAB2C18u
#define PYM_AGENT_VERSION 1
#define PYM_AGENT_SPAWN_REQUEST 1
#define PYM_AGENT_SPAWN_RESPONSE 2
#define PYM_AGENT_RESULT_INDICATION 3
/* Statuses of a result: the process asked to end, or to be started again. */
#define PYM_AGENT_STATUS_TERMINATE 6
#define PYM_AGENT_STATUS_RESTART 7
/* Flags of a spawn request. */
#define PYM_AGENT_FLAG_STRICT 1
#define PYM_AGENT_FLAG_VARS 2

typedef struct pym_agent_header_ {
    uint32_t magic;
    uint32_t node;    /* IPv4, network order: the requester's target, or the node that ran */
    uint32_t pid;     /* of the requesting process */
    uint8_t type;
    uint8_t version;
    uint16_t zero;
} pym_agent_header;

typedef struct pym_spawn_request_ {
    pym_agent_header hdr;
    uint8_t verbosity;
    uint8_t zero1;
    uint16_t flags;
    uint16_t task;
    uint16_t seq;
    uint16_t spawn_count;
    uint16_t zero2;
    uint16_t node_num;
    uint16_t zero3;
    char program[128];
    char vars[256];
    char path[256];   /* words from "all" down to the case, blank-separated */
} pym_spawn_request;

typedef struct pym_spawn_response_ {
    pym_agent_header hdr;
    uint8_t status;   /* 0: started */
    char reason[259]; /* why not; not always terminated */
} pym_spawn_response;

typedef struct pym_result_indication_ {
    pym_agent_header hdr;
    uint8_t status;
    uint8_t zero[7];
    uint32_t executed; /* for statuses 6 and 7 a text begins at failed */
    uint32_t failed;
    uint32_t checkpoints;
    uint32_t zero2;
    uint64_t elapsed_ms;
    uint32_t summary_len;
    uint8_t summary[PYM_RESULTS_SUMMARY_SIZE];
} pym_result_indication;

#ifdef __cplusplus
static_assert(sizeof(pym_agent_header) == 16, "agent header is 16 bytes");
static_assert(sizeof(pym_spawn_request) == 672, "spawn request is 672 bytes");
static_assert(offsetof(pym_spawn_request, program) == 32, "program at 32");
static_assert(offsetof(pym_spawn_request, path) == 416, "path at 416");
static_assert(sizeof(pym_spawn_response) == 276, "spawn response is 276 bytes");
static_assert(offsetof(pym_spawn_response, reason) == 17, "reason at 17");
static_assert(sizeof(pym_result_indication) == 1080, "result indication is 1080 bytes");
static_assert(offsetof(pym_result_indication, failed) == 28, "failed at 28");
static_assert(offsetof(pym_result_indication, elapsed_ms) == 40, "elapsed at 40");
static_assert(offsetof(pym_result_indication, summary) == 52, "summary at 52");
#else
_Static_assert(sizeof(pym_spawn_request) == 672, "spawn request is 672 bytes");
_Static_assert(sizeof(pym_spawn_response) == 276, "spawn response is 276 bytes");
_Static_assert(sizeof(pym_result_indication) == 1080, "result indication is 1080 bytes");
#endif

/* Connects, sends the request and receives the response into response: 0
 * with *conn kept when the agent started the process, -1 (connection
 * closed) when it refused, else the transport's code or 22 for a bad header
 * (printed). */
PYM_API int pym_spawn_remote_process(uint32_t node, uint32_t port, const pym_spawn_request *request,
                                     pym_spawn_response *response, int *conn);
/* Receives the result indication on conn and closes conn: 0 or the code. */
PYM_API int pym_get_remote_process_result(uint32_t node, int conn, pym_result_indication *result);

/* ---- Concurrent runs ----
 * Tasks of a thread group are numbered from 1 (0 outside a group). Outside a
 * test case the calls print a warning and give 0, except where said. */

PYM_API int pym_get_task_number(void);
/* The task number of the parent record (0 at the top). */
PYM_API int pym_get_parent_task_number(void);
/* The process number given with -fork_id (0 in the process the user started). */
PYM_API int pym_get_fork_task_number(void);
/* The spawn count given with -spawn_count (-1 outside a test case). */
PYM_API int pym_process_get_spawn_count(void);
/* The case's node number (-1 outside a test case). */
PYM_API int pym_get_node_num(void);

#define pym_check(condition, ...)                                                          \
    pym_check__(0, (condition) ? 1 : 0, #condition, __FILE__, __func__, __LINE__,          \
                "\xff" __VA_ARGS__)
#define pym_assert(condition, ...)                                                         \
    pym_check__(1, (condition) ? 1 : 0, #condition, __FILE__, __func__, __LINE__,          \
                "\xff" __VA_ARGS__)
#define pym_fail(...)                                                                      \
    pym_check__(0, 0, "pym_fail()", __FILE__, __func__, __LINE__, "\xff" __VA_ARGS__)
/* A checkpoint that no error was logged in this case. */
#define pym_check_ok()                                                                     \
    pym_check__(0, pym_error_logged() ? 0 : 1, "pym_check_ok()", __FILE__, __func__,       \
                __LINE__, "\xff")
#define pym_log_error(...) pym_log_error_(__FILE__, __func__, __LINE__, "\xff" __VA_ARGS__)
#define pym_get(key, mandatory) pym_get_((key), (mandatory), __FILE__, __func__, __LINE__)
#define pym_get_cookie() pym_get_cookie_(__FILE__, __func__, __LINE__)

/* ---- Command-line variables (-D name=value:name=value) ---- */

/* The variable as an integer (base from its prefix: 0x, 0, decimal), else
 * the default. With a description the variable is mandatory. */
PYM_API long long pym_get_int_var(const char *name, const char *description, long long dflt);
PYM_API const char *pym_get_str_var(const char *name, const char *description, const char *dflt);
/* The common lookup; type is "int" or "string" (named in the message). */
PYM_API const char *pym_get_var(const char *name, const char *description, const char *dflt,
                                const char *type);
/* Adds a name=value list to the suite's variables from a body; safe beside
 * other threads of the run. The list is taken up to its first pair that
 * holds a blank (children get the variables as one word split at blanks). */
PYM_API void pym_wb_inject_nvp(const char *list);

/* ---- Time and performance figures ---- */

/* The monotonic clock in milliseconds. */
PYM_API uint64_t pym_get_time(void);
PYM_API void pym_sleep(uint32_t ms);
PYM_API void pym_start_perf(const char *description);
/* A measurement that becomes a sample of the named data set: flag 0 is the
 * reference; another flag makes the alternative, allowed that many percent
 * faster (above 0) or slower (0 or below). */
PYM_API void pym_start_pds(const char *description, const char *data_set, int flag);
PYM_API void pym_stop_perf_(const char *unit, uint64_t count, const char *file,
                            const char *function, int line);
#define pym_stop_perf(unit, count) pym_stop_perf_((unit), (count), __FILE__, __func__, __LINE__)

/* ---- Sync variables: a counter with a target that threads wait on ---- */

/* NULL without memory. */
PYM_API pym_syncvar *pym_syncvar_alloc(int32_t current, int32_t target);
PYM_API void pym_syncvar_free(pym_syncvar *sv);
/* Change the current value and return it; all waiters wake when it equals
 * the target. */
PYM_API int32_t pym_syncvar_add(pym_syncvar *sv, int32_t n);
PYM_API int32_t pym_syncvar_or(pym_syncvar *sv, int32_t bits);
/* Sets both values; wakes nobody. */
PYM_API void pym_syncvar_reinit(pym_syncvar *sv, int32_t current, int32_t target);
/* Waits until the target is reached (0) or a notify code is set (the code);
 * timeout_ms 0 waits without limit, else 110 when it passes (measured on the
 * monotonic clock from the call). 22 for a NULL variable. */
PYM_API int pym_syncvar_wait(pym_syncvar *sv, uint32_t timeout_ms);
/* A code other than 0 is kept for good and wakes every waiter. */
PYM_API void pym_syncvar_notify(pym_syncvar *sv, int32_t code);
PYM_API int32_t pym_syncvar_get_current(const pym_syncvar *sv);
PYM_API int32_t pym_syncvar_get_target(const pym_syncvar *sv);

/* ---- Expected-event checker ----
 * A test puts expectations into named queues of a named checker, lets the
 * code under test submit events (from any thread) by checker and queue
 * name, and dispatches: the call waits on the checker's dispatch manager
 * until every expectation is met, a wrong event arrives, or no event came
 * for the timeout, and logs a failure into the running case. Results are 0
 * or composite codes (PYM_EVC_RC_*). Every step is traced into the buffers
 * PYM_EVC_BUFFER_*, open while at least one checker exists. */

#define PYM_EVC_BUFFER_TRACES "pym.evc.traces"
#define PYM_EVC_BUFFER_EVENTS "pym.evc.events"
#define PYM_EVC_BUFFER_ERRORS "pym.evc.errors"

#define PYM_EVC_RC_BAD_ARG 0xa0000016u
#define PYM_EVC_RC_EXISTS 0xa0000011u
#define PYM_EVC_RC_NO_MEMORY 0xa000000cu
#define PYM_EVC_RC_NO_QUEUE 0xa0000002u
/* An expectation after the queue was told to end by timeout. */
#define PYM_EVC_RC_AFTER_TIMEOUT 0xa0000072u
/* Dispatch: a wrong event ended the wait. */
#define PYM_EVC_RC_MISMATCH 0xa000004au
/* Dispatch: the timeout passed with expectations left. */
#define PYM_EVC_RC_TIMEOUT 0xa000006eu
/* Dispatch: the timeout passed while no queue expected one. */
#define PYM_EVC_RC_UNEXPECTED_TIMEOUT 0xa000003eu
/* To a submitter: the event was not the one expected. */
#define PYM_EVC_RC_WRONG_EVENT 0x2000004au
/* Failures of the dispatch manager and the watched booleans: their errno
 * with this added. */
#define PYM_EVC_RC_BASE 0xa0000000u

/* The size of an event's text, terminator included. */
#define PYM_EVC_TEXT_SIZE 256

typedef struct pym_evc_event_ {
    uint32_t type;
    uint32_t length;
    void *val; /* length bytes; NULL exactly when length is 0 */
} pym_evc_event;

/* 0 when the events are equal. The default gives 1 when the types differ, 2
 * the lengths, 3 the bytes. */
typedef int (*pym_evc_cmp_fn)(const pym_evc_event *expected, const pym_evc_event *received);
/* Writes the event's text into buf (size bytes, always terminated) and
 * returns buf. The default: "Type %u; Len %u; Val (%p)" and " %02x" per
 * byte, cut at size. */
typedef char *(*pym_evc_str_fn)(const pym_evc_event *event, char *buf, size_t size);

/* Where a wrong event was submitted, and a copy of it (event.val NULL and
 * file NULL when the queue holds none). */
typedef struct pym_evc_mismatch_ {
    const char *file;
    int line;
    const char *function;
    pym_evc_event event;
} pym_evc_mismatch;

struct qel_dm_watched_boolean_;
struct pym_evc_impl_;
struct pym_evc_queue_impl_;

/* The records are the checker's: read them only under pym_evc_glb_mutex. */
typedef struct pym_evc_ {
    char *name;
    uint64_t dm;                                  /* the dispatch manager's handle */
    struct qel_dm_watched_boolean_ *evc_dm_wb;    /* "PYM EVC WB": done */
    struct qel_dm_watched_boolean_ *evc_dm_wb_hb; /* "PYM EVC WB HB": heartbeat */
    uint8_t done;                                 /* last value read from evc_dm_wb */
    uint8_t expired;                              /* set by the dispatch timer */
    uint8_t own_dm;                               /* dm is the checker's own */
    struct pym_evc_impl_ *impl;
} pym_evc;

typedef struct pym_evc_queue_ {
    char *name;
    pym_evc *evc;
    uint8_t evcq_timeout; /* a timeout is the expected end of this queue */
    pym_evc_cmp_fn cmp;
    pym_evc_str_fn str;
    pym_evc_mismatch mismatch;
    struct pym_evc_queue_impl_ *impl;
} pym_evc_queue;

/* Guards every checker, every queue and the registry of checkers. */
PYM_API extern pthread_mutex_t pym_evc_glb_mutex;

/* A checker on dm, or on a dispatch manager of its own ("PYM Event Checker
 * QDM") when dm is 0. The name is copied and unique. */
PYM_API uint32_t pym_evc_create(pym_evc **out, const char *name, uint64_t dm);
/* Destroys the checker with its queues and NULLs *evc; the last one closes
 * the trace buffers. */
PYM_API uint32_t pym_evc_destroy(pym_evc **evc);
/* NULL functions take the defaults. The name is copied, unique within the
 * checker. */
PYM_API uint32_t pym_evc_queue_create(pym_evc_queue **out, pym_evc *evc, const char *name,
                                      pym_evc_cmp_fn cmp, pym_evc_str_fn str);
PYM_API uint32_t pym_evc_queue_destroy(pym_evc_queue **queue);
/* Drops the expectations and the mismatch; the queue expects a timeout. */
PYM_API uint32_t pym_evc_queue_reset(pym_evc_queue *queue);
/* count times the event (a copy is kept), or, with a NULL event and count 0,
 * that the queue ends by timeout. */
PYM_API uint32_t pym_evc_queue_expect(pym_evc_queue *queue, const pym_evc_event *event,
                                      uint32_t count);
/* Delivers an event from any thread: 0, PYM_EVC_RC_WRONG_EVENT, or
 * PYM_EVC_RC_NO_QUEUE when the checker or queue is unknown. */
PYM_API uint32_t pym_evc_queue_submit_(const char *file, int line, const char *function,
                                       const char *evc_name, const char *queue_name,
                                       const pym_evc_event *event);
/* Waits and judges; on failure logs the error into the running case. The
 * timeout counts from the last event that arrived; 0 is refused. */
PYM_API uint32_t pym_evc_dispatch_(const char *file, int line, const char *function,
                                   void *reserved, pym_evc *evc, uint32_t timeout_ms);
/* Destroys every queue of the checker (their handles become invalid). */
PYM_API uint32_t pym_evc_reset(pym_evc *evc);
/* Empties every queue, dispatches until no event came for timeout_ms (0 is
 * refused) and empties them again, dropping late events. */
PYM_API uint32_t pym_evc_flush(pym_evc *evc, uint32_t timeout_ms);

#define pym_evc_queue_submit(evc_name, queue_name, event)                                   \
    pym_evc_queue_submit_(__FILE__, __LINE__, __func__, (evc_name), (queue_name), (event))
#define pym_evc_dispatch(evc, timeout_ms)                                                   \
    pym_evc_dispatch_(__FILE__, __LINE__, __func__, NULL, (evc), (timeout_ms))

#ifdef __cplusplus
}
#endif

#endif /* PYM_PYM_H */
