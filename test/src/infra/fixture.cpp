// Setup and teardown fixtures, fixture variables and folder cookies.
#include "fixture.h"
#include "report.h"

#include <qel/qel_hash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pym {

namespace {

// Hashes the text of the key, not its address, so that a caller's string finds the entry stored
// under the copy pym_set made. key_equal compares text for the same reason.
uint32_t key_hash(const void *key, void *) {
    const char *k = static_cast<const char *>(key);
    return qel_hash_calculate(k, static_cast<int>(std::strlen(k)));
}

bool key_equal(const void *a, const void *b, void *) {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

void do_nothing() {}

// The key is the copy made by pym_set: it is fetched while the tuple still exists and freed once
// the map has let go of it. The cookie's block is freed too, as pym_create_cookie allocated it;
// other values stay with whoever set them.
void remove_var(pym_run_record_ *rec, qel_hashmap_tuple *t) {
    char *key = static_cast<char *>(qel_hashmap_key(t));
    if (std::strcmp(key, kCookieKey) == 0) std::free(qel_hashmap_value(t));
    qel_hashmap_remove_tuple(rec->vars, t);
    std::free(key);
}

void call_setups(pym_run_record_ *rec) {
    const pym_test_case_ *tc = rec->tc;
    for (int i = 0; i < PYM_MAX_FIXTURES && tc->setup[i]; ++i) {
        tc->setup[i]();
        // Moves on after the setup has returned, so a setup left through a failed check is not
        // counted. With three pairs and a failure in the third, last_setup stays 1 and teardowns 1
        // and 0 run.
        rec->last_setup = i;
    }
}

// Fixture variables left at teardown are errors of the case.
void check_leftover_vars(pym_run_record_ *rec) {
    if (!rec->vars || qel_hashmap_size(rec->vars) == 0) return;
    while (qel_hashmap_tuple *t = qel_hashmap_first(rec->vars)) {
        pym_log_error_(kOwnFile, "pym_exec_teardown", 0, "Fixture variable %s has not been removed",
                       static_cast<const char *>(qel_hashmap_key(t)));
        remove_var(rec, t);
    }
    // Comes after the loop because a failed check may jump away, and by then each leftover has
    // been reported and removed.
    pym_check__(0, rec->error_logged.load() ? 0 : 1, "pym_check_ok()", kOwnFile,
                "pym_exec_teardown", 0, "\xff");
}

void call_teardowns(pym_run_record_ *rec) {
    const pym_test_case_ *tc = rec->tc;
    for (int i = rec->last_setup; i >= 0; --i)
        if (tc->teardown[i]) tc->teardown[i]();
    // Last, since teardowns may still remove variables.
    check_leftover_vars(rec);
}

// The nearest record wins, so a case's own value hides one its folder set under the same key.
qel_hashmap_tuple *find_up(const pym_run_record_ *rec, const char *key) {
    for (const pym_run_record_ *r = rec; r; r = r->parent)
        if (r->vars)
            if (qel_hashmap_tuple *t = qel_hashmap_get(r->vars, key)) return t;
    return nullptr;
}

}  // namespace

bool has_fixtures(const pym_test_case_ *tc) { return tc->setup[0] != nullptr; }

bool run_guarded(pym_run_record_ *rec, void (*fn)(pym_run_record_ *), pym_run_record_ *arg) {
    // The jump point is valid while this frame is active, so fn must be called from here. The 0
    // leaves the signal mask unsaved, and a jump back does not restore it.
    if (sigsetjmp(rec->jump, 0) != 0) return false;
    fn(arg);
    return true;
}

void exec_setup(pym_run_record_ *rec) {
    token_set(rec);
    rec->phase = kPhaseSetup;
    // kPhaseDone is set after a normal return; the token is cleared on both paths.
    if (run_guarded(rec, call_setups, rec)) rec->phase = kPhaseDone;
    token_set(nullptr);
}

void exec_teardown(pym_run_record_ *rec) {
    // A negative index means that no setup completed, so there is nothing to undo.
    if (rec->last_setup < 0) return;
    token_set(rec);
    rec->phase = kPhaseTeardown;
    if (run_guarded(rec, call_teardowns, rec)) rec->phase = kPhaseDone;
    token_set(nullptr);
}

void *vars_lookup(const pym_run_record_ *rec, const char *key) {
    qel_hashmap_tuple *t = find_up(rec, key);
    return t ? qel_hashmap_value(t) : nullptr;
}

// Unlike check_leftover_vars, drops what is left without logging an error.
void vars_free(pym_run_record_ *rec) {
    if (!rec->vars) return;
    while (qel_hashmap_tuple *t = qel_hashmap_first(rec->vars)) remove_var(rec, t);
    qel_hashmap_free(&rec->vars);
}

}  // namespace pym

