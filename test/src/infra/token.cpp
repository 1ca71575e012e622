// The thread token: which run record the calling thread acts for.
#include "run_record.h"

#include <cstdio>

namespace pym {

// Keeps, for each thread, the run record it acts for and a count of checkpoints not yet added to
// that record.
__thread Token tls_token __attribute__((tls_model("initial-exec"))) = {nullptr, 0, false};

void token_set(pym_run_record_ *rec) {
    Token &t = tls_token;
    // The pending count belongs to the old record, so it must be added before rec is replaced.
    if (t.rec && t.pending) t.rec->checkpoints.fetch_add(t.pending, std::memory_order_relaxed);
    t.pending = 0;
    t.rec = rec;
    t.own = rec && pthread_equal(rec->owner, pthread_self());
}

pym_run_record_ *record_or_warn(const char *caller) {
    pym_run_record_ *rec = tls_token.rec;
    if (!rec) std::printf("%s: cannot be called from non pym-enabled thread\n", caller);
    return rec;
}

}  // namespace pym

PYM_API pym_run_record *pym_get_thread_token(void) { return pym::tls_token.rec; }

PYM_API void pym_set_thread_token(pym_run_record *record) { pym::token_set(record); }
