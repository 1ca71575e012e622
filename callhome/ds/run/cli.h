// One command on a platform TTY, and the texts that follow a regexp
// variable's value.
#pragma once

#include <stdint.h>

#include "ds/vars/vars.h"

extern "C" {

// Runs the command on the TTY: its output (free it), or null without one.
// expect and timeout_ms are not used. A command over 127 characters is
// refused (null): the platform request holds no more, and a cut command is
// another command.
char *call_home_ds_cli_run(const char *cmd, const char *expect, uint32_t timeout_ms, int tty);
// Re-expands the texts that use the variable after its value changed; a
// variable without a name is left alone.
void call_home_ds_regexp_var_interest_content_update(ds_var_t *var);

}  // extern "C"
