// Executables a signature carries (TCL, Python or shell text). A script is
// held by value, in a SCRIPT action or an event signature, and owns its
// text. REQUIRES: the signature mutex, or a run's own copy.
#pragma once

#include <stdint.h>

#include "ds/model/var.h"

extern "C" {

typedef enum ds_script_type_ { DS_SCRIPT_TCL = 0, DS_SCRIPT_PYTHON = 1, DS_SCRIPT_SHELL = 2 } ds_script_type;

typedef struct ds_script_t_ {
    uint32_t type;        // ds_script_type
    char name[32];        // the executable name the parser finds it by
    char ds_id[9];        // the signature it belongs to
    ds_tag_var_t *text;   // script text, kind DS_TAG_VAR_SCRIPT; null until read
    uint8_t return_control; // copied, not used by the run
} ds_script_t;

// "TCL", "PYTHON", "SHELL", else "UNKNOWN".
const char *ds_script_type2str(uint32_t type);
// Hands the script's expanded text to the platform: 1 without one, 1001
// when the text was refused, else the platform's result. No lock held.
int call_home_ds_script_run(ds_script_t *script);
// Frees the text and clears the pointer.
void call_home_ds_script_clean(ds_script_t *script);

}  // extern "C"
