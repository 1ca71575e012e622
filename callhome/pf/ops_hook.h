// Stand-ins for the network OS behind the TTY, command and script
// operations, for tests: only wob_pf_static, the tests' build, has the hook
// (libwob_pf has none), and without one the operations give their fixed
// answers.
#pragma once

#include <stdint.h>

#include <wob/ch_pf_ops.h>

extern "C" {

typedef struct ch_pf_ops_hook_ {
    int (*create_tty)(int *tty);
    void (*destroy_tty)(int tty);
    void (*run_event_action)(int tty, const ch_event_action *action, ch_pf_action_output **out,
                             const ch_event *event, uint16_t data_privacy_level);
    int (*run_script)(int type, const char *script);
} ch_pf_ops_hook;

// Replaces the stand-in (null: none); the record must outlive its use. Any
// thread.
void ch_pf_set_ops_hook(const ch_pf_ops_hook *hook);

}  // extern "C"