using namespace pym;

PYM_API void pym_add_fixture(pym_test_case *tc, pym_test_fn setup, pym_test_fn teardown) {
    if (!tc) return;
    if (!setup && !teardown) {
        std::printf("Warning: tried to add null setup and teardown functions\n");
        return;
    }
    for (int i = 0; i < PYM_MAX_FIXTURES; ++i) {
        if (tc->setup[i]) continue;
        // A null setup marks a free slot and ends the loop in call_setups, so a pair with just a
        // teardown needs this placeholder.
        tc->setup[i] = setup ? setup : do_nothing;
        tc->teardown[i] = teardown;
        return;
    }
    std::printf("Warning: too many fixtures for this test case!\n");
}

PYM_API void pym_set(const char *key, void *value) {
    pym_run_record_ *rec = record_or_warn("pym_set");
    if (!rec || !key) return;
    if (!value) {
        if (!rec->vars) {
            own_check_failed("pym_set", kFailCondition,
                             "Removing fixture variable %s when there is no hashmap", key);
            return;
        }
        // Removing a key that this record's map lacks does nothing.
        if (qel_hashmap_tuple *t = qel_hashmap_get(rec->vars, key)) remove_var(rec, t);
        return;
    }
    if (!rec->vars && qel_hashmap_create(&rec->vars, nullptr, key_hash, key_equal, nullptr) != 0) {
        rec->vars = nullptr;
        own_check_failed("pym_set", kFailCondition, "Cannot allocate hashmap");
        return;
    }
    // Looks in this record alone: a key set by a folder above may be set again here.
    if (qel_hashmap_get(rec->vars, key)) {
        own_check_failed("pym_set", kFailCondition, "Fixture variable %s already set", key);
        return;
    }
    char *copy = strdup(key);
    if (!copy || !qel_hashmap_insert(rec->vars, copy, value)) {
        std::free(copy);
        own_check_failed("pym_set", kFailCondition, "Failed to insert fixture variable %s into hash",
                         key);
    }
}

PYM_API void *pym_get_(const char *key, int mandatory, const char *file, const char *function,
                       int line) {
    pym_run_record_ *rec = record_or_warn("pym_get_");
    if (!rec || !key) return nullptr;
    if (qel_hashmap_tuple *t = find_up(rec, key)) return qel_hashmap_value(t);
    if (mandatory)
        pym_check__(0, 0, kFailCondition, file, function, line,
                    "pym_get cannot find variable with key=%s", key);
    return nullptr;
}

PYM_API void *pym_create_cookie(size_t size) {
    pym_run_record_ *rec = record_or_warn("pym_create_cookie");
    if (!rec) return nullptr;
    if (find_up(rec, kCookieKey)) {
        own_check_failed("pym_create_cookie", kFailCondition,
                         "Cannot create cookie more than once per folder");
        return nullptr;
    }
    // calloc may return null for zero bytes, which would look like a failed allocation, so at
    // least one byte is requested.
    void *cookie = std::calloc(1, size ? size : 1);
    pym_check__(1, cookie != nullptr, "cookie != NULL", kOwnFile, "pym_create_cookie", 0, "\xff");
    // Still needed after the assert, which returns on a thread acting for the record.
    if (!cookie) return nullptr;
    pym_set(kCookieKey, cookie);
    return cookie;
}

PYM_API void *pym_get_cookie_(const char *file, const char *function, int line) {
    pym_run_record_ *rec = record_or_warn("pym_get_cookie_");
    if (!rec) return nullptr;
    if (qel_hashmap_tuple *t = find_up(rec, kCookieKey)) return qel_hashmap_value(t);
    pym_check__(0, 0, kFailCondition, file, function, line, "Cannot get cookie back");
    return nullptr;
}

PYM_API void pym_destroy_cookie(void) {
    pym_run_record_ *rec = record_or_warn("pym_destroy_cookie");
    if (!rec || !rec->vars) return;
    // Searches the calling record alone, so a case below the folder cannot destroy the folder's
    // cookie.
    if (qel_hashmap_tuple *t = qel_hashmap_get(rec->vars, kCookieKey)) remove_var(rec, t);
}
