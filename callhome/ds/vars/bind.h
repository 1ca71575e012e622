// Binding references to variables, and undoing it: the counters, flag 0x80
// and the users lists move with each reference.
//
// REQUIRES: the signature mutex.
#pragma once

#include "ds/vars/vars.h"

namespace wob::ds {

// Whether the names are one variable's: without regard to case, 15
// characters.
bool same_var_name(const char *a, const char *b);
// The variable a reference of the content names, in the lookup order
// (prompt, regexp of the four qualifiers, system, environment, syslog), or
// null.
ds_var_t *find_var(const ds_content_t *content, const char *name);
// Binds reference i of the text to var (kind, counters, value and delta,
// the users list for the text's first reference to it).
void attach_ref(ds_tag_var_t *text, uint32_t i, ds_var_t *var);
// Takes reference i back to unresolved, off its users list and counters.
void detach_ref(ds_tag_var_t *text, uint32_t i);

}  // namespace wob::ds
