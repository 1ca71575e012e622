// Checks and the calls a body makes about its own case.
#include "out_buffer.h"
#include "fixture.h"
#include "report.h"

#include <cstdio>
#include <cstring>

namespace pym {

namespace {

// What pym_check__ does once check_failed has returned. The jump is left to it so that the
// argument list is ended first.
enum class After { kReturn, kJumpCase, kJumpRun };

// A thread that owns its record counts in its own token without atomics; others share the record's
// counter and must add atomically.
void count_pass(Token &t) {
    if (t.own)
        ++t.pending;
    else
        t.rec->checkpoints.fetch_add(1, std::memory_order_relaxed);
}

// An assert (or a strict checkpoint) on the thread that called pym_run ends
// the run: the skipped frames' fixture variables and cookies go here.
void abandon_chain(pym_run_record_ *rec) {
    // Only rec's own checkpoints are added to the suite here, while fixture variables are freed
    // for rec and each record above it.
    pym_suite_ *s = rec->tc->suite;
    token_set(nullptr);
    s->checkpoints.fetch_add(rec->checkpoints.load(), std::memory_order_relaxed);
    for (pym_run_record_ *r = rec; r; r = r->parent) vars_free(r);
}

After check_failed(int assert_flag, const char *condition, const char *file, const char *function,
                   int line, const char *fmt, va_list ap) {
    Token &t = tls_token;
    // Without a record there is nothing to fail or jump to: the check is only printed and the
    // caller goes on.
    pym_run_record_ *rec = t.rec;
    if (!rec) {
        std::printf("%s:%d:%s(): %s cannot be called from non pym-enabled thread!\n", file, line,
                    function, "pym_check__");
        return After::kReturn;
    }
    const bool expected = rec->expect_failure.load(std::memory_order_relaxed);
    // An expected failure counts as a passed checkpoint and is not reported, but on the owning
    // thread it still ends the case.
    if (expected) {
        count_pass(t);
    } else {
        char msg[1024];
        format_message(msg, sizeof msg, fmt, ap);
        report_failure(rec, {assert_flag ? kAssertFailed : kCheckpointFailed, msg, file, function,
                             line, condition});
    }
    if (!t.own) {
        // Acting for a record of another thread: its stack is not ours to
        // jump into.
        rec->failed.store(true);
        return After::kReturn;
    }
    pym_suite_ *s = rec->tc->suite;
    // The run's jump is taken only on the suite's main thread, as jumping into another thread's
    // stack is undefined. Elsewhere an assert ends just its case.
    if (!expected && (assert_flag || s->strict) && pthread_equal(pthread_self(), s->main_thread)) {
        abandon_chain(rec);
        return After::kJumpRun;
    }
    return After::kJumpCase;
}

}  // namespace

void format_message(char *buf, size_t size, const char *fmt, va_list ap) {
    buf[0] = '\0';
    if (!fmt) return;
    // The cast matters: where char is signed, a 0xff byte would compare as -1 and never match.
    if (static_cast<unsigned char>(fmt[0]) == 0xff) ++fmt;
    std::vsnprintf(buf, size, fmt, ap);
}

// Passes condition 0, so it always fails. The text is formatted here and handed on through "%s",
// so percent signs in it are not read again. Like any failed check, it may jump and not return.
void own_check_failed(const char *function, const char *condition, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char msg[1024];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    pym_check__(0, 0, condition, kOwnFile, function, 0, "%s", msg);
}

// Unlike own_check_failed this returns to its caller, as logging an error does not end the case.
void own_log_error(const char *function, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char msg[1024];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    pym_log_error_(kOwnFile, function, 0, "%s", msg);
}

}  // namespace pym

using pym::tls_token;

PYM_API void pym_check__(int assert_flag, int condition, const char *condition_text,
                         const char *file, const char *function, int line, const char *format,
                         ...) {
    if (condition) [[likely]] {
        // A passing check on a thread without a record is ignored silently; only a failing one
        // prints a warning.
        pym::Token &t = tls_token;
        if (t.own)
            ++t.pending;
        else if (t.rec)
            t.rec->checkpoints.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Taken before check_failed, because abandon_chain resets the token and the jumps below still
    // need the record.
    pym_run_record_ *rec = tls_token.rec;
    va_list ap;
    va_start(ap, format);
    pym::After after =
        pym::check_failed(assert_flag, condition_text, file, function, line, format, ap);
    va_end(ap);
    // Failures jump with 1 and pym_pass with 2, so the code that set the jump point can tell them
    // apart.
    if (after == pym::After::kJumpCase) siglongjmp(rec->jump, 1);
    if (after == pym::After::kJumpRun) siglongjmp(rec->tc->suite->jump, 1);
}

// Ends the case early, but only on the thread that owns the record; on others it returns and the
// body continues.
PYM_API void pym_pass(void) {
    pym::Token &t = tls_token;
    if (!pym::record_or_warn("pym_pass") || !t.own) return;
    t.rec->phase = pym::kPhaseDone;
    siglongjmp(t.rec->jump, 2);
}

PYM_API void pym_log_error_(const char *file, const char *function, int line, const char *format,
                            ...) {
    pym_run_record_ *rec = pym::record_or_warn("pym_log_error_");
    if (!rec) return;
    // Set before the expectation is looked at, so pym_error_logged answers 1 even for an expected
    // error that is not reported.
    rec->error_logged.store(true);
    if (rec->expect_failure.load(std::memory_order_relaxed)) return;
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    pym::format_message(msg, sizeof msg, format, ap);
    va_end(ap);
    pym::report_failure(rec, {pym::kError, msg, file, function, line, nullptr});
}

PYM_API int pym_error_logged(void) {
    pym_run_record_ *rec = pym::record_or_warn("pym_error_logged");
    return rec && rec->error_logged.load() ? 1 : 0;
}

// Affects only failures and errors that come after it; nothing here takes it back.
PYM_API void pym_expect_failure(void) {
    if (pym_run_record_ *rec = pym::record_or_warn("pym_expect_failure"))
        rec->expect_failure.store(true);
}

PYM_API void pym_catch_unexpected_success(void) {
    if (pym_run_record_ *rec = pym::record_or_warn("pym_catch_unexpected_success"))
        rec->catch_success.store(true);
}

PYM_API void pym_printf(const char *format, ...) {
    pym_run_record_ *rec = tls_token.rec;
    va_list ap;
    va_start(ap, format);
    // Without a record there is no verbosity to ask, so the message is printed whatever the level.
    if (!rec) {
        std::printf("%s: cannot be called from non pym-enabled thread, msg was:\n", "pym_printf");
        std::vprintf(format, ap);
    } else if (rec->tc->suite->verbosity == 2) {
        pym::OutBuffer out;
        out.vadd(format, ap);
        out.flush();
    }
    va_end(ap);
}

PYM_API int pym_debug(void) {
    pym_run_record_ *rec = tls_token.rec;
    if (!rec) {
        std::printf("pym_debug: cannot be called from non pym-enabled thread\n");
        return 0;
    }
    return rec->tc->suite->verbosity == 2 ? 1 : 0;
}

// Gives "?" rather than null without a record, so the result can be printed as it is.
PYM_API const char *pym_get_test_case_name(void) {
    pym_run_record_ *rec = pym::record_or_warn("pym_get_test_case_name");
    return rec ? rec->tc->name : "?";
}

PYM_API const char *pym_get_test_case_description(void) {
    pym_run_record_ *rec = pym::record_or_warn("pym_get_test_case_description");
    return rec ? rec->tc->description : "?";
}
