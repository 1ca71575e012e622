// Failure reports, case headers and the closing summary.
#include "out_buffer.h"
#include "report.h"
#include "results.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pym {

namespace {

// An entry of the suite's failure queue, in one of two forms: a failure of this process with path
// set and summary null, or a child's report with summary set and path null. Readers tell them
// apart by summary. The entry owns its strings and the summary.
struct FailureInfo {
    // The queue is handed the FailureInfo itself and its elements are cast back to it, so this has
    // to stay the first member.
    qel_queue_elem link;
    char *path;
    char *file;
    char *function;
    int line;
    char *condition;
    // A child's report: its summary, and where it came from.
    uint8_t *summary;
    uint32_t summary_len;
    int proc;
    pid_t pid;
    char node_text[16];  // empty for a local process
};

char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// Also used on half-filled entries: they come from calloc, so what was not yet set is null, which
// free accepts.
void free_info(FailureInfo *fi) {
    std::free(fi->path);
    std::free(fi->file);
    std::free(fi->function);
    std::free(fi->condition);
    std::free(fi->summary);
    std::free(fi);
}

// Tells the caller who owns fi afterwards: on true the queue does, on false the caller must still
// free it. A failed unlock is printed but doesn't change the answer, as the entry is already in
// the queue.
bool enqueue_locked(pym_suite_ *s, FailureInfo *fi) {
    int rc = pthread_mutex_lock(&s->mutex);
    if (rc != 0) {
        std::printf("%s cannot lock mutex, rc=%d\n", "enqueue_failed_test_info", rc);
        return false;
    }
    const bool ok = qel_queue_enqueue(&s->failures, fi);
    if (!ok) std::printf("%s cannot enqueue failed test info\n", "enqueue_failed_test_info");
    rc = pthread_mutex_unlock(&s->mutex);
    if (rc != 0) std::printf("%s cannot unlock mutex, rc=%d\n", "enqueue_failed_test_info", rc);
    return ok;
}

void enqueue_failed_test_info(pym_run_record_ *rec, const Report &r) {
    pym_suite_ *s = rec->tc->suite;
    auto *fi = static_cast<FailureInfo *>(std::calloc(1, sizeof(FailureInfo)));
    if (fi) {
        fi->path = strdup(joined_path(rec->tc, ':', true).c_str());
        fi->file = dup_or_null(r.file);
        fi->function = dup_or_null(r.function);
        fi->condition = dup_or_null(r.condition);
        fi->line = r.line;
    }
    // A missing file, function or condition is allowed. A null copy counts as a lack of memory
    // only when the report did have the text.
    if (!fi || !fi->path || (r.file && !fi->file) || (r.function && !fi->function) ||
        (r.condition && !fi->condition)) {
        std::printf("%s cannot allocate failed test info\n", "enqueue_failed_test_info");
        if (fi) free_info(fi);
        return;
    }
    if (!enqueue_locked(s, fi)) free_info(fi);
}

void add_case_header(OutBuffer &out, pym_run_record_ *rec) {
    const pym_test_case_ *tc = rec->tc;
    const pym_suite_ *s = tc->suite;
    out.add("\n%s ", "----");
    out.add("%s", joined_path(tc, ':', true).c_str());
    if (tc->seq_count > 1) out.add("[SEQ %d]", rec->seq);
    // A nonzero proc_num adds the process part, with the spawn count only from 2 up: "[PROC 1
    // pid=40]" or "[PROC 1 pid=40 spawn=2]".
    if (s->proc_num != 0) {
        if (s->spawn_count >= 2)
            out.add("[PROC %d pid=%d spawn=%d]", s->proc_num, static_cast<int>(s->pid),
                    s->spawn_count);
        else
            out.add("[PROC %d pid=%d]", s->proc_num, static_cast<int>(s->pid));
    }
    if (rec->task != 0) out.add("[THREAD %d] ", rec->task);
    out.add("\n");
}

// The header once per record, at verbosity above 0.
void maybe_add_header(OutBuffer &out, pym_run_record_ *rec) {
    if (rec->tc->suite->verbosity <= 0) return;
    // The exchange tests and sets the flag in one step, so of several callers sharing a record
    // just one prints the header. Verbosity is looked at first, leaving the flag unset when
    // nothing is printed.
    if (rec->header_printed.exchange(true)) return;
    add_case_header(out, rec);
}

}  // namespace

void print_case_header(pym_run_record_ *rec) {
    OutBuffer out;
    maybe_add_header(out, rec);
    out.flush();
}

// Prints the failure at once and also queues a copy for the closing summary. Header and failure go
// through one OutBuffer and a single flush. Nothing here looks at verbosity except the header, so
// failures show in quiet runs too.
void report_failure(pym_run_record_ *rec, const Report &r) {
    OutBuffer out;
    maybe_add_header(out, rec);
    const char *phase = rec->phase == kPhaseSetup      ? " during setup"
                        : rec->phase == kPhaseTeardown ? " during teardown"
                                                       : "";
    out.add("---> ##### %s%s\n", r.kind, phase);
    if (r.message && r.message[0]) out.add("     %s\n", r.message);
    if (r.file) {
        out.add("     %s", r.file);
        if (r.line > 0) out.add(":%d", r.line);
        out.add(":%s()", r.function ? r.function : "");
        // The condition depends on a file being given; a report without one shows only its kind,
        // phase and message.
        if (r.condition) out.add("\n     condition(%s)", r.condition);
    }
    out.add("\n");
    out.flush();
    enqueue_failed_test_info(rec, r);
}

