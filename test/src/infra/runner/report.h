// Failure reports of running cases, case headers and the closing summary.
#pragma once

#include "run_record.h"

#include <cstdarg>

namespace pym {

// The file that libpym's own reports name.
inline constexpr const char *kOwnFile = "test/src/infra/pym";
inline constexpr const char *kFailCondition = "pym_fail()";

// Kinds as printed.
inline constexpr const char *kAssertFailed = "ASSERT FAILED";
inline constexpr const char *kCheckpointFailed = "CHECKPOINT FAILED";
inline constexpr const char *kError = "ERROR";
inline constexpr const char *kUnexpectedSuccess = "UNEXPECTED SUCCESS";

struct Report {
    const char *kind;
    const char *message;   // NULL or empty: none
    const char *file;      // NULL: none
    const char *function;
    int line;
    const char *condition; // NULL: none
};
// Prints the report (with the case header when not yet printed) and queues
// it for the summary.
void report_failure(pym_run_record_ *rec, const Report &r);
// Formats fmt/ap (0xFF lead byte skipped) into buf.
void format_message(char *buf, size_t size, const char *fmt, va_list ap);
void print_case_header(pym_run_record_ *rec);
void print_summary(pym_suite_ *s);
// Percent of executed cases that did not fail.
inline int pass_rate(uint32_t executed, uint32_t failed) {
    return executed ? static_cast<int>((executed > failed ? executed - failed : 0) * 100ull / executed)
                    : 0;
}
void free_failures(pym_suite_ *s);

// A failed check made by libpym itself (file kOwnFile, line 0).
void own_check_failed(const char *function, const char *condition, const char *fmt, ...)
    PYM_PRINTF(3, 4);
void own_log_error(const char *function, const char *fmt, ...) PYM_PRINTF(2, 3);

}  // namespace pym
