// Fixtures of a case and the fixture variables of its run record.
#pragma once

#include "run_record.h"

namespace pym {

inline constexpr const char *kCookieKey = "__pym_folder_cookie_var_name__";

void *vars_lookup(const pym_run_record_ *rec, const char *key);
void vars_free(pym_run_record_ *rec);
void exec_setup(pym_run_record_ *rec);
void exec_teardown(pym_run_record_ *rec);
bool has_fixtures(const pym_test_case_ *tc);

// Runs fn(arg) under rec's jump point: false when a check jumped back.
bool run_guarded(pym_run_record_ *rec, void (*fn)(pym_run_record_ *), pym_run_record_ *rec_arg);

}  // namespace pym