void queue_child_report(pym_suite_ *s, const uint8_t *summary, uint32_t len,
                        const SummarySource &src) {
    // The length can come straight from another node's message, so it is cut to the size of a
    // summary before the copy below reads that many bytes.
    if (len > PYM_RESULTS_SUMMARY_SIZE) len = PYM_RESULTS_SUMMARY_SIZE;
    auto *fi = static_cast<FailureInfo *>(std::calloc(1, sizeof(FailureInfo)));
    // At least one byte is requested, so null can only mean a lack of memory. An empty summary
    // still gets a non-null pointer, which marks the entry as a child's report.
    if (fi) fi->summary = static_cast<uint8_t *>(std::malloc(len ? len : 1));
    if (!fi || !fi->summary) {
        std::printf("%s cannot allocate failed test info\n", "enqueue_failed_test_info");
        if (fi) free_info(fi);
        return;
    }
    std::memcpy(fi->summary, summary, len);
    fi->summary_len = len;
    fi->proc = src.proc;
    fi->pid = src.pid;
    if (src.node_text) std::snprintf(fi->node_text, sizeof fi->node_text, "%s", src.node_text);
    if (!enqueue_locked(s, fi)) free_info(fi);
}

// Writes this process's own failures to out as one entry after another and returns the bytes used.
// The end mark is written in every case, so with no failures the result is that single byte.
uint32_t summary_encode(pym_suite_ *s, uint8_t *out) {
    size_t used = 0;
    bool truncated = false;
    // Held for the whole walk, since enqueue_locked adds entries under the same mutex.
    pthread_mutex_lock(&s->mutex);
    for (auto *fi = static_cast<FailureInfo *>(s->failures.head); fi;
         fi = static_cast<FailureInfo *>(qel_queue_get_next(fi))) {
        // A child's report has no path, file or condition to encode.
        if (fi->summary) continue;
        const size_t n = summary_detail::encode_entry(out, used, fi->path, fi->file, fi->line,
                                                      fi->function, fi->condition);
        // 0 means the entry was not written. The walk stops there instead of trying later, shorter
        // entries, and the result gets the truncated mark.
        if (n == 0) {
            truncated = true;
            break;
        }
        used += n;
    }
    pthread_mutex_unlock(&s->mutex);
    // Neither mark is checked for space, so out needs room for both behind the last entry. The
    // truncated mark comes before the end mark, where a reader still sees it.
    if (truncated) out[used++] = PYM_SUMMARY_TRUNCATED;
    out[used++] = PYM_SUMMARY_END;
    return static_cast<uint32_t>(used);
}

void print_summary(pym_suite_ *s) {
    const uint32_t executed = s->executed.load();
    const uint32_t failed = s->failed.load();
    // The list of failures needs a verbosity above 0, whereas the totals further down also appear
    // in a quiet run once something has failed.
    if (s->verbosity > 0 && !qel_queue_empty(&s->failures)) {
        std::printf("\n%s SUMMARY OF FAILED TESTS:\n\n", "----");
        for (auto *fi = static_cast<FailureInfo *>(s->failures.head); fi;
             fi = static_cast<FailureInfo *>(qel_queue_get_next(fi))) {
            if (fi->summary) {
                OutBuffer out;
                // An empty node_text is passed as null, which stands for a local process.
                summary_print(out, fi->summary, fi->summary_len,
                              {fi->proc, fi->pid, fi->node_text[0] ? fi->node_text : nullptr});
                out.flush();
                continue;
            }
            std::printf("---- %s", fi->path);
            if (fi->file)
                std::printf("\n     %s:%d:%s()", fi->file, fi->line,
                            fi->function ? fi->function : "");
            if (fi->condition) std::printf("\n     condition(%s)\n", fi->condition);
            std::printf("\n");
        }
    }
    if (s->verbosity > 0 || failed > 0) {
        std::printf("\n\nSUMMARY: ");
        if (failed > 0)
            std::printf("FAILED (pass rate=%d%%)\n",
                        pass_rate(executed, failed));
        else
            std::printf("PASSED\n");
        std::printf("Test case(s) executed:%5d\nTest case(s) failed:  %5d\nTotal checkpoints(s): %5d\n",
                    static_cast<int>(executed), static_cast<int>(failed),
                    static_cast<int>(s->checkpoints.load()));
    }
}

// Takes the entries out one by one as it frees them, so the queue ends up empty and a second call
// does nothing.
void free_failures(pym_suite_ *s) {
    while (auto *fi = static_cast<FailureInfo *>(qel_queue_dequeue(&s->failures))) free_info(fi);
}

}  // namespace pym
