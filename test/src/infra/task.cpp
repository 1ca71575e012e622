// What a case running in a thread group or a child process learns of its place.
#include "run_record.h"

using pym::record_or_warn;

PYM_API int pym_get_task_number(void) {
    pym_run_record_ *rec = record_or_warn("pym_get_task_number");
    return rec ? rec->task : 0;
}

PYM_API int pym_get_parent_task_number(void) {
    pym_run_record_ *rec = record_or_warn("pym_get_parent_task_number");
    return rec && rec->parent ? rec->parent->task : 0;
}

PYM_API int pym_get_fork_task_number(void) {
    pym_run_record_ *rec = record_or_warn("pym_get_fork_task_number");
    return rec ? rec->tc->suite->proc_num : 0;
}

PYM_API int pym_process_get_spawn_count(void) {
    pym_run_record_ *rec = pym::token_record();
    return rec ? rec->tc->suite->spawn_count : -1;
}

PYM_API int pym_get_node_num(void) {
    pym_run_record_ *rec = pym::token_record();
    return rec ? rec->tc->node_num : -1;
}
